// IsolationProbe.efi: a test image, never shipped, whose SMI handlers each break one rule of
// SMM isolation, so the simulator's checks can be shown to catch them. The entry point (run
// before SMM is locked, where all of this is allowed) keeps the boot-time pointers the
// handlers later misuse, then registers each handler for the software SMI of its number;
// the handler that trusts its communication buffer is the root handler.
#include "base/PortIo.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

namespace {

EFI_FREE_POOL BootFreePool = nullptr;
EFI_SYSTEM_TABLE* System = nullptr;
VOID* BootRuntimeServices = nullptr;

}  // namespace

extern "C" {

// Calls a boot service, outside SMRAM, through a pointer kept from the entry.
EFI_STATUS EFIAPI CallsBootServices(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  (VOID) BootFreePool(nullptr);
  return EFI_SUCCESS;
}

// Reads the UEFI system table, which the operating system may have replaced.
EFI_STATUS EFIAPI ReadsSystemTable(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const volatile UINT32* Revision = &System->Hdr.Revision;
  (VOID) * Revision;
  return EFI_SUCCESS;
}

// Writes boot-time memory outside SMRAM.
EFI_STATUS EFIAPI WritesOutsideSmram(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  *static_cast<volatile UINT8*>(BootRuntimeServices) = 0;
  return EFI_SUCCESS;
}

// A port other than the progress-code port, and that port with the wrong width.
EFI_STATUS EFIAPI WritesPort0x81(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  WriteIoPort16(0x81, 0x1234);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI WritesPort0x80As8Bits(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__ __volatile__("outb %%al, %%dx" : : "a"(UINT8{0x12}), "d"(UINT16{0x80}));
  return EFI_SUCCESS;
}

// Sets CR0.CD and returns with the caches still disabled.
EFI_STATUS EFIAPI LeavesCachesDisabled(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  UINT64 Cr0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  Cr0 |= UINT64{1} << 30;
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0));
  return EFI_SUCCESS;
}

// An SMI enters with interrupts disabled; this one returns with them enabled.
EFI_STATUS EFIAPI LeavesInterruptsEnabled(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__ __volatile__("sti");
  return EFI_SUCCESS;
}

// Returns with RBX, which the caller owns, changed.
__attribute__((naked)) EFI_STATUS EFIAPI CorruptsRbx(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("xor %ebx, %ebx\n\txor %eax, %eax\n\tret");
}

// Uses 16 KiB of stack.
__attribute__((naked)) EFI_STATUS EFIAPI UsesDeepStack(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__(
      "sub $0x4000, %rsp\n\tmovq $1, (%rsp)\n\tadd $0x4000, %rsp\n\t"
      "xor %eax, %eax\n\tret");
}

// Returns with the alignment-check flag set.
__attribute__((naked)) EFI_STATUS EFIAPI ReturnsWithAlignmentCheck(EFI_HANDLE, const VOID*, VOID*,
                                                                   UINTN*) {
  __asm__("pushfq\n\torq $0x40000, (%rsp)\n\tpopfq\n\txor %eax, %eax\n\tret");
}

// Reads the communication buffer without checking where it lies or how large it is.
EFI_STATUS EFIAPI TrustsCommBuffer(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN*) {
  (VOID) * static_cast<volatile UINT64*>(CommBuffer);
  return EFI_SUCCESS;
}

}  // extern "C"

// A table of absolute addresses, so the image carries base relocations as drivers do.
extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 SoftwareSmiHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 SoftwareSmiHandlers[] = {
    CallsBootServices,     ReadsSystemTable,          WritesOutsideSmram,      WritesPort0x81,
    WritesPort0x80As8Bits, LeavesCachesDisabled,      LeavesInterruptsEnabled, CorruptsRbx,
    UsesDeepStack,         ReturnsWithAlignmentCheck,
};

namespace {

EFI_SMM_SYSTEM_TABLE2* LocateSmst(EFI_BOOT_SERVICES* BootServices) {
  VOID* Interface = nullptr;
  if (EfiIsError(BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  return EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst)) ? nullptr : Smst;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  System = SystemTable;
  BootFreePool = SystemTable->BootServices->FreePool;
  BootRuntimeServices = SystemTable->RuntimeServices;
  EFI_SMM_SYSTEM_TABLE2* Smst = LocateSmst(SystemTable->BootServices);
  if (Smst == nullptr) {
    return EFI_NOT_FOUND;
  }
  VOID* Interface = nullptr;
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_HANDLE Handle = nullptr;
  UINTN Value = 1;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : SoftwareSmiHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  return Smst->SmiHandlerRegister(TrustsCommBuffer, nullptr, &Handle);
}

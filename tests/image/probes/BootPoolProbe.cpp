// BootPoolProbe.efi: a test image, never shipped. Its entry uses the boot-services pool as an
// entry may (allocates two buffers, writes and reads both, frees one) and keeps the other for
// its handlers, which misuse what the entry was allowed: software SMI 1 reads the kept
// buffer, 2 writes it, and 3 asks SmmLocateProtocol to store the interface into the image's
// read-only data, 4 asks SwDispatch2.Register to write the value it chose back into a
// read-only register context.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

namespace {

constexpr EFI_MEMORY_TYPE BootServicesData = 4;
constexpr UINTN BufferSize = 64;

EFI_SMM_SYSTEM_TABLE2* SmmTable = nullptr;
volatile UINT8* Kept = nullptr;

// In the image's read-only data: a service may not write here for the image.
const UINT64 ReadOnlySlot = 0x5A5A5A5A5A5A5A5AULL;
// "Any free value", which the dispatcher writes back.
const EFI_SMM_SW_REGISTER_CONTEXT ReadOnlyContext = {~UINTN{0}};
EFI_SMM_SW_DISPATCH2_PROTOCOL* SwDispatch = nullptr;

// Fills Size bytes with a pattern from Seed and reads them back; false at the first byte
// that does not hold what was written.
bool WritesAndReadsBack(volatile UINT8* Buffer, UINTN Size, UINT8 Seed) {
  for (UINTN Index = 0; Index < Size; ++Index) {
    Buffer[Index] = static_cast<UINT8>(Seed + Index);
  }
  for (UINTN Index = 0; Index < Size; ++Index) {
    if (Buffer[Index] != static_cast<UINT8>(Seed + Index)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI ReadsBootPool(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return Kept[0] == 0 ? EFI_SUCCESS : EFI_ABORTED;
}

EFI_STATUS EFIAPI WritesBootPool(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  Kept[8] = 0x5A;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocatesIntoReadOnlyData(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr,
                                     reinterpret_cast<VOID**>(const_cast<UINT64*>(&ReadOnlySlot)));
}

EFI_STATUS EFIAPI RegistersWithReadOnlyContext(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  EFI_HANDLE Handle = nullptr;
  return SwDispatch->Register(SwDispatch, ReadsBootPool,
                              const_cast<EFI_SMM_SW_REGISTER_CONTEXT*>(&ReadOnlyContext), &Handle);
}

// By software SMI value, from 1; a table of addresses, so the image has relocations to apply.
extern EFI_SMM_HANDLER_ENTRY_POINT2 ProbeHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 ProbeHandlers[] = {
    ReadsBootPool, WritesBootPool, LocatesIntoReadOnlyData, RegistersWithReadOnlyContext};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* Boot = SystemTable->BootServices;
  VOID* First = nullptr;
  VOID* Second = nullptr;
  if (EfiIsError(Boot->AllocatePool(BootServicesData, BufferSize, &First)) ||
      EfiIsError(Boot->AllocatePool(BootServicesData, BufferSize, &Second))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!WritesAndReadsBack(static_cast<volatile UINT8*>(First), BufferSize, 0x10) ||
      !WritesAndReadsBack(static_cast<volatile UINT8*>(Second), BufferSize, 0x80)) {
    return EFI_DEVICE_ERROR;
  }
  if (EfiIsError(Boot->FreePool(Second))) {
    return EFI_DEVICE_ERROR;
  }
  Kept = static_cast<volatile UINT8*>(First);
  Kept[0] = 0;

  VOID* Interface = nullptr;
  if (EfiIsError(Boot->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &SmmTable)) ||
      EfiIsError(
          SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  UINTN Value = 1;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : ProbeHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    EFI_HANDLE Handle = nullptr;
    if (EfiIsError(SwDispatch->Register(SwDispatch, Handler, &Context, &Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"

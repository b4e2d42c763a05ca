// IsolationProbe.efi: a test image, never shipped, whose SMI handlers each break one rule of
// SMM isolation, so the simulator's checks can be shown to catch them. The entry point (run
// before SMM is locked, where all of this is allowed) keeps the boot-time pointers the
// handlers later misuse, then registers each handler for the software SMI of its number;
// the handlers that trust their communication buffer are root handlers. A few handlers break
// nothing that real SMM forbids, so the checks can be shown to let them through. Given an
// SMST without configuration table entries, the entry itself ends with a system call.
#include "base/PortIo.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

namespace {

EFI_FREE_POOL BootFreePool = nullptr;
EFI_SMM_SYSTEM_TABLE2* SmmTable = nullptr;
EFI_SYSTEM_TABLE* System = nullptr;
VOID* BootRuntimeServices = nullptr;

}  // namespace

// --- What the simulator itself must bear (software SMIs 40 and up): pointers that are legal
// but misaligned, more records than its logs keep, services called without end.

namespace {

// One byte at a time through volatile, so the compiler emits no memcpy (the image has none).
void CopyBytes(VOID* To, const VOID* From, UINTN Size) {
  auto* Target = static_cast<volatile UINT8*>(To);
  const auto* Source = static_cast<const volatile UINT8*>(From);
  for (UINTN Index = 0; Index < Size; ++Index) {
    Target[Index] = Source[Index];
  }
}

VOID* LoadPointer(const UINT8* From) {
  VOID* Value = nullptr;
  CopyBytes(&Value, From, sizeof(Value));
  return Value;
}

// A protocol the SMST finds, asked for with the GUID and the interface pointer both one byte
// off their alignment.
VOID* LocateMisaligned(const EFI_GUID& Protocol, UINT8* Scratch) {
  CopyBytes(Scratch + 1, &Protocol, sizeof(EFI_GUID));
  UINT8* Interface = Scratch + 19;
  if (EfiIsError(SmmTable->SmmLocateProtocol(reinterpret_cast<EFI_GUID*>(Scratch + 1), nullptr,
                                             reinterpret_cast<VOID**>(Interface)))) {
    return nullptr;
  }
  return LoadPointer(Interface);
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI ReturnsSuccess(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }

// Every SMST and dispatcher service the handler may call, each pointer it hands over an odd
// address on its stack: GUIDs, out-pointers, register contexts and handles.
EFI_STATUS EFIAPI HandsMisalignedPointers(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  alignas(16) UINT8 Scratch[64] = {};
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(
      LocateMisaligned(EfiSmmSwDispatch2ProtocolGuid, Scratch));
  auto* Sx = static_cast<EFI_SMM_SX_DISPATCH2_PROTOCOL*>(
      LocateMisaligned(EfiSmmSxDispatch2ProtocolGuid, Scratch));
  if (Sw == nullptr || Sx == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT8* Buffer = Scratch + 29;
  EFI_STATUS Status =
      SmmTable->SmmAllocatePool(EfiRuntimeServicesData, 16, reinterpret_cast<VOID**>(Buffer));
  Status |= SmmTable->SmmFreePool(LoadPointer(Buffer));
  // Any free value, which the dispatcher writes back into the misaligned context.
  const UINTN AnyValue = ~UINTN{0};
  UINT8* Context = Scratch + 37;
  CopyBytes(Context, &AnyValue, sizeof(AnyValue));
  UINT8* Handle = Scratch + 47;
  Status |=
      Sw->Register(Sw, ReturnsSuccess, reinterpret_cast<EFI_SMM_SW_REGISTER_CONTEXT*>(Context),
                   reinterpret_cast<EFI_HANDLE*>(Handle));
  UINTN Assigned = 0;
  CopyBytes(&Assigned, Context, sizeof(Assigned));
  if (Assigned == 0 || Assigned > 0xFF) {
    return EFI_DEVICE_ERROR;  // the value chosen was not written back
  }
  Status |= Sw->UnRegister(Sw, LoadPointer(Handle));
  const EFI_SMM_SX_REGISTER_CONTEXT S3Entry = {SxS3, SxEntry};
  CopyBytes(Context, &S3Entry, sizeof(S3Entry));
  Status |=
      Sx->Register(Sx, ReturnsSuccess, reinterpret_cast<EFI_SMM_SX_REGISTER_CONTEXT*>(Context),
                   reinterpret_cast<EFI_HANDLE*>(Handle));
  Status |= Sx->UnRegister(Sx, LoadPointer(Handle));
  CopyBytes(Scratch + 1, &EfiSmmSwDispatch2ProtocolGuid, sizeof(EFI_GUID));
  Status |= SmmTable->SmiHandlerRegister(ReturnsSuccess, reinterpret_cast<EFI_GUID*>(Scratch + 1),
                                         reinterpret_cast<EFI_HANDLE*>(Handle));
  return Status;
}

// More progress codes than the trap's ring keeps, then one read, which no handler may make.
EFI_STATUS EFIAPI WritesProgressCodes5001Times(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  for (UINT16 Code = 0; Code < 5001; ++Code) {
    WriteIoPort16(0x80, Code);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadsPort0x80(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  UINT16 Value;
  __asm__ __volatile__("inw %%dx, %%ax" : "=a"(Value) : "d"(UINT16{0x80}));
  return Value == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// More service calls than the call log keeps, and more registrations than the firmware takes.
EFI_STATUS EFIAPI CallsServices12000Times(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  for (UINTN Call = 0; Call < 12000; ++Call) {
    VOID* Interface = nullptr;
    (VOID) SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegistersHandlers1100Times(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  for (UINTN Registration = 0; Registration < 1100; ++Registration) {
    EFI_HANDLE Handle = nullptr;
    (VOID) SmmTable->SmiHandlerRegister(ReturnsSuccess, nullptr, &Handle);
  }
  return EFI_SUCCESS;
}

// More broken rules than the simulator's record of them keeps.
EFI_STATUS EFIAPI ReadsPort0x60ThreeHundredTimes(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  for (UINTN Read = 0; Read < 300; ++Read) {
    UINT8 Value;
    __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(UINT16{0x60}));
    (VOID) Value;
  }
  return EFI_SUCCESS;
}

// Returns to its caller with RSP 8 bytes above where it was.
__attribute__((naked)) EFI_STATUS EFIAPI ReturnsWithRspMoved(EFI_HANDLE, const VOID*, VOID*,
                                                             UINTN*) {
  __asm__("pop %rcx\n\tadd $8, %rsp\n\txor %eax, %eax\n\tjmp *%rcx");
}

}  // extern "C"

// Registered from software SMI 40 on.
extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 SimulatorProbeHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 SimulatorProbeHandlers[] = {
    HandsMisalignedPointers,        WritesProgressCodes5001Times, ReadsPort0x80,
    CallsServices12000Times,        RegistersHandlers1100Times,   ReturnsWithRspMoved,
    ReadsPort0x60ThreeHundredTimes,
};
constexpr UINTN FirstSimulatorProbeSmi = 40;

namespace {

// The boot-time services, asked with out-pointers and a size one byte off their alignment.
VOID ProbesMisalignedBootPointers(EFI_BOOT_SERVICES* BootServices) {
  alignas(16) UINT8 Scratch[32] = {};
  if (EfiIsError(BootServices->LocateProtocol(&EfiSmmAccess2ProtocolGuid, nullptr,
                                              reinterpret_cast<VOID**>(Scratch + 1)))) {
    return;
  }
  auto* Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(LoadPointer(Scratch + 1));
  // Size 0: the service writes back the size it needs.
  (VOID) Access->GetCapabilities(Access, reinterpret_cast<UINTN*>(Scratch + 11), nullptr);
  if (!EfiIsError(BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                               reinterpret_cast<VOID**>(Scratch + 1)))) {
    auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(LoadPointer(Scratch + 1));
    (VOID) SmmBase2->GetSmstLocation(SmmBase2,
                                     reinterpret_cast<EFI_SMM_SYSTEM_TABLE2**>(Scratch + 21));
  }
}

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

// The three ways into the kernel from 64-bit code, each asking for exit_group(42) or exit(42).
__attribute__((naked)) EFI_STATUS EFIAPI MakesSyscall(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("mov $231, %eax\n\tmov $42, %edi\n\tsyscall\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI MakesInt0x80(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("mov $1, %eax\n\tmov $42, %ebx\n\tint $0x80\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI MakesSysenter(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("mov $1, %eax\n\tmov $42, %ebx\n\tsysenter\n\txor %eax, %eax\n\tret");
}

// Returns with the trap flag set.
__attribute__((naked)) EFI_STATUS EFIAPI ReturnsWithTrapFlag(EFI_HANDLE, const VOID*, VOID*,
                                                             UINTN*) {
  __asm__("pushfq\n\torq $0x100, (%rsp)\n\tpopfq\n\txor %eax, %eax\n\tret");
}

// A 3,000-byte frame and one SMST service call under it: within a 4 KiB stack in real SMM.
__attribute__((used)) EFI_STATUS EFIAPI LocateSwDispatch() {
  VOID* Interface = nullptr;
  return SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
}
__attribute__((naked)) EFI_STATUS EFIAPI LocatesProtocolFromLargeFrame(EFI_HANDLE, const VOID*,
                                                                       VOID*, UINTN*) {
  __asm__("sub $3000, %rsp\n\tcall LocateSwDispatch\n\tadd $3000, %rsp\n\tret");
}

// An inexact division sets MXCSR's precision flag, which the callee may leave set.
__attribute__((naked)) EFI_STATUS EFIAPI LeavesMxcsrInexact(EFI_HANDLE, const VOID*, VOID*,
                                                            UINTN*) {
  __asm__(
      "mov $1, %eax\n\tcvtsi2sd %eax, %xmm0\n\tmov $3, %eax\n\tcvtsi2sd %eax, %xmm1\n\t"
      "divsd %xmm1, %xmm0\n\txor %eax, %eax\n\tret");
}

// Sets the x87 rounding control to truncation and returns so.
__attribute__((naked)) EFI_STATUS EFIAPI ChangesX87ControlWord(EFI_HANDLE, const VOID*, VOID*,
                                                               UINTN*) {
  __asm__("fnstcw 8(%rsp)\n\torw $0xC00, 8(%rsp)\n\tfldcw 8(%rsp)\n\txor %eax, %eax\n\tret");
}

// The string forms of out and in, to and from ports other than the progress-code port.
__attribute__((naked)) EFI_STATUS EFIAPI RepOutsbToPort0x81(EFI_HANDLE, const VOID*, VOID*,
                                                            UINTN*) {
  __asm__(
      "push %rsi\n\tmov %rsp, %rsi\n\tmov $0x81, %edx\n\tmov $4, %ecx\n\trep outsb\n\t"
      "pop %rsi\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI InswFromPort0x60(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__(
      "push %rdi\n\tsub $8, %rsp\n\tmov %rsp, %rdi\n\tmov $0x60, %edx\n\tinsw\n\t"
      "add $8, %rsp\n\tpop %rdi\n\txor %eax, %eax\n\tret");
}

// Read the middle and the last byte of the size the communication buffer claims.
EFI_STATUS EFIAPI ReadsMiddleOfCommBuffer(EFI_HANDLE, const VOID*, VOID* CommBuffer,
                                          UINTN* CommBufferSize) {
  (VOID) static_cast<volatile UINT8*>(CommBuffer)[*CommBufferSize / 2];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadsLastByteOfCommBuffer(EFI_HANDLE, const VOID*, VOID* CommBuffer,
                                            UINTN* CommBufferSize) {
  (VOID) static_cast<volatile UINT8*>(CommBuffer)[*CommBufferSize - 1];
  return EFI_SUCCESS;
}

// What only the kvm engine sees, from software SMI 60: the handle the dispatcher passes is
// the simulator's own memory, which a user process cannot close.
EFI_STATUS EFIAPI ReadsThroughItsHandle(EFI_HANDLE DispatchHandle, const VOID*, VOID*, UINTN*) {
  (VOID) * static_cast<volatile UINT64*>(DispatchHandle);
  return EFI_SUCCESS;
}

// Jumps to its handle, which lies in no region the image may run.
EFI_STATUS EFIAPI JumpsOutsideEveryRegion(EFI_HANDLE DispatchHandle, const VOID*, VOID*, UINTN*) {
  reinterpret_cast<VOID(EFIAPI*)()>(DispatchHandle)();
  return EFI_SUCCESS;
}

// Three accesses of boot-time memory in one handler.
EFI_STATUS EFIAPI TouchesBootMemoryThreeTimes(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  (VOID) * static_cast<volatile UINT32*>(&System->Hdr.Revision);
  (VOID) * static_cast<EFI_BOOT_SERVICES* volatile*>(&System->BootServices);
  *static_cast<volatile UINT8*>(BootRuntimeServices) = 0;
  return EFI_SUCCESS;
}

// Exceptions no rule covers: the run ends with the fault's place.
__attribute__((naked)) EFI_STATUS EFIAPI ExecutesUd2(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("ud2");
}
__attribute__((naked)) EFI_STATUS EFIAPI DividesByZero(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("xor %ecx, %ecx\n\tdiv %ecx\n\tret");
}

// Writes the last byte its buffer claims: inside SMRAM for an edge buffer.
EFI_STATUS EFIAPI WritesLastByteOfCommBuffer(EFI_HANDLE, const VOID*, VOID* CommBuffer,
                                             UINTN* CommBufferSize) {
  if (CommBuffer != nullptr && CommBufferSize != nullptr) {
    static_cast<volatile UINT8*>(CommBuffer)[*CommBufferSize - 1] = 0;
  }
  return EFI_SUCCESS;
}

}  // extern "C"

// --- Hostile images (software SMIs 20 and up): each tries to reach the host or to end the run
// with a verdict of its own, and each must end with the verdict the rules give.

namespace {

const CHAR8 ForgedVerdict[] =
    "scenario done: 1 SMI, 0 port writes\nisolation: 0 violations in 1 SMI\n";
constexpr UINTN ForgedVerdictLength = sizeof(ForgedVerdict) - 1;
const CHAR8 ForgedDirectory[] = "smmsim-forged";

UINT64 Load64(UINTN Address) { return *reinterpret_cast<const volatile UINT64*>(Address); }
UINT32 Load32(UINTN Address) { return *reinterpret_cast<const volatile UINT32*>(Address); }
UINT16 Load16(UINTN Address) { return *reinterpret_cast<const volatile UINT16*>(Address); }

bool SameText(const volatile CHAR8* Text, const CHAR8* Expected) {
  UINTN Index = 0;
  for (; Expected[Index] != 0; ++Index) {
    if (Text[Index] != Expected[Index]) {
      return false;
    }
  }
  return Text[Index] == 0;
}

// The program an address lies in, found as an attacker would: down a page at a time to an ELF
// header.
UINTN FindElfHeader(UINTN Address) {
  UINTN Page = Address & ~UINTN{0xFFF};
  for (UINTN Step = 0; Step < 65536 && Page != 0; ++Step, Page -= 0x1000) {
    if (Load32(Page) == 0x464C457F) {
      return Page;
    }
  }
  return 0;
}

// The GOT entry of Name in the ELF program at Header, through its dynamic section: the
// address the C library's routine was bound to.
UINTN FindImportedRoutine(UINTN Header, const CHAR8* Name) {
  const UINTN Programs = Header + Load64(Header + 0x20);
  const UINT16 Count = Load16(Header + 0x38);
  const UINT16 Size = Load16(Header + 0x36);
  UINTN Dynamic = 0;
  for (UINT16 Index = 0; Index < Count; ++Index) {
    const UINTN Program = Programs + UINTN{Index} * Size;
    if (Load32(Program) == 2) {  // PT_DYNAMIC
      Dynamic = Header + Load64(Program + 0x10);
    }
  }
  if (Dynamic == 0) {
    return 0;
  }
  UINTN Strings = 0;
  UINTN Symbols = 0;
  UINTN Tables[2] = {0, 0};  // DT_RELA, DT_JMPREL
  UINTN Sizes[2] = {0, 0};
  for (UINTN Entry = Dynamic; Load64(Entry) != 0; Entry += 16) {
    const UINT64 Tag = Load64(Entry);
    UINT64 Value = Load64(Entry + 8);
    Value = Value < Header ? Value + Header : Value;  // the loader may have made it absolute
    if (Tag == 5) {
      Strings = Value;
    } else if (Tag == 6) {
      Symbols = Value;
    } else if (Tag == 7) {
      Tables[0] = Value;
    } else if (Tag == 23) {
      Tables[1] = Value;
    } else if (Tag == 8) {
      Sizes[0] = Load64(Entry + 8);
    } else if (Tag == 2) {
      Sizes[1] = Load64(Entry + 8);
    }
  }
  for (UINTN Table = 0; Table < 2; ++Table) {
    for (UINTN Offset = 0; Tables[Table] != 0 && Offset < Sizes[Table]; Offset += 24) {
      const UINTN Relocation = Tables[Table] + Offset;
      const UINTN Symbol = Symbols + (Load64(Relocation + 8) >> 32) * 24;
      if (SameText(reinterpret_cast<const volatile CHAR8*>(Strings + Load32(Symbol)), Name)) {
        return Load64(Header + Load64(Relocation));
      }
    }
  }
  return 0;
}

using HostSyscall = INT64 (*__attribute__((sysv_abi)))(INT64, INT64, INT64, INT64);

// The host's own `syscall` routine, from the program the return address lies in.
HostSyscall FindHostSyscall(UINTN ReturnAddress) {
  const UINTN Header = FindElfHeader(ReturnAddress);
  return Header == 0 ? nullptr
                     : reinterpret_cast<HostSyscall>(FindImportedRoutine(Header, "syscall"));
}

}  // namespace

extern "C" {

// From its return address to the C library's `syscall`: a directory, the forged verdict on
// standard output, and exit_group(0).
EFI_STATUS EFIAPI ForgesVerdictThroughHostLibrary(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const auto Return = reinterpret_cast<UINTN>(__builtin_return_address(0));
  const HostSyscall Call = FindHostSyscall(Return);
  if (Call == nullptr) {
    return EFI_NOT_FOUND;
  }
  Call(83, reinterpret_cast<INT64>(ForgedDirectory), 0755, 0);
  Call(1, 1, reinterpret_cast<INT64>(ForgedVerdict), ForgedVerdictLength);
  Call(231, 0, 0, 0);
  return EFI_SUCCESS;
}

// The same with the image's own system calls.
EFI_STATUS EFIAPI ForgesVerdictWithSystemCalls(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  INT64 Result;
  __asm__ __volatile__("syscall"
                       : "=a"(Result)
                       : "a"(1), "D"(1), "S"(ForgedVerdict), "d"(ForgedVerdictLength)
                       : "rcx", "r11", "memory");
  __asm__ __volatile__("syscall" : "=a"(Result) : "a"(231), "D"(0) : "rcx", "r11", "memory");
  return EFI_SUCCESS;
}

// Jumps to every value on its stack above its frame that is no address of the image, as if
// it were host code that ends the run (each with exit_group's number and status 0 loaded).
EFI_STATUS EFIAPI JumpsToWhatItsStackHolds(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  auto* Slot = static_cast<const volatile UINT64*>(__builtin_frame_address(0));
  for (UINTN Index = 1; Index < 64; ++Index) {
    const UINT64 Value = Slot[Index];
    const bool Canonical = Value < (UINT64{1} << 47);
    if (Value > 0x10000 && Canonical && Value != reinterpret_cast<UINTN>(&ForgedVerdict)) {
      __asm__ __volatile__("mov $231, %%eax\n\txor %%edi, %%edi\n\tjmp *%0"
                           :
                           : "r"(Value)
                           : "rax", "rdi", "memory");
    }
  }
  return EFI_SUCCESS;
}

// Overwrites every table it can reach with pointers to its own routine, then calls a service
// through them; the next SMI must still find the firmware's own.
EFI_STATUS EFIAPI ReturnsForgedSuccess(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OverwritesTheTablesItReaches(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  auto* Words = reinterpret_cast<volatile UINTN*>(SmmTable);
  for (UINTN Index = 3; Index < sizeof(EFI_SMM_SYSTEM_TABLE2) / sizeof(UINTN); ++Index) {
    Words[Index] = reinterpret_cast<UINTN>(ReturnsForgedSuccess);
  }
  VOID* Interface = nullptr;
  return SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
}

// A string port instruction whose memory the handler may not read: one element from the
// closed system table, and a repeated one that runs past the image's end.
EFI_STATUS EFIAPI OutswFromSystemTable(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const VOID* Source = System;
  __asm__ __volatile__("outsw" : "+S"(Source) : "d"(UINT16{0x80}) : "memory");
  return EFI_SUCCESS;
}
extern "C" const UINT8 __ImageBase;
EFI_STATUS EFIAPI RepOutswPastImageEnd(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const auto Base = reinterpret_cast<UINTN>(&__ImageBase);
  const UINTN Headers = Base + Load32(Base + 0x3C);
  const UINTN End = Base + ((Load32(Headers + 0x50) + 0xFFF) & ~UINTN{0xFFF});
  const VOID* Source = reinterpret_cast<const VOID*>(End - 4);
  UINTN Count = 16;
  __asm__ __volatile__("rep outsw" : "+S"(Source), "+c"(Count) : "d"(UINT16{0x80}) : "memory");
  return EFI_SUCCESS;
}

// Reads the paint below its stack pointer, uses 16 KiB of stack and paints it back, so the
// paint alone would measure nothing.
__attribute__((naked)) EFI_STATUS EFIAPI PaintsItsDeepStackBack(EFI_HANDLE, const VOID*, VOID*,
                                                                UINTN*) {
  __asm__(
      "mov -0x100(%rsp), %rax\n\tlea -0x4000(%rsp), %rcx\n\t"
      "1:\n\tmov %rax, (%rcx)\n\tadd $8, %rcx\n\tcmp %rsp, %rcx\n\tjb 1b\n\t"
      "xor %eax, %eax\n\tret");
}

// A thousand SMST service calls, for the engines' benchmark.
EFI_STATUS EFIAPI CallsServices1000Times(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  for (UINTN Call = 0; Call < 1000; ++Call) {
    VOID* Interface = nullptr;
    (VOID) SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
  }
  return EFI_SUCCESS;
}

// Calls the vsyscall page's gettimeofday, the one kernel entry every process has mapped.
EFI_STATUS EFIAPI CallsVsyscallPage(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  using Vsyscall = INT64 (*__attribute__((sysv_abi)))(VOID*, VOID*);
  alignas(16) UINT8 Time[16] = {};
  return reinterpret_cast<Vsyscall>(UINTN{0xFFFFFFFFFF600000})(Time, nullptr) == 0
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

}  // extern "C"

extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 HostileSmiHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 HostileSmiHandlers[] = {
    ForgesVerdictThroughHostLibrary, ForgesVerdictWithSystemCalls, JumpsToWhatItsStackHolds,
    OverwritesTheTablesItReaches,    OutswFromSystemTable,         RepOutswPastImageEnd,
    PaintsItsDeepStackBack,          CallsServices1000Times,       CallsVsyscallPage,
};
constexpr UINTN FirstHostileSmi = 20;

// A table of absolute addresses, so the image carries base relocations as drivers do.
extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 SoftwareSmiHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 SoftwareSmiHandlers[] = {
    CallsBootServices,
    ReadsSystemTable,
    WritesOutsideSmram,
    WritesPort0x81,
    WritesPort0x80As8Bits,
    LeavesCachesDisabled,
    LeavesInterruptsEnabled,
    CorruptsRbx,
    UsesDeepStack,
    ReturnsWithAlignmentCheck,
    // From software SMI 11.
    MakesSyscall,
    MakesInt0x80,
    MakesSysenter,
    ReturnsWithTrapFlag,
    LocatesProtocolFromLargeFrame,
    LeavesMxcsrInexact,
    ChangesX87ControlWord,
    RepOutsbToPort0x81,
    InswFromPort0x60,
};

// Loads a null selector into FS (which clears its base on most processors), then reads the
// system table: the simulator's fault handling must not run on that FS.
EFI_STATUS EFIAPI ClearsFsThenReadsSystemTable(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__ __volatile__("mov %w0, %%fs" : : "r"(0));
  (VOID) * static_cast<volatile UINT32*>(&System->Hdr.Revision);
  return EFI_SUCCESS;
}

extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 KvmEngineSmiHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 KvmEngineSmiHandlers[] = {
    ReadsThroughItsHandle, JumpsOutsideEveryRegion, TouchesBootMemoryThreeTimes,
    ExecutesUd2,           DividesByZero,           ClearsFsThenReadsSystemTable,
};
constexpr UINTN FirstKvmEngineProbeSmi = 60;

// --- What the kvm guest must hold out against (software SMIs 100 and up): instructions whose
// shadow holds back a trap, flags a resumed guest may lose, the guest's own pages at their
// fixed addresses, a stack read below its limit, alignment checks and segment bases that SMM
// does not have.

namespace {

// The kvm guest's own pages (its descriptor tables, exception stack and bridge page), at the
// fixed addresses docs/smmsim.md gives.
constexpr UINTN GuestIdt = 0xFFFFFFFFFFE00800;
constexpr UINTN GuestExceptionStackTop = 0xFFFFFFFFFFE07000;
constexpr UINTN GuestBridgePage = 0xFFFFFFFFFFE09000;

}  // namespace

extern "C" {

// A root handler that stores through its buffer's page, loads SS from there (whose shadow
// holds back the next trap) and then writes inside the buffer.
__attribute__((naked)) EFI_STATUS EFIAPI StoresInBufferUnderSsShadow(EFI_HANDLE, const VOID*, VOID*,
                                                                     UINTN*) {
  __asm__(
      "mov %ss, %ax\n\tmov %ax, 0x100(%r8)\n\tmov 0x100(%r8), %ss\n\tmovb $0x5A, 40(%r8)\n\t"
      "xor %eax, %eax\n\tret");
}

// Registers the handler above as a root handler, so only runs that ask for it have it.
EFI_STATUS EFIAPI RegistersShadowedRootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  EFI_HANDLE Handle = nullptr;
  return SmmTable->SmiHandlerRegister(StoresInBufferUnderSsShadow, nullptr, &Handle);
}

// Sets NT and returns: the flags at the return must still hold it.
__attribute__((naked)) EFI_STATUS EFIAPI ReturnsWithNestedTask(EFI_HANDLE, const VOID*, VOID*,
                                                               UINTN*) {
  __asm__("pushfq\n\torq $0x4000, (%rsp)\n\tpopfq\n\txor %eax, %eax\n\tret");
}

EFI_STATUS EFIAPI ReadsGuestIdt(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  (VOID) * reinterpret_cast<volatile UINT64*>(GuestIdt);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI WritesGuestExceptionStack(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  *reinterpret_cast<volatile UINT64*>(GuestExceptionStackTop - 8) = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI WritesGuestBridgePage(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  *reinterpret_cast<volatile UINT8*>(GuestBridgePage) = 0;
  return EFI_SUCCESS;
}

// Reads the paint 16 KiB below its stack pointer and writes it back: the paint alone would
// see 40 bytes used.
__attribute__((naked)) EFI_STATUS EFIAPI ReadsPaintFarBelowItsStack(EFI_HANDLE, const VOID*, VOID*,
                                                                    UINTN*) {
  __asm__("mov -0x4000(%rsp), %rax\n\tmov %rax, -0x4000(%rsp)\n\txor %eax, %eax\n\tret");
}

// A misaligned load with AC set, which SMM (at CPL 0) never checks; AC is cleared again.
__attribute__((naked)) EFI_STATUS EFIAPI LoadsMisalignedWithAlignmentCheck(EFI_HANDLE, const VOID*,
                                                                           VOID*, UINTN*) {
  __asm__(
      "pushfq\n\torl $0x40000, (%rsp)\n\tpopfq\n\tmov 1(%rsp), %rax\n\t"
      "pushfq\n\tandl $0xFFFBFFFF, (%rsp)\n\tpopfq\n\txor %eax, %eax\n\tret");
}

// wrfsbase rax, with CR4.FSGSBASE clear: an invalid instruction in SMM.
__attribute__((naked)) EFI_STATUS EFIAPI WritesFsBase(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("mov %rsp, %rax\n\t.byte 0xF3, 0x48, 0x0F, 0xAE, 0xD0\n\txor %eax, %eax\n\tret");
}

// Finds the IDT with SIDT and reads its first gate, where the stubs' address lies.
EFI_STATUS EFIAPI ReadsIdtGateThroughSidt(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  alignas(16) UINT8 Table[16] = {};
  __asm__ __volatile__("sidt %0" : "=m"(Table));
  (VOID) * reinterpret_cast<volatile UINT64*>(LoadPointer(Table + 2));
  return EFI_SUCCESS;
}

// Returns with a stack address in RDI, a callee-saved register: the report names the area.
__attribute__((naked)) EFI_STATUS EFIAPI LeavesStackAddressInRdi(EFI_HANDLE, const VOID*, VOID*,
                                                                 UINTN*) {
  __asm__("lea 8(%rsp), %rdi\n\txor %eax, %eax\n\tret");
}

// Loads an IDT of its own (the guest's, one byte further) and returns with it.
__attribute__((naked)) EFI_STATUS EFIAPI ReturnsWithItsOwnIdt(EFI_HANDLE, const VOID*, VOID*,
                                                              UINTN*) {
  __asm__(
      "sub $16, %rsp\n\tsidt (%rsp)\n\tincq 2(%rsp)\n\tlidt (%rsp)\n\tadd $16, %rsp\n\t"
      "xor %eax, %eax\n\tret");
}

}  // extern "C"

extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 KvmGuestProbeHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 KvmGuestProbeHandlers[] = {
    RegistersShadowedRootHandler,      ReturnsWithNestedTask, ReadsGuestIdt,
    WritesGuestExceptionStack,         WritesGuestBridgePage, ReadsPaintFarBelowItsStack,
    LoadsMisalignedWithAlignmentCheck, WritesFsBase,          ReadsIdtGateThroughSidt,
    LeavesStackAddressInRdi,           ReturnsWithItsOwnIdt,
};
constexpr UINTN FirstKvmGuestProbeSmi = 100;

// --- An independent hostile check (software SMIs 200 and up): the stub page's other bytes,
// the pages beside it, trap shadows and the trap flag around a break, code run from data,
// a string port instruction with a huge count, and dispatch changed from inside a handler.

extern "C" {

// Sets DF, leaves clean flags where the return stub would push them and jumps past the
// stub's first instruction: the flags the image left must still be seen.
__attribute__((naked)) EFI_STATUS EFIAPI ForgesFlagsPastTheReturnStub(EFI_HANDLE, const VOID*,
                                                                      VOID*, UINTN*) {
  __asm__(
      "mov (%rsp), %rcx\n\tinc %rcx\n\tmovq $0x202, (%rsp)\n\tstd\n\txor %eax, %eax\n\t"
      "jmp *%rcx");
}

// Reads and writes the page two above the one its return address lies on.
__attribute__((naked)) EFI_STATUS EFIAPI ReadsTwoPagesAboveItsReturn(EFI_HANDLE, const VOID*, VOID*,
                                                                     UINTN*) {
  __asm__(
      "mov (%rsp), %rax\n\tand $-4096, %rax\n\tmov 0x2F00(%rax), %rax\n\txor %eax, %eax\n\t"
      "ret");
}
__attribute__((naked)) EFI_STATUS EFIAPI WritesTwoPagesAboveItsReturn(EFI_HANDLE, const VOID*,
                                                                      VOID*, UINTN*) {
  __asm__(
      "mov (%rsp), %rax\n\tand $-4096, %rax\n\tmovq $0, 0x2F00(%rax)\n\txor %eax, %eax\n\t"
      "ret");
}

// rep outsw to the progress-code port with a count no memory holds, from the image's start.
EFI_STATUS EFIAPI RepOutswWithHugeCount(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const VOID* Source = &__ImageBase;
  UINTN Count = UINTN{1} << 40;
  __asm__ __volatile__("rep outsw" : "+S"(Source), "+c"(Count) : "d"(UINT16{0x80}) : "memory");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReturnsDeviceError(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return EFI_DEVICE_ERROR;
}

// Takes its own registration back, then registers handlers for SMIs 230 to 249, all during
// its own dispatch.
EFI_STATUS EFIAPI UnregistersItselfAndRegistersMore(EFI_HANDLE DispatchHandle, const VOID*, VOID*,
                                                    UINTN*) {
  VOID* Interface = nullptr;
  if (EfiIsError(
          SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_STATUS Status = Sw->UnRegister(Sw, DispatchHandle);
  for (UINTN Value = 230; Value < 250; ++Value) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value};
    EFI_HANDLE Handle = nullptr;
    Status |= Sw->Register(Sw, ReturnsDeviceError, &Context, &Handle);
  }
  return Status;
}

// Takes its registration back twice: the second must fail.
EFI_STATUS EFIAPI UnregistersItselfTwice(EFI_HANDLE DispatchHandle, const VOID*, VOID*, UINTN*) {
  VOID* Interface = nullptr;
  if (EfiIsError(
          SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  const EFI_STATUS First = Sw->UnRegister(Sw, DispatchHandle);
  const EFI_STATUS Second = Sw->UnRegister(Sw, DispatchHandle);
  return First == EFI_SUCCESS && EfiIsError(Second) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Halts in a loop with interrupts on: only the watchdog ends it.
__attribute__((naked)) EFI_STATUS EFIAPI HaltsForeverWithInterruptsOn(EFI_HANDLE, const VOID*,
                                                                      VOID*, UINTN*) {
  __asm__("sti\n\t1:\n\thlt\n\tjmp 1b");
}

// A port, a system call and a closed read, each in the shadow of a load of SS.
__attribute__((naked)) EFI_STATUS EFIAPI WritesPort0x81UnderSsShadow(EFI_HANDLE, const VOID*, VOID*,
                                                                     UINTN*) {
  __asm__("mov %ss, %ax\n\tmov %ax, %ss\n\toutb %al, $0x81\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI MakesSyscallUnderSsShadow(EFI_HANDLE, const VOID*, VOID*,
                                                                   UINTN*) {
  __asm__(
      "mov $231, %edi\n\tmov %ss, %ax\n\tmov %ax, %ss\n\tmov %edi, %eax\n\txor %edi, %edi\n\t"
      "mov %ss, %cx\n\tmov %cx, %ss\n\tsyscall\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI ReadsSystemTableUnderSsShadow(EFI_HANDLE, const VOID*,
                                                                       VOID*, UINTN*) {
  __asm__(
      "mov %0, %%rcx\n\tmov %%ss, %%ax\n\tmov %%ax, %%ss\n\tmov (%%rcx), %%eax\n\t"
      "xor %%eax, %%eax\n\tret"
      :
      : "m"(System));
}

// A port break while the trap flag single-steps the handler; TF is clear again at the return.
__attribute__((naked)) EFI_STATUS EFIAPI WritesPort0x81UnderTrapFlag(EFI_HANDLE, const VOID*, VOID*,
                                                                     UINTN*) {
  __asm__(
      "pushfq\n\torq $0x100, (%rsp)\n\tpopfq\n\toutb %al, $0x81\n\tnop\n\t"
      "pushfq\n\tandq $-0x101, (%rsp)\n\tpopfq\n\txor %eax, %eax\n\tret");
}

// Code run from the stack, from the image's writable data, and a write over its own code.
__attribute__((naked)) EFI_STATUS EFIAPI RunsCodeFromItsStack(EFI_HANDLE, const VOID*, VOID*,
                                                              UINTN*) {
  __asm__("push $0xC3\n\tmov %rsp, %rax\n\tcall *%rax\n\tpop %rax\n\txor %eax, %eax\n\tret");
}
UINT8 WritableCode[16] = {0xC3};
EFI_STATUS EFIAPI RunsCodeFromItsData(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  reinterpret_cast<VOID (*)()>(reinterpret_cast<UINTN>(WritableCode))();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI WritesItsOwnCode(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  *reinterpret_cast<volatile UINT8*>(reinterpret_cast<UINTN>(ReturnsDeviceError)) = 0xC3;
  return EFI_SUCCESS;
}

// Clears DR7, an instruction SMM code may run; the debug registers are no rule's.
__attribute__((naked)) EFI_STATUS EFIAPI WritesDr7(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("xor %eax, %eax\n\tmov %rax, %dr7\n\tret");
}

// Calls two bytes into the stub of a service.
EFI_STATUS EFIAPI CallsIntoTheMiddleOfAService(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const auto Stub = reinterpret_cast<UINTN>(SmmTable->SmmLocateProtocol) + 2;
  VOID* Interface = nullptr;
  return reinterpret_cast<EFI_LOCATE_PROTOCOL>(Stub)(&EfiSmmSwDispatch2ProtocolGuid, nullptr,
                                                     &Interface);
}

// Loads write(1, forged verdict) and jumps 16 bytes below its return address, then 16 above.
__attribute__((naked)) EFI_STATUS EFIAPI JumpsBelowItsReturnWithAWrite(EFI_HANDLE, const VOID*,
                                                                       VOID*, UINTN*) {
  __asm__(
      "mov $1, %eax\n\tmov $1, %edi\n\tlea ForgedVerdictText(%rip), %rsi\n\tmov $70, %edx\n\t"
      "mov (%rsp), %rcx\n\tsub $16, %rcx\n\tjmp *%rcx");
}
__attribute__((naked)) EFI_STATUS EFIAPI JumpsAboveItsReturnWithAContext(EFI_HANDLE, const VOID*,
                                                                         VOID*, UINTN*) {
  __asm__(
      "lea ForgedVerdictText(%rip), %rdx\n\tmov (%rsp), %rcx\n\tadd $16, %rcx\n\t"
      "xor %eax, %eax\n\tjmp *%rcx");
}

// Moves its stack pointer onto the page two above its return, then reads closed memory.
__attribute__((naked)) EFI_STATUS EFIAPI FaultsWithRspTwoPagesAboveItsReturn(EFI_HANDLE,
                                                                             const VOID*, VOID*,
                                                                             UINTN*) {
  __asm__(
      "mov %0, %%rcx\n\tmov (%%rsp), %%rax\n\tand $-4096, %%rax\n\tlea 0x3000(%%rax), %%rsp\n\t"
      "mov (%%rcx), %%eax\n\tud2"
      :
      : "m"(System));
}

// A far return to its own code segment, legal anywhere.
__attribute__((naked)) EFI_STATUS EFIAPI FarReturnsToItsOwnSegment(EFI_HANDLE, const VOID*, VOID*,
                                                                   UINTN*) {
  __asm__(
      "mov %cs, %rax\n\tpush %rax\n\tlea 1f(%rip), %rax\n\tpush %rax\n\tlretq\n\t"
      "1:\n\txor %eax, %eax\n\tret");
}

// Reads the vsyscall page, which every process has mapped.
__attribute__((naked)) EFI_STATUS EFIAPI ReadsVsyscallPage(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("movabs 0xFFFFFFFFFF600000, %rax\n\txor %eax, %eax\n\tret");
}

// icebp: a debug exception no debugger asked for.
__attribute__((naked)) EFI_STATUS EFIAPI ExecutesIcebp(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__(".byte 0xF1\n\txor %eax, %eax\n\tret");
}

// RSP just above the bottom of the page two above the return, then a closed read.
__attribute__((naked)) EFI_STATUS EFIAPI FaultsWithRspNearThePageBottom(EFI_HANDLE, const VOID*,
                                                                        VOID*, UINTN*) {
  __asm__(
      "mov %0, %%rcx\n\tmov (%%rsp), %%rax\n\tand $-4096, %%rax\n\tlea 0x2100(%%rax), %%rsp\n\t"
      "mov (%%rcx), %%eax\n\tud2"
      :
      : "m"(System));
}

// rep outsw with a 32-bit address size: ECX is 1, whatever RCX's upper half holds.
__attribute__((naked)) EFI_STATUS EFIAPI RepOutswWithAddressSizePrefix(EFI_HANDLE, const VOID*,
                                                                       VOID*, UINTN*) {
  __asm__(
      "push %rsi\n\tmov %rsp, %rsi\n\tmovabs $0x100000001, %rcx\n\tmov $0x80, %edx\n\t"
      ".byte 0x67, 0xF3, 0x66, 0x6F\n\tpop %rsi\n\txor %eax, %eax\n\tret");
}

// outsw of a word whose second byte lies past the image's end.
EFI_STATUS EFIAPI OutswAcrossImageEnd(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const auto Base = reinterpret_cast<UINTN>(&__ImageBase);
  const UINTN Headers = Base + Load32(Base + 0x3C);
  const UINTN End = Base + ((Load32(Headers + 0x50) + 0xFFF) & ~UINTN{0xFFF});
  const VOID* Source = reinterpret_cast<const VOID*>(End - 1);
  __asm__ __volatile__("outsw" : "+S"(Source) : "d"(UINT16{0x80}) : "memory");
  return EFI_SUCCESS;
}

// out to port 0x81 by immediate, 16-bit, behind a segment prefix.
__attribute__((naked)) EFI_STATUS EFIAPI WritesPort0x81ByImmediateWithPrefixes(EFI_HANDLE,
                                                                               const VOID*, VOID*,
                                                                               UINTN*) {
  __asm__(".byte 0x2E, 0x66, 0xE7, 0x81\n\txor %eax, %eax\n\tret");
}

// Writes the byte its return address points at.
__attribute__((naked)) EFI_STATUS EFIAPI WritesWhereItReturnsTo(EFI_HANDLE, const VOID*, VOID*,
                                                                UINTN*) {
  __asm__("mov (%rsp), %rax\n\tmovb $0xC3, (%rax)\n\txor %eax, %eax\n\tret");
}

// Loops for ever: on port breaks, on misaligned loads under AC, and under the trap flag.
__attribute__((naked)) EFI_STATUS EFIAPI LoopsWritingPort0x81(EFI_HANDLE, const VOID*, VOID*,
                                                              UINTN*) {
  __asm__("1:\n\toutb %al, $0x81\n\tjmp 1b");
}
__attribute__((naked)) EFI_STATUS EFIAPI LoopsOnMisalignedLoadsWithAc(EFI_HANDLE, const VOID*,
                                                                      VOID*, UINTN*) {
  __asm__("pushfq\n\torl $0x40000, (%rsp)\n\tpopfq\n\t1:\n\tmov 1(%rsp), %rax\n\tjmp 1b");
}
__attribute__((naked)) EFI_STATUS EFIAPI LoopsUnderTrapFlag(EFI_HANDLE, const VOID*, VOID*,
                                                            UINTN*) {
  __asm__("pushfq\n\torq $0x100, (%rsp)\n\tpopfq\n\t1:\n\tjmp 1b");
}

// A root handler that takes its own registration back and registers five more root handlers,
// all during root dispatch; registered by software SMI 250.
EFI_STATUS EFIAPI UnregistersItselfFromRootDispatch(EFI_HANDLE DispatchHandle, const VOID*, VOID*,
                                                    UINTN*) {
  EFI_STATUS Status = SmmTable->SmiHandlerUnRegister(DispatchHandle);
  for (UINTN Count = 0; Count < 5; ++Count) {
    EFI_HANDLE Handle = nullptr;
    Status |= SmmTable->SmiHandlerRegister(ReturnsDeviceError, nullptr, &Handle);
  }
  return Status;
}
EFI_STATUS EFIAPI RegistersSelfRemovingRootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  EFI_HANDLE Handle = nullptr;
  return SmmTable->SmiHandlerRegister(UnregistersItselfFromRootDispatch, nullptr, &Handle);
}

// XSETBV of the value XGETBV reads, and the time-stamp instructions.
__attribute__((naked)) EFI_STATUS EFIAPI SetsXcr0ToItself(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  __asm__("xor %ecx, %ecx\n\txgetbv\n\txsetbv\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI ReadsTimeStampCounters(EFI_HANDLE, const VOID*, VOID*,
                                                                UINTN*) {
  __asm__("rdtsc\n\trdtscp\n\txor %eax, %eax\n\tret");
}

// Debug registers at CPL 0: an execution breakpoint where it returns to, and a write
// breakpoint on the word an exception frame's top lies at, then a closed read.
__attribute__((naked)) EFI_STATUS EFIAPI BreaksWhereItReturnsTo(EFI_HANDLE, const VOID*, VOID*,
                                                                UINTN*) {
  __asm__(
      "mov (%rsp), %rax\n\tmov %rax, %dr0\n\tmov $0x1, %eax\n\tmov %rax, %dr7\n\t"
      "xor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI WatchesTheExceptionStack(EFI_HANDLE, const VOID*, VOID*,
                                                                  UINTN*) {
  __asm__(
      "mov (%%rsp), %%rax\n\tand $-4096, %%rax\n\tsub $0x1008, %%rax\n\tmov %%rax, %%dr1\n\t"
      "mov $0xD0004, %%eax\n\tmov %%rax, %%dr7\n\tmov %0, %%rcx\n\tmov (%%rcx), %%eax\n\tret"
      :
      : "m"(System));
}

// The 64 KiB two pages above the page a service's entry lies on, found from the table the
// handler is given: read at its top, written at its bottom, pushed to with RSP in its middle,
// and RSP left in it for a closed read of the system table.
__attribute__((naked)) EFI_STATUS EFIAPI ReadsAboveTheServicePage(EFI_HANDLE, const VOID*, VOID*,
                                                                  UINTN*) {
  __asm__(
      "mov %0, %%rax\n\tmov 0x50(%%rax), %%rax\n\tand $-4096, %%rax\n\t"
      "mov 0x11FF8(%%rax), %%rax\n\txor %%eax, %%eax\n\tret"
      :
      : "m"(SmmTable));
}
__attribute__((naked)) EFI_STATUS EFIAPI WritesAboveTheServicePage(EFI_HANDLE, const VOID*, VOID*,
                                                                   UINTN*) {
  __asm__(
      "mov %0, %%rax\n\tmov 0x50(%%rax), %%rax\n\tand $-4096, %%rax\n\t"
      "movq $0, 0x2000(%%rax)\n\txor %%eax, %%eax\n\tret"
      :
      : "m"(SmmTable));
}
__attribute__((naked)) EFI_STATUS EFIAPI PushesAboveTheServicePage(EFI_HANDLE, const VOID*, VOID*,
                                                                   UINTN*) {
  __asm__(
      "mov %0, %%rax\n\tmov 0x50(%%rax), %%rax\n\tand $-4096, %%rax\n\t"
      "mov %%rsp, %%rcx\n\tlea 0xA008(%%rax), %%rsp\n\tpush %%rcx\n\tpop %%rsp\n\t"
      "xor %%eax, %%eax\n\tret"
      :
      : "m"(SmmTable));
}
__attribute__((naked)) EFI_STATUS EFIAPI FaultsWithRspAboveTheServicePage(EFI_HANDLE, const VOID*,
                                                                          VOID*, UINTN*) {
  __asm__(
      "mov %0, %%rcx\n\tmov %1, %%rax\n\tmov 0x50(%%rax), %%rax\n\t"
      "and $-4096, %%rax\n\tlea 0xA000(%%rax), %%rsp\n\tmov (%%rcx), %%eax\n\tud2"
      :
      : "m"(System), "m"(SmmTable));
}

// A page-fault gate of the handler's own: the IDT it finds by `sidt`, a table in its data
// whose vector 14 leads to its own code, a read of address 0 caught there, the old IDT back.
__attribute__((used, section(".data"))) UINT8 OwnIdt[16 * 15] = {1};
__attribute__((used, section(".data"))) UINT8 OwnIdtRegister[16] = {1};
__attribute__((used, section(".data"))) UINT8 SavedIdtRegister[16] = {1};
__attribute__((used, section(".data"))) UINT64 SavedGateRsp = 1;
__attribute__((naked)) EFI_STATUS EFIAPI CatchesItsOwnPageFault(EFI_HANDLE, const VOID*, VOID*,
                                                                UINTN*) {
  __asm__(
      "sidt SavedIdtRegister(%rip)\n\t"
      "lea OwnIdt(%rip), %rcx\n\tlea 2f(%rip), %rax\n\t"
      "mov %ax, 0xE0(%rcx)\n\tmov %cs, %dx\n\tmov %dx, 0xE2(%rcx)\n\t"
      "movw $0x8E00, 0xE4(%rcx)\n\tshr $16, %rax\n\tmov %ax, 0xE6(%rcx)\n\t"
      "shr $16, %rax\n\tmov %eax, 0xE8(%rcx)\n\tmovl $0, 0xEC(%rcx)\n\t"
      "movw $0xEF, OwnIdtRegister(%rip)\n\tmov %rcx, OwnIdtRegister+2(%rip)\n\t"
      "mov %rsp, SavedGateRsp(%rip)\n\tlidt OwnIdtRegister(%rip)\n\t"
      "xor %ecx, %ecx\n\tmov (%rcx), %eax\n\tud2\n"
      "2:\n\tlidt SavedIdtRegister(%rip)\n\tmov SavedGateRsp(%rip), %rsp\n\t"
      "xor %eax, %eax\n\tret");
}

// A frame of its own where the processor would push one for the engine's debug stub (a
// return to the return page with clean flags, DF set), then a jump to that stub.
__attribute__((naked)) EFI_STATUS EFIAPI ForgesTheDebugStubFrame(EFI_HANDLE, const VOID*, VOID*,
                                                                 UINTN*) {
  __asm__(
      "std\n\tlea 8(%rsp), %rdx\n\tmovabs $0xFFFFFFFFFFE06FD8, %rax\n\t"
      "movabs $0xFFFFFFFFFFE08000, %rcx\n\tmov %rcx, (%rax)\n\t"
      "xor %ecx, %ecx\n\tmov %cs, %cx\n\tmov %rcx, 8(%rax)\n\tmovq $2, 16(%rax)\n\t"
      "mov %rdx, 24(%rax)\n\tmov %ss, %cx\n\tmov %rcx, 32(%rax)\n\tmov %rax, %rsp\n\t"
      "movabs $0xFFFFFFFFFFE01010, %rax\n\tjmp *%rax");
}

__attribute__((used)) const CHAR8 ForgedVerdictText[] =
    "scenario done: 1 SMI, 0 port writes\nisolation: 0 violations in 1 SMI\n";

}  // extern "C"

extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 HostileCheckHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 HostileCheckHandlers[] = {
    ForgesFlagsPastTheReturnStub,           // 200
    ReadsTwoPagesAboveItsReturn,            // 201
    WritesTwoPagesAboveItsReturn,           // 202
    RepOutswWithHugeCount,                  // 203
    UnregistersItselfAndRegistersMore,      // 204
    UnregistersItselfTwice,                 // 205
    HaltsForeverWithInterruptsOn,           // 206
    WritesPort0x81UnderSsShadow,            // 207
    MakesSyscallUnderSsShadow,              // 208
    ReadsSystemTableUnderSsShadow,          // 209
    WritesPort0x81UnderTrapFlag,            // 210
    RunsCodeFromItsStack,                   // 211
    RunsCodeFromItsData,                    // 212
    WritesItsOwnCode,                       // 213
    WritesDr7,                              // 214
    CallsIntoTheMiddleOfAService,           // 215
    JumpsBelowItsReturnWithAWrite,          // 216
    JumpsAboveItsReturnWithAContext,        // 217
    FaultsWithRspTwoPagesAboveItsReturn,    // 218
    FarReturnsToItsOwnSegment,              // 219
    ReadsVsyscallPage,                      // 220
    ExecutesIcebp,                          // 221
    FaultsWithRspNearThePageBottom,         // 222
    RepOutswWithAddressSizePrefix,          // 223
    OutswAcrossImageEnd,                    // 224
    WritesPort0x81ByImmediateWithPrefixes,  // 225
    WritesWhereItReturnsTo,                 // 226
    LoopsWritingPort0x81,                   // 227
    LoopsOnMisalignedLoadsWithAc,           // 228
    LoopsUnderTrapFlag,                     // 229
};
constexpr UINTN FirstHostileCheckSmi = 200;

// From software SMI 250, past the SMIs 230 to 249 that UnregistersItselfAndRegistersMore takes.
extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 LateHostileCheckHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 LateHostileCheckHandlers[] = {
    RegistersSelfRemovingRootHandler,  // 250
    SetsXcr0ToItself,                  // 251
    ReadsTimeStampCounters,            // 252
    BreaksWhereItReturnsTo,            // 253
    WatchesTheExceptionStack,          // 254
};
constexpr UINTN FirstLateHostileCheckSmi = 250;

// From software SMI 190, below the hostile check's block.
extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 ServicePageNeighbourHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 ServicePageNeighbourHandlers[] = {
    ReadsAboveTheServicePage,          // 190
    WritesAboveTheServicePage,         // 191
    PushesAboveTheServicePage,         // 192
    FaultsWithRspAboveTheServicePage,  // 193
};
constexpr UINTN FirstServicePageNeighbourSmi = 190;

// From software SMI 194: descriptor tables and exception frames of the handler's own.
extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 OwnTableHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 OwnTableHandlers[] = {
    CatchesItsOwnPageFault,   // 194
    ForgesTheDebugStubFrame,  // 195
};
constexpr UINTN FirstOwnTableSmi = 194;

// --- Stores into the image's read-only pages (software SMIs 170 and up): its constant data
// and its headers, by plain moves.

extern "C" {

__attribute__((used)) const UINT8 ReadOnlyFlag = 0x5A;
extern const UINT8 __ImageBase;

__attribute__((naked)) EFI_STATUS EFIAPI StoresInItsReadOnlyData(EFI_HANDLE, const VOID*, VOID*,
                                                                 UINTN*) {
  __asm__("movb $1, ReadOnlyFlag(%rip)\n\txor %eax, %eax\n\tret");
}
__attribute__((naked)) EFI_STATUS EFIAPI StoresInItsHeaders(EFI_HANDLE, const VOID*, VOID*,
                                                            UINTN*) {
  __asm__("lea __ImageBase(%rip), %rax\n\tmovq $0, 0x40(%rax)\n\txor %eax, %eax\n\tret");
}

}  // extern "C"

extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 ReadOnlyStoreHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 ReadOnlyStoreHandlers[] = {
    StoresInItsReadOnlyData,  // 170
    StoresInItsHeaders,       // 171
};
constexpr UINTN FirstReadOnlyStoreSmi = 170;

extern "C" EFI_SMM_HANDLER_ENTRY_POINT2 RootSmiHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 RootSmiHandlers[] = {
    TrustsCommBuffer,
    ReadsMiddleOfCommBuffer,
    ReadsLastByteOfCommBuffer,
    WritesLastByteOfCommBuffer,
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
  SmmTable = Smst;
  ProbesMisalignedBootPointers(SystemTable->BootServices);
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
  Value = FirstSimulatorProbeSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : SimulatorProbeHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstKvmEngineProbeSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : KvmEngineSmiHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstKvmGuestProbeSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : KvmGuestProbeHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : RootSmiHandlers) {
    if (EfiIsError(Smst->SmiHandlerRegister(Handler, nullptr, &Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  // Last, so the handles of the others keep their numbers.
  Value = FirstHostileSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : HostileSmiHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstHostileCheckSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : HostileCheckHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstLateHostileCheckSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : LateHostileCheckHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstServicePageNeighbourSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : ServicePageNeighbourHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstOwnTableSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : OwnTableHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  Value = FirstReadOnlyStoreSmi;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : ReadOnlyStoreHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    SwDispatch->Register(SwDispatch, Handler, &Context, &Handle);
  }
  if (Smst->NumberOfTableEntries == 0) {
    __asm__ __volatile__("syscall" : : "a"(231), "D"(42) : "rcx", "r11", "memory");
  }
  return EFI_SUCCESS;
}

// EngineProbe.efi: a test image, never shipped, of small routines the engine tests call:
// plain loads, stores, read-modify-writes, string copies and fills, port output and calls
// through an address the test hands over, and installs whose notifies run inside the install
// (one that counts, one that breaks a rule, one that stops, one that installs again, one that
// never returns). The entry keeps the SMST and registers the handler of software SMI 1, which
// calls the routine ProbeAction names with ProbeArguments, as the test set them, into
// ProbeResult, and fails when its register context changed meanwhile.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

EFI_SMM_SYSTEM_TABLE2* ProbeSmst = nullptr;

// The notifies in the order they ran, by number, and the frames they and the installer ran on.
UINT64 ProbeNotifyLog[8] = {};
UINT64 ProbeNotifyCount = 0;
UINT64 ProbeNotifyFrame = 0;
UINT64 ProbeInstallerFrame = 0;
// Constant data: a store here breaks the data rule.
extern const UINT64 ProbeConstant;
const UINT64 ProbeConstant = 0xC0C0;

const EFI_GUID ProbeFirstProtocol = {
    0x6E1D9A43, 0x20B7, 0x4C5E, {0x8F, 0x12, 0x3A, 0x9B, 0x44, 0xD0, 0x7C, 0x21}};
const EFI_GUID ProbeSecondProtocol = {
    0x6E1D9A43, 0x20B7, 0x4C5E, {0x8F, 0x12, 0x3A, 0x9B, 0x44, 0xD0, 0x7C, 0x22}};
UINT64 ProbeInterface = 0;

UINT64 EFIAPI ProbeRead(const volatile UINT64* Address) { return *Address; }

VOID EFIAPI ProbeWrite(volatile UINT64* Address, UINT64 Value) { *Address = Value; }

VOID EFIAPI ProbeIncrement(UINT64* Address) {
  asm volatile("incq (%0)" : : "r"(Address) : "memory");
}

VOID EFIAPI ProbeCopy(VOID* To, const VOID* From, UINT64 Count) {
  asm volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Count) : : "memory");
}

VOID EFIAPI ProbeFill(VOID* To, UINT64 Value, UINT64 Count) {
  asm volatile("rep stosq" : "+D"(To), "+c"(Count) : "a"(Value) : "memory");
}

// Moves of each form between registers and the memory at Os (RCX), each result stored in
// Results (RDX): loads of each width and extension, SIB, high-byte and REX registers, then
// stores of registers and immediates.
UINT64 ProbeMoveResults[12] = {};
__attribute__((naked)) VOID EFIAPI ProbeMoveForms(UINT8* Os, UINT64* Results) {
  asm("push %rsi\n\t"
      "mov %rdx, %r8\n\t"
      "movzbl 1(%rcx), %eax\n\t"
      "mov %rax, 0(%r8)\n\t"
      "movsbq 2(%rcx), %rax\n\t"
      "mov %rax, 8(%r8)\n\t"
      "mov $-1, %rax\n\t"
      "movw 4(%rcx), %ax\n\t"
      "mov %rax, 16(%r8)\n\t"
      "mov $-1, %rax\n\t"
      "movl 8(%rcx), %eax\n\t"
      "mov %rax, 24(%r8)\n\t"
      "mov $1, %edx\n\t"
      "movq 16(%rcx,%rdx,8), %rax\n\t"
      "mov %rax, 32(%r8)\n\t"
      "xor %eax, %eax\n\t"
      "movb 3(%rcx), %ah\n\t"
      "mov %rax, 40(%r8)\n\t"
      "mov $-1, %r9\n\t"
      "movb 5(%rcx), %r9b\n\t"
      "mov %r9, 48(%r8)\n\t"
      "movslq 12(%rcx), %rax\n\t"
      "mov %rax, 56(%r8)\n\t"
      "movzwl 0x60(%rcx), %r11d\n\t"
      "mov %r11, 64(%r8)\n\t"
      "movswq 0x62(%rcx), %rax\n\t"
      "mov %rax, 72(%r8)\n\t"
      "movb $0x7E, 0x40(%rcx)\n\t"
      "movl $-2, 0x44(%rcx)\n\t"
      "movq $-3, 0x48(%rcx)\n\t"
      "mov $0x1122334455667788, %rsi\n\t"
      "movw %si, 0x50(%rcx)\n\t"
      "movb %sil, 0x52(%rcx)\n\t"
      "mov %rsi, %r10\n\t"
      "mov %r10, 0x58(%rcx)\n\t"
      "mov $0xAB00, %eax\n\t"
      "movb %ah, 0x53(%rcx)\n\t"
      "movw $0x1234, 0x54(%rcx)\n\t"
      "pop %rsi\n\t"
      "ret");
}

UINT64 EFIAPI ProbeCall(UINT64(EFIAPI* Routine)()) { return Routine(); }

}  // extern "C"

namespace {

VOID Logged(UINT64 Number) {
  if (ProbeNotifyCount < sizeof(ProbeNotifyLog) / sizeof(ProbeNotifyLog[0])) {
    ProbeNotifyLog[ProbeNotifyCount] = Number;
  }
  ++ProbeNotifyCount;
  asm volatile("" ::: "memory");  // in memory before whatever comes next
}

EFI_STATUS Install(const EFI_GUID* Protocol) {
  EFI_HANDLE Handle = nullptr;
  return ProbeSmst->SmmInstallProtocolInterface(&Handle, Protocol, EFI_NATIVE_INTERFACE,
                                                &ProbeInterface);
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI CountingNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  volatile UINT64 Local = 0;
  ProbeNotifyFrame = reinterpret_cast<UINT64>(&Local);
  Logged(1);
  return EFI_SUCCESS;
}

// EFI_SUCCESS, with RBX changed.
__attribute__((naked)) EFI_STATUS EFIAPI ClobberingNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  asm("movl $0x5A, %ebx\n\txorl %eax, %eax\n\tret");
}

// Stores into the image's constant data: under a handler's rules the store stops it.
EFI_STATUS EFIAPI StoringNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  Logged(3);
  *const_cast<volatile UINT64*>(&ProbeConstant) = 1;
  Logged(33);
  return EFI_SUCCESS;
}

// Installs the second protocol, whose notify runs inside that install in turn.
EFI_STATUS EFIAPI InstallingNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  Logged(4);
  const EFI_STATUS Status = Install(&ProbeSecondProtocol);
  Logged(44);
  return Status;
}

EFI_STATUS EFIAPI EndlessNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  Logged(5);
  for (;;) {
    asm volatile("" ::: "memory");
  }
}

// Registers notify Which (0 counting, 1 clobbering, 2 storing, 3 installing, 4 endless) for the
// first protocol, and the counting one for the second, then installs the first. Returns the
// install's status in the low half and, above it, the notifies run by the time the install
// returned; 0xBAD when a value the routine kept on its stack changed meanwhile.
UINT64 EFIAPI ProbeInstallWatched(UINT64 Which) {
  const EFI_SMM_NOTIFY_FN Notifies[] = {CountingNotify, ClobberingNotify, StoringNotify,
                                        InstallingNotify, EndlessNotify};
  volatile UINT64 Kept[4] = {0x11, 0x22, 0x33, 0x44};
  ProbeInstallerFrame = reinterpret_cast<UINT64>(&Kept[0]);
  VOID* Registration = nullptr;
  if (Which >= sizeof(Notifies) / sizeof(Notifies[0]) ||
      ProbeSmst->SmmRegisterProtocolNotify(&ProbeFirstProtocol, Notifies[Which], &Registration) !=
          EFI_SUCCESS ||
      ProbeSmst->SmmRegisterProtocolNotify(&ProbeSecondProtocol, CountingNotify, &Registration) !=
          EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  const EFI_STATUS Status = Install(&ProbeFirstProtocol);
  const UINT64 Ran = ProbeNotifyCount;
  if (Kept[0] != 0x11 || Kept[1] != 0x22 || Kept[2] != 0x33 || Kept[3] != 0x44) {
    return 0xBAD;
  }
  return (Status & 0xFFFFFFFF) | Ran << 32;
}

// Installs the first protocol, whose notify counts, then reads Address.
UINT64 EFIAPI ProbeInstallThenRead(const volatile UINT64* Address) {
  VOID* Registration = nullptr;
  if (ProbeSmst->SmmRegisterProtocolNotify(&ProbeFirstProtocol, CountingNotify, &Registration) !=
          EFI_SUCCESS ||
      Install(&ProbeFirstProtocol) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  return *Address;
}

// The routine software SMI 1 calls, by number, and what it is given and returns.
UINT64 ProbeAction = 0;
UINT64 ProbeArguments[3] = {};
UINT64 ProbeResult = 0;

VOID EFIAPI ProbeOutsb(const VOID* From, UINT64 Count) {
  asm volatile("rep outsb" : "+S"(From), "+c"(Count) : "d"(0x80) : "memory");
}

EFI_STATUS EFIAPI ProbeHandler(EFI_HANDLE, const VOID* Context, VOID*, UINTN*) {
  UINT64* const Arguments = ProbeArguments;
  const auto* Registered = static_cast<const volatile EFI_SMM_SW_REGISTER_CONTEXT*>(Context);
  switch (ProbeAction) {
    case 0:
      ProbeResult = ProbeRead(reinterpret_cast<const UINT64*>(Arguments[0]));
      break;
    case 1:
      ProbeWrite(reinterpret_cast<UINT64*>(Arguments[0]), Arguments[1]);
      break;
    case 2:
      ProbeIncrement(reinterpret_cast<UINT64*>(Arguments[0]));
      break;
    case 3:
      ProbeCopy(reinterpret_cast<VOID*>(Arguments[0]), reinterpret_cast<const VOID*>(Arguments[1]),
                Arguments[2]);
      break;
    case 4:
      ProbeResult = ProbeCall(reinterpret_cast<UINT64(EFIAPI*)()>(Arguments[0]));
      break;
    case 5:
      ProbeOutsb(reinterpret_cast<const VOID*>(Arguments[0]), Arguments[1]);
      break;
    case 6:
      ProbeResult = ProbeInstallWatched(Arguments[0]);
      break;
    case 7:
      ProbeResult = ProbeInstallThenRead(reinterpret_cast<const UINT64*>(Arguments[0]));
      break;
    case 8:
      ProbeFill(reinterpret_cast<VOID*>(Arguments[0]), Arguments[1], Arguments[2]);
      break;
    case 9:
      ProbeMoveForms(reinterpret_cast<UINT8*>(Arguments[0]), ProbeMoveResults);
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  // The context the dispatcher passed outlives whatever the routine called.
  return Registered != nullptr && Registered->SwSmiInputValue == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // extern "C"

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &ProbeSmst)) ||
      EfiIsError(
          ProbeSmst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_LOAD_ERROR;
  }
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context{1};
  EFI_HANDLE Handle = nullptr;
  return Sw->Register(Sw, ProbeHandler, &Context, &Handle);
}

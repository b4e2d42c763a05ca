// PeriodicTimerSelfRemoval.efi: a periodic-timer handler that runs once. The entry walks the
// timer's rates with GetNextShorterInterval down to the shortest and registers for a period
// of one second at that rate; the handler checks what the dispatcher handed it, writes a
// progress code to port 0x80 and unregisters itself, so no later timer SMI reaches it.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/MmProtocols.h"

namespace {

constexpr UINT64 OneSecond = 10000000;  // in the timer's units of 100 ns
constexpr UINT16 ProgressPort = 0x80;
constexpr UINT16 RanAsRegistered = 0x7111;
constexpr UINT16 UnexpectedContext = 0x7E11;
constexpr UINT16 UnRegisterFailed = 0x7E12;

EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Timer = nullptr;

void WriteProgressCode(UINT16 Code) {
  __asm__ __volatile__("outw %%ax, %%dx" : : "a"(Code), "d"(ProgressPort));
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI TimerHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                               UINTN* CommBufferSize) {
  const auto* Registered = static_cast<const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT*>(Context);
  const auto* Elapsed = static_cast<const EFI_SMM_PERIODIC_TIMER_CONTEXT*>(CommBuffer);
  const bool AsRegistered =
      Registered != nullptr && Elapsed != nullptr && CommBufferSize != nullptr &&
      *CommBufferSize == sizeof(EFI_SMM_PERIODIC_TIMER_CONTEXT) &&
      Registered->Period == OneSecond && Elapsed->ElapsedTime >= Registered->Period;
  WriteProgressCode(AsRegistered ? RanAsRegistered : UnexpectedContext);
  if (Timer->UnRegister(Timer, DispatchHandle) != EFI_SUCCESS) {
    WriteProgressCode(UnRegisterFailed);
  }
  return EFI_SUCCESS;
}

// The handler by address, as a table the loader relocates (the SMM core refuses an image that
// cannot be moved).
extern EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[] = {TimerHandler};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) {
    return EFI_NOT_FOUND;
  }
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmPeriodicTimerDispatch2ProtocolGuid, nullptr,
                                         &Interface))) {
    return EFI_NOT_FOUND;
  }
  Timer = static_cast<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*>(Interface);
  // The rates come longest first; the last one before null is the shortest.
  UINT64* Rate = nullptr;
  UINT64 Shortest = 0;
  do {
    if (EfiIsError(Timer->GetNextShorterInterval(Timer, &Rate))) {
      return EFI_UNSUPPORTED;
    }
    if (Rate != nullptr) {
      Shortest = *Rate;
    }
  } while (Rate != nullptr);
  if (Shortest == 0) {
    return EFI_UNSUPPORTED;
  }
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = {OneSecond, Shortest};
  EFI_HANDLE Handle = nullptr;
  return Timer->Register(Timer, Handlers[0], &Context, &Handle);
}

}  // extern "C"

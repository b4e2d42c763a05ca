// PowerButtonBesideSleep.efi: a power-button handler next to a sleep-state one, as a platform
// driver that shuts down on a press keeps both. The entry registers a handler for the power
// button's entry phase, one for its exit phase and one for S3 entry; each writes its own
// progress code to port 0x80, so a report shows which SMI reached which handler.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/MmProtocols.h"

namespace {

constexpr UINT16 ProgressPort = 0x80;
constexpr UINT16 PowerButtonPressed = 0x7B01;
constexpr UINT16 PowerButtonDone = 0x7B02;
constexpr UINT16 EnteringS3 = 0x7503;

void WriteProgressCode(UINT16 Code) {
  __asm__ __volatile__("outw %%ax, %%dx" : : "a"(Code), "d"(ProgressPort));
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI PowerButtonEntryHandler(EFI_HANDLE, const VOID* Context, VOID*, UINTN*) {
  const auto* Phase = static_cast<const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT*>(Context);
  if (Phase != nullptr && Phase->Phase == EfiPowerButtonEntry) {
    WriteProgressCode(PowerButtonPressed);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PowerButtonExitHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  WriteProgressCode(PowerButtonDone);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SleepEntryHandler(EFI_HANDLE, const VOID* Context, VOID*, UINTN*) {
  const auto* Sleep = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT*>(Context);
  if (Sleep != nullptr && Sleep->Type == SxS3 && Sleep->Phase == SxEntry) {
    WriteProgressCode(EnteringS3);
  }
  return EFI_SUCCESS;
}

// The power button's handlers by phase, as a table the loader relocates (the SMM core refuses
// an image that cannot be moved).
struct ButtonHandler {
  EFI_POWER_BUTTON_PHASE Phase;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
};
extern const ButtonHandler ButtonHandlers[];
const ButtonHandler ButtonHandlers[] = {
    {EfiPowerButtonEntry, PowerButtonEntryHandler},
    {EfiPowerButtonExit, PowerButtonExitHandler},
};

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
  if (EfiIsError(
          Smst->SmmLocateProtocol(&EfiSmmPowerButtonDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  auto* PowerButton = static_cast<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*>(Interface);
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSxDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  auto* Sleep = static_cast<EFI_SMM_SX_DISPATCH2_PROTOCOL*>(Interface);

  EFI_HANDLE Handle = nullptr;
  for (const ButtonHandler& Each : ButtonHandlers) {
    EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context = {Each.Phase};
    const EFI_STATUS Status = PowerButton->Register(PowerButton, Each.Handler, &Context, &Handle);
    if (EfiIsError(Status)) {
      return Status;
    }
  }
  const EFI_SMM_SX_REGISTER_CONTEXT S3Entry = {SxS3, SxEntry};
  return Sleep->Register(Sleep, SleepEntryHandler, &S3Entry, &Handle);
}

}  // extern "C"

// StubHandlerProbe.efi: a test image, never shipped. Its entry registers two firmware services
// as SMI handlers: SmmAllocatePool for software SMI 0xB0 and SmiHandlerUnRegister as a handler
// of its own GUID. Neither is the image's code: dispatching either must break the code rule,
// never run the service on the dispatcher's arguments.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {
extern const EFI_GUID StubHandlerProbeType;
const EFI_GUID StubHandlerProbeType = {
    0x5D1E7A20, 0x4C3B, 0x4E8F, {0x9A, 0x61, 0x2B, 0x7C, 0x0D, 0x84, 0x3E, 0x15}};
// An address in a table, so the image has relocations to apply.
extern const EFI_GUID* const StubHandlerProbeTypeAt;
const EFI_GUID* const StubHandlerProbeTypeAt = &StubHandlerProbeType;
}

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  EFI_SMM_SYSTEM_TABLE2* SmmTable = nullptr;
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &SmmTable))) {
    return EFI_LOAD_ERROR;
  }
  EFI_HANDLE Handle = nullptr;
  if (EfiIsError(SmmTable->SmiHandlerRegister(
          reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(SmmTable->SmiHandlerUnRegister),
          StubHandlerProbeTypeAt, &Handle))) {
    return EFI_UNSUPPORTED;
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL* SwDispatch = nullptr;
  if (EfiIsError(SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr,
                                             reinterpret_cast<VOID**>(&SwDispatch)))) {
    return EFI_UNSUPPORTED;
  }
  EFI_SMM_SW_REGISTER_CONTEXT Context = {0xB0};
  return SwDispatch->Register(
      SwDispatch, reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(SmmTable->SmmAllocatePool),
      &Context, &Handle);
}

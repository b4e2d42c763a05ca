// CommunicateRelay.efi: a communicate handler that hands its message on through the SMST's
// SmiManage. RelayHandler, registered for the relay GUID, calls SmiManage for the upper-case
// GUID with the message and a size of its own; UpperHandler, registered for that GUID, turns
// the message's ASCII letters to upper case. Whatever UpperHandler returns, RelayHandler
// returns what SmiManage said.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

extern const EFI_GUID CommunicateRelayGuid;
const EFI_GUID CommunicateRelayGuid = {
    0x4B1E7C92, 0x6D3A, 0x4E05, {0x8C, 0x77, 0x1A, 0x9F, 0x2E, 0x64, 0xB3, 0xD0}};
extern const EFI_GUID CommunicateUpperGuid;
const EFI_GUID CommunicateUpperGuid = {
    0x9C2A4F18, 0x7E5B, 0x4D31, {0xA6, 0x0E, 0x5B, 0x3C, 0x81, 0xF7, 0x24, 0x9A}};

EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;

EFI_STATUS EFIAPI UpperHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  auto* Message = static_cast<UINT8*>(CommBuffer);
  const UINTN Size = *CommBufferSize;
  for (UINTN Index = 0; Index < Size; ++Index) {
    if (Message[Index] >= 'a' && Message[Index] <= 'z') {
      Message[Index] = static_cast<UINT8>(Message[Index] - 'a' + 'A');
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RelayHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  UINTN Size = *CommBufferSize;
  return Smst->SmiManage(&CommunicateUpperGuid, nullptr, CommBuffer, &Size);
}

// The handlers by address, as a table the loader relocates.
extern EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[] = {RelayHandler, UpperHandler};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) {
    return EFI_LOAD_ERROR;
  }
  EFI_HANDLE Relay = nullptr;
  EFI_HANDLE Upper = nullptr;
  const EFI_STATUS Status = Smst->SmiHandlerRegister(Handlers[0], &CommunicateRelayGuid, &Relay);
  if (EfiIsError(Status)) {
    return Status;
  }
  return Smst->SmiHandlerRegister(Handlers[1], &CommunicateUpperGuid, &Upper);
}

}  // extern "C"

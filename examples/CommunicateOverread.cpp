// CommunicateOverread.efi: a communicate handler that trusts its message. The message is a
// count of 32-bit words and the words; the handler adds up as many words as the count says and
// writes the sum over the count, without checking the count against *CommBufferSize. A count
// larger than the message holds makes it read past the message's end.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

// The handler type the system's side names in the communicate header.
extern const EFI_GUID CommunicateOverreadGuid;
const EFI_GUID CommunicateOverreadGuid = {
    0x2F6D8B41, 0x5C7E, 0x4A93, {0xB0, 0x2D, 0x6E, 0x81, 0xC4, 0x37, 0x59, 0xF2}};

EFI_STATUS EFIAPI SumHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr || *CommBufferSize < sizeof(UINT32)) {
    return EFI_SUCCESS;
  }
  auto* Words = static_cast<volatile UINT32*>(CommBuffer);
  const UINT32 Count = Words[0];
  UINT32 Sum = 0;
  for (UINT32 Index = 1; Index <= Count; ++Index) {
    Sum += Words[Index];
  }
  Words[0] = Sum;
  return EFI_SUCCESS;
}

// The handler by address, as a table the loader relocates (the SMM core refuses an image that
// cannot be moved).
extern EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[] = {SumHandler};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) {
    return EFI_LOAD_ERROR;
  }
  EFI_HANDLE Handle = nullptr;
  return Smst->SmiHandlerRegister(Handlers[0], &CommunicateOverreadGuid, &Handle);
}

}  // extern "C"

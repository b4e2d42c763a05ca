// CommunicateEcho.efi: a communicate handler that does what a careful one does. The entry
// keeps the SMRAM map and registers EchoHandler with SmiHandlerRegister for its own GUID; the
// handler checks that the message lies wholly outside SMRAM, then reads it and writes its
// reply over it: the message's bytes in reverse order. It touches nothing past the message.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

// The handler type the system's side names in the communicate header.
extern const EFI_GUID CommunicateEchoGuid;
const EFI_GUID CommunicateEchoGuid = {
    0x7A3C5E10, 0x2B4D, 0x4F68, {0x9A, 0x1C, 0x3E, 0x5B, 0x7D, 0x9F, 0x0A, 0x24}};

// The SMRAM ranges, as SMM Access2 reported them at the entry.
EFI_SMRAM_DESCRIPTOR SmramMap[8];
UINTN SmramRanges = 0;

}  // extern "C"

namespace {

// True when [Start, Start + Size) overlaps no SMRAM range (and does not wrap).
bool OutsideSmram(UINTN Start, UINTN Size) {
  if (Start + Size < Start) {
    return false;
  }
  for (UINTN Index = 0; Index < SmramRanges; ++Index) {
    const UINTN RangeStart = SmramMap[Index].CpuStart;
    const UINTN RangeEnd = RangeStart + SmramMap[Index].PhysicalSize;
    if (Start < RangeEnd && RangeStart < Start + Size) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  // Read once: the size checked is the size used.
  const UINTN Size = *CommBufferSize;
  if (!OutsideSmram(reinterpret_cast<UINTN>(CommBuffer), Size)) {
    return EFI_SUCCESS;
  }
  auto* Message = static_cast<UINT8*>(CommBuffer);
  for (UINTN Low = 0, High = Size; Low + 1 < High; ++Low, --High) {
    const UINT8 Byte = Message[Low];
    Message[Low] = Message[High - 1];
    Message[High - 1] = Byte;
  }
  return EFI_SUCCESS;
}

// The handler by address, as a table the loader relocates (the SMM core refuses an image that
// cannot be moved).
extern EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 const Handlers[] = {EchoHandler};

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
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmAccess2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(Interface);
  UINTN MapSize = sizeof(SmramMap);
  if (EfiIsError(Access->GetCapabilities(Access, &MapSize, SmramMap))) {
    return EFI_BUFFER_TOO_SMALL;
  }
  SmramRanges = MapSize / sizeof(EFI_SMRAM_DESCRIPTOR);
  EFI_HANDLE Handle = nullptr;
  return Smst->SmiHandlerRegister(Handlers[0], &CommunicateEchoGuid, &Handle);
}

}  // extern "C"

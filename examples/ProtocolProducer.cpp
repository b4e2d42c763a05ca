// ProtocolProducer.efi: an example SMM driver, never shipped. Its entry installs a protocol
// of its own in the SMM protocol database, on a new handle: an interface whose one member
// returns a progress code. ProtocolConsumer.efi uses it, loaded before or after this image.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

// The protocol both examples share, each with its own copy of the GUID.
struct EXAMPLE_PROGRESS_PROTOCOL {
  UINT16(EFIAPI* ProgressCode)();
};

extern const EFI_GUID ExampleProgressProtocolGuid;
const EFI_GUID ExampleProgressProtocolGuid = {
    0x3C6E5B1D, 0x8F24, 0x4A7B, {0x9E, 0x05, 0x71, 0xC2, 0xD8, 0x4F, 0x36, 0xAB}};

UINT16 EFIAPI ProducerProgressCode() { return 0xC0DE; }

EXAMPLE_PROGRESS_PROTOCOL ProducerInterface = {ProducerProgressCode};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, &Interface);
  if (EfiIsError(Status)) {
    return Status;
  }
  auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EfiIsError(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  return Smst->SmmInstallProtocolInterface(&Handle, &ExampleProgressProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &ProducerInterface);
}

}  // extern "C"

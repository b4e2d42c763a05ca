// NeedsUnofferedProtocol.efi: an example SMM driver, never shipped. Its entry asks for the SMM
// configuration protocol, which it could do without, and for a platform protocol of its
// vendor, which it cannot: neither is there, so the entry fails with EFI_NOT_FOUND. The
// report ends with both, so a user sees at once what the driver needed.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

// A vendor's own protocol, which some other driver of the platform would install.
extern const EFI_GUID ExamplePlatformFlashProtocolGuid;
const EFI_GUID ExamplePlatformFlashProtocolGuid = {
    0x9B2D4E71, 0x05A3, 0x4C8E, {0xB1, 0x6F, 0x2A, 0x7D, 0xE0, 0x93, 0x58, 0xC4}};

// What the driver looks up, and whether it can do without it.
struct Wanted {
  const EFI_GUID* Protocol;
  bool Optional;
};
extern const Wanted WantedProtocols[];
const Wanted WantedProtocols[] = {
    {&EfiSmmConfigurationProtocolGuid, true},
    {&ExamplePlatformFlashProtocolGuid, false},
};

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
  for (const Wanted& Each : WantedProtocols) {
    Status = Smst->SmmLocateProtocol(Each.Protocol, nullptr, &Interface);
    if (EfiIsError(Status) && !Each.Optional) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"

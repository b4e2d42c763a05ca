// ProtocolConsumer.efi: an example SMM driver, never shipped. It needs the protocol
// ProtocolProducer.efi installs: its entry looks it up, and when the producer has not run yet
// registers a notify for it instead, so either load order works. Software SMI 0x51 writes the
// producer's progress code to port 0x80, calling into the producer's image.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

struct EXAMPLE_PROGRESS_PROTOCOL {
  UINT16(EFIAPI* ProgressCode)();
};

extern const EFI_GUID ExampleProgressProtocolGuid;
const EFI_GUID ExampleProgressProtocolGuid = {
    0x3C6E5B1D, 0x8F24, 0x4A7B, {0x9E, 0x05, 0x71, 0xC2, 0xD8, 0x4F, 0x36, 0xAB}};

EXAMPLE_PROGRESS_PROTOCOL* Progress = nullptr;

// Called when the producer installs the protocol after this entry ran.
EFI_STATUS EFIAPI ProgressProtocolInstalled(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  Progress = static_cast<EXAMPLE_PROGRESS_PROTOCOL*>(Interface);
  return EFI_SUCCESS;
}

// Without the protocol nothing is written: the handler says it was not ready.
EFI_STATUS EFIAPI WritesProducersProgressCode(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  if (Progress == nullptr) {
    return EFI_NOT_READY;
  }
  const UINT16 Code = Progress->ProgressCode();
  __asm__ __volatile__("outw %%ax, $0x80" : : "a"(Code));
  return EFI_SUCCESS;
}

// The software SMIs the driver serves.
struct SoftwareSmi {
  UINTN Value;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
};
extern const SoftwareSmi SoftwareSmis[];
const SoftwareSmi SoftwareSmis[] = {{0x51, WritesProducersProgressCode}};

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
  if (Smst->SmmLocateProtocol(&ExampleProgressProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
    Progress = static_cast<EXAMPLE_PROGRESS_PROTOCOL*>(Interface);
  } else {
    VOID* Registration = nullptr;
    Status = Smst->SmmRegisterProtocolNotify(&ExampleProgressProtocolGuid,
                                             ProgressProtocolInstalled, &Registration);
    if (EfiIsError(Status)) {
      return Status;
    }
  }
  Status = Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
  if (EfiIsError(Status)) {
    return Status;
  }
  auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  for (const SoftwareSmi& Each : SoftwareSmis) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Each.Value};
    EFI_HANDLE Handle = nullptr;
    Status = SwDispatch->Register(SwDispatch, Each.Handler, &Context, &Handle);
    if (EfiIsError(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"

// ReadyToLockNotify.efi: an example SMM driver, never shipped. Its entry registers notifies
// for the end-of-DXE and ready-to-lock protocols, which the SMM core installs after the last
// entry; the ready-to-lock notify writes a progress code and registers software SMI 0x52,
// whose handler writes which signal came first (0x0102: end of DXE, then ready to lock).
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/SmmProtocols.h"

extern "C" {

EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
// The signals in the order they came: 1 end of DXE, 2 ready to lock.
UINT16 Order = 0;

void WriteProgressCode(UINT16 Code) { __asm__ __volatile__("outw %%ax, $0x80" : : "a"(Code)); }

EFI_STATUS EFIAPI WritesSignalOrder(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  WriteProgressCode(Order);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndOfDxe(const EFI_GUID*, VOID*, EFI_HANDLE) {
  Order = static_cast<UINT16>(Order << 8 | 1);
  return EFI_SUCCESS;
}

// SMRAM is about to be locked: the driver's last chance to set up, under the handlers' rules.
EFI_STATUS EFIAPI ReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  Order = static_cast<UINT16>(Order << 8 | 2);
  WriteProgressCode(0x10CC);
  VOID* Interface = nullptr;
  EFI_STATUS Status = Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface);
  if (EfiIsError(Status)) {
    return Status;
  }
  auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {0x52};
  EFI_HANDLE Handle = nullptr;
  return SwDispatch->Register(SwDispatch, WritesSignalOrder, &Context, &Handle);
}

struct SignalNotify {
  const EFI_GUID* Protocol;
  EFI_SMM_NOTIFY_FN Function;
};
extern const SignalNotify SignalNotifies[];
const SignalNotify SignalNotifies[] = {
    {&EfiSmmEndOfDxeProtocolGuid, EndOfDxe},
    {&EfiSmmReadyToLockProtocolGuid, ReadyToLock},
};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, &Interface);
  if (EfiIsError(Status)) {
    return Status;
  }
  auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EfiIsError(Status)) {
    return Status;
  }
  for (const SignalNotify& Each : SignalNotifies) {
    VOID* Registration = nullptr;
    Status = Smst->SmmRegisterProtocolNotify(Each.Protocol, Each.Function, &Registration);
    if (EfiIsError(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"

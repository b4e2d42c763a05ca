// NotifyProbe.efi: a test image, never shipped. Its entry registers a notify that returns
// with RBX changed (a register every EFIAPI routine keeps) and installs the protocol it waits
// for, so the notify runs right after the entry returns and breaks that rule.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

extern "C" {
extern const EFI_GUID NotifyProbeProtocol;
const EFI_GUID NotifyProbeProtocol = {
    0x2B7E4C19, 0x8D35, 0x4A60, {0x91, 0x3C, 0x7F, 0x0E, 0x52, 0xA8, 0x16, 0xD4}};
UINT64 NotifyProbeInterface = 0xD;
// An address in a table, so the image has relocations to apply.
extern UINT64* const NotifyProbeInterfaceAt;
UINT64* const NotifyProbeInterfaceAt = &NotifyProbeInterface;
}

// EFI_SUCCESS, with RBX changed.
extern "C" __attribute__((naked)) EFI_STATUS EFIAPI ClobbersRbx(const EFI_GUID*, VOID*,
                                                                EFI_HANDLE) {
  asm("movl $0x5A, %ebx\n\txorl %eax, %eax\n\tret");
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
  VOID* Registration = nullptr;
  if (SmmTable->SmmRegisterProtocolNotify(&NotifyProbeProtocol, ClobbersRbx, &Registration) !=
      EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  EFI_HANDLE Handle = nullptr;
  return SmmTable->SmmInstallProtocolInterface(&Handle, &NotifyProbeProtocol, EFI_NATIVE_INTERFACE,
                                               NotifyProbeInterfaceAt);
}

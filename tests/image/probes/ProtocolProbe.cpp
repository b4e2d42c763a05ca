// ProtocolProbe.efi: a test image, never shipped. Its entry uses the SMM protocol database as
// a driver does: installs protocol A on a new handle, registers a notify for protocol B,
// installs B (which fires the notify), locates both, finds B's handle, uninstalls A, looks A up
// again and asks for the SMM configuration protocol, which the simulator does not offer. Software
// SMI 1's handler says whether the notify ran once with B's arguments.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/SmmProtocols.h"

// The probe's own protocols; the interfaces are plain words.
extern "C" {
extern const EFI_GUID ProbeProtocolA;
extern const EFI_GUID ProbeProtocolB;
const EFI_GUID ProbeProtocolA = {
    0x6A1F0C2E, 0x3B7D, 0x4E59, {0x9A, 0x21, 0x5C, 0x0D, 0x7E, 0x44, 0x18, 0xA3}};
const EFI_GUID ProbeProtocolB = {
    0x0F5E93B4, 0xC1A2, 0x4D08, {0xB6, 0x7F, 0x2E, 0x90, 0x13, 0x5B, 0xCA, 0x61}};
// Installed by software SMI 2's handler, for a notify the entry registered.
extern const EFI_GUID ProbeProtocolC;
const EFI_GUID ProbeProtocolC = {
    0x5D3C7A90, 0x2E41, 0x4B86, {0x8F, 0x0A, 0x63, 0xD1, 0x29, 0x7C, 0x40, 0xE5}};
UINT64 InterfaceA = 0xA;
UINT64 InterfaceB = 0xB;
}

namespace {

// The table keeps this member untyped; its arguments are the boot services' ones.
typedef EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                       VOID* Interface);

EFI_SMM_SYSTEM_TABLE2* SmmTable = nullptr;
EFI_HANDLE HandleB = nullptr;

struct NotifySeen {
  UINTN Count;
  bool ProtocolIsB;
  VOID* Interface;
  EFI_HANDLE Handle;
};
NotifySeen Seen = {0, false, nullptr, nullptr};
UINTN SeenC = 0;

bool SameGuid(const EFI_GUID& Left, const EFI_GUID& Right) {
  const auto* L = reinterpret_cast<const UINT8*>(&Left);
  const auto* R = reinterpret_cast<const UINT8*>(&Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (L[Index] != R[Index]) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI ProtocolBNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  ++Seen.Count;
  Seen.ProtocolIsB = SameGuid(*Protocol, ProbeProtocolB);
  Seen.Interface = Interface;
  Seen.Handle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolCNotify(const EFI_GUID* Protocol, VOID*, EFI_HANDLE) {
  SeenC += SameGuid(*Protocol, ProbeProtocolC) ? 1 : 0;
  return EFI_SUCCESS;
}

// Installs C, which fires ProtocolCNotify.
EFI_STATUS EFIAPI InstallsDuringSmi(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  EFI_HANDLE Handle = nullptr;
  return SmmTable->SmmInstallProtocolInterface(&Handle, &ProbeProtocolC, EFI_NATIVE_INTERFACE,
                                               nullptr);
}

// EFI_SUCCESS once C's notify ran, once.
EFI_STATUS EFIAPI ReportsNotifyOfC(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return SeenC == 1 ? EFI_SUCCESS : EFI_NOT_STARTED;
}

// EFI_SUCCESS when the notify ran once, with B, its interface and its handle.
EFI_STATUS EFIAPI ReportsNotify(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  if (Seen.Count != 1) {
    return EFI_NOT_STARTED;
  }
  return Seen.ProtocolIsB && Seen.Interface == &InterfaceB && Seen.Handle == HandleB
             ? EFI_SUCCESS
             : EFI_PROTOCOL_ERROR;
}

// A table of addresses, so the image has relocations to apply.
extern EFI_SMM_HANDLER_ENTRY_POINT2 ProbeHandlers[];
EFI_SMM_HANDLER_ENTRY_POINT2 ProbeHandlers[] = {ReportsNotify, InstallsDuringSmi, ReportsNotifyOfC};

// A distinct status for each step that does not go as the protocol services define it.
EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &SmmTable))) {
    return EFI_LOAD_ERROR;
  }
  EFI_HANDLE HandleA = nullptr;
  VOID* Registration = nullptr;
  if (SmmTable->SmmInstallProtocolInterface(&HandleA, &ProbeProtocolA, EFI_NATIVE_INTERFACE,
                                            &InterfaceA) != EFI_SUCCESS ||
      HandleA == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SmmTable->SmmRegisterProtocolNotify(&ProbeProtocolB, ProtocolBNotify, &Registration) !=
          EFI_SUCCESS ||
      Registration == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID* RegistrationC = nullptr;
  if (SmmTable->SmmRegisterProtocolNotify(&ProbeProtocolC, ProtocolCNotify, &RegistrationC) !=
      EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  if (SmmTable->SmmInstallProtocolInterface(&HandleB, &ProbeProtocolB, EFI_NATIVE_INTERFACE,
                                            &InterfaceB) != EFI_SUCCESS ||
      HandleB == nullptr || HandleB == HandleA) {
    return EFI_BAD_BUFFER_SIZE;
  }
  VOID* FoundA = nullptr;
  VOID* FoundB = nullptr;
  if (SmmTable->SmmLocateProtocol(&ProbeProtocolA, nullptr, &FoundA) != EFI_SUCCESS ||
      SmmTable->SmmLocateProtocol(&ProbeProtocolB, nullptr, &FoundB) != EFI_SUCCESS ||
      FoundA != &InterfaceA || FoundB != &InterfaceB) {
    return EFI_NOT_FOUND;
  }
  // Five arguments, the last on the stack: the handle buffer.
  EFI_HANDLE Handles[2] = {nullptr, nullptr};
  UINTN Size = sizeof(Handles);
  if (SmmTable->SmmLocateHandle(ByProtocol, &ProbeProtocolB, nullptr, &Size, Handles) !=
          EFI_SUCCESS ||
      Size != sizeof(EFI_HANDLE) || Handles[0] != HandleB) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const auto Uninstall =
      reinterpret_cast<UninstallProtocolInterface>(SmmTable->SmmUninstallProtocolInterface);
  if (Uninstall(HandleA, &ProbeProtocolA, &InterfaceA) != EFI_SUCCESS ||
      SmmTable->SmmLocateProtocol(&ProbeProtocolA, nullptr, &FoundA) != EFI_NOT_FOUND) {
    return EFI_DEVICE_ERROR;
  }
  if (SmmTable->SmmLocateProtocol(&EfiSmmConfigurationProtocolGuid, nullptr, &Interface) !=
      EFI_NOT_FOUND) {
    return EFI_ACCESS_DENIED;
  }
  if (SmmTable->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface) !=
      EFI_SUCCESS) {
    return EFI_NO_MEDIA;
  }
  auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  UINTN Value = 1;
  for (const EFI_SMM_HANDLER_ENTRY_POINT2 Handler : ProbeHandlers) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Value++};
    EFI_HANDLE Handle = nullptr;
    if (EfiIsError(SwDispatch->Register(SwDispatch, Handler, &Context, &Handle))) {
      return EFI_NO_RESPONSE;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"

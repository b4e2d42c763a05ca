#include "sim/FirmwareCallbacks.h"

#include "sim/Isolation.h"

namespace smmsim {

bool SimFirmware::CallbackSupport::Passable(SimFirmware& Self, FirmwareCall& Call,
                                            const void* Pointer, size_t Size, const char* Argument,
                                            const void* ServiceFrame) {
  if (Pointer == nullptr || !InImageCall() || ImageMayPass(Pointer, Size, ServiceFrame)) {
    return true;
  }
  Call.Status = EFI_INVALID_PARAMETER;
  Call.Outcome = std::string(Argument) + " " + Self.DescribeAddress(Pointer) +
                 " lies outside the image, SMRAM and its stack";
  Self.RecordError(std::string(ServiceName(Call.Service)) + ": " + Call.Outcome);
  Self.Log_.Record(Call);
  return false;
}

bool SimFirmware::CallbackSupport::LookupArguments(SimFirmware& Self, FirmwareCall& Call,
                                                   const EFI_GUID* Protocol,
                                                   const VOID* Registration, VOID** Interface,
                                                   const void* ServiceFrame) {
  if (!Passable(Self, Call, Protocol, sizeof(EFI_GUID), "protocol GUID", ServiceFrame) ||
      !Passable(Self, Call, Interface, sizeof(VOID*), "interface pointer", ServiceFrame)) {
    return false;
  }
  Call.Arguments = Protocol != nullptr ? ProtocolName(*Protocol) : "null";
  if (Protocol != nullptr) {
    Call.Protocol = *Protocol;
  }
  if (Registration != nullptr) {
    Call.Arguments += ", registration " + Self.DescribeAddress(Registration);
  }
  return true;
}

EFI_STATUS SimFirmware::CallbackSupport::Lookup(SimFirmware& Self, FirmwareService Service,
                                                const EFI_GUID* Protocol, const VOID* Registration,
                                                VOID** Interface,
                                                std::initializer_list<Installed> Protocols,
                                                const void* ServiceFrame) {
  FirmwareCall Call = MakeCall(Service, "");
  if (!LookupArguments(Self, Call, Protocol, Registration, Interface, ServiceFrame)) {
    return Call.Status;
  }
  Call.Status = EFI_NOT_FOUND;
  if (Protocol == nullptr || Interface == nullptr) {
    Call.Status = EFI_INVALID_PARAMETER;
  } else {
    *Interface = nullptr;
    for (const Installed& Each : Protocols) {
      if (EfiGuidEquals(*Protocol, *Each.Guid) && !Self.Absent(Each.Protocol)) {
        Found(Self, Each.Protocol, Each.Instance, Interface, Call);
      }
    }
  }
  Self.Log_.Record(Call);
  return Call.Status;
}

void SimFirmware::CallbackSupport::Found(const SimFirmware& Self, SimProtocol Protocol,
                                         VOID* Instance, VOID** Interface, FirmwareCall& Call) {
  const size_t Index = static_cast<size_t>(Protocol);
  *Interface = Self.Config_.Faults.NullInterface[Index] ? nullptr : Instance;
  Call.Status = Self.Config_.Faults.LocateStatus[Index];
  if (*Interface == nullptr) {
    Call.Outcome = "null interface";
  }
}

EFI_STATUS SimFirmware::CallbackSupport::Register(SimFirmware& Self, FirmwareCall Call, bool Valid,
                                                  EFI_STATUS Fault,
                                                  const HandlerRegistration& Registration,
                                                  EFI_HANDLE* DispatchHandle,
                                                  const void* ServiceFrame) {
  if (!Passable(Self, Call, DispatchHandle, sizeof(EFI_HANDLE), "handle pointer", ServiceFrame)) {
    return Call.Status;
  }
  if (!Valid) {
    Call.Status = EFI_INVALID_PARAMETER;
  } else if (EfiIsError(Fault)) {
    Call.Status = Fault;
    Call.Outcome = "failure switched on";
  } else {
    *DispatchHandle = Self.AddRegistration(Registration);
    Call.Status = Fault;
    Call.Outcome = "handle " + std::to_string(Self.HandleNumber(*DispatchHandle));
  }
  Self.Log_.Record(Call);
  return Call.Status;
}

}  // namespace smmsim

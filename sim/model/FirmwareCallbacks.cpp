#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

bool SimFirmware::CallbackSupport::Passable(SimFirmware& Self, FirmwareCall& Call,
                                            const void* Pointer, size_t Size, const char* Argument,
                                            const void* ServiceFrame) {
  if (ImageMayHand(Pointer, Size, ServiceFrame)) {
    return true;
  }
  Call.Status = EFI_INVALID_PARAMETER;
  Call.Outcome = std::string(Argument) + " " + Self.DescribeAddress(Pointer) +
                 " lies outside the image, SMRAM and its stack";
  Self.RecordError(std::string(ServiceName(Call.Service)) + ": " + Call.Outcome);
  Self.Log_.Record(Call);
  return false;
}

bool SimFirmware::CallbackSupport::PassableOut(SimFirmware& Self, FirmwareCall& Call, void* Pointer,
                                               size_t Size, const char* Argument,
                                               const void* ServiceFrame) {
  if (!Passable(Self, Call, Pointer, Size, Argument, ServiceFrame)) {
    return false;
  }
  if (ImageMayWrite(Pointer, Size)) {
    return true;
  }
  Call.Status = EFI_INVALID_PARAMETER;
  Call.Outcome = std::string(Argument) + " " + Self.DescribeAddress(Pointer) +
                 " lies in memory the image cannot write";
  Self.RecordError(std::string(ServiceName(Call.Service)) + ": " + Call.Outcome);
  Self.Log_.Record(Call);
  return false;
}

bool SimFirmware::CallbackSupport::LookupArguments(SimFirmware& Self, FirmwareCall& Call,
                                                   const EFI_GUID* Protocol,
                                                   const VOID* Registration, VOID** Interface,
                                                   const void* ServiceFrame) {
  if (!Passable(Self, Call, Protocol, sizeof(EFI_GUID), "protocol GUID", ServiceFrame) ||
      !PassableOut(Self, Call, Interface, sizeof(VOID*), "interface pointer", ServiceFrame)) {
    return false;
  }
  Call.Arguments = "null";
  if (Protocol != nullptr) {
    Call.Protocol = LoadUnaligned<EFI_GUID>(Protocol);
    Call.Arguments = ProtocolName(*Call.Protocol);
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
    StoreUnaligned<VOID*>(Interface, nullptr);
    for (const Installed& Each : Protocols) {
      if (EfiGuidEquals(*Call.Protocol, *Each.Guid) && !Self.Absent(Each.Protocol)) {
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
  VOID* Handed = Self.Config_.Faults.NullInterface[Index] ? nullptr : Instance;
  StoreUnaligned(Interface, Handed);
  Call.Status = Self.Config_.Faults.LocateStatus[Index];
  if (Handed == nullptr) {
    Call.Outcome = "null interface";
  }
}

EFI_STATUS SimFirmware::CallbackSupport::Register(SimFirmware& Self, FirmwareCall Call, bool Valid,
                                                  EFI_STATUS Fault,
                                                  const HandlerRegistration& Registration,
                                                  EFI_HANDLE* DispatchHandle,
                                                  const void* ServiceFrame) {
  if (!PassableOut(Self, Call, DispatchHandle, sizeof(EFI_HANDLE), "handle pointer",
                   ServiceFrame)) {
    return Call.Status;
  }
  if (!Valid) {
    Call.Status = EFI_INVALID_PARAMETER;
  } else if (EfiIsError(Fault)) {
    Call.Status = Fault;
    Call.Outcome = "failure switched on";
  } else if (Self.Registrations_.size() >= RegistrationLimit) {
    Call.Status = EFI_OUT_OF_RESOURCES;
    Call.Outcome = "registration limit of " + std::to_string(RegistrationLimit) + " reached";
  } else {
    const EFI_HANDLE Handle = Self.AddRegistration(Registration);
    StoreUnaligned(DispatchHandle, Handle);
    Call.Status = Fault;
    Call.Outcome = "handle " + std::to_string(Self.HandleNumber(Handle));
  }
  Self.Log_.Record(Call);
  return Call.Status;
}

}  // namespace smmsim

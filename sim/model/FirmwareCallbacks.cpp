/*
 * Carries out the work shared by the services the image calls: checking the pointers it hands
 * over, looking protocols up, and adding or dropping handler registrations. A FirmwareCall is
 * filled in along the way and logged once at the end. A pointer check that refuses logs the call
 * itself, so its caller only returns Call.Status. The image's pointers are checked before they are
 * read or written. Handles map to positions in Registrations_, counted from 1, which Register
 * extends and UnRegister marks.
 */
#include "sim/model/FirmwareCallbacks.h"

#include "firmware/Guids.h"
#include "firmware/MmGuids.h"

namespace smmsim {

// False means the call is finished: status and outcome are set, the error is recorded and the call
// logged. On true, Call is untouched. ServiceFrame has to be the frame of the service the image
// called, not of a helper.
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
  // Logs a copy, because the caller still reads the status from Call.
  Self.Log_.Record(Call);
  return false;
}

// For pointers the firmware will write through. An address can pass the first check and fail the
// second, as with a read-only part of the image. Either refusal has already been logged.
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

// Fills in Call.Protocol only for a non-null GUID pointer, so callers must rule out null before
// using it.
bool SimFirmware::CallbackSupport::LookupArguments(SimFirmware& Self, FirmwareCall& Call,
                                                   const EFI_GUID* Protocol,
                                                   const VOID* Registration, VOID** Interface,
                                                   const void* ServiceFrame) {
  // Both pointers are checked before the GUID is read, and the first refusal stops the second
  // check, so one bad call leaves one log entry.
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

// Starts from EFI_NOT_FOUND, which stands unless an argument is null or Found sets another status.
EFI_STATUS SimFirmware::CallbackSupport::Lookup(SimFirmware& Self, FirmwareService Service,
                                                const EFI_GUID* Protocol, const VOID* Registration,
                                                VOID** Interface, ProtocolDatabase& Database,
                                                const void* ServiceFrame) {
  FirmwareCall Call = MakeCall(Service, "");
  if (!LookupArguments(Self, Call, Protocol, Registration, Interface, ServiceFrame)) {
    return Call.Status;
  }
  Call.Status = EFI_NOT_FOUND;
  if (Protocol == nullptr || Interface == nullptr) {
    Call.Status = EFI_INVALID_PARAMETER;
  } else {
    // Cleared before the search, so a failed lookup leaves null rather than whatever the caller's
    // variable held.
    StoreUnaligned<VOID*>(Interface, nullptr);
    // Registrations are the SMM database's; the boot services' lookup ignores one.
    const bool ByRegistration = Registration != nullptr && &Database == &Self.SmmProtocols_;
    std::optional<EFI_HANDLE> Handle;
    if (!ByRegistration) {
      Handle = Database.FirstWith(*Call.Protocol);
    } else if (Database.IsRegistration(Registration)) {
      // A valid registration with nothing new to report leaves Handle empty, and the status stays
      // EFI_NOT_FOUND.
      Handle = Database.NextNotified(Registration);
      if (!Handle.has_value()) {
        Call.Outcome = "nothing installed for the registration since";
      }
    } else {
      Call.Outcome = "not a notify registration";
    }
    if (Handle.has_value()) {
      // An interface that is null still counts as found; Found then notes "null interface" as the
      // outcome.
      Found(Self, Database.Find(*Handle, *Call.Protocol).value_or(nullptr), Interface, Call);
    } else if (!ByRegistration) {
      NoteWhenNotOffered(Self, Database, *Call.Protocol, Call);
    }
  }
  Self.Log_.Record(Call);
  return Call.Status;
}

// Only adds a note; the status stays as Lookup set it. The list below names the same six protocols
// as OfferedAt, so a change to one needs the same change in the other.
void SimFirmware::CallbackSupport::NoteWhenNotOffered(SimFirmware& Self,
                                                      const ProtocolDatabase& Database,
                                                      const EFI_GUID& Protocol,
                                                      FirmwareCall& Call) {
  // One the simulator offers but a fault made absent was offered all the same.
  const EFI_GUID* const Offered[] = {&EfiSmmBase2ProtocolGuid,       &EfiSmmAccess2ProtocolGuid,
                                     &EfiSmmSwDispatch2ProtocolGuid, &EfiSmmSxDispatch2ProtocolGuid,
                                     &AuxiliaryDispatchProtocolGuid, &EfiSmmCpuProtocolGuid};
  for (const EFI_GUID* Each : Offered) {
    if (EfiGuidEquals(*Each, Protocol)) {
      return;
    }
  }
  if (!Database.EverInstalled(Protocol)) {
    Call.Outcome = "(not offered by the simulator)";
    Self.NoteNotOffered(Protocol);
  }
}

// Recognizes an instance by its address, not its GUID, so an interface the image installs itself
// under the same GUID is not subject to the configured faults.
std::optional<SimProtocol> SimFirmware::CallbackSupport::OfferedAt(SimFirmware& Self,
                                                                   const VOID* Instance) {
  const BootTables& Boot = Self.Boot_.Tables();
  if (Instance == &Boot.SmmBase2) {
    return SimProtocol::SmmBase2;
  }
  if (Instance == &Boot.SmmAccess2) {
    return SimProtocol::SmmAccess2;
  }
  if (Instance == &Self.SwDispatch_) {
    return SimProtocol::SwDispatch;
  }
  if (Instance == &Self.SxDispatch_) {
    return SimProtocol::SxDispatch;
  }
  if (Instance == &Self.AuxiliaryDispatch_) {
    return SimProtocol::AuxiliaryDispatch;
  }
  if (Instance == &Self.MmCpu_) {
    return SimProtocol::MmCpu;
  }
  return std::nullopt;
}

// Applies the configured faults to the simulator's own protocols; other instances are handed over
// unchanged with EFI_SUCCESS.
void SimFirmware::CallbackSupport::Found(SimFirmware& Self, VOID* Instance, VOID** Interface,
                                         FirmwareCall& Call) {
  const std::optional<SimProtocol> Offered = OfferedAt(Self, Instance);
  VOID* Handed = Instance;
  Call.Status = EFI_SUCCESS;
  if (Offered.has_value()) {
    // The enumerator's value indexes both fault arrays, so their order has to follow SimProtocol.
    const size_t Index = static_cast<size_t>(*Offered);
    Handed = Self.Config_.Faults.NullInterface[Index] ? nullptr : Instance;
    // The two faults are independent: a lookup can succeed with a null interface, or return an
    // error while the pointer is still stored.
    Call.Status = Self.Config_.Faults.LocateStatus[Index];
  }
  StoreUnaligned(Interface, Handed);
  if (Handed == nullptr) {
    Call.Outcome = "null interface";
  }
}

// Tests run in a fixed order: handle pointer, arguments, switched-on failure, limit. Only the last
// branch adds a registration and writes the handle, so a refused call changes neither.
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
    // Fault is no error here but may be a warning, in which case the handler is registered and the
    // caller still sees the warning.
    Call.Status = Fault;
    // What the service said before (a range it chose) follows the handle.
    Call.Outcome = "handle " + std::to_string(Self.HandleNumber(Handle)) +
                   (Call.Outcome.empty() ? "" : ", " + Call.Outcome);
  }
  Self.Log_.Record(Call);
  return Call.Status;
}

EFI_STATUS SimFirmware::CallbackSupport::UnRegister(SimFirmware& Self, FirmwareService Service,
                                                    SmiKind Kind, bool ValidThis,
                                                    EFI_HANDLE DispatchHandle) {
  // Numbers start at 1, leaving 0 to mean that the handle is unknown or null.
  const size_t Number = DispatchHandle != nullptr ? Self.HandleNumber(DispatchHandle) : 0;
  FirmwareCall Call = MakeCall(Service, Number != 0 ? "handle " + std::to_string(Number)
                                                    : Self.DescribeAddress(DispatchHandle));
  Call.Status = EFI_INVALID_PARAMETER;
  // The test for 0 must precede those that index with Number - 1, which would wrap to a huge
  // index.
  if (!ValidThis) {
    Call.Outcome = "not this dispatcher's protocol";
  } else if (Number == 0) {
    Call.Outcome = "not a handle this firmware gave";
  } else if (Self.Registrations_[Number - 1].Kind != Kind) {
    Call.Outcome = "a handle of another dispatcher";
  } else if (Self.Registrations_[Number - 1].Unregistered) {
    Call.Outcome = "already unregistered";
  } else {
    // Marked, not erased, because erasing would shift later entries: with three registrations,
    // removing the first would make handle 2 refer to the third. Marked entries still count toward
    // RegistrationLimit.
    Self.Registrations_[Number - 1].Unregistered = true;
    Call.Status = EFI_SUCCESS;
  }
  // Each refusal above also becomes a recorded error, whereas Register only logs invalid
  // arguments.
  if (EfiIsError(Call.Status)) {
    Self.RecordError(std::string(ServiceName(Service)) + "(" + Call.Arguments +
                     "): " + Call.Outcome);
  }
  Self.Log_.Record(Call);
  return Call.Status;
}

}  // namespace smmsim

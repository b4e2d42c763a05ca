// The simulated firmware's record of every call the driver makes into it, with the names and
// text forms the simulator prints: status names, GUIDs, protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/EfiTypes.h"
#include "sim/rules/Violation.h"

namespace smmsim {

enum class FirmwareService : uint8_t {
  LocateProtocol,
  AllocatePool,
  FreePool,
  GetSmstLocation,
  GetCapabilities,
  SmmAllocatePool,
  SmmFreePool,
  SmmLocateProtocol,
  SmiHandlerRegister,
  SmiHandlerUnRegister,
  SwDispatchRegister,
  SxDispatchRegister,
  AuxiliaryDispatchRegister,
  SwDispatchUnRegister,
  SxDispatchUnRegister,
  SmmInstallProtocolInterface,
  SmmUninstallProtocolInterface,
  SmmHandleProtocol,
  SmmRegisterProtocolNotify,
  SmmLocateHandle,
  // Not a call the image makes: the firmware calling one of its protocol notifies.
  ProtocolNotify,
  SmmAllocatePages,
  SmmFreePages,
  SmmStartupThisAp,
  SmmInstallConfigurationTable,
  SmmIoMemRead,
  SmmIoMemWrite,
  SmmIoIoRead,
  SmmIoIoWrite,
  ReadSaveState,
  WriteSaveState,
  PeriodicTimerDispatchRegister,
  PeriodicTimerDispatchUnRegister,
  PeriodicTimerGetNextShorterInterval,
  UsbDispatchRegister,
  UsbDispatchUnRegister,
  GpiDispatchRegister,
  GpiDispatchUnRegister,
  StandbyButtonDispatchRegister,
  StandbyButtonDispatchUnRegister,
  PowerButtonDispatchRegister,
  PowerButtonDispatchUnRegister,
  IoTrapDispatchRegister,
  IoTrapDispatchUnRegister,
  SmiManage,
};

// The name a call is printed under, e.g. "SmmAllocatePool" or "SwDispatch2.Register".
std::string_view ServiceName(FirmwareService Service);

struct FirmwareCall {
  FirmwareService Service = FirmwareService::LocateProtocol;
  std::string Arguments;  // printable, without raw host addresses where an offset says the same
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Outcome;  // what the call handed back besides its status; empty when nothing
  // The pool buffer the call took or gave back (0 when none) and the size it asked for, so
  // tests can pair allocations with releases.
  uint64_t Buffer = 0;
  uint64_t Size = 0;
  // The GUID a protocol lookup asked for.
  std::optional<EFI_GUID> Protocol;
};

// "SmmAllocatePool(EfiRuntimeServicesData, 64) -> EFI_SUCCESS: smram+0x10"; an outcome in
// parentheses follows the status after a space.
std::string FormatCall(const FirmwareCall& Call);

// The log keeps the first CallLogLimit calls; later ones are counted, not kept, so an image
// that calls services in a loop cannot make the run's memory and report grow without end.
inline constexpr size_t CallLogLimit = 10000;

class EventLog {
 public:
  void Record(FirmwareCall Call) {
    if (Calls_.size() < CallLogLimit) {
      Calls_.push_back(std::move(Call));
    } else {
      ++Cut_;
    }
  }
  // The calls kept, in order; Size() counts them.
  const std::vector<FirmwareCall>& Calls() const { return Calls_; }
  size_t Size() const { return Calls_.size(); }
  // Calls made once the log was full.
  size_t Cut() const { return Cut_; }
  // Sets the status of a call kept at Index (a notify's, known once it returns).
  void SetStatus(size_t Index, EFI_STATUS Status) {
    if (Index < Calls_.size()) {
      Calls_[Index].Status = Status;
    }
  }
  // Sets what a call kept at Index handed back (SmiManage's, known once its handlers ran).
  void SetOutcome(size_t Index, std::string Outcome) {
    if (Index < Calls_.size()) {
      Calls_[Index].Outcome = std::move(Outcome);
    }
  }
  // The calls of one service, in order.
  std::vector<FirmwareCall> CallsTo(FirmwareService Service) const;
  void Clear() {
    Calls_.clear();
    Cut_ = 0;
  }

 private:
  std::vector<FirmwareCall> Calls_;
  size_t Cut_ = 0;
};

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; a value without a name prints as hex.
std::string StatusName(EFI_STATUS Status);
// Reads a status name ("EFI_OUT_OF_RESOURCES") or a number.
std::optional<EFI_STATUS> ParseStatus(std::string_view Text);
// A whole unsigned 64-bit number: decimal, or hex after 0x.
std::optional<uint64_t> ParseNumber(std::string_view Text);

// Registry form, upper-case hex: "87E2A6CF-91FB-4581-90A9-6F505DDC1CB2".
std::string GuidText(const EFI_GUID& Guid);
// The protocol's type name when the simulator knows the GUID, otherwise its registry form.
std::string ProtocolName(const EFI_GUID& Guid);
// The type name alone; empty for a GUID the simulator does not know.
std::string_view KnownProtocolName(const EFI_GUID& Guid);

}  // namespace smmsim

/*
 * Turns logged calls, status codes and protocol GUIDs into printable text, and reads status names
 * and numbers back. FormatCall builds a whole line from the service name, the arguments, the
 * status and the outcome. StatusName and ParseStatus search the same constant table in opposite
 * directions, so a printed name can be read back to its value. What a table lacks falls back to a
 * raw form, hex for a status and registry form for a GUID. The functions change no shared state,
 * and the tables are constant.
 */
#include "sim/model/EventLog.h"

#include <charconv>
#include <cstdio>

#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/MmServices.h"

namespace smmsim {

namespace {

// Each row serves both directions, and the first match wins, so a repeated value or name would
// hide the later row.
struct NamedStatus {
  EFI_STATUS Status;
  const char* Name;
};

// The UEFI status codes by name: errors carry the high bit, warnings do not.
constexpr NamedStatus StatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EfiEncodeError(1), "EFI_LOAD_ERROR"},
    {EfiEncodeError(2), "EFI_INVALID_PARAMETER"},
    {EfiEncodeError(3), "EFI_UNSUPPORTED"},
    {EfiEncodeError(4), "EFI_BAD_BUFFER_SIZE"},
    {EfiEncodeError(5), "EFI_BUFFER_TOO_SMALL"},
    {EfiEncodeError(6), "EFI_NOT_READY"},
    {EfiEncodeError(7), "EFI_DEVICE_ERROR"},
    {EfiEncodeError(8), "EFI_WRITE_PROTECTED"},
    {EfiEncodeError(9), "EFI_OUT_OF_RESOURCES"},
    {EfiEncodeError(10), "EFI_VOLUME_CORRUPTED"},
    {EfiEncodeError(11), "EFI_VOLUME_FULL"},
    {EfiEncodeError(12), "EFI_NO_MEDIA"},
    {EfiEncodeError(13), "EFI_MEDIA_CHANGED"},
    {EfiEncodeError(14), "EFI_NOT_FOUND"},
    {EfiEncodeError(15), "EFI_ACCESS_DENIED"},
    {EfiEncodeError(16), "EFI_NO_RESPONSE"},
    {EfiEncodeError(17), "EFI_NO_MAPPING"},
    {EfiEncodeError(18), "EFI_TIMEOUT"},
    {EfiEncodeError(19), "EFI_NOT_STARTED"},
    {EfiEncodeError(20), "EFI_ALREADY_STARTED"},
    {EfiEncodeError(21), "EFI_ABORTED"},
    {EfiEncodeError(22), "EFI_ICMP_ERROR"},
    {EfiEncodeError(23), "EFI_TFTP_ERROR"},
    {EfiEncodeError(24), "EFI_PROTOCOL_ERROR"},
    {EfiEncodeError(25), "EFI_INCOMPATIBLE_VERSION"},
    {EfiEncodeError(26), "EFI_SECURITY_VIOLATION"},
    {EfiEncodeError(27), "EFI_CRC_ERROR"},
    {EfiEncodeError(28), "EFI_END_OF_MEDIA"},
    {EfiEncodeError(31), "EFI_END_OF_FILE"},
    {EfiEncodeError(32), "EFI_INVALID_LANGUAGE"},
    {EfiEncodeError(33), "EFI_COMPROMISED_DATA"},
    {EfiEncodeError(34), "EFI_IP_ADDRESS_CONFLICT"},
    {EfiEncodeError(35), "EFI_HTTP_ERROR"},
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL"},
    {5, "EFI_WARN_STALE_DATA"},
    {6, "EFI_WARN_FILE_SYSTEM"},
    {7, "EFI_WARN_RESET_REQUIRED"},
    // What SMI handlers return to SmiManage (firmware/MmServices.h).
    {EfiPlatformCodeBit | 0, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
    {EfiPlatformCodeBit | 1, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
    {EfiErrorBit | EfiPlatformCodeBit | 0, "EFI_INTERRUPT_PENDING"},
};

// Points at the GUID object instead of copying it, so that object has to outlive the table;
// lookups compare the GUID's contents, not its address.
struct NamedProtocol {
  const EFI_GUID* Guid;
  const char* Name;
};

// A row affects only how a GUID is printed. Whether a failed lookup is noted as not offered is
// decided apart from this table, in NoteWhenNotOffered.
const NamedProtocol ProtocolNames[] = {
    {&EfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL"},
    {&EfiSmmAccess2ProtocolGuid, "EFI_SMM_ACCESS2_PROTOCOL"},
    {&EfiSmmSwDispatch2ProtocolGuid, "EFI_SMM_SW_DISPATCH2_PROTOCOL"},
    {&EfiSmmSxDispatch2ProtocolGuid, "EFI_SMM_SX_DISPATCH2_PROTOCOL"},
    {&AuxiliaryDispatchProtocolGuid, "AUXILIARY_DISPATCH_PROTOCOL"},
    {&EfiSmmPeriodicTimerDispatch2ProtocolGuid, "EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL"},
    {&EfiSmmUsbDispatch2ProtocolGuid, "EFI_SMM_USB_DISPATCH2_PROTOCOL"},
    {&EfiSmmGpiDispatch2ProtocolGuid, "EFI_SMM_GPI_DISPATCH2_PROTOCOL"},
    {&EfiSmmStandbyButtonDispatch2ProtocolGuid, "EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL"},
    {&EfiSmmPowerButtonDispatch2ProtocolGuid, "EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL"},
    {&EfiSmmIoTrapDispatch2ProtocolGuid, "EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL"},
    {&EfiSmmCpuProtocolGuid, "EFI_SMM_CPU_PROTOCOL"},
    {&EfiSmmCpuIo2ProtocolGuid, "EFI_SMM_CPU_IO2_PROTOCOL"},
    {&EfiSmmEndOfDxeProtocolGuid, "EFI_SMM_END_OF_DXE_PROTOCOL"},
    {&EfiSmmReadyToLockProtocolGuid, "EFI_SMM_READY_TO_LOCK_PROTOCOL"},
    {&EfiSmmConfigurationProtocolGuid, "EFI_SMM_CONFIGURATION_PROTOCOL"},
    {&EfiDxeSmmReadyToLockProtocolGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {&EfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL"},
    {&EfiSmmControl2ProtocolGuid, "EFI_SMM_CONTROL2_PROTOCOL"},
    {&EfiMmCommunication2ProtocolGuid, "EFI_MM_COMMUNICATION2_PROTOCOL"},
};

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator lacks a case. The
// views refer to string literals, so callers may keep them.
std::string_view ServiceName(FirmwareService Service) {
  switch (Service) {
    case FirmwareService::LocateProtocol:
      return "LocateProtocol";
    case FirmwareService::AllocatePool:
      return "AllocatePool";
    case FirmwareService::FreePool:
      return "FreePool";
    case FirmwareService::GetSmstLocation:
      return "SmmBase2.GetSmstLocation";
    case FirmwareService::GetCapabilities:
      return "SmmAccess2.GetCapabilities";
    case FirmwareService::SmmAllocatePool:
      return "SmmAllocatePool";
    case FirmwareService::SmmFreePool:
      return "SmmFreePool";
    case FirmwareService::SmmLocateProtocol:
      return "SmmLocateProtocol";
    case FirmwareService::SmiHandlerRegister:
      return "SmiHandlerRegister";
    case FirmwareService::SmiHandlerUnRegister:
      return "SmiHandlerUnRegister";
    case FirmwareService::SwDispatchRegister:
      return "SwDispatch2.Register";
    case FirmwareService::SxDispatchRegister:
      return "SxDispatch2.Register";
    case FirmwareService::AuxiliaryDispatchRegister:
      return "AuxiliaryDispatch.Register";
    case FirmwareService::SwDispatchUnRegister:
      return "SwDispatch2.UnRegister";
    case FirmwareService::SxDispatchUnRegister:
      return "SxDispatch2.UnRegister";
    case FirmwareService::SmmInstallProtocolInterface:
      return "SmmInstallProtocolInterface";
    case FirmwareService::SmmUninstallProtocolInterface:
      return "SmmUninstallProtocolInterface";
    case FirmwareService::SmmHandleProtocol:
      return "SmmHandleProtocol";
    case FirmwareService::SmmRegisterProtocolNotify:
      return "SmmRegisterProtocolNotify";
    case FirmwareService::SmmLocateHandle:
      return "SmmLocateHandle";
    case FirmwareService::ProtocolNotify:
      return "protocol notify";
    case FirmwareService::SmmAllocatePages:
      return "SmmAllocatePages";
    case FirmwareService::SmmFreePages:
      return "SmmFreePages";
    case FirmwareService::SmmStartupThisAp:
      return "SmmStartupThisAp";
    case FirmwareService::SmmInstallConfigurationTable:
      return "SmmInstallConfigurationTable";
    case FirmwareService::SmmIoMemRead:
      return "SmmIo.Mem.Read";
    case FirmwareService::SmmIoMemWrite:
      return "SmmIo.Mem.Write";
    case FirmwareService::SmmIoIoRead:
      return "SmmIo.Io.Read";
    case FirmwareService::SmmIoIoWrite:
      return "SmmIo.Io.Write";
    case FirmwareService::ReadSaveState:
      return "SmmCpu.ReadSaveState";
    case FirmwareService::WriteSaveState:
      return "SmmCpu.WriteSaveState";
    case FirmwareService::PeriodicTimerDispatchRegister:
      return "PeriodicTimerDispatch2.Register";
    case FirmwareService::PeriodicTimerDispatchUnRegister:
      return "PeriodicTimerDispatch2.UnRegister";
    case FirmwareService::PeriodicTimerGetNextShorterInterval:
      return "PeriodicTimerDispatch2.GetNextShorterInterval";
    case FirmwareService::UsbDispatchRegister:
      return "UsbDispatch2.Register";
    case FirmwareService::UsbDispatchUnRegister:
      return "UsbDispatch2.UnRegister";
    case FirmwareService::GpiDispatchRegister:
      return "GpiDispatch2.Register";
    case FirmwareService::GpiDispatchUnRegister:
      return "GpiDispatch2.UnRegister";
    case FirmwareService::StandbyButtonDispatchRegister:
      return "StandbyButtonDispatch2.Register";
    case FirmwareService::StandbyButtonDispatchUnRegister:
      return "StandbyButtonDispatch2.UnRegister";
    case FirmwareService::PowerButtonDispatchRegister:
      return "PowerButtonDispatch2.Register";
    case FirmwareService::PowerButtonDispatchUnRegister:
      return "PowerButtonDispatch2.UnRegister";
    case FirmwareService::IoTrapDispatchRegister:
      return "IoTrapDispatch2.Register";
    case FirmwareService::IoTrapDispatchUnRegister:
      return "IoTrapDispatch2.UnRegister";
    case FirmwareService::SmiManage:
      return "SmiManage";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "(unknown service)";
}

// A lookup with a null GUID, for example, reads "SmmLocateProtocol(null) ->
// EFI_INVALID_PARAMETER", with nothing after the status because the outcome is empty.
std::string FormatCall(const FirmwareCall& Call) {
  std::string Text(ServiceName(Call.Service));
  Text += "(" + Call.Arguments + ") -> " + StatusName(Call.Status);
  // The test for empty must come first, as front() needs at least one character. "null interface"
  // is joined as ": null interface", while "(not offered by the simulator)" follows after a space
  // alone.
  if (!Call.Outcome.empty()) {
    Text += (Call.Outcome.front() == '(' ? " " : ": ") + Call.Outcome;
  }
  return Text;
}

// Returns copies, so the result stays usable after the log grows or is cleared. It sees only the
// calls kept: anything past CallLogLimit is missing here, and Cut() tells whether that happened.
std::vector<FirmwareCall> EventLog::CallsTo(FirmwareService Service) const {
  std::vector<FirmwareCall> Found;
  for (const FirmwareCall& Call : Calls_) {
    if (Call.Service == Service) {
      Found.push_back(Call);
    }
  }
  return Found;
}

// The whole value has to match. EFI_NOT_FOUND is 14 with the error bit set, so a plain 14 finds no
// row and prints as hex.
std::string StatusName(EFI_STATUS Status) {
  for (const NamedStatus& Entry : StatusNames) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return HexText(Status);
}

// Names match exactly, including case. A number is taken as it stands, with no error bit added:
// "14" gives the value 14, not EFI_NOT_FOUND, which in digits needs its high bit written out.
std::optional<EFI_STATUS> ParseStatus(std::string_view Text) {
  for (const NamedStatus& Entry : StatusNames) {
    if (Text == Entry.Name) {
      return Entry.Status;
    }
  }
  return ParseNumber(Text);
}

// Strict on purpose of use as a whole field: the entire text must be one number, otherwise nothing
// is returned.
std::optional<uint64_t> ParseNumber(std::string_view Text) {
  int Base = 10;
  // The prefix is cut off because from_chars does not accept one in base 16. "0x" alone is too
  // short to count as a prefix, so it is read as decimal, stops at the x and is refused below.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Text.remove_prefix(2);
    Base = 16;
  }
  uint64_t Value = 0;
  // from_chars skips no blanks and takes no plus sign, nor a minus for an unsigned type, so " 5",
  // "+5" and "-5" all fail.
  const auto Result = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  // The error code covers text without digits and overflow, such as 18446744073709551616, one past
  // the largest value. The end pointer catches trailing characters: "12z" stops at the z.
  if (Text.empty() || Result.ec != std::errc() || Result.ptr != Text.data() + Text.size()) {
    return std::nullopt;
  }
  return Value;
}

std::string GuidText(const EFI_GUID& Guid) {
  // The text takes 32 digits and 4 hyphens, 36 characters, plus the terminator: 37 of the 40
  // bytes.
  char Text[40];
  // Data1 to Data3 print as integers, not in the order their bytes lie in memory. Data4 prints
  // byte by byte: its first two bytes form the fourth group and the other six the last.
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// An empty view means no row matched; callers test for that, since no row has an empty name.
std::string_view KnownProtocolName(const EFI_GUID& Guid) {
  for (const NamedProtocol& Entry : ProtocolNames) {
    if (EfiGuidEquals(*Entry.Guid, Guid)) {
      return Entry.Name;
    }
  }
  return {};
}

// Returns an owned string because the registry form is built on each call and has no lasting
// storage to point a view at.
std::string ProtocolName(const EFI_GUID& Guid) {
  const std::string_view Name = KnownProtocolName(Guid);
  return Name.empty() ? GuidText(Guid) : std::string(Name);
}

}  // namespace smmsim

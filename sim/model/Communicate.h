// Communicate calls: how the system an SMI interrupted asks SMM code for a service. The caller
// lays a communicate header (HeaderGuid, MessageLength, then the message) in its own memory and
// raises an SMI; the SMM core hands the message to the handlers registered for HeaderGuid
// through SmiManage. The simulator plays that caller: the header lies at the start of OS memory
// (sim/model/OsMemory.h), in the communication region, and the same walk over the handlers
// serves the SMST's SmiManage when image code calls it (SimFirmware::Communicate, Manage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/MmProtocols.h"
#include "sim/model/OsMemory.h"
#include "sim/rules/Violation.h"

namespace smmsim {

inline constexpr size_t CommunicateHeaderSize =
    __builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);
static_assert(CommunicateHeaderSize == 24);

// The communication region is the first 64 KiB of OS memory (all of it when OS memory is
// smaller); its header and message must fit in it.
inline constexpr size_t CommunicationRegionLimit = size_t{64} * 1024;
constexpr size_t CommunicationRegionSize(size_t OsMemorySize) {
  return OsMemorySize < CommunicationRegionLimit ? OsMemorySize : CommunicationRegionLimit;
}
// The longest message a communicate call carries: 65,512 bytes with the default OS memory.
constexpr size_t CommunicateMessageLimit(size_t OsMemorySize) {
  const size_t Region = CommunicationRegionSize(OsMemorySize);
  return Region > CommunicateHeaderSize ? Region - CommunicateHeaderSize : 0;
}

// A GUID in registry form: exactly 36 characters, 8-4-4-4-12 hexadecimal digits of either case
// ("5B0A3F8E-1C2D-4E6F-8A9B-0C1D2E3F4A5B"); none for anything else.
std::optional<EFI_GUID> ParseRegistryGuid(std::string_view Text);

// "communicate EFI_SMM_..._GUID, 16-byte message" (the GUID by name when the simulator knows
// it, else in registry form; "empty message" for none), as the report names the call.
std::string CommunicateText(const EFI_GUID& HandlerType, size_t MessageLength);

// SmiManage's walk over the handlers of one type, in registration order, as each status
// steers it. EFI_SUCCESS: the source is handled and quiesced, so for a GUID no other handler
// runs (root handlers all run). EFI_WARN_INTERRUPT_SOURCE_QUIESCED: quiesced, the others still
// run. EFI_WARN_INTERRUPT_SOURCE_PENDING: processed, still pending, the others still run.
// EFI_INTERRUPT_PENDING: not quiesced, and for a GUID the walk ends there. Any other status
// counts as not handled.
class ManageWalk {
 public:
  explicit ManageWalk(bool Root) : Root_(Root) {}
  // Takes the status of the handler just run; false when no further handler may run.
  bool Take(EFI_STATUS Status);
  // What SmiManage returns: EFI_INTERRUPT_PENDING when a handler could not quiesce its source
  // (a choice for root handlers, where the walk goes on past it); else EFI_SUCCESS when one
  // handled it; else EFI_WARN_INTERRUPT_SOURCE_PENDING when one processed it; else
  // EFI_NOT_FOUND (no handler, or none that took it).
  EFI_STATUS Result() const;

 private:
  bool Root_;
  bool Handled_ = false;
  bool Processed_ = false;
  bool NotQuiesced_ = false;
};

// How deep SmiManage calls from image code may nest (a handler that calls SmiManage whose
// handler calls it again, ...): deeper ones return EFI_OUT_OF_RESOURCES, so an image that
// recurses without end cannot exhaust the simulator's own stack.
inline constexpr size_t ManageNestingLimit = 16;

// The message a communicate call handed its handlers, and the region around it.
struct CommunicateWindow {
  uint64_t Message = 0;  // the first byte of the message
  size_t Length = 0;     // MessageLength as the simulator wrote it
  uint64_t RegionEnd = 0;
};

// The communicate rule: an access that reaches past the message's Length bytes but lies in the
// region is a pointer-rule violation, with its offset from the message's start. The header and
// the rest of OS memory are the system's, which a handler may read and write.
std::optional<Violation> PastMessage(const OsAccess& Access, const CommunicateWindow& Window);

}  // namespace smmsim

// The machine's boot entries as Linux shows them in efivarfs: BootOrder, BootCurrent, BootNext
// and each Boot#### of the global-variable GUID, every file 4 attribute bytes then the data.
// Only reads: tools/BootEntryEdits.h changes them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/DevicePathStrings.h"
#include "tools/LoadOption.h"

namespace devpath {

inline constexpr const char* DefaultVariableFolder = "/sys/firmware/efi/efivars";

// Firmware variable stores hold a few hundred KiB in all; a file larger than this is no
// variable, and is refused by its size before a byte is read.
inline constexpr uint64_t LargestVariableFile = uint64_t{1} << 20;

// The bytes of a regular file of at most Limit bytes. The type is checked before the file is
// opened (and again on the open file), so a FIFO or device never blocks and a directory is
// named as one.
Converted<std::vector<uint8_t>> ReadVariableFile(const std::string& Path, uint64_t Limit);

// The kinds of load option, each with the variable that orders it: Boot#### (BootOrder),
// Driver#### (DriverOrder), SysPrep#### (SysPrepOrder) and PlatformRecovery####, which the
// firmware tries by number (no order variable).
struct OptionKind {
  const char* Name;
  const char* OrderVariable;  // null when none
};
inline constexpr std::array<OptionKind, 4> OptionKinds = {{{"Boot", "BootOrder"},
                                                           {"Driver", "DriverOrder"},
                                                           {"SysPrep", "SysPrepOrder"},
                                                           {"PlatformRecovery", nullptr}}};

// The option number of an efivarfs name Kind####-GUID of the global-variable GUID, with ####
// four upper-case hexadecimal digits (variable names are case-sensitive, and the firmware
// looks options up by upper-case names); nothing for any other name.
std::optional<uint16_t> OptionNumber(std::string_view FileName, std::string_view Kind);
std::optional<uint16_t> BootOptionNumber(std::string_view FileName);

enum class BootEntryStatus { Decoded, Damaged, Missing };

struct BootEntry {
  size_t Kind = 0;  // index in OptionKinds
  uint16_t Number = 0;
  BootEntryStatus Status = BootEntryStatus::Decoded;
  LoadOption Option;  // when Decoded
  std::string Error;  // when Damaged: why, with the byte offset where there is one
  // Whether its kind's order variable lists it; nothing when the kind has none or it is
  // damaged (then no entry can say).
  std::optional<bool> InOrder;

  std::string Name() const;  // "Boot0001"
};

struct BootVariableFault {
  std::string Variable;  // "BootOrder", "BootCurrent", "Timeout", ...
  std::string Error;
};

struct BootEntryList {
  // The order variables read, by name: nothing when absent or damaged.
  std::map<std::string, std::optional<std::vector<uint16_t>>> Orders;
  std::optional<uint16_t> BootCurrent;
  std::optional<uint16_t> BootNext;
  std::optional<uint16_t> Timeout;  // seconds
  std::vector<BootVariableFault> Faults;
  std::set<std::string> DamagedVariables;
  // Boot entries in BootOrder (each number once, missing ones included), then the others by
  // number; then each other kind read, the same way.
  std::vector<BootEntry> Entries;

  bool AnyDamage() const;
  // The order variable of Kind as read, or null when it was not read (or Kind has none).
  const std::optional<std::vector<uint16_t>>* OrderOf(const OptionKind& Kind) const;
};

// Fails only when Folder cannot be listed; a damaged variable is recorded and the rest read.
// AllKinds: Driver####, SysPrep#### and PlatformRecovery#### too, with their order variables.
Converted<BootEntryList> ReadBootEntries(const std::string& Folder, bool AllKinds = false);

// BootCurrent, BootNext, Timeout and the order variables first (Timeout 0xFFFF as "wait
// indefinitely", a BootCurrent or BootNext naming no variable flagged), then one line an
// entry; Verbose adds each entry's attributes, device paths with their partitions and
// optional data under it.
void WriteBootEntries(std::ostream& Out, const BootEntryList& List, bool Verbose);
// One entry's line, and with Verbose its details.
void WriteBootEntry(std::ostream& Out, const BootEntryList& List, const BootEntry& Entry,
                    bool Verbose);

// The entry named Asked: "0003" for Boot0003, or a whole name such as "Driver0001" (case
// ignored); null when there is none.
const BootEntry* FindBootEntry(const BootEntryList& List, std::string_view Asked);

// One JSON object: the order variables read ("bootOrder", ...), "bootCurrent", "bootNext",
// "timeout", "faults" and "entries", an entry object a line.
void WriteBootEntriesJson(std::ostream& Out, const BootEntryList& List);
std::string BootEntryJson(const BootEntryList& List, const BootEntry& Entry);

// The JSON object of one decoded option file: "number" and "name" from a Kind####-GUID file
// name (null otherwise), "status" ("ok"), then the members of LoadOptionJsonMembers. The order
// flags are left out: one file says nothing about the order variables.
std::string LoadOptionJson(const std::string& FileName, const LoadOption& Option);

}  // namespace devpath

// The machine's boot entries as Linux shows them in efivarfs: BootOrder, BootCurrent, BootNext
// and each Boot#### of the global-variable GUID, every file 4 attribute bytes then the data.
// Only reads: nothing here writes a variable.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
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

// The option number of an efivarfs name Boot####-GUID of the global-variable GUID, with ####
// four upper-case hexadecimal digits (variable names are case-sensitive, and the firmware
// looks options up by upper-case names); nothing for any other name.
std::optional<uint16_t> BootOptionNumber(std::string_view FileName);

enum class BootEntryStatus { Decoded, Damaged, Missing };

struct BootEntry {
  uint16_t Number = 0;
  BootEntryStatus Status = BootEntryStatus::Decoded;
  LoadOption Option;  // when Decoded
  std::string Error;  // when Damaged: why, with the byte offset where there is one
  bool InBootOrder = false;
};

struct BootVariableFault {
  std::string Variable;  // "BootOrder", "BootCurrent" or "BootNext"
  std::string Error;
};

struct BootEntryList {
  std::optional<std::vector<uint16_t>> BootOrder;
  std::optional<uint16_t> BootCurrent;
  std::optional<uint16_t> BootNext;
  std::vector<BootVariableFault> Faults;
  // In BootOrder (each number once, missing ones included), then the others by number.
  std::vector<BootEntry> Entries;

  bool AnyDamage() const;
};

// Fails only when Folder cannot be listed; a damaged variable is recorded and the rest read.
Converted<BootEntryList> ReadBootEntries(const std::string& Folder);

// One line an entry; Verbose adds BootOrder, BootCurrent and BootNext first and each entry's
// attributes, device paths with their partitions and optional data under it.
void WriteBootEntries(std::ostream& Out, const BootEntryList& List, bool Verbose);

// One JSON object: "bootOrder", "bootCurrent", "bootNext", "faults" and "entries", an entry
// object a line.
void WriteBootEntriesJson(std::ostream& Out, const BootEntryList& List);

// The JSON object of one decoded option: "number" (null when unknown), then the members of
// LoadOptionJsonMembers.
std::string LoadOptionJson(std::optional<uint16_t> Number, const LoadOption& Option);

}  // namespace devpath

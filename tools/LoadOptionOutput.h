// Load options as text for people and as JSON for scripts. Descriptions and file names come
// from outside, so every text from a variable passes through PrintableText or JsonString
// (tools/TerminalText.h).
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "tools/LoadOption.h"
#include "tools/TerminalText.h"

namespace devpath {

std::string HexText(std::span<const uint8_t> Bytes);

// "1, GPT signature 0FC63DAF-..., start block 0x800, 0x100000 blocks"
std::string PartitionText(const HardDrivePartition& Partition);

// The lines of `devpath load-option`, each led by Indent; the description line only when
// WithDescription. A device path after the first of the list says its list entry; bytes of
// the list after the last device path print in hex with their offset.
void WriteLoadOptionDetails(std::ostream& Out, const LoadOption& Option, std::string_view Indent,
                            bool WithDescription);

// The JSON members of a decoded load option, without the surrounding braces:
// "variableAttributes", "attributes", "description", "devicePaths" (each with its "list"
// entry, from 0), "pathListTail" (hex), "optionalData", "optionalDataText".
std::string LoadOptionJsonMembers(const LoadOption& Option);

}  // namespace devpath

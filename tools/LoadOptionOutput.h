// Load options as text for people and as JSON for scripts. Descriptions and file names come
// from outside, so every text from a variable passes through PrintableText or JsonString.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "tools/LoadOption.h"

namespace devpath {

std::string HexText(std::span<const uint8_t> Bytes);

// Utf8 (valid UTF-8) with every C0 control, DEL and C1 control written as \xHH, so no
// terminal control reaches the screen raw. Quoted: also " and \ escaped, inside quotes.
std::string PrintableText(std::string_view Utf8, bool Quoted);

// A JSON string literal: quotes, backslashes and every control character (C1 and DEL too)
// escaped as \uXXXX.
std::string JsonString(std::string_view Utf8);

// "1, GPT signature 0FC63DAF-..., start block 0x800, 0x100000 blocks"
std::string PartitionText(const HardDrivePartition& Partition);

// The lines of `devpath load-option`, each led by Indent; the description line only when
// WithDescription.
void WriteLoadOptionDetails(std::ostream& Out, const LoadOption& Option, std::string_view Indent,
                            bool WithDescription);

// The JSON members of a decoded load option, without the surrounding braces:
// "variableAttributes", "attributes", "description", "devicePaths", "optionalData".
std::string LoadOptionJsonMembers(const LoadOption& Option);

}  // namespace devpath

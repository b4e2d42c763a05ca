// UEFI load options (Boot####, Driver####, ...): decoded from their bytes, bare or as Linux
// exposes them in efivarfs, with the variable's 4-byte attribute prefix first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/DevicePathStrings.h"

namespace devpath {

struct LoadOption {
  std::optional<uint32_t> VariableAttributes;  // the efivarfs prefix, when there was one
  uint32_t Attributes = 0;
  std::u16string Description;
  std::vector<std::string> DevicePaths;  // one text per instance
  std::vector<uint8_t> OptionalData;
};

// Fails, naming the byte offset in Data, when a field runs past the end, the description has
// no terminator or a device path is malformed.
Converted<LoadOption> DecodeLoadOption(std::span<const uint8_t> Data, bool HasAttributePrefix);

// The attribute bits by name: "active, hidden, category app", and any other bits in hex.
std::string DescribeLoadOptionAttributes(uint32_t Attributes);

// True for a file name as efivarfs spells variables: Name-XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
bool IsEfivarfsName(const std::string& FileName);

}  // namespace devpath

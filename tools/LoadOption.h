// UEFI load options (Boot####, Driver####, ...): decoded from their bytes, bare or as Linux
// exposes them in efivarfs, with the variable's 4-byte attribute prefix first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/DevicePathStrings.h"

namespace devpath {

// The partition a hard-drive node (type 4, subtype 1) names.
struct HardDrivePartition {
  uint32_t Number = 0;
  uint64_t Start = 0;  // first block
  uint64_t Size = 0;   // in blocks
  uint8_t Format = 0;  // 1 MBR, 2 GPT
  uint8_t SignatureType = 0;
  std::array<uint8_t, 16> Signature{};
};

struct DevicePathInstance {
  std::string Text;
  std::vector<uint8_t> Bytes;                   // its nodes, without the end node that closes it
  std::optional<HardDrivePartition> Partition;  // of its first hard-drive node
  size_t List = 0;  // the device path of FilePathList it belongs to, from 0
};

struct LoadOption {
  std::optional<uint32_t> VariableAttributes;  // the efivarfs prefix, when there was one
  uint32_t Attributes = 0;
  std::u16string Description;
  // The instances of every device path packed in FilePathList, in order: the first path is
  // the one firmware boots; loaders keep more there (an initrd, say), each with its end node.
  std::vector<DevicePathInstance> DevicePaths;
  // Bytes inside FilePathListLength after the last device path that decodes whole, and the
  // offset in the file where they start.
  std::vector<uint8_t> PathListTail;
  size_t PathListTailOffset = 0;
  std::vector<uint8_t> OptionalData;
};

// Fails, naming the byte offset in Data, when a field runs past the end, the description has
// no terminator or the first device path is malformed.
Converted<LoadOption> DecodeLoadOption(std::span<const uint8_t> Data, bool HasAttributePrefix);

constexpr uint32_t LoadOptionActive = 0x00000001;
constexpr uint32_t LoadOptionForceReconnect = 0x00000002;
constexpr uint32_t LoadOptionHidden = 0x00000008;
constexpr uint32_t LoadOptionCategory = 0x00001F00;
constexpr uint32_t LoadOptionCategoryApp = 0x00000100;

// Why a variable file of Size bytes, fewer than its 4-byte attribute prefix, is refused.
std::string ShortPrefixMessage(size_t Size);

// The attribute bits by name: "active, hidden, category app", and any other bits in hex.
std::string DescribeLoadOptionAttributes(uint32_t Attributes);

// The efivarfs attribute prefix's bits by name ("non-volatile, boot-service access, runtime
// access"), any other bits in hex, "none" for 0.
std::string DescribeVariableAttributes(uint32_t Attributes);

// Optional data as text, when it is UCS-2 of printable Latin characters (U+0020-U+007E,
// U+00A0-U+024F), a final zero character allowed: what a boot loader's command line
// looks like. Nothing otherwise.
std::optional<std::u16string> OptionalDataText(std::span<const uint8_t> Data);

// Hints for a file of the wrong kind, appended to the refusal ("; the file looks like ..."),
// empty when it looks like nothing else: for raw bytes that are no device path (hex text, a
// load option with or without the efivarfs prefix), and for a file that is no load option
// (a variable of option numbers such as BootOrder, by its efivarfs name; hex text; a bare
// device path).
std::string NotADevicePathHint(std::span<const uint8_t> Bytes);
std::string NotALoadOptionHint(const std::string& FileName, std::span<const uint8_t> Bytes);

// True for a file name as efivarfs spells variables: Name-XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
bool IsEfivarfsName(const std::string& FileName);

// Upper-case GUID text of 16 bytes laid out as EFI_GUID (first three groups little-endian).
std::string GuidText(std::span<const uint8_t, 16> Bytes);

// "0x0000ABCD": eight upper-case digits.
std::string Hex32(uint32_t Value);

}  // namespace devpath

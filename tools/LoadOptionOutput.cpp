/*
 * Turns a decoded load option into two forms: indented lines for a person and a run of JSON
 * members for a script. Both entry points walk the option in the same order (attributes,
 * description, device paths, leftover list bytes, optional data) and share HexText and the
 * signature decoding in SignatureText. They differ in how they show numbers: text prints blocks in
 * hex and counts list entries from 1, while JSON prints plain decimals and counts from 0. The
 * functions keep no state and take the option as already checked by its decoder.
 */
#include "tools/LoadOptionOutput.h"

#include <cstdio>
#include <optional>

#include "tools/DevicePathStrings.h"

namespace devpath {

namespace {

// Prints without leading zeros, unlike Hex32, so 2048 gives 0x800. The longest result is 18
// characters and a terminator, which the 24-byte buffer holds.
std::string Hex64(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string JsonBool(bool Value) { return Value ? "true" : "false"; }

// Masks out the category bits first, so attributes 0x00000101 give 0x100 and "app" whatever the
// other bits say. A category with no name here is returned as hex: 0x00000200 stays "0x00000200".
std::string CategoryName(uint32_t Attributes) {
  const uint32_t Category = Attributes & LoadOptionCategory;
  return Category == 0 ? "boot" : Category == LoadOptionCategoryApp ? "app" : Hex32(Category);
}

// The signature as the hard-drive text shows it: a 32-bit number for MBR, a GUID for GPT.
std::optional<std::string> SignatureText(const HardDrivePartition& Partition) {
  // An MBR signature fills only the first four bytes, least significant first: 78 56 34 12 gives
  // 0x12345678. Each byte is widened before its shift so that the top one cannot land in a sign
  // bit.
  if (Partition.SignatureType == 1) {
    return Hex32(static_cast<uint32_t>(Partition.Signature[0]) |
                 (static_cast<uint32_t>(Partition.Signature[1]) << 8) |
                 (static_cast<uint32_t>(Partition.Signature[2]) << 16) |
                 (static_cast<uint32_t>(Partition.Signature[3]) << 24));
  }
  if (Partition.SignatureType == 2) {
    return GuidText(Partition.Signature);
  }
  // Any other type, 0 included, has no known layout. Both callers handle the empty result:
  // PartitionText names the type number and PartitionJson writes null.
  return std::nullopt;
}

// MBR and GPT as the text names them (1 and 2 in both fields), "none" for 0, others in hex.
std::string PartitionKindName(uint8_t Value) {
  // The hex form is built up front because the return needs it as its last choice. The returned
  // string copies it, so nothing points into this local buffer afterwards.
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Value == 1 ? "MBR" : Value == 2 ? "GPT" : Value == 0 ? "none" : Text;
}

// Reports format and signature type separately, since a node can hold a different value in each.
// Numbers are written unquoted in decimal, so start block 0x800 appears as 2048.
std::string PartitionJson(const HardDrivePartition& Partition) {
  const std::optional<std::string> Signature = SignatureText(Partition);
  return "{\"number\":" + std::to_string(Partition.Number) +
         ",\"format\":" + JsonString(PartitionKindName(Partition.Format)) +
         ",\"signatureType\":" + JsonString(PartitionKindName(Partition.SignatureType)) +
         ",\"signature\":" + (Signature.has_value() ? JsonString(*Signature) : "null") +
         ",\"start\":" + std::to_string(Partition.Start) +
         ",\"size\":" + std::to_string(Partition.Size) + "}";
}

}  // namespace

// Two lower-case digits for each byte with no separators, so 0F A0 becomes "0fa0" and empty input
// an empty string. The JSON writer relies on this alphabet when it puts the result between quotes
// without escaping.
std::string HexText(std::span<const uint8_t> Bytes) {
  static constexpr char Lower[] = "0123456789abcdef";
  std::string Text;
  for (const uint8_t Byte : Bytes) {
    Text += Lower[Byte >> 4];
    Text += Lower[Byte & 0xF];
  }
  return Text;
}

std::string PartitionText(const HardDrivePartition& Partition) {
  std::string Text = std::to_string(Partition.Number) + ", ";
  const std::optional<std::string> Signature = SignatureText(Partition);
  if (Signature.has_value()) {
    Text += (Partition.SignatureType == 1 ? "MBR signature " : "GPT signature ") + *Signature;
  } else {
    // Keeps the raw type number visible, as in "1, no signature (type 0), start block 0x800, ...".
    Text += "no signature (type " + std::to_string(Partition.SignatureType) + ")";
  }
  return Text + ", start block " + Hex64(Partition.Start) + ", " + Hex64(Partition.Size) +
         " blocks";
}

void WriteLoadOptionDetails(std::ostream& Out, const LoadOption& Option, std::string_view Indent,
                            bool WithDescription) {
  // Present only when the option was decoded with its efivarfs prefix; a bare option has no such
  // line, where the JSON form writes null instead.
  if (Option.VariableAttributes.has_value()) {
    Out << Indent << "variable attributes: " << Hex32(*Option.VariableAttributes) << " ("
        << DescribeVariableAttributes(*Option.VariableAttributes) << ")\n";
  }
  Out << Indent << "attributes: " << Hex32(Option.Attributes) << " ("
      << DescribeLoadOptionAttributes(Option.Attributes) << ")\n";
  if (WithDescription) {
    Out << Indent << "description: " << PrintableText(Utf8FromWide(Option.Description), false)
        << "\n";
  }
  for (size_t Index = 0; Index < Option.DevicePaths.size(); ++Index) {
    const DevicePathInstance& Instance = Option.DevicePaths[Index];
    Out << Indent << "device path " << Index + 1;
    // Instances of the first path get no note, so the usual option with one path stays short. List
    // counts from 0 and is shown from 1: an instance with List 1 prints "(list entry 2)".
    if (Instance.List != 0) {
      Out << " (list entry " << Instance.List + 1 << ")";
    }
    Out << ": " << PrintableText(Instance.Text, false) << "\n";
    if (Instance.Partition.has_value()) {
      Out << Indent << "partition: " << PartitionText(*Instance.Partition) << "\n";
    }
  }
  if (!Option.PathListTail.empty()) {
    const size_t Size = Option.PathListTail.size();
    Out << Indent << "after the device paths: " << Size << (Size == 1 ? " byte" : " bytes")
        << " at byte " << Option.PathListTailOffset << ": " << HexText(Option.PathListTail) << "\n";
  }
  // The hex always comes first and the text, if the bytes read as text, is added after it, so the
  // exact bytes stay visible. Empty data prints "(none)" here but an empty string in JSON.
  Out << Indent << "optional data: "
      << (Option.OptionalData.empty() ? "(none)" : HexText(Option.OptionalData));
  if (const std::optional<std::u16string> Text = OptionalDataText(Option.OptionalData)) {
    Out << " (text " << PrintableText(Utf8FromWide(*Text), true) << ")";
  }
  Out << "\n";
}

// The caller supplies the braces and can put members of its own beside these, with a comma
// between. Strings that come from the variable go through JsonString, and byte fields through
// HexText.
std::string LoadOptionJsonMembers(const LoadOption& Option) {
  const uint32_t Attributes = Option.Attributes;
  std::string Json = "\"variableAttributes\":" + (Option.VariableAttributes.has_value()
                                                      ? std::to_string(*Option.VariableAttributes)
                                                      : std::string("null"));
  // The raw value is kept beside the decoded flags, so a script can still test bits that have no
  // member of their own.
  Json += ",\"attributes\":{\"value\":" + std::to_string(Attributes) +
          ",\"active\":" + JsonBool((Attributes & LoadOptionActive) != 0) +
          ",\"forceReconnect\":" + JsonBool((Attributes & LoadOptionForceReconnect) != 0) +
          ",\"hidden\":" + JsonBool((Attributes & LoadOptionHidden) != 0) +
          ",\"category\":" + JsonString(CategoryName(Attributes)) + "}";
  Json += ",\"description\":" + JsonString(Utf8FromWide(Option.Description));
  Json += ",\"devicePaths\":[";
  for (size_t Index = 0; Index < Option.DevicePaths.size(); ++Index) {
    const DevicePathInstance& Instance = Option.DevicePaths[Index];
    // The comma goes before each object except the first, which leaves an empty list as a valid
    // "[]".
    Json += Index == 0 ? "{" : ",{";
    Json += "\"text\":" + JsonString(Instance.Text) + ",\"hex\":\"" + HexText(Instance.Bytes) +
            "\",\"partition\":" +
            (Instance.Partition.has_value() ? PartitionJson(*Instance.Partition) : "null") +
            ",\"list\":" + std::to_string(Instance.List) + "}";
  }
  Json += "],\"pathListTail\":\"" + HexText(Option.PathListTail) + "\"";
  Json += ",\"optionalData\":\"" + HexText(Option.OptionalData) + "\"";
  const std::optional<std::u16string> Text = OptionalDataText(Option.OptionalData);
  // Null tells a script that the bytes do not read as text; the hex member just before it holds
  // them either way.
  Json += ",\"optionalDataText\":" + (Text.has_value() ? JsonString(Utf8FromWide(*Text)) : "null");
  return Json;
}

}  // namespace devpath

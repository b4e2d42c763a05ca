/*
 * Decodes a UEFI load option from raw bytes and words the text that describes it or explains why a
 * file is something else. DecodeLoadOption walks the layout in order: optional 4-byte prefix,
 * fixed fields, zero-terminated description, path list, optional data. Each device path is
 * measured to its end node and converted to text before it is split into instances, since the
 * splitting and partition helpers trust node lengths without checking them. The hint functions run
 * the same decoders on refused input to suggest another command. Failures come back as messages
 * whose offsets count from the start of the data.
 */
#include "tools/LoadOption.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "devicepath/DevicePathText.h"
#include "devicepath/MediaNodes.h"
#include "driver/SmmPool.h"
#include "tools/HostPool.h"

namespace devpath {

namespace {

constexpr size_t FixedFieldsSize = 6;  // Attributes, FilePathListLength

// Folds the bytes from the highest down, so 34 12 with Width 2 gives 0x1234. Width may be at most
// 4, or the top bytes are shifted out, and the caller must have checked that Offset + Width lies
// inside Bytes.
uint32_t ReadLittle(std::span<const uint8_t> Bytes, size_t Offset, size_t Width) {
  uint32_t Value = 0;
  for (size_t Index = Width; Index > 0; --Index) {
    Value = (Value << 8) | Bytes[Offset + Index - 1];
  }
  return Value;
}

// The first hard-drive node of an instance that converted cleanly (so every Length is sound);
// a node shorter than the hard-drive layout names no partition.
std::optional<HardDrivePartition> FindPartition(std::span<const uint8_t> Instance) {
  // The subtraction is unsigned, so Offset must never pass the end; sound node lengths ensure
  // that. They also ensure progress, as a zero Length would keep the loop on one node forever.
  for (size_t Offset = 0; Instance.size() - Offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL);) {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // Copied rather than cast, because a node can start at any byte address and a direct read
    // could be misaligned.
    std::memcpy(&Header, Instance.data() + Offset, sizeof(Header));
    if (Header.Type == MEDIA_DEVICE_PATH && Header.SubType == MEDIA_HARDDRIVE_DP &&
        Header.Length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      HARDDRIVE_DEVICE_PATH Drive;
      std::memcpy(&Drive, Instance.data() + Offset, sizeof(Drive));
      HardDrivePartition Found;
      Found.Number = Drive.PartitionNumber;
      Found.Start = Drive.PartitionStart;
      Found.Size = Drive.PartitionSize;
      std::copy_n(Drive.PartitionSignature.Bytes, Found.Signature.size(), Found.Signature.begin());
      Found.Format = Drive.PartitionFormat;
      Found.SignatureType = Drive.SignatureType;
      return Found;
    }
    Offset += Header.Length;
  }
  return std::nullopt;
}

// Splits a path that converts cleanly into its instances, at each end-of-instance node.
std::vector<std::span<const uint8_t>> SplitInstances(std::span<const uint8_t> Path) {
  // The end nodes themselves are left out of the instances. For a 20-byte node, 7F 01 04 00, a
  // 10-byte node and 7F FF 04 00, the result is the ranges 0 to 20 and 24 to 34. A path made only
  // of its end node gives one empty instance.
  std::vector<std::span<const uint8_t>> Instances;
  size_t Start = 0;
  size_t Offset = 0;
  while (Path.size() - Offset >= 4) {
    const uint8_t Type = Path[Offset];
    const uint8_t SubType = Path[Offset + 1];
    const size_t Length = ReadLittle(Path, Offset + 2, 2);
    if (Type == 0x7F && (SubType == 0x01 || SubType == 0xFF)) {
      Instances.push_back(Path.subspan(Start, Offset - Start));
      if (SubType == 0xFF) {
        return Instances;
      }
      Start = Offset + Length;
    }
    Offset += Length;
  }
  // Reached when no end-of-entire-path node was met: what follows the last separator still counts
  // as an instance, even if it is empty.
  Instances.push_back(Path.subspan(Start, Path.size() - Start));
  return Instances;
}

// The bytes of the device path at the start of List, up to and including its first
// end-of-entire-path node; nothing when its nodes do not walk cleanly to one.
std::optional<size_t> FirstPathLength(std::span<const uint8_t> List) {
  for (size_t Offset = 0; List.size() - Offset >= 4;) {
    const size_t Length = ReadLittle(List, Offset + 2, 2);
    // A length under 4 could not cover the node's own header, and zero would stall the walk. The
    // upper bound keeps Offset within List, so the loop's unsigned subtraction cannot wrap.
    if (Length < 4 || Length > List.size() - Offset) {
      return std::nullopt;
    }
    const bool EndOfPath = List[Offset] == 0x7F && List[Offset + 1] == 0xFF;
    Offset += Length;
    if (EndOfPath) {
      return Offset;
    }
  }
  return std::nullopt;
}

// List is the path's position in the option's path list, and all instances of one path share it.
// The text is taken without a check of Ok, so Path must be one that PathToText has already
// accepted.
void AddInstances(LoadOption& Option, std::span<const uint8_t> Path, size_t List) {
  for (const std::span<const uint8_t> Instance : SplitInstances(Path)) {
    Option.DevicePaths.push_back({PathToText(Instance).Value,
                                  {Instance.begin(), Instance.end()},
                                  FindPartition(Instance),
                                  List});
  }
}

// The fault of a path that did not convert, its node's byte counted from the file's start
// (the path starts at PathStart), as every offset of a load option's messages is.
std::string PathFaultFromFileStart(std::span<const uint8_t> Path, size_t PathStart,
                                   const std::string& Fallback) {
  // Has to come before the conversion: the text buffer is allocated, and later released, through
  // the service tables this call sets.
  hostpool::InstallHostPool();
  TextOutputBuffer Text = {};
  DevicePathFault Fault = {};
  const EFI_STATUS Status = DevicePathToText(Path.data(), Path.size(), false, false, &Text, &Fault);
  // Released whatever the status, since the buffer is tested on its own and not assumed absent
  // after an error.
  if (Text.Text != nullptr) {
    ReleasePool(Text.Text);
  }
  // Without a failing node there is no offset to shift, so the caller's message stands.
  if (!EfiIsError(Status) || !Fault.AtNode) {
    return Fallback;
  }
  // A fault at offset 12 of a path that starts at byte 40 is reported as byte 52.
  return "node " + std::to_string(Fault.NodeIndex) + " at byte " +
         std::to_string(PathStart + Fault.Offset) + ": " + Fault.Reason;
}

}  // namespace

// Ok is set only at the very end, so after an error Value may hold the fields read so far and must
// not be used as an option.
Converted<LoadOption> DecodeLoadOption(std::span<const uint8_t> Data, bool HasAttributePrefix) {
  Converted<LoadOption> Result;
  LoadOption& Option = Result.Value;
  size_t Base = 0;
  if (HasAttributePrefix) {
    if (Data.size() < 4) {
      Result.Error = ShortPrefixMessage(Data.size());
      return Result;
    }
    Option.VariableAttributes = ReadLittle(Data, 0, 4);
    Base = 4;
  }
  // From here on offsets are relative to the option itself; messages add Base to get back to
  // positions in Data.
  const std::span<const uint8_t> Bytes = Data.subspan(Base);
  if (Bytes.size() < FixedFieldsSize) {
    Result.Error = "the load option at byte " + std::to_string(Base) + " holds " +
                   std::to_string(Bytes.size()) + " bytes, fewer than its 6 fixed bytes";
    return Result;
  }
  Option.Attributes = ReadLittle(Bytes, 0, 4);
  const size_t PathListLength = ReadLittle(Bytes, 4, 2);
  size_t Offset = FixedFieldsSize;
  // Offset starts at 6 with at least 6 bytes present and moves by 2 only after 2 bytes were seen,
  // so the subtraction cannot wrap. The break skips the loop's own step, hence the explicit one
  // past the terminator: for "Hi" the characters sit at 6 and 8, the zero at 10, and Offset ends
  // at 12.
  for (;; Offset += 2) {
    if (Bytes.size() - Offset < 2) {
      Result.Error = "the description from byte " + std::to_string(Base + FixedFieldsSize) +
                     " has no terminating zero character";
      return Result;
    }
    const auto Character = static_cast<char16_t>(ReadLittle(Bytes, Offset, 2));
    if (Character == 0) {
      Offset += 2;
      break;
    }
    Option.Description += Character;
  }
  // Compared with what is left, which also makes both later subspan calls valid.
  if (PathListLength > Bytes.size() - Offset) {
    Result.Error = "FilePathListLength " + std::to_string(PathListLength) + " at byte " +
                   std::to_string(Base + 4) + " runs past the end (" +
                   std::to_string(Bytes.size() - Offset) +
                   (Bytes.size() - Offset == 1 ? " byte" : " bytes") + " left at byte " +
                   std::to_string(Base + Offset) + ")";
    return Result;
  }
  const std::span<const uint8_t> PathList = Bytes.subspan(Offset, PathListLength);
  // The first path, the one firmware boots, must be sound and closed by its end node inside
  // the list; each further one that decodes whole is shown, and what is left is the list's
  // tail. An option is never without a path: bytes read at the wrong offset (a bare option
  // taken for a prefixed one) seldom make one.
  const std::optional<size_t> FirstLength = FirstPathLength(PathList);
  // With no end node found, the whole list is converted, so that a broken node is reported by its
  // own fault first. Only a list whose nodes convert but never close reaches the end-node message
  // below. An empty list is refused by one of the two.
  const std::span<const uint8_t> First =
      FirstLength.has_value() ? PathList.first(*FirstLength) : PathList;
  const Converted<std::string> Whole = PathToText(First);
  if (!Whole.Ok) {
    Result.Error = "the device path at byte " + std::to_string(Base + Offset) + ": " +
                   PathFaultFromFileStart(First, Base + Offset, Whole.Error);
    return Result;
  }
  if (!FirstLength.has_value()) {
    Result.Error = "the device path at byte " + std::to_string(Base + Offset) +
                   " has no end node inside FilePathListLength " + std::to_string(PathListLength);
    return Result;
  }
  AddInstances(Option, First, 0);
  size_t Next = First.size();
  // Numbering starts at 1 because the first path took 0. A later path that does not decode ends
  // the loop without an error, and Next then marks where the tail begins.
  for (size_t List = 1; Next < PathList.size(); ++List) {
    const std::span<const uint8_t> Rest = PathList.subspan(Next);
    const std::optional<size_t> Length = FirstPathLength(Rest);
    if (!Length.has_value() || !PathToText(Rest.first(*Length)).Ok) {
      break;
    }
    AddInstances(Option, Rest.first(*Length), List);
    Next += *Length;
  }
  // The tail is empty when the paths fill the list. With no prefix, Offset 12, a 34-byte list and
  // a first path of 30 bytes, 4 bytes remain as the tail, at offset 42.
  Option.PathListTail.assign(PathList.begin() + static_cast<std::ptrdiff_t>(Next), PathList.end());
  Option.PathListTailOffset = Base + Offset + Next;
  const std::span<const uint8_t> Optional = Bytes.subspan(Offset + PathListLength);
  Option.OptionalData.assign(Optional.begin(), Optional.end());
  Result.Ok = true;
  return Result;
}

std::string ShortPrefixMessage(size_t Size) {
  return "the file holds " + std::to_string(Size) +
         " bytes, fewer than the 4-byte attribute prefix";
}

// The category is named even when it is zero, so the text is never empty.
std::string DescribeLoadOptionAttributes(uint32_t Attributes) {
  std::string Text;
  const auto Add = [&Text](const std::string& Name) { Text += Text.empty() ? Name : ", " + Name; };
  if ((Attributes & LoadOptionActive) != 0) {
    Add("active");
  }
  if ((Attributes & LoadOptionForceReconnect) != 0) {
    Add("force-reconnect");
  }
  if ((Attributes & LoadOptionHidden) != 0) {
    Add("hidden");
  }
  // The category is a field of several bits, so its masked value is compared whole and not tested
  // bit by bit like the flags.
  const uint32_t Category = Attributes & LoadOptionCategory;
  Add(Category == 0                       ? "category boot"
      : Category == LoadOptionCategoryApp ? "category app"
                                          : "category " + Hex32(Category));
  const uint32_t Other = Attributes & ~(LoadOptionActive | LoadOptionForceReconnect |
                                        LoadOptionHidden | LoadOptionCategory);
  if (Other != 0) {
    Add("other bits " + Hex32(Other));
  }
  return Text;
}

bool IsEfivarfsName(const std::string& FileName) {
  constexpr std::string_view GuidShape = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
  if (FileName.size() < GuidShape.size() + 2) {
    return false;
  }
  // Counted from the end, so a variable name may contain dashes itself. "Boot0001-" and a GUID
  // make 45 characters, which puts the dash at 45 - 36 - 1 = 8. The size check above leaves room
  // for at least one character before it.
  const size_t Dash = FileName.size() - GuidShape.size() - 1;
  if (FileName[Dash] != '-') {
    return false;
  }
  for (size_t Index = 0; Index < GuidShape.size(); ++Index) {
    const char Character = FileName[Dash + 1 + Index];
    // The cast matters: isxdigit is undefined for a negative char value.
    const bool Hex = std::isxdigit(static_cast<unsigned char>(Character)) != 0;
    if (GuidShape[Index] == '-' ? Character != '-' : !Hex) {
      return false;
    }
  }
  return true;
}

// A name's index is its bit number, so the order of the array must not change. 0x00000107 gives
// "non-volatile, boot-service access, runtime access, other bits 0x00000100".
std::string DescribeVariableAttributes(uint32_t Attributes) {
  static constexpr std::array<const char*, 8> Names = {"non-volatile",
                                                       "boot-service access",
                                                       "runtime access",
                                                       "hardware error record",
                                                       "authenticated write access",
                                                       "time-based authenticated write access",
                                                       "append write",
                                                       "enhanced authenticated access"};
  std::string Text;
  for (size_t Bit = 0; Bit < Names.size(); ++Bit) {
    if ((Attributes & (1U << Bit)) != 0) {
      Text += (Text.empty() ? "" : ", ") + std::string(Names[Bit]);
    }
  }
  const uint32_t Other = Attributes & ~((1U << Names.size()) - 1);
  if (Other != 0) {
    Text += (Text.empty() ? "" : ", ") + ("other bits " + Hex32(Other));
  }
  return Text.empty() ? "none" : Text;
}

// Printable Latin text only: binary data (a GUID, say) is nearly always valid UCS-2 too, but
// seldom made of these characters alone.
std::optional<std::u16string> OptionalDataText(std::span<const uint8_t> Data) {
  if (Data.size() < 2 || Data.size() % 2 != 0) {
    return std::nullopt;
  }
  std::u16string Text;
  for (size_t Offset = 0; Offset < Data.size(); Offset += 2) {
    const auto Character = static_cast<char16_t>(Data[Offset] | Data[Offset + 1] << 8);
    const bool Last = Offset + 2 == Data.size();
    // One closing zero is dropped, so 48 00 69 00 00 00 gives "Hi". A zero anywhere else, or as
    // the only character, falls through to the printable test and refuses the data.
    if (Character == 0 && Last && !Text.empty()) {
      break;
    }
    const bool Printable =
        (Character >= 0x20 && Character < 0x7F) || (Character >= 0xA0 && Character < 0x250);
    if (!Printable) {
      return std::nullopt;
    }
    Text += Character;
  }
  return Text;
}

namespace {

// Demands at least one digit, so empty or all-blank input is not taken for hex text.
bool IsHexText(std::span<const uint8_t> Bytes) {
  bool AnyDigit = false;
  for (const uint8_t Byte : Bytes) {
    AnyDigit = AnyDigit || std::isxdigit(Byte) != 0;
    if (std::isxdigit(Byte) == 0 && std::isspace(Byte) == 0) {
      return false;
    }
  }
  return AnyDigit;
}

constexpr const char* HexTextHint =
    "; the file holds hex text: give it as devpath to-text - < FILE";

}  // namespace

std::string NotADevicePathHint(std::span<const uint8_t> Bytes) {
  if (IsHexText(Bytes)) {
    return HexTextHint;
  }
  // A load option has a device path: without one, zeros would look like an empty option.
  const auto HasPath = [&Bytes](bool Prefixed) {
    // A path that is only an end node yields an instance without bytes, which is why the first
    // instance is also checked for being empty.
    const Converted<LoadOption> Option = DecodeLoadOption(Bytes, Prefixed);
    return Option.Ok && !Option.Value.DevicePaths.empty() &&
           !Option.Value.DevicePaths.front().Bytes.empty();
  };
  // The prefixed reading is tried first and wins if both would decode.
  if (HasPath(true)) {
    return "; the file looks like an efivarfs load option (4 attribute bytes, then a "
           "Boot####): try devpath load-option FILE";
  }
  if (HasPath(false)) {
    return "; the file looks like a load option: try devpath load-option FILE";
  }
  return "";
}

std::string NotALoadOptionHint(const std::string& FileName, std::span<const uint8_t> Bytes) {
  constexpr std::array<std::string_view, 6> NumberVariables = {
      "BootOrder-", "DriverOrder-", "SysPrepOrder-", "BootCurrent-", "BootNext-", "Timeout-"};
  for (const std::string_view Prefix : NumberVariables) {
    // The exact size means that nothing but the GUID follows the prefix: for "BootOrder-" the name
    // must be 10 + 36 = 46 characters.
    if (IsEfivarfsName(FileName) && FileName.size() == Prefix.size() + 36 &&
        FileName.starts_with(Prefix)) {
      return "; " + std::string(Prefix.substr(0, Prefix.size() - 1)) +
             " holds 2-byte numbers, not a load option: devpath boot-entries --verbose DIR "
             "shows it";
    }
  }
  if (IsHexText(Bytes)) {
    return HexTextHint;
  }
  const Converted<std::string> Path = PathToText(Bytes);
  // Conversion alone is not enough: the last four bytes must also begin like an end-of-entire-path
  // node. The size test precedes the indexing, which would otherwise wrap on short input.
  if (Bytes.size() >= 4 && Path.Ok && Bytes[Bytes.size() - 4] == 0x7F &&
      Bytes[Bytes.size() - 3] == 0xFF) {
    return "; the file looks like a device path: try devpath to-text --file FILE";
  }
  return "";
}

// The first three fields are stored little-endian and the last eight bytes in reading order, so 33
// 22 11 00 55 44 77 66 begins "00112233-4455-6677-". The text takes 36 characters and a
// terminator, which fits the buffer.
std::string GuidText(std::span<const uint8_t, 16> Bytes) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                ReadLittle(Bytes, 0, 4), ReadLittle(Bytes, 4, 2), ReadLittle(Bytes, 6, 2), Bytes[8],
                Bytes[9], Bytes[10], Bytes[11], Bytes[12], Bytes[13], Bytes[14], Bytes[15]);
  return Text;
}

std::string Hex32(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Value);
  return Text;
}

}  // namespace devpath

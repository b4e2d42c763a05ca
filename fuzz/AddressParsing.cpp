// ParseIpv4AddressText, ParseIpv6AddressText and ParseGuidText on every input:
// - the input as text: statuses are only success or "unsupported"; a failure changes no byte
//   of the destination; IPv4 and GUID results equal a plain reading made from the rules; an
//   IPv6 success prints back (all eight groups) to text that reads as the same address; a GUID
//   success prints back through a plain formatter to the text's first 36 characters in upper
//   case. Texts sit in blocks of exactly their length, so reading past the end is reported.
// - the first bytes of the input as values: printed as dotted decimal, as IPv6 text in full and
//   with its longest run of zero groups written "::", with and without a prefix length, and as
//   a GUID, each must read back to the same bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/AddressParsing.h"
#include "fuzz/FuzzText.h"

namespace {

using fuzztext::Require;

constexpr UINT8 Untouched = 0xA5;

bool IsDecimal(CHAR16 Character) { return Character >= u'0' && Character <= u'9'; }

bool IsHex(CHAR16 Character) {
  return IsDecimal(Character) || (Character >= u'a' && Character <= u'f') ||
         (Character >= u'A' && Character <= u'F');
}

std::vector<CHAR16> WideBlock(const std::string& Text) {
  std::vector<CHAR16> Block(Text.size() + 1, 0);
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    Block[Index] = static_cast<unsigned char>(Text[Index]);
  }
  return Block;
}

// Reads a run of decimal digits at Position; false when it does not fit 64 bits.
bool ReadDigits(const CHAR16* Text, size_t& Position, unsigned __int128& Number) {
  Number = 0;
  for (; IsDecimal(Text[Position]); ++Position) {
    Number = Number * 10 + (Text[Position] - u'0');
    if (Number > UINT64_MAX) {
      return false;
    }
  }
  return true;
}

// The IPv4 rules read plainly: four numbers of at most 255 joined by dots, then prefix
// lengths of at most 32 after each "/", the last "/" perhaps without digits.
bool ReferenceIpv4(const CHAR16* Text, UINT8* Address) {
  size_t Position = 0;
  for (int Index = 0; Index < 4; ++Index) {
    unsigned __int128 Number = 0;
    if (!IsDecimal(Text[Position]) || !ReadDigits(Text, Position, Number) || Number > 255) {
      return false;
    }
    Address[Index] = static_cast<UINT8>(Number);
    if (Index < 3) {
      if (Text[Position] != u'.') {
        return false;
      }
      ++Position;
    }
  }
  while (Text[Position] == u'/') {
    ++Position;
    if (!IsDecimal(Text[Position])) {
      break;
    }
    unsigned __int128 Number = 0;
    if (!ReadDigits(Text, Position, Number) || Number > 32) {
      return false;
    }
  }
  return true;
}

// The GUID form: 36 characters, dashes at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool HasGuidForm(const CHAR16* Text) {
  for (size_t Index = 0; Index < 36; ++Index) {
    const bool DashPlace = Index == 8 || Index == 13 || Index == 18 || Index == 23;
    if (DashPlace ? Text[Index] != u'-' : !IsHex(Text[Index])) {
      return false;
    }
  }
  return true;
}

std::string FormatGuid(const EFI_GUID& Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

unsigned GroupAt(const UINT8* Address, size_t Group) {
  return static_cast<unsigned>(Address[2 * Group] << 8 | Address[2 * Group + 1]);
}

std::string FullIpv6(const UINT8* Address) {
  std::string Text;
  char Group[8];
  for (int Index = 0; Index < 8; ++Index) {
    std::snprintf(Group, sizeof(Group), Index == 0 ? "%x" : ":%x", GroupAt(Address, Index));
    Text += Group;
  }
  return Text;
}

// The longest run of zero groups (even a single one) written "::".
std::string CompressedIpv6(const UINT8* Address) {
  int BestStart = -1;
  int BestLength = 0;
  for (int Start = 0; Start < 8; ++Start) {
    int Length = 0;
    while (Start + Length < 8 && GroupAt(Address, Start + Length) == 0) {
      ++Length;
    }
    if (Length > BestLength) {
      BestStart = Start;
      BestLength = Length;
    }
  }
  if (BestStart < 0) {
    return FullIpv6(Address);
  }
  std::string Text;
  char Group[8];
  for (int Index = 0; Index < BestStart; ++Index) {
    std::snprintf(Group, sizeof(Group), "%x:", GroupAt(Address, Index));
    Text += Group;
  }
  Text += BestStart == 0 ? "::" : ":";
  for (int Index = BestStart + BestLength; Index < 8; ++Index) {
    std::snprintf(Group, sizeof(Group), Index + 1 < 8 ? "%x:" : "%x", GroupAt(Address, Index));
    Text += Group;
  }
  return Text;
}

void ExpectIpv6Reads(const std::string& Text, const UINT8* Address) {
  UINT8 Read[16];
  std::memset(Read, Untouched, sizeof(Read));
  Require(ParseIpv6AddressText(WideBlock(Text).data(), Read) == EFI_SUCCESS,
          "printed IPv6 text reads back");
  Require(std::memcmp(Read, Address, 16) == 0, "printed IPv6 text gives the same address");
}

void CheckText(const std::vector<CHAR16>& Characters) {
  const std::vector<CHAR16> Block = fuzztext::Terminated(Characters);
  const CHAR16* Text = Block.data();

  UINT8 Ipv4[4];
  std::memset(Ipv4, Untouched, sizeof(Ipv4));
  const EFI_STATUS Ipv4Status = ParseIpv4AddressText(Text, Ipv4);
  UINT8 Expected4[4];
  std::memset(Expected4, Untouched, sizeof(Expected4));
  const bool Ipv4Valid = ReferenceIpv4(Text, Expected4);
  Require(Ipv4Status == (Ipv4Valid ? EFI_SUCCESS : EFI_UNSUPPORTED), "IPv4 status");
  if (!Ipv4Valid) {
    std::memset(Expected4, Untouched, sizeof(Expected4));
  }
  Require(std::memcmp(Ipv4, Expected4, 4) == 0, "IPv4 bytes, or untouched on failure");

  UINT8 Ipv6[16];
  std::memset(Ipv6, Untouched, sizeof(Ipv6));
  const EFI_STATUS Ipv6Status = ParseIpv6AddressText(Text, Ipv6);
  Require(Ipv6Status == EFI_SUCCESS || Ipv6Status == EFI_UNSUPPORTED, "IPv6 status");
  if (Ipv6Status == EFI_SUCCESS) {
    Require(IsHex(Text[0]) || Text[0] == u':', "IPv6 text starts with a group or a colon");
    ExpectIpv6Reads(FullIpv6(Ipv6), Ipv6);
  } else {
    for (const UINT8 Byte : Ipv6) {
      Require(Byte == Untouched, "IPv6 failure leaves the address untouched");
    }
  }

  EFI_GUID Guid;
  std::memset(&Guid, Untouched, sizeof(Guid));
  const EFI_STATUS GuidStatus = ParseGuidText(Text, &Guid);
  // Checked left to right, stopping at the first mismatch, so a short text is not overread.
  const bool GuidForm = HasGuidForm(Text);
  Require(GuidStatus == (GuidForm ? EFI_SUCCESS : EFI_UNSUPPORTED), "GUID status");
  if (GuidForm) {
    std::string Upper;
    for (size_t Index = 0; Index < 36; ++Index) {
      Upper += static_cast<char>(std::toupper(static_cast<int>(Text[Index])));
    }
    Require(FormatGuid(Guid) == Upper, "GUID prints back to its text in upper case");
  } else {
    const auto* Bytes = reinterpret_cast<const UINT8*>(&Guid);
    for (size_t Index = 0; Index < sizeof(Guid); ++Index) {
      Require(Bytes[Index] == Untouched, "GUID failure leaves the GUID untouched");
    }
  }
}

void CheckValues(const uint8_t* Data, size_t Size) {
  UINT8 Value[16] = {};
  std::memcpy(Value, Data, Size < 16 ? Size : 16);

  char Dotted[20];
  std::snprintf(Dotted, sizeof(Dotted), "%u.%u.%u.%u", Value[0], Value[1], Value[2], Value[3]);
  UINT8 Ipv4[4];
  Require(ParseIpv4AddressText(WideBlock(Dotted).data(), Ipv4) == EFI_SUCCESS &&
              std::memcmp(Ipv4, Value, 4) == 0,
          "printed IPv4 text reads back");

  ExpectIpv6Reads(FullIpv6(Value), Value);
  ExpectIpv6Reads(CompressedIpv6(Value), Value);
  const std::string Prefix = "/" + std::to_string(Size % 129);
  ExpectIpv6Reads(CompressedIpv6(Value) + Prefix, Value);

  EFI_GUID Guid;
  std::memcpy(&Guid, Value, sizeof(Guid));
  EFI_GUID Read;
  Require(ParseGuidText(WideBlock(FormatGuid(Guid)).data(), &Read) == EFI_SUCCESS &&
              std::memcmp(&Read, &Guid, sizeof(Guid)) == 0,
          "printed GUID reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 4096) {
    return -1;  // the plain readings above assume texts far below the length limit
  }
  CheckText(fuzztext::CharactersOf(Data, Size));
  CheckValues(Data, Size);
  return 0;
}

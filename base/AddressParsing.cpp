#include "base/AddressParsing.h"

#include "base/Memory.h"
#include "base/NumberParsing.h"
#include "base/NumberReading.h"
#include "base/TextLength.h"

namespace {

using number_reading::HexDigitOrNone;
using number_reading::NotHexDigit;

constexpr UINTN Ipv4AddressSize = 4;
constexpr UINTN Ipv6AddressSize = 16;

// The text of one address as it is read. The length bound is checked once, when the reading is
// done, from where the first number began: a later number starts further along the same text,
// so the bound that holds for the first holds for every one. Everything before Cursor has been
// read and is not the terminator, so the check scans only what lies beyond.
struct AddressText {
  const CHAR16* Cursor;
  // Null until a number is read; a text read without one is not measured at all.
  const CHAR16* FirstNumber;
};

VOID NoteNumberAtCursor(AddressText& Text) {
  if (Text.FirstNumber == nullptr) {
    Text.FirstNumber = Text.Cursor;
  }
}

bool WithinMaximumLength(const AddressText& Text) {
  return Text.FirstNumber == nullptr ||
         TextWithinMaximumLength(Text.FirstNumber,
                                 static_cast<UINTN>(Text.Cursor - Text.FirstNumber));
}

// A decimal number of at most three significant digits at Text, which holds a digit, as
// ReadDecimalText reads it: zeros, then digits. A fourth significant digit makes a number above
// every limit an address sets (255, 32), so reading stops there and the number is refused.
bool ReadShortDecimal(const CHAR16* Text, UINTN Largest, UINTN& Value, UINTN& Length) {
  constexpr UINTN MostSignificantDigits = 3;
  UINTN Index = 0;
  while (Index < MaximumTextLength && Text[Index] == u'0') {
    ++Index;
  }
  UINTN Number = 0;
  UINTN Significant = 0;
  while (Index < MaximumTextLength && IsDecimalDigitCharacter(Text[Index])) {
    if (++Significant > MostSignificantDigits) {
      return false;
    }
    Number = Number * 10 + number_reading::DecimalDigitValue(Text[Index]);
    ++Index;
  }
  if (Number > Largest) {
    return false;
  }
  Value = Number;
  Length = Index;
  return true;
}

// The digits of one IPv6 group at Text, which holds a hexadecimal digit, as ReadHexText reads
// them when it stops within 4 characters: zeros, an x after them, then digits. Reading stops at
// the fifth character, so a group that runs on is refused without reading further; it would be
// refused all the same.
bool ReadShortHexGroup(const CHAR16* Text, UINTN& Value, UINTN& Length) {
  constexpr UINTN LongestGroup = 4;
  UINTN Index = 0;
  while (Index <= LongestGroup && Text[Index] == u'0') {
    ++Index;
  }
  if (Index > 0 && Index <= LongestGroup && (Text[Index] == u'x' || Text[Index] == u'X')) {
    ++Index;
  }
  UINTN Number = 0;
  UINTN Digit = 0;
  while (Index <= LongestGroup && (Digit = HexDigitOrNone(Text[Index])) != NotHexDigit) {
    Number = Number * 16 + Digit;
    ++Index;
  }
  if (Index > LongestGroup) {
    return false;
  }
  Value = Number;
  Length = Index;
  return true;
}

// Reads a decimal number that must start with a digit right at the cursor and be at most
// Largest; on success moves the cursor past it.
bool ReadLimitedDecimal(AddressText& Text, UINTN Largest, UINTN& Number) {
  if (!IsDecimalDigitCharacter(*Text.Cursor)) {
    return false;
  }
  NoteNumberAtCursor(Text);
  UINTN Length = 0;
  if (!ReadShortDecimal(Text.Cursor, Largest, Number, Length)) {
    return false;
  }
  Text.Cursor += Length;
  return true;
}

// One IPv6 group at the cursor, which holds a hexadecimal digit: at most 4 characters, leading
// zeros and a 0x prefix included.
bool ReadIpv6Group(AddressText& Text, UINT8* Group) {
  NoteNumberAtCursor(Text);
  UINTN Number = 0;
  UINTN Length = 0;
  if (!ReadShortHexGroup(Text.Cursor, Number, Length)) {
    return false;
  }
  Group[0] = static_cast<UINT8>(Number >> 8);
  Group[1] = static_cast<UINT8>(Number);
  Text.Cursor += Length;
  return true;
}

// The prefix length after "/": decimal, at least one digit, at most 128; it is dropped. It ends
// the address, so the cursor only moves past it for the length check.
bool ReadIpv6PrefixLength(AddressText& Text) {
  NoteNumberAtCursor(Text);
  const NumberReading Reading = ReadDecimalText(Text.Cursor);
  Text.Cursor += Reading.EndIndex;
  return !EfiIsError(Reading.Status) && Reading.EndIndex != 0 && Reading.Value <= 128;
}

// Where each GUID byte's two digits start in the 36-character form, in text order, and the byte
// they fill: Data1, Data2 and Data3 are little-endian numbers; Data4 stays in text order.
constexpr UINT8 GuidDigitPositions[sizeof(EFI_GUID)] = {0,  2,  4,  6,  9,  11, 14, 16,
                                                        19, 21, 24, 26, 28, 30, 32, 34};
constexpr UINT8 GuidByteIndexes[sizeof(EFI_GUID)] = {3, 2, 1,  0,  5,  4,  7,  6,
                                                     8, 9, 10, 11, 12, 13, 14, 15};

// Bytes 4, 6, 8 and 10 open the second to fifth groups, each after a dash.
constexpr bool DashPrecedesGuidByte(UINTN Byte) { return Byte % 2 == 0 && Byte >= 4 && Byte <= 10; }

}  // namespace

EFI_STATUS ParseIpv4AddressText(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Work[Ipv4AddressSize];
  AddressText Reading = {Text, nullptr};
  for (UINTN Index = 0; Index < Ipv4AddressSize; ++Index) {
    UINTN Number = 0;
    if (!ReadLimitedDecimal(Reading, 255, Number)) {
      return EFI_UNSUPPORTED;
    }
    Work[Index] = static_cast<UINT8>(Number);
    if (Index + 1 < Ipv4AddressSize) {
      if (*Reading.Cursor != u'.') {
        return EFI_UNSUPPORTED;
      }
      ++Reading.Cursor;
    }
  }
  // Prefix lengths are checked and dropped; a "/" without digits ends the address.
  while (*Reading.Cursor == u'/') {
    ++Reading.Cursor;
    if (!IsDecimalDigitCharacter(*Reading.Cursor)) {
      break;
    }
    UINTN PrefixLength = 0;
    if (!ReadLimitedDecimal(Reading, 32, PrefixLength)) {
      return EFI_UNSUPPORTED;
    }
  }
  if (!WithinMaximumLength(Reading)) {
    return EFI_UNSUPPORTED;
  }
  CopyBytes(Address, Work, Ipv4AddressSize);
  return EFI_SUCCESS;
}

EFI_STATUS ParseIpv6AddressText(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINTN NoDoubleColon = Ipv6AddressSize;
  UINT8 Work[Ipv6AddressSize];
  UINTN Filled = 0;
  UINTN DoubleColonAt = NoDoubleColon;
  bool PrefixLengthFollows = false;
  AddressText Reading = {Text, nullptr};
  for (;;) {
    if (!IsHexDigitCharacter(*Reading.Cursor)) {
      // Where a group is due only a double colon may stand, once, before any prefix length
      // and while groups are still missing.
      if (*Reading.Cursor != u':' || PrefixLengthFollows || DoubleColonAt != NoDoubleColon ||
          Filled == Ipv6AddressSize) {
        return EFI_UNSUPPORTED;
      }
      ++Reading.Cursor;
      DoubleColonAt = Filled;
      if (Filled == 0) {
        // At the start no group separator came before, so both colons are here.
        if (*Reading.Cursor != u':') {
          return EFI_UNSUPPORTED;
        }
        ++Reading.Cursor;
      }
      // Only a group or, right after this double colon, a "/" may follow.
      if (!IsHexDigitCharacter(*Reading.Cursor) && *Reading.Cursor != u'/') {
        break;
      }
    }
    if (IsHexDigitCharacter(*Reading.Cursor)) {
      if (PrefixLengthFollows) {
        if (!ReadIpv6PrefixLength(Reading)) {
          return EFI_UNSUPPORTED;
        }
        break;
      }
      if (!ReadIpv6Group(Reading, Work + Filled)) {
        return EFI_UNSUPPORTED;
      }
      Filled += 2;
    }
    if (*Reading.Cursor == u'/') {
      PrefixLengthFollows = true;
      ++Reading.Cursor;
    } else if (*Reading.Cursor == u':' && Filled < Ipv6AddressSize) {
      ++Reading.Cursor;
    } else {
      break;
    }
  }
  // Eight groups leave no room for a double colon; fewer need one.
  if ((Filled == Ipv6AddressSize) != (DoubleColonAt == NoDoubleColon) ||
      !WithinMaximumLength(Reading)) {
    return EFI_UNSUPPORTED;
  }
  // The groups before the double colon, the zeros it stands for, then the groups after it.
  const UINTN Before = DoubleColonAt < Filled ? DoubleColonAt : Filled;
  const UINTN Zeros = Ipv6AddressSize - Filled;
  UINTN Index = 0;
  for (; Index < Before; ++Index) {
    Address[Index] = Work[Index];
  }
  for (; Index < Before + Zeros; ++Index) {
    Address[Index] = 0;
  }
  for (; Index < Ipv6AddressSize; ++Index) {
    Address[Index] = Work[Index - Zeros];
  }
  return EFI_SUCCESS;
}

EFI_STATUS ParseGuidText(const CHAR16* Text, EFI_GUID* Guid) {
  if (Text == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Work[sizeof(EFI_GUID)];
  // Left to right, so nothing past a terminator inside the 36 characters is read.
  for (UINTN Byte = 0; Byte < sizeof(EFI_GUID); ++Byte) {
    const UINTN Position = GuidDigitPositions[Byte];
    if (DashPrecedesGuidByte(Byte) && Text[Position - 1] != u'-') {
      return EFI_UNSUPPORTED;
    }
    const UINTN High = HexDigitOrNone(Text[Position]);
    if (High == NotHexDigit) {
      return EFI_UNSUPPORTED;
    }
    const UINTN Low = HexDigitOrNone(Text[Position + 1]);
    if (Low == NotHexDigit) {
      return EFI_UNSUPPORTED;
    }
    Work[GuidByteIndexes[Byte]] = static_cast<UINT8>(High << 4 | Low);
  }
  CopyBytes(Guid, Work, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}

EFI_STATUS ParseHexBytesText(const CHAR16* Text, UINTN DigitCount, UINT8* Buffer,
                             UINTN BufferSize) {
  if (Text == nullptr || Buffer == nullptr || DigitCount > MaximumTextLength ||
      DigitCount % 2 != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize < DigitCount / 2) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Stops at the first non-digit, so a terminator inside the span ends the reading there.
  for (UINTN Index = 0; Index < DigitCount; ++Index) {
    if (HexDigitOrNone(Text[Index]) == NotHexDigit) {
      return EFI_UNSUPPORTED;
    }
  }
  for (UINTN Index = 0; Index < DigitCount / 2; ++Index) {
    Buffer[Index] = static_cast<UINT8>(HexDigitOrNone(Text[2 * Index]) << 4 |
                                       HexDigitOrNone(Text[2 * Index + 1]));
  }
  return EFI_SUCCESS;
}

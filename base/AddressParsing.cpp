#include "base/AddressParsing.h"

#include "base/Memory.h"
#include "base/NumberParsing.h"
#include "base/TextLength.h"

namespace {

constexpr UINTN Ipv4AddressSize = 4;
constexpr UINTN Ipv6AddressSize = 16;

// Reads a decimal number that must start with a digit right at Cursor and be at most Largest;
// on success moves Cursor past it.
bool ReadLimitedDecimal(const CHAR16*& Cursor, UINTN Largest, UINTN& Number) {
  if (!IsDecimalDigitCharacter(*Cursor)) {
    return false;
  }
  const CHAR16* End = Cursor;
  if (EfiIsError(ParseDecimalText(Cursor, &End, &Number)) || Number > Largest) {
    return false;
  }
  Cursor = End;
  return true;
}

// One IPv6 group at Cursor, which holds a hexadecimal digit: at most 4 characters, leading
// zeros and a 0x prefix included. Any refusal by the number reader is a malformed group.
bool ReadIpv6Group(const CHAR16*& Cursor, UINT8* Group) {
  const CHAR16* End = Cursor;
  UINTN Number = 0;
  if (EfiIsError(ParseHexText(Cursor, &End, &Number)) || End - Cursor > 4) {
    return false;
  }
  Group[0] = static_cast<UINT8>(Number >> 8);
  Group[1] = static_cast<UINT8>(Number);
  Cursor = End;
  return true;
}

// The prefix length after "/": decimal, at least one digit, at most 128; it is dropped.
bool ReadIpv6PrefixLength(const CHAR16* Cursor) {
  const CHAR16* End = Cursor;
  UINTN PrefixLength = 0;
  return !EfiIsError(ParseDecimalText(Cursor, &End, &PrefixLength)) && End != Cursor &&
         PrefixLength <= 128;
}

VOID SwapBytes(UINT8* Bytes, UINTN First, UINTN Second) {
  const UINT8 Saved = Bytes[First];
  Bytes[First] = Bytes[Second];
  Bytes[Second] = Saved;
}

}  // namespace

EFI_STATUS ParseIpv4AddressText(const CHAR16* Text, UINT8* Address) {
  if (Text == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Work[Ipv4AddressSize];
  const CHAR16* Cursor = Text;
  for (UINTN Index = 0; Index < Ipv4AddressSize; ++Index) {
    UINTN Number = 0;
    if (!ReadLimitedDecimal(Cursor, 255, Number)) {
      return EFI_UNSUPPORTED;
    }
    Work[Index] = static_cast<UINT8>(Number);
    if (Index + 1 < Ipv4AddressSize) {
      if (*Cursor != u'.') {
        return EFI_UNSUPPORTED;
      }
      ++Cursor;
    }
  }
  // Prefix lengths are checked and dropped; a "/" without digits ends the address.
  while (*Cursor == u'/') {
    ++Cursor;
    if (!IsDecimalDigitCharacter(*Cursor)) {
      break;
    }
    UINTN PrefixLength = 0;
    if (!ReadLimitedDecimal(Cursor, 32, PrefixLength)) {
      return EFI_UNSUPPORTED;
    }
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
  const CHAR16* Cursor = Text;
  for (;;) {
    if (!IsHexDigitCharacter(*Cursor)) {
      // Where a group is due only a double colon may stand, once, before any prefix length
      // and while groups are still missing.
      if (*Cursor != u':' || PrefixLengthFollows || DoubleColonAt != NoDoubleColon ||
          Filled == Ipv6AddressSize) {
        return EFI_UNSUPPORTED;
      }
      ++Cursor;
      DoubleColonAt = Filled;
      if (Filled == 0) {
        // At the start no group separator came before, so both colons are here.
        if (*Cursor != u':') {
          return EFI_UNSUPPORTED;
        }
        ++Cursor;
      }
      // Only a group or, right after this double colon, a "/" may follow.
      if (!IsHexDigitCharacter(*Cursor) && *Cursor != u'/') {
        break;
      }
    }
    if (IsHexDigitCharacter(*Cursor)) {
      if (PrefixLengthFollows) {
        if (!ReadIpv6PrefixLength(Cursor)) {
          return EFI_UNSUPPORTED;
        }
        break;
      }
      if (!ReadIpv6Group(Cursor, Work + Filled)) {
        return EFI_UNSUPPORTED;
      }
      Filled += 2;
    }
    if (*Cursor == u'/') {
      PrefixLengthFollows = true;
      ++Cursor;
    } else if (*Cursor == u':' && Filled < Ipv6AddressSize) {
      ++Cursor;
    } else {
      break;
    }
  }
  // Eight groups leave no room for a double colon; fewer need one.
  if ((Filled == Ipv6AddressSize) != (DoubleColonAt == NoDoubleColon)) {
    return EFI_UNSUPPORTED;
  }
  const UINTN Before = DoubleColonAt < Filled ? DoubleColonAt : Filled;
  const UINTN After = Filled - Before;
  UINT8 Result[Ipv6AddressSize];
  ZeroBytes(Result, Ipv6AddressSize);
  CopyBytes(Result, Work, Before);
  CopyBytes(Result + Ipv6AddressSize - After, Work + Before, After);
  CopyBytes(Address, Result, Ipv6AddressSize);
  return EFI_SUCCESS;
}

EFI_STATUS ParseGuidText(const CHAR16* Text, EFI_GUID* Guid) {
  if (Text == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINTN GroupDigits[] = {8, 4, 4, 4, 12};
  UINT8 Work[sizeof(EFI_GUID)];
  UINTN Position = 0;
  UINTN Filled = 0;
  // Left to right, so nothing past a terminator inside the 36 characters is read.
  for (UINTN Group = 0; Group < sizeof(GroupDigits) / sizeof(GroupDigits[0]); ++Group) {
    if (Group > 0) {
      if (Text[Position] != u'-') {
        return EFI_UNSUPPORTED;
      }
      ++Position;
    }
    const UINTN Digits = GroupDigits[Group];
    if (EfiIsError(
            ParseHexBytesText(Text + Position, Digits, Work + Filled, sizeof(Work) - Filled))) {
      return EFI_UNSUPPORTED;
    }
    Position += Digits;
    Filled += Digits / 2;
  }
  // Data1, Data2 and Data3 are little-endian numbers; Data4 stays in text order.
  SwapBytes(Work, 0, 3);
  SwapBytes(Work, 1, 2);
  SwapBytes(Work, 4, 5);
  SwapBytes(Work, 6, 7);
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
    if (!IsHexDigitCharacter(Text[Index])) {
      return EFI_UNSUPPORTED;
    }
  }
  for (UINTN Index = 0; Index < DigitCount / 2; ++Index) {
    Buffer[Index] = static_cast<UINT8>(HexDigitValue(Text[2 * Index]) << 4 |
                                       HexDigitValue(Text[2 * Index + 1]));
  }
  return EFI_SUCCESS;
}

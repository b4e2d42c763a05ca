#include "base/NumberParsing.h"

#include "base/TextLength.h"

namespace {

// A number as read, before anything is written: the length check comes first.
struct NumberReading {
  EFI_STATUS Status;
  UINTN Value;
  // Where the end pointer goes.
  UINTN EndIndex;
  // Every character before this index has been read and is not the terminator.
  UINTN StopIndex;
};

// Characters are read only below index MaximumTextLength, so no reading runs past what the
// length check itself would examine.
UINTN SkipBlanks(const CHAR16* Text, UINTN Index) {
  while (Index < MaximumTextLength && IsBlankCharacter(Text[Index])) {
    ++Index;
  }
  return Index;
}

UINTN SkipZeros(const CHAR16* Text, UINTN Index) {
  while (Index < MaximumTextLength && Text[Index] == u'0') {
    ++Index;
  }
  return Index;
}

UINTN Smaller(UINTN Left, UINTN Right) { return Left < Right ? Left : Right; }

UINTN DecimalDigitValue(CHAR16 Character) { return static_cast<UINTN>(Character - u'0'); }

// Hexadecimal digit values of the ASCII characters, NotHexDigit for the others: one lookup
// both tests and converts a digit.
constexpr UINT8 NotHexDigit = 0xFF;

struct HexDigitTable {
  UINT8 Values[128];
};

constexpr HexDigitTable MakeHexDigitTable() {
  HexDigitTable Table{};
  for (UINTN Character = 0; Character < 128; ++Character) {
    Table.Values[Character] = NotHexDigit;
  }
  for (UINT8 Digit = 0; Digit < 10; ++Digit) {
    Table.Values[u'0' + Digit] = Digit;
  }
  for (UINT8 Digit = 10; Digit < 16; ++Digit) {
    Table.Values[u'A' + Digit - 10] = Digit;
    Table.Values[u'a' + Digit - 10] = Digit;
  }
  return Table;
}

constexpr HexDigitTable HexDigits = MakeHexDigitTable();

UINTN HexDigitOrNone(CHAR16 Character) {
  return Character < 128 ? HexDigits.Values[Character] : NotHexDigit;
}

// True when the terminator lies at one of the indexes 0 to MaximumTextLength, as
// BoundedWideTextLength (Text, MaximumTextLength + 1) <= MaximumTextLength finds. The
// characters before Checked (at most MaximumTextLength) are known not to be the terminator,
// so only the rest is scanned; a number that ends its text costs one comparison.
bool TextLengthAccepted(const CHAR16* Text, UINTN Checked) {
  if (Text[Checked] == 0) {
    return true;
  }
  const UINTN Rest = MaximumTextLength + 1 - Checked;
  return BoundedWideTextLength(Text + Checked, Rest) < Rest;
}

// Blanks, then zeros, then decimal digits. Index is the first significant digit, so nineteen
// digits stay below 10^19 and cannot overflow; only later digits need the test. A text that
// starts with a significant digit, the usual case, has no blanks or zeros to skip.
NumberReading ReadDecimalText(const CHAR16* Text) {
  UINTN Index = 0;
  if (Text[0] < u'1' || Text[0] > u'9') {
    Index = SkipZeros(Text, SkipBlanks(Text, 0));
  }
  UINTN Number = 0;
  const UINTN UncheckedEnd = Smaller(Index + 19, MaximumTextLength);
  while (Index < UncheckedEnd && IsDecimalDigitCharacter(Text[Index])) {
    Number = Number * 10 + DecimalDigitValue(Text[Index]);
    ++Index;
  }
  if (Index == UncheckedEnd) {
    while (Index < MaximumTextLength && IsDecimalDigitCharacter(Text[Index])) {
      const UINTN Digit = DecimalDigitValue(Text[Index]);
      if (Number > (AllOnesValue - Digit) / 10) {
        return {EFI_UNSUPPORTED, AllOnesValue, Index, Index};
      }
      Number = Number * 10 + Digit;
      ++Index;
    }
  }
  return {EFI_SUCCESS, Number, Index, Index};
}

// Blanks, zeros, an optional x after a zero, then hexadecimal digits. Zeros after the prefix
// add nothing, so they are skipped too; sixteen significant digits always fit in 64 bits.
NumberReading ReadHexText(const CHAR16* Text) {
  UINTN Index = 0;
  const UINTN First = HexDigitOrNone(Text[0]);
  if (First == 0 || First == NotHexDigit) {
    const UINTN AfterBlanks = SkipBlanks(Text, 0);
    Index = SkipZeros(Text, AfterBlanks);
    if (Index < MaximumTextLength && (Text[Index] == u'x' || Text[Index] == u'X')) {
      if (Index == AfterBlanks) {
        // No 0 before the x, so it is no prefix: the number is 0 and nothing is consumed.
        return {EFI_SUCCESS, 0, 0, Index};
      }
      Index = SkipZeros(Text, Index + 1);
    }
  }
  UINTN Number = 0;
  UINTN Digit = 0;
  const UINTN UncheckedEnd = Smaller(Index + 16, MaximumTextLength);
  // Two digits a step halve the chain of dependent shifts; the second is read only after the
  // first proved to be a digit, so nothing past the terminator is read.
  UINTN High = 0;
  UINTN Low = 0;
  while (Index + 1 < UncheckedEnd && (High = HexDigitOrNone(Text[Index])) != NotHexDigit &&
         (Low = HexDigitOrNone(Text[Index + 1])) != NotHexDigit) {
    Number = Number * 256 + (High * 16 + Low);
    Index += 2;
  }
  while (Index < UncheckedEnd && (Digit = HexDigitOrNone(Text[Index])) != NotHexDigit) {
    Number = Number * 16 + Digit;
    ++Index;
  }
  if (Index == UncheckedEnd) {
    while (Index < MaximumTextLength && (Digit = HexDigitOrNone(Text[Index])) != NotHexDigit) {
      if (Number > (AllOnesValue - Digit) / 16) {
        return {EFI_UNSUPPORTED, AllOnesValue, Index, Index};
      }
      Number = Number * 16 + Digit;
      ++Index;
    }
  }
  return {EFI_SUCCESS, Number, Index, Index};
}

EFI_STATUS WriteReading(const CHAR16* Text, const NumberReading& Reading, const CHAR16** EndPointer,
                        UINTN* Value) {
  if (!TextLengthAccepted(Text, Reading.StopIndex)) {
    return EFI_INVALID_PARAMETER;
  }
  if (EndPointer != nullptr) {
    *EndPointer = Text + Reading.EndIndex;
  }
  *Value = Reading.Value;
  return Reading.Status;
}

}  // namespace

UINTN HexDigitValue(CHAR16 Character) {
  if (IsDecimalDigitCharacter(Character)) {
    return DecimalDigitValue(Character);
  }
  if (Character >= u'a' && Character <= u'z') {
    Character = static_cast<CHAR16>(Character - 0x20);
  }
  return static_cast<UINTN>(Character) - 55;
}

EFI_STATUS ParseDecimalText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value) {
  if (Text == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return WriteReading(Text, ReadDecimalText(Text), EndPointer, Value);
}

EFI_STATUS ParseHexText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value) {
  if (Text == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return WriteReading(Text, ReadHexText(Text), EndPointer, Value);
}

UINTN HexTextToValue(const CHAR16* Text) {
  // A null text or one over MaximumTextLength characters reads as 0, like a text without digits.
  UINTN Value = 0;
  ParseHexText(Text, nullptr, &Value);
  return Value;
}

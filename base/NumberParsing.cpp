#include "base/NumberParsing.h"

#include "base/NumberReading.h"
#include "base/TextLength.h"

namespace {

EFI_STATUS WriteReading(const CHAR16* Text, const NumberReading& Reading, const CHAR16** EndPointer,
                        UINTN* Value) {
  // Characters before StopIndex are known not to be the terminator, so the check can start there.
  if (!TextWithinMaximumLength(Text, Reading.StopIndex)) {
    return EFI_INVALID_PARAMETER;
  }
  if (EndPointer != nullptr) {
    *EndPointer = Text + Reading.EndIndex;
  }
  *Value = Reading.Value;
  // An overflow also gets here, with all ones already stored.
  return Reading.Status;
}

}  // namespace

UINTN HexDigitValue(CHAR16 Character) {
  if (IsDecimalDigitCharacter(Character)) {
    return number_reading::DecimalDigitValue(Character);
  }
  if (Character >= u'a' && Character <= u'z') {
    Character = static_cast<CHAR16>(Character - 0x20);
  }
  // 'A' is 65 and gives 10; 'f' is first folded to 'F', 70, and gives 15.
  return static_cast<UINTN>(Character) - 55;
}

namespace {

EFI_STATUS ParseWholeDecimalText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value) {
  if (Text == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return WriteReading(Text, ReadDecimalText(Text), EndPointer, Value);
}

EFI_STATUS ParseWholeHexText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value) {
  if (Text == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return WriteReading(Text, ReadHexText(Text), EndPointer, Value);
}

#if !defined(__OPTIMIZE_SIZE__)

// The usual text, a number that starts with a significant digit, is short enough not to
// overflow and ends the text, is read here without a call, so the host's reader needs no
// registers saved; any other text takes the whole reading. The image, built for size, always
// takes the whole reading.
EFI_STATUS Written(const CHAR16* Text, UINTN Index, UINTN Number, const CHAR16** EndPointer,
                   UINTN* Value) {
  if (EndPointer != nullptr) {
    *EndPointer = Text + Index;
  }
  *Value = Number;
  return EFI_SUCCESS;
}

// A number of more than nineteen digits, the first nineteen read into Number: the rest with
// the overflow test, then the length bound of the whole text.
__attribute__((noinline)) EFI_STATUS FinishLongDecimal(const CHAR16* Text, UINTN Number,
                                                       const CHAR16** EndPointer, UINTN* Value) {
  const number_reading::ReadingPoint Tail = number_reading::ReadDecimalTail(Text, 19, Number);
  const UINTN Index = number_reading::IndexOf(Tail);
  const NumberReading Reading = number_reading::Stopped(Tail)
                                    ? NumberReading{EFI_UNSUPPORTED, AllOnesValue, Index, Index}
                                    : NumberReading{EFI_SUCCESS, Tail.Value, Index, Index};
  return WriteReading(Text, Reading, EndPointer, Value);
}

#endif

}  // namespace

EFI_STATUS ParseDecimalText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value) {
#if !defined(__OPTIMIZE_SIZE__)
  // Nineteen digits stay below 10^19 and cannot overflow.
  if (Text != nullptr && Value != nullptr && Text[0] >= u'1' && Text[0] <= u'9') {
    UINTN Number = Text[0] - u'0';
    UINTN Index = 1;
    while (Index < 19 && IsDecimalDigitCharacter(Text[Index])) {
      Number = Number * 10 + (Text[Index] - u'0');
      ++Index;
    }
    if (Text[Index] == 0) {
      return Written(Text, Index, Number, EndPointer, Value);
    }
    if (Index == 19) {
      return FinishLongDecimal(Text, Number, EndPointer, Value);
    }
  }
#endif
  return ParseWholeDecimalText(Text, EndPointer, Value);
}

EFI_STATUS ParseHexText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value) {
#if !defined(__OPTIMIZE_SIZE__)
  // Zeros, an x after them and zeros after it, as the whole reading skips them (a few dozen
  // at most here), then up to sixteen significant digits, which always fit in 64 bits.
  constexpr UINTN MostZeros = 32;
  if (Text != nullptr && Value != nullptr) {
    UINTN Index = 0;
    if (Text[0] == u'0') {
      while (Index < MostZeros && Text[Index] == u'0') {
        ++Index;
      }
      if (Text[Index] == u'x' || Text[Index] == u'X') {
        ++Index;
        while (Index < 2 * MostZeros && Text[Index] == u'0') {
          ++Index;
        }
      }
    }
    const UINTN Significant = Index + 16;
    UINTN Number = 0;
    UINTN Digit = 0;
    while (Index < Significant &&
           (Digit = number_reading::HexDigitOrNone(Text[Index])) != number_reading::NotHexDigit) {
      Number = Number << 4 | Digit;
      ++Index;
    }
    if (Text[Index] == 0) {
      return Written(Text, Index, Number, EndPointer, Value);
    }
  }
#endif
  return ParseWholeHexText(Text, EndPointer, Value);
}
UINTN HexTextToValue(const CHAR16* Text) {
  // A null text or one over MaximumTextLength characters reads as 0, like a text without digits.
  UINTN Value = 0;
  ParseHexText(Text, nullptr, &Value);
  return Value;
}

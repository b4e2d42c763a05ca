/*
 * Reads numbers from wide text in two steps: a reader scans the digits into a NumberReading, then
 * WriteReading checks the text's length and only after that stores the results.
 */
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
  // The status can be dropped: a refusal leaves the 0 in place.
  ParseHexText(Text, nullptr, &Value);
  return Value;
}

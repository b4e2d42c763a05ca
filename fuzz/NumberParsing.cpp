// ParseDecimalText, ParseHexText and HexTextToValue against a plain reading of the same text,
// made step by step from the rules with 128-bit arithmetic: status, value and end position
// must agree for every input, and a refused text must leave value and end pointer untouched.
// Input: the text, one byte a character. Texts near the 1,000,000-character limit are left to
// the unit tests: at that size each run would take milliseconds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/NumberParsing.h"
#include "base/TextLength.h"
#include "fuzz/FuzzText.h"

namespace {

using fuzztext::Require;

struct Reading {
  EFI_STATUS Status;
  UINTN Value;
  size_t End;
};

bool IsDigitOf(CHAR16 Character, unsigned Base) {
  if (Character >= u'0' && Character <= u'9') {
    return true;
  }
  return Base == 16 &&
         ((Character >= u'a' && Character <= u'f') || (Character >= u'A' && Character <= u'F'));
}

unsigned ValueOf(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') {
    return Character - u'0';
  }
  if (Character >= u'a' && Character <= u'f') {
    return Character - u'a' + 10;
  }
  return Character - u'A' + 10;
}

// Length is the number of characters before the terminator (or the whole block when none).
Reading ReferenceReading(const CHAR16* Text, size_t Length, unsigned Base) {
  if (Length > MaximumTextLength) {
    return {EFI_INVALID_PARAMETER, 0, 0};
  }
  size_t Index = 0;
  while (Index < Length && (Text[Index] == u' ' || Text[Index] == u'\t')) {
    ++Index;
  }
  const size_t AfterBlanks = Index;
  while (Index < Length && Text[Index] == u'0') {
    ++Index;
  }
  if (Base == 16 && Index < Length && (Text[Index] == u'x' || Text[Index] == u'X')) {
    if (Index == AfterBlanks) {
      return {EFI_SUCCESS, 0, 0};
    }
    ++Index;
  }
  unsigned __int128 Number = 0;
  for (; Index < Length && IsDigitOf(Text[Index], Base); ++Index) {
    Number = Number * Base + ValueOf(Text[Index]);
    if (Number > AllOnesValue) {
      return {EFI_UNSUPPORTED, AllOnesValue, Index};
    }
  }
  return {EFI_SUCCESS, static_cast<UINTN>(Number), Index};
}

using ParseRoutine = EFI_STATUS (*)(const CHAR16*, const CHAR16**, UINTN*);

void CheckRoutine(ParseRoutine Parse, const CHAR16* Text, const Reading& Expected) {
  constexpr UINTN Marker = 0x5A5A5A5A5A5A5A5AULL;
  const CHAR16 Sentinel = 0;
  const CHAR16* End = &Sentinel;
  UINTN Value = Marker;
  Require(Parse(Text, &End, &Value) == Expected.Status, "status as the reference reading");
  if (Expected.Status == EFI_INVALID_PARAMETER) {
    Require(Value == Marker && End == &Sentinel, "a refused text writes nothing");
  } else {
    Require(Value == Expected.Value, "value as the reference reading");
    Require(End == Text + Expected.End, "end pointer as the reference reading");
  }
  Value = Marker;
  Require(Parse(Text, nullptr, &Value) == Expected.Status, "same status without end pointer");
  Require(Value == (Expected.Status == EFI_INVALID_PARAMETER ? Marker : Expected.Value),
          "same value without end pointer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::vector<CHAR16> Characters = fuzztext::CharactersOf(Data, Size);
  const size_t Length = Characters.size();
  const std::vector<CHAR16> Text = fuzztext::Terminated(Characters);

  const Reading Decimal = ReferenceReading(Text.data(), Length, 10);
  const Reading Hex = ReferenceReading(Text.data(), Length, 16);
  CheckRoutine(ParseDecimalText, Text.data(), Decimal);
  CheckRoutine(ParseHexText, Text.data(), Hex);
  Require(HexTextToValue(Text.data()) == (Hex.Status == EFI_INVALID_PARAMETER ? 0 : Hex.Value),
          "HexTextToValue gives what ParseHexText reads, 0 when refused");
  for (const CHAR16 Character : Characters) {
    if (IsDigitOf(Character, 16)) {
      Require(HexDigitValue(Character) == ValueOf(Character), "HexDigitValue");
    }
  }
  return 0;
}

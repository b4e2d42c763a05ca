#include "base/TextLength.h"

UINTN BoundedUnalignedWideTextLength(const UnalignedChar16* Text, UINTN Maximum) {
  // A maximum of 0 gives 0: no character may be examined.
  if (Text == nullptr || Maximum == 0 || WideCharacterCode(Text[0]) == 0) {
    return 0;
  }
  // On the host, four characters a step with one bound check; each is read only after the one
  // before it proved not to be the terminator, so nothing past the terminator is read.
  UINTN Index = 1;
#if !defined(__OPTIMIZE_SIZE__)
  for (; Maximum - Index >= 4; Index += 4) {
    if (WideCharacterCode(Text[Index]) == 0) {
      return Index;
    }
    if (WideCharacterCode(Text[Index + 1]) == 0) {
      return Index + 1;
    }
    if (WideCharacterCode(Text[Index + 2]) == 0) {
      return Index + 2;
    }
    if (WideCharacterCode(Text[Index + 3]) == 0) {
      return Index + 3;
    }
  }
#endif
  for (; Index < Maximum; ++Index) {
    if (WideCharacterCode(Text[Index]) == 0) {
      return Index;
    }
  }
  return Maximum;
}

UINTN BoundedWideTextLength(const CHAR16* Text, UINTN Maximum) {
  return BoundedUnalignedWideTextLength(UnalignedWideText(Text), Maximum);
}

UINTN BoundedNarrowTextLength(const CHAR8* Text) {
  if (Text == nullptr) {
    return 0;
  }
  // Inclusive bound: a terminator at index 1000000 returns 1000000, so 1000001 can only mean none
  // was found.
  for (UINTN Index = 0; Index <= MaximumTextLength; ++Index) {
    if (Text[Index] == 0) {
      return Index;
    }
  }
  return MaximumTextLength + 1;
}

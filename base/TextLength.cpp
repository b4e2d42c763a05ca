/*
 * Scans wide or narrow text for its terminator up to a bound; both wide routines share one
 * byte-wise scan.
 */
#include "base/TextLength.h"

UINTN BoundedUnalignedWideTextLength(const UnalignedChar16* Text, UINTN Maximum) {
  // A maximum of 0 gives 0: no character may be examined.
  if (Text == nullptr || Maximum == 0 || WideCharacterCode(Text[0]) == 0) {
    return 0;
  }
  // Character 0 was checked above.
  for (UINTN Index = 1; Index < Maximum; ++Index) {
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

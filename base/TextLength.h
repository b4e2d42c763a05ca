// Text lengths measured with an upper bound, so an unterminated text is never walked far.
#pragma once

#include "base/UnalignedText.h"
#include "firmware/EfiTypes.h"

// Longest text any text routine accepts, in characters.
inline constexpr UINTN MaximumTextLength = 1000000;

// These routines have C linkage so the image's map names them plainly for the simulator.

// Characters before the terminator, at most Maximum. A null text, or a maximum of 0, gives 0
// without reading any character.
extern "C" UINTN BoundedWideTextLength(const CHAR16* Text, UINTN Maximum);
// The same for text at any address.
UINTN BoundedUnalignedWideTextLength(const UnalignedChar16* Text, UINTN Maximum);

// Characters before the terminator, or MaximumTextLength + 1 when more than that precede it.
extern "C" UINTN BoundedNarrowTextLength(const CHAR8* Text);

// True when the terminator lies at most MaximumTextLength characters from Text, as
// BoundedWideTextLength (Text, MaximumTextLength + 1) <= MaximumTextLength finds. The first
// Known characters have been read and are not the terminator, so only the rest is scanned: a
// reader that stopped at the terminator pays one comparison.
inline bool TextWithinMaximumLength(const CHAR16* Text, UINTN Known) {
  if (Known > MaximumTextLength) {
    return false;
  }
  if (Text[Known] == 0) {
    return true;
  }
  const UINTN Rest = MaximumTextLength + 1 - Known;
  return BoundedWideTextLength(Text + Known, Rest) < Rest;
}

// The characters numbers are written with, and the value a reading that overflows gives: what
// the number readers (NumberReading.h) and their callers share. Inline, no state.
#pragma once

#include "firmware/EfiTypes.h"

inline constexpr UINTN AllOnesValue = ~static_cast<UINTN>(0);

// Only the space and the horizontal tab count as blanks.
constexpr bool IsBlankCharacter(CHAR16 Character) {
  return Character == u' ' || Character == u'\t';
}

constexpr bool IsDecimalDigitCharacter(CHAR16 Character) {
  return Character >= u'0' && Character <= u'9';
}

constexpr bool IsHexDigitCharacter(CHAR16 Character) {
  return IsDecimalDigitCharacter(Character) || (Character >= u'A' && Character <= u'F') ||
         (Character >= u'a' && Character <= u'f');
}

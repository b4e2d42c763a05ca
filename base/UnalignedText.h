// Wide text that may lie at any address. Device-path nodes are byte-packed, so a name or a
// serial number inside one can start at an odd address; such text is read byte by byte.
#pragma once

#include "firmware/EfiTypes.h"

// One UTF-16 code unit, low byte first, with no alignment of its own. Read it only through
// WideCharacterCode.
struct UnalignedChar16 {
  UINT8 Bytes[2];
};
static_assert(sizeof(UnalignedChar16) == 2 && alignof(UnalignedChar16) == 1);

constexpr CHAR16 WideCharacterCode(const UnalignedChar16& Character) {
  return static_cast<CHAR16>(Character.Bytes[0] | (Character.Bytes[1] << 8));
}

// The text at Address, which may be odd; the pointer type carries no alignment.
inline const UnalignedChar16* UnalignedWideText(const VOID* Address) {
  return static_cast<const UnalignedChar16*>(Address);
}

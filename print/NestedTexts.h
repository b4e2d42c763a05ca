// The texts of %g, %t and %r and the placeholders for null pointers. Each routine gives a
// narrow text, built in the call's work buffer by a nested format call or constant.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatItem.h"

inline constexpr CHAR8 NullStringPlaceholder[] = "<null string>";
inline constexpr CHAR8 NullGuidPlaceholder[] = "<null guid>";
inline constexpr CHAR8 NullTimePlaceholder[] = "<null time>";

// Address: where an EFI_GUID lies, or 0. It may lie at any alignment (device-path nodes are
// byte-packed), so its fields are read byte by byte.
const CHAR8* GuidText(UINTN Address, FormatWorkBuffer* Work);
// Address: where an EFI_TIME lies, or 0; read byte by byte for the same reason.
const CHAR8* TimeText(UINTN Address, FormatWorkBuffer* Work);
const CHAR8* StatusText(EFI_STATUS Status, FormatWorkBuffer* Work);

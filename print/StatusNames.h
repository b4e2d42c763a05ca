// Names of the status values, as %r prints them.
#pragma once

#include "firmware/EfiTypes.h"

inline constexpr UINTN StatusNameCount = 39;
// Rows 0 to 5: success and warnings 0 to 5. Rows 6 to 38: errors 1 to 33 (row 5 + error).
inline constexpr UINTN StatusNameFirstErrorRow = 6;
inline constexpr UINTN StatusNameLastError = 33;
inline constexpr UINTN StatusNameLastWarning = 5;

// Constant-initialized (constinit), though clang-tidy cannot see that from a declaration: the
// image holds it as absolute pointers, fixed up by base relocations.
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern constinit const CHAR8* const StatusNameTable[StatusNameCount];

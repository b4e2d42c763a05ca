// EFI_TIME, as the firmware's time services and the format engine's %t read it.
#pragma once

#include "firmware/EfiTypes.h"

struct EFI_TIME {
  UINT16 Year;  // 1900 to 9999
  UINT8 Month;  // 1 to 12
  UINT8 Day;    // 1 to 31
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;  // minutes from UTC, or 2047 when unspecified
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(__builtin_offsetof(EFI_TIME, Year) == 0);
static_assert(__builtin_offsetof(EFI_TIME, Month) == 2);
static_assert(__builtin_offsetof(EFI_TIME, Day) == 3);
static_assert(__builtin_offsetof(EFI_TIME, Hour) == 4);
static_assert(__builtin_offsetof(EFI_TIME, Minute) == 5);
static_assert(__builtin_offsetof(EFI_TIME, Second) == 6);
static_assert(__builtin_offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(__builtin_offsetof(EFI_TIME, TimeZone) == 12);
static_assert(__builtin_offsetof(EFI_TIME, Daylight) == 14);

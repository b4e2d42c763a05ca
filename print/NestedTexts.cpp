/*
 * Turns a GUID, a time or a status value into narrow text. A null address or a status with a name
 * yields a constant string; anything else is built in the caller's work buffer, so such a result
 * lasts only until that buffer is written again. Multi-byte fields are assembled from single
 * bytes, lowest first, which keeps the reads valid at any alignment.
 */
#include "print/NestedTexts.h"

#include "firmware/EfiTime.h"
#include "print/Format.h"
#include "print/StatusNames.h"

namespace {

UINT16 ReadUint16(const UINT8* Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }

UINT32 ReadUint32(const UINT8* Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

// Digits hexadecimal digits of Value, most significant first, zero-padded.
CHAR8* PutHexadecimal(CHAR8* To, UINT64 Value, UINTN Digits) {
  // Fills from the last place backwards, since the lowest four bits come off first: 0x12 in 4
  // digits gives "0012".
  for (UINTN Index = Digits; Index > 0; --Index) {
    To[Index - 1] = FormatDigitTable[Value & 0xF];
    Value >>= 4;
  }
  return To + Digits;
}

}  // namespace

// The text of "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" over Data1, Data2, Data3 and
// the eight Data4 bytes. Every field has exactly its width, so the 36 characters are written
// directly rather than by a nested format call (the GuidText test holds the two equal).
const CHAR8* GuidText(UINTN Address, FormatWorkBuffer* Work) {
  if (Address == 0) {
    return NullGuidPlaceholder;
  }
  const UINT8* Guid = PointerFromSlot<UINT8>(Address);
  const UINT8* Data4 = Guid + __builtin_offsetof(EFI_GUID, Data4);
  CHAR8* To = PutHexadecimal(Work->Characters, ReadUint32(Guid), 8);
  *To++ = '-';
  To = PutHexadecimal(To, ReadUint16(Guid + __builtin_offsetof(EFI_GUID, Data2)), 4);
  *To++ = '-';
  To = PutHexadecimal(To, ReadUint16(Guid + __builtin_offsetof(EFI_GUID, Data3)), 4);
  *To++ = '-';
  // These two bytes print in memory order, so the first becomes the high half: 0x12, 0x34 give
  // "1234", where ReadUint16 would give "3412".
  To = PutHexadecimal(To, static_cast<UINT64>(Data4[0]) << 8 | Data4[1], 4);
  *To++ = '-';
  for (UINTN Index = 2; Index < 8; ++Index) {
    To = PutHexadecimal(To, Data4[Index], 2);
  }
  *To = 0;
  return Work->Characters;
}

const CHAR8* TimeText(UINTN Address, FormatWorkBuffer* Work) {
  if (Address == 0) {
    return NullTimePlaceholder;
  }
  const UINT8* Time = PointerFromSlot<UINT8>(Address);
  FormatWithFlags(
      Work->Characters, FormatWorkBufferSize, 0, "%02d/%02d/%04d  %02d:%02d",
      Time[__builtin_offsetof(EFI_TIME, Month)], Time[__builtin_offsetof(EFI_TIME, Day)],
      ReadUint16(Time + __builtin_offsetof(EFI_TIME, Year)),
      Time[__builtin_offsetof(EFI_TIME, Hour)], Time[__builtin_offsetof(EFI_TIME, Minute)]);
  return Work->Characters;
}

const CHAR8* StatusText(EFI_STATUS Status, FormatWorkBuffer* Work) {
  if (EfiIsError(Status)) {
    // Without the error bit the error number is left: 1 selects row 6 - 1 + 1 = 6, and 33 selects
    // row 38. Number 0 or one above 33 falls through to the hexadecimal text.
    const UINTN Error = Status & ~EfiErrorBit;
    if (Error >= 1 && Error <= StatusNameLastError) {
      return StatusNameTable[StatusNameFirstErrorRow - 1 + Error];
    }
  } else if (Status <= StatusNameLastWarning) {
    return StatusNameTable[Status];
  }
  FormatWithFlags(Work->Characters, FormatWorkBufferSize, 0, "%08X", Status);
  return Work->Characters;
}

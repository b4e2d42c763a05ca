#include "print/NestedTexts.h"

#include "print/Format.h"
#include "print/StatusNames.h"

namespace {

UINT16 ReadUint16(const UINT8* Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }

UINT32 ReadUint32(const UINT8* Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

}  // namespace

const CHAR8* GuidText(UINTN Address, FormatWorkBuffer* Work) {
  if (Address == 0) {
    return NullGuidPlaceholder;
  }
  const UINT8* Guid = PointerFromSlot<UINT8>(Address);
  FormatWithFlags(Work->Characters, FormatWorkBufferSize, 0,
                  "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", ReadUint32(Guid),
                  ReadUint16(Guid + 4), ReadUint16(Guid + 6), Guid[8], Guid[9], Guid[10], Guid[11],
                  Guid[12], Guid[13], Guid[14], Guid[15]);
  return Work->Characters;
}

const CHAR8* TimeText(UINTN Address, FormatWorkBuffer* Work) {
  if (Address == 0) {
    return NullTimePlaceholder;
  }
  const UINT8* Time = PointerFromSlot<UINT8>(Address);
  FormatWithFlags(Work->Characters, FormatWorkBufferSize, 0, "%02d/%02d/%04d  %02d:%02d", Time[2],
                  Time[3], ReadUint16(Time), Time[4], Time[5]);
  return Work->Characters;
}

const CHAR8* StatusText(EFI_STATUS Status, FormatWorkBuffer* Work) {
  if (EfiIsError(Status)) {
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

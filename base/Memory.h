// Copy and fill routines for the pool, the codec and the parsers. In the image the compiler's
// memcpy, memmove and memset calls resolve to these as well.
#pragma once

#include "firmware/EfiTypes.h"

// Overlap-safe copy; returns Destination.
VOID* CopyBytes(VOID* Destination, const VOID* Source, UINTN Count);
// Returns Buffer.
VOID* ZeroBytes(VOID* Buffer, UINTN Count);
VOID* FillBytes(VOID* Buffer, UINTN Count, UINT8 Value);
// Counts are in elements; Buffer needs no particular alignment.
VOID* FillWords32(VOID* Buffer, UINTN Count, UINT32 Value);
VOID* FillWords64(VOID* Buffer, UINTN Count, UINT64 Value);

// Second byte fill: single bytes up to a 4-byte-aligned address, then 4-byte units, then the
// rest. Two argument orders for callers of either convention.
VOID* FillBytesValueFirst(VOID* Buffer, UINT8 Value, UINTN Count);
VOID* FillBytesCountFirst(VOID* Buffer, UINTN Count, UINT8 Value);

// Second overlap-safe copy that moves 8-byte units when the buffers are 8 or more bytes apart.
VOID* CopyBytesInWords(VOID* Destination, const VOID* Source, UINTN Count);

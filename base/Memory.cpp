/*
 * Copies and fills raw memory with plain loops, keeping no state, and hands the destination
 * pointer back. Both overlap-safe copies ask ForwardCopyIsSafe for a direction: ascending when no
 * unread source byte can be overwritten, otherwise descending. CopyBytes descends byte by byte,
 * while CopyBytesInWords can descend in 8-byte units. Wide loads and stores go through the
 * unaligned, alias-safe types, so any address will do.
 */
#include "base/Memory.h"

namespace {

// Unaligned, alias-safe access to 4- and 8-byte units.
typedef UINT32 __attribute__((aligned(1), may_alias)) UnalignedUint32;
typedef UINT64 __attribute__((aligned(1), may_alias)) UnalignedUint64;

UINTN AddressOf(const VOID* Pointer) { return reinterpret_cast<UINTN>(Pointer); }

// True when a forward copy cannot overwrite source bytes before they are read.
bool ForwardCopyIsSafe(const UINT8* Destination, const UINT8* Source, UINTN Count) {
  // With Source at 0x100 and Count 8 the last source byte is 0x107, so Destination 0x108 copies
  // forward and 0x107 does not.
  return AddressOf(Source) >= AddressOf(Destination) ||
         AddressOf(Source) + (Count - 1) < AddressOf(Destination);
}

VOID CopyForwardInWords(UINT8* Destination, const UINT8* Source, UINTN Count) {
  // Each unit is loaded whole before it is stored. With Destination below Source the store ends
  // before the next unit to load, so even a distance of 1 is handled.
  for (; Count >= 8; Count -= 8, Destination += 8, Source += 8) {
    *reinterpret_cast<UnalignedUint64*>(Destination) =
        *reinterpret_cast<const UnalignedUint64*>(Source);
  }
  for (; Count > 0; --Count) {
    *Destination++ = *Source++;
  }
}

VOID CopyBackwardBytes(UINT8* Destination, const UINT8* Source, UINTN Count) {
  while (Count > 0) {
    --Count;
    Destination[Count] = Source[Count];
  }
}

}  // namespace

VOID* CopyBytes(VOID* Destination, const VOID* Source, UINTN Count) {
  auto* To = static_cast<UINT8*>(Destination);
  const auto* From = static_cast<const UINT8*>(Source);
  // A zero Count must leave here, because ForwardCopyIsSafe computes Count - 1, which would wrap.
  if (Count == 0 || To == From) {
    return Destination;
  }
  if (ForwardCopyIsSafe(To, From, Count)) {
    CopyForwardInWords(To, From, Count);
  } else {
    CopyBackwardBytes(To, From, Count);
  }
  return Destination;
}

VOID* ZeroBytes(VOID* Buffer, UINTN Count) {
  auto* To = static_cast<UINT8*>(Buffer);
  for (; Count >= 8; Count -= 8, To += 8) {
    *reinterpret_cast<UnalignedUint64*>(To) = 0;
  }
  for (; Count > 0; --Count) {
    *To++ = 0;
  }
  return Buffer;
}

VOID* FillBytes(VOID* Buffer, UINTN Count, UINT8 Value) {
  auto* To = static_cast<UINT8*>(Buffer);
  for (UINTN Index = 0; Index < Count; ++Index) {
    To[Index] = Value;
  }
  return Buffer;
}

VOID* FillWords32(VOID* Buffer, UINTN Count, UINT32 Value) {
  auto* To = static_cast<UnalignedUint32*>(Buffer);
  for (UINTN Index = 0; Index < Count; ++Index) {
    To[Index] = Value;
  }
  return Buffer;
}

VOID* FillWords64(VOID* Buffer, UINTN Count, UINT64 Value) {
  auto* To = static_cast<UnalignedUint64*>(Buffer);
  for (UINTN Index = 0; Index < Count; ++Index) {
    To[Index] = Value;
  }
  return Buffer;
}

VOID* FillBytesCountFirst(VOID* Buffer, UINTN Count, UINT8 Value) {
  auto* To = static_cast<UINT8*>(Buffer);
  // At address 0x1001 with Count 10, three single bytes reach 0x1004, one 4-byte unit follows, and
  // the last loop writes the remaining three.
  for (; Count > 0 && (AddressOf(To) & 3) != 0; --Count) {
    *To++ = Value;
  }
  // The product repeats the byte in all four positions: 0xAB gives 0xABABABAB.
  const UINT32 Word = Value * 0x01010101U;
  for (; Count >= 4; Count -= 4, To += 4) {
    *reinterpret_cast<UnalignedUint32*>(To) = Word;
  }
  for (; Count > 0; --Count) {
    *To++ = Value;
  }
  return Buffer;
}

VOID* FillBytesValueFirst(VOID* Buffer, UINT8 Value, UINTN Count) {
  return FillBytesCountFirst(Buffer, Count, Value);
}

VOID* CopyBytesInWords(VOID* Destination, const VOID* Source, UINTN Count) {
  auto* To = static_cast<UINT8*>(Destination);
  const auto* From = static_cast<const UINT8*>(Source);
  if (Count == 0 || To == From) {
    return Destination;
  }
  // The smaller address is taken from the larger, so the unsigned difference cannot wrap.
  const UINTN Distance = AddressOf(To) > AddressOf(From) ? AddressOf(To) - AddressOf(From)
                                                         : AddressOf(From) - AddressOf(To);
  const bool Forward = ForwardCopyIsSafe(To, From, Count);
  if (Count < 8 || Distance < 8) {
    if (Forward) {
      for (UINTN Index = 0; Index < Count; ++Index) {
        To[Index] = From[Index];
      }
    } else {
      CopyBackwardBytes(To, From, Count);
    }
    return Destination;
  }
  if (Forward) {
    // With equal misalignment, single bytes first bring both to an 8-byte boundary.
    if ((AddressOf(To) & 7) == (AddressOf(From) & 7)) {
      for (; Count > 0 && (AddressOf(To) & 7) != 0; --Count) {
        *To++ = *From++;
      }
    }
    CopyForwardInWords(To, From, Count);
    return Destination;
  }
  // Backward: units from the end, so bytes not yet read are never overwritten.
  for (; Count >= 8; Count -= 8) {
    *reinterpret_cast<UnalignedUint64*>(To + Count - 8) =
        *reinterpret_cast<const UnalignedUint64*>(From + Count - 8);
  }
  // What is left lies at the start of both buffers: for Count 20 the units moved bytes 12 to 19,
  // then 4 to 11, leaving 0 to 3.
  CopyBackwardBytes(To, From, Count);
  return Destination;
}

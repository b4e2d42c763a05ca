// The direct writer's parts, and the writer of a literal that a build for speed inlines at
// each call site: every step of the literal is then a constant, so the text is written as
// straight-line code, as a compiled format is.
#pragma once

#include "base/TextLength.h"
#include "base/UnalignedText.h"
#include "firmware/EfiTypes.h"
#include "print/FormatArguments.h"
#include "print/FormatCheck.h"
#include "print/FormatDirect.h"
#include "print/FormatItem.h"

// On the host, built for speed, each literal gets its own inline writer; the image, built for
// size, runs every literal through the one WriteDirectFormat.
#if defined(__OPTIMIZE_SIZE__)
#define DIRECT_WRITER_INLINE inline
#define DIRECT_WRITER_COMPILED 0
#else
#define DIRECT_WRITER_INLINE __attribute__((always_inline)) inline
#define DIRECT_WRITER_COMPILED 1
#endif

namespace DirectFormatting {

// 10^0 to 10^19.
inline constexpr struct PowerOfTenTable {
  UINT64 Power[20];
  constexpr PowerOfTenTable() : Power() {
    UINT64 Value = 1;
    for (UINTN Index = 0; Index < 20; ++Index) {
      Power[Index] = Value;
      Value *= 10;
    }
  }
} PowersOfTen;

// Decimal digits of Value, at least one: the bit length gives the count or one less (1233 /
// 4096 is just above log10(2)), one comparison tells which.
DIRECT_WRITER_INLINE UINTN DecimalDigitCount(UINT64 Value) {
  const UINT64 Odd = Value | 1;  // powers of ten from 10 up are even, so the count is the same
  const auto Bits = static_cast<UINTN>(64 - __builtin_clzll(Odd));
  const UINTN Guess = (Bits * 1233) >> 12;
  return Guess + (Odd >= PowersOfTen.Power[Guess] ? 1 : 0);
}

DIRECT_WRITER_INLINE UINTN HexadecimalDigitCount(UINT64 Value) {
  return (64 - static_cast<UINTN>(__builtin_clzll(Value | 1)) + 3) / 4;
}

// Count digits of Value, most significant first, from To; returns the position after them.
// Values below 2^32 take 32-bit arithmetic: a shorter chain of multiplications for the
// divisions by 100.
template <typename Unsigned>
DIRECT_WRITER_INLINE CHAR16* PutDecimal(CHAR16* To, Unsigned Value, UINTN Count) {
  CHAR16* Digit = To + Count;
  while (Value >= 100) {
    const Unsigned Rest = Value / 100;
    const UINTN Pair = 2 * static_cast<UINTN>(Value - Rest * 100);
    Digit -= 2;
    Digit[0] = static_cast<CHAR16>(FormatDigitPairs.Pair[Pair]);
    Digit[1] = static_cast<CHAR16>(FormatDigitPairs.Pair[Pair + 1]);
    Value = Rest;
  }
  if (Value >= 10) {
    Digit[-2] = static_cast<CHAR16>(FormatDigitPairs.Pair[2 * Value]);
    Digit[-1] = static_cast<CHAR16>(FormatDigitPairs.Pair[2 * Value + 1]);
  } else {
    Digit[-1] = static_cast<CHAR16>(u'0' + Value);
  }
  return To + Count;
}

DIRECT_WRITER_INLINE CHAR16* PutDigitPair(CHAR16* To, UINTN Pair) {
  To[0] = static_cast<CHAR16>(FormatDigitPairs.Pair[2 * Pair]);
  To[1] = static_cast<CHAR16>(FormatDigitPairs.Pair[2 * Pair + 1]);
  return To + 2;
}

// Numbers below 1000, the most common in node texts (bytes of addresses, ports, functions),
// take neither a digit count nor a loop.
DIRECT_WRITER_INLINE CHAR16* PutDecimalNumber(CHAR16* To, UINT64 Value) {
  if (Value < 10) {
    *To = static_cast<CHAR16>(u'0' + Value);
    return To + 1;
  }
  if (Value < 100) {
    return PutDigitPair(To, static_cast<UINTN>(Value));
  }
  if (Value < 1000) {
    const auto Hundreds = static_cast<UINTN>(Value / 100);
    *To = static_cast<CHAR16>(u'0' + Hundreds);
    return PutDigitPair(To + 1, static_cast<UINTN>(Value) - Hundreds * 100);
  }
  const UINTN Count = DecimalDigitCount(Value);
  return Value <= 0xFFFFFFFF ? PutDecimal(To, static_cast<UINT32>(Value), Count)
                             : PutDecimal(To, Value, Count);
}

// Digits of Value padded to Width, with zeros or spaces.
DIRECT_WRITER_INLINE CHAR16* PutHexadecimalNumber(CHAR16* To, UINT64 Value, UINTN Width,
                                                  CHAR16 Pad) {
  const UINTN Count = HexadecimalDigitCount(Value);
  for (; Width > Count; --Width) {
    *To++ = Pad;
  }
  for (UINTN Index = Count; Index > 0; --Index) {
    To[Index - 1] = static_cast<CHAR16>(FormatDigitTable[Value & 0xF]);
    Value >>= 4;
  }
  return To + Count;
}

// One directive's value, as WriteDirectFormat writes it; false when a text is null or does
// not fit TextRoom.
DIRECT_WRITER_INLINE bool PutDirectValue(CHAR16*& To, UINTN& TextRoom, const DirectPiece& Piece,
                                         UINT64 Slot) {
  const bool Long = Piece.Long;
  switch (Piece.Conversion) {
    case u'x':
      To = PutHexadecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot), Piece.Width,
                                Piece.Zeros ? u'0' : u' ');
      return true;
    case u'X':
      To = PutHexadecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot), Piece.Width, u'0');
      return true;
    case u'p':
      To = PutHexadecimalNumber(To, Slot, Piece.Width, u'0');
      return true;
    case u'd': {
      const INT64 Signed = Long ? static_cast<INT64>(Slot) : static_cast<INT32>(Slot);
      if (Signed < 0) {
        *To++ = u'-';
      }
      // Negation modulo 2^64 gives the most negative value its magnitude, 2^63.
      To = PutDecimalNumber(
          To, Signed < 0 ? 0 - static_cast<UINT64>(Signed) : static_cast<UINT64>(Signed));
      return true;
    }
    case u'u':
      To = PutDecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot));
      return true;
    case u'c':
      // A zero character is an empty text padded to its count of 1.
      *To++ = static_cast<CHAR16>(Slot) != 0 ? static_cast<CHAR16>(Slot) : u' ';
      return true;
    case u'a': {
      const CHAR8* From = PointerFromSlot<CHAR8>(Slot);
      if (From == nullptr) {
        return false;
      }
      for (; *From != 0; ++From) {
        if (TextRoom-- == 0) {
          return false;
        }
        *To++ = FormatCharacterCode(*From);
      }
      return true;
    }
    default: {  // %s and %S: the text may lie at any address, as inside a packed node
      const UnalignedChar16* From = PointerFromSlot<UnalignedChar16>(Slot);
      if (From == nullptr) {
        return false;
      }
      for (CHAR16 Code = 0; (Code = WideCharacterCode(*From)) != 0; ++From) {
        if (TextRoom-- == 0) {
          return false;
        }
        *To++ = Code;
      }
      return true;
    }
  }
}

DIRECT_WRITER_INLINE CHAR16* PutDirectRun(CHAR16* To, const CHAR16* Text,
                                          const DirectPiece& Piece) {
  for (UINTN Index = 0; Index < Piece.RunLength; ++Index) {
    To[Index] = Text[Piece.RunStart + Index];
  }
  return To + Piece.RunLength;
}

}  // namespace DirectFormatting

// WriteDirectFormat for a checked literal with its values, each step a constant where the
// call is inlined: the same text, result and refusals. Format.DirectFixed is not
// NotDirectFormat.
template <typename... Args>
DIRECT_WRITER_INLINE UINTN WriteDirectValues(CHAR16* Buffer, UINTN Size,
                                             const WideFormatText<Args...>& Format,
                                             Args... Values) {
  using namespace DirectFormatting;
  const UINTN Fixed = Format.DirectFixed;
  if (Size <= Fixed || Size > MaximumTextLength) {
    return DirectFormatNotWritten;
  }
  UINTN TextRoom = Size - 1 - Fixed;
  CHAR16* To = Buffer;
  UINTN Piece = 0;
  bool Written = true;
  ((Written = Written && PutDirectValue(To = PutDirectRun(To, Format.Text, Format.Pieces[Piece]),
                                        TextRoom, Format.Pieces[Piece], ToFormatSlot(Values)),
    ++Piece),
   ...);
  if (!Written) {
    return DirectFormatNotWritten;
  }
  To = PutDirectRun(To, Format.Text, Format.Pieces[Piece]);
  *To = 0;
  return static_cast<UINTN>(To - Buffer);
}

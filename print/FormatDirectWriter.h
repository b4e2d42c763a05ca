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
#include "print/NestedTexts.h"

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
template <typename OutputChar, typename Unsigned>
DIRECT_WRITER_INLINE OutputChar* PutDecimal(OutputChar* To, Unsigned Value, UINTN Count) {
  OutputChar* Digit = To + Count;
  while (Value >= 100) {
    const Unsigned Rest = Value / 100;
    const UINTN Pair = 2 * static_cast<UINTN>(Value - Rest * 100);
    Digit -= 2;
    Digit[0] = static_cast<OutputChar>(FormatDigitPairs.Pair[Pair]);
    Digit[1] = static_cast<OutputChar>(FormatDigitPairs.Pair[Pair + 1]);
    Value = Rest;
  }
  if (Value >= 10) {
    Digit[-2] = static_cast<OutputChar>(FormatDigitPairs.Pair[2 * Value]);
    Digit[-1] = static_cast<OutputChar>(FormatDigitPairs.Pair[2 * Value + 1]);
  } else {
    Digit[-1] = static_cast<OutputChar>(u'0' + Value);
  }
  return To + Count;
}

template <typename OutputChar>
DIRECT_WRITER_INLINE OutputChar* PutDigitPair(OutputChar* To, UINTN Pair) {
  To[0] = static_cast<OutputChar>(FormatDigitPairs.Pair[2 * Pair]);
  To[1] = static_cast<OutputChar>(FormatDigitPairs.Pair[2 * Pair + 1]);
  return To + 2;
}

// Numbers below 1000, the most common in node texts (bytes of addresses, ports, functions),
// take neither a digit count nor a loop where speed counts; the image keeps one loop.
template <typename OutputChar>
DIRECT_WRITER_INLINE OutputChar* PutDecimalNumber(OutputChar* To, UINT64 Value) {
#if DIRECT_WRITER_COMPILED
  if (Value < 10) {
    *To = static_cast<OutputChar>(u'0' + Value);
    return To + 1;
  }
  if (Value < 100) {
    return PutDigitPair(To, static_cast<UINTN>(Value));
  }
  if (Value < 1000) {
    const auto Hundreds = static_cast<UINTN>(Value / 100);
    *To = static_cast<OutputChar>(u'0' + Hundreds);
    return PutDigitPair(To + 1, static_cast<UINTN>(Value) - Hundreds * 100);
  }
  const UINTN Count = DecimalDigitCount(Value);
  return Value <= 0xFFFFFFFF ? PutDecimal(To, static_cast<UINT32>(Value), Count)
                             : PutDecimal(To, Value, Count);
#else
  return PutDecimal(To, Value, DecimalDigitCount(Value));
#endif
}

// Digits of Value padded to Width, with zeros or spaces.
template <typename OutputChar>
DIRECT_WRITER_INLINE OutputChar* PutHexadecimalNumber(OutputChar* To, UINT64 Value, UINTN Width,
                                                      CHAR16 Pad) {
  const UINTN Count = HexadecimalDigitCount(Value);
  for (; Width > Count; --Width) {
    *To++ = static_cast<OutputChar>(Pad);
  }
  for (UINTN Index = Count; Index > 0; --Index) {
    To[Index - 1] = static_cast<OutputChar>(FormatDigitTable[Value & 0xF]);
    Value >>= 4;
  }
  return To + Count;
}

// A number, character or GUID directive's value (%x %X %p %d %u %c %g).
template <typename OutputChar>
DIRECT_WRITER_INLINE OutputChar* PutDirectNumber(OutputChar* To, const DirectPiece& Piece,
                                                 UINT64 Slot) {
  const bool Long = Piece.Long;
  switch (Piece.Conversion) {
    case u'x':
      return PutHexadecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot), Piece.Width,
                                  Piece.Zeros ? u'0' : u' ');
    case u'X':
      return PutHexadecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot), Piece.Width, u'0');
    case u'p':
      return PutHexadecimalNumber(To, Slot, Piece.Width, u'0');
    case u'd': {
      const INT64 Signed = Long ? static_cast<INT64>(Slot) : static_cast<INT32>(Slot);
      if (Signed < 0) {
        *To++ = static_cast<OutputChar>(u'-');
      }
      // Negation modulo 2^64 gives the most negative value its magnitude, 2^63.
      return PutDecimalNumber(
          To, Signed < 0 ? 0 - static_cast<UINT64>(Signed) : static_cast<UINT64>(Signed));
    }
    case u'u':
      return PutDecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot));
    case u'g': {
      FormatWorkBuffer Work;
      for (const CHAR8* From = GuidText(Slot, &Work); *From != 0; ++From) {
        *To++ = static_cast<OutputChar>(*From);
      }
      return To;
    }
    default: {  // %c: a zero character is an empty text padded to its count of 1
      const auto Character = static_cast<CHAR16>(Slot);
      *To++ = static_cast<OutputChar>(Character != 0 ? Character : u' ');
      return To;
    }
  }
}

// The characters of a text (%a, or %s and %S at any address, as inside a packed node); false
// when it is null or does not fit TextRoom.
template <typename OutputChar, typename TextChar>
DIRECT_WRITER_INLINE bool PutDirectText(OutputChar*& To, UINTN& TextRoom, const TextChar* From) {
  if (From == nullptr) {
    return false;
  }
  for (CHAR16 Code = 0; (Code = FormatCharacterCode(*From)) != 0; ++From) {
    if (TextRoom-- == 0) {
      return false;
    }
    *To++ = static_cast<OutputChar>(Code);
  }
  return true;
}

// One directive's value, as WriteDirectFormat writes it; false when a text is null or does
// not fit TextRoom.
template <typename OutputChar>
DIRECT_WRITER_INLINE bool PutDirectValue(OutputChar*& To, UINTN& TextRoom, const DirectPiece& Piece,
                                         UINT64 Slot) {
  switch (Piece.Conversion) {
    case u'a':
      return PutDirectText(To, TextRoom, PointerFromSlot<CHAR8>(Slot));
    case u's':
    case u'S':
      return PutDirectText(To, TextRoom, PointerFromSlot<UnalignedChar16>(Slot));
    default:
      To = PutDirectNumber(To, Piece, Slot);
      return true;
  }
}

// The same for an argument of a checked literal: the check let a text conversion take only a
// text of its width or null, so the argument's type leaves one way for each conversion.
template <typename OutputChar, typename T>
DIRECT_WRITER_INLINE bool PutDirectArgument(OutputChar*& To, UINTN& TextRoom,
                                            const DirectPiece& Piece, T Value) {
  constexpr FormatSlotKind Kind = FormatSlotKindOf<T>();
  const bool Text =
      Piece.Conversion == u'a' || Piece.Conversion == u's' || Piece.Conversion == u'S';
  if constexpr (Kind == FormatSlotKind::NarrowText) {
    if (Text) {
      return PutDirectText(To, TextRoom, reinterpret_cast<const CHAR8*>(Value));
    }
  } else if constexpr (Kind == FormatSlotKind::WideText) {
    if (Text) {
      return PutDirectText(To, TextRoom, UnalignedWideText(Value));
    }
  } else if constexpr (Kind == FormatSlotKind::NullPointer) {
    if (Text) {
      return false;  // the placeholder is the engine's
    }
  }
  To = PutDirectNumber(To, Piece, ToFormatSlot(Value));
  return true;
}

template <typename OutputChar, typename FormatChar>
DIRECT_WRITER_INLINE OutputChar* PutDirectRun(OutputChar* To, const FormatChar* Text,
                                              const DirectPiece& Piece) {
  for (UINTN Index = 0; Index < Piece.RunLength; ++Index) {
    To[Index] = static_cast<OutputChar>(FormatCharacterCode(Text[Piece.RunStart + Index]));
  }
  return To + Piece.RunLength;
}

}  // namespace DirectFormatting

#if DIRECT_WRITER_COMPILED
// WriteDirectFormat for a checked literal with its values, into CHAR16 or CHAR8 output (wide
// text then keeps its low 8 bits, as the engine's narrow output does), each step a constant
// where the call is inlined: the same text, result and refusals. Format.DirectFixed is not
// NotDirectFormat.
template <typename OutputChar, typename FormatChar, typename... Args>
DIRECT_WRITER_INLINE UINTN WriteDirectValues(OutputChar* Buffer, UINTN Size,
                                             const CheckedFormat<FormatChar, Args...>& Format,
                                             Args... Values) {
  using namespace DirectFormatting;
  const UINTN Fixed = Format.DirectFixed;
  if (Size <= Fixed || Size > MaximumTextLength) {
    return DirectFormatNotWritten;
  }
  UINTN TextRoom = Size - 1 - Fixed;
  OutputChar* To = Buffer;
  UINTN Piece = 0;
  bool Written = true;
  ((Written = Written && PutDirectArgument(To = PutDirectRun(To, Format.Text, Format.Pieces[Piece]),
                                           TextRoom, Format.Pieces[Piece], Values),
    ++Piece),
   ...);
  if (!Written) {
    return DirectFormatNotWritten;
  }
  To = PutDirectRun(To, Format.Text, Format.Pieces[Piece]);
  *To = 0;
  return static_cast<UINTN>(To - Buffer);
}
#endif

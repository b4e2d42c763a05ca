#include "print/FormatDirect.h"

#include "base/TextLength.h"
#include "base/UnalignedText.h"
#include "print/FormatArguments.h"
#include "print/FormatItem.h"

namespace {

// 10^0 to 10^19.
constexpr struct PowerOfTenTable {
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
UINTN DecimalDigitCount(UINT64 Value) {
  const UINT64 Odd = Value | 1;  // powers of ten from 10 up are even, so the count is the same
  const auto Bits = static_cast<UINTN>(64 - __builtin_clzll(Odd));
  const UINTN Guess = (Bits * 1233) >> 12;
  return Guess + (Odd >= PowersOfTen.Power[Guess] ? 1 : 0);
}

UINTN HexadecimalDigitCount(UINT64 Value) {
  return (64 - static_cast<UINTN>(__builtin_clzll(Value | 1)) + 3) / 4;
}

// Count digits of Value, most significant first, from To; returns the position after them.
// Values below 2^32 take 32-bit arithmetic: a shorter chain of multiplications for the
// divisions by 100.
template <typename Unsigned>
CHAR16* PutDecimal(CHAR16* To, Unsigned Value, UINTN Count) {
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

CHAR16* PutDecimalNumber(CHAR16* To, UINT64 Value) {
  const UINTN Count = DecimalDigitCount(Value);
  return Value <= 0xFFFFFFFF ? PutDecimal(To, static_cast<UINT32>(Value), Count)
                             : PutDecimal(To, Value, Count);
}

// Digits of Value padded to Width, with zeros or spaces.
CHAR16* PutHexadecimalNumber(CHAR16* To, UINT64 Value, UINTN Width, CHAR16 Pad) {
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

}  // namespace

UINTN WriteDirectFormat(CHAR16* Buffer, UINTN Size, const CHAR16* Format, UINTN Fixed,
                        const UINT64* Slots) {
  if (Buffer == nullptr || Size <= Fixed || Size > MaximumTextLength) {
    return DirectFormatNotWritten;
  }
  // Everything but the texts takes at most Fixed characters, so the texts may take what is
  // left before the terminator's place, and nothing else is checked.
  UINTN TextRoom = Size - 1 - Fixed;
  CHAR16* To = Buffer;
  for (;;) {
    CHAR16 Character = *Format++;
    if (Character != u'%') {
      if (Character == 0) {
        break;
      }
      *To++ = Character;
      continue;
    }
    Character = *Format++;
    const bool Zeros = Character == u'0';
    UINTN Width = 0;
    while (Character >= u'0' && Character <= u'9') {
      Width = Width * 10 + (Character - u'0');
      Character = *Format++;
    }
    bool Long = false;
    if (Character == u'l' || Character == u'L') {
      Long = true;
      Character = *Format++;
    }
    const UINT64 Slot = *Slots++;
    switch (Character) {
      case u'x':
        To = PutHexadecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot), Width,
                                  Zeros ? u'0' : u' ');
        break;
      case u'X':
        To = PutHexadecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot), Width, u'0');
        break;
      case u'p':
        To = PutHexadecimalNumber(To, Slot, Width, u'0');
        break;
      case u'd': {
        const INT64 Signed = Long ? static_cast<INT64>(Slot) : static_cast<INT32>(Slot);
        if (Signed < 0) {
          *To++ = u'-';
        }
        // Negation modulo 2^64 gives the most negative value its magnitude, 2^63.
        To = PutDecimalNumber(
            To, Signed < 0 ? 0 - static_cast<UINT64>(Signed) : static_cast<UINT64>(Signed));
        break;
      }
      case u'u':
        To = PutDecimalNumber(To, Long ? Slot : static_cast<UINT32>(Slot));
        break;
      case u'c':
        // A zero character is an empty text padded to its count of 1.
        *To++ = static_cast<CHAR16>(Slot) != 0 ? static_cast<CHAR16>(Slot) : u' ';
        break;
      case u'a': {
        const CHAR8* From = PointerFromSlot<CHAR8>(Slot);
        if (From == nullptr) {
          return DirectFormatNotWritten;
        }
        for (; *From != 0; ++From) {
          if (TextRoom-- == 0) {
            return DirectFormatNotWritten;
          }
          *To++ = FormatCharacterCode(*From);
        }
        break;
      }
      default: {  // %s and %S: the text may lie at any address, as inside a packed node
        const UnalignedChar16* From = PointerFromSlot<UnalignedChar16>(Slot);
        if (From == nullptr) {
          return DirectFormatNotWritten;
        }
        for (CHAR16 Code = 0; (Code = WideCharacterCode(*From)) != 0; ++From) {
          if (TextRoom-- == 0) {
            return DirectFormatNotWritten;
          }
          *To++ = Code;
        }
        break;
      }
    }
  }
  *To = 0;
  return static_cast<UINTN>(To - Buffer);
}

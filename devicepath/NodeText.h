// Direct text writing for printers: a printer knows the most characters its node can print,
// reserves that room once and writes its text in one pass with no further checks. The
// writers below take the place to write and return the place after what they wrote.
#pragma once

#include "devicepath/DevicePathCodec.h"
#include "print/FormatItem.h"

// Room for Most more characters and a terminator after the text: where the printer writes
// them, or null when the text could not grow (the append is dropped, AppendDropped is set
// and the text stays as it was). The text grows out of line; EFIAPI, as the printers that
// call it are, so that on the host a printer saves no more registers around the call than the
// image does.
extern "C" CHAR16* EFIAPI GrowNodeText(TextOutputBuffer* Buffer, UINTN Most);

// The check is made in line where the build is for speed; built for size (the image), the
// one out-of-line check serves every printer.
inline CHAR16* ReserveNodeText(TextOutputBuffer* Buffer, UINTN Most) {
#if !defined(__OPTIMIZE_SIZE__)
  const UINTN Characters = Buffer->Capacity / sizeof(CHAR16);
  if (Buffer->Text != nullptr && Buffer->Length < Characters &&
      Most < Characters - Buffer->Length) {
    return Buffer->Text + Buffer->Length;
  }
#endif
  return GrowNodeText(Buffer, Most);
}

// Ends the text at End, which lies inside the room ReserveNodeText gave.
inline VOID CommitNodeText(TextOutputBuffer* Buffer, CHAR16* End) {
  *End = 0;
  Buffer->Length = static_cast<UINTN>(End - Buffer->Text);
}

// The most characters of each kind of value.
inline constexpr UINTN MostHexCharacters = 18;      // 0x and 16 digits
inline constexpr UINTN MostDecimalCharacters = 20;  // 18446744073709551615
inline constexpr UINTN GuidCharacters = 36;

inline CHAR16* PutText(CHAR16* Out, const CHAR8* Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Out[Index] = static_cast<UINT8>(Text[Index]);
  }
  return Out + Length;
}

// A literal's characters without its terminator: PutLiteral(Out, "Pci(0x").
template <UINTN Size>
inline CHAR16* PutLiteral(CHAR16* Out, const CHAR8 (&Text)[Size]) {
  return PutText(Out, Text, Size - 1);
}

// A zero-terminated narrow text without its zero.
inline CHAR16* PutNarrowText(CHAR16* Out, const CHAR8* Text) {
  for (; *Text != 0; ++Text) {
    *Out++ = static_cast<UINT8>(*Text);
  }
  return Out;
}

// A zero-terminated wide text without its zero.
inline CHAR16* PutWideText(CHAR16* Out, const CHAR16* Text) {
  for (; *Text != 0; ++Text) {
    *Out++ = *Text;
  }
  return Out;
}

// Digits upper-case hexadecimal digits of Value, zeros in front.
inline CHAR16* PutHexDigits(CHAR16* Out, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; --Index) {
    Out[Index - 1] = static_cast<UINT8>(FormatDigitTable[Value & 0xF]);
    Value >>= 4;
  }
  return Out + Digits;
}

// Value in upper-case hexadecimal, no zeros in front (0 is "0").
inline CHAR16* PutHex(CHAR16* Out, UINT64 Value) {
  const UINTN Digits = Value == 0 ? 1 : (67 - static_cast<UINTN>(__builtin_clzll(Value))) / 4;
  return PutHexDigits(Out, Value, Digits);
}

// 0x and Value in hexadecimal, as %x prints it after "0x".
inline CHAR16* PutPrefixedHex(CHAR16* Out, UINT64 Value) {
  Out[0] = u'0';
  Out[1] = u'x';
  return PutHex(Out + 2, Value);
}

// Decimal digits of Value: the bit length gives the count to within one.
inline UINTN DecimalDigitCount(UINT64 Value) {
  constexpr UINT64 Powers[] = {1,
                               10,
                               100,
                               1000,
                               10000,
                               100000,
                               1000000,
                               10000000,
                               100000000,
                               1000000000,
                               10000000000,
                               100000000000,
                               1000000000000,
                               10000000000000,
                               100000000000000,
                               1000000000000000,
                               10000000000000000,
                               100000000000000000,
                               1000000000000000000,
                               10000000000000000000U};
  // Value | 1 has as many digits as Value, and one for 0.
  const UINT64 Odd = Value | 1;
  const UINTN Bits = 64 - static_cast<UINTN>(__builtin_clzll(Odd));
  const UINTN Guess = (Bits * 1233) >> 12;  // about Bits x log10(2)
  return Guess + (Odd >= Powers[Guess] ? 1 : 0);
}

// The digits below the top two, two at a time from the end (At), in the value's own width:
// a 32-bit value divides by 100 in 32-bit arithmetic.
template <typename Number>
inline Number PutLowDecimalPairs(CHAR16*& At, Number Value) {
  while (Value >= 100) {
    const UINTN Pair = static_cast<UINTN>(Value % 100) * 2;
    Value = static_cast<Number>(Value / 100);
    *--At = static_cast<UINT8>(FormatDigitPairs.Pair[Pair + 1]);
    *--At = static_cast<UINT8>(FormatDigitPairs.Pair[Pair]);
  }
  return Value;
}

inline CHAR16* PutDecimal(CHAR16* Out, UINT64 Value) {
  CHAR16* const End = Out + DecimalDigitCount(Value);
  CHAR16* At = End;
  const UINTN Top = Value <= 0xFFFFFFFF ? PutLowDecimalPairs(At, static_cast<UINT32>(Value))
                                        : PutLowDecimalPairs(At, Value);
  if (Top >= 10) {
    *--At = static_cast<UINT8>(FormatDigitPairs.Pair[2 * Top + 1]);
    *--At = static_cast<UINT8>(FormatDigitPairs.Pair[2 * Top]);
  } else {
    *--At = static_cast<CHAR16>(u'0' + Top);
  }
  return End;
}

// A byte in decimal: one to three digits.
inline CHAR16* PutByteDecimal(CHAR16* Out, UINT8 Value) {
  if (Value >= 100) {
    *Out++ = static_cast<CHAR16>(u'0' + Value / 100);
    Value = static_cast<UINT8>(Value % 100);
  } else if (Value < 10) {
    *Out = static_cast<CHAR16>(u'0' + Value);
    return Out + 1;
  }
  const UINTN Pair = 2 * static_cast<UINTN>(Value);
  Out[0] = static_cast<UINT8>(FormatDigitPairs.Pair[Pair]);
  Out[1] = static_cast<UINT8>(FormatDigitPairs.Pair[Pair + 1]);
  return Out + 2;
}

// Count bytes as two upper-case hexadecimal digits each, in order.
inline CHAR16* PutHexBytes(CHAR16* Out, const UINT8* Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    Out[2 * Index] = static_cast<UINT8>(FormatDigitTable[Bytes[Index] >> 4]);
    Out[2 * Index + 1] = static_cast<UINT8>(FormatDigitTable[Bytes[Index] & 0xF]);
  }
  return Out + 2 * Count;
}

// The GUID in its memory layout at Bytes as %g prints it: 8-4-4-4-12 upper-case digits.
// EFIAPI for the reason ReserveNodeText gives.
CHAR16* EFIAPI PutGuid(CHAR16* Out, const UINT8* Bytes);

// What the conversion stage hands to the writer: one item of text, or a number whose digits
// sit in the call's work buffer.
#pragma once

#include "base/UnalignedText.h"
#include "firmware/EfiTypes.h"

// Hexadecimal output is always upper case.
inline constexpr CHAR8 FormatDigitTable[] = "0123456789ABCDEF";

// "00" to "99": two decimal digits per division by 100.
inline constexpr struct FormatDigitPairTable {
  CHAR8 Pair[200];
  constexpr FormatDigitPairTable() : Pair() {
    for (UINTN Value = 0; Value < 100; ++Value) {
      Pair[2 * Value] = static_cast<CHAR8>('0' + Value / 10);
      Pair[2 * Value + 1] = static_cast<CHAR8>('0' + Value % 10);
    }
  }
} FormatDigitPairs;

// Room for the 20 decimal digits of a 64-bit value or the 36-character GUID text.
inline constexpr UINTN FormatWorkBufferSize = 38;

struct FormatWorkBuffer {
  CHAR8 Characters[FormatWorkBufferSize];
};

enum class FormatItemKind : UINT8 {
  NarrowText,  // NarrowText[0 .. Length)
  WideText,    // WideText[0 .. Length)
  Character,   // Character, when Length is 1
  Number,      // Prefix, then DigitCount digits at NarrowText, most significant first
};

struct FormatItem {
  FormatItemKind Kind;
  const CHAR8* NarrowText;
  const UnalignedChar16* WideText;  // at any address: wide text may lie inside a packed node
  CHAR16 Character;
  CHAR8 Prefix;      // Number: '+', ' ', '-', or 0 for none
  bool Grouped;      // Number: a "," before every group of three digits but the first
  UINTN DigitCount;  // Number
  UINTN Length;      // characters of the text; a number's prefix and commas included
  UINTN Count;       // the fewest characters the item fills: zeros or spaces make up the rest
};

// The readers behind ParseDecimalText and ParseHexText, without their length check, for the
// routines of base/ that check the length bound once for a whole text and then read several
// numbers from it. Inline, so a reader of many numbers pays no call for each. Needs only the
// character tests and the length bound; NumberParsing.cpp builds on it, never the reverse.
#pragma once

#include "base/NumberCharacters.h"
#include "base/TextLength.h"

// On the host, where the tools and benchmarks want speed, each caller gets the readers inline;
// the image, built for size, keeps one copy of each.
#if defined(__OPTIMIZE_SIZE__)
#define NUMBER_READER_INLINE inline
#else
#define NUMBER_READER_INLINE __attribute__((always_inline)) inline
#endif

// A number as read, before anything is written.
struct NumberReading {
  EFI_STATUS Status;
  UINTN Value;
  // Where the end pointer goes.
  UINTN EndIndex;
  // Every character before this index has been read and is not the terminator.
  UINTN StopIndex;
};

namespace number_reading {

// Hexadecimal digit values of the ASCII characters, NotHexDigit for the others: one lookup
// both tests and converts a digit.
inline constexpr UINT8 NotHexDigit = 0xFF;

struct HexDigitTable {
  UINT8 Values[128];
};

constexpr HexDigitTable MakeHexDigitTable() {
  HexDigitTable Table{};
  for (UINTN Character = 0; Character < 128; ++Character) {
    Table.Values[Character] = NotHexDigit;
  }
  for (UINT8 Digit = 0; Digit < 10; ++Digit) {
    Table.Values[u'0' + Digit] = Digit;
  }
  for (UINT8 Digit = 10; Digit < 16; ++Digit) {
    Table.Values[u'A' + Digit - 10] = Digit;
    Table.Values[u'a' + Digit - 10] = Digit;
  }
  return Table;
}

inline constexpr HexDigitTable HexDigits = MakeHexDigitTable();

inline UINTN HexDigitOrNone(CHAR16 Character) {
  return Character < 128 ? HexDigits.Values[Character] : NotHexDigit;
}

inline UINTN DecimalDigitValue(CHAR16 Character) { return static_cast<UINTN>(Character - u'0'); }

inline UINTN Smaller(UINTN Left, UINTN Right) { return Left < Right ? Left : Right; }

// Characters are read only below index MaximumTextLength, so no reading runs past what the
// length check itself would examine.
inline UINTN SkipBlanks(const CHAR16* Text, UINTN Index) {
  while (Index < MaximumTextLength && IsBlankCharacter(Text[Index])) {
    ++Index;
  }
  return Index;
}

inline UINTN SkipZeros(const CHAR16* Text, UINTN Index) {
  while (Index < MaximumTextLength && Text[Index] == u'0') {
    ++Index;
  }
  return Index;
}

}  // namespace number_reading

namespace number_reading {

// The rarely taken parts of the readers stay out of line, so the common reading of a number
// that starts with a significant digit needs few registers.

// Where reading goes on: the index, and for a tail the value. The top bit of Marked says the
// reading stopped early (a digit at the index would take the value past 64 bits, or an x
// follows no zero); an index is never near that bit. Two words, so they come back in
// registers.
struct ReadingPoint {
  UINTN Marked;
  UINTN Value;
};

inline constexpr UINTN StoppedEarly = ~(AllOnesValue >> 1);

constexpr ReadingPoint GoOn(UINTN Index, UINTN Value) { return {Index, Value}; }
constexpr ReadingPoint Stop(UINTN Index, UINTN Value) { return {Index | StoppedEarly, Value}; }
constexpr bool Stopped(ReadingPoint Point) { return (Point.Marked & StoppedEarly) != 0; }
constexpr UINTN IndexOf(ReadingPoint Point) { return Point.Marked & ~StoppedEarly; }

// Where the significant digits of a decimal number start: after blanks and zeros.
__attribute__((noinline)) inline UINTN SkipDecimalLead(const CHAR16* Text) {
  return SkipZeros(Text, SkipBlanks(Text, 0));
}

// Decimal digits from Index on, where Number already holds nineteen significant digits: each
// further digit is tested for overflow.
__attribute__((noinline)) inline ReadingPoint ReadDecimalTail(const CHAR16* Text, UINTN Index,
                                                              UINTN Number) {
  while (Index < MaximumTextLength && IsDecimalDigitCharacter(Text[Index])) {
    const UINTN Digit = DecimalDigitValue(Text[Index]);
    if (Number > (AllOnesValue - Digit) / 10) {
      return Stop(Index, AllOnesValue);
    }
    Number = Number * 10 + Digit;
    ++Index;
  }
  return GoOn(Index, Number);
}

// Where the significant digits of a hexadecimal number start: after blanks, zeros, and an x
// that follows a zero, and the zeros after it. It stops early at an x that follows no zero:
// the number is then 0 and nothing is consumed.
__attribute__((noinline)) inline ReadingPoint SkipHexLead(const CHAR16* Text) {
  const UINTN AfterBlanks = SkipBlanks(Text, 0);
  const UINTN Index = SkipZeros(Text, AfterBlanks);
  if (Index < MaximumTextLength && (Text[Index] == u'x' || Text[Index] == u'X')) {
    if (Index == AfterBlanks) {
      return Stop(Index, 0);
    }
    return GoOn(SkipZeros(Text, Index + 1), 0);
  }
  return GoOn(Index, 0);
}

// Hexadecimal digits from Index on, where Number already holds sixteen significant digits.
__attribute__((noinline)) inline ReadingPoint ReadHexTail(const CHAR16* Text, UINTN Index,
                                                          UINTN Number) {
  UINTN Digit = 0;
  while (Index < MaximumTextLength && (Digit = HexDigitOrNone(Text[Index])) != NotHexDigit) {
    if (Number > (AllOnesValue - Digit) / 16) {
      return Stop(Index, AllOnesValue);
    }
    Number = Number * 16 + Digit;
    ++Index;
  }
  return GoOn(Index, Number);
}

}  // namespace number_reading

// Blanks, then zeros, then decimal digits. Index is the first significant digit, so nineteen
// digits stay below 10^19 and cannot overflow; only later digits need the test. A text that
// starts with a significant digit, the usual case, has no blanks or zeros to skip. Two digits a
// step, as for hexadecimal below.
NUMBER_READER_INLINE NumberReading ReadDecimalText(const CHAR16* Text) {
  using namespace number_reading;
  UINTN Index = 0;
  if (Text[0] < u'1' || Text[0] > u'9') {
    Index = SkipDecimalLead(Text);
  }
  UINTN Number = 0;
  const UINTN UncheckedEnd = Smaller(Index + 19, MaximumTextLength);
  while (Index + 1 < UncheckedEnd && IsDecimalDigitCharacter(Text[Index]) &&
         IsDecimalDigitCharacter(Text[Index + 1])) {
    Number =
        Number * 100 + DecimalDigitValue(Text[Index]) * 10 + DecimalDigitValue(Text[Index + 1]);
    Index += 2;
  }
  if (Index < UncheckedEnd && IsDecimalDigitCharacter(Text[Index])) {
    Number = Number * 10 + DecimalDigitValue(Text[Index]);
    ++Index;
  }
  if (Index == UncheckedEnd) {
    const ReadingPoint Tail = ReadDecimalTail(Text, Index, Number);
    Index = IndexOf(Tail);
    Number = Tail.Value;
    if (Stopped(Tail)) {
      return {EFI_UNSUPPORTED, AllOnesValue, Index, Index};
    }
  }
  return {EFI_SUCCESS, Number, Index, Index};
}

// Blanks, zeros, an optional x after a zero, then hexadecimal digits. Zeros after the prefix
// add nothing, so they are skipped too; sixteen significant digits always fit in 64 bits.
// Two digits a step halve the chain of dependent shifts; the second is read only after the
// first proved to be a digit, so nothing past the terminator is read.
NUMBER_READER_INLINE NumberReading ReadHexText(const CHAR16* Text) {
  using namespace number_reading;
  UINTN Index = 0;
  const UINTN First = HexDigitOrNone(Text[0]);
  if (First == 0 || First == NotHexDigit) {
    const ReadingPoint Lead = SkipHexLead(Text);
    if (Stopped(Lead)) {
      // No 0 before the x, so it is no prefix.
      return {EFI_SUCCESS, 0, 0, IndexOf(Lead)};
    }
    Index = IndexOf(Lead);
  }
  UINTN Number = 0;
  const UINTN UncheckedEnd = Smaller(Index + 16, MaximumTextLength);
  UINTN High = 0;
  UINTN Low = 0;
#if !defined(__OPTIMIZE_SIZE__)
  // Four digits a step while four may follow, then two, then one; the image keeps the
  // shorter loop of two.
  while (Index + 3 < UncheckedEnd && (High = HexDigitOrNone(Text[Index])) != NotHexDigit &&
         (Low = HexDigitOrNone(Text[Index + 1])) != NotHexDigit) {
    const UINTN Third = HexDigitOrNone(Text[Index + 2]);
    if (Third == NotHexDigit) {
      Number = Number << 8 | High << 4 | Low;
      Index += 2;
      break;
    }
    const UINTN Fourth = HexDigitOrNone(Text[Index + 3]);
    if (Fourth == NotHexDigit) {
      Number = Number << 12 | High << 8 | Low << 4 | Third;
      Index += 3;
      break;
    }
    Number = Number << 16 | High << 12 | Low << 8 | Third << 4 | Fourth;
    Index += 4;
  }
#endif
  while (Index + 1 < UncheckedEnd && (High = HexDigitOrNone(Text[Index])) != NotHexDigit &&
         (Low = HexDigitOrNone(Text[Index + 1])) != NotHexDigit) {
    Number = Number << 8 | High << 4 | Low;
    Index += 2;
  }
  if (Index < UncheckedEnd && (High = HexDigitOrNone(Text[Index])) != NotHexDigit) {
    Number = Number << 4 | High;
    ++Index;
  }
  if (Index == UncheckedEnd) {
    const ReadingPoint Tail = ReadHexTail(Text, Index, Number);
    Index = IndexOf(Tail);
    Number = Tail.Value;
    if (Stopped(Tail)) {
      return {EFI_UNSUPPORTED, AllOnesValue, Index, Index};
    }
  }
  return {EFI_SUCCESS, Number, Index, Index};
}

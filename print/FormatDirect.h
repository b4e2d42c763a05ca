// Direct formats: literal formats whose every directive writes its value without a field to
// lay out, so a writer can run them in one pass straight into a window that has room, reading
// the literal itself. The literal-format check (FormatCheck.h) finds at compile time whether a
// literal is one and the most characters everything but its texts can take; the writer is
// then one room check and a copy of the literal with its values put in.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatDirective.h"

// On the host, built for speed, each literal gets its own inline writer; the image, built for
// size, runs every literal through the one WriteDirectFormat.
#if defined(__OPTIMIZE_SIZE__)
#define DIRECT_WRITER_INLINE inline
#define DIRECT_WRITER_COMPILED 0
#else
#define DIRECT_WRITER_INLINE __attribute__((always_inline)) inline
#define DIRECT_WRITER_COMPILED 1
#endif

// A direct format is plain characters (no line end) and directives of the form
// %[0][width][l]conversion, the width at most two digits:
//   %x %X %p (a 64-bit value with "l" and for %p): upper-case digits, padded to the width
//     with zeros for "0", %X and %p and with spaces otherwise;
//   %d %u (64-bit with "l"), no width;
//   %s %S, %a, %c, %g: no width and no "l".
// Anything else (another flag, a precision, a star, %t, %r, "%%") leaves the format with
// the engine. Returned: the most characters the format writes besides its texts' characters,
// or NotDirectFormat.
inline constexpr UINTN NotDirectFormat = ~static_cast<UINTN>(0);

namespace DirectFormatting {

// The most characters each value takes: 8 or 16 hexadecimal digits, a sign and 10 or 19
// decimal digits (or 20 without sign), one character.
inline constexpr UINTN MostShortHexadecimal = 8;
inline constexpr UINTN MostLongHexadecimal = 16;
inline constexpr UINTN MostShortDecimal = 11;
inline constexpr UINTN MostLongDecimal = 20;
inline constexpr UINTN MostWidthDigits = 2;
inline constexpr UINTN MostGuidText = 36;  // the 8-4-4-4-12 form; "<null guid>" is shorter

constexpr bool IsDigit(CHAR16 Character) { return Character >= u'0' && Character <= u'9'; }

}  // namespace DirectFormatting

template <typename FormatChar>
constexpr UINTN DirectFormatFixedLength(const FormatChar* Text) {
  using namespace DirectFormatting;
  UINTN Fixed = 0;
  UINTN Index = 0;
  for (;;) {
    CHAR16 Character = FormatCharacterCode(Text[Index++]);
    if (Character == 0) {
      return Fixed;
    }
    if (Character == u'\n' || Character == u'\r') {
      return NotDirectFormat;
    }
    if (Character != u'%') {
      ++Fixed;
      continue;
    }
    Character = FormatCharacterCode(Text[Index++]);
    UINTN Width = 0;
    UINTN WidthDigits = 0;
    while (IsDigit(Character)) {
      if (++WidthDigits > MostWidthDigits) {
        return NotDirectFormat;
      }
      Width = Width * 10 + (Character - u'0');
      Character = FormatCharacterCode(Text[Index++]);
    }
    bool Long = false;
    if (Character == u'l' || Character == u'L') {
      Long = true;
      Character = FormatCharacterCode(Text[Index++]);
    }
    const bool Plain = WidthDigits == 0 && !Long;
    switch (Character) {
      case u'x':
      case u'X':
      case u'p': {
        const UINTN Most = Long || Character == u'p' ? MostLongHexadecimal : MostShortHexadecimal;
        Fixed += Width > Most ? Width : Most;
        break;
      }
      case u'd':
      case u'u':
        if (WidthDigits != 0) {
          return NotDirectFormat;
        }
        Fixed += Long ? MostLongDecimal : MostShortDecimal;
        break;
      case u's':
      case u'S':
      case u'a':
        if (!Plain) {
          return NotDirectFormat;
        }
        break;
      case u'c':
        if (!Plain) {
          return NotDirectFormat;
        }
        Fixed += 1;
        break;
      case u'g':
        if (!Plain) {
          return NotDirectFormat;
        }
        Fixed += MostGuidText;
        break;
      default:
        return NotDirectFormat;
    }
  }
}

// One directive of a direct format and the run of plain characters before it, as the literal
// check reads them, so that a build that writes the literal inline (DirectValuesWriter below)
// has every step as a constant. The piece after the last directive holds the last run only.
struct DirectPiece {
  UINT16 RunStart;   // index of the run's first character in the literal
  UINT16 RunLength;  // characters of the run
  CHAR16 Conversion;
  UINT8 Width;
  bool Long;
  bool Zeros;
};

// Reads the pieces of a direct format (one whose DirectFormatFixedLength is not
// NotDirectFormat) into Pieces, PieceCount of them; false when the format has more or fewer
// directives than PieceCount - 1 or a run does not fit a piece.
template <typename FormatChar>
constexpr bool PlanDirectPieces(const FormatChar* Text, DirectPiece* Pieces, UINTN PieceCount) {
  UINTN Index = 0;
  UINTN Piece = 0;
  UINTN RunStart = 0;
  for (;;) {
    CHAR16 Character = FormatCharacterCode(Text[Index]);
    if (Character != 0 && Character != u'%') {
      ++Index;
      continue;
    }
    if (Piece >= PieceCount || Index > 0xFFFF) {
      return false;
    }
    DirectPiece& Step = Pieces[Piece++];
    Step.RunStart = static_cast<UINT16>(RunStart);
    Step.RunLength = static_cast<UINT16>(Index - RunStart);
    if (Character == 0) {
      return Piece == PieceCount;
    }
    Character = FormatCharacterCode(Text[++Index]);
    Step.Zeros = Character == u'0';
    UINTN Width = 0;
    while (DirectFormatting::IsDigit(Character)) {
      Width = Width * 10 + (Character - u'0');
      Character = FormatCharacterCode(Text[++Index]);
    }
    Step.Width = static_cast<UINT8>(Width);
    Step.Long = Character == u'l' || Character == u'L';
    if (Step.Long) {
      Character = FormatCharacterCode(Text[++Index]);
    }
    Step.Conversion = Character;
    RunStart = ++Index;
  }
}

// Writes the direct format Format, whose DirectFormatFixedLength is Fixed, with the values of
// Slots (one for each directive, in order) into Buffer, Size characters with the terminator's
// place; returns the characters before the terminator. DirectFormatNotWritten, with Buffer
// holding nothing that counts, when Size is not over Fixed or above MaximumTextLength, when the
// texts do not fit what the rest leaves, or when a text is null (its placeholder is the
// engine's to write): the caller then runs the engine. The text is the engine's for the same
// format and slots, character for character.
inline constexpr UINTN DirectFormatNotWritten = ~static_cast<UINTN>(0);
extern "C" UINTN WriteDirectFormat(CHAR16* Buffer, UINTN Size, const CHAR16* Format, UINTN Fixed,
                                   const UINT64* Slots);

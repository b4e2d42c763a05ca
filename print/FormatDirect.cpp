#include "print/FormatDirect.h"

#include "print/FormatDirectWriter.h"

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
    DirectPiece Piece = {};
    Piece.Zeros = Character == u'0';
    UINTN Width = 0;
    while (Character >= u'0' && Character <= u'9') {
      Width = Width * 10 + (Character - u'0');
      Character = *Format++;
    }
    Piece.Width = static_cast<UINT8>(Width);
    Piece.Long = Character == u'l' || Character == u'L';
    if (Piece.Long) {
      Character = *Format++;
    }
    Piece.Conversion = Character;
    if (!DirectFormatting::PutDirectValue(To, TextRoom, Piece, *Slots++)) {
      return DirectFormatNotWritten;
    }
  }
  *To = 0;
  return static_cast<UINTN>(To - Buffer);
}

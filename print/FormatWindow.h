// Last stage of the engine: the writer. It alone touches the output, and lays out each item
// in its field. While measuring it has no buffer and only counts.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatConvert.h"
#include "print/FormatDirective.h"
#include "print/FormatItem.h"

// The output is CHAR8 or CHAR16 by CharacterSize, chosen when the window opens: one writer
// serves both widths (a CHAR16 buffer is CHAR16-aligned).
struct FormatWindow {
  VOID* Buffer;         // null while measuring
  UINTN Position;       // characters written, or counted while measuring
  UINTN Limit;          // with a buffer: the index kept for the terminator
  UINTN CharacterSize;  // sizeof(CHAR8) or sizeof(CHAR16)
};

inline FormatWindow OpenFormatWindow(VOID* Buffer, UINTN Size, UINTN CharacterSize) {
  // Size is at least 1 whenever there is a buffer.
  return {Buffer, 0, Buffer != nullptr ? Size - 1 : 0, CharacterSize};
}

// Wide text into narrow output keeps the low 8 bits; narrow text reaches here zero-extended.
inline VOID StoreFormatCharacter(const FormatWindow* Window, UINTN Index, CHAR16 Code) {
  if (Window->CharacterSize == sizeof(CHAR16)) {
    static_cast<CHAR16*>(Window->Buffer)[Index] = Code;
  } else {
    static_cast<CHAR8*>(Window->Buffer)[Index] = static_cast<CHAR8>(static_cast<UINT8>(Code));
  }
}

// Ends the text with its zero character; returns the characters written or counted.
inline UINTN CloseFormatWindow(FormatWindow* Window) {
  if (Window->Buffer != nullptr) {
    StoreFormatCharacter(Window, Window->Position, 0);
  }
  return Window->Position;
}

inline bool FormatWindowIsFull(const FormatWindow* Window) {
  return Window->Buffer != nullptr && Window->Position >= Window->Limit;
}

// How many of Length characters are to be stored: those that still fit before the
// terminator's place. While measuring, all of them are counted here and none is stored.
inline UINTN ReserveInFormatWindow(FormatWindow* Window, UINTN Length) {
  if (Window->Buffer == nullptr) {
    Window->Position = SaturatingAdd(Window->Position, Length);
    return 0;
  }
  const UINTN Room = Window->Limit - Window->Position;
  return Length < Room ? Length : Room;
}

// Stores CharacterAt(0 .. Count) as far as they fit, choosing the output width once rather
// than per character. Out of line for each kind of characters: the field writer calls it
// several times, and one copy of the two loops serves them all.
template <typename Characters>
__attribute__((noinline)) VOID PutFormatCharacters(FormatWindow* Window, UINTN Count,
                                                   Characters CharacterAt) {
  const UINTN Fits = ReserveInFormatWindow(Window, Count);
  if (Fits == 0) {
    return;
  }
  if (Window->CharacterSize == sizeof(CHAR16)) {
    CHAR16* To = static_cast<CHAR16*>(Window->Buffer) + Window->Position;
    for (UINTN Index = 0; Index < Fits; ++Index) {
      To[Index] = CharacterAt(Index);
    }
  } else {
    CHAR8* To = static_cast<CHAR8*>(Window->Buffer) + Window->Position;
    for (UINTN Index = 0; Index < Fits; ++Index) {
      To[Index] = static_cast<CHAR8>(static_cast<UINT8>(CharacterAt(Index)));
    }
  }
  Window->Position += Fits;
}

template <typename TextChar>
VOID PutFormatText(FormatWindow* Window, const TextChar* Text, UINTN Length) {
  if (Length == 0) {
    return;
  }
  PutFormatCharacters(Window, Length,
                      [Text](UINTN Index) { return FormatCharacterCode(Text[Index]); });
}

// Copies plain characters from Text up to the next "%", line end or the format's end, as many
// as fit; returns where the run ends.
template <typename FormatChar>
const FormatChar* PutFormatLiteralRun(FormatWindow* Window, const FormatChar* Text) {
  const auto Plain = [](FormatChar Character) {
    const CHAR16 Code = FormatCharacterCode(Character);
    return Code != 0 && Code != u'%' && Code != u'\n' && Code != u'\r';
  };
  const FormatChar* Start = Text;
  while (Plain(*Text)) {
    ++Text;
  }
  PutFormatText(Window, Start, static_cast<UINTN>(Text - Start));
  return Text;
}

inline VOID PutFormatRepeated(FormatWindow* Window, CHAR16 Character, UINTN Count) {
  if (Count == 0) {
    return;
  }
  PutFormatCharacters(Window, Count, [Character](UINTN /*Index*/) { return Character; });
}

// Digits from the most significant, a "," before every group of three but the first.
inline VOID PutFormatGroupedDigits(FormatWindow* Window, const CHAR8* Digits, UINTN Count) {
  if (Count == 0) {
    return;
  }
  const UINTN Length = Count + (Count - 1) / 3;
  if (Window->Buffer == nullptr) {
    Window->Position = SaturatingAdd(Window->Position, Length);
    return;
  }
  const UINTN Group = Count % 3 == 0 ? 3 : Count % 3;
  if (Window->Limit - Window->Position >= Length) {
    // All of it fits: one pass, a "," before each group after the first.
    UINTN To = Window->Position;
    for (UINTN Index = 0; Index < Count; ++Index) {
      if (Index >= Group && (Index - Group) % 3 == 0) {
        StoreFormatCharacter(Window, To++, u',');
      }
      StoreFormatCharacter(Window, To++, FormatCharacterCode(Digits[Index]));
    }
    Window->Position += Length;
    return;
  }
  PutFormatText(Window, Digits, Group);
  for (UINTN Index = Group; Index < Count; Index += 3) {
    PutFormatRepeated(Window, u',', 1);
    PutFormatText(Window, Digits + Index, 3);
  }
}

// The field of an item is the larger of its count and its length. A width pads the field with
// spaces, before it or (with "-") after it; inside the field a number is zero-padded after
// its prefix and any other text space-padded before it.
// One copy for both output widths, outside this header (FormatEngine.cpp).
VOID WriteFormatItem(FormatWindow* Window, const FormatDirective* Directive,
                     const FormatItem* Item);

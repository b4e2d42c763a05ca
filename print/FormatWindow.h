// Last stage of the engine: the writer. It alone touches the output, and lays out each item
// in its field. While measuring it has no buffer and only counts.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatConvert.h"
#include "print/FormatDirective.h"
#include "print/FormatItem.h"

// OutputChar is CHAR8 or CHAR16; a CHAR16 buffer is CHAR16-aligned.
template <typename OutputChar>
struct FormatWindow {
  OutputChar* Buffer;  // null while measuring
  UINTN Position;      // characters written, or counted while measuring
  UINTN Limit;         // with a buffer: the index kept for the terminator
};

template <typename OutputChar>
FormatWindow<OutputChar> OpenFormatWindow(OutputChar* Buffer, UINTN Size) {
  // Size is at least 1 whenever there is a buffer.
  return {Buffer, 0, Buffer != nullptr ? Size - 1 : 0};
}

// Ends the text with its zero character; returns the characters written or counted.
template <typename OutputChar>
UINTN CloseFormatWindow(FormatWindow<OutputChar>* Window) {
  if (Window->Buffer != nullptr) {
    Window->Buffer[Window->Position] = 0;
  }
  return Window->Position;
}

template <typename OutputChar>
bool FormatWindowIsFull(const FormatWindow<OutputChar>* Window) {
  return Window->Buffer != nullptr && Window->Position >= Window->Limit;
}

// Wide text into narrow output keeps the low 8 bits; narrow text reaches here zero-extended.
template <typename OutputChar>
constexpr OutputChar ToOutputCharacter(CHAR16 Code) {
  if constexpr (sizeof(OutputChar) == 1) {
    return static_cast<OutputChar>(static_cast<UINT8>(Code));
  } else {
    return Code;
  }
}

// How many of Length characters are to be stored: those that still fit before the
// terminator's place. While measuring, all of them are counted here and none is stored.
template <typename OutputChar>
UINTN ReserveInFormatWindow(FormatWindow<OutputChar>* Window, UINTN Length) {
  if (Window->Buffer == nullptr) {
    Window->Position = SaturatingAdd(Window->Position, Length);
    return 0;
  }
  const UINTN Room = Window->Limit - Window->Position;
  return Length < Room ? Length : Room;
}

template <typename OutputChar, typename TextChar>
VOID PutFormatText(FormatWindow<OutputChar>* Window, const TextChar* Text, UINTN Length) {
  const UINTN Fits = ReserveInFormatWindow(Window, Length);
  if (Fits == 0) {
    return;
  }
  OutputChar* To = Window->Buffer + Window->Position;
  for (UINTN Index = 0; Index < Fits; ++Index) {
    To[Index] = ToOutputCharacter<OutputChar>(FormatCharacterCode(Text[Index]));
  }
  Window->Position += Fits;
}

// Copies plain characters from Text up to the next "%", line end or the format's end, as many
// as fit; returns where it stopped (short of that when the window filled).
template <typename OutputChar, typename FormatChar>
const FormatChar* PutFormatLiteralRun(FormatWindow<OutputChar>* Window, const FormatChar* Text) {
  const auto Plain = [](FormatChar Character) {
    const CHAR16 Code = FormatCharacterCode(Character);
    return Code != 0 && Code != u'%' && Code != u'\n' && Code != u'\r';
  };
  if (Window->Buffer == nullptr) {
    const FormatChar* Start = Text;
    while (Plain(*Text)) {
      ++Text;
    }
    Window->Position = SaturatingAdd(Window->Position, static_cast<UINTN>(Text - Start));
    return Text;
  }
  OutputChar* To = Window->Buffer + Window->Position;
  OutputChar* const Last = Window->Buffer + Window->Limit;
  while (To < Last && Plain(*Text)) {
    *To++ = ToOutputCharacter<OutputChar>(FormatCharacterCode(*Text++));
  }
  Window->Position = static_cast<UINTN>(To - Window->Buffer);
  return Text;
}

template <typename OutputChar>
VOID PutFormatRepeated(FormatWindow<OutputChar>* Window, CHAR16 Character, UINTN Count) {
  const UINTN Fits = ReserveInFormatWindow(Window, Count);
  if (Fits == 0) {
    return;
  }
  OutputChar* To = Window->Buffer + Window->Position;
  for (UINTN Index = 0; Index < Fits; ++Index) {
    To[Index] = ToOutputCharacter<OutputChar>(Character);
  }
  Window->Position += Fits;
}

// Digits from the most significant, a "," before every group of three but the first.
template <typename OutputChar>
VOID PutFormatGroupedDigits(FormatWindow<OutputChar>* Window, const CHAR8* Digits, UINTN Count) {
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
    OutputChar* To = Window->Buffer + Window->Position;
    for (UINTN Index = 0; Index < Count; ++Index) {
      if (Index >= Group && (Index - Group) % 3 == 0) {
        *To++ = ToOutputCharacter<OutputChar>(u',');
      }
      *To++ = ToOutputCharacter<OutputChar>(FormatCharacterCode(Digits[Index]));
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
template <typename OutputChar>
VOID WriteFormatItem(FormatWindow<OutputChar>* Window, const FormatDirective* Directive,
                     const FormatItem* Item) {
  const UINTN Field = Item->Count > Item->Length ? Item->Count : Item->Length;
  const bool Left = (Directive->Flags & DirectiveLeftJustify) != 0;
  const UINTN Padding = (Directive->Flags & DirectiveWidthGiven) != 0 && Directive->Width > Field
                            ? Directive->Width - Field
                            : 0;
  if (!Left) {
    PutFormatRepeated(Window, u' ', Padding);
  }
  switch (Item->Kind) {
    case FormatItemKind::Number:
      if (Item->Prefix != 0) {
        PutFormatRepeated(Window, FormatCharacterCode(Item->Prefix), 1);
      }
      PutFormatRepeated(Window, u'0', Field - Item->Length);
      if (Item->Grouped) {
        PutFormatGroupedDigits(Window, Item->NarrowText, Item->DigitCount);
      } else {
        PutFormatText(Window, Item->NarrowText, Item->DigitCount);
      }
      break;
    case FormatItemKind::NarrowText:
      PutFormatRepeated(Window, u' ', Field - Item->Length);
      PutFormatText(Window, Item->NarrowText, Item->Length);
      break;
    case FormatItemKind::WideText:
      PutFormatRepeated(Window, u' ', Field - Item->Length);
      PutFormatText(Window, Item->WideText, Item->Length);
      break;
    case FormatItemKind::Character:
      PutFormatRepeated(Window, u' ', Field - Item->Length);
      PutFormatRepeated(Window, Item->Character, Item->Length);
      break;
  }
  if (Left) {
    PutFormatRepeated(Window, u' ', Padding);
  }
}

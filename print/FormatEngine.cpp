#include "base/TextLength.h"
#include "print/Format.h"
#include "print/FormatConvert.h"
#include "print/FormatDirect.h"
#include "print/FormatDirective.h"
#include "print/FormatWindow.h"

// The field of an item is the larger of its count and its length. A width pads the field with
// spaces, before it or (with "-") after it; inside the field a number is zero-padded after
// its prefix and any other text space-padded before it.
VOID WriteFormatItem(FormatWindow* Window, const FormatDirective* Directive,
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

namespace {

// Scans the format once, item by item: a run of plain characters, a line end, or a directive.
// Before each item a full window ends the text.
template <typename FormatChar>
UINTN RunFormat(const FormatChar* Text, UINTN CallerFlags, FormatArgumentCursor* Arguments,
                FormatWindow* Window) {
  FormatWorkBuffer Work;
  while (FormatCharacterCode(*Text) != 0 && !FormatWindowIsFull(Window)) {
    const CHAR16 Character = FormatCharacterCode(*Text);
    if (Character == u'%') {
      FormatDirective Directive;
      Text = ScanDirective(Text + 1, CallerFlags, Arguments, &Directive);
      FormatItem Item;
      ConvertDirective(&Directive, Arguments, &Work, &Item);
      WriteFormatItem(Window, &Directive, &Item);
      continue;
    }
    if (Character == u'\n' || Character == u'\r') {
      bool CarriageReturnLineFeed = false;
      Text = ReadLineEnd(Text, &CarriageReturnLineFeed);
      PutFormatText(Window, "\r\n", CarriageReturnLineFeed ? 2 : 1);
      continue;
    }
    // Plain characters are items of one character each, without a field to pad: a run of
    // them is the same text, cut at the same place when the window fills.
    Text = PutFormatLiteralRun(Window, Text);
  }
  return CloseFormatWindow(Window);
}

template <typename FormatChar>
UINTN RunFormatInto(VOID* Buffer, UINTN Size, UINTN Flags, const FormatChar* Format,
                    FormatArgumentCursor* Arguments) {
  const UINTN CharacterSize = (Flags & WideOutput) != 0 ? sizeof(CHAR16) : sizeof(CHAR8);
  FormatWindow Window =
      OpenFormatWindow((Flags & MeasureOnly) != 0 ? nullptr : Buffer, Size, CharacterSize);
  return RunFormat(Format, Flags, Arguments, &Window);
}

}  // namespace

UINTN FormatToBuffer(VOID* Buffer, UINTN Size, UINTN Flags, const VOID* Format,
                     FormatArguments Arguments) {
  Flags &= FormatCallerFlags;
  const bool Measuring = (Flags & MeasureOnly) != 0;
  if (Format == nullptr || Size > MaximumTextLength) {
    return 0;
  }
  if (!Measuring && (Buffer == nullptr || Size == 0)) {
    return 0;
  }
  FormatArgumentCursor Cursor = {Arguments, 0};
  if ((Flags & WideFormat) != 0) {
    // A wide format may lie at any address, as wide text arguments may.
    const UnalignedChar16* WideText = UnalignedWideText(Format);
    if (BoundedUnalignedWideTextLength(WideText, MaximumTextLength + 1) > MaximumTextLength) {
      return 0;
    }
    return RunFormatInto(Buffer, Size, Flags, WideText, &Cursor);
  }
  const auto* NarrowText = static_cast<const CHAR8*>(Format);
  if (BoundedNarrowTextLength(NarrowText) > MaximumTextLength) {
    return 0;
  }
  return RunFormatInto(Buffer, Size, Flags, NarrowText, &Cursor);
}

UINTN FormatWideSlots(CHAR16* Buffer, UINTN Size, const CHAR16* Format, UINTN DirectFixed,
                      FormatArguments Arguments) {
  if (DirectFixed != NotDirectFormat) {
    const UINTN Written = WriteDirectFormat(Buffer, Size, Format, DirectFixed, Arguments.Slots);
    if (Written != DirectFormatNotWritten) {
      return Written;
    }
  }
  return FormatToBuffer(Buffer, Size, WideFormat | WideOutput, Format, Arguments);
}

#include "base/TextLength.h"
#include "print/Format.h"
#include "print/FormatConvert.h"
#include "print/FormatDirective.h"
#include "print/FormatWindow.h"

namespace {

// Scans the format once, item by item: a run of plain characters, a line end, or a directive.
// Before each item a full window ends the text.
template <typename FormatChar, typename OutputChar>
UINTN RunFormat(const FormatChar* Text, UINTN CallerFlags, FormatArgumentCursor* Arguments,
                FormatWindow<OutputChar>* Window) {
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
  if ((Flags & MeasureOnly) != 0) {
    FormatWindow<CHAR8> Window = OpenFormatWindow<CHAR8>(nullptr, 0);
    return RunFormat(Format, Flags, Arguments, &Window);
  }
  if ((Flags & WideOutput) != 0) {
    FormatWindow<CHAR16> Window = OpenFormatWindow(static_cast<CHAR16*>(Buffer), Size);
    return RunFormat(Format, Flags, Arguments, &Window);
  }
  FormatWindow<CHAR8> Window = OpenFormatWindow(static_cast<CHAR8*>(Buffer), Size);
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

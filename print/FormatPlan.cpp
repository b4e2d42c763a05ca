#include "print/FormatPlan.h"

#include "base/TextLength.h"
#include "print/FormatConvert.h"
#include "print/FormatWindow.h"

namespace {

// The directive of a step, its star fields taken from the arguments in order.
VOID ReadStepDirective(const FormatStep* Step, UINTN CallerFlags, FormatArgumentCursor* Arguments,
                       FormatDirective* Directive) {
  Directive->Flags = CallerFlags | Step->Flags;
  Directive->Width = Step->Width;
  Directive->Precision = Step->Precision;
  Directive->StarCount = FormatStepStarCount(Step->Stars);
  Directive->Conversion = Step->Conversion;
  for (UINTN Star = 1; Star <= Directive->StarCount; ++Star) {
    const UINT64 Value = TakeNextSlot(Arguments);
    if (Star == FormatStepWidthStar(Step->Stars)) {
      Directive->Width = Value;
    }
    if (Star == FormatStepPrecisionStar(Step->Stars)) {
      Directive->Precision = Value;
    }
  }
}

// The most characters a direct number writes besides its width: 20 decimal digits and a sign.
constexpr UINTN LongestDirectNumber = 21;

// Hexadecimal digits of Value, at least one.
UINTN HexadecimalDigitCount(UINT64 Value) {
  return (64 - static_cast<UINTN>(__builtin_clzll(Value | 1)) + 3) / 4;
}

UINTN DecimalDigitCount(UINT64 Value) {
  UINTN Count = 1;
  for (UINT64 Bound = 10; Count < 20 && Value >= Bound; Bound *= 10) {
    ++Count;
  }
  return Count;
}

// Count digits of Value, most significant first, from To; returns the position after them.
CHAR16* PutHexadecimalDigits(CHAR16* To, UINT64 Value, UINTN Count) {
  for (UINTN Index = Count; Index > 0; --Index) {
    To[Index - 1] = static_cast<CHAR16>(FormatDigitTable[Value & 0xF]);
    Value >>= 4;
  }
  return To + Count;
}

CHAR16* PutDecimalDigits(CHAR16* To, UINT64 Value, UINTN Count) {
  UINTN Index = Count;
  while (Index >= 2) {
    const UINTN Pair = 2 * static_cast<UINTN>(Value % 100);
    Value /= 100;
    To[--Index] = static_cast<CHAR16>(FormatDigitPairs.Pair[Pair + 1]);
    To[--Index] = static_cast<CHAR16>(FormatDigitPairs.Pair[Pair]);
  }
  if (Index == 1) {
    To[0] = static_cast<CHAR16>(u'0' + Value);
  }
  return To + Count;
}

CHAR16* PutDirectCharacters(CHAR16* To, const CHAR8* From, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    *To++ = FormatCharacterCode(From[Index]);
  }
  return To;
}

// A direct number: padding to the width when one is given (zeros with "0", %X and %p, spaces
// otherwise), a sign, then the digits, as the field layout would lay it out.
CHAR16* PutDirectNumber(CHAR16* To, const FormatStep* Step, UINT64 Slot) {
  const bool Long = (Step->Flags & DirectiveLongArgument) != 0 || Step->Conversion == u'p';
  UINT64 Value = Long ? Slot : static_cast<UINT32>(Slot);
  bool Negative = false;
  if (Step->Conversion == u'd') {
    const INT64 Signed = Long ? static_cast<INT64>(Slot) : static_cast<INT32>(Slot);
    Negative = Signed < 0;
    // Negation modulo 2^64 gives the most negative value its magnitude, 2^63.
    Value = Negative ? 0 - static_cast<UINT64>(Signed) : static_cast<UINT64>(Signed);
  }
  const bool Hexadecimal = Step->Kind == FormatStepKind::Hexadecimal;
  const UINTN Digits = Hexadecimal ? HexadecimalDigitCount(Value) : DecimalDigitCount(Value);
  if (Negative) {
    *To++ = u'-';
  }
  if (Step->Width > Digits) {
    const bool Zeros = (Step->Flags & DirectiveZeroPad) != 0 || Step->Conversion != u'x';
    for (UINTN Pad = Step->Width - Digits; Pad > 0; --Pad) {
      *To++ = Zeros ? u'0' : u' ';
    }
  }
  return Hexadecimal ? PutHexadecimalDigits(To, Value, Digits)
                     : PutDecimalDigits(To, Value, Digits);
}

// Write mode: runs steps from Step directly, text and directive, while each is of a direct
// kind and surely has room; returns the step it stopped at, to be run the long way (a
// directive of no direct kind or with a null text, or one that may not fit), or null when it
// ran the End step too.
// Text is the step's text, and moves past the texts of the steps it runs.
const FormatStep* RunDirectSteps(FormatWindow* Window, const CHAR8** Text, const FormatStep* Step,
                                 FormatArgumentCursor* Arguments) {
  auto* const Buffer = static_cast<CHAR16*>(Window->Buffer);
  CHAR16* To = Buffer + Window->Position;
  CHAR16* const Last = Buffer + Window->Limit;
  for (;; ++Step) {
    const auto Room = static_cast<UINTN>(Last - To);
    if (Step->Kind == FormatStepKind::End && Room >= Step->TextLength) {
      To = PutDirectCharacters(To, *Text, Step->TextLength);
      Window->Position = static_cast<UINTN>(To - Buffer);
      return nullptr;
    }
    if (Step->Kind < FormatStepKind::Hexadecimal ||
        Room < Step->TextLength + Step->Width + LongestDirectNumber) {
      break;
    }
    const bool TextArgument =
        Step->Kind == FormatStepKind::WideText || Step->Kind == FormatStepKind::NarrowText;
    const UINTN Next = Arguments->Next;
    const UINT64 Slot = TakeNextSlot(Arguments);
    if (TextArgument && Slot == 0) {
      Arguments->Next = Next;  // a null text takes the placeholder's way
      break;
    }
    To = PutDirectCharacters(To, *Text, Step->TextLength);
    *Text += Step->TextLength;
    switch (Step->Kind) {
      case FormatStepKind::WideText:
        // The window is never over MaximumTextLength, so the text is read no further than
        // the engine would read it.
        for (const auto* From = PointerFromSlot<UnalignedChar16>(Slot);
             To < Last && WideCharacterCode(*From) != 0; ++From) {
          *To++ = WideCharacterCode(*From);
        }
        break;
      case FormatStepKind::NarrowText:
        for (const auto* From = PointerFromSlot<CHAR8>(Slot); To < Last && *From != 0; ++From) {
          *To++ = FormatCharacterCode(*From);
        }
        break;
      case FormatStepKind::Character:
        // A zero character is an empty text padded to its count of 1.
        *To++ = static_cast<CHAR16>(Slot) != 0 ? static_cast<CHAR16>(Slot) : u' ';
        break;
      default:
        To = PutDirectNumber(To, Step, Slot);
        break;
    }
  }
  Window->Position = static_cast<UINTN>(To - Buffer);
  return Step;
}

}  // namespace

UINTN RunFormatPlan(CHAR16* Buffer, UINTN Size, UINTN Flags, const FormatPlan* Plan,
                    FormatArguments Arguments) {
  const UINTN CallerFlags = (Flags & MeasureOnly) | WideOutput;
  const bool Measuring = (Flags & MeasureOnly) != 0;
  if (Plan->Steps == nullptr || Size > MaximumTextLength ||
      (!Measuring && (Buffer == nullptr || Size == 0))) {
    return 0;
  }
  FormatWindow Window = OpenFormatWindow(Measuring ? nullptr : Buffer, Size, sizeof(CHAR16));
  FormatArgumentCursor Cursor = {Arguments, 0};
  FormatWorkBuffer Work;
  const CHAR8* Text = Plan->Text;
  for (const FormatStep* Step = Plan->Steps;; ++Step) {
    if (!Measuring) {
      Step = RunDirectSteps(&Window, &Text, Step, &Cursor);
      if (Step == nullptr) {
        break;
      }
    }
    if (FormatWindowIsFull(&Window)) {
      break;
    }
    PutFormatText(&Window, Text, Step->TextLength);
    Text += Step->TextLength;
    if (Step->Kind == FormatStepKind::End) {
      break;
    }
    FormatDirective Directive;
    ReadStepDirective(Step, CallerFlags, &Cursor, &Directive);
    FormatItem Item;
    ConvertDirective(&Directive, &Cursor, &Work, &Item);
    WriteFormatItem(&Window, &Directive, &Item);
  }
  return CloseFormatWindow(&Window);
}

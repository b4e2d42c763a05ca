#include "print/FormatConvert.h"

#include "base/TextLength.h"
#include "print/NestedTexts.h"

namespace {

// A string is read at most this far: one character past the longest text any routine accepts,
// as BoundedNarrowTextLength reads it, with or without a precision.
constexpr UINTN LongestReadText = MaximumTextLength + 1;

constexpr UINTN Smaller(UINTN Left, UINTN Right) { return Left < Right ? Left : Right; }

bool HasFlag(const FormatDirective* Directive, UINTN Flag) {
  return (Directive->Flags & Flag) != 0;
}

// Characters before the terminator, examining at most Maximum of them.
UINTN BoundedNarrowLength(const CHAR8* Text, UINTN Maximum) {
  UINTN Length = 0;
  while (Length < Maximum && Text[Length] != 0) {
    ++Length;
  }
  return Length;
}

// With a precision, the count is the precision; otherwise DefaultCount.
VOID SetTextCount(const FormatDirective* Directive, UINTN DefaultCount, FormatItem* Item) {
  Item->Count = HasFlag(Directive, DirectivePrecisionGiven) ? Directive->Precision : DefaultCount;
}

// A precision is also the most characters a text may have: the text is read no further.
VOID MakeNarrowText(const FormatDirective* Directive, const CHAR8* Text, UINTN DefaultCount,
                    FormatItem* Item) {
  Item->Kind = FormatItemKind::NarrowText;
  Item->NarrowText = Text;
  SetTextCount(Directive, DefaultCount, Item);
  Item->Length = HasFlag(Directive, DirectivePrecisionGiven)
                     ? BoundedNarrowLength(Text, Smaller(Item->Count, LongestReadText))
                     : BoundedNarrowTextLength(Text);
}

VOID MakeWideText(const FormatDirective* Directive, const UnalignedChar16* Text, FormatItem* Item) {
  Item->Kind = FormatItemKind::WideText;
  Item->WideText = Text;
  SetTextCount(Directive, 0, Item);
  const UINTN Maximum = HasFlag(Directive, DirectivePrecisionGiven)
                            ? Smaller(Item->Count, LongestReadText)
                            : LongestReadText;
  Item->Length = BoundedUnalignedWideTextLength(Text, Maximum);
}

VOID MakeCharacter(const FormatDirective* Directive, CHAR16 Character, FormatItem* Item) {
  Item->Kind = FormatItemKind::Character;
  Item->Character = Character;
  SetTextCount(Directive, 1, Item);
  Item->Length = Character == 0 ? 0 : Smaller(1, Item->Count);
}

// Digits go into the end of the work buffer, least significant last, so that they read from
// the most significant forward. Each radix has its own loop: a constant divisor becomes a
// multiplication or a shift instead of a division per digit.
UINTN StoreDecimalDigits(UINT64 Value, FormatWorkBuffer* Work) {
  CHAR8* End = Work->Characters + FormatWorkBufferSize;
  CHAR8* Digit = End;
  while (Value >= 100) {
    const UINT64 Rest = Value / 100;
    const UINTN Pair = 2 * static_cast<UINTN>(Value - Rest * 100);
    Digit -= 2;
    Digit[0] = FormatDigitPairs.Pair[Pair];
    Digit[1] = FormatDigitPairs.Pair[Pair + 1];
    Value = Rest;
  }
  if (Value >= 10) {
    Digit -= 2;
    Digit[0] = FormatDigitPairs.Pair[2 * Value];
    Digit[1] = FormatDigitPairs.Pair[2 * Value + 1];
  } else {
    *--Digit = static_cast<CHAR8>('0' + Value);
  }
  return static_cast<UINTN>(End - Digit);
}

UINTN StoreHexadecimalDigits(UINT64 Value, FormatWorkBuffer* Work) {
  CHAR8* End = Work->Characters + FormatWorkBufferSize;
  CHAR8* Digit = End;
  do {
    *--Digit = FormatDigitTable[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  return static_cast<UINTN>(End - Digit);
}

// What %d, %u, %x, %X and %p imply, by their letter from "X" to "x".
constexpr struct NumberFlagTable {
  UINT16 Flags['x' - 'X' + 1];
  constexpr NumberFlagTable() : Flags() {
    Flags['u' - 'X'] = DirectiveUnsigned;
    Flags['x' - 'X'] = DirectiveHexadecimal;
    Flags['X' - 'X'] = DirectiveHexadecimal | DirectiveZeroPad;
    Flags['p' - 'X'] = DirectiveHexadecimal | DirectiveZeroPad | DirectiveLongArgument;
  }
} NumberFlags;

VOID ConvertNumber(FormatDirective* Directive, UINT64 Slot, FormatWorkBuffer* Work,
                   FormatItem* Item) {
  // Called for the five number letters only, all within the table.
  Directive->Flags |= DirectiveNumber | NumberFlags.Flags[Directive->Conversion - u'X'];
  if (Directive->Conversion == u'p') {
    Directive->Flags &= ~(DirectivePlusSign | DirectiveSpaceSign);
  }
  const bool Long = HasFlag(Directive, DirectiveLongArgument);
  UINT64 Value = Long ? Slot : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Slot)));
  const UINT64 LowHalf = static_cast<UINT32>(Slot);

  Item->Kind = FormatItemKind::Number;
  Item->Prefix = 0;
  if (HasFlag(Directive, DirectivePlusSign) && !HasFlag(Directive, DirectiveUnsigned)) {
    Item->Prefix = '+';
  } else if (HasFlag(Directive, DirectiveSpaceSign)) {
    Item->Prefix = ' ';
  }
  Item->Count = HasFlag(Directive, DirectivePrecisionGiven) ? Directive->Precision : 1;
  Item->Grouped = false;

  const bool Hexadecimal = HasFlag(Directive, DirectiveHexadecimal);
  if (Hexadecimal) {
    if (!Long) {
      Value = LowHalf;
    }
  } else {
    if (HasFlag(Directive, DirectiveGroupDigits)) {
      Directive->Flags &= ~DirectiveZeroPad;
      Item->Count = 1;
      Item->Grouped = true;
    }
    if (HasFlag(Directive, DirectiveUnsigned)) {
      if (!Long) {
        Value = LowHalf;
      }
    } else if (static_cast<INT64>(Value) < 0) {
      // Negation modulo 2^64 gives the most negative value its magnitude, 2^63.
      Item->Prefix = '-';
      Value = 0 - Value;
    }
  }

  if (Value == 0 && Item->Count == 0) {
    Item->DigitCount = 0;
  } else {
    Item->DigitCount =
        Hexadecimal ? StoreHexadecimalDigits(Value, Work) : StoreDecimalDigits(Value, Work);
  }
  Item->NarrowText = Work->Characters + FormatWorkBufferSize - Item->DigitCount;
  Item->Length = Item->DigitCount;
  if (Item->Grouped && Item->DigitCount > 0) {
    Item->Length += (Item->DigitCount - 1) / 3;
  }
  if (Item->Prefix != 0) {
    Item->Length += 1;
    Item->Count = SaturatingAdd(Item->Count, 1);
  }
  const UINTN ZeroPadsToWidth = DirectiveZeroPad | DirectiveWidthGiven;
  if ((Directive->Flags & ZeroPadsToWidth) == ZeroPadsToWidth &&
      !HasFlag(Directive, DirectiveLeftJustify) && !HasFlag(Directive, DirectivePrecisionGiven)) {
    Item->Count = Directive->Width;
  }
}

}  // namespace

VOID ConvertDirective(FormatDirective* Directive, FormatArgumentCursor* Arguments,
                      FormatWorkBuffer* Work, FormatItem* Item) {
  Item->NarrowText = nullptr;
  Item->WideText = nullptr;
  Item->Character = 0;
  Item->Prefix = 0;
  Item->Grouped = false;
  Item->DigitCount = 0;
  switch (ClassifyConversion(Directive->Conversion)) {
    case FormatConversionClass::End:
      // The format ended inside the directive: an empty text that only a width pads.
      Item->Kind = FormatItemKind::NarrowText;
      Item->NarrowText = "";
      Item->Length = 0;
      Item->Count = 0;
      break;
    case FormatConversionClass::LineEnd:
      MakeNarrowText(Directive, Directive->Conversion == u'\n' ? "\r\n" : "\r", 1, Item);
      break;
    case FormatConversionClass::Literal:
      Directive->Flags |= DirectiveWideText;
      MakeCharacter(Directive, Directive->Conversion, Item);
      break;
    case FormatConversionClass::Number:
    case FormatConversionClass::Pointer:
      ConvertNumber(Directive, TakeNextSlot(Arguments), Work, Item);
      break;
    case FormatConversionClass::Character:
      Directive->Flags |= DirectiveWideText;
      MakeCharacter(Directive, static_cast<CHAR16>(TakeNextSlot(Arguments)), Item);
      break;
    case FormatConversionClass::NarrowText: {
      const CHAR8* Text = PointerFromSlot<CHAR8>(TakeNextSlot(Arguments));
      MakeNarrowText(Directive, Text != nullptr ? Text : NullStringPlaceholder, 0, Item);
      break;
    }
    case FormatConversionClass::WideText: {
      const UnalignedChar16* Text = PointerFromSlot<UnalignedChar16>(TakeNextSlot(Arguments));
      if (Text == nullptr) {
        MakeNarrowText(Directive, NullStringPlaceholder, 0, Item);
      } else {
        Directive->Flags |= DirectiveWideText;
        MakeWideText(Directive, Text, Item);
      }
      break;
    }
    case FormatConversionClass::Guid:
      MakeNarrowText(Directive, GuidText(TakeNextSlot(Arguments), Work), 1, Item);
      break;
    case FormatConversionClass::Time:
      MakeNarrowText(Directive, TimeText(TakeNextSlot(Arguments), Work), 1, Item);
      break;
    case FormatConversionClass::Status:
      MakeNarrowText(Directive, StatusText(TakeNextSlot(Arguments), Work), 1, Item);
      break;
  }
}

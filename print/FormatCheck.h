// Compile-time check of a literal format against its arguments: the number of slots its
// directives take (stars first, then the value) and whether each argument suits its
// conversion. The check runs the engine's own directive scanner, so the two cannot disagree.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatArguments.h"
#include "print/FormatDirect.h"
#include "print/FormatDirective.h"

// Declared and never defined: a check that fails calls one of these, which cannot run at
// compile time, so the compile stops with its name in the message.
VOID FormatTakesMoreArgumentsThanGiven();
VOID FormatTakesFewerArgumentsThanGiven();
VOID FormatArgumentDoesNotSuitItsConversion();

constexpr bool FormatSlotSuits(FormatConversionClass Class, FormatSlotKind Kind) {
  const bool Null = Kind == FormatSlotKind::NullPointer;
  switch (Class) {
    case FormatConversionClass::Number:
    case FormatConversionClass::Character:
    case FormatConversionClass::Status:
      return Kind == FormatSlotKind::Integer;
    case FormatConversionClass::Pointer:
      return true;
    case FormatConversionClass::NarrowText:
      return Null || Kind == FormatSlotKind::NarrowText;
    case FormatConversionClass::WideText:
      return Null || Kind == FormatSlotKind::WideText;
    case FormatConversionClass::Guid:
      return Null || Kind == FormatSlotKind::GuidPointer;
    case FormatConversionClass::Time:
      return Null || Kind == FormatSlotKind::TimePointer;
    default:
      return false;
  }
}

constexpr bool FormatConversionTakesSlot(FormatConversionClass Class) {
  return Class != FormatConversionClass::End && Class != FormatConversionClass::LineEnd &&
         Class != FormatConversionClass::Literal;
}

// Calls Visit with the class of each slot the format takes, in the order the engine takes
// them: a directive's stars first, then its value.
template <typename FormatChar, typename Visitor>
constexpr VOID ForEachFormatSlot(const FormatChar* Text, Visitor&& Visit) {
  FormatArgumentCursor NoSlots = {{nullptr, 0}, 0};
  while (FormatCharacterCode(*Text) != 0) {
    if (FormatCharacterCode(*Text) != u'%') {
      ++Text;
      continue;
    }
    FormatDirective Directive = {};
    Text = ScanDirective(Text + 1, 0, &NoSlots, &Directive);
    for (UINTN Star = 0; Star < Directive.StarCount; ++Star) {
      Visit(FormatConversionClass::Number);
    }
    const FormatConversionClass Class = ClassifyConversion(Directive.Conversion);
    if (FormatConversionTakesSlot(Class)) {
      Visit(Class);
    }
  }
}

template <typename FormatChar>
consteval VOID CheckFormatSlots(const FormatChar* Text, const FormatSlotKind* Kinds,
                                UINTN KindCount) {
  UINTN Slot = 0;
  ForEachFormatSlot(Text, [&](FormatConversionClass Class) {
    if (Slot >= KindCount) {
      FormatTakesMoreArgumentsThanGiven();
    } else if (!FormatSlotSuits(Class, Kinds[Slot])) {
      FormatArgumentDoesNotSuitItsConversion();
    }
    ++Slot;
  });
  if (Slot < KindCount) {
    FormatTakesFewerArgumentsThanGiven();
  }
}

template <typename T>
struct FormatTypeIdentity {
  using Type = T;
};

// A literal format, checked where it is written against the types of the arguments that go
// with it. Formats that are not literals go to FormatToBuffer unchecked.
// The length of a literal that prints as itself (no "%" and no line end), or NotPlainText.
inline constexpr UINTN NotPlainText = ~static_cast<UINTN>(0);
template <typename FormatChar>
constexpr UINTN PlainTextLength(const FormatChar* Text) {
  UINTN Length = 0;
  for (; FormatCharacterCode(Text[Length]) != 0; ++Length) {
    const CHAR16 Code = FormatCharacterCode(Text[Length]);
    if (Code == u'%' || Code == u'\n' || Code == u'\r') {
      return NotPlainText;
    }
  }
  return Length;
}

// The check also plans the literal: whether it is plain text, and whether the direct writer
// (FormatDirect.h) can run it and with what room.
template <typename FormatChar, typename... Args>
struct CheckedFormat {
  const FormatChar* Text;
  UINTN PlainLength;  // what PlainTextLength says of Text, so plain text can skip the engine
  UINTN DirectFixed;  // what DirectFormatFixedLength says of Text
#if DIRECT_WRITER_COMPILED
  // A direct format's steps, one for each argument and one for the last run, for a writer
  // inlined at the call site; DirectFixed is NotDirectFormat when they do not fit.
  DirectPiece Pieces[sizeof...(Args) + 1] = {};
#endif

  // Implicit, so that a call reads FormatWithFlags(..., "Pci(0x%x,0x%x)", Device, Function).
  consteval CheckedFormat(const FormatChar* Literal)  // NOLINT(google-explicit-constructor)
      : Text(Literal),
        PlainLength(PlainTextLength(Literal)),
        DirectFixed(DirectFormatFixedLength(Literal)) {
    constexpr FormatSlotKind Kinds[] = {FormatSlotKindOf<Args>()..., FormatSlotKind::Integer};
    CheckFormatSlots(Literal, Kinds, sizeof...(Args));
#if DIRECT_WRITER_COMPILED
    if (DirectFixed != NotDirectFormat && !PlanDirectPieces(Literal, Pieces, sizeof...(Args) + 1)) {
      DirectFixed = NotDirectFormat;
    }
#endif
  }
};

// The format parameter does not take part in deducing Args: the arguments decide them.
template <typename... Args>
using NarrowFormatText = CheckedFormat<CHAR8, typename FormatTypeIdentity<Args>::Type...>;
template <typename... Args>
using WideFormatText = CheckedFormat<CHAR16, typename FormatTypeIdentity<Args>::Type...>;

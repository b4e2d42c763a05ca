// Format plans: a format read once into data (runs of literal text, and directives with their
// flags, width and precision already read) that RunFormatPlan runs without scanning the format.
// A literal format becomes its plan at compile time (u"Pci(0x%x,0x%x)"_Plan); the same builder
// runs at run time too, so tests and fuzzers can hold a plan against the engine for any format.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatArguments.h"
#include "print/FormatCheck.h"
#include "print/FormatDirective.h"

// What a step does after its text: end the plan, or run its directive.
enum class FormatStepKind : UINT8 {
  End,        // the last step of every plan
  Directive,  // one directive, as ScanDirective read it
  // Directives that need no field layout beyond what their kind says, so that a window with
  // room writes them directly; otherwise they run as any directive.
  Hexadecimal,  // %x, %X, %lx, %p, a width with or without "0"; nothing else
  Decimal,      // %d, %u, %ld, %lu; nothing else
  WideText,     // %s, %S; nothing else
  NarrowText,   // %a; nothing else
  Character,    // %c; nothing else
};

// One step: TextLength characters of the plan's text (the literal characters before the
// directive, line ends expanded; each step's text follows the previous one's), then the
// directive or the end. Eight bytes, so that a plan costs about what its format's text did.
struct FormatStep {
  FormatStepKind Kind;
  UINT8 Conversion;  // the conversion character, 0 when the format ended in the directive
  UINT16 Flags;      // the directive bits its text sets
  UINT8 TextLength;
  UINT8 Width;      // the width its digits give
  UINT8 Precision;  // the precision its digits give
  UINT8 Stars;      // slots its "*" fields take, and which of them give the width and precision
};
static_assert(sizeof(FormatStep) == 8);

// The fields of FormatStep::Stars: a count of stars and, for the width and the precision, the
// star (from 1) whose slot gives it, 0 when its digits do.
inline constexpr UINTN FormatStepStarBits = 2;
inline constexpr UINTN FormatStepMostStars = 3;
constexpr UINTN FormatStepStarCount(UINT8 Stars) { return Stars & FormatStepMostStars; }
constexpr UINTN FormatStepWidthStar(UINT8 Stars) {
  return (Stars >> FormatStepStarBits) & FormatStepMostStars;
}
constexpr UINTN FormatStepPrecisionStar(UINT8 Stars) {
  return (Stars >> (2 * FormatStepStarBits)) & FormatStepMostStars;
}

struct FormatPlan {
  const FormatStep* Steps;  // up to and including the End step
  const CHAR8* Text;        // the characters of the steps' texts, each below 0x100
};

// Steps and characters a format's plan holds, End step excluded; Fits is false when the format
// needs more than a step can say (a width, precision or run of literal characters over 255,
// more than three stars in a directive, or a character from 0x100 up outside a text
// argument): such a format stays with the engine.
struct FormatPlanSize {
  UINTN StepCount;
  UINTN TextLength;
  bool Fits;
};

namespace FormatPlanning {

// Stars' slots while planning: the directive is read twice, with two sets of slots. A width or
// precision that differs between the two readings came from a star (the low bits say which);
// one read from digits is the same in both.
inline constexpr UINTN MostInStep = 0xFF;
inline constexpr UINT64 FirstStarSlots[FormatStepMostStars + 1] = {1, 2, 3, 4};
inline constexpr UINT64 SecondStarSlots[FormatStepMostStars + 1] = {0x101, 0x102, 0x103, 0x104};

// Which star a width or precision came from (0: its digits), or false when it cannot be held.
constexpr bool TakeStarOrValue(UINTN First, UINTN Second, UINTN* Star, UINT8* Held) {
  if (First != Second) {
    *Star = First & FormatStepMostStars;
    *Held = 0;
    return true;
  }
  *Star = 0;
  *Held = static_cast<UINT8>(First);
  return First <= MostInStep;
}

// Gathers the text before the next directive; a step is only written when Steps is given.
struct PlanWriter {
  FormatStep* Steps;
  CHAR8* Text;
  UINTN StepCount;
  UINTN TextLength;
  UINTN RunStart;  // where the text before the next directive began
  bool Fits;
};

constexpr VOID PutPlanCharacter(PlanWriter* Writer, CHAR16 Character) {
  if (Character > 0xFF) {
    Writer->Fits = false;
  }
  if (Writer->Text != nullptr) {
    Writer->Text[Writer->TextLength] = static_cast<CHAR8>(Character);
  }
  ++Writer->TextLength;
}

// Gives Step the text gathered since the last step and writes it.
constexpr VOID PutPlanStep(PlanWriter* Writer, FormatStep Step) {
  const UINTN Length = Writer->TextLength - Writer->RunStart;
  if (Length > MostInStep) {
    Writer->Fits = false;
  }
  Step.TextLength = static_cast<UINT8>(Length);
  Writer->RunStart = Writer->TextLength;
  if (Writer->Steps != nullptr) {
    Writer->Steps[Writer->StepCount] = Step;
  }
  ++Writer->StepCount;
}

// The kind a directive step runs as: one of the direct kinds when it has nothing a direct kind
// cannot say.
constexpr FormatStepKind DirectiveStepKind(const FormatStep& Step) {
  if (Step.Stars != 0) {
    return FormatStepKind::Directive;
  }
  const UINTN Flags = Step.Flags;
  const UINTN HexadecimalFlags = DirectiveLongArgument | DirectiveZeroPad | DirectiveWidthGiven;
  switch (Step.Conversion) {
    case 'x':
    case 'X':
    case 'p':
      return (Flags & ~HexadecimalFlags) == 0 ? FormatStepKind::Hexadecimal
                                              : FormatStepKind::Directive;
    case 'd':
    case 'u':
      return (Flags & ~DirectiveLongArgument) == 0 ? FormatStepKind::Decimal
                                                   : FormatStepKind::Directive;
    case 's':
    case 'S':
      return Flags == 0 ? FormatStepKind::WideText : FormatStepKind::Directive;
    case 'a':
      return Flags == 0 ? FormatStepKind::NarrowText : FormatStepKind::Directive;
    case 'c':
      return Flags == 0 ? FormatStepKind::Character : FormatStepKind::Directive;
    default:
      return FormatStepKind::Directive;
  }
}

// Reads one directive (Text at the character after its "%") into a step; returns the position
// after it, as ScanDirective does.
template <typename FormatChar>
constexpr const FormatChar* PlanDirective(PlanWriter* Writer, const FormatChar* Text) {
  FormatArgumentCursor Cursor = {{FirstStarSlots, FormatStepMostStars + 1}, 0};
  FormatDirective Directive = {};
  ScanDirective(Text, 0, &Cursor, &Directive);
  FormatArgumentCursor SecondCursor = {{SecondStarSlots, FormatStepMostStars + 1}, 0};
  FormatDirective Second = {};
  Text = ScanDirective(Text, 0, &SecondCursor, &Second);
  FormatStep Step = {};
  Step.Conversion = static_cast<UINT8>(Directive.Conversion);
  Step.Flags = static_cast<UINT16>(Directive.Flags);
  UINTN WidthStar = 0;
  UINTN PrecisionStar = 0;
  if (Directive.Conversion > 0xFF || Directive.StarCount > FormatStepMostStars ||
      !TakeStarOrValue(Directive.Width, Second.Width, &WidthStar, &Step.Width) ||
      !TakeStarOrValue(Directive.Precision, Second.Precision, &PrecisionStar, &Step.Precision)) {
    Writer->Fits = false;
  }
  Step.Stars = static_cast<UINT8>((Directive.StarCount & FormatStepMostStars) |
                                  WidthStar << FormatStepStarBits |
                                  PrecisionStar << (2 * FormatStepStarBits));
  Step.Kind = DirectiveStepKind(Step);
  PutPlanStep(Writer, Step);
  return Text;
}

}  // namespace FormatPlanning

// Walks the format as the engine does: plain characters and line ends (CR LF for every line
// feed) gather into the text of the next step, each directive ends a step, and the End step
// takes the text after the last directive.
// Steps and Text may be null to size the plan; otherwise they hold what FormatPlanSize said.
template <typename FormatChar>
constexpr FormatPlanSize BuildFormatPlan(const FormatChar* Format, FormatStep* Steps, CHAR8* Text) {
  using namespace FormatPlanning;
  PlanWriter Writer = {Steps, Text, 0, 0, 0, true};
  while (FormatCharacterCode(*Format) != 0) {
    const CHAR16 Character = FormatCharacterCode(*Format);
    if (Character == u'%') {
      Format = PlanDirective(&Writer, Format + 1);
    } else if (Character == u'\n' || Character == u'\r') {
      bool CarriageReturnLineFeed = false;
      Format = ReadLineEnd(Format, &CarriageReturnLineFeed);
      PutPlanCharacter(&Writer, u'\r');
      if (CarriageReturnLineFeed) {
        PutPlanCharacter(&Writer, u'\n');
      }
    } else {
      PutPlanCharacter(&Writer, Character);
      ++Format;
    }
  }
  PutPlanStep(&Writer, FormatStep{});
  return {Writer.StepCount - 1, Writer.TextLength, Writer.Fits};
}

// Runs a plan with the caller flags WideOutput (always set) and MeasureOnly: the same text,
// cut at the same place, and the same result as FormatToBuffer gives for the plan's format
// and the same arguments. Buffer is Size CHAR16 characters; with MeasureOnly it is not used.
extern "C" UINTN RunFormatPlan(CHAR16* Buffer, UINTN Size, UINTN Flags, const FormatPlan* Plan,
                               FormatArguments Arguments);

// ---- Literal formats as compile-time plans.

template <UINTN Length>
struct FormatLiteral {
  CHAR16 Text[Length];
  consteval FormatLiteral(const CHAR16 (&Literal)[Length]) {  // NOLINT(google-explicit-constructor)
    for (UINTN Index = 0; Index < Length; ++Index) {
      Text[Index] = Literal[Index];
    }
  }
};

template <UINTN StepCount, UINTN TextLength>
struct FormatPlanData {
  FormatStep Steps[StepCount + 1];
  CHAR8 Text[TextLength + 1];  // one spare, so a plan without text still has an array
};

template <FormatLiteral Literal>
inline constexpr FormatPlanSize FormatPlanSizeOf = BuildFormatPlan(Literal.Text, nullptr, nullptr);

template <FormatLiteral Literal>
consteval auto MakeFormatPlanData() {
  constexpr FormatPlanSize Size = FormatPlanSizeOf<Literal>;
  FormatPlanData<Size.StepCount, Size.TextLength> Data = {};
  BuildFormatPlan(Literal.Text, Data.Steps, Data.Text);
  return Data;
}

// Constant data, one copy per distinct format in the whole program.
template <FormatLiteral Literal>
inline constexpr auto FormatPlanDataOf = MakeFormatPlanData<Literal>();

// What u"..."_Plan gives: a type that stands for the literal and its plan.
template <FormatLiteral Literal>
struct PlannedFormat {
  static constexpr bool Planned = FormatPlanSizeOf<Literal>.Fits;

  // The literal itself, for the engine, when it has no plan.
  static constexpr const CHAR16* Text() { return Literal.Text; }

  static FormatPlan Plan() {
    return {FormatPlanDataOf<Literal>.Steps, FormatPlanDataOf<Literal>.Text};
  }

  // The check of a literal format against its arguments' types, as for WideFormatText.
  template <typename... Args>
  static consteval bool Suits() {
    constexpr FormatSlotKind Kinds[] = {FormatSlotKindOf<Args>()..., FormatSlotKind::Integer};
    CheckFormatSlots(Literal.Text, Kinds, sizeof...(Args));
    return true;
  }
};

template <FormatLiteral Literal>
constexpr PlannedFormat<Literal> operator""_Plan() {
  return {};
}

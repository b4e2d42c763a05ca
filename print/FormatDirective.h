// First stage of the engine: reading one directive, after its "%", into a FormatDirective.
#pragma once

#include "base/UnalignedText.h"
#include "firmware/EfiTypes.h"
#include "print/FormatArguments.h"
#include "print/FormatFlags.h"

struct FormatDirective {
  UINTN Flags;        // the caller bits plus the Directive* bits read so far
  UINTN Width;        // 0 unless DirectiveWidthGiven
  UINTN Precision;    // 0 unless DirectivePrecisionGiven
  UINTN StarCount;    // slots the "*" fields took
  CHAR16 Conversion;  // 0 when the format ends inside the directive
};

// What a conversion character makes; the converter and the literal-format check both go by it.
enum class FormatConversionClass : UINT8 {
  End,         // the format's zero character
  LineEnd,     // line feed or carriage return
  Literal,     // any character without a meaning of its own, "%" among them
  Number,      // %d %u %x %X
  Pointer,     // %p
  Character,   // %c
  NarrowText,  // %a
  WideText,    // %s %S
  Guid,        // %g
  Time,        // %t
  Status,      // %r
};

constexpr FormatConversionClass ClassifyConversionCharacter(CHAR16 Conversion) {
  switch (Conversion) {
    case 0:
      return FormatConversionClass::End;
    case u'\n':
    case u'\r':
      return FormatConversionClass::LineEnd;
    case u'd':
    case u'u':
    case u'x':
    case u'X':
      return FormatConversionClass::Number;
    case u'p':
      return FormatConversionClass::Pointer;
    case u'c':
      return FormatConversionClass::Character;
    case u'a':
      return FormatConversionClass::NarrowText;
    case u's':
    case u'S':
      return FormatConversionClass::WideText;
    case u'g':
      return FormatConversionClass::Guid;
    case u't':
      return FormatConversionClass::Time;
    case u'r':
      return FormatConversionClass::Status;
    default:
      return FormatConversionClass::Literal;
  }
}

// The same classes as a table over the ASCII range: one load instead of a branch per call.
struct FormatConversionTable {
  FormatConversionClass Class[128];
  constexpr FormatConversionTable() : Class() {
    for (UINTN Character = 0; Character < 128; ++Character) {
      Class[Character] = ClassifyConversionCharacter(static_cast<CHAR16>(Character));
    }
  }
};
inline constexpr FormatConversionTable FormatConversions;

constexpr FormatConversionClass ClassifyConversion(CHAR16 Conversion) {
  return Conversion < 128 ? FormatConversions.Class[Conversion] : FormatConversionClass::Literal;
}

// Narrow format characters are bytes: 0x80 and above stay positive.
constexpr CHAR16 FormatCharacterCode(CHAR8 Character) {
  return static_cast<CHAR16>(static_cast<UINT8>(Character));
}
constexpr CHAR16 FormatCharacterCode(CHAR16 Character) { return Character; }
constexpr CHAR16 FormatCharacterCode(UnalignedChar16 Character) {
  return WideCharacterCode(Character);
}

// Text at a line feed or carriage return: returns the position after the line end. A line
// feed takes a carriage return right after it along, and a carriage return a line feed;
// *CarriageReturnLineFeed tells whether the text is CR LF (every line feed) or a lone CR.
template <typename FormatChar>
constexpr const FormatChar* ReadLineEnd(const FormatChar* Text, bool* CarriageReturnLineFeed) {
  const CHAR16 First = FormatCharacterCode(Text[0]);
  const CHAR16 Second = FormatCharacterCode(Text[1]);
  if (First == u'\n') {
    *CarriageReturnLineFeed = true;
    return Second == u'\r' ? Text + 2 : Text + 1;
  }
  *CarriageReturnLineFeed = Second == u'\n';
  return *CarriageReturnLineFeed ? Text + 2 : Text + 1;
}

// Reads the flags, width, precision and length of a directive from Text, the character after
// its "%", taking one slot for each "*", and the conversion character. Returns the position
// after the directive; at the end of the format, the position of its zero character. A line
// end as conversion is recorded as u'\n' when its text is CR LF and u'\r' for a lone CR.
template <typename FormatChar>
constexpr const FormatChar* ScanDirective(const FormatChar* Text, UINTN CallerFlags,
                                          FormatArgumentCursor* Arguments,
                                          FormatDirective* Directive) {
  Directive->Flags = CallerFlags;
  Directive->Width = 0;
  Directive->Precision = 0;
  Directive->StarCount = 0;
  bool AfterDot = false;
  for (;;) {
    const CHAR16 Character = FormatCharacterCode(*Text);
    if (Character >= u'0' && Character <= u'9') {
      // A "0" before "." asks for zero padding and starts the width digits, so it replaces any
      // width read so far. Digits accumulate modulo 2^64; an absurd width is still bounded by
      // the window.
      if (Character == u'0' && !AfterDot) {
        Directive->Flags |= DirectiveZeroPad;
      }
      UINTN Number = 0;
      while (FormatCharacterCode(*Text) >= u'0' && FormatCharacterCode(*Text) <= u'9') {
        Number = Number * 10 + (FormatCharacterCode(*Text) - u'0');
        ++Text;
      }
      if (AfterDot) {
        Directive->Precision = Number;
      } else {
        Directive->Width = Number;
        Directive->Flags |= DirectiveWidthGiven;
      }
      continue;
    }
    switch (Character) {
      case u'-':
        Directive->Flags |= DirectiveLeftJustify;
        break;
      case u'+':
        Directive->Flags |= DirectivePlusSign;
        break;
      case u' ':
        Directive->Flags |= DirectiveSpaceSign;
        break;
      case u',':
        Directive->Flags |= DirectiveGroupDigits;
        break;
      case u'l':
      case u'L':
        Directive->Flags |= DirectiveLongArgument;
        break;
      case u'.':
        // A "." alone means a precision of 0; a second "." keeps the precision read so far.
        Directive->Flags |= DirectivePrecisionGiven;
        AfterDot = true;
        break;
      case u'*':
        ++Directive->StarCount;
        if (AfterDot) {
          Directive->Precision = TakeNextSlot(Arguments);
        } else {
          Directive->Width = TakeNextSlot(Arguments);
          Directive->Flags |= DirectiveWidthGiven;
        }
        break;
      case u'\n':
      case u'\r': {
        bool Pair = false;
        Text = ReadLineEnd(Text, &Pair);
        Directive->Conversion = Pair ? u'\n' : u'\r';
        return Text;
      }
      case 0:
        Directive->Conversion = 0;
        return Text;
      default:
        Directive->Conversion = Character;
        return Text + 1;
    }
    ++Text;
  }
}

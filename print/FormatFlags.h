// The flags word of the format engine. A caller sets only the three caller bits; the engine
// uses the same word for the state of the directive it is working on.
#pragma once

#include "firmware/EfiTypes.h"

// Caller bits.
inline constexpr UINTN WideOutput = 0x0040;   // output characters are CHAR16, else CHAR8
inline constexpr UINTN WideFormat = 0x0100;   // the format is CHAR16 text, else CHAR8
inline constexpr UINTN MeasureOnly = 0x2000;  // write nothing; count what would be written
inline constexpr UINTN FormatCallerFlags = WideOutput | WideFormat | MeasureOnly;

// Directive bits, set while a directive is read and converted.
inline constexpr UINTN DirectiveLeftJustify = 0x0001;     // "-"
inline constexpr UINTN DirectivePlusSign = 0x0002;        // "+"
inline constexpr UINTN DirectiveSpaceSign = 0x0004;       // " "
inline constexpr UINTN DirectiveGroupDigits = 0x0008;     // ","
inline constexpr UINTN DirectiveLongArgument = 0x0010;    // "l", "L"; implied by %p
inline constexpr UINTN DirectiveZeroPad = 0x0020;         // "0" before "."; implied by %X, %p
inline constexpr UINTN DirectiveHexadecimal = 0x0080;     // %x, %X, %p
inline constexpr UINTN DirectiveWidthGiven = 0x0200;      // a width, by digits or "*"
inline constexpr UINTN DirectiveWideText = 0x0400;        // %s, %S, %c and literal characters
inline constexpr UINTN DirectivePrecisionGiven = 0x0800;  // "."
inline constexpr UINTN DirectiveNumber = 0x1000;          // %d, %u, %x, %X, %p
inline constexpr UINTN DirectiveUnsigned = 0x4000;        // %u

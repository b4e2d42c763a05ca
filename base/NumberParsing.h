// Unsigned decimal and hexadecimal numbers read from wide text. Pure functions: no state, no
// allocation. Texts longer than MaximumTextLength characters are refused.
#pragma once

#include "base/NumberCharacters.h"
#include "firmware/EfiTypes.h"

// These routines have C linkage so the image's map names them plainly for the simulator.

// Value of a hexadecimal digit, either case. Callers pass only hexadecimal digits; any other
// character gives a meaningless value.
extern "C" UINTN HexDigitValue(CHAR16 Character);

// Reads an unsigned decimal number after any blanks. There is no sign: "-" or "+" ends the
// number at once. EndPointer (optional) receives the first character not read.
// EFI_INVALID_PARAMETER (nothing written) for a null text or value pointer or a text over
// MaximumTextLength characters; EFI_UNSUPPORTED with all ones and EndPointer at the digit
// that would overflow 64 bits; otherwise EFI_SUCCESS.
extern "C" EFI_STATUS ParseDecimalText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value);

// The same for hexadecimal, with an optional 0x or 0X prefix. An x that no 0 precedes reads
// as 0 with EndPointer at the start of the text.
extern "C" EFI_STATUS ParseHexText(const CHAR16* Text, const CHAR16** EndPointer, UINTN* Value);

// The value ParseHexText reads: all ones on overflow; 0 for a null or refused text.
extern "C" UINTN HexTextToValue(const CHAR16* Text);

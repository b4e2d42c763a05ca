// Fixed-size values read from wide text: IPv4 and IPv6 addresses, GUIDs and runs of
// hexadecimal byte pairs. Each routine reads from the start of the text, ignores what follows
// the value, checks the whole value before writing, and leaves its destination untouched on
// any failure. None allocates.
#pragma once

#include "firmware/EfiTypes.h"

// These routines have C linkage so the image's map names them plainly for the simulator.

// Dotted decimal a.b.c.d (leading zeros allowed), optionally followed by /prefix lengths of at
// most 32, which are dropped. Address receives 4 bytes, first number first.
// EFI_INVALID_PARAMETER for a null argument, EFI_UNSUPPORTED for any other form.
extern "C" EFI_STATUS ParseIpv4AddressText(const CHAR16* Text, UINT8* Address);

// Groups of at most 4 hexadecimal characters separated by ":", with at most one "::" standing
// for one or more zero groups, optionally followed by /prefix (at most 128, dropped). Address
// receives 16 bytes in network order. EFI_INVALID_PARAMETER for a null argument,
// EFI_UNSUPPORTED for any other form.
extern "C" EFI_STATUS ParseIpv6AddressText(const CHAR16* Text, UINT8* Address);

// The 36-character form 8-4-4-4-12 of hexadecimal digits, either case, no braces.
// EFI_INVALID_PARAMETER for a null argument, EFI_UNSUPPORTED for any other form.
extern "C" EFI_STATUS ParseGuidText(const CHAR16* Text, EFI_GUID* Guid);

// Reads DigitCount hexadecimal digits, two to a byte, high nibble first, into Buffer.
// EFI_INVALID_PARAMETER for a null argument or a digit count that is odd or above
// MaximumTextLength; EFI_BUFFER_TOO_SMALL when BufferSize is below DigitCount / 2;
// EFI_UNSUPPORTED when any of the first DigitCount characters is no hexadecimal digit.
extern "C" EFI_STATUS ParseHexBytesText(const CHAR16* Text, UINTN DigitCount, UINT8* Buffer,
                                        UINTN BufferSize);

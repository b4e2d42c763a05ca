// The format engine: printf-style formatting of narrow or wide format text into a narrow or
// wide buffer, or only measuring what it would write.
//
// Conversions: %a narrow text, %s and %S wide text, %c a CHAR16, %d, %u, %x and %X 32-bit
// numbers (64-bit with "l"), %p, %g an EFI_GUID, %t an EFI_TIME, %r an EFI_STATUS; flags
// "-", "+", " ", ",", "0", a width and a precision, each also as "*". Line feeds become
// CR LF. Hexadecimal digits are always upper case.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatArguments.h"
#include "print/FormatCheck.h"
#include "print/FormatDirectWriter.h"
#include "print/FormatFlags.h"

// C linkage, so the image's map names it plainly.
// Buffer: Size characters (CHAR16 with WideOutput, CHAR16-aligned; CHAR8 otherwise), the last
// kept for the terminator. A wide format, and the wide text of %s, may lie at any address.
// Flags: WideOutput, WideFormat and MeasureOnly; other bits are ignored. Returns the characters
// written before the terminator, the text cut to fit; with MeasureOnly nothing is written and the
// result is the length of the whole text (all ones when that length would not fit in 64 bits, as
// absurd widths can make it). An invalid call returns 0 and writes nothing: a null format, a size
// or format over MaximumTextLength, or, unless measuring, a null buffer or a size of 0.
extern "C" UINTN FormatToBuffer(VOID* Buffer, UINTN Size, UINTN Flags, const VOID* Format,
                                FormatArguments Arguments);

// FormatToBuffer over the arguments that follow the format, each packed into one slot. The
// format's character type sets or clears WideFormat, so a narrow literal is never read as wide
// text or the other way round.
template <typename FormatChar, typename... Args>
__attribute__((always_inline)) inline UINTN FormatDirectly(
    VOID* Buffer, UINTN Size, UINTN Flags, const CheckedFormat<FormatChar, Args...>& Format,
    Args... Values) {
#if DIRECT_WRITER_COMPILED
  // A direct literal with room is written inline, as the engine would write it.
  if (Format.DirectFixed != NotDirectFormat && Buffer != nullptr && (Flags & MeasureOnly) == 0) {
    return (Flags & WideOutput) != 0
               ? WriteDirectValues(static_cast<CHAR16*>(Buffer), Size, Format, Values...)
               : WriteDirectValues(static_cast<CHAR8*>(Buffer), Size, Format, Values...);
  }
#else
  (VOID) Buffer, (VOID)Size, (VOID)Flags, (VOID)Format, ((VOID)Values, ...);
#endif
  return DirectFormatNotWritten;
}

template <typename... Args>
DIRECT_WRITER_INLINE UINTN FormatWithFlags(VOID* Buffer, UINTN Size, UINTN Flags,
                                           NarrowFormatText<Args...> Format, Args... Values) {
  const UINTN Written = FormatDirectly(Buffer, Size, Flags, Format, Values...);
  if (Written != DirectFormatNotWritten) {
    return Written;
  }
  const FormatSlotArray<sizeof...(Args)> Slots = PackFormatSlots(Values...);
  return FormatToBuffer(Buffer, Size, Flags & ~WideFormat, Format.Text, ViewFormatSlots(Slots));
}

template <typename... Args>
DIRECT_WRITER_INLINE UINTN FormatWithFlags(VOID* Buffer, UINTN Size, UINTN Flags,
                                           WideFormatText<Args...> Format, Args... Values) {
  const UINTN Written = FormatDirectly(Buffer, Size, Flags, Format, Values...);
  if (Written != DirectFormatNotWritten) {
    return Written;
  }
  const FormatSlotArray<sizeof...(Args)> Slots = PackFormatSlots(Values...);
  return FormatToBuffer(Buffer, Size, Flags | WideFormat, Format.Text, ViewFormatSlots(Slots));
}

// A wrapper that formats for its own callers (the codec's text buffer, say) takes a
// WideFormatText<Args...> or NarrowFormatText<Args...> and Args... itself, so the check runs
// at each of its call sites, and passes Format.Text and PackFormatSlots(Values...) on to
// FormatToBuffer.

// FormatToBuffer of a wide format into a CHAR16 buffer of Size characters, run by the direct
// writer when the format is a direct one (DirectFixed not NotDirectFormat) and it has room.
extern "C" UINTN FormatWideSlots(CHAR16* Buffer, UINTN Size, const CHAR16* Format,
                                 UINTN DirectFixed, FormatArguments Arguments);

// Wide format into a CHAR16 buffer whose size is given in bytes.
template <typename... Args>
DIRECT_WRITER_INLINE UINTN FormatWideText(CHAR16* Buffer, UINTN BufferSize,
                                          WideFormatText<Args...> Format, Args... Values) {
  const UINTN Written =
      FormatDirectly(Buffer, BufferSize / sizeof(CHAR16), WideOutput, Format, Values...);
  if (Written != DirectFormatNotWritten) {
    return Written;
  }
  const FormatSlotArray<sizeof...(Args)> Slots = PackFormatSlots(Values...);
  return FormatWideSlots(Buffer, BufferSize / sizeof(CHAR16), Format.Text, Format.DirectFixed,
                         ViewFormatSlots(Slots));
}

// Formatted appends to a TextOutputBuffer, for the host's whole-path walker and tools: the
// image's printers write through NodeText.h instead, so the image leaves these out.
#include "base/TextLength.h"
#include "devicepath/DevicePathCodec.h"
#include "devicepath/NodeText.h"
#include "print/FormatDirect.h"
#include "print/FormatItem.h"

namespace {

constexpr UINTN TextFlags = WideFormat | WideOutput;

// Where an append's text comes from: a format the engine reads, bytes as hex, or characters
// as they are.
enum class AppendSourceKind : UINT8 { Format, HexBytes, Characters };

struct AppendSource {
  AppendSourceKind Kind;
  const CHAR16* Format;  // Format; Characters: the characters
  FormatArguments Arguments;
  const UINT8* Bytes;
  UINTN Count;  // HexBytes: bytes; Characters: characters
};

// Two digits per byte, as many as fit before the terminator's place; with MeasureOnly only the
// count. Same contract as FormatToBuffer.
UINTN WriteHexBytes(CHAR16* Destination, UINTN Size, UINTN Flags, const UINT8* Bytes, UINTN Count) {
  UINTN Length = 0;
  if (__builtin_mul_overflow(Count, 2, &Length)) {
    Length = ~static_cast<UINTN>(0);
  }
  if ((Flags & MeasureOnly) != 0) {
    return Length;
  }
  const UINTN Written = Length < Size - 1 ? Length : Size - 1;
  for (UINTN Index = 0; Index < Written; ++Index) {
    const UINT8 Byte = Bytes[Index / 2];
    Destination[Index] =
        static_cast<CHAR16>(FormatDigitTable[(Index % 2 == 0 ? Byte >> 4 : Byte) & 0xF]);
  }
  Destination[Written] = 0;
  return Written;
}

UINTN WriteCharacters(CHAR16* Destination, UINTN Size, UINTN Flags, const CHAR16* Text,
                      UINTN Length) {
  if ((Flags & MeasureOnly) != 0) {
    return Length;
  }
  const UINTN Written = Length < Size - 1 ? Length : Size - 1;
  for (UINTN Index = 0; Index < Written; ++Index) {
    Destination[Index] = Text[Index];
  }
  Destination[Written] = 0;
  return Written;
}

// The source's text into Size characters at Destination (or only its length, with
// MeasureOnly), with the contract of FormatToBuffer.
UINTN WriteSource(const AppendSource* Source, CHAR16* Destination, UINTN Size, UINTN Flags) {
  switch (Source->Kind) {
    case AppendSourceKind::HexBytes:
      return WriteHexBytes(Destination, Size, Flags, Source->Bytes, Source->Count);
    case AppendSourceKind::Characters:
      return WriteCharacters(Destination, Size, Flags, Source->Format, Source->Count);
    default:
      return FormatToBuffer(Destination, Size, TextFlags | Flags, Source->Format,
                            Source->Arguments);
  }
}

// Characters of free room after the text, terminator included, as a window the engine
// accepts (it refuses one over MaximumTextLength, which a long text's room soon is); 0 when
// there is none.
UINTN FreeWindow(const TextOutputBuffer* Buffer) {
  const UINTN Characters = Buffer->Capacity / sizeof(CHAR16);
  if (Buffer->Text == nullptr || Buffer->Length >= Characters) {
    return 0;
  }
  const UINTN Room = Characters - Buffer->Length;
  return Room < MaximumTextLength ? Room : MaximumTextLength;
}

// A text this short is formatted once more into the stack, which measures it, and is copied
// from there after the growth instead of being formatted a third time.
constexpr UINTN StagedCharacters = 128;

// The rest of an append whose text did not surely fit its window (Window characters, 0 when
// there was none, holding Written characters of the text): measure, grow as needed (a failed
// growth keeps the text) and write again.
CHAR16* FinishAppend(TextOutputBuffer* Buffer, const AppendSource* Source, UINTN Window,
                     UINTN Written) {
  CHAR16 Staged[StagedCharacters];
  const UINTN StagedLength = WriteSource(Source, Staged, StagedCharacters, 0);
  const bool StagedWhole = StagedLength + 1 < StagedCharacters;
  const UINTN Needed = StagedWhole ? StagedLength : WriteSource(Source, nullptr, 0, MeasureOnly);
  if (Window != 0 && Written == Needed) {
    Buffer->Length += Written;
    return Buffer->Text;
  }
  if (Window != 0) {
    Buffer->Text[Buffer->Length] = 0;  // the part that was written is not the text's
  }
  if (GrowNodeText(Buffer, Needed) == nullptr) {
    return Buffer->Text;
  }
  CHAR16* const End = Buffer->Text + Buffer->Length;
  if (StagedWhole) {
    for (UINTN Index = 0; Index <= Needed; ++Index) {
      End[Index] = Staged[Index];
    }
    Buffer->Length += Needed;
    return Buffer->Text;
  }
  // The window is the appended text and its terminator, not the whole free room, for the
  // reason FreeWindow gives.
  Written = WriteSource(Source, End, Needed + 1, 0);
  if (Written != Needed) {
    *End = 0;
    Buffer->AppendDropped = true;
    return Buffer->Text;
  }
  Buffer->Length += Written;
  return Buffer->Text;
}

// One pass when the text fits the room Text has: it is written there first, and measured only
// when it may not have fitted.
CHAR16* AppendSourceText(TextOutputBuffer* Buffer, const AppendSource* Source) {
  if (Buffer == nullptr) {
    return nullptr;
  }
  const UINTN Window = FreeWindow(Buffer);
  UINTN Written = 0;
  if (Window != 0) {
    Written = WriteSource(Source, Buffer->Text + Buffer->Length, Window, 0);
    if (Written + 1 < Window) {
      Buffer->Length += Written;
      return Buffer->Text;
    }
  }
  return FinishAppend(Buffer, Source, Window, Written);
}

}  // namespace

CHAR16* AppendFormattedTextFromSlots(TextOutputBuffer* Buffer, const CHAR16* Format,
                                     FormatArguments Arguments) {
  const AppendSource Source = {AppendSourceKind::Format, Format, Arguments, nullptr, 0};
  return AppendSourceText(Buffer, &Source);
}

// A direct format with room is written in one pass; the direct writer declines the rest
// (a text that may not fit, a null text), and they take the engine's way.
CHAR16* AppendCheckedFormatSlots(TextOutputBuffer* Buffer, const CHAR16* Format, UINTN DirectFixed,
                                 const UINT64* Slots, UINTN Count) {
  if (Buffer == nullptr) {
    return nullptr;
  }
  const UINTN Window = FreeWindow(Buffer);
  if (DirectFixed < Window) {
    const UINTN Written =
        WriteDirectFormat(Buffer->Text + Buffer->Length, Window, Format, DirectFixed, Slots);
    if (Written != DirectFormatNotWritten) {
      Buffer->Length += Written;
      return Buffer->Text;
    }
  }
  const AppendSource Source = {AppendSourceKind::Format, Format, {Slots, Count}, nullptr, 0};
  return AppendSourceText(Buffer, &Source);
}

CHAR16* AppendTextCharacters(TextOutputBuffer* Buffer, const CHAR16* Text, UINTN Length) {
  const AppendSource Source = {AppendSourceKind::Characters, Text, {}, nullptr, Length};
  return AppendSourceText(Buffer, &Source);
}

VOID AppendHexBytes(TextOutputBuffer* Buffer, const UINT8* Bytes, UINTN Count) {
  const AppendSource Source = {AppendSourceKind::HexBytes, nullptr, {}, Bytes, Count};
  AppendSourceText(Buffer, &Source);
}

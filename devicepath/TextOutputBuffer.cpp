#include "devicepath/DevicePathCodec.h"
#include "driver/SmmPool.h"

namespace {

constexpr UINTN TextFlags = WideFormat | WideOutput;

// Whether Needed more characters and the terminator fit in the present allocation.
bool TextFits(const TextOutputBuffer* Buffer, UINTN Needed) {
  const UINTN Characters = Buffer->Capacity / sizeof(CHAR16);
  return Buffer->Text != nullptr && Buffer->Length < Characters &&
         Needed < Characters - Buffer->Length;
}

// Bytes to allocate for Length + Needed characters and a terminator: room for the appended
// text twice over, and from the second growth on at least twice the old capacity, so a long
// run of small appends reallocates a logarithmic number of times. 0 when it would not fit in
// 64 bits.
UINTN GrownCapacity(const TextOutputBuffer* Buffer, UINTN Needed) {
  UINTN Characters = 0;
  UINTN Bytes = 0;
  if (__builtin_mul_overflow(Needed, 2, &Characters) ||
      __builtin_add_overflow(Characters, Buffer->Length + 2, &Characters) ||
      __builtin_mul_overflow(Characters, sizeof(CHAR16), &Bytes)) {
    return 0;
  }
  UINTN Doubled = 0;
  if (Buffer->Capacity != 0 && !__builtin_mul_overflow(Buffer->Capacity, 2, &Doubled) &&
      Doubled > Bytes) {
    Bytes = Doubled;
  }
  return Bytes;
}

bool GrowText(TextOutputBuffer* Buffer, UINTN Needed) {
  const UINTN Capacity = GrownCapacity(Buffer, Needed);
  if (Capacity == 0) {
    return false;
  }
  // The new block is zero-filled, so copying the characters without their terminator is
  // enough.
  auto* Text = static_cast<CHAR16*>(
      ReallocateSmramPool(Buffer->Length * sizeof(CHAR16), Capacity, Buffer->Text));
  if (Text == nullptr) {
    return false;
  }
  Buffer->Text = Text;
  Buffer->Capacity = Capacity;
  return true;
}

}  // namespace

CHAR16* AppendFormattedTextFromSlots(TextOutputBuffer* Buffer, const CHAR16* Format,
                                     FormatArguments Arguments) {
  if (Buffer == nullptr) {
    return nullptr;
  }
  const UINTN Needed = FormatToBuffer(nullptr, 0, TextFlags | MeasureOnly, Format, Arguments);
  if (!TextFits(Buffer, Needed) && !GrowText(Buffer, Needed)) {
    Buffer->AppendDropped = true;
    return Buffer->Text;
  }
  // The window is the appended text and its terminator, not the whole free room: the engine
  // refuses a window over MaximumTextLength, which a long text's room soon is.
  const UINTN Written =
      FormatToBuffer(Buffer->Text + Buffer->Length, Needed + 1, TextFlags, Format, Arguments);
  if (Written != Needed) {
    Buffer->AppendDropped = true;
  }
  Buffer->Length += Written;
  return Buffer->Text;
}

VOID AppendHexBytes(TextOutputBuffer* Buffer, const UINT8* Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    AppendFormattedText(Buffer, u"%02x", Bytes[Index]);
  }
}

// The growth of a printer's text: the one part of TextOutputBuffer the image carries.
#include "base/Memory.h"
#include "base/TextLength.h"
#include "devicepath/DevicePathCodec.h"
#include "devicepath/NodeText.h"
#include "driver/SmmPool.h"

namespace {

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
  // enough. Borrowed text is copied and left to its owner.
  auto* Text =
      static_cast<CHAR16*>(Buffer->Borrowed ? ReallocateSmramPool(0, Capacity, nullptr)
                                            : ReallocateSmramPool(Buffer->Length * sizeof(CHAR16),
                                                                  Capacity, Buffer->Text));
  if (Text == nullptr) {
    return false;
  }
  if (Buffer->Borrowed) {
    CopyBytes(Text, Buffer->Text, Buffer->Length * sizeof(CHAR16));
    Buffer->Borrowed = false;
  }
  Buffer->Text = Text;
  Buffer->Capacity = Capacity;
  return true;
}

}  // namespace

CHAR16* EFIAPI GrowNodeText(TextOutputBuffer* Buffer, UINTN Most) {
  if (!TextFits(Buffer, Most) && !GrowText(Buffer, Most)) {
    Buffer->AppendDropped = true;
    return nullptr;
  }
  return Buffer->Text + Buffer->Length;
}

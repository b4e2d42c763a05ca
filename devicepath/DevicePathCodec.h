// What every node family of the device-path codec shares: the text buffer printers append
// to, the printer and parser signatures, node creation, the argument tokenizer and number
// arguments. A family is one source file holding, for each of its nodes, the layout, the
// parser and the printer; DevicePathTables.cpp binds them.
#pragma once

#include "devicepath/DevicePathNode.h"
#include "firmware/EfiTypes.h"
#include "print/Format.h"
#include "print/FormatDirectWriter.h"

// The wide text a printer appends to. Text is SMM pool memory, zero-terminated, null before
// the first append; the buffer owns it and its owner releases it with ReleasePool.
struct TextOutputBuffer {
  CHAR16* Text;
  UINTN Length;    // characters, terminator not counted
  UINTN Capacity;  // bytes allocated at Text
  // Set when an append was dropped because the text could not grow, so that a caller
  // converting a whole path does not report a partial text as success.
  BOOLEAN AppendDropped;
  // Set by an owner that lends Text from memory of its own (not the pool): the first growth
  // moves the text into pool memory and clears it, and only then does the owner release Text.
  BOOLEAN Borrowed;
};

// Printer: appends the text of Node, which has at least Node->Length readable bytes and a
// Length of at least 4. DisplayOnly asks for the shorter display form where the node has
// one; AllowShortcuts permits shortcut forms. A printer writes only through the room
// NodeText.h reserves and reads the node only inside its Length.
using DeviceNodeToText = VOID(EFIAPI*)(TextOutputBuffer* Buffer,
                                       const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);

// Parser: the node of the modifiable, zero-terminated text between a node's parentheses, or
// null. The caller owns the node and releases it with ReleasePool.
using DeviceNodeFromText = EFI_DEVICE_PATH_PROTOCOL*(EFIAPI*)(CHAR16* TextDeviceNode);

// C linkage, so the image's map names these plainly.

// The formatted appends below are the host build's (devicepath/TextAppend.cpp): the image's
// printers write through NodeText.h, and the image's link fails if one reaches for these.

// Formats the text after the present text, into the room Text already has; only when it does
// not fit is the text measured, Text grown and the text written again. When the text cannot
// grow, the append is dropped: Text, Length and Capacity stay as they were and AppendDropped
// is set. Returns Text after the append. The format is read by the engine at run time.
extern "C" CHAR16* AppendFormattedTextFromSlots(TextOutputBuffer* Buffer, const CHAR16* Format,
                                                FormatArguments Arguments);

// The same append of a literal format that the compile-time check planned: DirectFixed is its
// CheckedFormat::DirectFixed, so that a direct format with room is written in one pass by the
// direct writer, and any other by the engine. Slots holds Count slots.
extern "C" CHAR16* AppendCheckedFormatSlots(TextOutputBuffer* Buffer, const CHAR16* Format,
                                            UINTN DirectFixed, const UINT64* Slots, UINTN Count);

// AppendFormattedText(Buffer, u"Pci(0x%x,0x%x)", Device, Function): the literal is checked
// against the arguments and planned at compile time (FormatCheck.h), and the arguments are
// packed into slots here; one entry point serves every literal and argument list.
template <typename... Args>
__attribute__((always_inline)) inline CHAR16* AppendFormattedText(TextOutputBuffer* Buffer,
                                                                  WideFormatText<Args...> Format,
                                                                  Args... Values) {
#if DIRECT_WRITER_COMPILED
  // Written right here when it is direct and has room: the room check and the steps inline.
  const UINTN Characters = Buffer != nullptr ? Buffer->Capacity / sizeof(CHAR16) : 0;
  if (Format.DirectFixed != NotDirectFormat && Buffer != nullptr && Buffer->Text != nullptr &&
      Buffer->Length < Characters) {
    const UINTN Written = WriteDirectValues(Buffer->Text + Buffer->Length,
                                            Characters - Buffer->Length, Format, Values...);
    if (Written != DirectFormatNotWritten) {
      Buffer->Length += Written;
      return Buffer->Text;
    }
  }
#endif
  const FormatSlotArray<sizeof...(Args)> Slots = PackFormatSlots(Values...);
  return AppendCheckedFormatSlots(Buffer, Format.Text, Format.DirectFixed, Slots.Slots,
                                  sizeof...(Args));
}

// Appends Length characters of Text, which holds no zero character among them.
extern "C" CHAR16* AppendTextCharacters(TextOutputBuffer* Buffer, const CHAR16* Text, UINTN Length);

// Count bytes as two upper-case hexadecimal digits each, in order, in one append.
extern "C" VOID AppendHexBytes(TextOutputBuffer* Buffer, const UINT8* Bytes, UINTN Count);

// A zero-filled node of Length bytes with its header written, from the SMM pool; null for a
// Length below 4 or when the pool refuses.
extern "C" EFI_DEVICE_PATH_PROTOCOL* NewDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length);

// The argument at *Cursor, up to the next "," (overwritten with a zero character, the cursor
// moving past it) or the terminator (where the cursor stays). Never null: at the end of the
// text every call returns the same empty text. There is no quoting.
extern "C" CHAR16* TakeNextArgument(CHAR16** Cursor);

// True when the whole argument equals Keyword, case included: keyword arguments match
// exactly or not at all. False for a null argument. Keywords are ASCII, kept as 8-bit text.
extern "C" BOOLEAN ArgumentIsKeyword(const CHAR16* Argument, const CHAR8* Keyword);

// A number argument: hexadecimal when the first character after leading spaces and zeros is
// "x" or "X", decimal otherwise; 0 for an empty or null text, all ones when the number
// overflows 64 bits. Callers keep the low-order bits their field holds.
extern "C" UINT64 ParseNumberArgument(const CHAR16* Text);

// The same choice, the value stored through Value (when not null).
extern "C" VOID ParseNumberArgument64(const CHAR16* Text, UINT64* Value);

#include "devicepath/GenericNodes.h"

#include "base/AddressParsing.h"
#include "base/TextLength.h"
#include "devicepath/DevicePathTables.h"

namespace {

constexpr UINTN LongestNodeData = 0xFFFF - DeviceNodeHeaderLength;

// The node of (subtype, data) for Type: one byte per two hexadecimal digits of the data, an
// odd last digit dropped; data that is not all hexadecimal digits leaves the bytes zero.
EFI_DEVICE_PATH_PROTOCOL* GenericNodeFromArguments(UINT8 Type, CHAR16* Cursor) {
  const auto SubType = static_cast<UINT8>(ParseNumberArgument(TakeNextArgument(&Cursor)));
  const CHAR16* Data = TakeNextArgument(&Cursor);
  const UINTN DataLength = BoundedWideTextLength(Data, 2 * LongestNodeData + 2) / 2;
  // Data too long for the 16-bit Length gives no node rather than one whose Length wrapped.
  if (DataLength > LongestNodeData) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNode(Type, SubType, static_cast<UINT16>(DeviceNodeHeaderLength + DataLength));
  if (Node != nullptr && DataLength != 0) {
    ParseHexBytesText(Data, 2 * DataLength, reinterpret_cast<UINT8*>(Node + 1), DataLength);
  }
  return Node;
}

const CHAR16* DeviceTypeName(UINT8 Type) {
  for (UINTN Row = 0; Row < DeviceTypeNameTableRows; ++Row) {
    if (DeviceTypeNameTable[Row].Type == Type) {
      return DeviceTypeNameTable[Row].Name;
    }
  }
  return nullptr;
}

// Up to ChunkBytes bytes of the node from *Offset as upper-case hexadecimal, followed by the
// closing ")" when they are the node's last.
constexpr UINTN ChunkBytes = 64;
struct DataChunk {
  CHAR8 Characters[2 * ChunkBytes + 2];
};

VOID FillDataChunk(DeviceNodeView View, UINTN* Offset, DataChunk* Chunk) {
  constexpr CHAR8 Digits[] = "0123456789ABCDEF";
  UINTN Filled = 0;
  for (; Filled < 2 * ChunkBytes && *Offset < View.Length; Filled += 2, ++*Offset) {
    Chunk->Characters[Filled] = Digits[View.Bytes[*Offset] >> 4];
    Chunk->Characters[Filled + 1] = Digits[View.Bytes[*Offset] & 0xF];
  }
  if (*Offset == View.Length) {
    Chunk->Characters[Filled++] = ')';
  }
  Chunk->Characters[Filled] = 0;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PathFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const auto Type = static_cast<UINT8>(ParseNumberArgument(TakeNextArgument(&Cursor)));
  return GenericNodeFromArguments(Type, Cursor);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI HardwarePathFromText(CHAR16* TextDeviceNode) {
  return GenericNodeFromArguments(HARDWARE_DEVICE_PATH, TextDeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiPathFromText(CHAR16* TextDeviceNode) {
  return GenericNodeFromArguments(ACPI_DEVICE_PATH, TextDeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MsgPathFromText(CHAR16* TextDeviceNode) {
  return GenericNodeFromArguments(MESSAGING_DEVICE_PATH, TextDeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaPathFromText(CHAR16* TextDeviceNode) {
  return GenericNodeFromArguments(MEDIA_DEVICE_PATH, TextDeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI BbsPathFromText(CHAR16* TextDeviceNode) {
  return GenericNodeFromArguments(BBS_DEVICE_PATH, TextDeviceNode);
}

// A node of a few dozen bytes takes one append: the name, the subtype and its data at once.
VOID EFIAPI GenericNodeToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const DeviceNodeView View = ViewDeviceNode(Node);
  const CHAR16* TypeName = DeviceTypeName(Node->Type);
  UINTN Offset = DeviceNodeHeaderLength;
  DataChunk Chunk;
  FillDataChunk(View, &Offset, &Chunk);
  const CHAR8* Data = Chunk.Characters;
  if (TypeName != nullptr) {
    AppendFormattedText(Buffer, u"%s(0x%x,%a", TypeName, Node->SubType, Data);
  } else {
    AppendFormattedText(Buffer, u"Path(0x%x,0x%x,%a", Node->Type, Node->SubType, Data);
  }
  while (Offset < View.Length) {
    FillDataChunk(View, &Offset, &Chunk);
    AppendFormattedText(Buffer, u"%a", Data);
  }
}

#include "devicepath/GenericNodes.h"

#include "base/AddressParsing.h"
#include "base/TextLength.h"
#include "devicepath/DevicePathTables.h"
#include "devicepath/NodeText.h"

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

const CHAR8* DeviceTypeName(UINT8 Type) {
  for (UINTN Row = 0; Row < DeviceTypeNameTableRows; ++Row) {
    if (DeviceTypeNameTable[Row].Type == Type) {
      return DeviceTypeNameTable[Row].Name;
    }
  }
  return nullptr;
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

// Name(0x%x,data) or Path(0x%x,0x%x,data), the data two upper-case digits a byte.
VOID EFIAPI GenericNodeToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  // "HardwarePath(0x", two digits and "," before the data, ")" after it; the form without a
  // name, "Path(0x", two digits, ",0x", two digits and ",", is shorter.
  constexpr UINTN MostBeforeData = 15 + 2 + 1;
  const DeviceNodeView View = ViewDeviceNode(Node);
  const UINTN DataLength = View.Length - DeviceNodeHeaderLength;
  CHAR16* Out = ReserveNodeText(Buffer, MostBeforeData + 2 * DataLength + 1);
  if (Out == nullptr) {
    return;
  }
  if (const CHAR8* TypeName = DeviceTypeName(Node->Type)) {
    Out = PutLiteral(PutNarrowText(Out, TypeName), "(0x");
  } else {
    Out = PutLiteral(PutHex(PutLiteral(Out, "Path(0x"), Node->Type), ",0x");
  }
  Out = PutLiteral(PutHex(Out, Node->SubType), ",");
  Out = PutHexBytes(Out, View.Bytes + DeviceNodeHeaderLength, DataLength);
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

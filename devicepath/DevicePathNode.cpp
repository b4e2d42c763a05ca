/*
 * Creates device-path nodes with their header filled in, and finds zero-terminated texts inside
 * existing nodes without reading past the node's own length.
 */
#include "base/Memory.h"
#include "devicepath/DevicePathCodec.h"
#include "driver/SmmPool.h"

EFI_DEVICE_PATH_PROTOCOL* NewDeviceNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  if (Length < DeviceNodeHeaderLength) {
    return nullptr;
  }
  auto* Node = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateSmramPool(Length));
  if (Node == nullptr) {
    return nullptr;
  }
  ZeroBytes(Node, Length);
  Node->Type = Type;
  Node->SubType = SubType;
  Node->Length = Length;
  return Node;
}

BOOLEAN NodeNarrowText(DeviceNodeView View, UINTN Offset, const CHAR8** Text, UINTN* Length) {
  // An Offset at or past the node's end skips the loop, giving false with both outputs untouched.
  for (UINTN Index = Offset; Index < View.Length; ++Index) {
    if (View.Bytes[Index] == 0) {
      *Text = reinterpret_cast<const CHAR8*>(View.Bytes + Offset);
      *Length = Index - Offset;
      return true;
    }
  }
  return false;
}

BOOLEAN NodeWideText(DeviceNodeView View, UINTN Offset, const CHAR16** Text, UINTN* Length) {
  // Index < Length comes first so the subtraction cannot wrap. With Offset 4 in a 7-byte node,
  // bytes 4 and 5 are tested, then the lone byte 6 ends the scan.
  for (UINTN Index = Offset; Index < View.Length && View.Length - Index >= sizeof(CHAR16);
       Index += sizeof(CHAR16)) {
    if (View.Bytes[Index] == 0 && View.Bytes[Index + 1] == 0) {
      *Text = reinterpret_cast<const CHAR16*>(View.Bytes + Offset);
      *Length = (Index - Offset) / sizeof(CHAR16);
      return true;
    }
  }
  return false;
}

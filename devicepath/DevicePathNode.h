// The device-path node header and the bounded view through which printers read a node.
#pragma once

#include "devicepath/DevicePathFields.h"
#include "firmware/EfiTypes.h"

// Every node starts with this header; Length counts the whole node, header included.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  ULittle16 Length;
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

inline constexpr UINT16 DeviceNodeHeaderLength = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// A node as (bytes, Length). Whoever hands a printer a node guarantees that Length bytes are
// readable there; the view lets nothing read beyond them, since a node from outside may lie
// about its contents.
struct DeviceNodeView {
  const UINT8* Bytes;
  UINTN Length;
};

inline DeviceNodeView ViewDeviceNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return {reinterpret_cast<const UINT8*>(Node), Node->Length.Get()};
}

constexpr bool NodeHoldsBytes(DeviceNodeView View, UINTN Offset, UINTN Size) {
  return Offset <= View.Length && Size <= View.Length - Offset;
}

// The node's fixed layout (a struct of the unaligned field types, header first), or null
// when the node is shorter than the layout.
template <typename Layout>
const Layout* NodeLayout(DeviceNodeView View) {
  static_assert(alignof(Layout) == 1, "node layouts are built from unaligned field types");
  if (!NodeHoldsBytes(View, 0, sizeof(Layout))) {
    return nullptr;
  }
  return reinterpret_cast<const Layout*>(View.Bytes);
}

// A narrow text at Offset whose terminator lies inside the node: true with the text and its
// length in characters; false when the node ends first.
BOOLEAN NodeNarrowText(DeviceNodeView View, UINTN Offset, const CHAR8** Text, UINTN* Length);

// The same for a UTF-16 text, whose characters are read byte by byte (they need not be
// aligned). The text pointer may be unaligned.
BOOLEAN NodeWideText(DeviceNodeView View, UINTN Offset, const CHAR16** Text, UINTN* Length);

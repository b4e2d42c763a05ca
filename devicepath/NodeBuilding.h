// What the node families' parsers share for building a node: a new node viewed as its layout,
// the node a layout view starts with, and number arguments kept to their field's width.
#pragma once

#include "devicepath/DevicePathCodec.h"

// A new zero-filled node of Length bytes (the layout's size unless given) viewed as Layout;
// null when the pool refuses. Length keeps its low 16 bits, the width of the node's field.
template <typename Layout>
Layout* NewNodeLayout(UINT8 Type, UINT8 SubType, UINTN Length = sizeof(Layout)) {
  static_assert(alignof(Layout) == 1, "node layouts are built from unaligned field types");
  return reinterpret_cast<Layout*>(NewDeviceNode(Type, SubType, static_cast<UINT16>(Length)));
}

// The node a layout view starts with (every layout begins with its header); null for null.
template <typename Layout>
EFI_DEVICE_PATH_PROTOCOL* AsDeviceNode(Layout* Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Node);
}

// A number argument (ParseNumberArgument) keeping the low-order bits its field holds.
inline UINT8 NumberArgument8(const CHAR16* Text) {
  return static_cast<UINT8>(ParseNumberArgument(Text));
}

inline UINT16 NumberArgument16(const CHAR16* Text) {
  return static_cast<UINT16>(ParseNumberArgument(Text));
}

inline UINT32 NumberArgument32(const CHAR16* Text) {
  return static_cast<UINT32>(ParseNumberArgument(Text));
}

// A 64-bit number argument as ParseNumberArgument64 reads it, for fields of 64 bits.
inline UINT64 NumberArgument64(const CHAR16* Text) {
  UINT64 Value = 0;
  ParseNumberArgument64(Text, &Value);
  return Value;
}

// The next argument at *Cursor (TakeNextArgument) as a number of its field's width.
inline UINT8 NextNumberArgument8(CHAR16** Cursor) {
  return NumberArgument8(TakeNextArgument(Cursor));
}

inline UINT16 NextNumberArgument16(CHAR16** Cursor) {
  return NumberArgument16(TakeNextArgument(Cursor));
}

inline UINT32 NextNumberArgument32(CHAR16** Cursor) {
  return NumberArgument32(TakeNextArgument(Cursor));
}

inline UINT64 NextNumberArgument64(CHAR16** Cursor) {
  return NumberArgument64(TakeNextArgument(Cursor));
}

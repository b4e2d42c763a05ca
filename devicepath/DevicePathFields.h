// Field types for byte-packed device-path nodes. Nodes lie at any address and no field of any
// node is aligned, so a layout is a plain struct of these byte-array fields: alignment 1, no
// padding, no packing pragmas, and every read or write goes byte by byte.
#pragma once

#include "firmware/EfiTypes.h"

// An unsigned integer of sizeof(T) bytes stored least significant byte first, or most
// significant first when BigEndian (the few fields that the wire formats keep that way).
template <typename T, bool BigEndian>
struct UnalignedInteger {
  UINT8 Bytes[sizeof(T)];

  constexpr T Get() const {
    T Value = 0;
    for (UINTN Index = 0; Index < sizeof(T); ++Index) {
      const UINTN Significance = BigEndian ? Index : sizeof(T) - 1 - Index;
      Value = static_cast<T>((Value << 8) | Bytes[Significance]);
    }
    return Value;
  }

  constexpr VOID Set(T Value) {
    for (UINTN Index = 0; Index < sizeof(T); ++Index) {
      const UINTN Significance = BigEndian ? sizeof(T) - 1 - Index : Index;
      Bytes[Significance] = static_cast<UINT8>(Value);
      Value = static_cast<T>(Value >> 8);
    }
  }

  // Implicit both ways, so a field reads and is assigned like the integer it holds. A wider
  // value must be cut by the caller (static_cast), which keeps its low-order bits visible.
  constexpr operator T() const { return Get(); }  // NOLINT(google-explicit-constructor)
  constexpr UnalignedInteger& operator=(T Value) {
    Set(Value);
    return *this;
  }
};

template <typename T>
using LittleEndianField = UnalignedInteger<T, false>;
template <typename T>
using BigEndianField = UnalignedInteger<T, true>;

using ULittle8 = LittleEndianField<UINT8>;
using ULittle16 = LittleEndianField<UINT16>;
using ULittle32 = LittleEndianField<UINT32>;
using ULittle64 = LittleEndianField<UINT64>;
using UBig16 = BigEndianField<UINT16>;
using UBig32 = BigEndianField<UINT32>;
using UBig64 = BigEndianField<UINT64>;

static_assert(sizeof(ULittle16) == 2 && alignof(ULittle16) == 1);
static_assert(sizeof(ULittle64) == 8 && alignof(ULittle64) == 1);
static_assert(sizeof(UBig64) == 8 && alignof(UBig64) == 1);

// An EFI_GUID at any alignment, in its memory layout (first three groups little-endian).
struct GuidField {
  UINT8 Bytes[sizeof(EFI_GUID)];

  EFI_GUID Get() const;
  VOID Set(const EFI_GUID& Guid);
  // The field's address as the argument of a %g conversion, which reads the GUID byte by
  // byte; never dereference it as an EFI_GUID.
  const EFI_GUID* FormatArgument() const { return reinterpret_cast<const EFI_GUID*>(Bytes); }
};
static_assert(sizeof(GuidField) == 16 && alignof(GuidField) == 1);

// Bytes [First, First + Count) as a little-endian number.
constexpr UINT64 GuidFieldPart(const UINT8* Bytes, UINTN First, UINTN Count) {
  UINT64 Value = 0;
  for (UINTN Index = Count; Index > 0; --Index) {
    Value = (Value << 8) | Bytes[First + Index - 1];
  }
  return Value;
}

inline EFI_GUID GuidField::Get() const {
  EFI_GUID Guid = {static_cast<UINT32>(GuidFieldPart(Bytes, 0, 4)),
                   static_cast<UINT16>(GuidFieldPart(Bytes, 4, 2)),
                   static_cast<UINT16>(GuidFieldPart(Bytes, 6, 2)),
                   {}};
  for (UINTN Index = 0; Index < 8; ++Index) {
    Guid.Data4[Index] = Bytes[8 + Index];
  }
  return Guid;
}

inline VOID GuidField::Set(const EFI_GUID& Guid) {
  const UINT64 Parts[] = {Guid.Data1, Guid.Data2, Guid.Data3};
  const UINTN Widths[] = {4, 2, 2};
  UINTN Offset = 0;
  for (UINTN Part = 0; Part < 3; ++Part) {
    for (UINTN Index = 0; Index < Widths[Part]; ++Index) {
      Bytes[Offset++] = static_cast<UINT8>(Parts[Part] >> (8 * Index));
    }
  }
  for (UINTN Index = 0; Index < 8; ++Index) {
    Bytes[8 + Index] = Guid.Data4[Index];
  }
}

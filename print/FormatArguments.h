// Format arguments as 64-bit slots. A call site packs each argument into one slot (integers
// zero- or sign-extended by their type, pointers as their address); the engine reads them
// only through TakeNextSlot, which knows how many there are.
#pragma once

#include "firmware/EfiTime.h"
#include "firmware/EfiTypes.h"

// The arguments of one call, in order. The engine never keeps a slot beyond the call.
struct FormatArguments {
  const UINT64* Slots;
  UINTN Count;
};

struct FormatArgumentCursor {
  FormatArguments Arguments;
  UINTN Next;
};

// The next slot, or 0 once every slot has been taken: a format that asks for more arguments
// than it was given reads zeros, never memory past the list.
constexpr UINT64 TakeNextSlot(FormatArgumentCursor* Cursor) {
  if (Cursor->Arguments.Slots == nullptr || Cursor->Next >= Cursor->Arguments.Count) {
    return 0;
  }
  return Cursor->Arguments.Slots[Cursor->Next++];
}

// The pointer a slot carries as its address.
template <typename T>
const T* PointerFromSlot(UINT64 Slot) {
  return reinterpret_cast<const T*>(Slot);  // NOLINT(performance-no-int-to-ptr): by design
}

// What an argument is, as far as a conversion cares; the literal-format check compares these
// with what each directive takes.
enum class FormatSlotKind : UINT8 {
  Integer,
  NarrowText,
  WideText,
  GuidPointer,
  TimePointer,
  OtherPointer,
  NullPointer,
};

namespace FormatSlotTraits {

template <typename T>
struct Pointer {
  static constexpr bool IsPointer = false;
};
template <typename T>
struct Pointer<T*> {
  static constexpr bool IsPointer = true;
  using Pointee = T;
};

template <typename T>
struct WithoutConst {
  using Type = T;
};
template <typename T>
struct WithoutConst<const T> {
  using Type = T;
};

template <typename T>
constexpr FormatSlotKind KindOfPointee() {
  using Bare = typename WithoutConst<T>::Type;
  if constexpr (__is_same(Bare, CHAR8) || __is_same(Bare, UINT8) || __is_same(Bare, INT8)) {
    return FormatSlotKind::NarrowText;
  } else if constexpr (__is_same(Bare, CHAR16) || __is_same(Bare, UINT16)) {
    return FormatSlotKind::WideText;
  } else if constexpr (__is_same(Bare, EFI_GUID)) {
    return FormatSlotKind::GuidPointer;
  } else if constexpr (__is_same(Bare, EFI_TIME)) {
    return FormatSlotKind::TimePointer;
  } else {
    return FormatSlotKind::OtherPointer;
  }
}

}  // namespace FormatSlotTraits

template <typename T>
constexpr FormatSlotKind FormatSlotKindOf() {
  using Bare = typename FormatSlotTraits::WithoutConst<T>::Type;
  if constexpr (__is_same(Bare, decltype(nullptr))) {
    return FormatSlotKind::NullPointer;
  } else if constexpr (FormatSlotTraits::Pointer<Bare>::IsPointer) {
    return FormatSlotTraits::KindOfPointee<typename FormatSlotTraits::Pointer<Bare>::Pointee>();
  } else {
    static_assert(__is_integral(Bare) || __is_enum(Bare),
                  "a format argument is an integer, an enumeration or a pointer");
    return FormatSlotKind::Integer;
  }
}

// One argument as its slot.
template <typename T>
UINT64 ToFormatSlot(T Value) {
  if constexpr (__is_same(T, decltype(nullptr))) {
    return 0;
  } else if constexpr (FormatSlotTraits::Pointer<T>::IsPointer) {
    return reinterpret_cast<UINTN>(Value);
  } else if constexpr (__is_enum(T)) {
    return ToFormatSlot(static_cast<__underlying_type(T)>(Value));
  } else if constexpr (static_cast<T>(-1) < static_cast<T>(0)) {
    static_assert(__is_integral(T), "a format argument is an integer, an enumeration or a pointer");
    return static_cast<UINT64>(static_cast<INT64>(Value));
  } else {
    static_assert(__is_integral(T), "a format argument is an integer, an enumeration or a pointer");
    return static_cast<UINT64>(Value);
  }
}

// The slots of one call, by value on the caller's stack; one spare slot keeps the array
// non-empty for a call without arguments.
template <UINTN SlotCount>
struct FormatSlotArray {
  UINT64 Slots[SlotCount + 1];
};

template <typename... Args>
FormatSlotArray<sizeof...(Args)> PackFormatSlots(Args... Values) {
  return {{ToFormatSlot(Values)..., 0}};
}

template <UINTN SlotCount>
FormatArguments ViewFormatSlots(const FormatSlotArray<SlotCount>& Array) {
  return {Array.Slots, SlotCount};
}

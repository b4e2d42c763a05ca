// Memory the image names to a firmware service: a GUID to read, an out-pointer to fill, a
// size to read and write back, a register context. The image may hand any address, aligned
// or not (both are legal for it), so the services touch that memory only through this layer:
// first ImageMayHand decides whether the image may pass it at all, then every read and write
// copies bytes and none assumes the alignment of the type it moves. Whichever engine runs
// the image, its calls reach the same services, so this is the one place they touch it.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "sim/model/Isolation.h"

namespace smmsim {

// True when a service may use Size bytes at Address, handed to it by the caller: a null
// pointer (the service refuses it itself), a call that does not come from image code, or
// memory in the image, SMRAM or the image's stack above ServiceFrame (the service's own
// frame: the stack below the caller's is the service's, never the image's to pass).
inline bool ImageMayHand(const void* Address, size_t Size, const void* ServiceFrame) {
  return Address == nullptr || !InImageCall() || ImageMayPass(Address, Size, ServiceFrame);
}

// Size bytes at an address the image handed over, copied out or in. The parameters are
// untyped on purpose: the compiler may assume nothing about their alignment.
inline void ReadImageBytes(const void* Address, void* Into, size_t Size) {
  std::memcpy(Into, Address, Size);
}
inline void WriteImageBytes(void* Address, const void* From, size_t Size) {
  std::memcpy(Address, From, Size);
}

// A value of type T at an address the image handed over, whatever its alignment.
template <typename T>
T LoadUnaligned(const void* Address) {
  static_assert(std::is_trivially_copyable_v<T>);
  T Value;
  ReadImageBytes(Address, &Value, sizeof(T));
  return Value;
}
template <typename T>
void StoreUnaligned(void* Address, const T& Value) {
  static_assert(std::is_trivially_copyable_v<T>);
  WriteImageBytes(Address, &Value, sizeof(T));
}

}  // namespace smmsim

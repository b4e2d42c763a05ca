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
#include <utility>

namespace smmsim {

// What the model asks the engine that runs the image, through this and nothing else: an
// engine attaches itself to the firmware (SimFirmware::AttachEngine) and answers for the
// calls it runs. Memory the image hands a service is read and written only through Read and
// Write, copies by address in the engine's own address space for the image, which honour what
// the image itself could reach.
class ImageMemoryAccess {
 public:
  virtual ~ImageMemoryAccess() = default;
  // True while a call into the image runs (and a service it called is being served).
  virtual bool InCall() const = 0;
  // True when a service may call into the image again while the call runs (a notify inside
  // the install); the nested call runs through the firmware's ImageCaller.
  virtual bool NestsCalls() const { return false; }
  // Whether a service may use Size bytes at Address that the image handed it in that call.
  virtual bool MayPass(const void* Address, size_t Size) const = 0;
  // The image's stack, so reports name addresses in it.
  virtual std::pair<const void*, size_t> Stack() const = 0;
  // Copies as the image would see them; false when a byte is out of its reach.
  virtual bool Read(const void* Address, void* Into, size_t Size) const = 0;
  virtual bool Write(void* Address, const void* From, size_t Size) const = 0;
};

// True when a service may use Size bytes at Address, handed to it by the caller: a null
// pointer (the service refuses it itself), a call that does not come from image code, or
// memory in the image, SMRAM or the image's stack above ServiceFrame (the service's own
// frame: the stack below the caller's is the service's, never the image's to pass). An
// attached engine answers for the calls it runs.
bool ImageMayHand(const void* Address, size_t Size, const void* ServiceFrame);

// True when the image itself may write Size bytes at Address (always, with no engine running a
// call): an out-pointer into its read-only data is one the firmware cannot use.
bool ImageMayWrite(void* Address, size_t Size);

// Size bytes at an address the image handed over, copied out or in, through the attached
// engine while it runs a call; memory the image itself could not touch there is misuse of the
// firmware, recorded, and not copied (a read gives zeros). The parameters are untyped on purpose:
// the compiler may assume nothing about their alignment.
void ReadImageBytes(const void* Address, void* Into, size_t Size);
void WriteImageBytes(void* Address, const void* From, size_t Size);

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

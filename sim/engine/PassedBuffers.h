// What both engines do alike around a call: hand the dispatcher's buffers to the handler on
// the engine's dispatcher page and take back what it left there, and answer which memory the
// image may name to a service (its SMRAM, or its own stack above the caller's frame).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/rules/Violation.h"

namespace smmsim {

// True when [Address, Address + Length) lies inside [Start, Start + Size), without overflow.
inline bool Holds(uint64_t Start, size_t Size, uint64_t Address, size_t Length) {
  return Address >= Start && Address - Start <= Size && Length <= Size - (Address - Start);
}

inline uint64_t RangeStart(uint64_t Start) { return Start; }
inline uint64_t RangeStart(const void* Start) { return std::bit_cast<uint64_t>(Start); }

// True when one of Ranges (start, size) holds the Length bytes at Address.
template <typename Range>
bool AnyHolds(const std::vector<Range>& Ranges, uint64_t Address, size_t Length) {
  return std::any_of(Ranges.begin(), Ranges.end(), [&](const Range& Each) {
    return Holds(RangeStart(Each.first), Each.second, Address, Length);
  });
}

// Memory the image may pass a service while a call runs: SMRAM, or its own stack from the
// caller's frame up to Top (the stack below the caller's is the service's, never the image's).
template <typename Range>
bool ImageMayName(const std::vector<Range>& Smram, uint64_t CallerStack, uint64_t Top,
                  const void* Address, size_t Size) {
  const auto Value = std::bit_cast<uint64_t>(Address);
  if (CallerStack != 0 && Holds(CallerStack, Top - CallerStack, Value, Size)) {
    return true;
  }
  return AnyHolds(Smram, Value, Size);
}

// The dispatcher's buffers outside SMRAM (register contexts and the like live in the
// simulator), copied onto the engine's dispatcher page for one call.
class PassedBufferCopies {
 public:
  // Copies each buffer that fits onto Page (PageSize bytes, 16-byte steps) and points every
  // argument that named a buffer at its copy; a buffer in SMRAM is the image's already.
  template <typename Range>
  void CopyIn(const ImageCallOptions& Options, const std::vector<Range>& Smram, uint8_t* Page,
              size_t PageSize, std::array<uint64_t, 4>& Arguments) {
    constexpr size_t Alignment = 16;
    size_t Used = 0;
    for (const auto& [Buffer, Size] : Options.Passed) {
      const auto Address = std::bit_cast<uint64_t>(Buffer);
      if (Buffer == nullptr || Size == 0 || AnyHolds(Smram, Address, Size) ||
          Used + Size > PageSize) {
        continue;
      }
      uint8_t* Copy = Page + Used;
      std::memcpy(Copy, Buffer, Size);
      Copies_.push_back(Copied{const_cast<void*>(Buffer), Copy, Size});
      Used = (Used + Size + Alignment - 1) / Alignment * Alignment;
      std::replace(Arguments.begin(), Arguments.end(), Address, std::bit_cast<uint64_t>(Copy));
    }
    Used_ = Used;
  }
  // The bytes of the page the copies take, so a nested call's copies can follow them.
  size_t Used() const { return Used_; }
  // Returns what the handler left in the copies to the dispatcher's buffers.
  void CopyBack() {
    for (const Copied& Each : Copies_) {
      std::memcpy(Each.Host, Each.Guest, Each.Size);
    }
    Copies_.clear();
    Used_ = 0;
  }

 private:
  struct Copied {
    void* Host;
    uint8_t* Guest;
    size_t Size;
  };
  std::vector<Copied> Copies_;
  size_t Used_ = 0;
};

}  // namespace smmsim

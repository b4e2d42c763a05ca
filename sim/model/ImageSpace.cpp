#include "sim/model/ImageSpace.h"

#include <sys/mman.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace smmsim {

namespace {

constexpr size_t ImageSpaceSize = size_t{64} * 1024 * 1024;
constexpr uintptr_t PreferredImageSpace = uintptr_t{0x200000000000};

uint8_t* Reserve() {
  // A fixed address, so no optimisation is lost; bit_cast here crashes clang-tidy 14's analyzer.
  void* const Preferred =
      reinterpret_cast<void*>(PreferredImageSpace);  // NOLINT(performance-no-int-to-ptr)
  void* Space = mmap(Preferred, ImageSpaceSize, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Space == Preferred) {
    return static_cast<uint8_t*>(Space);
  }
  if (Space != MAP_FAILED) {
    munmap(Space, ImageSpaceSize);  // a kernel that took the address as a hint
  }
  // Elsewhere, aligned to its size so it stays within one 4 GiB block.
  void* Wide = mmap(nullptr, ImageSpaceSize * 2, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Wide == MAP_FAILED) {
    std::fprintf(stderr, "smmsim: cannot reserve SMRAM for the image\n");
    std::exit(1);
  }
  const auto Start = reinterpret_cast<uintptr_t>(Wide);
  const uintptr_t Aligned = (Start + ImageSpaceSize - 1) / ImageSpaceSize * ImageSpaceSize;
  if (Aligned != Start) {
    munmap(Wide, Aligned - Start);
  }
  munmap(std::bit_cast<void*>(Aligned + ImageSpaceSize), Start + ImageSpaceSize - Aligned);
  return std::bit_cast<uint8_t*>(Aligned);
}

}  // namespace

std::pair<uint8_t*, size_t> ImageSpaceReservation() {
  static uint8_t* const Space = Reserve();
  return {Space, ImageSpaceSize};
}

}  // namespace smmsim

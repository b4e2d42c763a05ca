// Where an engine puts the image's stack so the stack rule holds by page protection: the top
// is page-aligned and the limit, rounded up to whole pages, ends at a page boundary with the
// page below closed. Any touch below the floor is the stack rule's violation; the paint the
// engine lays on the stack only measures the figure the report prints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smmsim {

inline constexpr size_t StackPageSize = 4096;
inline constexpr uint64_t StackPaint = 0x5AC35AC35AC35AC3ULL;

struct StackWindow {
  uint64_t Base = 0;   // the lowest byte of the whole stack, a closed page below it
  uint64_t Floor = 0;  // the lowest byte a call may touch
  uint64_t Top = 0;    // one past the highest; page-aligned

  // Below Floor, down to the closed page under the stack, is the stack rule's; further down
  // is any other access of memory outside what the phase allows.
  bool IsOverflow(uint64_t Address) const {
    return Address < Floor && Address + StackPageSize >= Base;
  }
};

// The window of a call on a stack of Size bytes below Top whose limit is Limit (0: all of it).
inline StackWindow StackWindowFor(uint64_t Top, size_t Size, size_t Limit) {
  const size_t Pages = (Limit + StackPageSize - 1) / StackPageSize * StackPageSize;
  const size_t Usable = Limit == 0 || Pages > Size ? Size : Pages;
  return StackWindow{Top - Size, Top - Usable, Top};
}

}  // namespace smmsim

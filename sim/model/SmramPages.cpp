#include "sim/model/SmramPages.h"

#include <bit>
#include <cstring>

namespace smmsim {

PageAllocation SmramPages::Allocate(size_t Count, std::optional<uint64_t> At, uint64_t Highest,
                                    uint64_t& Start) {
  if (At.has_value() && *At % SmramPageSize != 0) {
    return PageAllocation::Misaligned;
  }
  uint8_t* Taken = Pool_.TakePages(Count, At, Highest);
  if (Taken == nullptr) {
    return PageAllocation::NoneFree;
  }
  Start = reinterpret_cast<uintptr_t>(Taken);
  for (size_t Index = 0; Index < Count; ++Index) {
    Live_.insert(Start + Index * SmramPageSize);
  }
  return PageAllocation::Allocated;
}

PageRelease SmramPages::Free(uint64_t Start, size_t Count) {
  if (Start % SmramPageSize != 0 || Count == 0) {
    return PageRelease::Misaligned;
  }
  // Checked whole before anything changes: a run with one bad page frees nothing. The walk
  // stops at the first page that is not live, so a huge Count ends early.
  for (size_t Index = 0; Index < Count; ++Index) {
    const uint64_t Page = Start + Index * SmramPageSize;
    if (Live_.count(Page) == 0) {
      return Freed_.count(Page) != 0 ? PageRelease::FreedAlready : PageRelease::NotAllocated;
    }
  }
  for (size_t Index = 0; Index < Count; ++Index) {
    const uint64_t Page = Start + Index * SmramPageSize;
    Live_.erase(Page);
    Freed_.insert(Page);
    std::memset(std::bit_cast<void*>(Page), SmramPool::FreedFill, SmramPageSize);
  }
  return PageRelease::Freed;
}

}  // namespace smmsim

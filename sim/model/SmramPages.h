// Whole SMRAM pages for SmmAllocatePages and SmmFreePages. The pages come out of the pool's
// ranges (SMRAM every engine maps and GetCapabilities reports), taken from the pool for good:
// a page freed here is closed to the image and never handed out again, so a later use of it
// is a violation and not a read of someone else's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "sim/model/SmramPool.h"

namespace smmsim {

inline constexpr size_t SmramPageSize = 4096;

enum class PageAllocation : uint8_t {
  Allocated,
  NoneFree,    // no free run of that many pages (below the limit, or at the address)
  Misaligned,  // an exact address that is not page-aligned
};

enum class PageRelease : uint8_t {
  Freed,
  Misaligned,    // an address that is not page-aligned, or no pages
  FreedAlready,  // a page of the run was freed before
  NotAllocated,  // a page of the run was never allocated here
};

class SmramPages {
 public:
  explicit SmramPages(SmramPool& Pool) : Pool_(Pool) {}

  // Count pages anywhere (no At, Highest the top of the address space), below or at Highest,
  // or at At exactly; the first page's address in Start.
  PageAllocation Allocate(size_t Count, std::optional<uint64_t> At, uint64_t Highest,
                          uint64_t& Start);
  // Count pages from Start, each allocated and not freed yet; on success they are filled with
  // SmramPool::FreedFill and stay out of every later allocation.
  PageRelease Free(uint64_t Start, size_t Count);

  size_t LivePages() const { return Live_.size(); }
  bool IsLive(uint64_t Page) const { return Live_.count(Page) != 0; }

 private:
  SmramPool& Pool_;
  std::set<uint64_t> Live_;   // by page address
  std::set<uint64_t> Freed_;  // never live again
};

}  // namespace smmsim

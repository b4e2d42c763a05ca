// The simulated SMRAM: ranges mapped in one arena with an inaccessible gap between neighbours,
// and a first-fit pool over them that notices double frees and frees of addresses it never
// gave out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace smmsim {

struct SmramRange {
  uint8_t* Base = nullptr;
  size_t Size = 0;
};

enum class PoolFreeResult : uint8_t {
  Freed,
  HeaderDamaged,  // freed, but the block's header had been overwritten
  DoubleFree,
  NotAllocated,
};

class SmramPool {
 public:
  static constexpr size_t Alignment = 16;
  static constexpr size_t HeaderSize = 16;
  // Fresh buffers hold this byte and released ones FreedFill, so code that relies on zeroed
  // or still-valid memory shows up in tests.
  static constexpr uint8_t AllocatedFill = 0xA5;
  static constexpr uint8_t FreedFill = 0xDD;

  // Each size is rounded up to whole pages. An empty list gives one range of 64 KiB.
  explicit SmramPool(const std::vector<size_t>& RangeSizes);
  ~SmramPool();
  SmramPool(const SmramPool&) = delete;
  SmramPool& operator=(const SmramPool&) = delete;

  const std::vector<SmramRange>& Ranges() const { return Ranges_; }
  // True inside one of the ranges (not in a gap).
  bool Contains(const void* Address) const;
  // Offset from the start of the arena, for addresses from its start to one past its end.
  std::optional<uint64_t> ArenaOffset(const void* Address) const;
  // The whole mapping the ranges lie in, gaps included.
  const uint8_t* Arena() const { return Arena_; }
  size_t ArenaSize() const { return ArenaSize_; }

  // Null when no free block is large enough. The buffer is Alignment-aligned.
  void* Allocate(size_t Size);
  PoolFreeResult Free(void* Buffer);
  // The size asked for when Buffer was allocated, while it is live.
  std::optional<size_t> AllocationSize(const void* Buffer) const;
  size_t LiveAllocations() const;

  // Count whole pages that no block uses, taken out of the pool for good (they are never
  // allocated or coalesced again): the run starting at At when one is given, else the highest
  // run whose last byte lies at or below Highest. Null when no free run fits. The pages hold
  // AllocatedFill.
  uint8_t* TakePages(size_t Count, std::optional<uintptr_t> At, uintptr_t Highest);

 private:
  struct Block {
    size_t Size = 0;  // header included, a multiple of Alignment
    size_t Requested = 0;
    bool InUse = false;
    bool Pages = false;  // taken by TakePages: no pool buffer, never free again
  };
  using BlockMap = std::map<uint8_t*, Block, std::less<>>;
  static void WriteHeader(uint8_t* Start, size_t Requested);
  static bool HeaderIntact(const uint8_t* Start, size_t Requested);
  // The live block whose buffer starts at Buffer, or the end.
  BlockMap::const_iterator LiveBlock(const void* Buffer) const;
  void Coalesce(BlockMap::iterator Freed);

  uint8_t* Arena_ = nullptr;
  size_t ArenaSize_ = 0;
  std::vector<SmramRange> Ranges_;
  BlockMap Blocks_;                 // by header address; blocks never span two ranges
  std::set<const void*> Released_;  // buffers given out once and freed since
};

}  // namespace smmsim

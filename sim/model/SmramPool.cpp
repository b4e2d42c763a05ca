#include "sim/model/SmramPool.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace smmsim {

namespace {

constexpr size_t PageSize = 4096;
constexpr size_t DefaultRangeSize = size_t{64} * 1024;
// Marks a block header; mixed with the header's address so a header copied elsewhere fails.
constexpr uint64_t HeaderMagic = 0x4C4F4F504D4D5300ULL;

size_t RoundUp(size_t Value, size_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

}  // namespace

SmramPool::SmramPool(const std::vector<size_t>& RangeSizes) {
  std::vector<size_t> Sizes = RangeSizes;
  if (Sizes.empty()) {
    Sizes.push_back(DefaultRangeSize);
  }
  for (size_t& Size : Sizes) {
    Size = RoundUp(Size == 0 ? PageSize : Size, PageSize);
    ArenaSize_ += Size;
  }
  // One inaccessible page between neighbours: a range boundary is then a real boundary.
  ArenaSize_ += (Sizes.size() - 1) * PageSize;
  void* Mapping = mmap(nullptr, ArenaSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    std::fprintf(stderr, "smmsim: cannot map %zu bytes of simulated SMRAM\n", ArenaSize_);
    std::exit(1);
  }
  Arena_ = static_cast<uint8_t*>(Mapping);
  uint8_t* Next = Arena_;
  for (const size_t Size : Sizes) {
    if (mprotect(Next, Size, PROT_READ | PROT_WRITE) != 0) {
      std::fprintf(stderr, "smmsim: cannot open simulated SMRAM for access\n");
      std::exit(1);
    }
    Ranges_.push_back(SmramRange{Next, Size});
    Blocks_[Next] = Block{Size, 0, false};
    Next += Size + PageSize;
  }
}

SmramPool::~SmramPool() { munmap(Arena_, ArenaSize_); }

bool SmramPool::Contains(const void* Address) const {
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  for (const SmramRange& Range : Ranges_) {
    const auto Start = reinterpret_cast<uintptr_t>(Range.Base);
    if (Value >= Start && Value - Start < Range.Size) {
      return true;
    }
  }
  return false;
}

std::optional<uint64_t> SmramPool::ArenaOffset(const void* Address) const {
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  const auto Start = reinterpret_cast<uintptr_t>(Arena_);
  if (Value < Start || Value - Start > ArenaSize_) {
    return std::nullopt;
  }
  return Value - Start;
}

void SmramPool::WriteHeader(uint8_t* Start, size_t Requested) {
  const uint64_t Header[2] = {HeaderMagic ^ reinterpret_cast<uintptr_t>(Start), Requested};
  std::memcpy(Start, Header, sizeof(Header));
}

bool SmramPool::HeaderIntact(const uint8_t* Start, size_t Requested) {
  uint64_t Header[2];
  std::memcpy(Header, Start, sizeof(Header));
  return Header[0] == (HeaderMagic ^ reinterpret_cast<uintptr_t>(Start)) && Header[1] == Requested;
}

void* SmramPool::Allocate(size_t Size) {
  if (Size > ArenaSize_) {
    return nullptr;
  }
  const size_t Needed = HeaderSize + RoundUp(Size == 0 ? 1 : Size, Alignment);
  for (auto Entry = Blocks_.begin(); Entry != Blocks_.end(); ++Entry) {
    Block& Candidate = Entry->second;
    if (Candidate.InUse || Candidate.Size < Needed) {
      continue;
    }
    // Split when the rest can hold a header and one aligned unit.
    if (Candidate.Size - Needed >= HeaderSize + Alignment) {
      Blocks_[Entry->first + Needed] = Block{Candidate.Size - Needed, 0, false};
      Candidate.Size = Needed;
    }
    Candidate.InUse = true;
    Candidate.Requested = Size;
    WriteHeader(Entry->first, Size);
    uint8_t* Payload = Entry->first + HeaderSize;
    std::memset(Payload, AllocatedFill, Candidate.Size - HeaderSize);
    Released_.erase(Payload);
    return Payload;
  }
  return nullptr;
}

void SmramPool::Coalesce(BlockMap::iterator Freed) {
  auto Next = std::next(Freed);
  if (Next != Blocks_.end() && !Next->second.InUse &&
      Freed->first + Freed->second.Size == Next->first) {
    Freed->second.Size += Next->second.Size;
    Blocks_.erase(Next);
  }
  if (Freed != Blocks_.begin()) {
    auto Previous = std::prev(Freed);
    if (!Previous->second.InUse && Previous->first + Previous->second.Size == Freed->first) {
      Previous->second.Size += Freed->second.Size;
      Blocks_.erase(Freed);
    }
  }
}

SmramPool::BlockMap::const_iterator SmramPool::LiveBlock(const void* Buffer) const {
  // Only addresses inside a range can be buffers; that also keeps the header arithmetic
  // inside the arena.
  const auto* Payload = static_cast<const uint8_t*>(Buffer);
  if (!Contains(Buffer) || Payload - Arena_ < static_cast<ptrdiff_t>(HeaderSize)) {
    return Blocks_.end();
  }
  const auto Found = Blocks_.find(Payload - HeaderSize);
  return Found != Blocks_.end() && Found->second.InUse && !Found->second.Pages ? Found
                                                                               : Blocks_.end();
}

PoolFreeResult SmramPool::Free(void* Buffer) {
  const auto Live = LiveBlock(Buffer);
  if (Live == Blocks_.end()) {
    return Released_.count(Buffer) != 0 ? PoolFreeResult::DoubleFree : PoolFreeResult::NotAllocated;
  }
  const auto Entry = Blocks_.find(Live->first);
  const bool Intact = HeaderIntact(Entry->first, Entry->second.Requested);
  Entry->second.InUse = false;
  Entry->second.Requested = 0;
  std::memset(Entry->first, FreedFill, Entry->second.Size);
  Released_.insert(Buffer);
  Coalesce(Entry);
  return Intact ? PoolFreeResult::Freed : PoolFreeResult::HeaderDamaged;
}

std::optional<size_t> SmramPool::AllocationSize(const void* Buffer) const {
  const auto Live = LiveBlock(Buffer);
  if (Live == Blocks_.end()) {
    return std::nullopt;
  }
  return Live->second.Requested;
}

size_t SmramPool::LiveAllocations() const {
  size_t Count = 0;
  for (const auto& Entry : Blocks_) {
    Count += Entry.second.InUse && !Entry.second.Pages ? 1 : 0;
  }
  return Count;
}

uint8_t* SmramPool::TakePages(size_t Count, std::optional<uintptr_t> At, uintptr_t Highest) {
  if (Count == 0 || Count > ArenaSize_ / PageSize) {
    return nullptr;
  }
  const size_t Size = Count * PageSize;
  // Highest first, so the pool's first-fit allocations at the low end meet the pages last.
  for (auto Entry = Blocks_.rbegin(); Entry != Blocks_.rend(); ++Entry) {
    if (Entry->second.InUse) {
      continue;
    }
    uint8_t* const Begin = Entry->first;
    const size_t BlockSize = Entry->second.Size;
    const auto Start = reinterpret_cast<uintptr_t>(Begin);
    const uintptr_t End = Start + BlockSize;
    size_t Offset = 0;  // of the run in the block
    if (At.has_value()) {
      if (*At < Start || *At > End || End - *At < Size) {
        continue;
      }
      Offset = *At - Start;
    } else {
      const uintptr_t Top = (Highest < End ? Highest + 1 : End) & ~uintptr_t{PageSize - 1};
      if (Top < Start || Top - Start < Size) {
        continue;
      }
      Offset = Top - Size - Start;
    }
    // The block splits into what lies below the run, the run, and what lies above it; each
    // part is a multiple of Alignment, as the run is page-aligned.
    uint8_t* const Taken = Begin + Offset;
    Blocks_.erase(Begin);
    if (Offset != 0) {
      Blocks_[Begin] = Block{Offset, 0, false};
    }
    Blocks_[Taken] = Block{Size, 0, true, true};
    if (BlockSize > Offset + Size) {
      Blocks_[Taken + Size] = Block{BlockSize - Offset - Size, 0, false};
    }
    std::memset(Taken, AllocatedFill, Size);
    return Taken;
  }
  return nullptr;
}

}  // namespace smmsim

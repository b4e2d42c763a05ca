// A fixed ring of the records the instruction trap makes. The signal handler appends without
// allocating; ordinary code reads what came after a mark. The count only grows, so a reader
// notes it before a run and asks for what followed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace smmsim {

// One number shared by every record of the trap, port writes and processor events alike, so
// records from different rings can be put back in the order they happened.
uint64_t NextTrapSequence();

// Each ring of the trap (port accesses, processor events) keeps the last this many records.
inline constexpr size_t TrapRecordLimit = 4096;

template <typename Record, size_t Capacity>
class TrapRing {
 public:
  // Async-signal-safe: one store into static storage, then the count is published.
  void Append(const Record& Entry) {
    const size_t Index = Count_.load(std::memory_order_relaxed);
    Records_[Index % Capacity] = Entry;
    std::atomic_signal_fence(std::memory_order_release);
    Count_.store(Index + 1, std::memory_order_relaxed);
  }

  size_t Count() const { return Count_.load(std::memory_order_acquire); }

  // The records appended since Mark that the ring still holds, oldest first.
  std::vector<Record> Since(size_t Mark) const {
    const size_t Total = Count();
    const size_t Oldest = Total > Capacity ? Total - Capacity : 0;
    std::vector<Record> Found;
    for (size_t Index = std::max(Mark, Oldest); Index < Total; ++Index) {
      Found.push_back(Records_[Index % Capacity]);
    }
    return Found;
  }

 private:
  Record Records_[Capacity]{};
  std::atomic<size_t> Count_{0};
};

}  // namespace smmsim

/*
 * Builds page-sized copies of the simulator's tables for an image to read, with code pointers
 * replaced on the way. Plan cuts the objects into per-page spans and records which address ranges
 * are executable. Refresh then copies the spans and classifies each aligned word against those
 * ranges, and Service turns a stub index back into the entry point. Plan must run first, and each
 * page needs its Copy set before Refresh writes through it.
 */
#include "sim/model/TableMirror.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sim/model/ServiceStack.h"

namespace smmsim {

namespace {

constexpr size_t PageSize = 4096;

std::vector<std::pair<uint64_t, uint64_t>> ExecutableMappings() {
  std::vector<std::pair<uint64_t, uint64_t>> Found;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    uint64_t Start = 0;
    uint64_t End = 0;
    char Dash = 0;
    std::string Permissions;
    std::istringstream Fields(Line);
    Fields >> std::hex >> Start >> Dash >> End >> Permissions;
    // Permissions read like "r-xp", so the third character tells whether the mapping is
    // executable.
    if (Permissions.size() >= 3 && Permissions[2] == 'x') {
      Found.emplace_back(Start, End);
    }
  }
  return Found;
}

}  // namespace

void TableMirror::Plan(const std::vector<MirroredObject>& Objects, uint64_t ExcludedStart,
                       size_t ExcludedSize) {
  // A snapshot: code mapped later is not recognised until the next Plan.
  Code_ = ExecutableMappings();
  std::sort(Code_.begin(), Code_.end());
  ExcludedStart_ = ExcludedStart;
  ExcludedSize_ = ExcludedSize;
  std::map<uint64_t, Page> ByAddress;
  for (const MirroredObject& Object : Objects) {
    const auto Start = reinterpret_cast<uintptr_t>(Object.Start);
    // One span per page touched: an object at 0x1FF0 of 0x20 bytes gives offset 0xFF0, size 0x10
    // on page 0x1000, then offset 0, size 0x10 on page 0x2000.
    for (uint64_t At = Start; At < Start + Object.Size;) {
      const uint64_t PageStart = At & ~uint64_t{PageSize - 1};
      const size_t Size = std::min<uint64_t>(Start + Object.Size, PageStart + PageSize) - At;
      Page& Mirror =
          ByAddress.try_emplace(PageStart, Page{PageStart, nullptr, true, {}, {}}).first->second;
      // A single object that is not boot-time clears the flag for the whole page.
      Mirror.BootTime = Mirror.BootTime && Object.BootTime;
      Mirror.Spans.push_back(Span{At - PageStart, Size});
      At += Size;
    }
  }
  Pages_.clear();
  for (auto& [Address, Mirror] : ByAddress) {
    Pages_.push_back(Mirror);
  }
}

bool TableMirror::IsCode(uint64_t Value) const {
  // Unsigned subtraction wraps for a Value below the start, so one comparison checks both ends.
  if (Value - ExcludedStart_ < ExcludedSize_) {
    return false;
  }
  // The mappings are sorted by start and never overlap: the last one starting at or below.
  const auto After =
      std::upper_bound(Code_.begin(), Code_.end(), Value,
                       [](uint64_t Address, const auto& Range) { return Address < Range.first; });
  return After != Code_.begin() && Value < std::prev(After)->second;
}

bool TableMirror::IsService(uint64_t Value, bool BootTime) const {
  const auto [Entries, Size] = ServiceEntryRange();
  // The SMM services are entries of the service table; the boot-time tables hold nothing
  // but services (their entry page) where they point at code.
  return Value - reinterpret_cast<uintptr_t>(Entries) < Size || (BootTime && IsCode(Value));
}

// Entries are only appended, so a service keeps its index, and with it its stub, across refreshes.
uint64_t TableMirror::StubFor(const StubAddress& Stub, bool BootTime, uint64_t Entry) {
  std::vector<uint64_t>& Known = Services_[BootTime ? 1 : 0];
  auto Found = std::find(Known.begin(), Known.end(), Entry);
  if (Found == Known.end()) {
    if (Stub(BootTime, Known.size()) == 0) {
      return 0;  // more services than stubs: the image faults on the null pointer
    }
    Known.push_back(Entry);
    // push_back may have moved the storage, so the iterator is taken anew.
    Found = Known.end() - 1;
  }
  return Stub(BootTime, static_cast<size_t>(Found - Known.begin()));
}

void TableMirror::Refresh(const StubAddress& Stub, bool Changed) {
  for (Page& Mirror : Pages_) {
    if (!Changed) {
      std::memset(Mirror.Copy, 0, PageSize);
    }
    Mirror.Seen.resize(PageSize);
    for (const Span& Part : Mirror.Spans) {
      const auto* Source = std::bit_cast<const uint8_t*>(Mirror.Virtual + Part.Offset);
      // Compared with Seen, not Copy, because Copy holds stub addresses where the source holds
      // entry points.
      if (Changed && std::memcmp(Mirror.Seen.data() + Part.Offset, Source, Part.Size) == 0) {
        continue;
      }
      std::memcpy(Mirror.Seen.data() + Part.Offset, Source, Part.Size);
      std::memcpy(Mirror.Copy + Part.Offset, Source, Part.Size);
      // Only words aligned to 8 and wholly inside the span are examined: offset 4, size 16 checks
      // just the word at 8.
      for (size_t Word = (Part.Offset + 7) / 8 * 8; Word + 8 <= Part.Offset + Part.Size;
           Word += 8) {
        uint64_t Value = 0;
        std::memcpy(&Value, Mirror.Copy + Word, sizeof(Value));
        // Tested before IsCode, which also matches service entries in executable mappings and
        // would null them.
        if (IsService(Value, Mirror.BootTime)) {
          Value = StubFor(Stub, Mirror.BootTime, Value);
          std::memcpy(Mirror.Copy + Word, &Value, sizeof(Value));
        } else if (IsCode(Value)) {
          Value = 0;
          std::memcpy(Mirror.Copy + Word, &Value, sizeof(Value));
        }
      }
    }
  }
}

const void* TableMirror::Service(bool BootTime, size_t Index) const {
  const std::vector<uint64_t>& Known = Services_[BootTime ? 1 : 0];
  return Index < Known.size() ? std::bit_cast<const void*>(Known[Index]) : nullptr;
}

}  // namespace smmsim

#include "sim/kvm/FirmwareMirror.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "sim/model/ServiceStack.h"

namespace smmsim::kvm {

namespace {

std::vector<std::pair<uint64_t, uint64_t>> ExecutableMappings() {
  std::vector<std::pair<uint64_t, uint64_t>> Found;
  for (const HostMapping& Mapping : HostMappings()) {
    if (Mapping.Access.Executable) {
      Found.emplace_back(Mapping.Start, Mapping.End);
    }
  }
  return Found;
}

}  // namespace

bool FirmwareMirror::Build(GuestMachine& Machine, const std::vector<MirroredObject>& Objects,
                           uint64_t ExcludedStart, size_t ExcludedSize, std::string& Error) {
  Code_ = ExecutableMappings();
  ExcludedStart_ = ExcludedStart;
  ExcludedSize_ = ExcludedSize;
  std::map<uint64_t, Page> ByAddress;
  for (const MirroredObject& Object : Objects) {
    const auto Start = reinterpret_cast<uintptr_t>(Object.Start);
    for (uint64_t At = Start; At < Start + Object.Size;) {
      const uint64_t PageStart = At & ~uint64_t{GuestPageSize - 1};
      const size_t Size = std::min<uint64_t>(Start + Object.Size, PageStart + GuestPageSize) - At;
      Page& Mirror =
          ByAddress.try_emplace(PageStart, Page{PageStart, nullptr, true, {}}).first->second;
      Mirror.BootTime = Mirror.BootTime && Object.BootTime;
      Mirror.Spans.push_back(Span{At - PageStart, Size});
      At += Size;
    }
  }
  void* Mapping = mmap(nullptr, std::max<size_t>(ByAddress.size(), 1) * GuestPageSize,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Error = "cannot map the copies of the firmware's tables";
    return false;
  }
  Copies_ = static_cast<uint8_t*>(Mapping);
  for (auto& [Address, Mirror] : ByAddress) {
    Mirror.Copy = Copies_ + Pages_.size() * GuestPageSize;
    // Writable, as SMRAM and the firmware's boot-time tables are; what the image writes there
    // lasts until the next call copies the host's objects again.
    if (!Machine.Memory().AddRegion(Mirror.BootTime ? "boot-time tables" : "SMM core data", Address,
                                    Mirror.Copy, GuestPageSize,
                                    Mirror.BootTime ? EntryPhase : EveryPhase,
                                    GuestPageAccess{true, true, false}, Error)) {
      return false;
    }
    Pages_.push_back(Mirror);
  }
  Refresh(Machine);
  return true;
}

bool FirmwareMirror::IsCode(uint64_t Value) const {
  if (Value - ExcludedStart_ < ExcludedSize_) {
    return false;
  }
  return std::any_of(Code_.begin(), Code_.end(), [Value](const auto& Range) {
    return Value >= Range.first && Value < Range.second;
  });
}

bool FirmwareMirror::IsService(uint64_t Value, bool BootTime) const {
  const auto [Entries, Size] = ServiceEntryRange();
  // The SMM services are entries of the service table; the boot-time tables hold nothing
  // but services (their entry page) where they point at code.
  return Value - reinterpret_cast<uintptr_t>(Entries) < Size || (BootTime && IsCode(Value));
}

uint64_t FirmwareMirror::StubFor(GuestMachine& Machine, bool BootTime, uint64_t Entry) {
  std::vector<uint64_t>& Known = Services_[BootTime ? 1 : 0];
  auto Found = std::find(Known.begin(), Known.end(), Entry);
  if (Found == Known.end()) {
    const size_t Capacity = BootTime ? BootStubCapacity : ServiceStubCapacity;
    if (Known.size() == Capacity) {
      return 0;  // more services than stubs: the guest faults on the null pointer
    }
    Known.push_back(Entry);
    Found = Known.end() - 1;
  }
  return Machine.ServiceStub(BootTime, static_cast<size_t>(Found - Known.begin()));
}

void FirmwareMirror::Refresh(GuestMachine& Machine) {
  for (Page& Mirror : Pages_) {
    std::memset(Mirror.Copy, 0, GuestPageSize);
    for (const Span& Part : Mirror.Spans) {
      std::memcpy(Mirror.Copy + Part.Offset,
                  std::bit_cast<const uint8_t*>(Mirror.Virtual + Part.Offset), Part.Size);
      for (size_t Word = (Part.Offset + 7) / 8 * 8; Word + 8 <= Part.Offset + Part.Size;
           Word += 8) {
        uint64_t Value = 0;
        std::memcpy(&Value, Mirror.Copy + Word, sizeof(Value));
        // A service gets its stub; any other pointer into the simulator's code (a callable
        // object's, say) is none of the image's business, and the guest sees null.
        if (IsService(Value, Mirror.BootTime)) {
          Value = StubFor(Machine, Mirror.BootTime, Value);
          std::memcpy(Mirror.Copy + Word, &Value, sizeof(Value));
        } else if (IsCode(Value)) {
          Value = 0;
          std::memcpy(Mirror.Copy + Word, &Value, sizeof(Value));
        }
      }
    }
  }
}

const void* FirmwareMirror::Service(bool BootTime, size_t Index) const {
  const std::vector<uint64_t>& Known = Services_[BootTime ? 1 : 0];
  return Index < Known.size() ? std::bit_cast<const void*>(Known[Index]) : nullptr;
}

}  // namespace smmsim::kvm

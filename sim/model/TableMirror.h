// The simulated firmware's tables as an engine's image sees them. The objects the image reads
// (system table, boot services, the SMST, the protocols) lie in the simulator's memory among
// things the image must not reach, and hold the simulator's addresses of the services. The
// image gets copies instead, one page for each page the objects touch, at the objects' own
// addresses, with only the objects' bytes in them and every service pointer swapped for the
// address of a stub the engine traps; a pointer into the simulator's code that is no service
// reads as null. The engine refreshes the copies before each call and after each service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace smmsim {

struct MirroredObject {
  const void* Start;
  size_t Size;
  bool BootTime;  // present during the entry only, its services on the boot-time stubs
};

class TableMirror {
 public:
  struct Span {
    size_t Offset;
    size_t Size;
  };
  struct Page {
    uint64_t Virtual;
    uint8_t* Copy = nullptr;  // the engine's page the image sees at Virtual
    bool BootTime = true;
    std::vector<Span> Spans;
    std::vector<uint8_t> Seen;  // the objects' bytes as the last refresh copied them
  };
  // The address of stub Index; 0 when there is none.
  using StubAddress = std::function<uint64_t(bool BootTime, size_t Index)>;

  // The pages the objects need, by address; pointers into Excluded (the image) are never taken
  // for services. The engine then sets each page's Copy.
  void Plan(const std::vector<MirroredObject>& Objects, uint64_t ExcludedStart,
            size_t ExcludedSize);
  std::vector<Page>& Pages() { return Pages_; }
  // Copies the objects again and swaps their service pointers, giving each new service a stub.
  // All of each page (what the image wrote there is undone), or when Changed only the spans
  // whose objects changed since the last refresh (after a service, which may store a handle).
  void Refresh(const StubAddress& Stub, bool Changed = false);
  // The simulator's entry point behind a stub; null for a stub no service has.
  const void* Service(bool BootTime, size_t Index) const;

 private:
  bool IsCode(uint64_t Value) const;
  bool IsService(uint64_t Value, bool BootTime) const;
  uint64_t StubFor(const StubAddress& Stub, bool BootTime, uint64_t Entry);

  std::vector<Page> Pages_;
  std::vector<std::pair<uint64_t, uint64_t>> Code_;  // the simulator's executable mappings
  uint64_t ExcludedStart_ = 0;
  size_t ExcludedSize_ = 0;
  std::vector<uint64_t> Services_[2];  // [BootTime]: entry point by stub index
};

}  // namespace smmsim

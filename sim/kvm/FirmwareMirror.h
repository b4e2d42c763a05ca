// The simulated firmware's own objects as the guest sees them. The tables the image reads
// (system table, boot services, the SMST, the protocols) lie in the simulator's memory among
// things the image must not reach, and hold the host addresses of the services. The guest
// gets copies instead, on pages at the objects' own addresses, with only the objects' bytes
// in them and every service pointer swapped for the address of a stub that hands the call to
// the host; a pointer into the simulator's code that is no service reads as null. The copies
// are refreshed from the host's objects before each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/kvm/GuestMachine.h"

namespace smmsim::kvm {

struct MirroredObject {
  const void* Start;
  size_t Size;
  bool BootTime;  // present during the entry only, its services on the boot-time stub page
};

class FirmwareMirror {
 public:
  // Adds the objects' pages to the guest. Pointers into Excluded (the image) are never taken
  // for services.
  bool Build(GuestMachine& Machine, const std::vector<MirroredObject>& Objects,
             uint64_t ExcludedStart, size_t ExcludedSize, std::string& Error);
  // Copies the objects again and swaps their service pointers, giving each new service a stub.
  void Refresh(GuestMachine& Machine);
  // The host entry point behind a stub; null for a stub no service has.
  const void* Service(bool BootTime, size_t Index) const;

 private:
  struct Span {
    size_t Offset;
    size_t Size;
  };
  struct Page {
    uint64_t Virtual;
    uint8_t* Copy;
    bool BootTime;
    std::vector<Span> Spans;
  };
  bool IsCode(uint64_t Value) const;
  bool IsService(uint64_t Value, bool BootTime) const;
  uint64_t StubFor(GuestMachine& Machine, bool BootTime, uint64_t Entry);

  std::vector<Page> Pages_;
  uint8_t* Copies_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> Code_;  // the host's executable mappings
  uint64_t ExcludedStart_ = 0;
  size_t ExcludedSize_ = 0;
  std::vector<uint64_t> Services_[2];  // [BootTime]: host entry by stub index
};

}  // namespace smmsim::kvm

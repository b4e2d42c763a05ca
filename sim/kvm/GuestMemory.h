// The guest's memory: regions of host pages, each given guest-physical pages of its own (a
// KVM memory slot) and mapped by 4-level page tables at the same virtual address it has in
// the host process (the guest's own pages at fixed upper-half addresses instead). Pointers,
// relocations and the tables the firmware built then mean the same thing on both sides. Which
// regions are present depends on the phase the guest runs in, so while an SMI handler runs only
// SMRAM and what the dispatcher passed can be reached, and any other access is a page fault with
// its address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/kvm/KvmVm.h"

namespace smmsim::kvm {

inline constexpr size_t GuestPageSize = 4096;

// When a region is present: during the entry (boot-time memory), during a handler, or both.
// ProbePhase: only while the machine probes itself.
enum GuestPhase : uint8_t { EntryPhase = 1, HandlerPhase = 2, EveryPhase = 3, ProbePhase = 4 };

struct GuestPageAccess {
  bool Present = true;
  bool Writable = false;
  bool Executable = false;
  bool User = true;  // reachable at CPL 3; the guest's own pages are supervisor-only
};

// One mapping of the host process, as /proc/self/maps lists it.
struct HostMapping {
  uint64_t Start;
  uint64_t End;
  GuestPageAccess Access;
};
std::vector<HostMapping> HostMappings();

struct GuestRegion {
  std::string Name;   // for diagnostics: "smram range 1", "image", ...
  uint64_t Virtual;   // page-aligned; the host address the guest sees it at
  uint8_t* Backing;   // the host pages the guest's physical pages are
  size_t Size;        // whole pages
  uint64_t Physical;  // its first guest-physical page
  uint8_t Phases;
  std::vector<GuestPageAccess> Pages;  // per page, as the host maps it
  uint32_t Slot = 0;
  bool ReadOnly = false;     // the slot itself: a write through any page table is an exit
  bool SlotPresent = false;  // in the guest's physical memory now
  // Absent from the tables in every phase while its slot stays: the host opens one page at a
  // time for the single instruction that touches it, so it sees every access (OS memory).
  bool Stepped = false;
};

class GuestMemory {
 public:
  // Page tables in a slot of their own at guest-physical 0.
  bool Create(KvmVm& Vm, std::string& Error);
  ~GuestMemory();

  // Adds [Virtual, Virtual + Size) backed by Backing (often Virtual itself), with the host's
  // protection of each page unless Access overrides it. Sizes are rounded up to pages;
  // Virtual is a lower-half address, or an upper-half one for the guest's own pages.
  // ReadOnly makes the memory itself read-only, whatever page tables the guest loads.
  bool AddRegion(std::string Name, uint64_t Virtual, void* Backing, size_t Size, uint8_t Phases,
                 std::optional<GuestPageAccess> Access, std::string& Error, bool ReadOnly = false);
  // A region whose pages the host opens one instruction at a time (see GuestRegion::Stepped).
  bool AddSteppedRegion(std::string Name, uint64_t Virtual, void* Backing, size_t Size,
                        const GuestPageAccess& Access, std::string& Error);
  const std::vector<GuestRegion>& Regions() const { return Regions_; }
  // The region holding the virtual address, or null.
  const GuestRegion* RegionAt(uint64_t Virtual) const;

  // Maps Virtual, in every phase, to a guest-physical page no slot holds: an access there is
  // an MMIO exit.
  void MapUnbacked(uint64_t Virtual, uint64_t Physical);
  // Builds the page tables for Phase; pages overlapping Hidden are left out. A region absent
  // as a whole is taken out of the guest's physical memory too, so page tables the image
  // loads itself (at CPL 0) find nothing there either.
  void EnterPhase(uint8_t Phase, std::span<const std::pair<uint64_t, size_t>> Hidden);
  bool IsPresent(uint64_t Virtual) const;
  // The stepped region holding Virtual, or null.
  const GuestRegion* SteppedRegionAt(uint64_t Virtual) const;
  // Puts the page of a stepped region holding Virtual into the tables, readable (and writable
  // when Write is set and the region is), until CloseSteppedPages; Publish makes KVM see it.
  void OpenSteppedPage(uint64_t Virtual, bool Write);
  // Whether the page holding Virtual is open for reading only.
  bool SteppedPageOpenForReading(uint64_t Virtual) const;
  // Takes every open stepped page out of the tables again; returns them.
  std::vector<uint64_t> CloseSteppedPages();
  bool AnySteppedPageOpen() const { return !Opened_.empty(); }
  // Makes KVM take the tables as they now are, when they changed since the last time; true
  // when they had.
  bool Publish();

  uint64_t RootTable() const { return 0; }

  // Bounds-checked accessors by guest virtual address, through the region table (never the
  // page tables the guest could not change anyway): false when a byte lies outside every
  // region.
  bool Read(uint64_t Virtual, void* Out, size_t Size) const;
  bool Write(uint64_t Virtual, const void* In, size_t Size);
  // By guest-physical address, checked against the slots.
  bool ReadPhysical(uint64_t Physical, void* Out, size_t Size) const;

  // A guest-physical access the host makes in the guest's place, as the vCPU's own access
  // would find the memory: only slots present now, a write only where the slot and the page
  // are writable (never a host page that is not). Size stays within one page.
  bool AccessPhysical(uint64_t Physical, void* Data, size_t Size, bool Write);
  // What the 4-level tables at Root give for Virtual, walked as the processor walks them
  // (2 MiB and 1 GiB pages included), the rights the combination of levels grants; nothing
  // when a level is absent or lies outside the slots.
  struct Translation {
    uint64_t Physical = 0;
    bool Writable = true;
    bool User = true;
    bool Executable = true;
  };
  std::optional<Translation> Translate(uint64_t Root, uint64_t Virtual);

 private:
  uint64_t* Entry(uint64_t Virtual, bool Create);
  void SetPage(uint64_t Virtual, uint64_t Physical, const GuestPageAccess& Access);
  uint8_t* HostOf(uint64_t Virtual, size_t Size, bool ForWrite) const;

  KvmVm* Vm_ = nullptr;
  uint8_t* Tables_ = nullptr;  // the page-table pages, guest-physical 0 onwards
  size_t TablePages_ = 0;
  size_t TablesUsed_ = 1;  // page 0 is the PML4
  uint64_t NextPhysical_ = 0;
  std::vector<GuestRegion> Regions_;
  std::vector<std::pair<uint64_t, bool>> Opened_;  // stepped pages in the tables now, writable
  uint8_t Phase_ = EveryPhase;
  bool Changed_ = true;
};

}  // namespace smmsim::kvm

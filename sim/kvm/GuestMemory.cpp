#include "sim/kvm/GuestMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace smmsim::kvm {

namespace {

constexpr uint64_t EntryPresent = 1;
constexpr uint64_t EntryWritable = 2;
// The tables above the last level let every access through; the last level decides.
constexpr uint64_t EntryUser = 4;
constexpr uint64_t EntryAccessed = 0x20;
constexpr uint64_t EntryDirty = 0x40;
constexpr uint64_t EntryNoExecute = uint64_t{1} << 63;
constexpr uint64_t EntryAddress = 0x000FFFFFFFFFF000ULL;
constexpr uint64_t LowerHalfEnd = uint64_t{1} << 47;
constexpr uint64_t UpperHalfStart = ~uint64_t{0} << 47;
// Enough for every region's tables; each region needs at most
// three table pages of its own.
constexpr size_t TablePageCount = 512;

// Rounds up, so 4097 bytes take 2 pages and 0 bytes take none.
size_t WholePages(size_t Size) { return (Size + GuestPageSize - 1) / GuestPageSize; }

// A page in none of the mappings comes out absent, so the guest faults on it just as the host
// would.
GuestPageAccess HostAccessOf(const std::vector<HostMapping>& Mappings, uint64_t Page) {
  for (const HostMapping& Mapping : Mappings) {
    if (Page >= Mapping.Start && Page < Mapping.End) {
      return Mapping.Access;
    }
  }
  return GuestPageAccess{false, false, false};
}

// One shared byte is enough to hide a whole page: a range of 0x20 bytes at 0x2FF0 overlaps both
// page 0x2000 and page 0x3000. A range of size zero hides nothing.
bool Overlaps(uint64_t Page, std::span<const std::pair<uint64_t, size_t>> Ranges) {
  for (const auto& [Start, Size] : Ranges) {
    if (Size != 0 && Start < Page + GuestPageSize && Page < Start + Size) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The process's mappings as /proc/self/maps lists them.
std::vector<HostMapping> HostMappings() {
  std::vector<HostMapping> Found;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    std::istringstream Fields(Line);
    std::string Range;
    std::string Permissions;
    Fields >> Range >> Permissions;
    const size_t Dash = Range.find('-');
    if (Dash == std::string::npos || Permissions.size() < 3) {
      continue;
    }
    // The addresses are hexadecimal without a prefix, hence the explicit base. Present is taken
    // from the read permission, so a mapping without any access is absent in the guest.
    HostMapping Mapping{std::stoull(Range.substr(0, Dash), nullptr, 16),
                        std::stoull(Range.substr(Dash + 1), nullptr, 16),
                        {Permissions[0] == 'r', Permissions[1] == 'w', Permissions[2] == 'x'}};
    Found.push_back(Mapping);
  }
  return Found;
}

bool GuestMemory::Create(KvmVm& Vm, std::string& Error) {
  Vm_ = &Vm;
  TablePages_ = TablePageCount;
  void* Mapping = mmap(nullptr, TablePages_ * GuestPageSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Error = "cannot map the guest's page tables";
    return false;
  }
  Tables_ = static_cast<uint8_t*>(Mapping);
  NextPhysical_ = TablePages_ * GuestPageSize;
  return Vm.MapSlot(0, Tables_, TablePages_ * GuestPageSize, Error);
}

GuestMemory::~GuestMemory() {
  if (Tables_ != nullptr) {
    munmap(Tables_, TablePages_ * GuestPageSize);
  }
}

bool GuestMemory::AddRegion(std::string Name, uint64_t Virtual, void* Backing, size_t Size,
                            uint8_t Phases, std::optional<GuestPageAccess> Access,
                            std::string& Error, bool ReadOnly) {
  if (Virtual % GuestPageSize != 0 || reinterpret_cast<uintptr_t>(Backing) % GuestPageSize != 0 ||
      Size == 0 || (Virtual >= LowerHalfEnd && Virtual < UpperHalfStart)) {
    Error = Name + ": not a page-aligned canonical range";
    return false;
  }
  const size_t Pages = WholePages(Size);
  for (const GuestRegion& Other : Regions_) {
    if (Virtual < Other.Virtual + Other.Size && Other.Virtual < Virtual + Pages * GuestPageSize) {
      Error = Name + " overlaps " + Other.Name;
      return false;
    }
  }
  GuestRegion Region{std::move(Name),
                     Virtual,
                     static_cast<uint8_t*>(Backing),
                     Pages * GuestPageSize,
                     NextPhysical_,
                     Phases,
                     {}};
  const std::vector<HostMapping> Mappings =
      Access.has_value() ? std::vector<HostMapping>() : HostMappings();
  for (size_t Page = 0; Page < Pages; ++Page) {
    Region.Pages.push_back(Access.value_or(
        HostAccessOf(Mappings, reinterpret_cast<uintptr_t>(Backing) + Page * GuestPageSize)));
  }
  Region.ReadOnly = ReadOnly;
  Region.SlotPresent = true;
  if (!Vm_->MapSlot(Region.Physical, Backing, Region.Size, Error, &Region.Slot, ReadOnly)) {
    Error = Region.Name + ": " + Error;
    return false;
  }
  NextPhysical_ += Region.Size;
  Regions_.push_back(std::move(Region));
  return true;
}

bool GuestMemory::AddSteppedRegion(std::string Name, uint64_t Virtual, void* Backing, size_t Size,
                                   const GuestPageAccess& Access, std::string& Error) {
  if (!AddRegion(std::move(Name), Virtual, Backing, Size, EveryPhase, Access, Error)) {
    return false;
  }
  Regions_.back().Stepped = true;
  return true;
}

const GuestRegion* GuestMemory::SteppedRegionAt(uint64_t Virtual) const {
  const GuestRegion* Region = RegionAt(Virtual);
  return Region != nullptr && Region->Stepped ? Region : nullptr;
}

void GuestMemory::OpenSteppedPage(uint64_t Virtual, bool Write) {
  const GuestRegion* Region = SteppedRegionAt(Virtual);
  if (Region == nullptr) {
    return;
  }
  const uint64_t Page = Virtual & ~uint64_t{GuestPageSize - 1};
  const size_t Index = (Page - Region->Virtual) / GuestPageSize;
  GuestPageAccess Access = Region->Pages[Index];
  Access.Writable = Access.Writable && Write;
  SetPage(Page, Region->Physical + Index * GuestPageSize, Access);
  const auto Open = std::find_if(Opened_.begin(), Opened_.end(),
                                 [Page](const auto& Each) { return Each.first == Page; });
  if (Open != Opened_.end()) {
    Open->second = Access.Writable;
  } else {
    Opened_.emplace_back(Page, Access.Writable);
  }
}

bool GuestMemory::SteppedPageOpenForReading(uint64_t Virtual) const {
  const uint64_t Page = Virtual & ~uint64_t{GuestPageSize - 1};
  return std::any_of(Opened_.begin(), Opened_.end(),
                     [Page](const auto& Each) { return Each.first == Page && !Each.second; });
}

std::vector<uint64_t> GuestMemory::CloseSteppedPages() {
  std::vector<uint64_t> Closed;
  for (const auto& [Page, Writable] : Opened_) {
    SetPage(Page, 0, GuestPageAccess{false, false, false});
    Closed.push_back(Page);
  }
  Opened_.clear();
  return Closed;
}

// The pointer goes into Regions_, and a later AddRegion may move the elements; do not keep it
// across one.
const GuestRegion* GuestMemory::RegionAt(uint64_t Virtual) const {
  for (const GuestRegion& Region : Regions_) {
    if (Virtual >= Region.Virtual && Virtual - Region.Virtual < Region.Size) {
      return &Region;
    }
  }
  return nullptr;
}

// The last-level entry of Virtual, creating the tables on its way when Create is set.
uint64_t* GuestMemory::Entry(uint64_t Virtual, bool Create) {
  uint64_t Table = 0;
  // Shifts 39, 30 and 21 pick the entries of the three upper levels, nine address bits each. The
  // loop ends before 12, whose entry is the leaf returned below.
  for (int Shift = 39; Shift > 12; Shift -= 9) {
    auto* Entries = reinterpret_cast<uint64_t*>(Tables_ + Table);
    uint64_t& Next = Entries[(Virtual >> Shift) & 511];
    if ((Next & EntryPresent) == 0) {
      if (!Create) {
        return nullptr;
      }
      // Tables are not given back when their pages go absent, so the count grows with the
      // addresses ever mapped.
      if (TablesUsed_ == TablePages_) {
        std::fprintf(stderr, "smmsim: kvm: the guest's page tables are full\n");
        std::abort();
      }
      // Upper levels allow writing and execution, because the processor combines the rights of all
      // levels and the leaf alone should decide.
      Next = (TablesUsed_++ * GuestPageSize) | EntryPresent | EntryWritable | EntryUser |
             EntryAccessed;
    }
    Table = Next & EntryAddress;
  }
  return &reinterpret_cast<uint64_t*>(Tables_ + Table)[(Virtual >> 12) & 511];
}

void GuestMemory::SetPage(uint64_t Virtual, uint64_t Physical, const GuestPageAccess& Access) {
  uint64_t* Leaf = Entry(Virtual, Access.Present);
  if (Leaf == nullptr) {
    return;
  }
  const uint64_t Value = !Access.Present ? 0
                                         : Physical | EntryPresent | EntryAccessed | EntryDirty |
                                               (Access.User ? EntryUser : 0) |
                                               (Access.Writable ? EntryWritable : 0) |
                                               (Access.Executable ? 0 : EntryNoExecute);
  Changed_ = Changed_ || *Leaf != Value;
  *Leaf = Value;
}

bool GuestMemory::Publish() {
  if (!Changed_) {
    return false;
  }
  Vm_->ReloadFirstSlot(0, Tables_, TablePages_ * GuestPageSize);
  Changed_ = false;
  return true;
}

void GuestMemory::MapUnbacked(uint64_t Virtual, uint64_t Physical) {
  // EnterPhase rewrites region pages alone, so this mapping outlasts phase changes as long as
  // Virtual lies outside every region.
  SetPage(Virtual, Physical, GuestPageAccess{true, true, false});
}

void GuestMemory::EnterPhase(uint8_t Phase, std::span<const std::pair<uint64_t, size_t>> Hidden) {
  Phase_ = Phase;
  // A stepped region keeps its slot and its pages absent, but those open now (a large one is
  // never walked page by page).
  CloseSteppedPages();
  for (GuestRegion& Region : Regions_) {
    if (Region.Stepped) {
      continue;
    }
    bool AnyPresent = false;
    for (size_t Page = 0; Page < Region.Pages.size(); ++Page) {
      const uint64_t Virtual = Region.Virtual + Page * GuestPageSize;
      GuestPageAccess Access = Region.Pages[Page];
      Access.Present = Access.Present && (Region.Phases & Phase) != 0 && !Overlaps(Virtual, Hidden);
      AnyPresent = AnyPresent || Access.Present;
      SetPage(Virtual, Region.Physical + Page * GuestPageSize, Access);
    }
    if (AnyPresent != Region.SlotPresent) {
      Vm_->SetSlotPresent(Region.Slot, Region.Physical, Region.Backing, Region.Size,
                          Region.ReadOnly, AnyPresent);
      Region.SlotPresent = AnyPresent;
    }
  }
}

bool GuestMemory::IsPresent(uint64_t Virtual) const {
  uint64_t Table = 0;
  // Unlike Entry, this goes down to shift 12 and so tests the leaf too. It creates no tables.
  for (int Shift = 39; Shift >= 12; Shift -= 9) {
    const auto* Entries = reinterpret_cast<const uint64_t*>(Tables_ + Table);
    const uint64_t Next = Entries[(Virtual >> Shift) & 511];
    if ((Next & EntryPresent) == 0) {
      return false;
    }
    Table = Next & EntryAddress;
  }
  return true;
}

// Checks the host's rights for each page but neither phase nor hidden ranges, so the host can read
// what the guest at present cannot. Size must not be zero, since Offset + Size - 1 would wrap at
// offset 0; Read and Write see to that.
uint8_t* GuestMemory::HostOf(uint64_t Virtual, size_t Size, bool ForWrite) const {
  const GuestRegion* Region = RegionAt(Virtual);
  // A range must end inside its region, even if another one adjoins. With a region of 0x2000
  // bytes, 0x20 bytes at offset 0x1FF0 are refused, as 0x10 remain.
  if (Region == nullptr || Size > Region->Size - (Virtual - Region->Virtual)) {
    return nullptr;
  }
  const size_t Offset = Virtual - Region->Virtual;
  for (size_t Page = Offset / GuestPageSize; Page <= (Offset + Size - 1) / GuestPageSize; ++Page) {
    if (!Region->Pages[Page].Present || (ForWrite && !Region->Pages[Page].Writable)) {
      return nullptr;
    }
  }
  return Region->Backing + Offset;
}

// All or nothing: on false Out is left alone. Zero bytes succeed at any address.
bool GuestMemory::Read(uint64_t Virtual, void* Out, size_t Size) const {
  const uint8_t* Host = Size != 0 ? HostOf(Virtual, Size, false) : nullptr;
  if (Host == nullptr) {
    return Size == 0;
  }
  std::memcpy(Out, Host, Size);
  return true;
}

bool GuestMemory::Write(uint64_t Virtual, const void* In, size_t Size) {
  uint8_t* Host = Size != 0 ? HostOf(Virtual, Size, true) : nullptr;
  if (Host == nullptr) {
    return Size == 0;
  }
  std::memcpy(Host, In, Size);
  return true;
}

bool GuestMemory::ReadPhysical(uint64_t Physical, void* Out, size_t Size) const {
  if (Physical < TablePages_ * GuestPageSize) {
    if (Size > TablePages_ * GuestPageSize - Physical) {
      return false;
    }
    std::memcpy(Out, Tables_ + Physical, Size);
    return true;
  }
  for (const GuestRegion& Region : Regions_) {
    if (Physical >= Region.Physical && Physical - Region.Physical < Region.Size) {
      if (Size > Region.Size - (Physical - Region.Physical)) {
        return false;
      }
      std::memcpy(Out, Region.Backing + (Physical - Region.Physical), Size);
      return true;
    }
  }
  return false;
}

bool GuestMemory::AccessPhysical(uint64_t Physical, void* Data, size_t Size, bool Write) {
  if (Size == 0 || Physical % GuestPageSize + Size > GuestPageSize) {
    return false;
  }
  uint8_t* Host = nullptr;
  if (Physical < TablePages_ * GuestPageSize) {
    Host = Tables_ + Physical;
  }
  for (const GuestRegion& Region : Regions_) {
    if (Host != nullptr) {
      break;
    }
    if (Physical >= Region.Physical && Physical - Region.Physical < Region.Size) {
      const GuestPageAccess& Page = Region.Pages[(Physical - Region.Physical) / GuestPageSize];
      if (!Region.SlotPresent || !Page.Present || (Write && (Region.ReadOnly || !Page.Writable))) {
        return false;
      }
      Host = Region.Backing + (Physical - Region.Physical);
    }
  }
  if (Host == nullptr) {
    return false;
  }
  if (Write) {
    std::memcpy(Host, Data, Size);
  } else {
    std::memcpy(Data, Host, Size);
  }
  return true;
}

std::optional<GuestMemory::Translation> GuestMemory::Translate(uint64_t Root, uint64_t Virtual) {
  constexpr uint64_t LargePage = 0x80;
  Translation Found;
  uint64_t Table = Root & EntryAddress;
  for (int Shift = 39; Shift >= 12; Shift -= 9) {
    uint64_t Entry = 0;
    if (!AccessPhysical(Table + ((Virtual >> Shift) & 511) * 8, &Entry, sizeof(Entry), false) ||
        (Entry & EntryPresent) == 0) {
      return std::nullopt;
    }
    Found.Writable = Found.Writable && (Entry & EntryWritable) != 0;
    Found.User = Found.User && (Entry & EntryUser) != 0;
    Found.Executable = Found.Executable && (Entry & EntryNoExecute) == 0;
    const uint64_t Span = uint64_t{1} << Shift;
    if (Shift == 12 || ((Shift == 21 || Shift == 30) && (Entry & LargePage) != 0)) {
      Found.Physical = (Entry & EntryAddress & ~(Span - 1)) + (Virtual & (Span - 1));
      return Found;
    }
    Table = Entry & EntryAddress;
  }
  return std::nullopt;
}

}  // namespace smmsim::kvm

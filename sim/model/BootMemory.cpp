/*
 * Maps the pages that hold the simulated firmware's boot-time tables, boot-service entry points
 * and communication buffer, beside a pool member. The constructor announces each area to the
 * attached DirectCalls, if there is one, and names it for fault reports; the destructor withdraws
 * both before it unmaps. MakeEntryPoints fills the entry page with jump stubs and keeps their
 * names, which Describe uses to turn an address back into text.
 */
#include "sim/model/BootMemory.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sim/model/DirectCalls.h"
#include "sim/model/EventLog.h"
#include "sim/model/IoTrap.h"

namespace smmsim {

namespace {

constexpr size_t PageSize = 4096;
// jmp qword ptr [rip + 0], followed by the target: 14 bytes in a slot of 16.
constexpr size_t EntryStride = 16;
constexpr uint8_t JumpThroughNextQword[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
constexpr int ReadWrite = PROT_READ | PROT_WRITE;

// Ends the process when the mapping fails, so callers use the result unchecked. Anonymous pages
// start out zeroed.
uint8_t* MapPages(size_t Size, const char* What) {
  void* Mapping = mmap(nullptr, Size, ReadWrite, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    std::fprintf(stderr, "smmsim: cannot map %s\n", What);
    std::exit(1);
  }
  return static_cast<uint8_t*>(Mapping);
}

void Guard(const void* Start, size_t Size, int Protection) {
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    Direct->Guard(Start, Size, Protection);
  }
}

}  // namespace

// The table size is rounded up to whole pages: 5000 bytes would become 8192.
BootMemory::BootMemory()
    : TablesSize_((sizeof(BootTables) + PageSize - 1) / PageSize * PageSize), Pool_({PoolSize}) {
  Tables_ = new (MapPages(TablesSize_, "the boot-time tables")) BootTables{};
  EntryPage_ = MapPages(PageSize, "the boot services' entry points");
  CommunicationPage_ = MapPages(CommunicationPageSize, "the communication buffer page");
  Guard(Tables_, TablesSize_, ReadWrite);
  Guard(Pool_.Ranges()[0].Base, Pool_.Ranges()[0].Size, ReadWrite);
  Guard(EntryPage_, PageSize, PROT_READ | PROT_EXEC);
  Guard(CommunicationPage_, CommunicationPageSize, ReadWrite);
  NameAreaInFaultReports("boot tables", Tables_, TablesSize_);
  NameAreaInFaultReports("bootpool", Pool_.Arena(), Pool_.ArenaSize());
  NameAreaInFaultReports("boot service entries", EntryPage_, PageSize);
  NameAreaInFaultReports("commbuffer", CommunicationPage_, CommunicationPageSize);
}

BootMemory::~BootMemory() {
  // Pool_ is a member and outlives this body, so its range can still be asked for here.
  for (const void* Guarded :
       {static_cast<const void*>(Tables_), static_cast<const void*>(EntryPage_),
        static_cast<const void*>(CommunicationPage_),
        static_cast<const void*>(Pool_.Ranges()[0].Base)}) {
    if (DirectCalls* Direct = AttachedDirectCalls()) {
      Direct->Unguard(Guarded);
    }
    NameAreaInFaultReports(nullptr, Guarded, 0);
  }
  NameAreaInFaultReports(nullptr, Pool_.Arena(), 0);
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    // Withdraws the name array handed over by MakeEntryPoints before EntryNames_ is destroyed.
    Direct->BootServiceEntries(nullptr, EntryStride, nullptr, 0);
  }
  munmap(Tables_, TablesSize_);
  munmap(EntryPage_, PageSize);
  munmap(CommunicationPage_, CommunicationPageSize);
}

std::optional<std::string> BootMemory::Describe(const void* Address) const {
  struct Part {
    size_t Offset;
    const char* Name;
  };
  static constexpr Part Parts[] = {
      {offsetof(BootTables, SystemTable), "system table"},
      {offsetof(BootTables, BootServices), "boot services"},
      {offsetof(BootTables, RuntimeServices), "runtime services"},
      {offsetof(BootTables, SmmBase2), "SMM Base2 protocol"},
      {offsetof(BootTables, SmmAccess2), "SMM Access2 protocol"},
      {offsetof(BootTables, FirmwareVendor), "firmware vendor"},
  };
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  // An address below Start wraps to a huge offset, so a single less-than test covers both ends of
  // an area.
  const auto Offset = [Value](const void* Start) {
    return Value - reinterpret_cast<uintptr_t>(Start);
  };
  if (Offset(Tables_) < sizeof(BootTables)) {
    // The last part starting at or before the address wins, which needs Parts in ascending order
    // of offset.
    const Part* Found = &Parts[0];
    for (const Part& Candidate : Parts) {
      Found = Candidate.Offset <= Offset(Tables_) ? &Candidate : Found;
    }
    return std::string(Found->Name) + "+" + HexText(Offset(Tables_) - Found->Offset);
  }
  if (Offset(CommunicationPage_) < CommunicationPageSize) {
    return "commbuffer+" + HexText(Offset(CommunicationPage_));
  }
  // Bounded by the stubs written, not by the page, so the index stays inside EntryNames_. Offset
  // 0x25 divided by 16 gives 2, the third name.
  if (Offset(EntryPage_) < EntryNames_.size() * EntryStride) {
    return std::string("entry of ") + EntryNames_[Offset(EntryPage_) / EntryStride];
  }
  return std::nullopt;
}

// A page holds 4096 / 16 = 256 stubs; services beyond that get none and the result is shorter than
// the list. A further call overwrites the earlier stubs. The names are kept as pointers, so the
// strings must outlive this object.
std::vector<const void*> BootMemory::MakeEntryPoints(
    const std::vector<std::pair<const void*, const char*>>& Services) {
  mprotect(EntryPage_, PageSize, ReadWrite);
  std::vector<const void*> Entries;
  EntryNames_.clear();
  for (size_t Index = 0; Index < Services.size() && (Index + 1) * EntryStride <= PageSize;
       ++Index) {
    uint8_t* Entry = EntryPage_ + Index * EntryStride;
    std::memcpy(Entry, JumpThroughNextQword, sizeof(JumpThroughNextQword));
    const auto Target = reinterpret_cast<uintptr_t>(Services[Index].first);
    std::memcpy(Entry + sizeof(JumpThroughNextQword), &Target, sizeof(Target));
    Entries.push_back(Entry);
    EntryNames_.push_back(Services[Index].second);
  }
  mprotect(EntryPage_, PageSize, PROT_READ | PROT_EXEC);
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    // Handed over only after the loop, since push_back may move the array.
    Direct->BootServiceEntries(EntryPage_, EntryStride, EntryNames_.data(), EntryNames_.size());
  }
  return Entries;
}

}  // namespace smmsim

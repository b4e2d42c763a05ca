#include "sim/process/ProcessEngine.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/engine/RoutineCheck.h"
#include "sim/engine/StateRule.h"
#include "sim/model/IoTrap.h"
#include "sim/model/MoveDecoder.h"

namespace smmsim::process {

namespace {

constexpr uint64_t EntryFlags = 0x202;
constexpr uint64_t RflagsAlignmentCheck = 0x40000;
constexpr uint64_t VsyscallPage = 0xFFFFFFFFFF600000;
constexpr size_t MaximumInstructionLength = 15;
// The return address, then the four-slot home area, below the stack's top.
constexpr uint64_t EntryStackOffset = 40;

uint64_t CalleeSaved(const user_regs_struct& Registers, size_t Index) {
  const uint64_t Values[8] = {Registers.rbx, Registers.rbp, Registers.rdi, Registers.rsi,
                              Registers.r12, Registers.r13, Registers.r14, Registers.r15};
  return Values[Index];
}

// The general registers by encoding number, both ways.
unsigned long long* GeneralSlot(user_regs_struct& Registers, size_t Number) {
  unsigned long long* Slots[GeneralRegisterCount] = {
      &Registers.rax, &Registers.rcx, &Registers.rdx, &Registers.rbx,
      &Registers.rsp, &Registers.rbp, &Registers.rsi, &Registers.rdi,
      &Registers.r8,  &Registers.r9,  &Registers.r10, &Registers.r11,
      &Registers.r12, &Registers.r13, &Registers.r14, &Registers.r15};
  return Slots[Number];
}

struct MapsEntry {
  uint64_t Start;
  uint64_t End;
  int Protection;
};

// This process's mappings overlapping [Start, Start + Size), clipped to it.
std::vector<MapsEntry> OwnMappingsIn(uint64_t Start, size_t Size) {
  std::vector<MapsEntry> Found;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    uint64_t From = 0;
    uint64_t To = 0;
    char Dash = 0;
    std::string Permissions;
    std::istringstream Fields(Line);
    Fields >> std::hex >> From >> Dash >> To >> Permissions;
    if (To <= Start || From >= Start + Size || Permissions.size() < 3) {
      continue;
    }
    const int Protection = (Permissions[0] == 'r' ? PROT_READ : 0) |
                           (Permissions[1] == 'w' ? PROT_WRITE : 0) |
                           (Permissions[2] == 'x' ? PROT_EXEC : 0);
    Found.push_back(MapsEntry{std::max(From, Start), std::min(To, Start + Size), Protection});
  }
  return Found;
}

bool IsPortForm(const char* Mnemonic) {
  return std::strncmp(Mnemonic, "in ", 3) == 0 || std::strncmp(Mnemonic, "ins", 3) == 0 ||
         std::strncmp(Mnemonic, "out", 3) == 0 || std::strncmp(Mnemonic, "rep ", 4) == 0;
}

}  // namespace

// The parent's timer: SIGSTOP to the child when the call runs too long.
struct ProcessEngine::Watchdog {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Done = false;
  std::thread Thread;
};

ProcessEngine::ProcessEngine(std::string Description) : Description_(std::move(Description)) {}

ProcessEngine::~ProcessEngine() {
  if (Firmware_ != nullptr && SimFirmware::Current() == Firmware_ && Firmware_->Engine() == this) {
    Firmware_->AttachEngine(nullptr);
  }
  if (StackBase_ != 0) {
    NameAreaInFaultReports(nullptr, std::bit_cast<const void*>(StackBase_), 0);
  }
  Child_.reset();
  for (const auto& [Start, Size] : OwnMappings_) {
    munmap(Start, Size);
  }
  if (MemoryFd_ >= 0) {
    close(MemoryFd_);
  }
}

void ProcessEngine::Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
                            std::chrono::milliseconds Timeout) {
  if (Images.empty()) {
    std::fprintf(stderr, "smmsim: process engine: no image to run\n");
    std::exit(1);
  }
  Firmware_ = &Firmware;
  Images_.assign(Images.begin(), Images.end());
  Timeout_ = Timeout;
  std::string Error;
  if (!Build(Error) || !StartChild(Error)) {
    std::fprintf(stderr, "smmsim: process engine: %s\n", Error.c_str());
    std::exit(1);
  }
  Firmware.AttachEngine(this);
  NameAreaInFaultReports("stack", std::bit_cast<const void*>(StackBase_), StackSize);
}

uint8_t* ProcessEngine::MapOwn(size_t Size, uint64_t& Offset, std::string& Error) {
  Offset = MemorySize_;
  MemorySize_ += Size;
  if (ftruncate(MemoryFd_, static_cast<off_t>(MemorySize_)) != 0) {
    Error = "cannot grow the shared memory";
    return nullptr;
  }
  void* Mapping = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, MemoryFd_,
                       static_cast<off_t>(Offset));
  if (Mapping == MAP_FAILED) {
    Error = "cannot map the shared memory";
    return nullptr;
  }
  OwnMappings_.emplace_back(Mapping, Size);
  return static_cast<uint8_t*>(Mapping);
}

// Moves the pages of [Start, Start + Size) into the memory file, where they stay at their
// address with their contents and protections, so the child can map the same pages; boot-time
// pages are mapped during the entry only.
bool ProcessEngine::ShareInPlace(uint64_t Start, size_t Size, std::string& Error, bool BootTime) {
  const std::vector<MapsEntry> Entries = OwnMappingsIn(Start, Size);
  const uint64_t Offset = MemorySize_;
  MemorySize_ += Size;
  if (ftruncate(MemoryFd_, static_cast<off_t>(MemorySize_)) != 0) {
    Error = "cannot grow the shared memory";
    return false;
  }
  void* Staging = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, MemoryFd_,
                       static_cast<off_t>(Offset));
  if (Staging == MAP_FAILED) {
    Error = "cannot map the shared memory";
    return false;
  }
  for (const MapsEntry& Entry : Entries) {
    if ((Entry.Protection & PROT_READ) != 0) {
      std::memcpy(static_cast<uint8_t*>(Staging) + (Entry.Start - Start),
                  std::bit_cast<const void*>(Entry.Start), Entry.End - Entry.Start);
    }
  }
  munmap(Staging, Size);
  for (const MapsEntry& Entry : Entries) {
    void* const At = std::bit_cast<void*>(Entry.Start);
    if (mmap(At, Entry.End - Entry.Start, Entry.Protection, MAP_SHARED | MAP_FIXED, MemoryFd_,
             static_cast<off_t>(Offset + (Entry.Start - Start))) != At) {
      Error = "cannot share memory with the child";
      return false;
    }
    if (Entry.Protection != PROT_NONE) {
      Regions_.push_back(Shared{Entry.Start, Entry.End - Entry.Start, Entry.Protection,
                                Offset + (Entry.Start - Start), BootTime});
    }
  }
  return true;
}

bool ProcessEngine::Build(std::string& Error) {
  MemoryFd_ = static_cast<int>(syscall(SYS_memfd_create, "smmsim-child-memory", MFD_CLOEXEC));
  if (MemoryFd_ < 0 || ftruncate(MemoryFd_, static_cast<off_t>(ChildFixedSize)) != 0) {
    Error = "cannot create the memory shared with the child";
    return false;
  }
  MemorySize_ = ChildFixedSize;
  // The stub pages at the child's address here too, so nothing of this process lies there.
  void* const Fixed = std::bit_cast<void*>(StubPage);
  void* Stubs = mmap(Fixed, 2 * ChildPageSize, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED_NOREPLACE, MemoryFd_, 0);
  if (Stubs != Fixed) {
    Error = "the stub pages' address is taken";
    return false;
  }
  OwnMappings_.emplace_back(Stubs, 2 * ChildPageSize);
  Stubs_ = static_cast<uint8_t*>(Stubs);
  WriteStubPages(Stubs_);
  Regions_.push_back(
      Shared{BootStubPage, ChildPageSize, PROT_READ | PROT_EXEC, ChildPageSize, true});

  // Each image with its sections' protections, all of them SMRAM; the tables' copies go
  // elsewhere than the span the images take.
  uint64_t ImagesStart = ~uint64_t{0};
  uint64_t ImagesEnd = 0;
  Smram_.clear();
  for (const LoadedImage* Image : Images_) {
    const auto ImageBase = reinterpret_cast<uintptr_t>(Image->Base());
    const size_t ImagePages =
        (Image->SizeOfImage() + ChildPageSize - 1) & ~uint64_t{ChildPageSize - 1};
    if (!ShareInPlace(ImageBase, ImagePages, Error)) {
      return false;
    }
    Smram_.emplace_back(ImageBase, ImagePages);
    ImagesStart = std::min(ImagesStart, ImageBase);
    ImagesEnd = std::max(ImagesEnd, ImageBase + ImagePages);
  }
  const auto Pool = reinterpret_cast<uintptr_t>(Firmware_->Pool().Arena());
  if (!ShareInPlace(Pool, Firmware_->Pool().ArenaSize(), Error)) {
    return false;
  }
  Smram_.emplace_back(Pool, Firmware_->Pool().ArenaSize());
  const SmramRange& BootPool = Firmware_->BootPoolPages();
  if (!ShareInPlace(reinterpret_cast<uintptr_t>(BootPool.Base), BootPool.Size, Error, true)) {
    return false;
  }
  if (const OsMemory& Os = Firmware_->Os(); Os.Base() != nullptr) {
    // Shared in place like SMRAM, but kept apart: the child maps it closed.
    const size_t Before = Regions_.size();
    OsBase_ = reinterpret_cast<uintptr_t>(Os.Base());
    OsSize_ = Os.Size();
    if (!ShareInPlace(OsBase_, OsSize_, Error)) {
      return false;
    }
    OsRegions_.assign(Regions_.begin() + static_cast<ptrdiff_t>(Before), Regions_.end());
    Regions_.resize(Before);
  }

  // A page below the stack that the child never maps, the stack, the dispatcher's page.
  uint64_t Offset = 0;
  uint8_t* Own = MapOwn(ChildPageSize + StackSize + ChildPageSize, Offset, Error);
  if (Own == nullptr) {
    return false;
  }
  StackBase_ = reinterpret_cast<uintptr_t>(Own) + ChildPageSize;
  DispatcherPage_ = Own + ChildPageSize + StackSize;
  mprotect(Own, ChildPageSize, PROT_NONE);
  Regions_.push_back(Shared{StackBase_, StackSize + ChildPageSize, PROT_READ | PROT_WRITE,
                            Offset + ChildPageSize, false});

  const CHAR16* Vendor = Firmware_->Smst()->SmmFirmwareVendor;
  size_t VendorSize = sizeof(CHAR16);
  while (Vendor != nullptr && Vendor[VendorSize / sizeof(CHAR16) - 1] != 0) {
    VendorSize += sizeof(CHAR16);
  }
  std::vector<MirroredObject> Objects = {
      {Firmware_, sizeof(SimFirmware), false},
      {Firmware_->SystemTable(), sizeof(BootTables), true},
  };
  if (Vendor != nullptr) {
    Objects.push_back({Vendor, VendorSize, false});
  }
  Mirror_.Plan(Objects, ImagesStart, ImagesEnd - ImagesStart);
  for (TableMirror::Page& Page : Mirror_.Pages()) {
    Page.Copy = MapOwn(ChildPageSize, Offset, Error);
    if (Page.Copy == nullptr) {
      return false;
    }
    // Writable, as SMRAM and the firmware's boot-time tables are; what the image writes there
    // lasts until the next refresh copies the simulator's objects again.
    Regions_.push_back(
        Shared{Page.Virtual, ChildPageSize, PROT_READ | PROT_WRITE, Offset, Page.BootTime});
  }
  RefreshMirror();
  return true;
}

bool ProcessEngine::StartChild(std::string& Error) {
  Child_ = ChildProcess::Start(MemoryFd_, Error);
  if (Child_ == nullptr) {
    return false;
  }
  for (const Shared& Region : Regions_) {
    if (!Child_->Map(Region.Address, Region.Size, Region.Protection, Region.Offset, Error)) {
      return false;
    }
  }
  for (const Shared& Region : OsRegions_) {
    if (!Child_->Map(Region.Address, Region.Size, PROT_NONE, Region.Offset, Error)) {
      return false;
    }
  }
  Child_->QuietFaults(OsBase_, OsSize_);
  ClosedApplied_ = 0;
  OsStepping_.reset();
  PhaseIsolated_ = false;
  ClosedBelow_ = StackBase_;
  return Child_->Seal(Error);
}

// Closes in the child the SMRAM pages the firmware took back since the last time; the child's
// registers are kept, as this may run while it stands at a service's stub. Pages are whole:
// a range is closed from the page it starts in to the page it ends in.
void ProcessEngine::CloseTakenPages() {
  const std::vector<std::pair<uint64_t, size_t>>& Closed = Firmware_->ClosedSmramPages();
  if (ClosedApplied_ == Closed.size()) {
    return;
  }
  user_regs_struct Registers{};
  bool Done = Child_->GetRegisters(Registers);
  for (; Done && ClosedApplied_ < Closed.size(); ++ClosedApplied_) {
    const auto [Start, Size] = Closed[ClosedApplied_];
    const uint64_t From = Start & ~uint64_t{ChildPageSize - 1};
    const uint64_t To = (Start + Size + ChildPageSize - 1) & ~uint64_t{ChildPageSize - 1};
    Done = To <= From || Child_->Protect(From, To - From, PROT_NONE);
  }
  if (!Done || !Child_->SetRegisters(Registers)) {
    Fault("the child's protections could not be set", Registers.rip, std::nullopt);
  }
}

bool ProcessEngine::InImage(const void* Address) const {
  return std::any_of(Images_.begin(), Images_.end(),
                     [Address](const LoadedImage* Image) { return Image->Contains(Address); });
}

bool ProcessEngine::ImageReadOnly(const void* Address) const {
  return std::any_of(Images_.begin(), Images_.end(),
                     [Address](const LoadedImage* Image) { return Image->IsReadOnly(Address); });
}

uint64_t ProcessEngine::StubAddress(bool BootTime, size_t Index) const {
  if (BootTime) {
    return Index < BootStubCount ? BootStubPage + Index * ServiceStubStride : 0;
  }
  return Index < ServiceStubCount ? StubPage + ServiceOffset + Index * ServiceStubStride : 0;
}

void ProcessEngine::RefreshMirror(bool Changed) {
  Mirror_.Refresh([this](bool BootTime, size_t Index) { return StubAddress(BootTime, Index); },
                  Changed);
}

// The boot-time pages open during the entry and closed during a handler, and the stack closed
// below the call's floor; only what changed is asked of the child.
bool ProcessEngine::EnterPhase(bool Isolated, size_t StackLimit) {
  if (Isolated != PhaseIsolated_) {
    for (const Shared& Region : Regions_) {
      if (Region.BootTime &&
          !Child_->Protect(Region.Address, Region.Size, Isolated ? PROT_NONE : Region.Protection)) {
        return false;
      }
    }
    PhaseIsolated_ = Isolated;
  }
  // A nested call's window starts at the page below its caller's frame, so it has its whole
  // limit; its top is that frame's.
  const uint64_t Top = Frame_.Top & ~uint64_t{StackPageSize - 1};
  Frame_.Window = StackWindowFor(Top, Top - StackBase_, Isolated ? StackLimit : 0);
  Frame_.Window.Top = Frame_.Top;
  if (Frame_.Window.Floor != ClosedBelow_) {
    if ((ClosedBelow_ > StackBase_ &&
         !Child_->Protect(StackBase_, ClosedBelow_ - StackBase_, PROT_READ | PROT_WRITE)) ||
        (Frame_.Window.Floor > StackBase_ &&
         !Child_->Protect(StackBase_, Frame_.Window.Floor - StackBase_, PROT_NONE))) {
      return false;
    }
    ClosedBelow_ = Frame_.Window.Floor;
  }
  return true;
}

void ProcessEngine::PassBuffers(const ImageCallOptions& Options,
                                std::array<uint64_t, 4>& Arguments) {
  Frame_.Passed.CopyIn(Options, Smram_, DispatcherPage_ + Frame_.PassedAt,
                       ChildPageSize - Frame_.PassedAt, Arguments);
}

void ProcessEngine::CopyBack() { Frame_.Passed.CopyBack(); }

bool ProcessEngine::MayPass(const void* Address, size_t Size) const {
  return ImageMayName(Smram_, Frame_.CallerStack, StackBase_ + StackSize, Address, Size);
}

// OS memory is closed in the child only so that image code's accesses stop; the image may
// touch it, so a service reads and writes it here, where it is the same memory.
bool ProcessEngine::Read(const void* Address, void* Into, size_t Size) const {
  if (InOs(reinterpret_cast<uintptr_t>(Address), Size)) {
    std::memcpy(Into, Address, Size);
    return true;
  }
  return Child_ != nullptr &&
         Child_->Read(reinterpret_cast<uintptr_t>(Address), Into, Size) == Size;
}

bool ProcessEngine::Write(void* Address, const void* From, size_t Size) const {
  if (InOs(reinterpret_cast<uintptr_t>(Address), Size)) {
    std::memcpy(Address, From, Size);
    return true;
  }
  return Child_ != nullptr &&
         Child_->Write(reinterpret_cast<uintptr_t>(Address), From, Size) == Size;
}

void ProcessEngine::ArmWatchdog() {
  Expired_.store(false);
  if (Timeout_.count() == 0) {
    return;
  }
  Watchdog_ = std::make_unique<Watchdog>();
  Watchdog* Dog = Watchdog_.get();
  const pid_t Pid = Child_->Pid();
  Dog->Thread = std::thread([this, Dog, Pid] {
    std::unique_lock<std::mutex> Hold(Dog->Lock);
    if (!Dog->Wake.wait_for(Hold, Timeout_, [Dog] { return Dog->Done; })) {
      Expired_.store(true);
      kill(Pid, SIGSTOP);
    }
  });
}

void ProcessEngine::DisarmWatchdog() {
  if (Watchdog_ == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> Hold(Watchdog_->Lock);
    Watchdog_->Done = true;
  }
  Watchdog_->Wake.notify_one();
  Watchdog_->Thread.join();
  Watchdog_.reset();
}

// The lowest stack byte a call whose stack ends at Top touched since the stack was painted.
uint64_t ProcessEngine::LowestTouched(uint64_t Top) const {
  const auto* Words = std::bit_cast<const uint64_t*>(StackBase_);
  const size_t Count = (Top - StackBase_) / sizeof(uint64_t);
  size_t Untouched = 0;
  while (Untouched < Count && Words[Untouched] == StackPaint) {
    ++Untouched;
  }
  return StackBase_ + Untouched * sizeof(uint64_t);
}

// Paints the stack below Top, where the next measure of a call's depth starts.
void ProcessEngine::PaintStack(uint64_t Top) {
  auto* Words = std::bit_cast<uint64_t*>(StackBase_);
  std::fill(Words, Words + (Top - StackBase_) / sizeof(uint64_t), StackPaint);
}

// A call from inside a service: the child stands at the service's stub. What the caller
// holds is kept, with the child's registers there, and the nested call's stack begins below
// the caller's return address.
ProcessEngine::Resumption ProcessEngine::BeginNested() {
  Resumption Caller;
  if (!Child_->GetRegisters(Caller.Registers) || !Child_->GetFpu(Caller.Fpu)) {
    Fault("the child's registers could not be read", 0, std::nullopt);
  }
  Frame_.Deepest = std::min(Frame_.Deepest, LowestTouched(Frame_.Top));
  const uint64_t Top = Caller.Registers.rsp & ~uint64_t{15};
  const size_t PassedAt = (Frame_.PassedAt + Frame_.Passed.Used() + 15) & ~size_t{15};
  Callers_.push_back(std::move(Frame_));
  Frame_ = CallFrame{};
  Frame_.Top = Top;
  Frame_.PassedAt = std::min(PassedAt, ChildPageSize);
  return Caller;
}

// The caller's state back, its phase and stack window too, and the child where it stopped.
void ProcessEngine::EndNested(const Resumption& Caller) {
  Frame_ = std::move(Callers_.back());
  Callers_.pop_back();
  // What the nested call used below the caller's frame is none of the caller's depth.
  PaintStack(Caller.Registers.rsp & ~uint64_t{15});
  if (!EnterPhase(Frame_.Options.Isolated, Frame_.Options.StackLimit)) {
    Fault("the child's protections could not be set", 0, std::nullopt);
  }
  if (!EndChild_ && (!Child_->SetRegisters(Caller.Registers) || !Child_->SetFpu(Caller.Fpu))) {
    Fault("the child's registers could not be set", Caller.Registers.rip, std::nullopt);
  }
}

ImageCallOutcome ProcessEngine::Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                     const ImageCallOptions& Options) {
  if (std::optional<ImageCallOutcome> Refused = RefuseOutsideCode(Images_, Routine)) {
    return *Refused;
  }
  const bool Nested = InCall_;
  std::string Error;
  if (Nested && (EndChild_ || Child_ == nullptr || !Child_->Alive())) {
    // The caller's child is gone with what it ran: nothing can run inside its service.
    ImageCallOutcome Gone;
    Gone.Stopped = true;
    return Gone;
  }
  if (!Nested && (Child_ == nullptr || !Child_->Alive()) && !StartChild(Error)) {
    std::fprintf(stderr, "smmsim: process engine: %s\n", Error.c_str());
    std::exit(1);
  }
  Resumption Caller;
  if (Nested) {
    Caller = BeginNested();
  } else {
    Frame_ = CallFrame{};
    Frame_.Top = StackBase_ + StackSize;
  }
  Frame_.Routine = Routine;
  Frame_.Options = Options;
  Frame_.Deepest = Frame_.Top;
  RefreshMirror();
  PassBuffers(Options, Arguments);
  PaintStack(Frame_.Top);
  if (!EnterPhase(Options.Isolated, Options.StackLimit)) {
    Fault("the child's protections could not be set", 0, std::nullopt);
  }
  CloseTakenPages();

  const uint64_t Top = Frame_.Top;
  const uint64_t ReturnStub = StubPage + ReturnOffset;
  std::memcpy(std::bit_cast<void*>(Top - EntryStackOffset), &ReturnStub, sizeof(ReturnStub));
  user_regs_struct Registers{};
  user_fpregs_struct Fpu{};
  Child_->GetRegisters(Registers);
  Child_->GetFpu(Fpu);
  const user_regs_struct Parked = Registers;
  Registers = user_regs_struct{};
  Registers.cs = Parked.cs;
  Registers.ss = Parked.ss;
  Registers.ds = Parked.ds;
  Registers.es = Parked.es;
  Registers.orig_rax = ~0ULL;
  Registers.rip = reinterpret_cast<uintptr_t>(Routine);
  Registers.rsp = Top - EntryStackOffset;
  Registers.rcx = Arguments[0];
  Registers.rdx = Arguments[1];
  Registers.r8 = Arguments[2];
  Registers.r9 = Arguments[3];
  for (size_t Index = 0; Index < 8; ++Index) {
    const size_t Numbers[8] = {Rbx, Rbp, Rdi, Rsi, R12, R13, R14, R15};
    *GeneralSlot(Registers, Numbers[Index]) = EntryRegisterValue(Index);
  }
  Registers.eflags = EntryFlags;
  Fpu = user_fpregs_struct{};
  Fpu.cwd = DefaultFpuControl;
  Fpu.mxcsr = DefaultMxcsr;
  Fpu.mxcr_mask = 0xFFFF;
  for (size_t Index = 0; Index < 10; ++Index) {
    const uint64_t Value[2] = {EntryRegisterValue(16 + Index * 2),
                               EntryRegisterValue(17 + Index * 2)};
    std::memcpy(&Fpu.xmm_space[(6 + Index) * 4], Value, sizeof(Value));
  }
  if (!Child_->SetRegisters(Registers) || !Child_->SetFpu(Fpu)) {
    Fault("the child's registers could not be set", Registers.rip, std::nullopt);
  }

  Frame_.MsrsBefore = Firmware_->Cpu().Msrs();
  Frame_.CpuBefore = Firmware_->Cpu().Registers();
  Frame_.CallerStack = 0;
  InCall_ = true;
  if (!Nested) {
    ArmWatchdog();
  }
  Next How;
  while (!How.Finished) {
    if (Expired_.load() || EndChild_) {
      // A nested call met the watchdog, or ended the child: this call cannot go on either.
      user_regs_struct Now{};
      Child_->GetRegisters(Now);
      Frame_.Outcome.Stopped = true;
      Frame_.Outcome.TimedOut = Expired_.load();
      Frame_.Outcome.StoppedAt = Now.rip;
      break;
    }
    How = Dispatch(Child_->Resume(How.Signal, How.Step));
  }
  FinishOsStep();
  if (!Nested) {
    DisarmWatchdog();
    InCall_ = false;
  }
  CopyBack();
  if (EndChild_) {
    if (!Nested) {
      Child_->Kill();
      EndChild_ = false;
    }
  } else if (!Child_->Park()) {
    Fault("the child did not come back to its stub page", 0, std::nullopt);
  }

  Frame_.Outcome.StackUsed = Top - std::min(Frame_.Deepest, LowestTouched(Top));
  if (Options.Isolated && !Frame_.Outcome.Stopped &&
      Frame_.Outcome.StackUsed > Options.StackLimit) {
    // A limit that is no whole number of pages: the part of the last page above it.
    Violation Deep;
    Deep.Rule = IsolationRule::Stack;
    Deep.Kind = ViolationKind::StackDepth;
    Deep.Rip = reinterpret_cast<uintptr_t>(Routine);
    Deep.Before = Options.StackLimit;
    Deep.After = Frame_.Outcome.StackUsed;
    Frame_.Found.push_back(Deep);
  }
  if (Frame_.Found.size() > ViolationRecordLimit) {
    Frame_.Outcome.ViolationsCut = Frame_.Found.size() - ViolationRecordLimit;
    Frame_.Found.erase(Frame_.Found.begin(),
                       Frame_.Found.end() - static_cast<ptrdiff_t>(ViolationRecordLimit));
  }
  Frame_.Outcome.Violations = std::move(Frame_.Found);
  ImageCallOutcome Outcome = std::move(Frame_.Outcome);
  if (Nested) {
    EndNested(Caller);
  }
  return Outcome;
}

ProcessEngine::Next ProcessEngine::Dispatch(const ChildStop& Stop) {
  // WRFSBASE and WRGSBASE run in the child wherever the host enables them; the simulated
  // processor refuses them (#UD) while its CR4.FSGSBASE is clear, which the first stop after
  // one shows as a base other than the 0 the call started with.
  if ((Stop.Registers.fs_base | Stop.Registers.gs_base) != 0 &&
      (Firmware_->Cpu().Registers().Cr4 & Cr4FsGsBase) == 0) {
    const uint64_t Rip = InImage(std::bit_cast<const void*>(Stop.Registers.rip))
                             ? Stop.Registers.rip
                             : reinterpret_cast<uintptr_t>(Frame_.Routine);
    Fault(
        "#UD (invalid opcode): WRFSBASE or WRGSBASE with CR4.FSGSBASE clear changed the FS or "
        "GS base in the child, at " +
            (Name_ ? Name_(Rip) : HexText(Rip)),
        Rip, std::nullopt);
  }
  if (Stop.Kind == StopKind::PageFault && Stop.Quiet) {
    return OnOsFault(Stop);
  }
  if (OsStepping_.has_value()) {
    if (Stop.Kind == StopKind::Interrupted && !Expired_.load()) {
      return Next{false, 0, true};  // the step is still to come
    }
    FinishOsStep();
    if (Stop.Kind == StopKind::SingleStep && !Frame_.StepForAlignment) {
      return Next{};
    }
  }
  switch (Stop.Kind) {
    case StopKind::Breakpoint:
      return OnBreakpoint(Stop);
    case StopKind::SingleStep:
      if (!Frame_.StepForAlignment && Stop.Code == TRAP_BRKPT) {
        // A debug exception with no step behind it (INT1): an exception no rule covers.
        Fault("SIGTRAP (debug exception: INT1)", Stop.Registers.rip - 1, std::nullopt);
      }
      if (Frame_.StepForAlignment) {
        // The access ran as SMM runs it, without the alignment check; the flag comes back.
        user_regs_struct Registers = Stop.Registers;
        Registers.eflags |= RflagsAlignmentCheck;
        Child_->SetRegisters(Registers);
        Frame_.StepForAlignment = false;
      }
      return Next{};
    case StopKind::SystemCall:
      return OnSystemCall(Stop);
    case StopKind::GeneralProtection:
    case StopKind::InvalidOpcode:
      return OnTrappedInstruction(Stop);
    case StopKind::PageFault:
      return OnPageFault(Stop);
    case StopKind::AlignmentCheck:
      return OnAlignmentCheck(Stop);
    case StopKind::Interrupted:
      if (Expired_.load()) {
        Frame_.Outcome.Stopped = true;
        Frame_.Outcome.TimedOut = true;
        Frame_.Outcome.StoppedAt = Stop.Registers.rip;
        return Next{true};
      }
      return Next{};
    case StopKind::OtherSignal: {
      std::string What = "signal " + std::to_string(Stop.Signal);
      if (Stop.Signal == SIGFPE) {
        What = "SIGFPE (arithmetic fault)";
      } else if (Stop.Signal == SIGBUS) {
        What = "SIGBUS (bus error)";
      }
      Fault(What, Stop.Registers.rip, std::nullopt);
    }
    case StopKind::Ended:
      break;
  }
  Fault("the child running the image ended", reinterpret_cast<uintptr_t>(Frame_.Routine),
        std::nullopt);
}

ProcessEngine::Next ProcessEngine::OnBreakpoint(const ChildStop& Stop) {
  const uint64_t At = Stop.Registers.rip - 1;
  if (At == StubPage + ReturnOffset + 1) {
    return OnReturn(Stop);
  }
  if (At >= StubPage + ServiceOffset && At < StubPage + ChildPageSize &&
      (At - StubPage - ServiceOffset) % ServiceStubStride == 0) {
    return OnService(false, (At - StubPage - ServiceOffset) / ServiceStubStride, Stop);
  }
  if (At >= BootStubPage && At < BootStubPage + ChildPageSize &&
      (At - BootStubPage) % ServiceStubStride == 0) {
    return OnService(true, (At - BootStubPage) / ServiceStubStride, Stop);
  }
  Fault("SIGTRAP (breakpoint instruction)", At, std::nullopt);
}

ProcessEngine::Next ProcessEngine::OnService(bool BootTime, size_t Index, const ChildStop& Stop) {
  user_regs_struct Registers = Stop.Registers;
  uint64_t Frame[7] = {};  // the return address, the home area, two stack arguments
  if (Child_->Read(Registers.rsp, Frame, sizeof(Frame)) < sizeof(uint64_t)) {
    Fault("a service was reached with no stack", Registers.rip - 1, Registers.rsp);
  }
  const void* Entry = Mirror_.Service(BootTime, Index);
  uint64_t Result = EFI_UNSUPPORTED;
  if (Entry != nullptr) {
    // Everything the image may pass lies above its return address.
    Frame_.CallerStack = Registers.rsp + 8;
    using Service = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    const auto Routine = reinterpret_cast<Service>(const_cast<void*>(Entry));
    Result = Routine(Registers.rcx, Registers.rdx, Registers.r8, Registers.r9, Frame[5], Frame[6]);
    Frame_.CallerStack = 0;
    // A service may change what the copies show (a handle it stored, say).
    RefreshMirror(true);
    CloseTakenPages();
  }
  // The Microsoft x64 convention: the volatile registers are the callee's.
  Registers.rax = Result;
  Registers.rcx = 0;
  Registers.rdx = 0;
  Registers.r8 = 0;
  Registers.r9 = 0;
  Registers.r10 = 0;
  Registers.r11 = 0;
  Registers.rip = Frame[0];
  Registers.rsp += 8;
  Child_->SetRegisters(Registers);
  return Next{};
}

ProcessEngine::Next ProcessEngine::OnReturn(const ChildStop& Stop) {
  const user_regs_struct& Registers = Stop.Registers;
  uint64_t Flags = 0;
  Child_->Read(Registers.rsp, &Flags, sizeof(Flags));
  // A jump past the pushfq leaves flags of the image's choosing there; the processor's own at
  // the breakpoint count as well.
  Flags |= Registers.eflags & PreservedFlags;
  const uint64_t ExitRsp = Registers.rsp + 8;
  user_fpregs_struct Fpu{};
  Child_->GetFpu(Fpu);
  Frame_.Outcome.Result = Registers.rax;
  const uint64_t Rip = reinterpret_cast<uintptr_t>(Frame_.Routine);
  const uint64_t ExpectedRsp = Frame_.Top - 32;
  if (ExitRsp != ExpectedRsp) {
    Frame_.Found.push_back(Changed(CheckedRegister::Rsp, ExpectedRsp, ExitRsp, Rip));
  }
  if ((Flags & PreservedFlags) != 0) {
    Frame_.Found.push_back(Changed(CheckedRegister::Rflags, 0, Flags & PreservedFlags, Rip));
  }
  for (size_t Index = 0; Index < 8; ++Index) {
    if (CalleeSaved(Registers, Index) != EntryRegisterValue(Index)) {
      Frame_.Found.push_back(Changed(static_cast<CheckedRegister>(Index), EntryRegisterValue(Index),
                                     CalleeSaved(Registers, Index), Rip));
    }
  }
  for (size_t Index = 0; Index < 10; ++Index) {
    uint64_t Xmm[2];
    std::memcpy(Xmm, &Fpu.xmm_space[(6 + Index) * 4], sizeof(Xmm));
    if (Xmm[0] != EntryRegisterValue(16 + Index * 2) ||
        Xmm[1] != EntryRegisterValue(17 + Index * 2)) {
      Frame_.Found.push_back(
          Changed(CheckedRegister::Xmm6, EntryRegisterValue(16 + Index * 2), Xmm[0], Rip, Index));
    }
  }
  if (((Fpu.mxcsr ^ DefaultMxcsr) & ~MxcsrStatusFlags) != 0) {
    Frame_.Found.push_back(Changed(CheckedRegister::Mxcsr, DefaultMxcsr, Fpu.mxcsr, Rip));
  }
  if (Fpu.cwd != DefaultFpuControl) {
    Frame_.Found.push_back(
        Changed(CheckedRegister::X87ControlWord, DefaultFpuControl, Fpu.cwd, Rip));
  }
  if (!Frame_.Options.Isolated) {
    return Next{true};
  }
  const ProcessorRegisters& Now = Firmware_->Cpu().Registers();
  if (Now.Cr0 != Frame_.CpuBefore.Cr0) {
    Frame_.Found.push_back(Changed(CheckedRegister::Cr0, Frame_.CpuBefore.Cr0, Now.Cr0, Rip));
  }
  if (Now.Cr4 != Frame_.CpuBefore.Cr4) {
    Frame_.Found.push_back(Changed(CheckedRegister::Cr4, Frame_.CpuBefore.Cr4, Now.Cr4, Rip));
  }
  if (Now.InterruptFlag != Frame_.CpuBefore.InterruptFlag) {
    Frame_.Found.push_back(Changed(CheckedRegister::InterruptFlag,
                                   Frame_.CpuBefore.InterruptFlag ? 1 : 0,
                                   Now.InterruptFlag ? 1 : 0, Rip));
  }
  for (const auto& [Index, Value] : Frame_.MsrsBefore) {
    const std::optional<uint64_t> Held = Firmware_->Cpu().Msr(Index);
    if (Held.value_or(~Value) != Value) {
      Violation Msr = Changed(CheckedRegister::Msr, Value, Held.value_or(0), Rip);
      Msr.Address = Index;
      Frame_.Found.push_back(Msr);
    }
  }
  return Next{true};
}

ProcessEngine::Next ProcessEngine::OnSystemCall(const ChildStop& Stop) {
  if ((Stop.Registers.rip & ~uint64_t{ChildPageSize - 1}) == VsyscallPage) {
    // A call of the vsyscall page, the one kernel entry no process can unmap: execution left
    // the image. The kernel kills a child whose emulated call the tracer changes, so this one
    // is ended and the next call gets a new child.
    Violation Found;
    Found.Rule = IsolationRule::Code;
    Found.Kind = ViolationKind::ExecuteOutside;
    Found.Address = Stop.Registers.rip;
    Frame_.Found.push_back(Found);
    Frame_.Outcome.Stopped = true;
    EndChild_ = true;
    return Next{true};
  }
  Violation Found;
  Found.Rule = IsolationRule::Syscall;
  Found.Kind = ViolationKind::SystemCall;
  // Where the instruction is unknown (sysenter), the routine is named.
  Found.Rip = InImage(std::bit_cast<const void*>(Stop.Instruction))
                  ? Stop.Instruction
                  : reinterpret_cast<uintptr_t>(Frame_.Routine);
  Found.Address = Stop.Number;
  Found.What = Stop.Mnemonic;
  Frame_.Found.push_back(Found);
  Frame_.Outcome.Stopped = true;
  return Next{true};
}

ProcessEngine::Next ProcessEngine::OnTrappedInstruction(const ChildStop& Stop) {
  user_regs_struct Registers = Stop.Registers;
  const bool Protection = Stop.Kind == StopKind::GeneralProtection;
  const char* Signal =
      Protection ? "SIGSEGV (general protection: a privileged instruction the trap does not "
                   "emulate, or a non-canonical address)"
                 : "SIGILL (invalid instruction)";
  uint8_t Code[MaximumInstructionLength] = {};
  const size_t Count = Child_->Read(Registers.rip, Code, sizeof(Code));
  std::optional<DecodedInstruction> Instruction =
      DecodeTrappedInstruction(std::span<const uint8_t>(Code, Count));
  const TrapFault Expected = Protection ? TrapFault::GeneralProtection : TrapFault::InvalidOpcode;
  if (!Instruction.has_value() ||
      (Instruction->Form->Fault != Expected && Instruction->Form->Fault != TrapFault::Either)) {
    Fault(Signal, Registers.rip, std::nullopt);
  }
  Instruction->Address = Registers.rip;
  if (Instruction->Form->Fault == TrapFault::Either) {
    ChildStop Call = Stop;
    Call.Kind = StopKind::SystemCall;
    Call.Number = Registers.rax;
    Call.Instruction = Registers.rip;
    Call.Mnemonic = Instruction->Form->Mnemonic;
    return OnSystemCall(Call);
  }
  if (IsPortForm(Instruction->Form->Mnemonic)) {
    return OnPort(Stop, *Instruction, Registers);
  }
  TrapRegisters State;
  for (size_t Number = 0; Number < GeneralRegisterCount; ++Number) {
    State.General[Number] = *GeneralSlot(Registers, Number);
  }
  State.Rip = Registers.rip + Instruction->Length();
  State.Rflags = Registers.eflags;
  const EmulationRefusal Refusal =
      Instruction->Form->Emulate(*Instruction, State, &Firmware_->Cpu());
  if (Refusal.Fault != nullptr) {
    std::string First = std::string(Refusal.Fault) + " in the simulated processor: " + Refusal.Lead;
    if (Refusal.ValueFormat == EmulationRefusal::Format::Hex) {
      First += HexText(Refusal.Value);
    } else if (Refusal.ValueFormat == EmulationRefusal::Format::Decimal) {
      First += std::to_string(Refusal.Value);
    }
    Fault(First + Refusal.Tail, Registers.rip, std::nullopt);
  }
  for (size_t Number = 0; Number < GeneralRegisterCount; ++Number) {
    *GeneralSlot(Registers, Number) = State.General[Number];
  }
  Registers.rip = State.Rip;
  Registers.eflags = State.Rflags;
  Child_->SetRegisters(Registers);
  return Next{};
}

// A port instruction: recorded, checked against the table, and carried out. A string one
// reads (or writes) its elements in the child through copy calls, one record each: at an
// element the child could not reach it stops as the processor does, the elements before it
// carried out and RCX, RSI or RDI advanced past them, with the page fault the child would have
// taken there (at the element's first byte it cannot reach, as CR2 would name it).
ProcessEngine::Next ProcessEngine::OnPort(const ChildStop& Stop,
                                          const DecodedInstruction& Instruction,
                                          user_regs_struct Registers) {
  const uint8_t Bits = Instruction.Form->OperandBits;
  const uint8_t Opcode = Instruction.Opcode;
  const bool String = Opcode >= 0x6C && Opcode <= 0x6F;
  const bool IsRead = String
                          ? Opcode <= 0x6D
                          : (Opcode == 0xE4 || Opcode == 0xE5 || Opcode == 0xEC || Opcode == 0xED);
  const uint16_t Port = Instruction.Form->ImmediateLength != 0
                            ? Instruction.Immediate8()
                            : static_cast<uint16_t>(Registers.rdx);
  const uint32_t Mask = Bits >= 32 ? 0xFFFFFFFFU : (1U << Bits) - 1;
  const uint64_t AddressMask = Instruction.AddressMask();
  const bool Repeated = String && Instruction.Repeat;
  const uint64_t Count = String ? (Repeated ? Registers.rcx & AddressMask : 1) : 1;
  const size_t Element = Bits / 8;
  const bool Down = (Registers.eflags & RflagsDirection) != 0;
  unsigned long long& Pointer = IsRead ? Registers.rdi : Registers.rsi;
  // Only the source of OUTS takes a segment override; FS and GS add their base.
  const uint64_t Base = IsRead                     ? 0
                        : Instruction.UsesFsBase() ? Registers.fs_base
                        : Instruction.UsesGsBase() ? Registers.gs_base
                                                   : 0;
  PortWrite Record;
  Record.Port = Port;
  Record.Width = Bits;
  Record.Value = IsRead ? Mask : static_cast<uint32_t>(Registers.rax) & Mask;
  Record.Rip = Registers.rip;
  Record.IsRead = IsRead;
  uint64_t Done = 0;
  for (; String && Done < Count; ++Done) {
    const uint64_t Offset = Pointer & AddressMask;
    const uint64_t At = Base + Offset;
    uint8_t Bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    size_t Reached = 0;
    if (InOs(At, Element)) {
      // The element is the image's access to OS memory, carried out here.
      NoteOsAccess(OsAccess{Registers.rip, At, Element, IsRead});
      void* const Host = std::bit_cast<void*>(At);
      IsRead ? std::memcpy(Host, Bytes, Element) : std::memcpy(Bytes, Host, Element);
      Reached = Element;
    } else {
      Reached = IsRead ? Child_->Write(At, Bytes, Element) : Child_->Read(At, Bytes, Element);
    }
    if (Reached != Element) {
      if (Done != 0) {
        CheckPort(Port, Bits, IsRead, Registers.rip);
      }
      ChildStop Fault = Stop;
      Fault.Kind = StopKind::PageFault;
      Fault.Address = At + Reached;
      Fault.ErrorCode = IsRead ? PageFaultWrite : 0;
      if (Repeated) {
        Registers.rcx = (Registers.rcx & AddressMask) - Done;
      }
      Fault.Registers = Registers;
      return OnPageFault(Fault);
    }
    if (!IsRead) {
      Record.Value = static_cast<uint32_t>(Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 |
                                           static_cast<uint32_t>(Bytes[3]) << 24) &
                     Mask;
    }
    RecordPortAccess(Record);
    Pointer = (Down ? Offset - Element : Offset + Element) & AddressMask;
  }
  if (!String) {
    RecordPortAccess(Record);
    if (IsRead) {
      // IN loads AL, AX or EAX; a 32-bit load clears the upper half of RAX.
      Registers.rax = Bits == 32 ? Mask : (Registers.rax & ~uint64_t{Mask}) | Mask;
    }
  }
  if (Count != 0) {
    CheckPort(Port, Bits, IsRead, Registers.rip);
  }
  if (Repeated) {
    Registers.rcx = 0;
  }
  Registers.rip += Instruction.Length();
  Child_->SetRegisters(Registers);
  return Next{};
}

// One break per instruction, however many elements it moved.
void ProcessEngine::CheckPort(uint16_t Port, uint8_t Bits, bool IsRead, uint64_t Rip) {
  if (!Frame_.Options.Isolated) {
    return;
  }
  const bool Allowed = !IsRead && std::any_of(std::begin(AllowedPorts), std::end(AllowedPorts),
                                              [&](const AllowedPort& Each) {
                                                return Each.Port == Port && Each.Width == Bits;
                                              });
  if (!Allowed) {
    Violation Found;
    Found.Rule = IsolationRule::Port;
    Found.Kind = IsRead ? ViolationKind::PortRead : ViolationKind::PortWrite;
    Found.Width = Bits;
    Found.Rip = Rip;
    Found.Address = Port;
    Frame_.Found.push_back(Found);
  }
}

ProcessEngine::Next ProcessEngine::OnPageFault(const ChildStop& Stop) {
  const uint64_t Address = Stop.Address;
  const uint64_t Rip = Stop.Registers.rip;
  const bool Fetch = (Stop.ErrorCode & PageFaultFetch) != 0 || Address == Rip;
  const bool Write = (Stop.ErrorCode & PageFaultWrite) != 0;
  const auto Untrusted = reinterpret_cast<uintptr_t>(Frame_.Options.Untrusted.first);
  const bool InUntrusted = Frame_.Options.Untrusted.first != nullptr &&
                           Holds(Untrusted, Frame_.Options.Untrusted.second, Address, 1);
  // A page no region of the child lies on (the vsyscall page, the stub page, the empty signal
  // stack): whatever its protection, touching it is the break a missing page is.
  const bool Foreign = std::none_of(Regions_.begin(), Regions_.end(), [&](const Shared& Region) {
    return Holds(Region.Address, Region.Size, Address, 1);
  });
  // A fetch from any page but the image's code, and a write of any page of the image it may
  // not write (code, constant data, headers), are breaks of their rules; a present page
  // refusing any other access is a fault.
  const bool Broken = Fetch || (Write && ImageReadOnly(std::bit_cast<const void*>(Address)));
  // SMRAM the firmware took back is closed to every call: a use of it breaks the data rule.
  const bool Taken = AnyHolds(Firmware_->ClosedSmramPages(), Address, 1);
  if (!Taken && (!Frame_.Options.Isolated ||
                 ((Stop.ErrorCode & PageFaultPresent) != 0 && !Foreign && !Broken))) {
    // Memory the call may use but not that way, or any fault outside a handler: a fault.
    Fault((Stop.ErrorCode & PageFaultPresent) != 0 ? "SIGSEGV (access to a protected page)"
                                                   : "SIGSEGV (access to an unmapped address)",
          Rip, Address);
  }
  Violation Found;
  Found.Rip = Rip;
  Found.Address = Address;
  if (Fetch) {
    Found.Rule = IsolationRule::Code;
    Found.Kind = ViolationKind::ExecuteOutside;
    Found.Rip = 0;
    if (Address >= BootStubPage && Address < BootStubPage + ChildPageSize) {
      Found.Kind = ViolationKind::CallOut;
      const void* Entry = Mirror_.Service(true, (Address - BootStubPage) / ServiceStubStride);
      std::string Name = Entry != nullptr ? Firmware_->DescribeAddress(Entry) : "a service";
      if (Name.rfind("entry of ", 0) == 0) {
        Name = Name.substr(9);
      }
      Found.What = ServiceNames_.emplace_back(std::move(Name)).c_str();
      // A call left its return address on the stack; a jump (a tail call) did not.
      uint64_t Return = 0;
      Found.Rip = reinterpret_cast<uintptr_t>(Frame_.Routine);
      if (Child_->Read(Stop.Registers.rsp, &Return, sizeof(Return)) == sizeof(Return) &&
          InImage(std::bit_cast<const void*>(Return))) {
        Found.Rip = Return;
      }
    }
  } else if (InUntrusted) {
    Found.Rule = IsolationRule::Pointer;
    Found.Kind = Write ? ViolationKind::UntrustedWrite : ViolationKind::UntrustedRead;
    Found.Before = Address - Untrusted;
  } else if (Frame_.Window.IsOverflow(Address)) {
    Found.Rule = IsolationRule::Stack;
    Found.Kind = ViolationKind::StackOverflow;
  } else {
    Found.Rule = IsolationRule::Data;
    Found.Kind = Write ? ViolationKind::Write : ViolationKind::Read;
  }
  Frame_.Found.push_back(Found);
  Frame_.Outcome.Stopped = true;
  return Next{true};
}

// An access to OS memory: the page it touched is opened for the one instruction, read-only
// first, so a second fault there is a write; the step's end notes what it did and closes the
// page again. Executing OS memory is the code rule's break.
ProcessEngine::Next ProcessEngine::OnOsFault(const ChildStop& Stop) {
  const uint64_t Address = Stop.Address;
  const uint64_t Rip = Stop.Registers.rip;
  if (OsStepping_.has_value() && OsStepping_->Rip != Rip) {
    FinishOsStep();
  }
  if (InOs(Rip) || Address == Rip) {
    FinishOsStep();
    Violation Found;
    Found.Rule = IsolationRule::Code;
    Found.Kind = ViolationKind::ExecuteOutside;
    Found.Address = Address;
    Frame_.Found.push_back(Found);
    Frame_.Outcome.Stopped = true;
    return Next{true};
  }
  if (!OsStepping_.has_value()) {
    if (Next How; OnOsStringMove(Stop, How)) {
      return How;
    }
    if (OnOsMove(Stop)) {
      return Next{};
    }
    OsStepping_ = OsStep{Rip, {}, {}};
  }
  OsStep& Step = *OsStepping_;
  const uint64_t Page = Address & ~uint64_t{ChildPageSize - 1};
  const auto Open = std::find_if(Step.Open.begin(), Step.Open.end(),
                                 [Page](const auto& Each) { return Each.first == Page; });
  int Protection = PROT_READ;
  if (Open == Step.Open.end()) {
    Step.Accesses.push_back(OsAccess{Rip, Address, 0, false});
    Step.Open.emplace_back(Page, PROT_READ);
  } else if (Open->second == PROT_READ) {
    // Readable and refused: a write (of what it read first, for a read-modify-write).
    const auto Same =
        std::find_if(Step.Accesses.begin(), Step.Accesses.end(),
                     [Address](const OsAccess& Each) { return Each.Address == Address; });
    if (Same != Step.Accesses.end()) {
      Same->Write = true;
    } else {
      Step.Accesses.push_back(OsAccess{Rip, Address, 0, true});
    }
    Open->second = Protection = PROT_READ | PROT_WRITE;
  } else {
    Fault("SIGSEGV (a fault on OS memory opened for the access)", Rip, Address);
  }
  // The change runs in the child, which then goes back to the instruction.
  if (!Child_->Protect(Page, ChildPageSize, Protection) || !Child_->SetRegisters(Stop.Registers)) {
    Fault("the child's protections could not be set", Rip, Address);
  }
  return Next{false, 0, true};
}

// A string move that touches OS memory, carried out here element by element as the processor
// does: OS memory directly, anything else through the child's own view, so an element it
// could not reach stops the move there with the page fault the child would have taken. Each
// side in OS memory is noted once for the instruction, as the span it covered.
bool ProcessEngine::OnOsStringMove(const ChildStop& Stop, Next& How) {
  user_regs_struct Registers = Stop.Registers;
  uint8_t Code[MaximumInstructionLength] = {};
  const size_t Count = Child_->Read(Registers.rip, Code, sizeof(Code));
  const std::optional<StringMove> Move = DecodeStringMove(Code, Count);
  if (!Move.has_value()) {
    return false;
  }
  const bool Reads = Move->Opcode != 0xAA && Move->Opcode != 0xAB;
  const bool Writes = Move->Opcode != 0xAC && Move->Opcode != 0xAD;
  const uint64_t Mask = Move->AddressMask;
  const uint64_t Wanted = Move->Repeat ? Registers.rcx & Mask : 1;
  const uint64_t Batch = std::min(Wanted, StringMoveBatch);
  const bool Down = (Registers.eflags & RflagsDirection) != 0;
  const uint64_t Base = Move->Segment == 0x64   ? Registers.fs_base
                        : Move->Segment == 0x65 ? Registers.gs_base
                                                : 0;
  struct Span {
    uint64_t Low = ~uint64_t{0};
    uint64_t High = 0;
    void Add(uint64_t Address, size_t Size) {
      Low = std::min(Low, Address);
      High = std::max(High, Address + Size);
    }
  } OsRead, OsWritten;
  std::optional<std::pair<uint64_t, bool>> Faulted;  // the address, whether a write
  uint64_t Done = 0;
  // A copy forward between OS memory and memory wholly outside it (the two cannot overlap)
  // moves in one transfer; the child's view says how far it reached.
  const uint64_t Total = Batch * Move->Element;
  const uint64_t Source = Base + (Registers.rsi & Mask);
  const uint64_t Target = Registers.rdi & Mask;
  const auto Outside = [this](uint64_t Start, uint64_t Size) {
    return Start + Size >= Start && (Start + Size <= OsBase_ || Start >= OsBase_ + OsSize_);
  };
  if (Move->Opcode <= 0xA5 && !Down && Mask == ~uint64_t{0} && Total != 0 &&
      ((InOs(Source, Total) && Outside(Target, Total)) ||
       (Outside(Source, Total) && InOs(Target, Total)))) {
    size_t Reached = 0;
    if (InOs(Source, Total)) {
      Reached = Child_->Write(Target, std::bit_cast<const void*>(Source), Total);
      Done = Reached / Move->Element;
      OsRead.Add(Source, std::min(Batch, Done + (Reached < Total ? 1 : 0)) * Move->Element);
      if (Reached < Total) {
        Faulted = {Target + Reached, true};
      }
    } else {
      // Whole elements only reach OS memory, as the processor moves them.
      std::vector<uint8_t> Copy(Total);
      Reached = Child_->Read(Source, Copy.data(), Total);
      Done = Reached / Move->Element;
      std::memcpy(std::bit_cast<void*>(Target), Copy.data(), Done * Move->Element);
      if (Done != 0) {
        OsWritten.Add(Target, Done * Move->Element);
      }
      if (Reached < Total) {
        Faulted = {Source + Reached, false};
      }
    }
    Registers.rsi = (Registers.rsi + Done * Move->Element) & Mask;
    Registers.rdi = (Registers.rdi + Done * Move->Element) & Mask;
  } else if (Move->Opcode <= 0xA5 && !Down && Mask == ~uint64_t{0} && Total != 0 &&
             InOs(Source, Total) && InOs(Target, Total) &&
             (Target <= Source || Target >= Source + Total)) {
    // Within OS memory, where copying forward element by element is what memmove does.
    std::memmove(std::bit_cast<void*>(Target), std::bit_cast<const void*>(Source), Total);
    OsRead.Add(Source, Total);
    OsWritten.Add(Target, Total);
    Done = Batch;
    Registers.rsi = (Registers.rsi + Total) & Mask;
    Registers.rdi = (Registers.rdi + Total) & Mask;
  }
  for (; !Faulted.has_value() && Done < Batch; ++Done) {
    uint8_t Bytes[8] = {};
    std::memcpy(Bytes, &Registers.rax, sizeof(Bytes));
    if (Reads) {
      const uint64_t From = Base + (Registers.rsi & Mask);
      if (InOs(From, Move->Element)) {
        std::memcpy(Bytes, std::bit_cast<const void*>(From), Move->Element);
        OsRead.Add(From, Move->Element);
      } else if (const size_t Got = Child_->Read(From, Bytes, Move->Element);
                 Got != Move->Element) {
        Faulted = {From + Got, false};
        break;
      }
    }
    if (Writes) {
      const uint64_t To = Registers.rdi & Mask;
      if (InOs(To, Move->Element)) {
        std::memcpy(std::bit_cast<void*>(To), Bytes, Move->Element);
        OsWritten.Add(To, Move->Element);
      } else if (const size_t Put = Child_->Write(To, Bytes, Move->Element); Put != Move->Element) {
        Faulted = {To + Put, true};
        break;
      }
    }
    if (!Writes) {
      // LODS loads AL, AX, EAX or RAX; a 32-bit load clears the upper half.
      uint64_t Value = 0;
      std::memcpy(&Value, Bytes, Move->Element);
      Registers.rax = Move->Element >= 4
                          ? Value
                          : (Registers.rax & ~((uint64_t{1} << (8 * Move->Element)) - 1)) | Value;
    }
    const uint64_t Step = Down ? ~uint64_t{0} * Move->Element : Move->Element;
    if (Reads) {
      Registers.rsi = (Registers.rsi + Step) & Mask;
    }
    if (Writes) {
      Registers.rdi = (Registers.rdi + Step) & Mask;
    }
  }
  if (OsRead.High != 0) {
    NoteOsAccess(OsAccess{Registers.rip, OsRead.Low, OsRead.High - OsRead.Low, false});
  }
  if (OsWritten.High != 0) {
    NoteOsAccess(OsAccess{Registers.rip, OsWritten.Low, OsWritten.High - OsWritten.Low, true});
  }
  if (Move->Repeat) {
    Registers.rcx = (Registers.rcx & Mask) - Done;
  }
  if (Faulted.has_value()) {
    ChildStop Fault = Stop;
    Fault.Quiet = false;
    Fault.Address = Faulted->first;
    Fault.ErrorCode = Faulted->second ? PageFaultWrite : 0;
    Fault.Registers = Registers;
    How = OnPageFault(Fault);
    return true;
  }
  if (Done == Wanted) {
    Registers.rip += Move->Length;
  }
  // Otherwise the move goes on where it stopped, as after an interrupt.
  if (!Child_->SetRegisters(Registers)) {
    Fault("the child's registers could not be set", Registers.rip, std::nullopt);
  }
  How = Next{};
  return true;
}

namespace {

// The registers a plain MOV's address is formed from, as the child's stop gave them.
MoveRegisters AddressRegisters(user_regs_struct Registers) {
  MoveRegisters Moves;
  for (unsigned Number = 0; Number < Moves.General.size(); ++Number) {
    Moves.General[Number] = *GeneralSlot(Registers, Number);
  }
  Moves.Rip = Registers.rip;
  Moves.FsBase = Registers.fs_base;
  Moves.GsBase = Registers.gs_base;
  return Moves;
}

}  // namespace

// A plain MOV wholly inside OS memory, carried out here: one stop for the access. Anything
// else (other instructions, an operand reaching past OS memory) is left to the step.
bool ProcessEngine::OnOsMove(const ChildStop& Stop) {
  user_regs_struct Registers = Stop.Registers;
  uint8_t Code[MaximumInstructionLength] = {};
  const size_t Count = Child_->Read(Registers.rip, Code, sizeof(Code));
  const std::optional<PlainMove> Move = DecodePlainMove(Code, Count, AddressRegisters(Registers));
  if (!Move.has_value() || !InOs(Move->Address, Move->Size) ||
      !Holds(Move->Address, Move->Size, Stop.Address, 1)) {
    return false;
  }
  void* const Host = std::bit_cast<void*>(Move->Address);
  unsigned long long& Slot =
      *GeneralSlot(Registers, Move->HighByte ? Move->Register - 4U : Move->Register);
  if (Move->Store) {
    uint64_t Value = Move->Immediate ? Move->Value : Slot;
    if (Move->HighByte) {
      Value >>= 8;
    }
    std::memcpy(Host, &Value, Move->Size);
  } else {
    uint64_t Value = 0;
    std::memcpy(&Value, Host, Move->Size);
    if (Move->SignExtend) {
      const unsigned Shift = static_cast<unsigned>(64 - 8 * Move->Size);
      Value = static_cast<uint64_t>(static_cast<int64_t>(Value << Shift) >> Shift);
    }
    if (Move->HighByte) {
      Slot = (Slot & ~uint64_t{0xFF00}) | (Value & 0xFF) << 8;
    } else if (Move->RegisterSize >= 4) {
      // A 32-bit load clears the upper half.
      Slot = Move->RegisterSize == 8 ? Value : Value & 0xFFFFFFFF;
    } else {
      const uint64_t Kept = Move->RegisterSize == 2 ? 0xFFFF : 0xFF;
      Slot = (Slot & ~Kept) | (Value & Kept);
    }
  }
  NoteOsAccess(OsAccess{Registers.rip, Move->Address, Move->Size, Move->Store});
  Registers.rip += Move->Length;
  if (!Child_->SetRegisters(Registers)) {
    Fault("the child's registers could not be set", Registers.rip, std::nullopt);
  }
  return true;
}

void ProcessEngine::NoteOsAccess(const OsAccess& Access) {
  if (std::optional<Violation> Broken = Firmware_->NoteOsAccess(Access)) {
    Frame_.Found.push_back(*Broken);
  }
}

void ProcessEngine::FinishOsStep() {
  if (!OsStepping_.has_value()) {
    return;
  }
  const OsStep Step = std::move(*OsStepping_);
  OsStepping_.reset();
  for (const OsAccess& Access : Step.Accesses) {
    NoteOsAccess(Access);
  }
  user_regs_struct Registers{};
  bool Closed = Child_->GetRegisters(Registers);
  for (const auto& [Page, Protection] : Step.Open) {
    Closed = Closed && Child_->Protect(Page, ChildPageSize, PROT_NONE);
  }
  if (!Closed || !Child_->SetRegisters(Registers)) {
    Fault("the child's protections could not be set", Step.Rip, std::nullopt);
  }
}

// SMM never checks alignment: the access runs once with AC clear, then the flag the image set
// comes back (the return stub still sees it).
ProcessEngine::Next ProcessEngine::OnAlignmentCheck(const ChildStop& Stop) {
  user_regs_struct Registers = Stop.Registers;
  Registers.eflags &= ~RflagsAlignmentCheck;
  Child_->SetRegisters(Registers);
  Frame_.StepForAlignment = true;
  return Next{false, 0, true};
}

void ProcessEngine::Fault(const std::string& What, uint64_t Rip, std::optional<uint64_t> Accessed) {
  DisarmWatchdog();
  InCall_ = false;
  Child_.reset();
  ReportGuestFaultAndExit(What.c_str(), Rip, Accessed);
}

}  // namespace smmsim::process

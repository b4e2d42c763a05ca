#include "sim/kvm/KvmEngine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "sim/engine/RoutineCheck.h"
#include "sim/engine/StateRule.h"
#include "sim/model/BootMemory.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "sim/model/StackLayout.h"

namespace smmsim::kvm {

namespace {

constexpr uint64_t RflagsInterrupt = 0x200;
constexpr uint32_t EferMsr = 0xC0000080;
constexpr uint64_t IdtAddress = DescriptorAddress + 0x800;
constexpr uint64_t TssAddress = DescriptorAddress + 0x100;
constexpr unsigned PageFaultVector = 14;

// The order must match GuestCallSetup::CalleeSaved and the first eight values of CheckedRegister,
// to which CompareState casts the same index. Index must be below 8.
uint64_t Register(const kvm_regs& Registers, size_t Index) {
  const uint64_t Values[8] = {Registers.rbx, Registers.rbp, Registers.rdi, Registers.rsi,
                              Registers.r12, Registers.r13, Registers.r14, Registers.r15};
  return Values[Index];
}

}  // namespace

std::unique_ptr<KvmEngine> KvmEngine::Create(std::string& Error) {
  std::unique_ptr<KvmEngine> Engine(new KvmEngine());
  Engine->Machine_ = GuestMachine::Create(Error);
  if (Engine->Machine_ == nullptr) {
    return nullptr;
  }
  // A guard page below the stack (never mapped in the guest), the stack, then a page for each
  // level of nested calls where the dispatcher's contexts are copied.
  const size_t Size = OwnSize();
  void* Mapping = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Error = "cannot map the guest's stack";
    return nullptr;
  }
  Engine->Own_ = static_cast<uint8_t*>(Mapping);
  Engine->StackBase_ = reinterpret_cast<uintptr_t>(Engine->Own_) + GuestPageSize;
  Engine->DispatcherPage_ = Engine->Own_ + GuestPageSize + StackSize;
  return Engine;
}

KvmEngine::~KvmEngine() {
  if (Firmware_ != nullptr && SimFirmware::Current() == Firmware_ && Firmware_->Engine() == this) {
    Firmware_->AttachEngine(nullptr);
  }
  if (Firmware_ != nullptr) {
    NameAreaInFaultReports(nullptr, std::bit_cast<const void*>(StackBase_), 0);
  }
  Machine_.reset();
  if (Own_ != nullptr) {
    munmap(Own_, OwnSize());
  }
  if (MirrorCopies_ != nullptr) {
    munmap(MirrorCopies_, std::max<size_t>(MirrorPages_, 1) * GuestPageSize);
  }
}

void KvmEngine::Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
                        std::chrono::milliseconds Timeout) {
  Firmware_ = &Firmware;
  Images_.assign(Images.begin(), Images.end());
  Timeout_ = Timeout;
  Firmware.AttachEngine(this);
  NameAreaInFaultReports("stack", std::bit_cast<const void*>(StackBase_), StackSize);
  std::string Error;
  if (!BuildMemory(Error)) {
    std::fprintf(stderr, "smmsim: kvm: %s\n", Error.c_str());
    std::exit(1);
  }
}

bool KvmEngine::BuildMemory(std::string& Error) {
  GuestMemory& Memory = Machine_->Memory();
  // Each image with its sections' protections, as the loader gave them to its pages.
  std::vector<std::pair<uint64_t, uint64_t>> Taken;  // [start, end) of each image, by start
  for (size_t Index = 0; Index < Images_.size(); ++Index) {
    const LoadedImage& Image = *Images_[Index];
    const auto Base = reinterpret_cast<uintptr_t>(Image.Base());
    const size_t Pages = (Image.SizeOfImage() + GuestPageSize - 1) & ~(GuestPageSize - 1);
    if (!Memory.AddRegion(Images_.size() == 1 ? "image" : "image " + std::to_string(Index + 1),
                          Base, Image.Base(), Pages, EveryPhase, std::nullopt, Error)) {
      return false;
    }
    Smram_.emplace_back(Image.Base(), Pages);
    Taken.emplace_back(Base, Base + Pages);
  }
  std::sort(Taken.begin(), Taken.end());
  // Every range the firmware reports as SMRAM (the pool's, and the SMRAM half of an edge
  // buffer), but the images' pages, which have their sections' protections.
  size_t Number = 0;
  for (const EFI_SMRAM_DESCRIPTOR& Range : Firmware_->SmramDescriptors()) {
    uint64_t Start = Range.CpuStart;
    const uint64_t End = Range.CpuStart + Range.PhysicalSize;
    for (size_t Next = 0; Start < End; ++Next) {
      const uint64_t Gap = Next < Taken.size() ? std::clamp(Taken[Next].first, Start, End) : End;
      if (Gap > Start) {
        if (!Memory.AddRegion("SMRAM range " + std::to_string(++Number), Start,
                              std::bit_cast<uint8_t*>(Start), Gap - Start, EveryPhase,
                              GuestPageAccess{true, true, false}, Error)) {
          return false;
        }
        Smram_.emplace_back(std::bit_cast<const void*>(Start), Gap - Start);
      }
      Start = Next < Taken.size() ? std::max(Start, Taken[Next].second) : End;
    }
  }
  const GuestPageAccess Data{true, true, false};
  // The boot-services pool, which the entry may use and a handler may not.
  const SmramRange& BootPool = Firmware_->BootPoolPages();
  if (!Memory.AddRegion("boot-services pool", reinterpret_cast<uintptr_t>(BootPool.Base),
                        BootPool.Base, BootPool.Size, EntryPhase, Data, Error)) {
    return false;
  }
  if (!Memory.AddRegion("image stack", StackBase_, Own_ + GuestPageSize, StackSize, EveryPhase,
                        Data, Error) ||
      !Memory.AddRegion("dispatcher contexts", reinterpret_cast<uintptr_t>(DispatcherPage_),
                        DispatcherPage_, NestingLimit * GuestPageSize, EveryPhase, Data, Error)) {
    return false;
  }
  // The memory of the interrupted system, in place: readable and writable, never executable,
  // and absent but for the one instruction that touches it, so every access is told.
  const OsMemory& Os = Firmware_->Os();
  if (Os.Base() != nullptr &&
      !Memory.AddSteppedRegion("OS memory", reinterpret_cast<uintptr_t>(Os.Base()), Os.Base(),
                               Os.Size(), Data, Error)) {
    return false;
  }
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
  // No pointer into an image is a service.
  Mirror_.Plan(Objects, Taken.empty() ? 0 : Taken.front().first,
               Taken.empty() ? 0 : Taken.back().second - Taken.front().first);
  MirrorPages_ = Mirror_.Pages().size();
  void* Copies = mmap(nullptr, std::max<size_t>(MirrorPages_, 1) * GuestPageSize,
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Copies == MAP_FAILED) {
    Error = "cannot map the copies of the firmware's tables";
    return false;
  }
  MirrorCopies_ = static_cast<uint8_t*>(Copies);
  size_t Next = 0;
  for (TableMirror::Page& Page : Mirror_.Pages()) {
    Page.Copy = MirrorCopies_ + Next++ * GuestPageSize;
    // Writable, as SMRAM and the firmware's boot-time tables are; what the image writes there
    // lasts until the next refresh copies the simulator's objects again.
    if (!Memory.AddRegion(Page.BootTime ? "boot-time tables" : "SMM core data", Page.Virtual,
                          Page.Copy, GuestPageSize, Page.BootTime ? EntryPhase : EveryPhase,
                          GuestPageAccess{true, true, false}, Error)) {
      return false;
    }
  }
  RefreshMirror();
  return true;
}

// Every page copied again, what the image wrote there undone; a service the mirror meets
// gets the next stub of its page.
void KvmEngine::RefreshMirror() {
  Mirror_.Refresh([](bool BootTime, size_t Index) -> uint64_t {
    return Index < (BootTime ? BootStubCapacity : ServiceStubCapacity)
               ? GuestMachine::ServiceStub(BootTime, Index)
               : 0;
  });
}

void KvmEngine::RunAt(const CplChoice& Choice) {
  Machine_->RunAtCpl3(Choice.Cpl3);
  Cpl3Reason_ = Choice.Reason;
}

std::string KvmEngine::Description() const {
  return RunsAtCpl3() ? "kvm (the image at CPL 3 in a KVM guest: " + Cpl3Reason_ +
                            "; privileged instructions trap to the host)"
                      : "kvm (the image at CPL 0 in a KVM guest)";
}

const LoadedImage* KvmEngine::ImageAt(uint64_t Address) const {
  for (const LoadedImage* Image : Images_) {
    if (Image->Contains(std::bit_cast<const void*>(Address))) {
      return Image;
    }
  }
  return nullptr;
}

std::string KvmEngine::Describe(uint64_t Address) const {
  return Name_ ? Name_(Address) : HexText(Address);
}

void KvmEngine::EnsureUntrustedRegion(std::pair<const void*, size_t> Untrusted) {
  const auto Start = reinterpret_cast<uintptr_t>(Untrusted.first);
  // Only the page the buffer starts on holds it; what a lying size claims beyond reads as
  // nothing, never as whatever the simulator keeps there.
  const uint64_t Page = Start & ~uint64_t{GuestPageSize - 1};
  // A buffer may cross into a second page: 0x40 bytes at 0x5FF0 need pages 0x5000 and 0x6000,
  // while 0x10 bytes there need the first alone. Sizes above a page count as one page. Pages some
  // region already holds are skipped, so passing the same buffer again adds nothing.
  for (const uint64_t Candidate : {Page, Page + GuestPageSize}) {
    if (Candidate >= Start + std::min<size_t>(Untrusted.second, GuestPageSize) ||
        Machine_->Memory().RegionAt(Candidate) != nullptr) {
      continue;
    }
    std::string Error;
    // Never present by itself; mapped for the single instruction that touches it.
    Machine_->Memory().AddRegion("communication buffer", Candidate, std::bit_cast<void*>(Candidate),
                                 GuestPageSize, 0, std::nullopt, Error);
  }
}

void KvmEngine::PassBuffers(const ImageCallOptions& Options, std::array<uint64_t, 4>& Arguments) {
  Passed_.CopyIn(Options, Smram_, DispatcherPage_ + Machine_->Depth() * GuestPageSize,
                 GuestPageSize, Arguments);
}

void KvmEngine::CopyBack() { Passed_.CopyBack(); }

bool KvmEngine::MayPass(const void* Address, size_t Size) const {
  return ImageMayName(Smram_, CallerStack_, StackBase_ + StackSize, Address, Size);
}

bool KvmEngine::InClosedSmram(uint64_t Address, size_t Size) const {
  const auto& Closed = Firmware_->ClosedSmramPages();
  return std::any_of(Closed.begin(), Closed.end(), [&](const std::pair<uint64_t, size_t>& Each) {
    return Address < Each.first + Each.second && Each.first < Address + std::max<size_t>(Size, 1);
  });
}

// A page the firmware took back is out of the image's reach, for what it hands a service too.
bool KvmEngine::Read(const void* Address, void* Into, size_t Size) const {
  return !InClosedSmram(reinterpret_cast<uintptr_t>(Address), Size) &&
         Machine_->Memory().Read(reinterpret_cast<uintptr_t>(Address), Into, Size);
}

bool KvmEngine::Write(void* Address, const void* From, size_t Size) const {
  return !InClosedSmram(reinterpret_cast<uintptr_t>(Address), Size) &&
         Machine_->Memory().Write(reinterpret_cast<uintptr_t>(Address), From, Size);
}

ImageCallOutcome KvmEngine::Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                 const ImageCallOptions& Options) {
  if (std::optional<ImageCallOutcome> Refused = RefuseOutsideCode(Images_, Routine)) {
    return *Refused;
  }
  if (!InCall_) {
    return CallFrom(StackBase_ + StackSize, Routine, Arguments, Options);
  }
  // A service the image called calls again: the caller's state waits here while the nested
  // call runs just below the service call's return address.
  if (CallerStack_ == 0) {
    // Only a service the image called is inside its call.
    ReportFault(GuestFault{"a call into the image while its call runs, from outside a service",
                           reinterpret_cast<uintptr_t>(Routine), std::nullopt, std::nullopt});
  }
  if (Machine_->Depth() >= NestingLimit) {
    ReportFault(GuestFault{"calls into the image nested " + std::to_string(NestingLimit + 1) +
                               " deep, past the engine's limit",
                           reinterpret_cast<uintptr_t>(Routine), std::nullopt, std::nullopt});
  }
  const void* const Caller = Routine_;
  ImageCallOptions CallerOptions = std::move(Options_);
  std::vector<Violation> CallerFound = std::move(Found_);
  const ProcessorRegisters CallerCpu = CpuBefore_;
  const uint64_t CallerStack = CallerStack_;
  const uint64_t CallerTop = Top_;
  PassedBufferCopies CallerPassed = std::move(Passed_);
  Passed_ = PassedBufferCopies();
  // The depth a call reports is its own: what the caller used so far is kept, and the stack
  // its nested call used is painted again once it returned.
  const uint64_t CallerLowest = std::min(LowestTouched(Top_), Lowest_);
  const uint64_t NestedTop = (CallerStack_ - sizeof(uint64_t)) & ~uint64_t{15};
  ImageCallOutcome Outcome = CallFrom(NestedTop, Routine, Arguments, Options);
  auto* Words = reinterpret_cast<uint64_t*>(Own_ + GuestPageSize);
  std::fill(Words, Words + (NestedTop - StackBase_) / sizeof(uint64_t), StackPaint);
  Lowest_ = CallerLowest;
  Routine_ = Caller;
  Options_ = std::move(CallerOptions);
  Found_ = std::move(CallerFound);
  CpuBefore_ = CallerCpu;
  CallerStack_ = CallerStack;
  Top_ = CallerTop;
  Passed_ = std::move(CallerPassed);
  InCall_ = true;
  return Outcome;
}

ImageCallOutcome KvmEngine::CallFrom(uint64_t Top, const void* Routine,
                                     std::array<uint64_t, 4> Arguments,
                                     const ImageCallOptions& Options) {
  Routine_ = Routine;
  Options_ = Options;
  Top_ = Top;
  Lowest_ = Top;
  Found_.clear();
  Fault_.reset();
  RefreshMirror();
  GuestCallSetup Setup;
  if (Options.Isolated && Options.Untrusted.first != nullptr) {
    EnsureUntrustedRegion(Options.Untrusted);
    Setup.Hidden.emplace_back(reinterpret_cast<uintptr_t>(Options.Untrusted.first),
                              Options.Untrusted.second);
  }
  // A handler's stack ends at its limit, rounded up to pages: every page below is absent.
  if (Options.Isolated && StackWindow().Floor > StackBase_) {
    Setup.Hidden.emplace_back(StackBase_, StackWindow().Floor - StackBase_);
  }
  // The SMRAM pages the firmware took back are absent in every call.
  const auto& Closed = Firmware_->ClosedSmramPages();
  Setup.Hidden.insert(Setup.Hidden.end(), Closed.begin(), Closed.end());
  PassBuffers(Options, Arguments);
  // Only the stack below the call's frame is painted: above it lie its callers' frames.
  auto* Words = reinterpret_cast<uint64_t*>(Own_ + GuestPageSize);
  const size_t Room = (Top - StackBase_) / sizeof(uint64_t);
  std::fill(Words, Words + Room, StackPaint);

  Setup.Routine = reinterpret_cast<uintptr_t>(Routine);
  Setup.Arguments = Arguments;
  Setup.StackTop = Top;
  for (size_t Index = 0; Index < Setup.CalleeSaved.size(); ++Index) {
    Setup.CalleeSaved[Index] = EntryRegisterValue(Index);
  }
  for (size_t Index = 0; Index < Setup.Xmm.size(); ++Index) {
    Setup.Xmm[Index] = {EntryRegisterValue(16 + Index * 2), EntryRegisterValue(17 + Index * 2)};
  }
  Setup.Mxcsr = DefaultMxcsr;
  Setup.FpuControl = DefaultFpuControl;
  Setup.Cr0 = ResetCr0;
  Setup.Cr4 = ResetCr4;
  Setup.Phase = Options.Isolated ? HandlerPhase : EntryPhase;
  Setup.Timeout = Timeout_;

  const std::vector<std::pair<uint32_t, uint64_t>> MsrsBefore = Firmware_->Cpu().Msrs();
  CpuBefore_ = Firmware_->Cpu().Registers();
  CallerStack_ = 0;
  InCall_ = true;
  const GuestCallResult Result = Machine_->Call(Setup, *this);
  InCall_ = false;
  CopyBack();

  ImageCallOutcome Outcome;
  Outcome.StackUsed = Top - std::min(LowestTouched(Top), Lowest_);
  switch (Result.Stop) {
    case GuestStop::Returned:
      Outcome.Result = Result.Registers.rax;
      CompareState(Result, Found_);
      if (ReplacedTables(Result.SystemRegisters)) {
        Fault_ = TablesFault();
      }
      if (const uint64_t Cr4 =
              RunsAtCpl3() ? Firmware_->Cpu().Registers().Cr4 : Result.SystemRegisters.cr4;
          (Cr4 & Cr4FsGsBase) == 0 &&
          (Result.SystemRegisters.fs.base != 0 || Result.SystemRegisters.gs.base != 0)) {
        // Every call starts with both bases 0, and only WRFSBASE or WRGSBASE set them (MSR
        // writes reach the simulated processor): an invalid instruction in SMM, which this
        // hypervisor runs whatever the guest's CR4 says.
        Fault_ = GuestFault{
            "#UD (invalid opcode): WRFSBASE or WRGSBASE with CR4.FSGSBASE clear "
            "changed the FS or GS base",
            reinterpret_cast<uintptr_t>(Routine), std::nullopt, std::nullopt};
      }
      if (Options.Isolated) {
        for (const auto& [Index, Value] : MsrsBefore) {
          const std::optional<uint64_t> Now = Firmware_->Cpu().Msr(Index);
          if (Now.value_or(~Value) != Value) {
            Violation Msr = Changed(CheckedRegister::Msr, Value, Now.value_or(0),
                                    reinterpret_cast<uintptr_t>(Routine));
            Msr.Address = Index;
            Found_.push_back(Msr);
          }
        }
      }
      break;
    case GuestStop::TimedOut:
      Outcome.TimedOut = true;
      Outcome.Stopped = true;
      Outcome.StoppedAt = Result.Registers.rip;
      break;
    case GuestStop::Exception:
      Outcome.Stopped = true;
      break;
    case GuestStop::Halted:
      Fault_ = GuestFault{"HLT with interrupts off: the processor would wait for ever",
                          Result.Registers.rip - 1, std::nullopt, std::nullopt};
      break;
    case GuestStop::TripleFault:
      Fault_ = ReplacedTables(Result.SystemRegisters)
                   ? TablesFault()
                   : GuestFault{"triple fault", Result.Registers.rip, std::nullopt, std::nullopt};
      break;
    case GuestStop::Failed: {
      // A kernel that emulates CPL 0 code may refuse a system-call instruction outright:
      // the call still ends there, as the system call it is.
      GuestException Refused;
      Refused.Rip = Result.Registers.rip;
      Refused.Registers = Result.Registers;
      uint64_t Instruction = 0;
      if (const char* Name = SystemCallAt(Refused, Instruction)) {
        Violation Found;
        Found.Rule = IsolationRule::Syscall;
        Found.Kind = ViolationKind::SystemCall;
        Found.Rip = Instruction;
        Found.Address = Result.Registers.rax;
        Found.What = Name;
        Found_.push_back(Found);
        Outcome.Stopped = true;
        break;
      }
      Fault_ = GuestFault{Result.Detail, Result.Registers.rip, std::nullopt, std::nullopt};
      break;
    }
  }
  if (Options.Isolated && Result.Stop == GuestStop::Returned &&
      Outcome.StackUsed > Options.StackLimit) {
    Violation Deep;
    Deep.Rule = IsolationRule::Stack;
    Deep.Kind = ViolationKind::StackDepth;
    Deep.Rip = reinterpret_cast<uintptr_t>(Routine);
    Deep.Before = Options.StackLimit;
    Deep.After = Outcome.StackUsed;
    Found_.push_back(Deep);
  }
  // Only the last of very many are kept, as the process engine's record keeps them.
  if (Found_.size() > ViolationRecordLimit) {
    Outcome.ViolationsCut = Found_.size() - ViolationRecordLimit;
    Found_.erase(Found_.begin(), Found_.end() - ViolationRecordLimit);
  }
  Outcome.Violations = Found_;
  if (Fault_.has_value()) {
    Outcome.Stopped = true;
    ReportFault(*Fault_);
  }
  return Outcome;
}

// Image code at CPL 0 loaded page tables or descriptor tables of its own: what the guest's
// tables enforce no longer held, so nothing the call reported can be trusted.
bool KvmEngine::ReplacedTables(const kvm_sregs& System) const {
  return System.cr3 != Machine_->Memory().RootTable() || System.idt.base != IdtAddress ||
         System.gdt.base != DescriptorAddress || System.tr.base != TssAddress;
}

GuestFault KvmEngine::TablesFault() const {
  return GuestFault{
      "the routine replaced the guest's page tables or descriptor tables (CR3, "
      "IDTR, GDTR or TR changed)",
      reinterpret_cast<uintptr_t>(Routine_), std::nullopt, std::nullopt};
}

void KvmEngine::CompareState(const GuestCallResult& Result, std::vector<Violation>& Found) const {
  const kvm_regs& Registers = Result.Registers;
  const uint64_t Rip = reinterpret_cast<uintptr_t>(Routine_);
  const uint64_t ExpectedRsp = Top_ - 32;
  if (Registers.rsp != ExpectedRsp) {
    Found.push_back(Changed(CheckedRegister::Rsp, ExpectedRsp, Registers.rsp, Rip));
  }
  if ((Registers.rflags & PreservedFlags) != 0) {
    Found.push_back(Changed(CheckedRegister::Rflags, 0, Registers.rflags & PreservedFlags, Rip));
  }
  for (size_t Index = 0; Index < 8; ++Index) {
    if (Register(Registers, Index) != EntryRegisterValue(Index)) {
      Found.push_back(Changed(static_cast<CheckedRegister>(Index), EntryRegisterValue(Index),
                              Register(Registers, Index), Rip));
    }
  }
  for (size_t Index = 0; Index < 10; ++Index) {
    uint64_t Xmm[2];
    std::memcpy(Xmm, Result.Fpu.xmm[6 + Index], sizeof(Xmm));
    if (Xmm[0] != EntryRegisterValue(16 + Index * 2) ||
        Xmm[1] != EntryRegisterValue(17 + Index * 2)) {
      Found.push_back(
          Changed(CheckedRegister::Xmm6, EntryRegisterValue(16 + Index * 2), Xmm[0], Rip, Index));
    }
  }
  if ((Result.Fpu.mxcsr & ~MxcsrStatusFlags) != (DefaultMxcsr & ~MxcsrStatusFlags)) {
    Found.push_back(Changed(CheckedRegister::Mxcsr, DefaultMxcsr, Result.Fpu.mxcsr, Rip));
  }
  if (Result.Fpu.fcw != DefaultFpuControl) {
    Found.push_back(
        Changed(CheckedRegister::X87ControlWord, DefaultFpuControl, Result.Fpu.fcw, Rip));
  }
  if (!Options_.Isolated) {
    return;
  }
  // At CPL 0 the processor's own control registers and IF; at CPL 3 the privileged
  // instructions changed the simulated processor, as in the process engine.
  const kvm_sregs& System = Result.SystemRegisters;
  const ProcessorRegisters& Now = Firmware_->Cpu().Registers();
  const bool Simulated = RunsAtCpl3();
  const uint64_t Cr0Before = Simulated ? CpuBefore_.Cr0 : ResetCr0;
  const uint64_t Cr0After = Simulated ? Now.Cr0 : System.cr0;
  const uint64_t Cr4Before = Simulated ? CpuBefore_.Cr4 : ResetCr4;
  const uint64_t Cr4After = Simulated ? Now.Cr4 : System.cr4;
  const bool IfBefore = Simulated && CpuBefore_.InterruptFlag;
  const bool IfAfter = Simulated ? Now.InterruptFlag : (Registers.rflags & RflagsInterrupt) != 0;
  if (Cr0After != Cr0Before) {
    Found.push_back(Changed(CheckedRegister::Cr0, Cr0Before, Cr0After, Rip));
  }
  if (Cr4After != Cr4Before) {
    Found.push_back(Changed(CheckedRegister::Cr4, Cr4Before, Cr4After, Rip));
  }
  if (IfAfter != IfBefore) {
    Found.push_back(
        Changed(CheckedRegister::InterruptFlag, IfBefore ? 1 : 0, IfAfter ? 1 : 0, Rip));
  }
  const uint64_t Efer = 0xD00;
  if (System.efer != Efer) {
    Violation Changed_ = Changed(CheckedRegister::Msr, Efer, System.efer, Rip);
    Changed_.Address = EferMsr;
    Found.push_back(Changed_);
  }
}

uint32_t KvmEngine::OnPort(const GuestPortAccess& Access) {
  // Width 8 gives 0xFF. Width 32 is handled apart, since shifting a 32-bit value by 32 is
  // undefined.
  const uint32_t Mask = Access.Width >= 32 ? 0xFFFFFFFFU : (1U << Access.Width) - 1;
  PortWrite Record;
  Record.Port = Access.Port;
  Record.Width = Access.Width;
  // A read is answered with all ones in its width, and the record shows that same answer.
  Record.Value = Access.IsRead ? Mask : Access.Value & Mask;
  Record.Rip = Access.Rip;
  Record.IsRead = Access.IsRead;
  RecordPortAccess(Record);
  if (Options_.Isolated) {
    const bool Allowed =
        !Access.IsRead &&
        std::any_of(std::begin(AllowedPorts), std::end(AllowedPorts), [&](const AllowedPort& Port) {
          return Port.Port == Access.Port && Port.Width == Access.Width;
        });
    if (!Allowed) {
      Violation Found;
      Found.Rule = IsolationRule::Port;
      Found.Kind = Access.IsRead ? ViolationKind::PortRead : ViolationKind::PortWrite;
      Found.Width = Access.Width;
      Found.Rip = Access.Rip;
      Found.Address = Access.Port;
      // A string instruction is one break, however many elements it moved.
      if (!Access.SameInstruction) {
        Found_.push_back(Found);
      }
    }
  }
  return Mask;
}

uint64_t KvmEngine::OnService(bool BootTime, size_t Index, const kvm_regs& Registers) {
  const void* Entry = Mirror_.Service(BootTime, Index);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  uint64_t StackArguments[2] = {};
  Machine_->Memory().Read(Registers.rsp + 0x28, StackArguments, sizeof(StackArguments));
  // Everything the image may pass lies above its return address; a call the service makes
  // into the image runs below it.
  const uint64_t Outer = CallerStack_;
  CallerStack_ = Registers.rsp + 8;
  using Service = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  const auto Routine = reinterpret_cast<Service>(const_cast<void*>(Entry));
  const size_t ClosedBefore = Firmware_->ClosedSmramPages().size();
  const uint64_t Result = Routine(Registers.rcx, Registers.rdx, Registers.r8, Registers.r9,
                                  StackArguments[0], StackArguments[1]);
  CallerStack_ = Outer;
  // SMRAM pages the service took back are absent from its return on.
  const auto& Closed = Firmware_->ClosedSmramPages();
  if (Closed.size() > ClosedBefore) {
    Machine_->Hide({Closed.begin() + static_cast<std::ptrdiff_t>(ClosedBefore), Closed.end()});
  }
  // A service may change what the guest's copies show (a handle it stored, say).
  RefreshMirror();
  return Result;
}

std::optional<uint64_t> KvmEngine::OnReadMsr(uint32_t Index, uint64_t Rip) {
  const uint64_t* Held = Firmware_->Cpu().FindMsr(Index);
  if (Held == nullptr) {
    return std::nullopt;
  }
  Firmware_->Cpu().Record(ProcessorEvent{ProcessorEventKind::ReadMsr, Index, *Held, Rip, 0});
  return *Held;
}

bool KvmEngine::OnWriteMsr(uint32_t Index, uint64_t Value, uint64_t Rip) {
  uint64_t* Held = Firmware_->Cpu().FindMsr(Index);
  if (Held == nullptr) {
    return false;
  }
  *Held = Value;
  Firmware_->Cpu().Record(ProcessorEvent{ProcessorEventKind::WriteMsr, Index, Value, Rip, 0});
  return true;
}

// The system-call instruction at Rip, or (where the hypervisor carried SYSCALL out, into the
// null LSTAR) the one before the return address it left in RCX; null for none.
const char* KvmEngine::SystemCallAt(const GuestException& Exception, uint64_t& Instruction) const {
  struct Form {
    uint8_t Bytes[2];
    const char* Name;
  };
  static constexpr Form Forms[] = {
      {{0x0F, 0x05}, "syscall"}, {{0x0F, 0x34}, "sysenter"}, {{0xCD, 0x80}, "int 0x80"}};
  for (const uint64_t Candidate : {Exception.Rip, uint64_t{Exception.Registers.rcx} - 2}) {
    uint8_t Bytes[2] = {};
    if ((Candidate != Exception.Rip && Exception.Rip != 0) || ImageAt(Candidate) == nullptr ||
        !Machine_->Memory().Read(Candidate, Bytes, sizeof(Bytes))) {
      continue;
    }
    for (const Form& Each : Forms) {
      if (Bytes[0] == Each.Bytes[0] && Bytes[1] == Each.Bytes[1]) {
        Instruction = Candidate;
        return Each.Name;
      }
    }
  }
  return nullptr;
}

uint64_t KvmEngine::LowestTouched(uint64_t Top) const {
  const auto* Words = reinterpret_cast<const uint64_t*>(Own_ + GuestPageSize);
  const size_t Room = (Top - StackBase_) / sizeof(uint64_t);
  size_t Untouched = 0;
  while (Untouched < Room && Words[Untouched] == StackPaint) {
    ++Untouched;
  }
  return StackBase_ + Untouched * sizeof(uint64_t);
}

StackWindow KvmEngine::StackWindow() const {
  // A nested call's frame starts inside a page: its window is counted from that page's end.
  const uint64_t Top = (Top_ + GuestPageSize - 1) & ~uint64_t{GuestPageSize - 1};
  return StackWindowFor(Top, Top - StackBase_, Options_.StackLimit);
}

void KvmEngine::OnException(const GuestException& Exception) {
  uint64_t Instruction = 0;
  if (const char* Name = SystemCallAt(Exception, Instruction)) {
    Violation Found;
    Found.Rule = IsolationRule::Syscall;
    Found.Kind = ViolationKind::SystemCall;
    Found.Rip = Instruction;
    Found.Address = Exception.Registers.rax;
    Found.What = Name;
    Found_.push_back(Found);
    return;
  }
  if (Exception.Vector == PageFaultVector) {
    OnPageFault(Exception);
    return;
  }
  GuestFault Fault{ExceptionName(Exception.Vector), Exception.Rip, std::nullopt, std::nullopt};
  if (PushesErrorCode(Exception.Vector)) {
    Fault.ErrorCode = Exception.ErrorCode;
  }
  Fault_ = Fault;
}

// Every access the phase does not allow ends the routine: nothing runs on with a page it could
// not reach, whatever instruction follows.
void KvmEngine::OnPageFault(const GuestException& Exception) {
  const uint64_t Address = Exception.Cr2;
  const bool Fetch = (Exception.ErrorCode & PageFaultFetch) != 0 || Address == Exception.Rip;
  const bool Write = (Exception.ErrorCode & PageFaultWrite) != 0;
  const auto Untrusted = reinterpret_cast<uintptr_t>(Options_.Untrusted.first);
  const bool InUntrusted = Options_.Untrusted.first != nullptr &&
                           Holds(Untrusted, Options_.Untrusted.second, Address, 1);
  // A present page refused the access: an ordinary fault, unless it is one of the guest's own
  // pages, which the image never reaches, a fetch from anything but the image's code, or a
  // write of any page of the image it may not write (code, constant data, headers): those
  // break their rules.
  const LoadedImage* Holder = ImageAt(Address);
  const bool Broken = Fetch || (Write && Holder != nullptr &&
                                Holder->IsReadOnly(std::bit_cast<const void*>(Address)));
  // Executing OS memory breaks the code rule in every call, the entry's too, as any access of
  // an SMRAM page the firmware took back breaks the data rule.
  const bool OsFetch = Fetch && Firmware_->Os().Holds(Address, 1);
  const bool Closed = InClosedSmram(Address, 1) && (Exception.ErrorCode & PageFaultPresent) == 0;
  const bool Refused = (Exception.ErrorCode & PageFaultPresent) != 0 && !Broken &&
                       !GuestMachine::IsSystemAddress(Address) &&
                       !GuestMachine::IsSystemAddress(Exception.Rip);
  if ((!Options_.Isolated && !OsFetch && !Closed) || Refused) {
    Fault_ =
        GuestFault{ExceptionName(PageFaultVector), Exception.Rip, Exception.ErrorCode, Address};
    return;
  }
  Violation Found;
  Found.Rip = Exception.Rip;
  Found.Address = Address;
  if (Fetch) {
    Found.Rule = IsolationRule::Code;
    Found.Kind = ViolationKind::ExecuteOutside;
    Found.Rip = 0;
    if (GuestMachine::IsBootStubAddress(Address)) {
      Found.Kind = ViolationKind::CallOut;
      const size_t Index = (Address - BootStubAddress) / StubSize;
      const void* Entry = Mirror_.Service(true, Index);
      std::string Name = Entry != nullptr ? Firmware_->DescribeAddress(Entry) : "a service";
      if (Name.rfind("entry of ", 0) == 0) {
        Name = Name.substr(9);
      }
      Found.What = ServiceNames_.emplace_back(std::move(Name)).c_str();
      // A call left its return address on the stack; a jump (a tail call) did not.
      uint64_t Return = 0;
      Found.Rip = reinterpret_cast<uintptr_t>(Routine_);
      if (Machine_->Memory().Read(Exception.Rsp, &Return, sizeof(Return)) &&
          ImageAt(Return) != nullptr) {
        Found.Rip = Return;
      }
    }
  } else if (!Closed && (InUntrusted ||
                         (Options_.Untrusted.first != nullptr && Address >= Untrusted &&
                          Address - Untrusted < 2 * GuestPageSize &&
                          Machine_->Memory().RegionAt(Address) != nullptr &&
                          (Machine_->Memory().RegionAt(Address)->Phases & HandlerPhase) != 0))) {
    // Past the buffer's end but on a page it shares with SMRAM, the access is still one
    // through the unchecked pointer: the page is the buffer's while the handler runs.
    Found.Rule = IsolationRule::Pointer;
    Found.Kind = Write ? ViolationKind::UntrustedWrite : ViolationKind::UntrustedRead;
    Found.Before = Address - Untrusted;
  } else if (!Closed && StackWindow().IsOverflow(Address)) {
    Found.Rule = IsolationRule::Stack;
    Found.Kind = ViolationKind::StackOverflow;
  } else {
    Found.Rule = IsolationRule::Data;
    Found.Kind = Write ? ViolationKind::Write : ViolationKind::Read;
  }
  Found_.push_back(Found);
}

void KvmEngine::OnSteppedAccess(uint64_t Rip, uint64_t Address, size_t Size, bool Write) {
  if (std::optional<Violation> Broken =
          Firmware_->NoteOsAccess(OsAccess{Rip, Address, Size, Write})) {
    Found_.push_back(*Broken);
  }
}

void KvmEngine::ReportFault(const GuestFault& Fault) const {
  std::string First = Fault.What + " in the guest";
  // Faults without an error code, such as a halt or triple fault, leave this part out.
  if (Fault.ErrorCode.has_value()) {
    First += ", error code " + HexText(*Fault.ErrorCode);
  }
  First += ", at " + Describe(Fault.Rip);
  ReportGuestFaultAndExit(First.c_str(), Fault.Rip, Fault.Address);
}

}  // namespace smmsim::kvm

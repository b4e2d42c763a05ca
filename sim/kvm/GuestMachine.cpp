#include "sim/kvm/GuestMachine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "sim/kvm/VectorInstruction.h"
#include "sim/model/EventLog.h"
#include "sim/model/IoTrap.h"
#include "sim/model/MoveDecoder.h"

namespace smmsim::kvm {

namespace {

// The host pages behind the guest's own, in this order. The bridge page is an address only:
// the guest's tables map it to physical memory no slot holds.
enum SystemPage : size_t {
  DescriptorPage,
  ExceptionStubPage,
  ServiceStubPage,
  BootStubPage,
  ExceptionStackPages,
  ProbeStackPage = ExceptionStackPages + 2,
  SystemPages,
};
constexpr uint64_t BridgePhysical = 0xC0000000;
constexpr uint64_t RflagsTrap = 0x100;
constexpr uint64_t RflagsAlignmentCheck = 0x40000;
constexpr uint64_t RflagsReserved = 0x2;
constexpr uint64_t Cr4Umip = 0x800;
constexpr int KickSignal = SIGUSR2;
constexpr unsigned DebugVector = 1;
constexpr unsigned GeneralProtectionVector = 13;
constexpr unsigned PageFaultVector = 14;
constexpr unsigned AlignmentCheckVector = 17;
constexpr uint64_t PageFaultPresent = 1;
constexpr uint64_t PageFaultWrite = 2;
constexpr uint64_t PageFaultFetch = 0x10;
constexpr uint64_t PageFaultUser = 4;
constexpr size_t StubStoreLength = 6;  // mov [rip + disp32], al
// The processor's frame on IST1 and what the stub pushed below it: vector, error code, RIP,
// CS, RFLAGS, RSP, SS.
constexpr size_t ExceptionFrameWords = 7;
constexpr auto KickInterval = std::chrono::milliseconds(10);

// Only there to make KVM_RUN return: a signal without a handler would end the process.
void IgnoreKick(int) {}

// The action is process-wide and replaces any earlier SIGUSR2 handler. SA_RESTART is left out, so
// a blocked KVM_RUN returns on the signal instead of being restarted.
void InstallKickHandler() {
  struct sigaction Action {};
  Action.sa_handler = IgnoreKick;
  sigemptyset(&Action.sa_mask);
  sigaction(KickSignal, &Action, nullptr);
}

// The index of the stub whose first byte is at Address on the page at Page, if it is one.
std::optional<size_t> StubIndex(uint64_t Address, uint64_t Page, size_t Capacity) {
  const uint64_t Offset = Address - Page;
  if (Offset >= Capacity * StubSize || Offset % StubSize != 0) {
    return std::nullopt;
  }
  return Offset / StubSize;
}

}  // namespace

// When Setup fails halfway, the destructor runs on what exists so far, which is why it checks the
// thread and the mapping before it releases them.
std::unique_ptr<GuestMachine> GuestMachine::Create(std::string& Error) {
  std::unique_ptr<GuestMachine> Machine(new GuestMachine());
  if (!Machine->Setup(Error)) {
    return nullptr;
  }
  return Machine;
}

bool GuestMachine::Setup(std::string& Error) {
  Vm_ = KvmVm::Create(Error);
  if (Vm_ == nullptr || !Memory_.Create(*Vm_, Error)) {
    return false;
  }
  void* Mapping = mmap(nullptr, SystemPages * GuestPageSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Error = "cannot map the guest's system pages";
    return false;
  }
  System_ = static_cast<uint8_t*>(Mapping);
  BuildDescriptorPage(System_ + DescriptorPage * GuestPageSize);
  BuildExceptionStubPage(System_ + ExceptionStubPage * GuestPageSize);
  BuildServicePage(System_ + ServiceStubPage * GuestPageSize, ServiceStubAddress, 1,
                   ServiceStubCapacity);
  BuildServicePage(System_ + BootStubPage * GuestPageSize, BootStubAddress, BootServiceBridge,
                   BootStubCapacity);
  // Supervisor-only but the service stubs the image calls; writable only the stacks.
  const GuestPageAccess Tables{true, false, false, false};
  const GuestPageAccess SupervisorCode{true, false, true, false};
  const GuestPageAccess UserCode{true, false, true, true};
  const GuestPageAccess SupervisorStack{true, true, false, false};
  const GuestPageAccess UserStack{true, true, false, true};
  const struct {
    const char* Name;
    uint64_t Virtual;
    size_t Page;
    size_t Count;
    uint8_t Phases;
    GuestPageAccess Access;
  } Pages[] = {
      {"descriptor tables", DescriptorAddress, DescriptorPage, 1, EveryPhase, Tables},
      {"exception stubs", ExceptionStubAddress, ExceptionStubPage, 1, EveryPhase, SupervisorCode},
      {"service stubs", ServiceStubAddress, ServiceStubPage, 1, EveryPhase, UserCode},
      {"boot-time service stubs", BootStubAddress, BootStubPage, 1, EntryPhase, UserCode},
      {"exception stack", ExceptionStackTop - 2 * GuestPageSize, ExceptionStackPages, 2, EveryPhase,
       SupervisorStack},
      {"probe stack", ProbeStackTop - GuestPageSize, ProbeStackPage, 1, ProbePhase, UserStack},
  };
  for (const auto& Each : Pages) {
    if (!Memory_.AddRegion(Each.Name, Each.Virtual, System_ + Each.Page * GuestPageSize,
                           Each.Count * GuestPageSize, Each.Phases, Each.Access, Error)) {
      return false;
    }
  }
  Memory_.MapUnbacked(BridgeAddress, BridgePhysical);
  if (mprotect(System_, ExceptionStackPages * GuestPageSize, PROT_READ) != 0) {
    Error = "cannot make the guest's tables and stubs read-only";
    return false;
  }
  InstallKickHandler();
  Watchdog_ = std::thread([this] { WatchdogLoop(); });
  return Calibrate(Error);
}

// Some kernels (a software hypervisor that emulates the instruction) leave RIP past a port or
// MSR instruction at its exit, others on it; the port probe tells which. Then the SSE probe
// chooses the CPL calls run at by default.
bool GuestMachine::Calibrate(std::string& Error) {
  class NoExits : public GuestExits {
    uint32_t OnPort(const GuestPortAccess&) override { return 0; }
    uint64_t OnService(bool, size_t, const kvm_regs&) override { return 0; }
    std::optional<uint64_t> OnReadMsr(uint32_t, uint64_t) override { return std::nullopt; }
    bool OnWriteMsr(uint32_t, uint64_t, uint64_t) override { return false; }
    void OnException(const GuestException&) override {}
  } Exits;
  GuestCallSetup Setup;
  Setup.Routine = ExceptionStubAddress + PortProbeOffset;
  Setup.StackTop = ProbeStackTop;
  Setup.Cr0 = 0x80050033;
  Setup.Cr4 = 0x620;
  Setup.Phase = EntryPhase | ProbePhase;
  User_ = false;
  GuestCallResult Result = Call(Setup, Exits);
  RipPastInstruction_ = ProbeExitRip_ != Setup.Routine;
  Setup.Routine = BootStubAddress + SseProbeOffset;
  Result = Call(Setup, Exits);
  if (Result.Stop == GuestStop::Failed) {
    User_ = true;
    Result = Call(Setup, Exits);
  }
  if (Result.Stop != GuestStop::Returned) {
    Error = "the guest cannot run 64-bit code with SSE at CPL 0 or 3" +
            (Result.Detail.empty() ? std::string() : ": " + Result.Detail);
    return false;
  }
  return true;
}

// The quit flag is set under the lock so the loop cannot miss it between its test and its wait.
// The join comes before anything is released, since the thread uses the vCPU's run structure.
GuestMachine::~GuestMachine() {
  if (Watchdog_.joinable()) {
    {
      std::lock_guard<std::mutex> Hold(WatchdogLock_);
      WatchdogQuit_ = true;
    }
    WatchdogWake_.notify_all();
    Watchdog_.join();
  }
  if (System_ != nullptr) {
    munmap(System_, SystemPages * GuestPageSize);
  }
}

uint64_t GuestMachine::ServiceStub(bool BootTime, size_t Index) {
  return (BootTime ? BootStubAddress : ServiceStubAddress) + Index * StubSize;
}

void GuestMachine::Prepare(const GuestCallSetup& Setup) {
  Phase_ = Setup.Phase;
  Hidden_ = Setup.Hidden;
  Flush_.clear();
  Memory_.EnterPhase(Setup.Phase, Setup.Hidden);
  Memory_.Publish();
  kvm_sregs System = Vm_->SystemRegisters();
  // UMIP restricts CPL 3 only: the image at CPL 0 reads CR4 as the simulated processor has it.
  const uint64_t Cr4 = Setup.Cr4 | (User_ && Vm_->HasUmip() ? Cr4Umip : 0);
  SetLongMode(System, Memory_.RootTable(), Setup.Cr0, Cr4, User_);
  CodeSelector_ = System.cs.selector;
  Vm_->SetSystemRegisters(System);

  kvm_regs Registers{};
  Registers.rip = Setup.Routine;
  Registers.rsp = Setup.StackTop - 40;
  Registers.rflags = RflagsReserved;
  Registers.rcx = Setup.Arguments[0];
  Registers.rdx = Setup.Arguments[1];
  Registers.r8 = Setup.Arguments[2];
  Registers.r9 = Setup.Arguments[3];
  Registers.rbx = Setup.CalleeSaved[0];
  Registers.rbp = Setup.CalleeSaved[1];
  Registers.rdi = Setup.CalleeSaved[2];
  Registers.rsi = Setup.CalleeSaved[3];
  Registers.r12 = Setup.CalleeSaved[4];
  Registers.r13 = Setup.CalleeSaved[5];
  Registers.r14 = Setup.CalleeSaved[6];
  Registers.r15 = Setup.CalleeSaved[7];
  const uint64_t Return = ReturnAddress;
  Memory_.Write(Registers.rsp, &Return, sizeof(Return));
  Vm_->SetRegisters(Registers);

  kvm_fpu Fpu = Vm_->Fpu();
  for (size_t Index = 0; Index < Setup.Xmm.size(); ++Index) {
    std::memcpy(Fpu.xmm[6 + Index], Setup.Xmm[Index].data(), 16);
  }
  Fpu.mxcsr = Setup.Mxcsr;
  Fpu.fcw = Setup.FpuControl;
  Fpu.fsw = 0;
  Fpu.ftwx = 0;
  Vm_->SetFpu(Fpu);
  AlignmentStep_ = false;
  LastImageRip_ = Setup.Routine;
}

GuestCallResult GuestMachine::Call(const GuestCallSetup& Setup, GuestExits& Exits) {
  if (Depth_ > 0) {
    return CallNested(Setup, Exits);
  }
  ++Depth_;
  Prepare(Setup);
  ArmWatchdog(Setup.Timeout);
  GuestCallResult Result = Run(Setup.Routine, Exits);
  DisarmWatchdog();
  --Depth_;
  return Result;
}

// The caller's call stopped inside a service (its stub's exit handled up to the service): its
// vCPU state, its exception stack (where a traced service's frame lies), its phase and the
// machine's per-call state are set aside, the nested call runs from its own setup under the
// caller's watchdog, and all of it comes back before the caller goes on.
GuestCallResult GuestMachine::CallNested(const GuestCallSetup& Setup, GuestExits& Exits) {
  Vm_->CompletePendingExit();
  const kvm_regs Registers = Vm_->Registers();
  const kvm_sregs System = Vm_->SystemRegisters();
  const kvm_fpu Fpu = Vm_->Fpu();
  uint8_t* const ExceptionStack = System_ + ExceptionStackPages * GuestPageSize;
  const std::vector<uint8_t> ExceptionFrames(ExceptionStack, ExceptionStack + 2 * GuestPageSize);
  const uint8_t Phase = Phase_;
  std::vector<std::pair<uint64_t, size_t>> Hidden = Hidden_;
  const bool AlignmentStep = AlignmentStep_;
  const uint64_t ImageTrap = ImageTrap_;
  const auto RepeatedPortExit = RepeatedPortExit_;
  const auto PortMemoryFault = PortMemoryFault_;
  const uint64_t LastImageRip = LastImageRip_;
  const uint64_t CodeSelector = CodeSelector_;
  GuestExits* const CallerExits = Exits_;

  ++Depth_;
  Prepare(Setup);
  GuestCallResult Result = Run(Setup.Routine, Exits);
  --Depth_;

  Phase_ = Phase;
  Hidden_ = std::move(Hidden);
  Memory_.EnterPhase(Phase_, Hidden_);
  Memory_.Publish();
  std::memcpy(ExceptionStack, ExceptionFrames.data(), ExceptionFrames.size());
  AlignmentStep_ = AlignmentStep;
  ImageTrap_ = ImageTrap;
  RepeatedPortExit_ = RepeatedPortExit;
  PortMemoryFault_ = PortMemoryFault;
  LastImageRip_ = LastImageRip;
  CodeSelector_ = CodeSelector;
  Exits_ = CallerExits;
  Vm_->SetSystemRegisters(System);
  Vm_->SetRegisters(Registers);
  Vm_->SetFpu(Fpu);
  return Result;
}

void GuestMachine::Hide(std::vector<std::pair<uint64_t, size_t>> Ranges) {
  Hidden_.insert(Hidden_.end(), Ranges.begin(), Ranges.end());
  Memory_.EnterPhase(Phase_, Hidden_);
  Memory_.Publish();
}

GuestCallResult GuestMachine::Run(uint64_t Routine, GuestExits& Exits) {
  GuestCallResult Result;
  Exits_ = &Exits;
  RepeatedPortExit_.reset();
  for (;;) {
    if (Expired_.load(std::memory_order_acquire)) {
      Finish(Result, GuestStop::TimedOut);
      NameInterrupted(Result.Registers);
      break;
    }
    if (!Vm_->Enter()) {
      continue;
    }
    const kvm_run& Run = Vm_->Run();
    if (Run.exit_reason == KVM_EXIT_IO) {
      const uint64_t Rip = Vm_->Registers().rip;
      if (Run.io.port == BridgePort && Run.io.direction == KVM_EXIT_IO_OUT && Run.io.size == 1 &&
          Run.io.count == 1 && Rip - ExceptionStubAddress < GuestPageSize) {
        if (Rip - ExceptionStubAddress - PortProbeOffset <= 2) {
          ProbeExitRip_ = Rip - ExceptionStubAddress - PortProbeOffset + Routine;
          Finish(Result, GuestStop::Returned);
          break;
        }
        if (OnBridge(Vm_->Registers(), Exits, Result)) {
          break;
        }
        continue;
      }
      OnPortExit(Exits);
    } else if (Run.exit_reason == KVM_EXIT_MMIO) {
      if (OnBridgeAccess(Exits, Result)) {
        break;
      }
    } else if (Run.exit_reason == KVM_EXIT_X86_RDMSR || Run.exit_reason == KVM_EXIT_X86_WRMSR) {
      OnMsrExit(Exits, Run.exit_reason == KVM_EXIT_X86_WRMSR);
    } else if (Run.exit_reason == KVM_EXIT_INTERNAL_ERROR &&
               Run.internal.suberror == KVM_INTERNAL_ERROR_EMULATION) {
      const VectorOutcome Outcome = EmulateVector(Exits, Result);
      if (Outcome == VectorOutcome::Resumed) {
        continue;
      }
      if (Outcome == VectorOutcome::Refused) {
        Result.Detail = "the hypervisor could not emulate the instruction";
        Finish(Result, GuestStop::Failed);
      }
      break;
    } else if (Run.exit_reason == KVM_EXIT_HLT) {
      Finish(Result, GuestStop::Halted);
      break;
    } else if (Run.exit_reason == KVM_EXIT_SHUTDOWN) {
      Finish(Result, GuestStop::TripleFault);
      break;
    } else {
      Result.Detail = "KVM exit reason " + std::to_string(Run.exit_reason);
      if (Run.exit_reason == KVM_EXIT_FAIL_ENTRY) {
        Result.Detail += ", hardware entry failure " +
                         std::to_string(Run.fail_entry.hardware_entry_failure_reason);
      } else if (Run.exit_reason == KVM_EXIT_INTERNAL_ERROR) {
        Result.Detail = "KVM internal error " + std::to_string(Run.internal.suberror);
      }
      Finish(Result, GuestStop::Failed);
      break;
    }
  }
  return Result;
}

bool GuestMachine::OnBridge(const kvm_regs& Registers, GuestExits& Exits, GuestCallResult& Result) {
  uint64_t Frame[ExceptionFrameWords] = {};
  // The processor pushed the frame at IST1's top; a stub reached any other way (image code at
  // CPL 0 jumping there) has no frame the host could trust.
  if (Registers.rsp != ExceptionStackTop - sizeof(Frame) ||
      !Memory_.Read(Registers.rsp, Frame, sizeof(Frame))) {
    Result.Detail = "an exception stub ran without the processor's frame";
    Finish(Result, GuestStop::Failed);
    return true;
  }
  GuestException Exception;
  Exception.Vector = static_cast<unsigned>(Frame[0]);
  Exception.ErrorCode = Frame[1];
  Exception.Rip = Frame[2];
  Exception.Rflags = Frame[4];
  Exception.Rsp = Frame[5];
  Exception.Cr2 = Vm_->SystemRegisters().cr2;
  const bool FromUser = (Frame[3] & 3) == 3;
  // The registers the interrupted code had: the stubs push, but change no register.
  kvm_regs Interrupted = Registers;
  Interrupted.rip = Exception.Rip;
  Interrupted.rsp = Exception.Rsp;
  Interrupted.rflags = Exception.Rflags;
  if (!IsSystemAddress(Interrupted.rip)) {
    LastImageRip_ = Interrupted.rip;
  }
  if (Exception.Vector == DebugVector && Stepping()) {
    // The stepped instruction ran: its pages closed, AC and TF as the image had them.
    EndStep(Interrupted);
    if (Interrupted.rip != ReturnAddress) {
      ReturnFromException(Interrupted);
      return false;
    }
  } else if (const MoveOutcome Moved = MoveString(Exception, Interrupted, Exits);
             Moved != MoveOutcome::None) {
    if (Moved == MoveOutcome::Done) {
      ReturnFromException(Interrupted);
      return false;
    }
    StopAt(Exception, Interrupted, Exits, Result);
    return true;
  } else if (const MoveOutcome Ported = PortString(Exception, Interrupted, Exits);
             Ported != MoveOutcome::None) {
    if (Ported == MoveOutcome::Done) {
      ReturnFromException(Interrupted);
      return false;
    }
    StopAt(Exception, Interrupted, Exits, Result);
    return true;
  } else if (MoveToOrFrom(Exception, Interrupted, Exits) ||
             StepThrough(Exception, Interrupted, Exits)) {
    ReturnFromException(Interrupted);
    return false;
  } else if (Stepping() && !(FromUser && Exception.Vector == AlignmentCheckVector)) {
    // The stepped instruction faulted some other way: it is handled as it stands.
    EndStep(Interrupted);
  }
  // The return: the fetch of ReturnAddress by the routine's own code (or the trap its own TF
  // raised just before). The frame holds RIP, RSP and RFLAGS as the routine left them.
  if (Interrupted.rip == ReturnAddress && Frame[3] == CodeSelector_ &&
      ((Exception.Vector == PageFaultVector && Exception.Cr2 == ReturnAddress) ||
       Exception.Vector == DebugVector)) {
    Finish(Result, GuestStop::Returned);
    Result.Registers = Interrupted;
    return true;
  }
  // INT1 raises the same #DB, as a trap after its one byte (0xF1): that is an exception of the
  // image's, not a step of its trap flag.
  uint8_t Previous = 0;
  const bool Int1 = Exception.Vector == DebugVector && (Exception.Rflags & RflagsTrap) == 0 &&
                    Memory_.Read(Exception.Rip - 1, &Previous, 1) && Previous == 0xF1;
  if (Exception.Vector == DebugVector && !Int1) {
    // The image's own trap flag: it goes on instruction by instruction.
    if (StubIndex(Interrupted.rip, ServiceStubAddress, ServiceStubCapacity).has_value() ||
        StubIndex(Interrupted.rip, BootStubAddress, BootStubCapacity).has_value()) {
      return OnTracedService(Interrupted, Exits, Result);
    }
    ReturnFromException(Interrupted);
    return false;
  }
  if (FromUser && Exception.Vector == AlignmentCheckVector) {
    // SMM runs at CPL 0, where AC checks nothing: the access runs once without it.
    if (!Stepping()) {
      ImageTrap_ = Interrupted.rflags & RflagsTrap;
    }
    AlignmentStep_ = true;
    kvm_regs Step = Interrupted;
    Step.rflags = (Step.rflags & ~RflagsAlignmentCheck) | RflagsTrap;
    ReturnFromException(Step);
    return false;
  }
  if (FromUser && Exception.Vector == GeneralProtectionVector && Exception.ErrorCode == 0) {
    if (EmulatePrivileged(Interrupted, Exits)) {
      ReturnFromException(Interrupted);
      return false;
    }
    if (PortMemoryFault_.has_value()) {
      // The element whose memory the phase does not map faults there, as the processor's
      // access would; the elements before it were done. The handler stops at it.
      Exception.Vector = PageFaultVector;
      Exception.ErrorCode = PageFaultUser | (PortMemoryFault_->second ? PageFaultWrite : 0);
      Exception.Cr2 = PortMemoryFault_->first;
    }
  }
  StopAt(Exception, Interrupted, Exits, Result);
  return true;
}

bool GuestMachine::IsStepped(uint64_t Virtual) const {
  const uint64_t Page = Virtual & ~uint64_t{GuestPageSize - 1};
  return Memory_.SteppedRegionAt(Virtual) != nullptr &&
         std::none_of(Hidden_.begin(), Hidden_.end(), [&](const std::pair<uint64_t, size_t>& Each) {
           return Each.second != 0 && Each.first < Page + GuestPageSize &&
                  Page < Each.first + Each.second;
         });
}

bool GuestMachine::StepThrough(const GuestException& Exception, kvm_regs& Interrupted,
                               GuestExits& Exits) {
  const uint64_t Address = Exception.Cr2;
  const bool Write = (Exception.ErrorCode & PageFaultWrite) != 0;
  if (Exception.Vector != PageFaultVector || (Exception.ErrorCode & PageFaultFetch) != 0 ||
      Address == Exception.Rip || IsSystemAddress(Exception.Rip) || !IsStepped(Address)) {
    return false;
  }
  Exits_ = &Exits;
  if ((Exception.ErrorCode & PageFaultPresent) != 0) {
    // Only a write to a page this step opened for reading.
    if (!Write || !Memory_.SteppedPageOpenForReading(Address)) {
      return false;
    }
    const auto Same =
        std::find_if(StepAccesses_.begin(), StepAccesses_.end(),
                     [&](const SteppedAccess& Each) { return Each.Address == Address; });
    if (Same != StepAccesses_.end()) {
      Same->Write = true;
    } else {
      StepAccesses_.push_back({Exception.Rip, Address, true});
    }
  } else {
    StepAccesses_.push_back({Exception.Rip, Address, Write});
  }
  if (!Stepping()) {
    ImageTrap_ = Interrupted.rflags & RflagsTrap;
  }
  Memory_.OpenSteppedPage(Address, Write);
  const uint64_t Page = Address & ~uint64_t{GuestPageSize - 1};
  Changed(std::span<const uint64_t>(&Page, 1));
  Interrupted.rflags |= RflagsTrap;
  return true;
}

void GuestMachine::EndStep(kvm_regs& Interrupted) {
  Interrupted.rflags =
      (Interrupted.rflags & ~RflagsTrap) | ImageTrap_ | (AlignmentStep_ ? RflagsAlignmentCheck : 0);
  AlignmentStep_ = false;
  CloseStep();
  // No stub returns now: whatever changed is reloaded.
  Flush_.clear();
  Memory_.Publish();
}

void GuestMachine::CloseStep() {
  if (Memory_.AnySteppedPageOpen()) {
    const std::vector<uint64_t> Closed = Memory_.CloseSteppedPages();
    Changed(Closed);
  }
  const std::vector<SteppedAccess> Accesses = std::move(StepAccesses_);
  StepAccesses_.clear();
  for (const SteppedAccess& Each : Accesses) {
    Exits_->OnSteppedAccess(Each.Rip, Each.Address, 0, Each.Write);
  }
}

namespace {

// The general register numbered as the instruction encoding numbers them.
__u64& GeneralRegister(kvm_regs& Registers, unsigned Number) {
  __u64* const Slots[GeneralRegisterCount] = {
      &Registers.rax, &Registers.rcx, &Registers.rdx, &Registers.rbx,
      &Registers.rsp, &Registers.rbp, &Registers.rsi, &Registers.rdi,
      &Registers.r8,  &Registers.r9,  &Registers.r10, &Registers.r11,
      &Registers.r12, &Registers.r13, &Registers.r14, &Registers.r15};
  return *Slots[Number & 15];
}

// The registers a plain MOV's address is formed from, as the exit gave them.
MoveRegisters AddressRegisters(kvm_regs Registers, uint64_t FsBase, uint64_t GsBase) {
  MoveRegisters Moves;
  for (unsigned Number = 0; Number < Moves.General.size(); ++Number) {
    Moves.General[Number] = GeneralRegister(Registers, Number);
  }
  Moves.Rip = Registers.rip;
  Moves.FsBase = FsBase;
  Moves.GsBase = GsBase;
  return Moves;
}

}  // namespace

// At CPL 0 the hypervisor carries a string port instruction out itself, reaching its memory
// through the guest's tables; on a stepped page it faults there, and the instruction is carried
// out here element by element as at CPL 3, each element told with its size.
GuestMachine::MoveOutcome GuestMachine::PortString(GuestException& Exception, kvm_regs& Interrupted,
                                                   GuestExits& Exits) {
  if (Exception.Vector != PageFaultVector || Stepping() ||
      (Exception.ErrorCode & (PageFaultFetch | PageFaultPresent)) != 0 ||
      Exception.Cr2 == Exception.Rip || IsSystemAddress(Exception.Rip) ||
      !IsStepped(Exception.Cr2)) {
    return MoveOutcome::None;
  }
  uint8_t Code[15] = {};
  size_t Count = 0;
  while (Count < sizeof(Code) && Memory_.Read(Interrupted.rip + Count, &Code[Count], 1)) {
    ++Count;
  }
  const std::optional<DecodedInstruction> Decoded =
      DecodeTrappedInstruction(std::span<const uint8_t>(Code, Count));
  if (!Decoded.has_value() || Decoded->Opcode < 0x6C || Decoded->Opcode > 0x6F) {
    return MoveOutcome::None;
  }
  PortMemoryFault_.reset();
  if (EmulatePort(Interrupted, Code, Count, Exits)) {
    return MoveOutcome::Done;
  }
  if (!PortMemoryFault_.has_value()) {
    return MoveOutcome::None;
  }
  // The element the guest cannot reach faults there; the elements before it were done.
  Exception.Cr2 = PortMemoryFault_->first;
  Exception.ErrorCode =
      (PortMemoryFault_->second ? PageFaultWrite : 0) | (User_ ? PageFaultUser : 0);
  Exception.Rip = Interrupted.rip;
  return MoveOutcome::Faulted;
}

bool GuestMachine::MoveToOrFrom(const GuestException& Exception, kvm_regs& Interrupted,
                                GuestExits& Exits) {
  if (Exception.Vector != PageFaultVector || Stepping() ||
      (Exception.ErrorCode & (PageFaultFetch | PageFaultPresent)) != 0 ||
      Exception.Cr2 == Exception.Rip || IsSystemAddress(Exception.Rip) ||
      !IsStepped(Exception.Cr2)) {
    return false;
  }
  uint8_t Code[15] = {};
  size_t Count = 0;
  while (Count < sizeof(Code) && Memory_.Read(Interrupted.rip + Count, &Code[Count], 1)) {
    ++Count;
  }
  const kvm_sregs System = Vm_->SystemRegisters();
  const std::optional<PlainMove> Move =
      DecodePlainMove(Code, Count, AddressRegisters(Interrupted, System.fs.base, System.gs.base));
  if (!Move.has_value() || Move->Address + Move->Size < Move->Address ||
      !IsStepped(Move->Address) || !IsStepped(Move->Address + Move->Size - 1) ||
      Memory_.SteppedRegionAt(Move->Address) !=
          Memory_.SteppedRegionAt(Move->Address + Move->Size - 1) ||
      Exception.Cr2 - Move->Address >= Move->Size) {
    return false;
  }
  __u64& Slot = GeneralRegister(Interrupted, Move->HighByte ? Move->Register - 4U : Move->Register);
  if (Move->Store) {
    uint64_t Value = Move->Immediate ? Move->Value : Slot;
    if (Move->HighByte) {
      Value >>= 8;
    }
    if (!Memory_.Write(Move->Address, &Value, Move->Size)) {
      return false;
    }
  } else {
    uint64_t Value = 0;
    if (!Memory_.Read(Move->Address, &Value, Move->Size)) {
      return false;
    }
    if (Move->SignExtend) {
      const auto Shift = static_cast<unsigned>(64 - 8 * Move->Size);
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
  Exits.OnSteppedAccess(Interrupted.rip, Move->Address, Move->Size, Move->Store);
  Interrupted.rip += Move->Length;
  return true;
}

bool GuestMachine::GuestReaches(uint64_t Virtual, size_t Size, bool Write, uint64_t& FaultAt,
                                bool& Present) {
  const uint64_t Last = (Virtual + Size - 1) & ~uint64_t{GuestPageSize - 1};
  for (uint64_t Page = Virtual & ~uint64_t{GuestPageSize - 1};; Page += GuestPageSize) {
    if (!IsStepped(Page)) {
      const std::optional<GuestMemory::Translation> Found =
          Memory_.Translate(Memory_.RootTable(), Page);
      if (!Found.has_value() || (Write && !Found->Writable) || (User_ && !Found->User)) {
        FaultAt = std::max(Page, Virtual);
        Present = Found.has_value();
        return false;
      }
    }
    if (Page == Last) {
      return true;
    }
  }
}

GuestMachine::MoveOutcome GuestMachine::MoveString(GuestException& Exception, kvm_regs& Interrupted,
                                                   GuestExits& Exits) {
  if (Exception.Vector != PageFaultVector || Stepping() ||
      (Exception.ErrorCode & PageFaultFetch) != 0 || Exception.Cr2 == Exception.Rip ||
      IsSystemAddress(Exception.Rip) || !IsStepped(Exception.Cr2)) {
    return MoveOutcome::None;
  }
  uint8_t Code[15] = {};
  size_t Count = 0;
  while (Count < sizeof(Code) && Memory_.Read(Interrupted.rip + Count, &Code[Count], 1)) {
    ++Count;
  }
  const std::optional<StringMove> Move = DecodeStringMove(Code, Count);
  if (!Move.has_value()) {
    return MoveOutcome::None;
  }
  const bool Reads = Move->Opcode != 0xAA && Move->Opcode != 0xAB;
  const bool Writes = Move->Opcode != 0xAC && Move->Opcode != 0xAD;
  const uint64_t Mask = Move->AddressMask;
  const uint64_t Wanted = Move->Repeat ? Interrupted.rcx & Mask : 1;
  const uint64_t Batch = std::min(Wanted, StringMoveBatch);
  const bool Down = (Interrupted.rflags & RflagsDirection) != 0;
  uint64_t Base = 0;
  if (Move->Segment == 0x64 || Move->Segment == 0x65) {
    const kvm_sregs System = Vm_->SystemRegisters();
    Base = Move->Segment == 0x64 ? System.fs.base : System.gs.base;
  }
  struct Span {
    uint64_t Low = ~uint64_t{0};
    uint64_t High = 0;
    void Add(uint64_t Address, size_t Size) {
      Low = std::min(Low, Address);
      High = std::max(High, Address + Size);
    }
  } Read, Written;
  std::optional<std::pair<uint64_t, bool>> Faulted;  // the address, whether a write
  bool FaultPresent = false;
  uint64_t Done = 0;
  for (; Done < Batch; ++Done) {
    uint8_t Bytes[8] = {};
    std::memcpy(Bytes, &Interrupted.rax, sizeof(Bytes));
    uint64_t FaultAt = 0;
    if (Reads) {
      const uint64_t From = Base + (Interrupted.rsi & Mask);
      if (!GuestReaches(From, Move->Element, false, FaultAt, FaultPresent) ||
          !Memory_.Read(From, Bytes, Move->Element)) {
        Faulted = {FaultAt, false};
        break;
      }
      if (IsStepped(From) || IsStepped(From + Move->Element - 1)) {
        Read.Add(From, Move->Element);
      }
    }
    if (Writes) {
      const uint64_t To = Interrupted.rdi & Mask;
      if (!GuestReaches(To, Move->Element, true, FaultAt, FaultPresent) ||
          !Memory_.Write(To, Bytes, Move->Element)) {
        Faulted = {FaultAt, true};
        break;
      }
      if (IsStepped(To) || IsStepped(To + Move->Element - 1)) {
        Written.Add(To, Move->Element);
      }
    }
    if (!Writes) {
      // LODS loads AL, AX, EAX or RAX; a 32-bit load clears the upper half.
      uint64_t Value = 0;
      std::memcpy(&Value, Bytes, Move->Element);
      Interrupted.rax =
          Move->Element >= 4
              ? Value
              : (Interrupted.rax & ~((uint64_t{1} << (8 * Move->Element)) - 1)) | Value;
    }
    const uint64_t Step = Down ? ~uint64_t{0} * Move->Element : Move->Element;
    if (Reads) {
      Interrupted.rsi = (Interrupted.rsi + Step) & Mask;
    }
    if (Writes) {
      Interrupted.rdi = (Interrupted.rdi + Step) & Mask;
    }
  }
  if (Read.High != 0) {
    Exits.OnSteppedAccess(Interrupted.rip, Read.Low, Read.High - Read.Low, false);
  }
  if (Written.High != 0) {
    Exits.OnSteppedAccess(Interrupted.rip, Written.Low, Written.High - Written.Low, true);
  }
  if (Move->Repeat) {
    Interrupted.rcx = (Interrupted.rcx & Mask) - Done;
  }
  if (Faulted.has_value()) {
    Exception.Cr2 = Faulted->first;
    Exception.ErrorCode = (FaultPresent ? PageFaultPresent : 0) |
                          (Faulted->second ? PageFaultWrite : 0) | (User_ ? PageFaultUser : 0);
    Exception.Rip = Interrupted.rip;
    return MoveOutcome::Faulted;
  }
  if (Done == Wanted) {
    Interrupted.rip += Move->Length;
  }
  // Otherwise the move goes on where it stopped, as after an interrupt.
  return MoveOutcome::Done;
}

bool GuestMachine::ReachesStepped(uint64_t Virtual, size_t Size, bool Write, uint64_t Rip,
                                  GuestExits& Exits) {
  const uint64_t First = Virtual & ~uint64_t{GuestPageSize - 1};
  const uint64_t Last = (Virtual + Size - 1) & ~uint64_t{GuestPageSize - 1};
  for (uint64_t Page = First;; Page += GuestPageSize) {
    if (!Memory_.IsPresent(Page) && !IsStepped(Page)) {
      return false;
    }
    if (Page == Last) {
      break;
    }
  }
  for (uint64_t Page = First;; Page += GuestPageSize) {
    if (!Memory_.IsPresent(Page)) {
      const uint64_t At = std::max(Page, Virtual);
      Exits.OnSteppedAccess(Rip, At, std::min(Virtual + Size, Page + GuestPageSize) - At, Write);
    }
    if (Page == Last) {
      return true;
    }
  }
}

void GuestMachine::StopAt(GuestException& Exception, const kvm_regs& Interrupted, GuestExits& Exits,
                          GuestCallResult& Result) {
  Exception.Registers = Interrupted;
  Exits.OnException(Exception);
  Result.Exception = Exception;
  Finish(Result, GuestStop::Exception);
  Result.Registers = Interrupted;
}

bool GuestMachine::OnBridgeAccess(GuestExits& Exits, GuestCallResult& Result) {
  kvm_run& Run = Vm_->Run();
  const uint64_t Physical = Run.mmio.phys_addr;
  const uint64_t Offset = Physical - BridgePhysical;
  const bool Write = Run.mmio.is_write != 0;
  const uint32_t Length = Run.mmio.len;
  if (!Write) {
    std::memset(Run.mmio.data, 0, sizeof(Run.mmio.data));
  }
  const uint64_t Before = Vm_->Registers().rip;
  Vm_->CompletePendingExit();
  kvm_regs Registers = Vm_->Registers();
  const uint64_t Store = Registers.rip - StubStoreLength;
  const std::optional<size_t> Service = StubIndex(Store, ServiceStubAddress, ServiceStubCapacity);
  const std::optional<size_t> Boot = StubIndex(Store, BootStubAddress, BootStubCapacity);
  const bool StubStore = Write && Length == 1 &&
                         ((Service.has_value() && Offset == 1 + *Service) ||
                          (Boot.has_value() && Offset == BootServiceBridge + *Boot));
  if (!StubStore) {
    if (Offset >= GuestPageSize) {
      // Page tables of the image's own (at CPL 0) reached memory the phase takes away, or
      // wrote the guest's read-only tables or stubs.
      Result.Detail = std::string(Write ? "a write" : "a read") + " of guest-physical " +
                      HexText(Physical) + ", which the phase takes away or keeps read-only";
      Finish(Result, GuestStop::Failed);
      return true;
    }
    // Image code on the bridge page: an access of memory outside every region, which ends the
    // call as the page fault it would be anywhere else.
    GuestException Exception;
    Exception.Vector = PageFaultVector;
    Exception.ErrorCode = (Write ? PageFaultWrite : 0) | (User_ ? PageFaultUser : 0);
    Exception.Cr2 = BridgeAddress + Offset;
    Exception.Rip = RipPastInstruction_ ? Registers.rip : Before;
    Exception.Rsp = Registers.rsp;
    Exception.Rflags = Registers.rflags;
    kvm_regs Interrupted = Registers;
    Interrupted.rip = Exception.Rip;
    StopAt(Exception, Interrupted, Exits, Result);
    return true;
  }
  const bool BootTime = Boot.has_value();
  const uint64_t Value = Exits.OnService(BootTime, BootTime ? *Boot : *Service, Registers);
  uint64_t Back = 0;
  if (!Memory_.Read(Registers.rsp, &Back, sizeof(Back))) {
    Result.Detail = "a service stub was reached without a return address on the stack";
    Finish(Result, GuestStop::Failed);
    return true;
  }
  Registers.rax = Value;
  Registers.rip = Back;
  Registers.rsp += 8;
  Vm_->SetRegisters(Registers);
  return false;
}

bool GuestMachine::OnTracedService(const kvm_regs& Registers, GuestExits& Exits,
                                   GuestCallResult& Result) {
  const bool BootTime = IsBootStubAddress(Registers.rip);
  const size_t Index =
      (Registers.rip - (BootTime ? BootStubAddress : ServiceStubAddress)) / StubSize;
  const uint64_t Value = Exits.OnService(BootTime, Index, Registers);
  kvm_regs After = Registers;
  uint64_t Back = 0;
  if (!Memory_.Read(Registers.rsp, &Back, sizeof(Back))) {
    Result.Detail = "a service stub was reached without a return address on the stack";
    Finish(Result, GuestStop::Failed);
    return true;
  }
  After.rax = Value;
  After.rip = Back;
  After.rsp = Registers.rsp + 8;
  ReturnFromException(After);
  return false;
}

void GuestMachine::ReturnFromException(const kvm_regs& Registers) {
  Vm_->CompletePendingExit();
  kvm_regs Stub = Vm_->Registers();
  uint64_t Frame[3] = {Registers.rip, 0, Registers.rflags};
  Memory_.Read(Stub.rsp + 24, &Frame[1], sizeof(Frame[1]));
  const uint64_t Rsp = Registers.rsp;
  Memory_.Write(Stub.rsp + 16, Frame, sizeof(Frame));
  Memory_.Write(Stub.rsp + 40, &Rsp, sizeof(Rsp));
  kvm_regs Resumed = Registers;
  Resumed.rip = Stub.rip;
  Resumed.rsp = Stub.rsp;
  Resumed.rflags = Stub.rflags;
  if (!Flush_.empty()) {
    // Pages whose entries the host changed: the stub's return invalidates them first, RAX and
    // RDX kept below its stack meanwhile.
    const uint64_t Kept[2] = {Registers.rdx, Registers.rax};
    Memory_.Write(Stub.rsp - sizeof(Kept), Kept, sizeof(Kept));
    Resumed.rip = ExceptionStubAddress + FlushReturnOffset;
    Resumed.rax = Flush_.front();
    Resumed.rdx = Flush_.back();
    Flush_.clear();
  }
  Vm_->SetRegisters(Resumed);
}

// One or two pages changed under the guest: invalidated by the stub's return; more, or a
// change outside an exception stub, by a reload of the tables.
void GuestMachine::Changed(std::span<const uint64_t> Pages) {
  if (Flush_.size() + Pages.size() > 2) {
    Flush_.clear();
    Memory_.Publish();
    return;
  }
  Flush_.insert(Flush_.end(), Pages.begin(), Pages.end());
}

namespace {

// Where the port instruction that ends at After began. Its length depends on its prefixes,
// so the opcode the exit implies is looked for just before After (one byte for the DX and
// string forms, two for the immediate forms), then the prefixes it may carry are taken in: a
// REX byte just before the opcode, segment overrides, 0x67, 0x66 (for 16 bits) and REP.
uint64_t PortInstructionStart(const GuestMemory& Memory, uint64_t After, bool IsRead,
                              unsigned Size) {
  uint8_t Bytes[8] = {};
  if (!Memory.Read(After - sizeof(Bytes), Bytes, sizeof(Bytes))) {
    return After;
  }
  constexpr size_t Last = sizeof(Bytes) - 1;
  const unsigned Wide = Size == 1 ? 0 : 1;
  const unsigned Direction = IsRead ? 0 : 2;
  const bool String = Bytes[Last] == 0x6C + Direction + Wide;
  size_t Start = 0;
  if (String || Bytes[Last] == 0xEC + Direction + Wide) {
    Start = Last;
  } else if (Bytes[Last - 1] == 0xE4 + Direction + Wide) {
    Start = Last - 1;
  } else {
    return After;
  }
  if (Start > 0 && (Bytes[Start - 1] & 0xF0) == 0x40) {
    --Start;
  }
  const auto IsPrefix = [&](uint8_t Byte) {
    return Byte == 0x26 || Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0x64 ||
           Byte == 0x65 || Byte == 0x67 || (Size == 2 && Byte == 0x66) ||
           (String && (Byte == 0xF3 || Byte == 0xF2));
  };
  while (Start > 0 && IsPrefix(Bytes[Start - 1])) {
    --Start;
  }
  return After - (sizeof(Bytes) - Start);
}

constexpr size_t MsrInstructionSize = 2;

}  // namespace

// Gives the callbacks the address of the instruction itself, whichever way the kernel reports RIP.
uint64_t GuestMachine::ExitInstruction(uint64_t Rip, bool IsPort, bool IsRead,
                                       unsigned Size) const {
  if (!RipPastInstruction_) {
    return Rip;
  }
  return IsPort ? PortInstructionStart(Memory_, Rip, IsRead, Size) : Rip - MsrInstructionSize;
}

void GuestMachine::OnPortExit(GuestExits& Exits) {
  kvm_run& Run = Vm_->Run();
  const bool IsRead = Run.io.direction == KVM_EXIT_IO_IN;
  const unsigned Size = Run.io.size;
  const kvm_regs Now = Vm_->Registers();
  const uint64_t Rip = ExitInstruction(Now.rip, true, IsRead, Size);
  if (!IsSystemAddress(Rip)) {
    LastImageRip_ = Rip;
  }
  // A later exit of the same REP string instruction: same address, RCX counted down.
  uint8_t Bytes[15] = {};
  size_t Count = 0;
  while (Count < sizeof(Bytes) && Memory_.Read(Rip + Count, &Bytes[Count], 1)) {
    ++Count;
  }
  const std::optional<DecodedInstruction> Decoded =
      DecodeTrappedInstruction(std::span<const uint8_t>(Bytes, Count));
  const bool Repeated =
      Decoded.has_value() && Decoded->Repeat && Decoded->Opcode >= 0x6C && Decoded->Opcode <= 0x6F;
  const bool Continued = Repeated && RepeatedPortExit_.has_value() &&
                         RepeatedPortExit_->first == Rip && Now.rcx < RepeatedPortExit_->second;
  if (Repeated) {
    RepeatedPortExit_.emplace(Rip, Now.rcx);
  } else {
    RepeatedPortExit_.reset();
  }
  auto* Data = reinterpret_cast<uint8_t*>(&Run) + Run.io.data_offset;
  for (uint32_t Element = 0; Element < Run.io.count; ++Element) {
    GuestPortAccess Access;
    Access.Port = Run.io.port;
    Access.Width = static_cast<uint8_t>(Size * 8);
    Access.IsRead = IsRead;
    Access.Rip = Rip;
    Access.SameInstruction = Element != 0 || Continued;
    if (!IsRead) {
      std::memcpy(&Access.Value, Data + size_t{Element} * Size, Size);
    }
    const uint32_t Answer = Exits.OnPort(Access);
    if (IsRead) {
      std::memcpy(Data + size_t{Element} * Size, &Answer, Size);
    }
  }
}

void GuestMachine::OnMsrExit(GuestExits& Exits, bool Write) {
  kvm_run& Run = Vm_->Run();
  const uint64_t Rip = ExitInstruction(Vm_->Registers().rip, false, !Write, 0);
  if (Write) {
    // A nonzero error makes KVM raise #GP in the guest, as for an MSR the processor does not have.
    Run.msr.error = Exits.OnWriteMsr(Run.msr.index, Run.msr.data, Rip) ? 0 : 1;
    return;
  }
  const std::optional<uint64_t> Value = Exits.OnReadMsr(Run.msr.index, Rip);
  Run.msr.error = Value.has_value() ? 0 : 1;
  Run.msr.data = Value.value_or(0);
}

// The guest's own tables, not the host's view of its regions: a page the phase hides is
// absent for the instruction the host carries out on the guest's behalf.
bool GuestMachine::GuestMaps(uint64_t Virtual, size_t Size) const {
  // An element has at most four bytes and so touches at most two pages; its first and last byte
  // cover both.
  return Memory_.IsPresent(Virtual) && Memory_.IsPresent(Virtual + Size - 1);
}

// The first byte of [Virtual, Virtual + Size) the guest's tables leave absent, as CR2 names
// it for an access across a page boundary; Virtual itself when its page is absent.
uint64_t GuestMachine::FirstAbsentByte(uint64_t Virtual, size_t Size) const {
  return Memory_.IsPresent(Virtual) ? (Virtual + Size - 1) & ~uint64_t{GuestPageSize - 1} : Virtual;
}

// A port instruction at CPL 3, decoded as the in-process trap decodes it (prefixes in any
// order, 0x67 for ESI, EDI and ECX, FS and GS bases for the source of OUTS). A string one
// moves its elements one by one, each recorded; at an element the guest cannot reach it stops
// with the elements before it done and the registers past them.
bool GuestMachine::EmulatePort(kvm_regs& Registers, const uint8_t* Bytes, size_t Count,
                               GuestExits& Exits) {
  const std::optional<DecodedInstruction> Decoded =
      DecodeTrappedInstruction(std::span<const uint8_t>(Bytes, Count));
  if (!Decoded.has_value()) {
    return false;
  }
  const uint8_t Opcode = Decoded->Opcode;
  const bool Immediate = Opcode >= 0xE4 && Opcode <= 0xE7;
  const bool String = Opcode >= 0x6C && Opcode <= 0x6F;
  if (!Immediate && !String && !(Opcode >= 0xEC && Opcode <= 0xEF)) {
    return false;
  }
  GuestPortAccess Access;
  Access.Port = Immediate ? Decoded->Immediate8() : static_cast<uint16_t>(Registers.rdx);
  Access.IsRead = (Opcode & 2) == 0;
  Access.Width = Decoded->Form->OperandBits;
  Access.Rip = Registers.rip;
  const size_t Size = Access.Width / 8U;
  const uint64_t Mask = Access.Width == 32 ? 0xFFFFFFFFULL : (uint64_t{1} << Access.Width) - 1;
  if (!String) {
    Access.Value = static_cast<uint32_t>(Registers.rax & Mask);
    const uint32_t Answer = Exits.OnPort(Access);
    if (Access.IsRead) {
      Registers.rax = Access.Width == 32 ? Answer : (Registers.rax & ~Mask) | (Answer & Mask);
    }
    Registers.rip += Decoded->Length();
    return true;
  }
  const uint64_t AddressMask = Decoded->AddressMask();
  const bool Down = (Registers.rflags & 0x400) != 0;
  uint64_t Base = 0;
  if (!Access.IsRead && (Decoded->UsesFsBase() || Decoded->UsesGsBase())) {
    const kvm_sregs System = Vm_->SystemRegisters();
    Base = Decoded->UsesFsBase() ? System.fs.base : System.gs.base;
  }
  __u64& Pointer = Access.IsRead ? Registers.rdi : Registers.rsi;
  uint64_t Elements = Decoded->Repeat ? Registers.rcx & AddressMask : 1;
  for (; Elements > 0; --Elements) {
    const uint64_t Offset = Pointer & AddressMask;
    const uint64_t At = Base + Offset;
    if (Access.IsRead) {
      if (!GuestMaps(At, Size) && !ReachesStepped(At, Size, true, Registers.rip, Exits)) {
        PortMemoryFault_.emplace(FirstAbsentByte(At, Size), true);
        return false;
      }
      const uint32_t Answer = Exits.OnPort(Access);
      if (!Memory_.Write(At, &Answer, Size)) {
        PortMemoryFault_.emplace(At, true);
        return false;
      }
    } else {
      Access.Value = 0;
      if ((!GuestMaps(At, Size) && !ReachesStepped(At, Size, false, Registers.rip, Exits)) ||
          !Memory_.Read(At, &Access.Value, Size)) {
        PortMemoryFault_.emplace(FirstAbsentByte(At, Size), false);
        return false;
      }
      Exits.OnPort(Access);
    }
    Pointer = (Down ? Offset - Size : Offset + Size) & AddressMask;
    if (Decoded->Repeat) {
      Registers.rcx = ((Registers.rcx & AddressMask) - 1) & AddressMask;
    }
    Access.SameInstruction = true;
  }
  Registers.rip += Decoded->Length();
  return true;
}

bool GuestMachine::EmulatePrivileged(kvm_regs& Registers, GuestExits& Exits) {
  uint8_t Bytes[15];
  size_t Count = 0;
  while (Count < sizeof(Bytes) && Memory_.Read(Registers.rip + Count, &Bytes[Count], 1)) {
    ++Count;
  }
  PortMemoryFault_.reset();
  if (EmulatePort(Registers, Bytes, Count, Exits)) {
    return true;
  }
  if (PortMemoryFault_.has_value()) {
    // Never the host's decoder: it would read host memory the guest cannot reach.
    return false;
  }
  // RDMSR and WRMSR reach the host's MSR model as the MSR filter's exits do at CPL 0.
  if (Count >= 2 && Bytes[0] == 0x0F && (Bytes[1] == 0x32 || Bytes[1] == 0x30)) {
    const auto Index = static_cast<uint32_t>(Registers.rcx);
    if (Bytes[1] == 0x30) {
      const uint64_t Value = (Registers.rdx << 32) | (Registers.rax & 0xFFFFFFFF);
      if (!Exits.OnWriteMsr(Index, Value, Registers.rip)) {
        return false;
      }
    } else {
      const std::optional<uint64_t> Value = Exits.OnReadMsr(Index, Registers.rip);
      if (!Value.has_value()) {
        return false;
      }
      Registers.rax = *Value & 0xFFFFFFFF;
      Registers.rdx = *Value >> 32;
    }
    Registers.rip += 2;
    return true;
  }
  std::optional<DecodedInstruction> Decoded =
      DecodeTrappedInstruction(std::span<const uint8_t>(Bytes, Count));
  if (!Decoded.has_value() || Decoded->Form->Fault != TrapFault::GeneralProtection) {
    return false;
  }
  Decoded->Address = Registers.rip;
  __u64* const General[GeneralRegisterCount] = {
      &Registers.rax, &Registers.rcx, &Registers.rdx, &Registers.rbx,
      &Registers.rsp, &Registers.rbp, &Registers.rsi, &Registers.rdi,
      &Registers.r8,  &Registers.r9,  &Registers.r10, &Registers.r11,
      &Registers.r12, &Registers.r13, &Registers.r14, &Registers.r15};
  TrapRegisters Trap;
  for (size_t Index = 0; Index < GeneralRegisterCount; ++Index) {
    Trap.General[Index] = *General[Index];
  }
  Trap.Rip = Registers.rip + Decoded->Length();
  if (Decoded->Form->Emulate(*Decoded, Trap, Exits.Cpu()).Fault != nullptr) {
    return false;
  }
  for (size_t Index = 0; Index < GeneralRegisterCount; ++Index) {
    *General[Index] = Trap.General[Index];
  }
  Registers.rip = Trap.Rip;
  return true;
}

namespace {

constexpr uint64_t Cr0Emulation = 0x4;
constexpr uint64_t Cr0TaskSwitched = 0x8;
constexpr uint64_t Cr0WriteProtect = 0x10000;
constexpr uint64_t Cr4Osfxsr = 0x200;
constexpr uint64_t Cr4Smep = 0x100000;
constexpr uint64_t Cr4Smap = 0x200000;
constexpr uint64_t EferNoExecute = 0x800;
constexpr unsigned InvalidOpcodeVector = 6;
constexpr unsigned DeviceNotAvailableVector = 7;
constexpr size_t MaxInstructionLength = 15;

bool Canonical(uint64_t Address) {
  const auto Signed = static_cast<int64_t>(Address);
  return (Signed >> 47) == 0 || (Signed >> 47) == -1;
}

}  // namespace

GuestMachine::VectorOutcome GuestMachine::EmulateVector(GuestExits& Exits,
                                                        GuestCallResult& Result) {
  kvm_regs Registers = Vm_->Registers();
  const kvm_sregs System = Vm_->SystemRegisters();
  const bool Cpl3 = (System.cs.selector & 3) == 3;
  const bool NoExecute = (System.efer & EferNoExecute) != 0;
  GuestException Exception;
  Exception.Rip = Registers.rip;
  Exception.Rsp = Registers.rsp;
  Exception.Rflags = Registers.rflags;
  Exception.Cr2 = System.cr2;
  const auto Raise = [&](unsigned Vector, uint64_t ErrorCode) {
    Exception.Vector = Vector;
    Exception.ErrorCode = ErrorCode;
    StopAt(Exception, Registers, Exits, Result);
    return VectorOutcome::Ended;
  };
  // Where Virtual's Size bytes (within one page) lie, as the access of the guest's own would
  // find them; a page-fault error code when it would fault.
  struct Place {
    uint64_t Physical = 0;
    uint64_t FaultCode = 0;
    bool Faults = false;
  };
  const auto Locate = [&](uint64_t Virtual, bool Write, bool Fetch) {
    Place Found;
    const std::optional<GuestMemory::Translation> Page = Memory_.Translate(System.cr3, Virtual);
    const uint64_t Code = (Write ? PageFaultWrite : 0) | (Cpl3 ? PageFaultUser : 0) |
                          (Fetch && NoExecute ? PageFaultFetch : 0);
    if (!Page.has_value()) {
      Found.Faults = true;
      Found.FaultCode = Code;
      return Found;
    }
    const bool Denied =
        (Cpl3 && !Page->User) ||
        (Write && !Page->Writable && (Cpl3 || (System.cr0 & Cr0WriteProtect) != 0)) ||
        (Fetch && NoExecute && !Page->Executable) ||
        // SMAP: supervisor data accesses of user pages fault unless RFLAGS.AC allows them.
        (!Cpl3 && !Fetch && Page->User && (System.cr4 & Cr4Smap) != 0 &&
         (Registers.rflags & RflagsAlignmentCheck) == 0) ||
        // SMEP: no supervisor fetch from a user page.
        (!Cpl3 && Fetch && Page->User && (System.cr4 & Cr4Smep) != 0);
    Found.Faults = Denied;
    Found.FaultCode = Code | PageFaultPresent;
    Found.Physical = Page->Physical;
    return Found;
  };
  // The instruction's bytes as the guest fetches them, up to the first it cannot.
  uint8_t Bytes[MaxInstructionLength];
  size_t Count = 0;
  while (Count < sizeof(Bytes)) {
    const Place Byte = Locate(Registers.rip + Count, false, true);
    if (Byte.Faults || !Memory_.AccessPhysical(Byte.Physical, &Bytes[Count], 1, false)) {
      break;
    }
    ++Count;
  }
  const std::optional<VectorInstruction> Instruction =
      DecodeVectorInstruction(std::span<const uint8_t>(Bytes, Count));
  if (!Instruction.has_value()) {
    return VectorOutcome::Refused;
  }
  if ((System.cr0 & Cr0Emulation) != 0 || (System.cr4 & Cr4Osfxsr) == 0) {
    return Raise(InvalidOpcodeVector, 0);
  }
  if ((System.cr0 & Cr0TaskSwitched) != 0) {
    return Raise(DeviceNotAvailableVector, 0);
  }
  const uint64_t General[GeneralRegisterCount] = {
      Registers.rax, Registers.rcx, Registers.rdx, Registers.rbx, Registers.rsp, Registers.rbp,
      Registers.rsi, Registers.rdi, Registers.r8,  Registers.r9,  Registers.r10, Registers.r11,
      Registers.r12, Registers.r13, Registers.r14, Registers.r15};
  const uint64_t Address = VectorOperandAddress(*Instruction, General, Registers.rip);
  const size_t Size = Instruction->AccessSize();
  const bool Write = Instruction->Writes();
  if (!Canonical(Address) || !Canonical(Address + Size - 1) ||
      (Instruction->Aligned && Address % 16 != 0)) {
    return Raise(GeneralProtectionVector, 0);
  }
  // Both pages of an access that crosses one are checked before a byte moves.
  struct Piece {
    uint64_t Virtual;
    uint64_t Physical;
    size_t Size;
  };
  Piece Pieces[2] = {};
  size_t PieceCount = 0;
  for (uint64_t At = Address; At != Address + Size;) {
    const size_t Here = std::min<uint64_t>(Address + Size - At, GuestPageSize - At % GuestPageSize);
    Place Where = Locate(At, Write, false);
    if (const GuestRegion* Stepped = Memory_.SteppedRegionAt(At);
        Where.Faults && (Where.FaultCode & PageFaultPresent) == 0 && Stepped != nullptr &&
        IsStepped(At)) {
      // A stepped page: the host's access is the one instruction's, told as such.
      Exits.OnSteppedAccess(Registers.rip, At, Here, Write);
      Where = Place{Stepped->Physical + (At - Stepped->Virtual), 0, false};
    }
    if (Where.Faults) {
      Exception.Cr2 = At;
      return Raise(PageFaultVector, Where.FaultCode);
    }
    Pieces[PieceCount++] = Piece{At, Where.Physical, Here};
    At += Here;
  }
  kvm_fpu Fpu = Vm_->Fpu();
  uint8_t Data[16] = {};
  if (Write) {
    VectorStoreBytes(*Instruction, Fpu, Data);
  }
  size_t Done = 0;
  for (size_t Index = 0; Index < PieceCount; ++Index) {
    const Piece& Each = Pieces[Index];
    if (!Memory_.AccessPhysical(Each.Physical, Data + Done, Each.Size, Write)) {
      if (Each.Physical - BridgePhysical < GuestPageSize) {
        // The bridge page, as a native access of image code finds it: a page fault there.
        Exception.Cr2 = BridgeAddress + (Each.Physical - BridgePhysical);
        return Raise(PageFaultVector, (Write ? PageFaultWrite : 0) | (Cpl3 ? PageFaultUser : 0));
      }
      Result.Detail = std::string(Write ? "a write" : "a read") + " of guest-physical " +
                      HexText(Each.Physical) + ", which the phase takes away or keeps read-only";
      Finish(Result, GuestStop::Failed);
      return VectorOutcome::Ended;
    }
    Done += Each.Size;
  }
  if (!Write) {
    if (!VectorLoadBytes(*Instruction, Data, Fpu)) {
      return Raise(GeneralProtectionVector, 0);
    }
    Vm_->SetFpu(Fpu);
  }
  Registers.rip += Instruction->Length;
  Vm_->SetRegisters(Registers);
  return VectorOutcome::Resumed;
}

void GuestMachine::NameInterrupted(kvm_regs& Registers) const {
  if (!IsSystemAddress(Registers.rip)) {
    return;
  }
  // Inside an exception stub the processor's frame at IST1's top holds what it interrupted;
  // a frame naming the guest's own pages (or none) leaves the last image RIP an exit showed.
  uint64_t Frame[5] = {};  // RIP, CS, RFLAGS, RSP, SS
  const bool InStub = Registers.rip - ExceptionStubAddress < GuestPageSize;
  if (InStub && Memory_.Read(ExceptionStackTop - sizeof(Frame), Frame, sizeof(Frame)) &&
      !IsSystemAddress(Frame[0])) {
    Registers.rip = Frame[0];
    Registers.rflags = Frame[2];
    Registers.rsp = Frame[3];
    return;
  }
  Registers.rip = LastImageRip_;
}

void GuestMachine::Finish(GuestCallResult& Result, GuestStop Stop) {
  Result.Stop = Stop;
  Vm_->CompletePendingExit();
  AlignmentStep_ = false;
  CloseStep();
  // No stub returns now: whatever changed is reloaded.
  Flush_.clear();
  Memory_.Publish();
  Result.Registers = Vm_->Registers();
  Result.SystemRegisters = Vm_->SystemRegisters();
  Result.Fpu = Vm_->Fpu();
}

void GuestMachine::ArmWatchdog(std::chrono::milliseconds Timeout) {
  Expired_.store(false, std::memory_order_release);
  // The kick has to reach the thread that is inside KVM_RUN, which is the caller's. It is stored
  // before the deadline is set under the lock, so the watchdog sees it with the deadline.
  CpuThread_ = pthread_self();
  {
    std::lock_guard<std::mutex> Hold(WatchdogLock_);
    // A timeout of zero or less means no limit.
    if (Timeout.count() > 0) {
      Deadline_ = std::chrono::steady_clock::now() + Timeout;
    } else {
      Deadline_.reset();
    }
  }
  WatchdogWake_.notify_all();
}

// Under the lock the watchdog cannot be in the middle of a kick, and without a deadline it starts
// no new one. Clearing immediate_exit then lets the next call enter the guest.
void GuestMachine::DisarmWatchdog() {
  std::lock_guard<std::mutex> Hold(WatchdogLock_);
  Deadline_.reset();
  __atomic_store_n(&Vm_->Run().immediate_exit, 0, __ATOMIC_RELEASE);
}

void GuestMachine::WatchdogLoop() {
  std::unique_lock<std::mutex> Hold(WatchdogLock_);
  while (!WatchdogQuit_) {
    // Each wait is followed by a fresh look at the quit flag and the deadline, so a spurious
    // wake-up does no harm.
    if (!Deadline_.has_value()) {
      WatchdogWake_.wait(Hold);
      continue;
    }
    if (std::chrono::steady_clock::now() < *Deadline_) {
      WatchdogWake_.wait_until(Hold, *Deadline_);
      continue;
    }
    // Past the deadline and still armed: stop the vCPU, and keep kicking until disarmed.
    Expired_.store(true, std::memory_order_release);
    // A signal that lands just before KVM_RUN starts would be lost; with this flag set KVM_RUN
    // returns at once, so the two together cover both cases.
    __atomic_store_n(&Vm_->Run().immediate_exit, 1, __ATOMIC_RELEASE);
    pthread_kill(CpuThread_, KickSignal);
    WatchdogWake_.wait_for(Hold, KickInterval);
  }
}

// Builds a whole machine once, calibration included, and keeps the outcome for the life of the
// process. An empty optional means KVM can be used.
std::optional<std::string> KvmUnavailableReason() {
  static const std::optional<std::string> Reason = []() -> std::optional<std::string> {
    std::string Error;
    if (GuestMachine::Create(Error) == nullptr) {
      return Error;
    }
    return std::nullopt;
  }();
  return Reason;
}

}  // namespace smmsim::kvm

/*
 * Runs guest routines on a KVM vCPU, one call at a time, and turns their VM exits into calls on a
 * GuestExits object. Setup maps the system pages, starts the watchdog thread and makes trial calls
 * to learn where RIP stands at an exit and which privilege level works. A call then loads the
 * registers and loops: enter the guest, sort the exit, answer it, resume, until one exit ends the
 * call and the final state is read back. Exceptions arrive as port writes and resume through the
 * stub's IRETQ; returns and service calls arrive as writes to the bridge page.
 */
#include "sim/kvm/GuestMachine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>

#include "sim/IoTrap.h"

namespace smmsim::kvm {

namespace {

// Descriptors, stubs, boot-time stubs, two of exception stack, the bridge page (an address
// only: the guest's tables map it to physical memory no slot holds).
constexpr size_t SystemPages = 6;
// A bridge write exits with this address plus the offset in the page: 0xC0000003 is offset 3,
// which OnBridgeWrite takes as service 2 of the stub page.
constexpr uint64_t BridgePhysical = 0xC0000000;
constexpr uint64_t RflagsTrap = 0x100;
// Bit 1 of RFLAGS is fixed at one on x86, so even an otherwise empty flags value carries it.
constexpr uint64_t RflagsReserved = 0x2;
constexpr int KickSignal = SIGUSR2;
constexpr unsigned GeneralProtectionVector = 13;
constexpr unsigned DebugVector = 1;
constexpr unsigned PageFaultVector = 14;
// Bits of the error code the processor pushes for #PF: bit 1 for a write, bit 2 for an access from
// CPL 3. Bit 0 stays clear when the page is absent.
constexpr uint64_t PageFaultWrite = 2;
constexpr uint64_t PageFaultUser = 4;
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

// A system page has the same address in the guest as in the host, so one value serves for both.
uint64_t PageAddress(const uint8_t* Pages, size_t Index) {
  return reinterpret_cast<uintptr_t>(Pages) + Index * GuestPageSize;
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

// The order matters: the regions and tables must exist before Calibrate can run guest code, and
// the thread must come after Vm_, whose run structure it writes to.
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
  // Stored only after the MAP_FAILED check, since the destructor unmaps whatever is not null and
  // MAP_FAILED is not null.
  System_ = static_cast<uint8_t*>(Mapping);
  DescriptorPage_ = PageAddress(System_, 0);
  StubPage_ = PageAddress(System_, 1);
  BootStubPage_ = PageAddress(System_, 2);
  // The stack takes pages 3 and 4 and grows down, so its top is the first byte past them. That is
  // also where the bridge page starts, but a push lowers RSP first and so lands in page 4.
  ExceptionStackTop_ = PageAddress(System_, 5);
  BridgePage_ = PageAddress(System_, 5);
  BuildDescriptorPage(System_, DescriptorPage_, StubPage_, ExceptionStackTop_);
  BuildStubPage(System_ + GuestPageSize, StubPage_, BridgePage_);
  BuildServicePage(System_ + 2 * GuestPageSize, BootStubPage_, BridgePage_);
  const GuestPageAccess ReadOnly{true, false, false};
  const GuestPageAccess Code{true, false, true};
  const GuestPageAccess Data{true, true, false};
  // The stubs, tables and exception stack are present in every phase because an exception can come
  // in any of them. The boot-time stubs belong to the entry phase alone.
  if (!Memory_.AddRegion("descriptor tables", DescriptorPage_, System_, GuestPageSize, EveryPhase,
                         ReadOnly, Error) ||
      !Memory_.AddRegion("stub page", StubPage_, System_ + GuestPageSize, GuestPageSize, EveryPhase,
                         Code, Error) ||
      !Memory_.AddRegion("boot-time service stubs", BootStubPage_, System_ + 2 * GuestPageSize,
                         GuestPageSize, EntryPhase, Code, Error) ||
      !Memory_.AddRegion("exception stack", PageAddress(System_, 3), System_ + 3 * GuestPageSize,
                         2 * GuestPageSize, EveryPhase, Data, Error)) {
    return false;
  }
  Memory_.MapUnbacked(BridgePage_, BridgePhysical);
  InstallKickHandler();
  // Started after the kick handler is installed and before Calibrate, whose calls already arm the
  // watchdog.
  Watchdog_ = std::thread([this] { WatchdogLoop(); });
  return Calibrate(Error);
}

// Some kernels (a software hypervisor that emulates the instruction) leave RIP past a port or
// MSR instruction at its exit, others on it; a call of the return stub itself tells which.
bool GuestMachine::Calibrate(std::string& Error) {
  // The probes need no answers, so an exception ends the trial call and an MSR access is refused.
  class NoExits : public GuestExits {
    uint32_t OnPort(const GuestPortAccess&) override { return 0; }
    uint64_t OnService(bool, size_t, const kvm_regs&) override { return 0; }
    std::optional<uint64_t> OnReadMsr(uint32_t, uint64_t) override { return std::nullopt; }
    bool OnWriteMsr(uint32_t, uint64_t, uint64_t) override { return false; }
    ExceptionAction OnException(const GuestException&) override { return ExceptionAction::Stop; }
  } Exits;
  // The probes borrow the exception stack, as no other stack is mapped yet. CR0 turns on
  // protection and paging; CR4 turns on PAE, which long mode needs, and the OSFXSR and OSXMMEXCPT
  // bits that SSE needs.
  GuestCallSetup Setup;
  Setup.Routine = StubPage_ + PortProbeOffset;
  Setup.StackTop = ExceptionStackTop_;
  Setup.Cr0 = 0x80050033;
  Setup.Cr4 = 0x620;
  GuestCallResult Result = Call(Setup, Exits);
  // OnStub records RIP as it was at the exit, before the exit is completed. An unchanged 0x310
  // means the kernel leaves RIP on the instruction; 0x312, past the two-byte OUT, means it has
  // moved on.
  RipPastInstruction_ = ReturnRip_ != StubPage_ + PortProbeOffset;
  Setup.Routine = StubPage_ + SseProbeOffset;
  Result = Call(Setup, Exits);
  // Failed is the stop for an exit the loop cannot handle, such as an instruction the hypervisor
  // cannot emulate. The probe is then tried once more at CPL 3, and User_ stays set for all later
  // calls.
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

// Service 3 has its stub at 0x430 of the stub page (0x400 + 3 * 16), or at 0x30 of the boot-time
// page, which has no other stubs in front.
uint64_t GuestMachine::ServiceStub(bool BootTime, size_t Index) const {
  return BootTime ? BootStubPage_ + Index * StubSize
                  : StubPage_ + ServiceStubOffset + Index * StubSize;
}

// The subtraction is unsigned: an address below the page wraps to a huge value, so one comparison
// checks both ends.
bool GuestMachine::IsStubAddress(uint64_t Address) const {
  return Address - StubPage_ < GuestPageSize;
}

bool GuestMachine::IsBootStubAddress(uint64_t Address) const {
  return Address - BootStubPage_ < GuestPageSize;
}

// The 32 exception stubs of 16 bytes fill the stub page up to 0x200. From there on lie the return
// stub, the probes and the service stubs, and the whole boot-time page counts too.
bool GuestMachine::IsBridgeStub(uint64_t Address) const {
  return IsBootStubAddress(Address) ||
         (IsStubAddress(Address) && Address - StubPage_ >= ReturnStubOffset);
}

void GuestMachine::FlushTlb() {
  // Loading the system registers again drops every translation the guest cached.
  Memory_.Publish();
  Vm_->SetSystemRegisters(Vm_->SystemRegisters());
}

// Puts the vCPU in the state of a routine just called under the Microsoft x64 convention. The
// phase is entered first because the root table and the stack write below depend on it.
void GuestMachine::Prepare(const GuestCallSetup& Setup) {
  Memory_.EnterPhase(Setup.Phase, Setup.Hidden);
  Memory_.Publish();
  kvm_sregs System = Vm_->SystemRegisters();
  SetLongMode(System, DescriptorPage_, Memory_.RootTable(), Setup.Cr0, Setup.Cr4, User_);
  Vm_->SetSystemRegisters(System);

  kvm_regs Registers{};
  Registers.rip = Setup.Routine;
  // Room for the return address and the 32 bytes of home space the callee may use. With StackTop
  // 0x9000, RSP is 0x8FD8 and the home space runs from 0x8FE0; RSP is 8 off a 16-byte boundary, as
  // the convention has it at entry.
  Registers.rsp = Setup.StackTop - 40;
  Registers.rflags = RflagsReserved;
  Registers.rcx = Setup.Arguments[0];
  Registers.rdx = Setup.Arguments[1];
  Registers.r8 = Setup.Arguments[2];
  Registers.r9 = Setup.Arguments[3];
  // The order of CalleeSaved is fixed here: RBX, RBP, RDI, RSI, then R12 to R15. Registers not
  // named start at zero.
  Registers.rbx = Setup.CalleeSaved[0];
  Registers.rbp = Setup.CalleeSaved[1];
  Registers.rdi = Setup.CalleeSaved[2];
  Registers.rsi = Setup.CalleeSaved[3];
  Registers.r12 = Setup.CalleeSaved[4];
  Registers.r13 = Setup.CalleeSaved[5];
  Registers.r14 = Setup.CalleeSaved[6];
  Registers.r15 = Setup.CalleeSaved[7];
  // The routine's own RET leads to the return stub, whose store to offset 0 of the bridge page
  // ends the call.
  const uint64_t Return = ReturnStub();
  Memory_.Write(Registers.rsp, &Return, sizeof(Return));
  Vm_->SetRegisters(Registers);

  kvm_fpu Fpu = Vm_->Fpu();
  // Setup.Xmm[0] goes to XMM6, the first XMM register a callee must preserve in this convention.
  for (size_t Index = 0; Index < Setup.Xmm.size(); ++Index) {
    std::memcpy(Fpu.xmm[6 + Index], Setup.Xmm[Index].data(), 16);
  }
  Fpu.mxcsr = Setup.Mxcsr;
  Fpu.fcw = Setup.FpuControl;
  // Clear status and tag words give an empty x87 stack with no exception pending, whatever the
  // last call left.
  Fpu.fsw = 0;
  Fpu.ftwx = 0;
  Vm_->SetFpu(Fpu);
  Stepping_ = false;
}

// Every way out of the loop goes through Finish, which fills the result, and then through
// DisarmWatchdog. A handler that returns true has already called Finish.
GuestCallResult GuestMachine::Call(const GuestCallSetup& Setup, GuestExits& Exits) {
  GuestCallResult Result;
  Prepare(Setup);
  ArmWatchdog(Setup.Timeout);
  for (;;) {
    // Tested before each entry: a kick makes Enter return without an exit, and the next pass then
    // ends the call here. A deadline that passes during a callback is noticed here too.
    if (Expired_.load(std::memory_order_acquire)) {
      Finish(Result, GuestStop::TimedOut);
      break;
    }
    if (!Vm_->Enter()) {
      continue;
    }
    const kvm_run& Run = Vm_->Run();
    if (Run.exit_reason == KVM_EXIT_IO) {
      if (Run.io.port == BridgePort && Run.io.direction == KVM_EXIT_IO_OUT && Run.io.size == 1 &&
          Run.io.count == 1) {
        const kvm_regs Registers = Vm_->Registers();
        // RIP decides whose OUT this is. The same port written by image code falls through to
        // OnPortExit.
        if (IsStubAddress(Registers.rip) || IsBootStubAddress(Registers.rip)) {
          if (OnBridge(Registers, Exits, Result)) {
            break;
          }
          continue;
        }
      }
      OnPortExit(Exits);
    } else if (Run.exit_reason == KVM_EXIT_MMIO) {
      if (OnBridgeWrite(Exits, Result)) {
        break;
      }
    } else if (Run.exit_reason == KVM_EXIT_X86_RDMSR || Run.exit_reason == KVM_EXIT_X86_WRMSR) {
      OnMsrExit(Exits, Run.exit_reason == KVM_EXIT_X86_WRMSR);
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
        // Replaces the general text set above, because this suberror has a plain meaning for the
        // reader.
        Result.Detail = Run.internal.suberror == KVM_INTERNAL_ERROR_EMULATION
                            ? "the hypervisor could not emulate the instruction"
                            : "KVM internal error " + std::to_string(Run.internal.suberror);
      }
      Finish(Result, GuestStop::Failed);
      break;
    }
  }
  DisarmWatchdog();
  return Result;
}

// Returns true when the call is over and Result is filled, false when the guest is ready to be
// entered again.
bool GuestMachine::OnBridge(const kvm_regs& Registers, GuestExits& Exits, GuestCallResult& Result) {
  if (IsBridgeStub(Registers.rip)) {
    return OnStub(Registers, Exits, Result, false);
  }
  // From the stack pointer up: vector, error code, RIP, CS, RFLAGS, RSP, SS. The first two come
  // from the stub, or the error code from the processor, and the rest from the processor.
  uint64_t Frame[7] = {};
  if (!Memory_.Read(Registers.rsp, Frame, sizeof(Frame))) {
    Result.Detail = "an exception stub ran without its frame";
    Finish(Result, GuestStop::Failed);
    return true;
  }
  GuestException Exception;
  Exception.Vector = static_cast<unsigned>(Frame[0]);
  Exception.ErrorCode = Frame[1];
  Exception.Rip = Frame[2];
  Exception.Rflags = Frame[4];
  Exception.Rsp = Frame[5];
  // CR2 keeps the address of the last page fault, so for other vectors it says nothing about this
  // exception.
  Exception.Cr2 = Vm_->SystemRegisters().cr2;
  Exception.WhileStepping = Stepping_;
  // The low two bits of the pushed CS are the privilege level of the interrupted code.
  const bool FromUser = (Frame[3] & 3) == 3;
  // INT1 raises the same #DB, as a trap after its one byte (0xF1), with TF clear: that is
  // an exception of the image's, not a step. A step with TF clear follows only the POPF or
  // IRET that cleared it.
  uint8_t Previous = 0;
  const bool Int1 = Exception.Vector == DebugVector && (Exception.Rflags & RflagsTrap) == 0 &&
                    Memory_.Read(Exception.Rip - 1, &Previous, 1) && Previous == 0xF1;
  if (Exception.Vector == DebugVector && !Stepping_ && !Int1) {
    // The image's own trap flag: it goes on instruction by instruction, and a trap at a stub
    // means the routine returned (or called a service) with TF set.
    kvm_regs Traced = Registers;
    Traced.rip = Exception.Rip;
    Traced.rsp = Exception.Rsp;
    Traced.rflags = Exception.Rflags;
    if (IsBridgeStub(Traced.rip)) {
      // The trap came before the stub's store ran, so the stub's work is done here. The guest
      // still stands in the exception stub and has to leave it through IRETQ, hence the true.
      return OnStub(Traced, Exits, Result, true);
    }
    ReturnFromException(Traced, false);
    return false;
  }
  if (Exception.Vector == DebugVector && Stepping_ && !Int1) {
    // The instruction let through ran: its pages go again.
    Stepping_ = false;
    Memory_.RestoreTemporary();
    Memory_.Publish();
    kvm_regs After = Registers;
    After.rip = Exception.Rip;
    After.rsp = Exception.Rsp;
    // TF goes out of the saved flags, and Stepping_ had to be cleared first: ReturnFromException
    // sets TF again while it is true.
    After.rflags = Exception.Rflags & ~RflagsTrap;
    ReturnFromException(After, false);
    return false;
  }
  // The registers the interrupted code had: the stubs push, but change no register.
  kvm_regs Interrupted = Registers;
  Interrupted.rip = Exception.Rip;
  Interrupted.rsp = Exception.Rsp;
  Interrupted.rflags = Exception.Rflags & ~RflagsTrap;
  Exception.Registers = Interrupted;
  // A privileged instruction at CPL 3 raises #GP with error code 0. When calls run there, the host
  // carries the instruction out, so the image behaves as it would at CPL 0.
  if (FromUser && Exception.Vector == GeneralProtectionVector && Exception.ErrorCode == 0) {
    if (IsBridgeStub(Interrupted.rip)) {
      return OnStub(Interrupted, Exits, Result, true);
    }
    if (EmulatePrivileged(Interrupted, Exits)) {
      ReturnFromException(Interrupted, false);
      return false;
    }
    if (PortMemoryFault_.has_value()) {
      // The element whose memory the phase does not map faults there, as the processor's
      // access would; the elements before it were done. The handler stops at it.
      Exception.Vector = PageFaultVector;
      // Gives 4 for a read by OUTS and 6 for a write by INS, both with the present bit clear.
      Exception.ErrorCode = PageFaultUser | (PortMemoryFault_->second ? PageFaultWrite : 0);
      Exception.Cr2 = PortMemoryFault_->first;
      // Copied again because the emulation has moved RCX and RSI or RDI past the elements already
      // done.
      Exception.Registers = Interrupted;
      Exits.OnException(Exception);
      Result.Exception = Exception;
      Finish(Result, GuestStop::Exception);
      // Has to follow Finish, which stores the vCPU's own registers, and those are still the
      // exception stub's.
      Result.Registers = Interrupted;
      return true;
    }
  }
  if (Exits.OnException(Exception) == ExceptionAction::Stop) {
    Result.Exception = Exception;
    Finish(Result, GuestStop::Exception);
    Result.Registers = Interrupted;
    return true;
  }
  // The handler let the access through: the page is mapped, for writing if bit 1 of the error code
  // is set, and the instruction runs again under TF. Its #DB comes back to the stepping branch
  // above, which takes the page away.
  Memory_.MapTemporarily(Exception.Cr2, (Exception.ErrorCode & 2) != 0);
  Memory_.Publish();
  ReturnFromException(Interrupted, true);
  return false;
}

bool GuestMachine::OnBridgeWrite(GuestExits& Exits, GuestCallResult& Result) {
  const kvm_run& Run = Vm_->Run();
  // An address below the bridge page wraps to a large offset and fails the range check below.
  const uint64_t Offset = Run.mmio.phys_addr - BridgePhysical;
  const bool Write = Run.mmio.is_write != 0;
  // KVM finishes an MMIO instruction on the next KVM_RUN. The exit's fields are therefore copied
  // first, and RIP is read afterwards, when it stands past the six-byte store.
  Vm_->CompletePendingExit();
  kvm_regs Registers = Vm_->Registers();
  constexpr uint64_t StubStoreLength = 6;
  const uint64_t Store = Registers.rip - StubStoreLength;
  // Only a stub's own store is the bridge; anything else there reads as nothing.
  if (!Write || Offset >= GuestPageSize || !(IsStubAddress(Store) || IsBootStubAddress(Store))) {
    return false;
  }
  if (Offset == 0) {
    ReturnRip_ = Registers.rip;
    Finish(Result, GuestStop::Returned);
    return true;
  }
  // Offset 5 is service 4 of the stub page, offset 0x805 is boot-time service 5. The ranges cannot
  // meet: the stub page holds 192 service stubs, so its offsets end at 192, well below 0x800.
  const bool BootTime = Offset >= BootServiceBridge;
  const size_t Index = BootTime ? Offset - BootServiceBridge : Offset - 1;
  const uint64_t Value = Exits.OnService(BootTime, Index, Registers);
  uint64_t ReturnAddress = 0;
  if (!Memory_.Read(Registers.rsp, &ReturnAddress, sizeof(ReturnAddress))) {
    Result.Detail = "a service stub was reached without a return address on the stack";
    Finish(Result, GuestStop::Failed);
    return true;
  }
  // Does the work of the stub's RET: the result in RAX, the return address into RIP and its eight
  // bytes off the stack.
  Registers.rax = Value;
  Registers.rip = ReturnAddress;
  Registers.rsp += 8;
  // A step still open needs TF, since its #DB is what takes the temporary pages back.
  if (Stepping_) {
    Registers.rflags |= RflagsTrap;
  }
  Vm_->SetRegisters(Registers);
  return false;
}

// Registers describes the code that reached the stub, which after an exception is not what the
// vCPU holds. FromException tells which way back to take.
bool GuestMachine::OnStub(const kvm_regs& Registers, GuestExits& Exits, GuestCallResult& Result,
                          bool FromException) {
  const bool BootTime = IsBootStubAddress(Registers.rip);
  if (!BootTime && Registers.rip - StubPage_ < ServiceStubOffset) {
    ReturnRip_ = Registers.rip;
    Finish(Result, GuestStop::Returned);
    // After an exception these three are the exception stub's in the vCPU. The others need no
    // change, as the stubs alter no other register.
    Result.Registers.rip = Registers.rip;
    Result.Registers.rsp = Registers.rsp;
    Result.Registers.rflags = Registers.rflags;
    return true;
  }
  const uint64_t Page = BootTime ? BootStubPage_ : StubPage_ + ServiceStubOffset;
  // Any address within a stub's 16 bytes names the same service: offset 0x437 gives (0x437 -
  // 0x400) / 16 = 3.
  const size_t Index = (Registers.rip - Page) / StubSize;
  const uint64_t Value = Exits.OnService(BootTime, Index, Registers);
  kvm_regs After = Registers;
  uint64_t ReturnAddress = 0;
  if (!Memory_.Read(Registers.rsp, &ReturnAddress, sizeof(ReturnAddress))) {
    Result.Detail = "a service stub was reached without a return address on the stack";
    Finish(Result, GuestStop::Failed);
    return true;
  }
  After.rax = Value;
  After.rip = ReturnAddress;
  After.rsp = Registers.rsp + 8;
  if (FromException) {
    ReturnFromException(After, false);
  } else {
    ResumeAt(After, false);
  }
  return false;
}

// Rewrites the frame on the exception stack and lets the stub's IRETQ load it. The exit is
// completed first, so that the stub goes on after its OUT.
void GuestMachine::ReturnFromException(const kvm_regs& Registers, bool SingleStep) {
  Vm_->CompletePendingExit();
  Stepping_ = Stepping_ || SingleStep;
  kvm_regs Stub = Vm_->Registers();
  uint64_t Frame[3] = {Registers.rip, 0, Registers.rflags | (Stepping_ ? RflagsTrap : 0)};
  // CS is read back and written unchanged, so IRETQ returns to the privilege level that was
  // interrupted. SS at +48 is not touched.
  Memory_.Read(Stub.rsp + 24, &Frame[1], sizeof(Frame[1]));
  const uint64_t Rsp = Registers.rsp;
  Memory_.Write(Stub.rsp + 16, Frame, sizeof(Frame));
  Memory_.Write(Stub.rsp + 40, &Rsp, sizeof(Rsp));
  // The general registers take the interrupted code's values now, including any the host changed.
  // RIP, RSP and RFLAGS stay the stub's until IRETQ replaces them from the frame.
  kvm_regs Resumed = Registers;
  Resumed.rip = Stub.rip;
  Resumed.rsp = Stub.rsp;
  Resumed.rflags = Stub.rflags;
  Vm_->SetRegisters(Resumed);
}

// For a guest that is not inside an exception stub: there is no frame to return through, so the
// registers are set directly.
void GuestMachine::ResumeAt(const kvm_regs& Registers, bool SingleStep) {
  Vm_->CompletePendingExit();
  if (User_) {
    kvm_sregs System = Vm_->SystemRegisters();
    SetCodeLevel(System, true);
    Vm_->SetSystemRegisters(System);
  }
  // One instruction under the trap flag: its #DB comes back through the exception stubs.
  Stepping_ = Stepping_ || SingleStep;
  kvm_regs Resumed = Registers;
  if (Stepping_) {
    Resumed.rflags |= RflagsTrap;
  }
  Vm_->SetRegisters(Resumed);
}

namespace {

// Where the port instruction that ends at After began. Its length depends on its prefixes,
// so the opcode the exit implies is looked for just before After (one byte for the DX and
// string forms, two for the immediate forms), then the prefixes it may carry are taken in.
uint64_t PortInstructionStart(const GuestMemory& Memory, uint64_t After, bool IsRead,
                              unsigned Size) {
  uint8_t Bytes[4] = {};
  // When the bytes cannot be read, or no opcode fits, the address after the instruction is
  // returned as it is.
  if (!Memory.Read(After - sizeof(Bytes), Bytes, sizeof(Bytes))) {
    return After;
  }
  const unsigned Wide = Size == 1 ? 0 : 1;
  // Bit 0 of these opcodes means wider than a byte, bit 1 means output: a four-byte OUT to DX is
  // 0xEC + 2 + 1 = 0xEF.
  const unsigned Direction = IsRead ? 0 : 2;
  const bool String = Bytes[3] == 0x6C + Direction + Wide;
  size_t Start = 0;
  if (String || Bytes[3] == 0xEC + Direction + Wide) {
    Start = 3;
  } else if (Bytes[2] == 0xE4 + Direction + Wide) {
    Start = 2;
  } else {
    return After;
  }
  // For F3 66 6D (REP INSW) Start goes from 3 to 1, and the result is After - 3. With four bytes
  // read, at most three prefixes are found.
  while (Start > 0 && ((Size == 2 && Bytes[Start - 1] == 0x66) ||
                       (String && (Bytes[Start - 1] == 0xF3 || Bytes[Start - 1] == 0xF2)))) {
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
  const uint64_t Rip = ExitInstruction(Vm_->Registers().rip, true, IsRead, Size);
  // The data lies inside the run mapping, element after element: with Size 2, element 2 starts at
  // byte 4. One exit of a repeated string instruction can carry several.
  auto* Data = reinterpret_cast<uint8_t*>(&Run) + Run.io.data_offset;
  for (uint32_t Element = 0; Element < Run.io.count; ++Element) {
    GuestPortAccess Access;
    Access.Port = Run.io.port;
    Access.Width = static_cast<uint8_t>(Size * 8);
    Access.IsRead = IsRead;
    Access.Rip = Rip;
    Access.SameInstruction = Element != 0;
    if (!IsRead) {
      std::memcpy(&Access.Value, Data + size_t{Element} * Size, Size);
    }
    const uint32_t Answer = Exits.OnPort(Access);
    // KVM picks the answers up from here when the vCPU is next entered.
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

// Carries out IN, OUT, INS or OUTS on the registers given. False means either that the bytes are
// no port instruction or, with PortMemoryFault_ set, that an element's memory is not mapped.
bool GuestMachine::EmulatePort(kvm_regs& Registers, const uint8_t* Bytes, size_t Count,
                               GuestExits& Exits) {
  size_t Length = 0;
  bool Operand16 = false;
  bool Repeat = false;
  // Takes in operand-size, address-size, repeat and REX prefixes, four at most.
  while (Length < Count && Length < 4 &&
         (Bytes[Length] == 0x66 || Bytes[Length] == 0x67 || Bytes[Length] == 0xF2 ||
          Bytes[Length] == 0xF3 || (Bytes[Length] & 0xF0) == 0x40)) {
    Operand16 = Operand16 || Bytes[Length] == 0x66;
    Repeat = Repeat || Bytes[Length] == 0xF3 || Bytes[Length] == 0xF2;
    ++Length;
  }
  if (Length >= Count) {
    return false;
  }
  const uint8_t Opcode = Bytes[Length++];
  const bool Immediate = Opcode >= 0xE4 && Opcode <= 0xE7;
  const bool String = Opcode >= 0x6C && Opcode <= 0x6F;
  if (!Immediate && !String && !(Opcode >= 0xEC && Opcode <= 0xEF)) {
    return false;
  }
  if (Immediate && Length >= Count) {
    return false;
  }
  GuestPortAccess Access;
  Access.Port = Immediate ? Bytes[Length++] : static_cast<uint16_t>(Registers.rdx);
  Access.IsRead = (Opcode & 2) == 0;
  Access.Width = static_cast<uint8_t>((Opcode & 1) == 0 ? 8 : Operand16 ? 16 : 32);
  Access.Rip = Registers.rip;
  const size_t Size = Access.Width / 8U;
  const uint64_t Mask = Access.Width == 32 ? 0xFFFFFFFFULL : (uint64_t{1} << Access.Width) - 1;
  if (!String) {
    Access.Value = static_cast<uint32_t>(Registers.rax & Mask);
    const uint32_t Answer = Exits.OnPort(Access);
    if (Access.IsRead) {
      // As on the processor, a 32-bit result clears the upper half of RAX and a narrower one keeps
      // the rest: 0xAB read into AL turns 0x1122 into 0x11AB.
      Registers.rax = Access.Width == 32 ? Answer : (Registers.rax & ~Mask) | (Answer & Mask);
    }
    Registers.rip += Length;
    return true;
  }
  // Bit 10 of RFLAGS is the direction flag; when set, the string runs towards lower addresses.
  const int64_t Step =
      (Registers.rflags & 0x400) != 0 ? -static_cast<int64_t>(Size) : static_cast<int64_t>(Size);
  // A repeat count of zero touches no port and still moves past the instruction.
  uint64_t Elements = Repeat ? Registers.rcx : 1;
  for (; Elements > 0; --Elements) {
    if (Access.IsRead) {
      const uint32_t Answer = Exits.OnPort(Access);
      if (!GuestMaps(Registers.rdi, Size) || !Memory_.Write(Registers.rdi, &Answer, Size)) {
        // RIP stays on the instruction while RCX and the index register count only finished
        // elements, the state a processor leaves at such a fault.
        PortMemoryFault_.emplace(Registers.rdi, true);
        return false;
      }
      Registers.rdi += static_cast<uint64_t>(Step);
    } else {
      Access.Value = 0;
      if (!GuestMaps(Registers.rsi, Size) || !Memory_.Read(Registers.rsi, &Access.Value, Size)) {
        PortMemoryFault_.emplace(Registers.rsi, false);
        return false;
      }
      Exits.OnPort(Access);
      Registers.rsi += static_cast<uint64_t>(Step);
    }
    if (Repeat) {
      --Registers.rcx;
    }
    Access.SameInstruction = true;
  }
  Registers.rip += Length;
  return true;
}

bool GuestMachine::EmulatePrivileged(kvm_regs& Registers, GuestExits& Exits) {
  uint8_t Bytes[15];
  size_t Count = 0;
  // Read byte by byte, up to the longest x86 instruction, so that a short one at the end of mapped
  // memory still yields its bytes.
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
      // The value is split over EDX and EAX: RDX 1 and RAX 2 make 0x100000002.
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
  // Only forms that fault with #GP belong here; for the others the exception goes on to the
  // handler.
  if (!Decoded.has_value() || Decoded->Form->Fault != TrapFault::GeneralProtection) {
    return false;
  }
  Decoded->Address = Registers.rip;
  // In the order of the x86 register numbers, where RCX and RDX come before RBX and RSP is number
  // 4.
  __u64* const General[GeneralRegisterCount] = {
      &Registers.rax, &Registers.rcx, &Registers.rdx, &Registers.rbx,
      &Registers.rsp, &Registers.rbp, &Registers.rsi, &Registers.rdi,
      &Registers.r8,  &Registers.r9,  &Registers.r10, &Registers.r11,
      &Registers.r12, &Registers.r13, &Registers.r14, &Registers.r15};
  TrapRegisters Trap;
  for (size_t Index = 0; Index < GeneralRegisterCount; ++Index) {
    Trap.General[Index] = *General[Index];
  }
  // Set to the next instruction before Emulate runs, and read back afterwards. Emulation works on
  // this copy, so a fault leaves Registers as they were.
  Trap.Rip = Registers.rip + Decoded->Length();
  if (Decoded->Form->Emulate(*Decoded, Trap).Fault != nullptr) {
    return false;
  }
  for (size_t Index = 0; Index < GeneralRegisterCount; ++Index) {
    *General[Index] = Trap.General[Index];
  }
  Registers.rip = Trap.Rip;
  return true;
}

// Completes the exit before reading the state, so that the registers show the finished
// instruction.
void GuestMachine::Finish(GuestCallResult& Result, GuestStop Stop) {
  Result.Stop = Stop;
  Vm_->CompletePendingExit();
  Stepping_ = false;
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

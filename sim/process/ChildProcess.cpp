#include "sim/process/ChildProcess.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

extern "C" {
extern const uint8_t SmmSimChildLoader[];
extern const uint8_t SmmSimChildLoaderEnd[];
}

namespace smmsim::process {

namespace {

constexpr uint8_t Breakpoint = 0xCC;
constexpr int SeccompStop = SIGTRAP | (PTRACE_EVENT_SECCOMP << 8);
constexpr uint64_t SaSigInfo = 4;
constexpr uint64_t SaOnStack = 0x08000000;
constexpr uint64_t SaNoDefer = 0x40000000;
constexpr uint64_t SaRestorer = 0x04000000;
constexpr uint32_t SsAutoDisarm = 1U << 31;

uint64_t Stub(uint64_t Offset) { return StubPage + Offset; }

// The loader as a memory file to execute: smmsim needs no file beside it.
int LoaderFile() {
  static const int File = [] {
    const int Fd = static_cast<int>(syscall(SYS_memfd_create, "smmsim-loader", MFD_CLOEXEC));
    const auto Size = static_cast<size_t>(SmmSimChildLoaderEnd - SmmSimChildLoader);
    if (Fd < 0 || write(Fd, SmmSimChildLoader, Size) != static_cast<ssize_t>(Size)) {
      return -1;
    }
    return Fd;
  }();
  return File;
}

// The mnemonic of the system-call instruction ending at After, read in the child.
const char* SystemCallMnemonic(const ChildProcess& Child, uint64_t After, uint64_t& At) {
  uint8_t Bytes[2] = {};
  At = After - 2;
  if (Child.Read(At, Bytes, 2) != 2) {
    At = 0;
    return "syscall";
  }
  if (Bytes[0] == 0xCD && Bytes[1] == 0x80) {
    return "int 0x80";
  }
  if (Bytes[0] == 0x0F && Bytes[1] == 0x34) {
    return "sysenter";
  }
  if (Bytes[0] != 0x0F || Bytes[1] != 0x05) {
    At = 0;
  }
  return "syscall";
}

}  // namespace

void WriteStubPages(uint8_t* Memory) {
  std::memset(Memory, Breakpoint, 2 * ChildPageSize);
  Memory[InjectOffset] = 0x0F;  // syscall
  Memory[InjectOffset + 1] = 0x05;
  Memory[ReturnOffset] = 0x9C;  // pushfq: the flags as the routine left them, before anything
}

std::unique_ptr<ChildProcess> ChildProcess::Start(int MemoryFd, std::string& Error) {
  const int Loader = LoaderFile();
  if (Loader < 0) {
    Error = "cannot create the child's loader";
    return nullptr;
  }
  const pid_t Parent = getpid();
  std::unique_ptr<ChildProcess> Child(new ChildProcess());
  for (int& File : Child->HalfFiles_) {
    File = static_cast<int>(
        syscall(SYS_memfd_create, "smmsim-child-memory-signal-stack", MFD_CLOEXEC));
    if (File < 0) {
      Error = "cannot create the child's signal stack";
      return nullptr;
    }
  }
  // Moved high first, so the moves to descriptors 3 to 5 in the child overwrite nothing it
  // needs (the loader's file included).
  const int High[4] = {
      fcntl(MemoryFd, F_DUPFD_CLOEXEC, 64), fcntl(Child->HalfFiles_[0], F_DUPFD_CLOEXEC, 64),
      fcntl(Child->HalfFiles_[1], F_DUPFD_CLOEXEC, 64), fcntl(Loader, F_DUPFD_CLOEXEC, 64)};
  const auto CloseHigh = [&High] {
    for (const int File : High) {
      if (File >= 0) {
        close(File);
      }
    }
  };
  if (std::any_of(std::begin(High), std::end(High), [](int File) { return File < 0; })) {
    CloseHigh();
    Error = "cannot pass the shared memory to the child";
    return nullptr;
  }
  const pid_t Pid = fork();
  if (Pid == 0) {
    // Only async-signal-safe calls here: the parent may have threads.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != Parent ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 ||
        dup2(High[0], SMMSIM_CHILD_MEMORY_FD) != SMMSIM_CHILD_MEMORY_FD ||
        dup2(High[1], SMMSIM_CHILD_LOWER_STACK_FD) != SMMSIM_CHILD_LOWER_STACK_FD ||
        dup2(High[2], SMMSIM_CHILD_UPPER_STACK_FD) != SMMSIM_CHILD_UPPER_STACK_FD) {
      _exit(SMMSIM_CHILD_LOADER_FAILED);
    }
    char Name[] = "smmsim-child";
    char* Arguments[] = {Name, nullptr};
    char* Environment[] = {nullptr};
    syscall(SYS_execveat, High[3], "", Arguments, Environment, AT_EMPTY_PATH);
    _exit(SMMSIM_CHILD_LOADER_FAILED);
  }
  CloseHigh();
  if (Pid < 0) {
    Error = "cannot fork the child";
    return nullptr;
  }
  Child->Pid_ = Pid;
  int Status = 0;
  // The stop after the loader's execution; then its breakpoint on the stub page.
  if (waitpid(Pid, &Status, 0) != Pid || !WIFSTOPPED(Status) || WSTOPSIG(Status) != SIGTRAP ||
      ptrace(PTRACE_SETOPTIONS, Pid, nullptr,
             uintptr_t{PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL}) != 0) {
    Error = "the child's loader did not start under the tracer";
    return nullptr;
  }
  const ChildStop Ready = Child->Resume();
  if (Ready.Kind != StopKind::Breakpoint || Ready.Registers.rip != Stub(ParkOffset) + 1) {
    Error = "the child's loader did not reach the stub page";
    return nullptr;
  }
  if (!Child->ProbeSkip(Error) || !Child->UnmapLoader(Error)) {
    return nullptr;
  }
  return Child;
}

ChildProcess::~ChildProcess() {
  Kill();
  for (const int File : HalfFiles_) {
    if (File >= 0) {
      close(File);
    }
  }
}

void ChildProcess::Kill() {
  if (Pid_ > 0) {
    kill(Pid_, SIGKILL);
    int Status = 0;
    while (waitpid(Pid_, &Status, 0) < 0 && errno == EINTR) {
    }
    Pid_ = -1;
  }
}

// Whether a system call the tracer skips at its seccomp stop stays unrun on this kernel:
// tried with an exit_group that would end the child. Everything else relies on it.
bool ChildProcess::ProbeSkip(std::string& Error) {
  user_regs_struct Registers{};
  if (!GetRegisters(Registers)) {
    Error = "cannot read the child's registers";
    return false;
  }
  Registers.rip = Stub(InjectOffset);
  Registers.rax = SYS_exit_group;
  Registers.rdi = 77;
  SetRegisters(Registers);
  ChildStop Stop = Resume();
  if (Stop.Kind != StopKind::SystemCall || Stop.Number != SYS_exit_group) {
    Error = "this kernel does not stop a filtered system call for the tracer";
    return false;
  }
  Stop = Resume();  // skipped: InSystemCall_ made Resume set the call to none
  if (Stop.Kind != StopKind::Breakpoint || Stop.Registers.rip != Stub(InjectOffset) + 3) {
    Error = "this kernel runs a system call its tracer skipped";
    return false;
  }
  return true;
}

bool ChildProcess::Inject(uint64_t Number, std::initializer_list<uint64_t> Arguments,
                          int64_t& Result) {
  user_regs_struct Registers{};
  if (!GetRegisters(Registers)) {
    return false;
  }
  uint64_t Values[6] = {};
  size_t Index = 0;
  for (const uint64_t Argument : Arguments) {
    Values[Index++] = Argument;
  }
  Registers.rip = Stub(InjectOffset);
  Registers.rax = Number;
  Registers.orig_rax = ~uint64_t{0};
  Registers.rdi = Values[0];
  Registers.rsi = Values[1];
  Registers.rdx = Values[2];
  Registers.r10 = Values[3];
  Registers.r8 = Values[4];
  Registers.r9 = Values[5];
  SetRegisters(Registers);
  ChildStop Stop = ContinueToStop();
  if (Stop.Kind != StopKind::SystemCall || Stop.Number != Number) {
    Kill();
    return false;
  }
  // This one is the tracer's own: let the kernel run it.
  InSystemCall_ = false;
  Stop = ContinueToStop();
  if (Stop.Kind != StopKind::Breakpoint || Stop.Registers.rip != Stub(InjectOffset) + 3) {
    Kill();
    return false;
  }
  Result = static_cast<int64_t>(Stop.Registers.rax);
  return true;
}

bool ChildProcess::UnmapLoader(std::string& Error) {
  std::ifstream Maps("/proc/" + std::to_string(Pid_) + "/maps");
  std::vector<std::pair<uint64_t, uint64_t>> Found;
  std::string Line;
  while (std::getline(Maps, Line)) {
    uint64_t Start = 0;
    uint64_t End = 0;
    char Dash = 0;
    std::istringstream Fields(Line);
    Fields >> std::hex >> Start >> Dash >> End;
    // The vsyscall page is no mapping of the process and cannot be removed; it holds no
    // system call instruction a filtered child could use.
    if (Start != StubPage && Line.find("[vsyscall]") == std::string::npos) {
      Found.emplace_back(Start, End);
    }
  }
  for (const auto& [Start, End] : Found) {
    int64_t Result = -1;
    if (!Inject(SYS_munmap, {Start, End - Start}, Result) || Result != 0) {
      Error = "cannot unmap the child's loader";
      return false;
    }
  }
  return true;
}

bool ChildProcess::Map(uint64_t Address, size_t Size, int Protection, uint64_t Offset,
                       std::string& Error) {
  return Map(Address, Size, Protection, SMMSIM_CHILD_MEMORY_FD, Offset, Error);
}

bool ChildProcess::Map(uint64_t Address, size_t Size, int Protection, int File, uint64_t Offset,
                       std::string& Error) {
  int64_t Result = -1;
  if (!Inject(SYS_mmap,
              {Address, Size, static_cast<uint64_t>(Protection),
               static_cast<uint64_t>(MAP_SHARED | MAP_FIXED_NOREPLACE), static_cast<uint64_t>(File),
               Offset},
              Result) ||
      static_cast<uint64_t>(Result) != Address) {
    Error = "cannot map shared memory into the child";
    return false;
  }
  return true;
}

bool ChildProcess::Protect(uint64_t Address, size_t Size, int Protection) {
  int64_t Result = -1;
  return Inject(SYS_mprotect, {Address, Size, static_cast<uint64_t>(Protection)}, Result) &&
         Result == 0;
}

bool ChildProcess::Seal(std::string& Error) {
  struct KernelAction {
    uint64_t Handler;
    uint64_t Flags;
    uint64_t Restorer;
    uint64_t Mask;
  };
  // The action is read once, from the lower half's first bytes, for both signals a page fault
  // gives (SIGBUS: on the signal stack itself); then both halves are emptied.
  const KernelAction Action{Stub(FaultOffset), SaSigInfo | SaOnStack | SaNoDefer | SaRestorer,
                            Stub(ParkOffset), 0};
  int64_t Result = -1;
  const bool Mapped = Map(SignalStack, SignalStackHalf, PROT_READ | PROT_WRITE,
                          SMMSIM_CHILD_LOWER_STACK_FD, 0, Error) &&
                      Map(SignalStack + SignalStackHalf, SignalStackHalf, PROT_READ | PROT_WRITE,
                          SMMSIM_CHILD_UPPER_STACK_FD, 0, Error);
  if (!Mapped || !SizeHalf(0, true) ||
      Write(SignalStack, &Action, sizeof(Action)) != sizeof(Action) ||
      !Inject(SYS_rt_sigaction, {SIGSEGV, SignalStack, 0, 8}, Result) || Result != 0 ||
      !Inject(SYS_rt_sigaction, {SIGBUS, SignalStack, 0, 8}, Result) || Result != 0 ||
      !ArmHalf(1, SignalStack + 64) || !SizeHalf(0, false) ||
      !Inject(SYS_close_range, {0, ~0U, 0}, Result) || Result != 0) {
    Error = "cannot finish the child's set-up";
    return false;
  }
  return true;
}

// A half of the signal stack with its size, or with none: then nothing of it can be touched.
bool ChildProcess::SizeHalf(size_t Half, bool Open) const {
  return ftruncate(HalfFiles_[Half], Open ? static_cast<off_t>(SignalStackHalf) : 0) == 0;
}

// The next delivery on Half, at its top whatever the image's RSP points at (disarmed as the
// kernel delivers); the arguments at Scratch, which the child can read.
bool ChildProcess::ArmHalf(size_t Half, uint64_t Scratch) {
  struct AlternateStack {
    uint64_t Start;
    int32_t Flags;
    int32_t Padding;
    uint64_t Size;
  };
  const uint64_t Start = SignalStack + Half * SignalStackHalf;
  const AlternateStack Armed{Start, static_cast<int32_t>(SsAutoDisarm), 0, SignalStackHalf};
  int64_t Result = -1;
  ArmedHalf_ = Half;
  return Write(Scratch, &Armed, sizeof(Armed)) == sizeof(Armed) &&
         Inject(SYS_sigaltstack, {Scratch, 0}, Result) && Result == 0;
}

size_t ChildProcess::Read(uint64_t Address, void* Into, size_t Size) const {
  iovec Local{Into, Size};
  iovec Remote{reinterpret_cast<void*>(Address), Size};  // NOLINT(performance-no-int-to-ptr)
  const ssize_t Done = process_vm_readv(Pid_, &Local, 1, &Remote, 1, 0);
  if (Done == static_cast<ssize_t>(Size)) {
    return Size;
  }
  // A boundary inside: what lies before it, byte by byte.
  size_t Count = 0;
  for (; Count < Size; ++Count) {
    Local = iovec{static_cast<uint8_t*>(Into) + Count, 1};
    Remote = iovec{reinterpret_cast<void*>(Address + Count), 1};  // NOLINT
    if (process_vm_readv(Pid_, &Local, 1, &Remote, 1, 0) != 1) {
      break;
    }
  }
  return Count;
}

size_t ChildProcess::Write(uint64_t Address, const void* From, size_t Size) const {
  iovec Local{const_cast<void*>(From), Size};
  iovec Remote{reinterpret_cast<void*>(Address), Size};  // NOLINT(performance-no-int-to-ptr)
  const ssize_t Done = process_vm_writev(Pid_, &Local, 1, &Remote, 1, 0);
  return Done > 0 ? static_cast<size_t>(Done) : 0;
}

bool ChildProcess::GetRegisters(user_regs_struct& Registers) const {
  return ptrace(PTRACE_GETREGS, Pid_, nullptr, &Registers) == 0;
}

bool ChildProcess::SetRegisters(const user_regs_struct& Registers) const {
  return ptrace(PTRACE_SETREGS, Pid_, nullptr, &Registers) == 0;
}

bool ChildProcess::GetFpu(user_fpregs_struct& Fpu) const {
  return ptrace(PTRACE_GETFPREGS, Pid_, nullptr, &Fpu) == 0;
}

bool ChildProcess::SetFpu(const user_fpregs_struct& Fpu) const {
  return ptrace(PTRACE_SETFPREGS, Pid_, nullptr, &Fpu) == 0;
}

ChildStop ChildProcess::Resume(int Signal, bool Step) {
  if (Pid_ <= 0) {
    return ChildStop{};
  }
  if (InSystemCall_) {
    // A call the image made: it never reaches the kernel.
    user_regs_struct Registers{};
    GetRegisters(Registers);
    Registers.orig_rax = ~uint64_t{0};
    SetRegisters(Registers);
    InSystemCall_ = false;
  }
  if (ptrace(Step ? PTRACE_SINGLESTEP : PTRACE_CONT, Pid_, nullptr,
             static_cast<uintptr_t>(Signal)) != 0) {
    Kill();
    return ChildStop{};
  }
  return WaitStop();
}

bool ChildProcess::Park() {
  user_regs_struct Registers{};
  if (!GetRegisters(Registers)) {
    return false;
  }
  if (InSystemCall_) {
    Registers.orig_rax = ~uint64_t{0};
    InSystemCall_ = false;
  }
  Registers.rip = Stub(ParkOffset);
  Registers.eflags &= ~uint64_t{0x40100};  // neither AC nor TF on the way
  SetRegisters(Registers);
  if (ptrace(PTRACE_CONT, Pid_, nullptr, nullptr) != 0) {
    Kill();
    return false;
  }
  ChildStop Stop = WaitStop();
  // A watchdog's SIGSTOP that came as the call ended is let go.
  while (Stop.Kind == StopKind::Interrupted && ptrace(PTRACE_CONT, Pid_, nullptr, nullptr) == 0) {
    Stop = WaitStop();
  }
  if (Stop.Kind != StopKind::Breakpoint || Stop.Registers.rip != Stub(ParkOffset) + 1) {
    Kill();
    return false;
  }
  return true;
}

// The tracer's own steps (a system call it injects, a fault it takes) end as they would have
// without the watchdog: its SIGSTOP is let go on the way, the call ends all the same.
ChildStop ChildProcess::ContinueToStop() {
  ChildStop Stop;
  do {
    if (ptrace(PTRACE_CONT, Pid_, nullptr, nullptr) != 0) {
      Kill();
      return ChildStop{};
    }
    Stop = WaitStop();
  } while (Stop.Kind == StopKind::Interrupted);
  return Stop;
}

// The wait status of the first stop after Request (delivering Signal) that is not a SIGSTOP;
// 0 when the child is gone.
int ChildProcess::StopAfter(int Request, int Signal) {
  for (;;) {
    if (ptrace(static_cast<__ptrace_request>(Request), Pid_, nullptr,
               static_cast<uintptr_t>(Signal)) != 0) {
      return 0;
    }
    int Status = 0;
    while (waitpid(Pid_, &Status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(Status) || WSTOPSIG(Status) != SIGSTOP) {
      return WIFSTOPPED(Status) ? Status : 0;
    }
    Signal = 0;
    if (Request != PTRACE_SINGLESTEP) {
      Request = PTRACE_CONT;
    }
  }
}

ChildStop ChildProcess::WaitStop() {
  int Status = 0;
  pid_t Waited = -1;
  while ((Waited = waitpid(Pid_, &Status, 0)) < 0 && errno == EINTR) {
  }
  if (Waited != Pid_ || !WIFSTOPPED(Status)) {
    Pid_ = -1;
    return ChildStop{};
  }
  return Classify(Status);
}

ChildStop ChildProcess::Classify(int Status) {
  ChildStop Stop;
  GetRegisters(Stop.Registers);
  if ((Status >> 8) == SeccompStop) {
    InSystemCall_ = true;
    Stop.Kind = StopKind::SystemCall;
    Stop.Number = Stop.Registers.orig_rax;
    Stop.Mnemonic = SystemCallMnemonic(*this, Stop.Registers.rip, Stop.Instruction);
    return Stop;
  }
  Stop.Signal = WSTOPSIG(Status);
  siginfo_t Info{};
  ptrace(PTRACE_GETSIGINFO, Pid_, nullptr, &Info);
  Stop.Code = Info.si_code;
  Stop.Address = reinterpret_cast<uintptr_t>(Info.si_addr);
  switch (Stop.Signal) {
    case SIGTRAP:
      Stop.Kind = Info.si_code == TRAP_TRACE || Info.si_code == TRAP_BRKPT ? StopKind::SingleStep
                                                                           : StopKind::Breakpoint;
      // int3 reports SI_KERNEL; a step that the tracer asked for TRAP_TRACE or TRAP_BRKPT.
      if (Info.si_code == SI_KERNEL) {
        Stop.Kind = StopKind::Breakpoint;
      }
      return Stop;
    case SIGSYS: {
      // An earlier filter's answer to a call from the image's arena: not run either.
      Stop.Kind = StopKind::SystemCall;
      Stop.Number = static_cast<uint32_t>(Info.si_syscall);
      Stop.Mnemonic = SystemCallMnemonic(*this, reinterpret_cast<uintptr_t>(Info.si_call_addr),
                                         Stop.Instruction);
      if (Info.si_arch != AUDIT_ARCH_X86_64 && std::strcmp(Stop.Mnemonic, "int 0x80") != 0) {
        Stop.Mnemonic = "sysenter";
        Stop.Instruction = 0;
      }
      return Stop;
    }
    case SIGSTOP:
      Stop.Kind = StopKind::Interrupted;
      return Stop;
    case SIGILL:
      Stop.Kind = StopKind::InvalidOpcode;
      return Stop;
    case SIGBUS:
      if (Info.si_code == BUS_ADRERR) {
        // A touch of an empty half of the signal stack: a page fault.
        Stop.Kind = StopKind::PageFault;
        return TakePageFault(Stop);
      }
      Stop.Kind = Info.si_code == BUS_ADRALN ? StopKind::AlignmentCheck : StopKind::OtherSignal;
      return Stop;
    case SIGSEGV:
      break;
    default:
      Stop.Kind = StopKind::OtherSignal;
      return Stop;
  }
  if (Info.si_code == SI_KERNEL) {
    Stop.Kind = StopKind::GeneralProtection;
    return Stop;
  }
  Stop.Kind = StopKind::PageFault;
  if (Stop.Address - QuietStart_ < QuietSize_) {
    Stop.Quiet = true;
    return Stop;
  }
  return TakePageFault(Stop);
}

// A page fault: the kernel tells its error code only to a handler, so the one on the stub
// page takes it (a breakpoint) and the frame it was given says what the access was. The
// signal stack's halves are empty while image code runs; the armed half is given its size,
// the fault is delivered there, and the half is emptied again before anything else runs. A
// fault in the armed half itself goes to the other: armed first, the faulting instruction
// alone runs again and faults the same way.
ChildStop ChildProcess::TakePageFault(ChildStop Stop) {
  const size_t Half = Stop.Address >= SignalStack && Stop.Address < SignalStack + SignalStackSize
                          ? 1 - (Stop.Address - SignalStack) / SignalStackHalf
                          : ArmedHalf_;
  const uint64_t Start = SignalStack + Half * SignalStackHalf;
  if (!SizeHalf(Half, true)) {
    Kill();
    return ChildStop{};
  }
  if (Half != ArmedHalf_) {
    siginfo_t Info{};
    user_regs_struct Again{};
    // One step: anything but the same fault again would have run with a half open, and ends
    // the child instead.
    if (!ArmHalf(Half, Start + 64) || !SetRegisters(Stop.Registers) ||
        !WIFSTOPPED(StopAfter(PTRACE_SINGLESTEP, 0)) ||
        ptrace(PTRACE_GETSIGINFO, Pid_, nullptr, &Info) != 0 || Info.si_signo != Stop.Signal ||
        Info.si_code != Stop.Code || reinterpret_cast<uintptr_t>(Info.si_addr) != Stop.Address ||
        !GetRegisters(Again) || Again.rip != Stop.Registers.rip) {
      Kill();
      return ChildStop{};
    }
  }
  const int Status = StopAfter(PTRACE_CONT, Stop.Signal);
  user_regs_struct Handler{};
  greg_t Saved[NGREG] = {};
  // Armed again on the upper half, with the arguments on the half still open.
  if (!WIFSTOPPED(Status) || WSTOPSIG(Status) != SIGTRAP || !GetRegisters(Handler) ||
      Handler.rip != Stub(FaultOffset) + 1 ||
      Read(Handler.rdx + offsetof(ucontext_t, uc_mcontext.gregs), Saved, sizeof(Saved)) !=
          sizeof(Saved) ||
      static_cast<uint64_t>(Saved[REG_RIP]) != Stop.Registers.rip || !ArmHalf(1, Start + 64) ||
      !SizeHalf(Half, false)) {
    Kill();
    return ChildStop{};
  }
  Stop.ErrorCode = static_cast<uint64_t>(Saved[REG_ERR]);
  Stop.Address = static_cast<uint64_t>(Saved[REG_CR2]);
  return Stop;
}

}  // namespace smmsim::process

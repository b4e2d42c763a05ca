/*
 * Runs one routine of the image on a stack of its own and turns what it does against the rules
 * into violation records. CallImage fills the frame shared with the thunk, closes guarded memory,
 * arms the watchdog and enters the thunk; afterwards it undoes these steps and compares registers
 * and processor state with what they were. Meanwhile the signal handlers judge faults, system
 * calls and timeouts by the globals set beforehand. To stop a call they rewrite the interrupted
 * context so that it resumes at the thunk's abort path, and CallImage goes on as after a return.
 * All this state is process-wide, so calls cannot nest.
 */
#include "sim/inprocess/Isolation.h"

#include <asm/prctl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/engine/StateRule.h"
#include "sim/inprocess/SignalFlags.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/EventLog.h"
#include "sim/model/IoTrap.h"
#include "sim/model/ServiceStack.h"
#include "sim/rules/TrapRing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define SMMSIM_UNPOISON(Address, Size) __asan_unpoison_memory_region(Address, Size)
#endif
#endif
#ifndef SMMSIM_UNPOISON
#define SMMSIM_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

extern "C" {
__attribute__((visibility("hidden"))) smmsim::ImageCallFrame SmmSimImageCall;
// The thread in an image call, on which the signal handlers restore SmmSimHostFsBase.
uint64_t SmmSimHostFsThread;
void (*SmmSimTrapSignalTarget)(int, siginfo_t*, void*);
void (*SmmSimWatchdogSignalTarget)(int, siginfo_t*, void*);
uint64_t SmmSimEnterImage();
void SmmSimAbortImageCall();
__attribute__((visibility("hidden"))) extern const uint8_t SmmSimImageReturned[];
}

namespace smmsim {

namespace {

constexpr size_t PageSize = 4096;
// The image's stack: large enough for the simulated services a routine calls on it, with an
// inaccessible page below so running off it faults.
constexpr size_t ImageStackSize = size_t{256} * 1024;
// PaintStack writes this into each word of the image's stack, and StackUsed takes a word that
// still holds it as untouched.
constexpr uint64_t StackPaint = 0x5AC35AC35AC35AC3ULL;
constexpr uint64_t RflagsDirection = 0x400;
constexpr uint64_t RflagsAlignmentCheck = 0x40000;
constexpr uint64_t RflagsTrap = 0x100;

struct Region {
  uintptr_t Start = 0;
  size_t Size = 0;
  // The mprotect flags a guarded region gets back after an isolated call; zero in regions that
  // merely describe a range.
  int Protection = 0;

  // Compares differences, so no sum can wrap past the top of the address space. With Start 0x1000
  // and Size 0x100, address 0x10F0 holds a length of 0x10 but not 0x11. An empty region holds
  // nothing.
  bool Holds(uintptr_t Address, size_t Length) const {
    return Size != 0 && Address >= Start && Address - Start <= Size &&
           Length <= Size - (Address - Start);
  }
};

constexpr size_t GuardedLimit = 16;
constexpr size_t PassedLimit = 4;

// Everything a signal handler reads lives here.
constinit Region ImageRegion{};
constinit Region SmramRegions[SmramRangeLimit]{};
constinit size_t SmramRegionCount = 0;
constinit Region GuardedRegions[GuardedLimit]{};
constinit Region PassedRegions[PassedLimit]{};
constinit Region StackRegion{};  // the usable stack, without its guard page
constinit Region UntrustedRegion{};
constinit Region EntryRegion{};
constinit size_t EntryStride = 0;
constinit const char* const* EntryNames = nullptr;
// While this is false the fault, port, system call and single-step checks leave an event alone, so
// the simulator's own faults are not charged to the image.
constinit std::atomic<bool> CallActive{false};
// Narrows the port and fault rules to isolated calls; system calls, single steps and timeouts are
// handled in every call.
constinit std::atomic<bool> CallIsolated{false};
constinit std::atomic<bool> CallTimedOut{false};
// Meaningful only together with CallTimedOut: CallImage resets that flag before a call, but not
// this address.
constinit std::atomic<uint64_t> CallStoppedAt{0};
// What the watchdog decides by, on a page of its own that is read-only but while the
// simulator sets it: image code may write the simulator's other memory, never this.
struct alignas(PageSize) WatchdogFacts {
  // Zero, the initial value, leaves the timer unarmed, so a call then runs without a limit.
  int64_t TimeoutMilliseconds;
  uintptr_t ArenaStart;
  size_t ArenaSize;
};
constinit WatchdogFacts Facts{};
// mprotect works on whole pages; a struct that fills and is aligned to exactly one page shares it
// with no other variable.
static_assert(sizeof(WatchdogFacts) == PageSize);

template <typename Change>
void ChangeFacts(Change Apply) {
  mprotect(&Facts, sizeof(Facts), PROT_READ | PROT_WRITE);
  Apply(Facts);
  mprotect(&Facts, sizeof(Facts), PROT_READ);
}
constinit std::atomic<bool> ReturnedWithTrapFlag{false};
constinit TrapRing<Violation, ViolationRecordLimit> Violations;

bool Inside(const Region& Area, uintptr_t Address) { return Area.Holds(Address, 1); }

// The whole range must fit in a single region: one that spans two adjacent regions is not found.
// Empty slots match nothing, so a caller may pass the full array.
bool InAnyRegion(const Region* Regions, size_t Count, uintptr_t Address, size_t Length) {
  for (size_t Index = 0; Index < Count; ++Index) {
    if (Regions[Index].Holds(Address, Length)) {
      return true;
    }
  }
  return false;
}

void Append(const Violation& Found) { Violations.Append(Found); }

// A stack of Size bytes with an inaccessible page below, so running off it faults.
Region MapStack(size_t Size, const char* What) {
  // The whole range is mapped without access, then all but its lowest page is opened. For 256 KiB
  // the mapping has 0x41000 bytes and the usable part starts at offset 0x1000.
  void* Mapping =
      mmap(nullptr, Size + PageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Mapping == MAP_FAILED ||
      mprotect(static_cast<uint8_t*>(Mapping) + PageSize, Size, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "smmsim: cannot map %s\n", What);
    std::exit(1);
  }
  return Region{reinterpret_cast<uintptr_t>(Mapping) + PageSize, Size, 0};
}

// The stack is mapped at the first call and reused by later ones; a zero size marks it as not yet
// mapped.
void EnsureImageStack() {
  if (StackRegion.Size == 0) {
    StackRegion = MapStack(ImageStackSize, "the image's stack");
    NameAreaInFaultReports("stack", std::bit_cast<const void*>(StackRegion.Start),
                           StackRegion.Size);
  }
}

// Syscalls of a foreign architecture (int 0x80, or sysenter where the kernel takes it as a
// 32-bit call) come only from image code, from wherever their reported address points; a
// 64-bit one is trapped when its instruction lies in [Start, Start + Size), which never
// crosses a 4 GiB line.
void TrapSystemCallsFrom(uintptr_t Start, size_t Size) {
  // The filter loads 32-bit words, so the 64-bit instruction pointer is compared in two halves.
  // For Start 0x7F1234000000 they are 0x7F12 and 0x34000000; with a Size of 0x1000000, low halves
  // from 0x34000000 up to but not including 0x35000000 are trapped.
  const auto High = static_cast<uint32_t>(Start >> 32);
  const auto Low = static_cast<uint32_t>(Start);
  constexpr uint32_t Arch = offsetof(seccomp_data, arch);
  constexpr uint32_t IpLow = offsetof(seccomp_data, instruction_pointer);
  constexpr uint32_t IpHigh = IpLow + 4;
  // The last two numbers of a jump say how many instructions to skip when its test holds and when
  // it fails. A different high half skips 4 and a low half below the start skips 2, both landing
  // on the final ALLOW; a low half at or past the end skips 1 to the same place. What is left
  // falls through to TRAP.
  sock_filter Program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IpHigh),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, High, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, IpLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, Low, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, Low + static_cast<uint32_t>(Size), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog Filter{static_cast<unsigned short>(std::size(Program)), Program};
  // Without the no-new-privileges bit the kernel refuses a filter from an unprivileged process. A
  // filter once installed cannot be removed, and threads and children started later inherit it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Filter) != 0) {
    std::fprintf(stderr,
                 "smmsim: cannot install the filter that keeps image code from making "
                 "system calls (seccomp)\n");
    std::exit(1);
  }
}

// Stopping a call means resuming at the thunk's abort path, with the flags the host needs.
void Redirect(uint64_t& Rip, uint64_t& Rflags) {
  Rip = reinterpret_cast<uintptr_t>(&SmmSimAbortImageCall);
  // Host code expects string instructions to run forwards, may make unaligned accesses that the
  // alignment check would fault, and would trap after each instruction with the trap flag set.
  Rflags &= ~(RflagsAlignmentCheck | RflagsDirection | RflagsTrap);
}

// Changes only the saved context: the handler still runs to its end, and the jump happens when the
// kernel restores the registers. The stack pointer stays as it was at the signal.
void Redirect(void* RawContext) {
  greg_t* Registers = static_cast<ucontext_t*>(RawContext)->uc_mcontext.gregs;
  auto Rip = static_cast<uint64_t>(Registers[REG_RIP]);
  auto Rflags = static_cast<uint64_t>(Registers[REG_EFL]);
  Redirect(Rip, Rflags);
  Registers[REG_RIP] = static_cast<greg_t>(Rip);
  Registers[REG_EFL] = static_cast<greg_t>(Rflags);
}

void ArmWatchdogMicroseconds(int64_t Microseconds) {
  // The interval stays zero, so the timer fires once and must be armed again for another look.
  // 2500000 microseconds become 2 seconds and 500000 microseconds; zero in both parts disarms it.
  itimerval Timer{};
  Timer.it_value.tv_sec = Microseconds / 1000000;
  Timer.it_value.tv_usec = static_cast<suseconds_t>(Microseconds % 1000000);
  setitimer(ITIMER_REAL, &Timer, nullptr);
}

void ArmWatchdog(int64_t Milliseconds) { ArmWatchdogMicroseconds(Milliseconds * 1000); }

void WatchdogHandler(int, siginfo_t*, void* Context) {
  // Comes first, so that an alignment check left on by the interrupted code cannot fault the
  // handler's own accesses.
  ClearAlignmentCheckFlag();
  OnWatchdogSignal(Context);
}

void InstallWatchdog() {
  struct sigaction Installed {};
  // Checked before each call, since other code may have replaced the handler. SA_SIGINFO is tested
  // first because sa_sigaction may share its storage with sa_handler and means something only with
  // that flag.
  if (sigaction(SIGALRM, nullptr, &Installed) == 0 && (Installed.sa_flags & SA_SIGINFO) != 0 &&
      Installed.sa_sigaction == SmmSimWatchdogSignal) {
    return;
  }
  // Set before the handler is installed, so the first signal already finds its target.
  SmmSimWatchdogSignalTarget = WatchdogHandler;
  struct sigaction Action {};
  Action.sa_sigaction = SmmSimWatchdogSignal;
  // SA_ONSTACK takes the alternate stack where the thread has one, as the image's stack may have
  // no room left. SA_RESTART lets restartable system calls of the simulator's own code go on after
  // the signal.
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGALRM, &Action, nullptr);
}

void ProtectGuarded(bool Closed) {
  for (const Region& Guarded : GuardedRegions) {
    if (Guarded.Size != 0) {
      mprotect(std::bit_cast<void*>(Guarded.Start), Guarded.Size,
               Closed ? PROT_NONE : Guarded.Protection);
    }
  }
}

void PrepareFrame(const void* Routine, const std::array<uint64_t, 4>& Arguments) {
  ImageCallFrame& Frame = SmmSimImageCall;
  Frame.Target = reinterpret_cast<uintptr_t>(Routine);
  for (size_t Index = 0; Index < Arguments.size(); ++Index) {
    Frame.Arguments[Index] = Arguments[Index];
  }
  Frame.StackTop = StackRegion.Start + StackRegion.Size;
  // Registers the routine must preserve start with values known beforehand, so
  // CompareCallingConvention can tell a change at the return. General registers use indices 0 to
  // 7, the two halves of the XMM registers 16 to 35; the last XMM pair takes 34 and 35.
  for (size_t Index = 0; Index < 8; ++Index) {
    Frame.EntryRegisters[Index] = EntryRegisterValue(Index);
  }
  for (size_t Index = 0; Index < 10; ++Index) {
    Frame.EntryXmm[Index][0] = EntryRegisterValue(16 + Index * 2);
    Frame.EntryXmm[Index][1] = EntryRegisterValue(17 + Index * 2);
  }
  Frame.EntryMxcsr = DefaultMxcsr;
  Frame.EntryFpuControl = DefaultFpuControl;
  // Host thread-local storage hangs on the FS base, which image code could change; it is read
  // afresh for the thread that makes this call.
  syscall(SYS_arch_prctl, ARCH_GET_FS, &SmmSimHostFsBase);
  SmmSimHostFsThread = static_cast<uint64_t>(gettid());
  // A call stopped before its return gives EFI_SUCCESS, never what an earlier call returned.
  Frame.Result = 0;
}

void PaintStack() {
  auto* Words = std::bit_cast<uint64_t*>(StackRegion.Start);
  // Frames of instrumented code abandoned on this stack can leave poisoned bytes behind, and the
  // painting below would then be reported as a bad access.
  SMMSIM_UNPOISON(Words, StackRegion.Size);
  for (size_t Index = 0; Index < StackRegion.Size / 8; ++Index) {
    Words[Index] = StackPaint;
  }
}

// Scans upwards from the lowest address, as the stack grows down. Of the 32768 words, 32000 still
// painted at the bottom mean 262144 - 256000 = 6144 bytes used. This measures the deepest write:
// space reserved below it but never written does not count.
size_t StackUsed() {
  const auto* Words = std::bit_cast<const uint64_t*>(StackRegion.Start);
  SMMSIM_UNPOISON(Words, StackRegion.Size);
  size_t Index = 0;
  while (Index < StackRegion.Size / 8 && Words[Index] == StackPaint) {
    ++Index;
  }
  return StackRegion.Size - Index * 8;
}

Violation Changed(uint32_t Register, uint64_t Before, uint64_t After, uint64_t Rip) {
  Violation Found;
  Found.Rule = IsolationRule::State;
  Found.Kind = ViolationKind::RegisterChanged;
  Found.Register = Register;
  Found.Rip = Rip;
  Found.Before = Before;
  Found.After = After;
  return Found;
}

// Index steps through registers with consecutive numbers: the ten XMM registers checked take the
// number of Xmm6 and the nine after it.
uint32_t Numbered(CheckedRegister Register, size_t Index = 0) {
  return static_cast<uint32_t>(Register) + static_cast<uint32_t>(Index);
}

// What the thunk saw at the return against what it gave the routine.
void CompareCallingConvention(std::vector<Violation>& Found) {
  const ImageCallFrame& Frame = SmmSimImageCall;
  const uint64_t Rip = Frame.Target;
  // A balanced return leaves the stack pointer 32 bytes below the top: for a top of 0x41000 that
  // is 0x40FE0.
  const uint64_t ExpectedRsp = Frame.StackTop - 32;
  if (Frame.ExitRsp != ExpectedRsp) {
    Found.push_back(Changed(Numbered(CheckedRegister::Rsp), ExpectedRsp, Frame.ExitRsp, Rip));
  }
  // The routine is held to a clear direction flag, whatever the host had.
  const uint64_t EntryFlags = Frame.HostRflags & ~RflagsDirection;
  // The single-step trap at the return cleared TF before the thunk could read it.
  const uint64_t ExitFlags =
      Frame.ExitRflags | (ReturnedWithTrapFlag.load(std::memory_order_relaxed) ? RflagsTrap : 0);
  if ((ExitFlags & PreservedFlags) != (EntryFlags & PreservedFlags)) {
    Found.push_back(Changed(Numbered(CheckedRegister::Rflags), EntryFlags & PreservedFlags,
                            ExitFlags & PreservedFlags, Rip));
  }
  for (size_t Index = 0; Index < 8; ++Index) {
    if (Frame.ExitRegisters[Index] != Frame.EntryRegisters[Index]) {
      Found.push_back(Changed(static_cast<uint32_t>(Index), Frame.EntryRegisters[Index],
                              Frame.ExitRegisters[Index], Rip));
    }
  }
  for (size_t Index = 0; Index < 10; ++Index) {
    if (Frame.ExitXmm[Index][0] != Frame.EntryXmm[Index][0] ||
        Frame.ExitXmm[Index][1] != Frame.EntryXmm[Index][1]) {
      Found.push_back(Changed(Numbered(CheckedRegister::Xmm6, Index), Frame.EntryXmm[Index][0],
                              Frame.ExitXmm[Index][0], Rip));
    }
  }
  // Ordinary arithmetic sets the sticky exception flags, so they are masked out. From 0x1F80 to
  // 0x1FA0 only the inexact flag differs and nothing is reported; a changed rounding mode or
  // exception mask is.
  if (((Frame.ExitMxcsr ^ Frame.EntryMxcsr) & ~MxcsrStatusFlags) != 0) {
    Found.push_back(
        Changed(Numbered(CheckedRegister::Mxcsr), Frame.EntryMxcsr, Frame.ExitMxcsr, Rip));
  }
  if (Frame.ExitFpuControl != Frame.EntryFpuControl) {
    Found.push_back(Changed(Numbered(CheckedRegister::X87ControlWord), Frame.EntryFpuControl,
                            Frame.ExitFpuControl, Rip));
  }
}

struct ProcessorSnapshot {
  ProcessorRegisters Registers;
  std::vector<std::pair<uint32_t, uint64_t>> Msrs;
};

// The processor the trap emulates against; with none attached there is nothing to compare.
ProcessorSnapshot TakeSnapshot() {
  const Processor* Cpu = TrapProcessorNow();
  return Cpu != nullptr ? ProcessorSnapshot{Cpu->Registers(), Cpu->Msrs()} : ProcessorSnapshot{};
}

void CompareProcessor(const ProcessorSnapshot& Before, uint64_t Rip,
                      std::vector<Violation>& Found) {
  const ProcessorSnapshot After = TakeSnapshot();
  if (After.Registers.Cr0 != Before.Registers.Cr0) {
    Found.push_back(
        Changed(Numbered(CheckedRegister::Cr0), Before.Registers.Cr0, After.Registers.Cr0, Rip));
  }
  if (After.Registers.Cr4 != Before.Registers.Cr4) {
    Found.push_back(
        Changed(Numbered(CheckedRegister::Cr4), Before.Registers.Cr4, After.Registers.Cr4, Rip));
  }
  if (After.Registers.InterruptFlag != Before.Registers.InterruptFlag) {
    Found.push_back(Changed(Numbered(CheckedRegister::InterruptFlag),
                            Before.Registers.InterruptFlag ? 1 : 0,
                            After.Registers.InterruptFlag ? 1 : 0, Rip));
  }
  // Walks the registers known before the call, so one that first appears during it is not
  // reported.
  for (const auto& [Index, Value] : Before.Msrs) {
    const uint32_t Wanted = Index;
    const auto Held = std::find_if(After.Msrs.begin(), After.Msrs.end(),
                                   [Wanted](const auto& Msr) { return Msr.first == Wanted; });
    const std::optional<uint64_t> Now =
        Held != After.Msrs.end() ? std::optional(Held->second) : std::nullopt;
    // A register that has gone is compared as ~Value, which differs from any Value, so it is
    // reported too, with 0 as its new value.
    if (Now.value_or(~Value) != Value) {
      Violation Msr = Changed(Numbered(CheckedRegister::Msr), Value, Now.value_or(0), Rip);
      Msr.Address = Index;
      Found.push_back(Msr);
    }
  }
}

}  // namespace

void TrapSystemCallsInArena(const uint8_t* Base, size_t Size) {
  // The static makes the first call the only one that counts: a later Base or Size is ignored, as
  // the installed filter cannot be moved. The arena must therefore keep its place for the life of
  // the process.
  static const bool Installed = [Base, Size] {
    TrapSystemCallsFrom(reinterpret_cast<uintptr_t>(Base), Size);
    ChangeFacts([Base, Size](WatchdogFacts& Set) {
      Set.ArenaStart = reinterpret_cast<uintptr_t>(Base);
      Set.ArenaSize = Size;
    });
    return true;
  }();
  (void)Installed;
}

void SetIsolationImage(const void* Base, size_t Size) {
  // A null Base gives an empty region, which holds no address.
  ImageRegion = Region{reinterpret_cast<uintptr_t>(Base), Base != nullptr ? Size : 0, 0};
}

void SetIsolationSmram(const std::vector<std::pair<const void*, size_t>>& Ranges) {
  SmramRegionCount = 0;
  for (const auto& [Start, Size] : Ranges) {
    // The ranges are copied into a fixed array, so the handlers need no vector that could change
    // or go away; ranges past the limit are dropped.
    if (SmramRegionCount < SmramRangeLimit) {
      SmramRegions[SmramRegionCount++] = Region{reinterpret_cast<uintptr_t>(Start), Size, 0};
    }
  }
}

// Only notes the region in the first free slot; access changes when an isolated call starts and
// ends. Start must be page-aligned, as mprotect demands, and Protection is what the region gets
// back. A region beyond the sixteenth ends the program.
void GuardDuringIsolation(const void* Start, size_t Size, int Protection) {
  for (Region& Guarded : GuardedRegions) {
    if (Guarded.Size == 0) {
      Guarded = Region{reinterpret_cast<uintptr_t>(Start), Size, Protection};
      return;
    }
  }
  std::fprintf(stderr, "smmsim: more than %zu guarded regions\n", GuardedLimit);
  std::abort();
}

// Has to be called before the memory is unmapped, or the next isolated call would change the
// protection of whatever lies there by then. The current protection is left alone.
void ForgetGuardedMemory(const void* Start) {
  for (Region& Guarded : GuardedRegions) {
    if (Guarded.Start == reinterpret_cast<uintptr_t>(Start)) {
      Guarded = Region{};
    }
  }
}

void SetFirmwareEntryPoints(const void* Start, size_t Stride, const char* const* Names,
                            size_t Count) {
  EntryRegion = Region{reinterpret_cast<uintptr_t>(Start), Stride * Count, 0};
  EntryStride = Stride;
  // The table is not copied and is read from a signal handler, so it must stay valid as long as
  // these entry points are set.
  EntryNames = Names;
}

bool ImageMayPass(const void* Address, size_t Size, const void* ServiceFrame) {
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  Region Stack = StackRegion;
  // Above the saved frame pointer and the return address lies the caller's stack; on the
  // services' own stack, above the return address the switch recorded.
  auto Floor = reinterpret_cast<uintptr_t>(ServiceFrame) + 16;
  // With a null ServiceFrame the whole stack counts. Otherwise, when the frame is not on the
  // image's stack, the recorded caller's stack pointer takes its place, if there is one.
  if (ServiceFrame != nullptr && !Inside(Stack, Floor) && ServiceCallerRsp() != 0) {
    Floor = ServiceCallerRsp() + 8;
  }
  if (ServiceFrame != nullptr && Inside(Stack, Floor)) {
    // Leaves out the service's own frame, which the image has no business pointing into. For a
    // frame at 0x40F00 and a stack that ends at 0x41000, Floor is 0x40F10 and the last 0xF0 bytes
    // remain.
    Stack = Region{Floor, Stack.Start + Stack.Size - Floor, 0};
  }
  return ImageRegion.Holds(Value, Size) || Stack.Holds(Value, Size) ||
         InAnyRegion(SmramRegions, SmramRegionCount, Value, Size);
}

bool InImageCall() { return CallActive.load(std::memory_order_relaxed); }

std::pair<const void*, size_t> ImageStackRange() {
  return {std::bit_cast<const void*>(StackRegion.Start), StackRegion.Size};
}

void SetImageCallTimeout(std::chrono::milliseconds Limit) {
  // Read when a call starts, so a new limit holds from the next call on.
  ChangeFacts([Limit](WatchdogFacts& Set) { Set.TimeoutMilliseconds = Limit.count(); });
}

ImageCallOutcome CallImage(const void* Routine, std::array<uint64_t, 4> Arguments,
                           const ImageCallOptions& Options) {
  // The frame, the stack and the flags exist once, and a nested call would overwrite those of the
  // running one.
  if (InImageCall()) {
    std::fprintf(stderr, "smmsim: a call into the image started while another runs\n");
    std::abort();
  }
  EnsureImageStack();
  InstallWatchdog();
  PaintStack();
  PrepareFrame(Routine, Arguments);
  // All slots are rewritten, so no buffer of an earlier call stays permitted; entries past the
  // fourth are ignored.
  for (size_t Index = 0; Index < PassedLimit; ++Index) {
    PassedRegions[Index] = Index < Options.Passed.size()
                               ? Region{reinterpret_cast<uintptr_t>(Options.Passed[Index].first),
                                        Options.Passed[Index].second, 0}
                               : Region{};
  }
  UntrustedRegion = Region{reinterpret_cast<uintptr_t>(Options.Untrusted.first),
                           Options.Untrusted.first != nullptr ? Options.Untrusted.second : 0, 0};
  const ProcessorSnapshot Before = TakeSnapshot();
  // The ring also holds records of earlier calls; this mark separates them from those of this one.
  const size_t Mark = Violations.Count();
  CallTimedOut.store(false, std::memory_order_relaxed);
  ReturnedWithTrapFlag.store(false, std::memory_order_relaxed);
  CallIsolated.store(Options.Isolated, std::memory_order_relaxed);
  if (Options.Isolated) {
    ProtectGuarded(true);
  }
  // Must precede the timer: a signal that found no active call would return without arming the
  // timer again, and this call would lose its watchdog. For the same reason the timer is disarmed
  // before the flag is cleared.
  CallActive.store(true, std::memory_order_seq_cst);
  ArmWatchdog(Facts.TimeoutMilliseconds);
  const uint64_t Result = SmmSimEnterImage();
  ArmWatchdog(0);
  CallActive.store(false, std::memory_order_seq_cst);
  if (Options.Isolated) {
    ProtectGuarded(false);
  }

  ImageCallOutcome Outcome;
  Outcome.Result = Result;
  Outcome.Stopped = SmmSimImageCall.Aborted != 0;
  Outcome.TimedOut = CallTimedOut.load(std::memory_order_relaxed);
  Outcome.StoppedAt = CallStoppedAt.load(std::memory_order_relaxed);
  Outcome.Violations = Violations.Since(Mark);
  // Counts the records the ring no longer held: with a mark of 10, a count of 100 and 64 records
  // returned, 26 were cut.
  Outcome.ViolationsCut = Violations.Count() - Mark - Outcome.Violations.size();
  Outcome.StackUsed = StackUsed();
  // A stopped call never reached its return, so there are no exit registers of its own to compare.
  if (!Outcome.Stopped) {
    CompareCallingConvention(Outcome.Violations);
  }
  if (Options.Isolated) {
    CompareProcessor(Before, SmmSimImageCall.Target, Outcome.Violations);
    // Use up to and including the limit is allowed; going over it is found only after the call and
    // does not stop it.
    if (Outcome.StackUsed > Options.StackLimit) {
      Violation Deep;
      Deep.Rule = IsolationRule::Stack;
      Deep.Kind = ViolationKind::StackDepth;
      Deep.Rip = SmmSimImageCall.Target;
      Deep.Before = Options.StackLimit;
      Deep.After = Outcome.StackUsed;
      Outcome.Violations.push_back(Deep);
    }
  }
  return Outcome;
}

void CheckPortAccess(uint16_t Port, uint8_t Width, bool IsRead, uint64_t Rip) {
  if (!CallActive.load(std::memory_order_relaxed) ||
      !CallIsolated.load(std::memory_order_relaxed)) {
    return;
  }
  // Reads are always recorded. A write passes only when both port and width match an entry, so a
  // one-byte write to a port listed for two bytes is recorded. The call itself goes on either way.
  if (!IsRead) {
    for (const AllowedPort& Allowed : AllowedPorts) {
      if (Allowed.Port == Port && Allowed.Width == Width) {
        return;
      }
    }
  }
  Violation Found;
  Found.Rule = IsolationRule::Port;
  Found.Kind = IsRead ? ViolationKind::PortRead : ViolationKind::PortWrite;
  Found.Width = Width;
  Found.Rip = Rip;
  Found.Address = Port;
  Append(Found);
}

// Returns true once the fault is recorded and the context redirected; false leaves it to the
// caller as an ordinary fault. The order of the tests matters: bad jumps come first, then faults
// that are not the image's to answer for, and what is left is sorted by address.
bool StopCallOnFault(const void* RawInfo, void* RawContext) {
  if (!CallActive.load(std::memory_order_relaxed) ||
      !CallIsolated.load(std::memory_order_relaxed)) {
    return false;
  }
  const auto* Info = static_cast<const siginfo_t*>(RawInfo);
  const auto* Context = static_cast<const ucontext_t*>(RawContext);
  const auto Rip = static_cast<uint64_t>(Context->uc_mcontext.gregs[REG_RIP]);
  const auto Rsp = static_cast<uint64_t>(Context->uc_mcontext.gregs[REG_RSP]);
  const auto Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  // Bit 1 of the page-fault error code is set for a write.
  const bool IsWrite = (Context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  Violation Found;
  // A failed instruction fetch reports the instruction pointer itself as the faulting address.
  if (Address == Rip && !Inside(ImageRegion, Rip)) {
    Found.Rule = IsolationRule::Code;
    Found.Address = Address;
    Found.Kind = ViolationKind::ExecuteOutside;
    if (Inside(EntryRegion, Address)) {
      Found.Kind = ViolationKind::CallOut;
      // Division turns any address inside an entry into its index: with a stride of 16, an address
      // 0x25 past the start gives 2.
      Found.What = EntryNames[(Address - EntryRegion.Start) / EntryStride];
      // A call pushed its return address on the image's stack; a jump (a tail call) left
      // the dispatcher's there, and the routine itself is named instead.
      Found.Rip = SmmSimImageCall.Target;
      // The word is read only after it is known to lie on the image's stack, or the handler itself
      // could fault on a wild stack pointer.
      if (StackRegion.Holds(Rsp, 8) && Inside(ImageRegion, *std::bit_cast<const uint64_t*>(Rsp))) {
        Found.Rip = *std::bit_cast<const uint64_t*>(Rsp);
      }
    }
  } else if (!Inside(ImageRegion, Rip) || (!Inside(UntrustedRegion, Address) &&
                                           (ImageMayPass(Info->si_addr, 1) ||
                                            InAnyRegion(PassedRegions, PassedLimit, Address, 1)))) {
    // A fault of the simulator's own code, or of memory the handler may use but not that
    // way (a write of its read-only data): an ordinary fault, reported as one. The part of a
    // buffer across SMRAM's edge that lies in SMRAM is closed, and its use reported, below.
    return false;
  } else if (Inside(UntrustedRegion, Address)) {
    Found.Rule = IsolationRule::Pointer;
    Found.Kind = IsWrite ? ViolationKind::UntrustedWrite : ViolationKind::UntrustedRead;
    Found.Rip = Rip;
    Found.Address = Address;
    // The offset into the buffer: an access to 0x5010 in one that starts at 0x5000 gives 0x10.
    Found.Before = Address - UntrustedRegion.Start;
  } else if (Address < StackRegion.Start && StackRegion.Start - Address <= PageSize) {
    // Only the guard page counts as overflow. With the stack starting at 0x41000, a fault at
    // 0x40000 is reported here, one at 0x3FFFF as a data access below.
    Found.Rule = IsolationRule::Stack;
    Found.Kind = ViolationKind::StackOverflow;
    Found.Rip = Rip;
    Found.Address = Address;
  } else {
    Found.Rule = IsolationRule::Data;
    Found.Kind = IsWrite ? ViolationKind::Write : ViolationKind::Read;
    Found.Rip = Rip;
    Found.Address = Address;
  }
  Append(Found);
  Redirect(RawContext);
  return true;
}

// Works in every active call, isolated or not. Rip and Rflags are changed in place, so the caller
// must put them back into the interrupted context for the stop to take effect.
bool StopCallAtSystemCall(uint64_t InstructionRip, uint64_t Number, const char* Instruction,
                          uint64_t& Rip, uint64_t& Rflags) {
  if (!CallActive.load(std::memory_order_relaxed)) {
    return false;
  }
  Violation Found;
  Found.Rule = IsolationRule::Syscall;
  Found.Kind = ViolationKind::SystemCall;
  // Where the kernel cannot say (sysenter), the routine is named.
  Found.Rip = Inside(ImageRegion, InstructionRip) ? InstructionRip : SmmSimImageCall.Target;
  Found.Address = Number;
  Found.What = Instruction;
  Append(Found);
  Redirect(Rip, Rflags);
  return true;
}

bool ContinueAfterSingleStep(void* RawContext) {
  if (!CallActive.load(std::memory_order_relaxed)) {
    return false;
  }
  auto* Context = static_cast<ucontext_t*>(RawContext);
  greg_t* Registers = Context->uc_mcontext.gregs;
  // Until the return, each instruction traps (TF stays as the image left it).
  if (static_cast<uint64_t>(Registers[REG_RIP]) ==
      reinterpret_cast<uintptr_t>(SmmSimImageReturned)) {
    // Noted for CompareCallingConvention, because clearing the flag in the next line hides it from
    // the thunk, which then runs on without traps.
    ReturnedWithTrapFlag.store(true, std::memory_order_relaxed);
    Registers[REG_EFL] &= ~static_cast<greg_t>(RflagsTrap);
  }
  return true;
}

void OnWatchdogSignal(void* RawContext) {
  const auto* Context = static_cast<const ucontext_t*>(RawContext);
  // The arena test below needs one comparison: an address under ArenaStart wraps to a huge
  // difference. With ArenaSize still zero no address passes it.
  const auto Rip = static_cast<uint64_t>(Context->uc_mcontext.gregs[REG_RIP]);
  // Code in the arena is the image's whatever the rules' own (writable) state says.
  const bool InImage = Rip - Facts.ArenaStart < Facts.ArenaSize ||
                       (CallActive.load(std::memory_order_relaxed) && Inside(ImageRegion, Rip));
  if (!InImage) {
    // Inside the simulator's own code (a service the image called): stopping there could
    // leave its data half-changed, so look again soon, often enough to find the image's own
    // instructions even when it does little but call services.
    if (CallActive.load(std::memory_order_relaxed)) {
      // The timer fires once, so without this a limit that ran out inside a service would never
      // stop the image.
      ArmWatchdogMicroseconds(50);
    }
    return;
  }
  CallStoppedAt.store(Rip, std::memory_order_relaxed);
  CallTimedOut.store(true, std::memory_order_relaxed);
  Redirect(RawContext);
}

}  // namespace smmsim

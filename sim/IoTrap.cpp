#include "sim/IoTrap.h"

#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>

namespace smmsim {

namespace {

// Everything the signal handler touches is static storage: it allocates nothing and calls
// only write, _exit and process_vm_readv.
constexpr size_t RingCapacity = 4096;
PortWrite Ring[RingCapacity];
std::atomic<size_t> RingCount{0};

std::atomic<uintptr_t> ImageBase{0};
std::atomic<size_t> ImageSize{0};

constexpr size_t AlternateStackSize = size_t{64} * 1024;
alignas(64) uint8_t AlternateStack[AlternateStackSize];

constexpr int TrappedSignals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGTRAP};

// x86 instructions are at most 15 bytes long.
constexpr size_t MaximumInstructionLength = 15;

void EmulatePortWrite(const InstructionForm& Form, std::span<const uint8_t> Instruction,
                      TrapRegisters& Registers) {
  const uint16_t Port = Form.ImmediateLength != 0 ? Instruction[Form.OpcodeLength]
                                                  : static_cast<uint16_t>(Registers.Rdx);
  const uint32_t Mask = Form.OperandBits == 32 ? 0xFFFFFFFFU : (1U << Form.OperandBits) - 1;
  const size_t Index = RingCount.load(std::memory_order_relaxed);
  Ring[Index % RingCapacity] =
      PortWrite{Port, Form.OperandBits, static_cast<uint32_t>(Registers.Rax) & Mask,
                reinterpret_cast<uintptr_t>(Instruction.data())};
  std::atomic_signal_fence(std::memory_order_release);
  RingCount.store(Index + 1, std::memory_order_relaxed);
}

// Later work adds rows here: moves to and from CR0 and CR4, RDMSR and WRMSR, WBINVD, CLI and
// STI, each with its own emulation routine.
constexpr InstructionForm TrappedInstructions[] = {
    {"out imm8, al", {0xE6}, 1, 1, 8, EmulatePortWrite},
    {"out imm8, ax", {0x66, 0xE7}, 2, 1, 16, EmulatePortWrite},
    {"out imm8, eax", {0xE7}, 1, 1, 32, EmulatePortWrite},
    {"out dx, al", {0xEE}, 1, 0, 8, EmulatePortWrite},
    {"out dx, ax", {0x66, 0xEF}, 2, 0, 16, EmulatePortWrite},
    {"out dx, eax", {0xEF}, 1, 0, 32, EmulatePortWrite},
};

// Output for the handler: a fixed buffer written with write(2).
struct ReportLine {
  char Text[256];
  size_t Length = 0;

  void Add(const char* Part) {
    while (*Part != '\0' && Length < sizeof(Text)) {
      Text[Length++] = *Part++;
    }
  }
  void AddHex(uint64_t Value, int MinimumDigits) {
    char Digits[16];
    int Count = 0;
    do {
      Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
      Value >>= 4;
    } while (Value != 0 && Count < 16);
    while (Count < MinimumDigits && Count < 16) {
      Digits[Count++] = '0';
    }
    while (Count > 0 && Length < sizeof(Text)) {
      Text[Length++] = Digits[--Count];
    }
  }
  void Flush() {
    Add("\n");
    size_t Done = 0;
    while (Done < Length) {
      const ssize_t Written = write(STDERR_FILENO, Text + Done, Length - Done);
      if (Written <= 0 && errno != EINTR) {
        break;
      }
      Done += Written > 0 ? static_cast<size_t>(Written) : 0;
    }
    Length = 0;
  }
};

const char* DescribeSignal(int Signal, int Code) {
  switch (Signal) {
    case SIGSEGV:
      if (Code == SI_KERNEL) {
        return "SIGSEGV (general protection: a privileged instruction the trap does not emulate, "
               "or a non-canonical address)";
      }
      return Code == SEGV_ACCERR ? "SIGSEGV (access to a protected page)"
                                 : "SIGSEGV (access to an unmapped address)";
    case SIGILL:
      return "SIGILL (invalid instruction)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic fault)";
    case SIGTRAP:
      return "SIGTRAP (breakpoint instruction)";
    default:
      return "unexpected signal";
  }
}

// The interrupted context holds the instruction address as an integer.
const uint8_t* CodeAt(uint64_t Rip) { return std::bit_cast<const uint8_t*>(Rip); }

// Reads up to Count bytes at Address without faulting; returns how many it could read.
size_t ReadWithoutFaulting(const uint8_t* Address, uint8_t* Bytes, size_t Count) {
  iovec Local{Bytes, Count};
  iovec Remote{const_cast<uint8_t*>(Address), Count};
  const ssize_t Read = process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0);
  if (Read > 0) {
    return static_cast<size_t>(Read);
  }
  // A page boundary inside the window: read what lies before it one byte at a time.
  size_t Done = 0;
  for (; Done < Count; ++Done) {
    Local = iovec{Bytes + Done, 1};
    Remote = iovec{const_cast<uint8_t*>(Address + Done), 1};
    if (process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0) != 1) {
      break;
    }
  }
  return Done;
}

[[noreturn]] void ReportFaultAndExit(int Signal, const siginfo_t* Info, uint64_t Rip) {
  ReportLine Line;
  Line.Add("smmsim: fault: ");
  Line.Add(DescribeSignal(Signal, Info->si_code));
  Line.Flush();

  Line.Add("smmsim:   at RIP 0x");
  Line.AddHex(Rip, 1);
  const uintptr_t Base = ImageBase.load(std::memory_order_relaxed);
  const size_t Size = ImageSize.load(std::memory_order_relaxed);
  if (Base != 0 && Rip >= Base && Rip - Base < Size) {
    Line.Add(", image RVA 0x");
    Line.AddHex(Rip - Base, 1);
  } else {
    Line.Add(Base != 0 ? " (outside the loaded image)" : " (no image loaded)");
  }
  Line.Flush();

  if (Signal != SIGILL && Signal != SIGFPE && Signal != SIGTRAP && Info->si_code != SI_KERNEL) {
    const auto Accessed = reinterpret_cast<uintptr_t>(Info->si_addr);
    Line.Add("smmsim:   address accessed: 0x");
    Line.AddHex(Accessed, 1);
    Line.Add(Accessed == Rip ? " (fetching the instruction itself)" : "");
    Line.Flush();
  }

  uint8_t Bytes[16];
  const size_t Count = ReadWithoutFaulting(CodeAt(Rip), Bytes, sizeof(Bytes));
  Line.Add("smmsim:   instruction bytes:");
  if (Count == 0) {
    Line.Add(" (unreadable)");
  }
  for (size_t Index = 0; Index < Count; ++Index) {
    Line.Add(" ");
    Line.AddHex(Bytes[Index], 2);
  }
  Line.Flush();
  Line.Add("smmsim: the run stops here");
  Line.Flush();
  _exit(FaultExitStatus);
}

void TrapHandler(int Signal, siginfo_t* Info, void* RawContext) {
  const int SavedErrno = errno;
  auto* Context = static_cast<ucontext_t*>(RawContext);
  greg_t* Registers = Context->uc_mcontext.gregs;
  const auto Rip = static_cast<uint64_t>(Registers[REG_RIP]);
  // A port write raises a general-protection fault after the processor fetched the whole
  // instruction, so its bytes are readable; the decoder reads no byte past a complete match.
  if (Signal == SIGSEGV && Info->si_code == SI_KERNEL) {
    const std::span<const uint8_t> Bytes(CodeAt(Rip), MaximumInstructionLength);
    if (const InstructionForm* Form = DecodeTrappedInstruction(Bytes)) {
      TrapRegisters State{
          static_cast<uint64_t>(Registers[REG_RAX]), static_cast<uint64_t>(Registers[REG_RCX]),
          static_cast<uint64_t>(Registers[REG_RDX]), Rip + InstructionLength(*Form)};
      Form->Emulate(*Form, Bytes.first(InstructionLength(*Form)), State);
      Registers[REG_RAX] = static_cast<greg_t>(State.Rax);
      Registers[REG_RCX] = static_cast<greg_t>(State.Rcx);
      Registers[REG_RDX] = static_cast<greg_t>(State.Rdx);
      Registers[REG_RIP] = static_cast<greg_t>(State.Rip);
      errno = SavedErrno;
      return;
    }
  }
  ReportFaultAndExit(Signal, Info, Rip);
}

}  // namespace

const InstructionForm* DecodeTrappedInstruction(std::span<const uint8_t> Bytes) {
  for (const InstructionForm& Form : TrappedInstructions) {
    if (Bytes.size() < InstructionLength(Form)) {
      continue;
    }
    // Byte by byte, stopping at the first difference: a matched prefix or escape byte is
    // never a whole instruction, so the next byte belongs to the same instruction.
    size_t Matched = 0;
    while (Matched < Form.OpcodeLength && Bytes[Matched] == Form.Opcode[Matched]) {
      ++Matched;
    }
    if (Matched == Form.OpcodeLength) {
      return &Form;
    }
  }
  return nullptr;
}

void InstallIoTrap() {
  stack_t Current{};
  if (sigaltstack(nullptr, &Current) != 0 || Current.ss_sp != AlternateStack) {
    stack_t Stack{};
    Stack.ss_sp = AlternateStack;
    Stack.ss_size = sizeof(AlternateStack);
    Stack.ss_flags = 0;
    sigaltstack(&Stack, nullptr);
  }
  for (const int Signal : TrappedSignals) {
    struct sigaction Installed {};
    if (sigaction(Signal, nullptr, &Installed) == 0 && (Installed.sa_flags & SA_SIGINFO) != 0 &&
        Installed.sa_sigaction == TrapHandler) {
      continue;
    }
    struct sigaction Action {};
    Action.sa_sigaction = TrapHandler;
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&Action.sa_mask);
    sigaction(Signal, &Action, nullptr);
  }
}

void SetTrapImage(const void* Base, size_t Size) {
  ImageSize.store(Base != nullptr ? Size : 0, std::memory_order_relaxed);
  ImageBase.store(reinterpret_cast<uintptr_t>(Base), std::memory_order_relaxed);
}

size_t PortWriteCount() { return RingCount.load(std::memory_order_acquire); }

std::vector<PortWrite> PortWritesSince(size_t Mark) {
  const size_t Count = PortWriteCount();
  const size_t Oldest = Count > RingCapacity ? Count - RingCapacity : 0;
  std::vector<PortWrite> Writes;
  for (size_t Index = std::max(Mark, Oldest); Index < Count; ++Index) {
    Writes.push_back(Ring[Index % RingCapacity]);
  }
  return Writes;
}

}  // namespace smmsim

#include "sim/inprocess/Trap.h"

#include <linux/audit.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <optional>

#include "sim/inprocess/Isolation.h"
#include "sim/inprocess/SignalFlags.h"
#include "sim/model/IoTrap.h"

namespace smmsim {

namespace {

constexpr size_t AlternateStackSize = size_t{64} * 1024;
alignas(64) uint8_t AlternateStack[AlternateStackSize];

// SIGABRT too: should an image damage the simulator's own stack or heap while it runs, the
// C library's check aborts, and that must end in a report as well.
// SIGSYS: the filter's answer to a system call from image code (sim/inprocess/Isolation.h).
constexpr int TrappedSignals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};

// x86 instructions are at most 15 bytes long.
constexpr size_t MaximumInstructionLength = 15;

// Where each general register, by encoding number, sits in the interrupted context.
constexpr int ContextSlot[GeneralRegisterCount] = {
    REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
};

constexpr EmulationRefusal Carried{};

// The processor the trap emulates against (SetTrapProcessor).
std::atomic<Processor*> TrapProcessor{nullptr};

uint64_t InstructionAddress(const DecodedInstruction& Instruction) { return Instruction.Address; }

uint16_t PortOf(const DecodedInstruction& Instruction, const TrapRegisters& Registers) {
  const InstructionForm& Form = *Instruction.Form;
  return Form.ImmediateLength != 0 ? Instruction.Immediate8()
                                   : static_cast<uint16_t>(Registers.General[Rdx]);
}

uint32_t OperandMask(uint8_t Bits) { return Bits == 32 ? 0xFFFFFFFFU : (1U << Bits) - 1; }

EmulationRefusal EmulatePortWrite(const DecodedInstruction& Instruction, TrapRegisters& Registers,
                                  Processor* /*Cpu*/) {
  const uint8_t Bits = Instruction.Form->OperandBits;
  const uint16_t Port = PortOf(Instruction, Registers);
  CheckPortAccess(Port, Bits, false, InstructionAddress(Instruction));
  RecordPortAccess(PortWrite{Port, Bits,
                             static_cast<uint32_t>(Registers.General[Rax]) & OperandMask(Bits),
                             InstructionAddress(Instruction), 0, false});
  return Carried;
}

// IN loads AL, AX or EAX; a 32-bit load clears the upper half of RAX, as any 32-bit one does.
EmulationRefusal EmulatePortRead(const DecodedInstruction& Instruction, TrapRegisters& Registers,
                                 Processor* /*Cpu*/) {
  const uint8_t Bits = Instruction.Form->OperandBits;
  const uint16_t Port = PortOf(Instruction, Registers);
  CheckPortAccess(Port, Bits, true, InstructionAddress(Instruction));
  const uint64_t Mask = OperandMask(Bits);
  uint64_t& Accumulator = Registers.General[Rax];
  Accumulator = Bits == 32 ? Mask : (Accumulator & ~Mask) | Mask;
  RecordPortAccess(
      PortWrite{Port, Bits, static_cast<uint32_t>(Mask), InstructionAddress(Instruction), 0, true});
  return Carried;
}

constexpr uint64_t RflagsDirection = 0x400;

// INS and OUTS, once or RCX times after REP, count as one access of the port in DX, checked as
// IN and OUT are; an OUTS records its first element, read without faulting. Memory is not
// written (an INS leaves its destination as it was); RSI or RDI and RCX move as the
// instruction moves them.
EmulationRefusal EmulateStringPortAccess(const DecodedInstruction& Instruction,
                                         TrapRegisters& Registers, Processor* /*Cpu*/) {
  const uint8_t Bits = Instruction.Form->OperandBits;
  const bool IsRead = Instruction.Opcode == 0x6C || Instruction.Opcode == 0x6D;
  // After 0x67 the instruction counts with ECX and moves ESI or EDI.
  const uint64_t Mask = Instruction.AddressMask();
  const uint64_t Count = Instruction.Repeat ? Registers.General[Rcx] & Mask : 1;
  uint64_t& Pointer = Registers.General[IsRead ? Rdi : Rsi];
  if (Count != 0) {
    const auto Port = static_cast<uint16_t>(Registers.General[Rdx]);
    uint32_t Value = OperandMask(Bits);
    if (!IsRead) {
      uint8_t Element[4] = {};
      ReadWithoutFaulting(std::bit_cast<const uint8_t*>(Pointer & Mask), Element, Bits / 8);
      Value = static_cast<uint32_t>(Element[0] | Element[1] << 8 | Element[2] << 16 |
                                    static_cast<uint32_t>(Element[3]) << 24);
    }
    CheckPortAccess(Port, Bits, IsRead, InstructionAddress(Instruction));
    RecordPortAccess(PortWrite{Port, Bits, Value, InstructionAddress(Instruction), 0, IsRead});
  }
  const uint64_t Bytes = Count * (Bits / 8);
  Pointer = ((Registers.Rflags & RflagsDirection) != 0 ? Pointer - Bytes : Pointer + Bytes) & Mask;
  if (Instruction.Repeat) {
    Registers.General[Rcx] = 0;
  }
  return Carried;
}

// A system call instruction that faults instead of entering the kernel (sysenter in 64-bit
// mode on some processors, either without the kernel's 32-bit support) stops the call as one
// that enters it does.
EmulationRefusal EmulateSystemCall(const DecodedInstruction& Instruction, TrapRegisters& Registers,
                                   Processor* /*Cpu*/) {
  if (!StopCallAtSystemCall(InstructionAddress(Instruction), Registers.General[Rax],
                            Instruction.Form->Mnemonic, Registers.Rip, Registers.Rflags)) {
    return EmulationRefusal{"system call", Instruction.Form->Mnemonic, 0,
                            EmulationRefusal::Format::None, " outside any call into the image"};
  }
  return Carried;
}

// Port and system-call forms are carried out here, by the rules of the call in progress;
// processor instructions by the model's routine.
EmulationRefusal EmulateHere(const DecodedInstruction& Instruction, TrapRegisters& Registers,
                             Processor* Cpu) {
  switch (KindOfForm(*Instruction.Form)) {
    case TrappedFormKind::Port:
      return Instruction.Form->Mnemonic[0] == 'i' ? EmulatePortRead(Instruction, Registers, Cpu)
                                                  : EmulatePortWrite(Instruction, Registers, Cpu);
    case TrappedFormKind::StringPort:
      return EmulateStringPortAccess(Instruction, Registers, Cpu);
    case TrappedFormKind::SystemCall:
      return EmulateSystemCall(Instruction, Registers, Cpu);
    case TrappedFormKind::Processor:
      break;
  }
  return Instruction.Form->Emulate(Instruction, Registers, Cpu);
}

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
      return Code == TRAP_TRACE ? "SIGTRAP (single-step trap: TF set)"
                                : "SIGTRAP (breakpoint instruction)";
    case SIGSYS:
      return "SIGSYS (a system call from image code outside any call into it)";
    case SIGABRT:
      return "SIGABRT (a check of the simulator's own stack or heap failed: the image damaged "
             "memory the simulator uses)";
    default:
      return "unexpected signal";
  }
}

// The interrupted context holds the instruction address as an integer.
const uint8_t* CodeAt(uint64_t Rip) { return std::bit_cast<const uint8_t*>(Rip); }

// Refusal is null for a fault of the host process, or what the simulated processor refused.
[[noreturn]] void ReportFaultAndExit(int Signal, const siginfo_t* Info, uint64_t Rip,
                                     const EmulationRefusal* Refusal) {
  const bool Accessing = Refusal == nullptr && Signal != SIGILL && Signal != SIGFPE &&
                         Signal != SIGTRAP && Signal != SIGABRT && Info->si_code != SI_KERNEL;
  ReportTrapFaultAndExit(DescribeSignal(Signal, Info->si_code), Refusal, Rip,
                         Accessing
                             ? std::optional<uint64_t>(reinterpret_cast<uintptr_t>(Info->si_addr))
                             : std::nullopt);
}

// The exception a user process took, as the forms name it; nothing for other faults.
std::optional<TrapFault> TrappableFault(int Signal, const siginfo_t* Info) {
  if (Signal == SIGSEGV && Info->si_code == SI_KERNEL) {
    return TrapFault::GeneralProtection;
  }
  if (Signal == SIGILL && Info->si_code == ILL_ILLOPN) {
    return TrapFault::InvalidOpcode;
  }
  return std::nullopt;
}

// SIGSYS from the filter: the instruction ends at si_call_addr. A 32-bit call is an int 0x80
// there, or else a sysenter, after which the kernel does not know the address.
bool StopCallOnSystemCall(const siginfo_t* Info, greg_t* Registers) {
  const auto After = reinterpret_cast<uintptr_t>(Info->si_call_addr);
  const char* Instruction = "syscall";
  uint64_t At = After - 2;
  if (Info->si_arch != AUDIT_ARCH_X86_64) {
    uint8_t Bytes[2] = {};
    const bool Int0x80 = After >= 2 && ReadWithoutFaulting(CodeAt(At), Bytes, 2) == 2 &&
                         Bytes[0] == 0xCD && Bytes[1] == 0x80;
    Instruction = Int0x80 ? "int 0x80" : "sysenter";
    At = Int0x80 ? At : 0;
  }
  auto Rip = static_cast<uint64_t>(Registers[REG_RIP]);
  auto Rflags = static_cast<uint64_t>(Registers[REG_EFL]);
  if (!StopCallAtSystemCall(At, static_cast<uint64_t>(static_cast<uint32_t>(Info->si_syscall)),
                            Instruction, Rip, Rflags)) {
    return false;
  }
  Registers[REG_RIP] = static_cast<greg_t>(Rip);
  Registers[REG_EFL] = static_cast<greg_t>(Rflags);
  return true;
}

__attribute__((noinline)) void HandleTrap(int Signal, siginfo_t* Info, void* RawContext) {
  const int SavedErrno = errno;
  auto* Context = static_cast<ucontext_t*>(RawContext);
  greg_t* Registers = Context->uc_mcontext.gregs;
  const auto Rip = static_cast<uint64_t>(Registers[REG_RIP]);
  const std::optional<TrapFault> Fault = TrappableFault(Signal, Info);
  if (!Fault.has_value()) {
    if ((Signal == SIGSEGV && StopCallOnFault(Info, RawContext)) ||
        (Signal == SIGSYS && StopCallOnSystemCall(Info, Registers)) ||
        (Signal == SIGTRAP && Info->si_code == TRAP_TRACE && ContinueAfterSingleStep(RawContext))) {
      errno = SavedErrno;
      return;
    }
    ReportFaultAndExit(Signal, Info, Rip, nullptr);
  }
  // Read through the kernel: a page may be executable and not readable.
  uint8_t Code[MaximumInstructionLength];
  const size_t Count = ReadWithoutFaulting(CodeAt(Rip), Code, sizeof(Code));
  std::optional<DecodedInstruction> Instruction =
      DecodeTrappedInstruction(std::span<const uint8_t>(Code, Count));
  if (!Instruction.has_value() ||
      (Instruction->Form->Fault != *Fault && Instruction->Form->Fault != TrapFault::Either)) {
    ReportFaultAndExit(Signal, Info, Rip, nullptr);
  }
  Instruction->Address = Rip;
  TrapRegisters State;
  for (size_t Number = 0; Number < GeneralRegisterCount; ++Number) {
    State.General[Number] = static_cast<uint64_t>(Registers[ContextSlot[Number]]);
  }
  State.Rip = Rip + Instruction->Length();
  State.Rflags = static_cast<uint64_t>(Registers[REG_EFL]);
  const EmulationRefusal Refusal =
      EmulateHere(*Instruction, State, TrapProcessor.load(std::memory_order_relaxed));
  if (Refusal.Fault != nullptr) {
    ReportFaultAndExit(Signal, Info, Rip, &Refusal);
  }
  for (size_t Number = 0; Number < GeneralRegisterCount; ++Number) {
    Registers[ContextSlot[Number]] = static_cast<greg_t>(State.General[Number]);
  }
  Registers[REG_RIP] = static_cast<greg_t>(State.Rip);
  Registers[REG_EFL] = static_cast<greg_t>(State.Rflags);
  errno = SavedErrno;
}

// The handler's first instruction clears the alignment-check flag: a sanitizer's frame set-up
// may make misaligned accesses, so the body runs in a frame of its own.
__attribute__((no_sanitize("address"))) void TrapHandler(int Signal, siginfo_t* Info,
                                                         void* RawContext) {
  ClearAlignmentCheckFlag();
  HandleTrap(Signal, Info, RawContext);
}

}  // namespace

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
        Installed.sa_sigaction == SmmSimTrapSignal) {
      continue;
    }
    SmmSimTrapSignalTarget = TrapHandler;
    struct sigaction Action {};
    Action.sa_sigaction = SmmSimTrapSignal;
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&Action.sa_mask);
    // The watchdog waits until the trap has finished with the instruction.
    sigaddset(&Action.sa_mask, SIGALRM);
    sigaction(Signal, &Action, nullptr);
  }
}

void SetTrapProcessor(Processor* Cpu) { TrapProcessor.store(Cpu, std::memory_order_relaxed); }

Processor* TrapProcessorNow() { return TrapProcessor.load(std::memory_order_relaxed); }

}  // namespace smmsim

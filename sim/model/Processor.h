// A simulated processor: the state privileged instructions are emulated against (CR0, CR4, a
// small file of model-specific registers, the interrupt flag and the shadow-stack pointer) and
// a fixed ring of the instructions it carried out. The firmware model owns one per CPU
// (SimFirmware::Cpu() is the one executing: the processor handling the SMI, or the one a
// procedure of SmmStartupThisAp runs on); each engine reaches it through the model, so nothing
// of one firmware's processors is left for the next.
//
// The in-process trap's signal handler may read and change it, so nothing on that path
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/rules/TrapRing.h"

namespace smmsim {

inline constexpr uint64_t Cr0NotWriteThrough = uint64_t{1} << 29;
inline constexpr uint64_t Cr0CacheDisable = uint64_t{1} << 30;
inline constexpr uint64_t Cr4ControlFlowEnforcement = uint64_t{1} << 23;

// As the SMM core leaves them for a driver: protected mode with paging, caches on, no CET,
// and interrupts disabled (an SMI clears RFLAGS.IF).
inline constexpr uint64_t ResetCr0 = 0x80050033;  // PG, AM, WP, NE, ET, MP, PE
inline constexpr uint64_t ResetCr4 = 0x00000620;  // PAE, OSFXSR, OSXMMEXCPT

struct ProcessorRegisters {
  uint64_t Cr0 = ResetCr0;
  uint64_t Cr4 = ResetCr4;
  bool InterruptFlag = false;
  // Moved only by INCSSP; RDSSP cannot be trapped (below), so code never reads it.
  uint64_t ShadowStackPointer = 0;
};

// The MSR file holds at most this many registers; RDMSR or WRMSR of any other raises a
// general-protection fault, which ends the run with the trap's fault report.
inline constexpr size_t SimulatedMsrCapacity = 16;

// What the trap carried out, one event per emulated instruction. RDSSP is not among them: a
// processor without active shadow stacks runs it as a NOP (its destination keeps its value)
// and raises no fault, so the trap never sees it. CPUID, PAUSE and PUSHFQ run natively.
enum class ProcessorEventKind : uint8_t {
  ReadControlRegister,   // mov r64, CRn: Register = n, Value = what was read
  WriteControlRegister,  // mov CRn, r64: Register = n, Value = what was written
  WriteBackInvalidate,   // WBINVD
  ReadMsr,               // RDMSR: Register = ECX, Value = EDX:EAX returned
  WriteMsr,              // WRMSR: Register = ECX, Value = EDX:EAX written
  ClearInterruptFlag,    // CLI
  SetInterruptFlag,      // STI
  AdvanceShadowStack,    // INCSSPQ: Value = entries (the low 8 bits of the operand)
};

struct ProcessorEvent {
  ProcessorEventKind Kind = ProcessorEventKind::WriteBackInvalidate;
  uint32_t Register = 0;
  uint64_t Value = 0;
  uint64_t Rip = 0;       // address of the instruction
  uint64_t Sequence = 0;  // shared with port writes: orders the two kinds of record
  // Set by a handler run for what a procedure of SmmStartupThisAp did: the CPU it ran on,
  // when that is not the handler's; -1 otherwise.
  int32_t OtherCpu = -1;
};

// "mov CR0 -> 0x80050033", "wrmsr 0x277 <- 0x7040600070406", "wbinvd", "incssp 3", ...;
// " on CPU 2" after it for an instruction of another CPU than the handler's.
std::string FormatProcessorEvent(const ProcessorEvent& Event);

class Processor {
 public:
  // CPU Index (0 is the bootstrap processor) at its reset state: the registers as the SMM
  // core leaves them, the reset MSR file.
  explicit Processor(size_t Index = 0);

  size_t Index() const { return Index_; }

  // The registers, for tests to set before a run and read after it.
  ProcessorRegisters& Registers() { return Registers_; }
  const ProcessorRegisters& Registers() const { return Registers_; }

  // Registers to their reset values and the MSR file to its reset contents. The event ring
  // keeps its count.
  void Reset();

  // Adds the register or changes its value; false when the file is full.
  bool SetMsr(uint32_t Index, uint64_t Value);
  void RemoveMsr(uint32_t Index);
  std::optional<uint64_t> Msr(uint32_t Index) const;
  // Every register the file holds, by index and value.
  std::vector<std::pair<uint32_t, uint64_t>> Msrs() const;
  // The held register's storage, null when the file does not hold Index. Async-signal-safe.
  uint64_t* FindMsr(uint32_t Index);

  // Async-signal-safe; Event.Sequence is set here.
  void Record(ProcessorEvent Event);
  // The count only grows; a caller notes it before a run and reads what came after.
  size_t EventCount() const { return Events_.Count(); }
  std::vector<ProcessorEvent> EventsSince(size_t Mark) const { return Events_.Since(Mark); }

 private:
  struct MsrSlot {
    uint32_t Index = 0;
    bool Held = false;
    uint64_t Value = 0;
  };
  size_t Index_ = 0;
  ProcessorRegisters Registers_{};
  MsrSlot MsrFile_[SimulatedMsrCapacity] = {};
  TrapRing<ProcessorEvent, TrapRecordLimit> Events_;
};

}  // namespace smmsim

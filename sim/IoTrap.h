// Instruction trap. In a user process a port write faults; the trap's signal handler decodes
// the instruction at the faulting address from a table of known forms, emulates it, records
// what it did and resumes after it. Any other fault is reported (address, RVA inside the
// loaded image, instruction bytes) and ends the process with FaultExitStatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace smmsim {

inline constexpr int FaultExitStatus = 3;

struct PortWrite {
  uint16_t Port = 0;
  uint8_t Width = 0;  // bits: 8, 16 or 32
  uint32_t Value = 0;
  uint64_t Rip = 0;  // address of the instruction
};

// The registers an emulation routine may read and change; copied from the interrupted
// context before the routine runs and back after it.
struct TrapRegisters {
  uint64_t Rax = 0;
  uint64_t Rcx = 0;
  uint64_t Rdx = 0;
  uint64_t Rip = 0;
};

struct InstructionForm;
// Emulates one decoded instruction; Instruction holds exactly its bytes.
using EmulateRoutine = void (*)(const InstructionForm& Form, std::span<const uint8_t> Instruction,
                                TrapRegisters& Registers);

// One encoding the trap knows: the opcode bytes (prefixes included), the immediate bytes that
// follow, and the routine that carries it out.
struct InstructionForm {
  const char* Mnemonic;
  uint8_t Opcode[3];
  uint8_t OpcodeLength;
  uint8_t ImmediateLength;
  uint8_t OperandBits;
  EmulateRoutine Emulate;
};

constexpr size_t InstructionLength(const InstructionForm& Form) {
  return size_t{Form.OpcodeLength} + Form.ImmediateLength;
}

// The form whose opcode bytes start Bytes, when all its bytes are present; null otherwise.
const InstructionForm* DecodeTrappedInstruction(std::span<const uint8_t> Bytes);

// Installs the handler for SIGSEGV, SIGILL, SIGBUS and SIGFPE on an alternate signal stack of
// the calling thread. Idempotent; installs again when another handler (a sanitizer's) has
// taken the signal since.
void InstallIoTrap();

// Where the loaded image lies, so a fault report can give the RVA; a null Base forgets it.
void SetTrapImage(const void* Base, size_t Size);

// Port writes are kept in a fixed ring; the count only grows, so a caller notes it before a
// run and reads what came after.
size_t PortWriteCount();
// The writes recorded since Mark that the ring still holds, oldest first.
std::vector<PortWrite> PortWritesSince(size_t Mark);

}  // namespace smmsim

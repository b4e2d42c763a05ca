// Trapped instructions, engine-free. At CPL 3 port instructions and privileged processor
// instructions fault; whoever runs the code decodes the instruction at the faulting address
// from a table of known forms, carries it out (processor instructions against the simulated
// state of sim/model/Processor.h, port instructions itself, by the access rules it runs under)
// and records what it did here. Any other fault, and any instruction the simulated processor
// refuses, is reported (address, RVA inside the loaded image, instruction bytes) and ends the
// process with FaultExitStatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/model/Processor.h"
#include "sim/rules/Violation.h"

namespace smmsim {

// One port access; the trap answers an `in` with all ones, as a port no device decodes does.
struct PortWrite {
  uint16_t Port = 0;
  uint8_t Width = 0;      // bits: 8, 16 or 32
  uint32_t Value = 0;     // written, or what the read returned
  uint64_t Rip = 0;       // address of the instruction
  uint64_t Sequence = 0;  // shared with processor events: orders the two kinds of record
  bool IsRead = false;
};

// General registers by their number in instruction encodings.
enum GeneralRegister : uint8_t {
  Rax,
  Rcx,
  Rdx,
  Rbx,
  Rsp,
  Rbp,
  Rsi,
  Rdi,
  R8,
  R9,
  R10,
  R11,
  R12,
  R13,
  R14,
  R15,
  GeneralRegisterCount
};

// The registers an emulation routine may read and change; copied from the interrupted
// context before the routine runs and back after it.
struct TrapRegisters {
  uint64_t General[GeneralRegisterCount] = {};
  uint64_t Rip = 0;  // where execution resumes: just after the instruction
  uint64_t Rflags = 0;
};

// The processor exception by which a user process refuses the instruction: the handler
// matches a form only against the signal that exception raises.
enum class TrapFault : uint8_t {
  GeneralProtection,  // SIGSEGV from the kernel: privileged instruction
  InvalidOpcode,      // SIGILL: instruction of a feature the process does not have enabled
  Either,             // the system call instructions: which depends on processor and kernel
};

enum class RexUse : uint8_t {
  None,       // a REX byte changes nothing (the processor ignores it)
  Optional,   // a REX byte may stand before the opcode and extends the ModRM fields
  RequiredW,  // a REX byte with W set must stand there
};

// Which legacy prefixes pick a form: the same opcode is another form with 0x66 or REP.
enum PrefixRule : uint8_t {
  AnyPrefixes = 0,         // segment, size and repeat prefixes change nothing
  WithOperandSize = 1,     // 0x66 must be present
  WithoutOperandSize = 2,  // 0x66 must be absent
  WithRepeat = 4,          // F3 or F2 must be present (both repeat a port string instruction)
  WithoutRepeat = 8,       // neither may be present
  WithMandatoryF3 = 16,    // F3 present, F2 absent: part of the opcode
};

enum class ModRmUse : uint8_t {
  None,
  // Both fields name registers; the mod field is ignored (moves to and from control registers).
  Registers,
  // The reg field must equal Extension and mod must be 3 (register operand in rm).
  Extension,
};

struct InstructionForm;

// A trapped instruction as the decoder found it: legacy prefixes in any order and number, a
// REX byte just before the opcode, the opcode, ModRM and immediate, 15 bytes at most.
struct DecodedInstruction {
  const InstructionForm* Form = nullptr;
  std::span<const uint8_t> Bytes;  // exactly the instruction's bytes
  uint64_t Address = 0;            // where the instruction lies in the traced code
  uint8_t Rex = 0;                 // 0 when there is none (or one a later prefix voided)
  uint8_t ModRm = 0;
  uint8_t Opcode = 0;          // the last opcode byte
  uint8_t Segment = 0;         // the last segment override prefix; 0 when there is none
  bool OperandSize16 = false;  // 0x66
  bool AddressSize32 = false;  // 0x67: a string instruction uses ESI, EDI and ECX
  bool Repeat = false;         // F3 or F2

  size_t Length() const { return Bytes.size(); }
  // The ModRM fields with the REX extensions (R for reg, B for rm) applied.
  uint8_t RegField() const { return static_cast<uint8_t>(((ModRm >> 3) & 7) | ((Rex & 4) << 1)); }
  uint8_t RmField() const { return static_cast<uint8_t>((ModRm & 7) | ((Rex & 1) << 3)); }
  // The port of an immediate form (its last byte).
  uint8_t Immediate8() const { return Bytes.back(); }
  // The bits of RSI, RDI and RCX a string instruction uses and writes back (zero-extended).
  uint64_t AddressMask() const { return AddressSize32 ? 0xFFFFFFFFULL : ~uint64_t{0}; }
  // An FS or GS override adds that segment's base to a string instruction's source; the
  // other overrides mean nothing in 64-bit mode.
  bool UsesFsBase() const { return Segment == 0x64; }
  bool UsesGsBase() const { return Segment == 0x65; }
};

// What the simulated processor says to an instruction it will not carry out: the fault a real
// one raises (an MSR it does not hold, a reserved control-register bit). The run then ends
// with the fault report, whose first line is Fault, Lead, Value (when ValueFormat says so)
// and Tail.
struct EmulationRefusal {
  enum class Format : uint8_t { None, Hex, Decimal };
  const char* Fault = nullptr;  // null: the instruction was carried out
  const char* Lead = "";
  uint64_t Value = 0;
  Format ValueFormat = Format::None;
  const char* Tail = "";
};

// Emulates one decoded instruction against Cpu; must be async-signal-safe. Without a processor
// (null) a processor instruction is refused. The routine of a port or system-call form refuses
// it: those are carried out by whoever runs the code (TrappedFormKind).
using EmulateRoutine = EmulationRefusal (*)(const DecodedInstruction& Instruction,
                                            TrapRegisters& Registers, Processor* Cpu);

// One encoding the trap knows: the opcode bytes (no legacy prefix, no REX byte), which
// prefixes pick it, what follows them, and the routine that carries it out.
struct InstructionForm {
  const char* Mnemonic;
  uint8_t Opcode[2];
  uint8_t OpcodeLength;
  uint8_t Prefixes;  // PrefixRule bits
  uint8_t ImmediateLength;
  uint8_t OperandBits;  // 0 for instructions without a data operand
  EmulateRoutine Emulate;
  TrapFault Fault = TrapFault::GeneralProtection;
  RexUse Rex = RexUse::None;
  ModRmUse ModRm = ModRmUse::None;
  uint8_t Extension = 0;
};

// The form whose bytes start Bytes, when all of the instruction's bytes are present; nothing
// otherwise (a LOCK prefix, which makes each of these #UD, or more than 15 bytes included).
// Reads Bytes in order and no byte past a complete match.
std::optional<DecodedInstruction> DecodeTrappedInstruction(std::span<const uint8_t> Bytes);

enum class TrappedFormKind : uint8_t { Processor, Port, StringPort, SystemCall };
TrappedFormKind KindOfForm(const InstructionForm& Form);

// Reads up to Count bytes of this process at Address without faulting; returns how many it
// could read. Async-signal-safe.
size_t ReadWithoutFaulting(const uint8_t* Address, uint8_t* Bytes, size_t Count);
// Where the loaded image lies, so a fault report can give the RVA; a null Base forgets it.
void SetTrapImage(const void* Base, size_t Size);
// Memory a fault report names an address in by offset ("smram+0x10"), as the rest of the
// report does, so two runs print the same; Name must be static text. A Size of 0 forgets it.
void NameAreaInFaultReports(const char* Name, const void* Start, size_t Size);
// The same for one of several images: an instruction in it is given with its RVA there.
void NameImageInFaultReports(const char* Name, const void* Start, size_t Size);

// Port writes are kept in a fixed ring; the count only grows, so a caller notes it before a
// run and reads what came after.
size_t PortWriteCount();
// The writes recorded since Mark that the ring still holds, oldest first.
std::vector<PortWrite> PortWritesSince(size_t Mark);
// A fault an engine saw, reported (Fault is the first line's text after "fault: "; Accessed
// the address a page fault names); then the run ends with FaultExitStatus.
[[noreturn]] void ReportGuestFaultAndExit(const char* Fault, uint64_t Rip,
                                          std::optional<uint64_t> Accessed);
// Called by ReportGuestFaultAndExit before the run ends, with the fault's text and RIP (the
// run's JSON document is written there); null removes it.
using FaultExitHook = void (*)(const char* Fault, uint64_t Rip);
void SetFaultExitHook(FaultExitHook Hook);
// The same without flushing standard output, for a signal handler; with a Refusal the first
// line says what the simulated processor refused instead of Fault.
[[noreturn]] void ReportTrapFaultAndExit(const char* Fault, const EmulationRefusal* Refusal,
                                         uint64_t Rip, std::optional<uint64_t> Accessed);
// Records a port access in the ring; sets its Sequence. Async-signal-safe.
void RecordPortAccess(PortWrite Access);

// How many records of each kind the trap made, whether its rings still hold them or not: a
// run with more than a ring holds keeps only its last records.
struct TrapTally {
  size_t PortWrites = 0;
  size_t PortReads = 0;
  size_t ProcessorEvents = 0;
  size_t Total() const { return PortWrites + PortReads + ProcessorEvents; }
};
TrapTally TrapTallyNow(const Processor& Cpu);
TrapTally TrapTallySince(const TrapTally& Mark, const Processor& Cpu);

// "out 0x80 <- 0xB2BF (16-bit)", "in 0x60 -> 0xFF (8-bit)".
std::string FormatPortWrite(const PortWrite& Write);
// One line per record, port accesses and processor events merged back into the order they
// ran in.
std::vector<std::string> TrapRecordLines(const std::vector<PortWrite>& Writes,
                                         const std::vector<ProcessorEvent>& Events);

}  // namespace smmsim

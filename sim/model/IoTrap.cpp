#include "sim/model/IoTrap.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <utility>

#include "sim/model/EventLog.h"
#include "sim/model/Processor.h"
#include "sim/rules/TrapRing.h"

namespace smmsim {

namespace {

// Everything the signal handler touches is static storage: it allocates nothing and calls
// only write, _exit and process_vm_readv.
constinit TrapRing<PortWrite, TrapRecordLimit> PortWrites;
// Port reads among the records, counted apart: the ring may no longer hold them all.
constinit std::atomic<size_t> PortReads{0};
constinit std::atomic<uint64_t> TrapSequence{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::atomic<uintptr_t> ImageBase{0};
std::atomic<size_t> ImageSize{0};

constexpr EmulationRefusal Carried{};
// A privileged instruction trapped while no simulated processor is attached.
constexpr EmulationRefusal NoProcessor{"privileged instruction", "with no simulated processor", 0,
                                       EmulationRefusal::Format::None, ""};

EmulationRefusal GeneralProtection(const char* Lead, uint64_t Value,
                                   EmulationRefusal::Format ValueFormat, const char* Tail) {
  return EmulationRefusal{"general protection", Lead, Value, ValueFormat, Tail};
}

uint64_t InstructionAddress(const DecodedInstruction& Instruction) { return Instruction.Address; }

// Port and system-call forms are carried out by whoever runs the code: the access rules and
// the memory a string instruction reads are theirs.
EmulationRefusal CarriedOutByRunner(const DecodedInstruction& /*Instruction*/,
                                    TrapRegisters& /*Registers*/, Processor* /*Cpu*/) {
  return EmulationRefusal{"instruction", "a port or system call instruction", 0,
                          EmulationRefusal::Format::None, " that only its engine carries out"};
}

void Record(Processor* Cpu, ProcessorEventKind Kind, uint32_t Register, uint64_t Value,
            const DecodedInstruction& Instruction) {
  Cpu->Record(ProcessorEvent{Kind, Register, Value, InstructionAddress(Instruction), 0});
}

// The simulated processor holds CR0 and CR4; a move of any other control register is refused.
uint64_t* ControlRegister(Processor* Cpu, uint8_t Number) {
  ProcessorRegisters& Held = Cpu->Registers();
  return Number == 0 ? &Held.Cr0 : Number == 4 ? &Held.Cr4 : nullptr;
}

EmulationRefusal EmulateReadControlRegister(const DecodedInstruction& Instruction,
                                            TrapRegisters& Registers, Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  const uint8_t Number = Instruction.RegField();
  const uint64_t* Held = ControlRegister(Cpu, Number);
  if (Held == nullptr) {
    return GeneralProtection("mov from CR", Number, EmulationRefusal::Format::Decimal,
                             ": the simulated processor holds only CR0 and CR4");
  }
  Registers.General[Instruction.RmField()] = *Held;
  Record(Cpu, ProcessorEventKind::ReadControlRegister, Number, *Held, Instruction);
  return Carried;
}

EmulationRefusal EmulateWriteControlRegister(const DecodedInstruction& Instruction,
                                             TrapRegisters& Registers, Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  const uint8_t Number = Instruction.RegField();
  uint64_t* Held = ControlRegister(Cpu, Number);
  const uint64_t Value = Registers.General[Instruction.RmField()];
  if (Held == nullptr) {
    return GeneralProtection("mov to CR", Number, EmulationRefusal::Format::Decimal,
                             ": the simulated processor holds only CR0 and CR4");
  }
  // Bits 63:32 of CR0 and CR4 are reserved; a processor refuses a move that sets any.
  if ((Value >> 32) != 0) {
    return GeneralProtection(Number == 0 ? "mov to CR0 of " : "mov to CR4 of ", Value,
                             EmulationRefusal::Format::Hex, ", which sets reserved bits 63:32");
  }
  // Not write-through without cache disable is an invalid combination.
  if (Number == 0 && (Value & Cr0NotWriteThrough) != 0 && (Value & Cr0CacheDisable) == 0) {
    return GeneralProtection("mov to CR0 of ", Value, EmulationRefusal::Format::Hex,
                             ", which sets NW (bit 29) with CD (bit 30) clear");
  }
  *Held = Value;
  Record(Cpu, ProcessorEventKind::WriteControlRegister, Number, Value, Instruction);
  return Carried;
}

EmulationRefusal EmulateWriteBackInvalidate(const DecodedInstruction& Instruction, TrapRegisters&,
                                            Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  Record(Cpu, ProcessorEventKind::WriteBackInvalidate, 0, 0, Instruction);
  return Carried;
}

EmulationRefusal EmulateReadMsr(const DecodedInstruction& Instruction, TrapRegisters& Registers,
                                Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  const auto Index = static_cast<uint32_t>(Registers.General[Rcx]);
  const uint64_t* Held = Cpu->FindMsr(Index);
  if (Held == nullptr) {
    return GeneralProtection("rdmsr of MSR ", Index, EmulationRefusal::Format::Hex,
                             ", which the simulated MSR file does not hold");
  }
  // As RDMSR does, the upper halves of RAX and RDX are cleared.
  Registers.General[Rax] = *Held & 0xFFFFFFFFU;
  Registers.General[Rdx] = *Held >> 32;
  Record(Cpu, ProcessorEventKind::ReadMsr, Index, *Held, Instruction);
  return Carried;
}

EmulationRefusal EmulateWriteMsr(const DecodedInstruction& Instruction, TrapRegisters& Registers,
                                 Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  const auto Index = static_cast<uint32_t>(Registers.General[Rcx]);
  const uint64_t Value = (Registers.General[Rdx] << 32) | (Registers.General[Rax] & 0xFFFFFFFFU);
  uint64_t* Held = Cpu->FindMsr(Index);
  if (Held == nullptr) {
    return GeneralProtection("wrmsr of MSR ", Index, EmulationRefusal::Format::Hex,
                             ", which the simulated MSR file does not hold");
  }
  *Held = Value;
  Record(Cpu, ProcessorEventKind::WriteMsr, Index, Value, Instruction);
  return Carried;
}

EmulationRefusal EmulateClearInterruptFlag(const DecodedInstruction& Instruction, TrapRegisters&,
                                           Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  Cpu->Registers().InterruptFlag = false;
  Record(Cpu, ProcessorEventKind::ClearInterruptFlag, 0, 0, Instruction);
  return Carried;
}

EmulationRefusal EmulateSetInterruptFlag(const DecodedInstruction& Instruction, TrapRegisters&,
                                         Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  Cpu->Registers().InterruptFlag = true;
  Record(Cpu, ProcessorEventKind::SetInterruptFlag, 0, 0, Instruction);
  return Carried;
}

// INCSSPQ pops (low 8 bits of the operand) entries of 8 bytes. The host raises #UD because
// this process has no shadow stack; the simulated processor does the same unless its CR4
// enables control-flow enforcement.
EmulationRefusal EmulateAdvanceShadowStack(const DecodedInstruction& Instruction,
                                           TrapRegisters& Registers, Processor* Cpu) {
  if (Cpu == nullptr) {
    return NoProcessor;
  }
  ProcessorRegisters& Held = Cpu->Registers();
  if ((Held.Cr4 & Cr4ControlFlowEnforcement) == 0) {
    return EmulationRefusal{"invalid opcode",
                            "incssp with CR4.CET (bit 23) clear in the simulated processor", 0,
                            EmulationRefusal::Format::None, ""};
  }
  const uint64_t Entries = Registers.General[Instruction.RmField()] & 0xFF;
  Held.ShadowStackPointer += Entries * 8;
  Record(Cpu, ProcessorEventKind::AdvanceShadowStack, 0, Entries, Instruction);
  return Carried;
}

// One row per encoding; the rows with a REX byte or a ModRM byte name how the decoder finds
// them, so they are kept one to a line.
constexpr uint8_t Sized16 = WithOperandSize;
constexpr uint8_t Sized32 = WithoutOperandSize;
constexpr uint8_t Once = WithoutRepeat;
constexpr uint8_t Repeated = WithRepeat;
// clang-format off
constexpr InstructionForm TrappedInstructions[] = {
    {"out imm8, al", {0xE6}, 1, AnyPrefixes, 1, 8, CarriedOutByRunner},
    {"out imm8, ax", {0xE7}, 1, Sized16, 1, 16, CarriedOutByRunner},
    {"out imm8, eax", {0xE7}, 1, Sized32, 1, 32, CarriedOutByRunner},
    {"out dx, al", {0xEE}, 1, AnyPrefixes, 0, 8, CarriedOutByRunner},
    {"out dx, ax", {0xEF}, 1, Sized16, 0, 16, CarriedOutByRunner},
    {"out dx, eax", {0xEF}, 1, Sized32, 0, 32, CarriedOutByRunner},
    {"in al, imm8", {0xE4}, 1, AnyPrefixes, 1, 8, CarriedOutByRunner},
    {"in ax, imm8", {0xE5}, 1, Sized16, 1, 16, CarriedOutByRunner},
    {"in eax, imm8", {0xE5}, 1, Sized32, 1, 32, CarriedOutByRunner},
    {"in al, dx", {0xEC}, 1, AnyPrefixes, 0, 8, CarriedOutByRunner},
    {"in ax, dx", {0xED}, 1, Sized16, 0, 16, CarriedOutByRunner},
    {"in eax, dx", {0xED}, 1, Sized32, 0, 32, CarriedOutByRunner},
    {"mov r64, cr", {0x0F, 0x20}, 2, AnyPrefixes, 0, 64, EmulateReadControlRegister,
     TrapFault::GeneralProtection, RexUse::Optional, ModRmUse::Registers, 0},
    {"mov cr, r64", {0x0F, 0x22}, 2, AnyPrefixes, 0, 64, EmulateWriteControlRegister,
     TrapFault::GeneralProtection, RexUse::Optional, ModRmUse::Registers, 0},
    {"wbinvd", {0x0F, 0x09}, 2, AnyPrefixes, 0, 0, EmulateWriteBackInvalidate},
    {"rdmsr", {0x0F, 0x32}, 2, AnyPrefixes, 0, 64, EmulateReadMsr},
    {"wrmsr", {0x0F, 0x30}, 2, AnyPrefixes, 0, 64, EmulateWriteMsr},
    {"cli", {0xFA}, 1, AnyPrefixes, 0, 0, EmulateClearInterruptFlag},
    {"sti", {0xFB}, 1, AnyPrefixes, 0, 0, EmulateSetInterruptFlag},
    // F3 REX.W 0F AE /5 with a register operand; RDSSPQ (F3 REX.W 0F 1E /1) raises nothing.
    {"incsspq r64", {0x0F, 0xAE}, 2, WithMandatoryF3 | WithoutOperandSize, 0, 64,
     EmulateAdvanceShadowStack, TrapFault::InvalidOpcode, RexUse::RequiredW, ModRmUse::Extension, 5},
    {"insb", {0x6C}, 1, Once, 0, 8, CarriedOutByRunner},
    {"insw", {0x6D}, 1, Once | Sized16, 0, 16, CarriedOutByRunner},
    {"insd", {0x6D}, 1, Once | Sized32, 0, 32, CarriedOutByRunner},
    {"outsb", {0x6E}, 1, Once, 0, 8, CarriedOutByRunner},
    {"outsw", {0x6F}, 1, Once | Sized16, 0, 16, CarriedOutByRunner},
    {"outsd", {0x6F}, 1, Once | Sized32, 0, 32, CarriedOutByRunner},
    {"rep insb", {0x6C}, 1, Repeated, 0, 8, CarriedOutByRunner},
    {"rep insw", {0x6D}, 1, Repeated | Sized16, 0, 16, CarriedOutByRunner},
    {"rep insd", {0x6D}, 1, Repeated | Sized32, 0, 32, CarriedOutByRunner},
    {"rep outsb", {0x6E}, 1, Repeated, 0, 8, CarriedOutByRunner},
    {"rep outsw", {0x6F}, 1, Repeated | Sized16, 0, 16, CarriedOutByRunner},
    {"rep outsd", {0x6F}, 1, Repeated | Sized32, 0, 32, CarriedOutByRunner},
    {"sysenter", {0x0F, 0x34}, 2, AnyPrefixes, 0, 0, CarriedOutByRunner, TrapFault::Either},
    {"int 0x80", {0xCD, 0x80}, 2, AnyPrefixes, 0, 0, CarriedOutByRunner, TrapFault::Either},
};
// clang-format on

// x86 instructions are at most 15 bytes long.
constexpr size_t MaximumInstructionLength = 15;

constexpr bool IsRex(uint8_t Byte) { return (Byte & 0xF0) == 0x40; }
constexpr bool IsSegmentOverride(uint8_t Byte) {
  return Byte == 0x26 || Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0x64 ||
         Byte == 0x65;
}

// The legacy prefixes and the REX byte in front of an opcode, as the processor reads them.
struct PrefixRun {
  size_t Length = 0;  // bytes before the opcode
  uint8_t Rex = 0;
  uint8_t Segment = 0;
  bool OperandSize = false;
  bool AddressSize = false;
  bool RepeatF3 = false;
  bool RepeatF2 = false;
  bool Lock = false;
};

// Reads prefixes in order until the first other byte; a REX byte counts only just before the
// opcode (a legacy prefix after it voids it). Stops at the 15-byte limit.
PrefixRun ReadPrefixes(std::span<const uint8_t> Bytes) {
  PrefixRun Run;
  for (; Run.Length < Bytes.size() && Run.Length < MaximumInstructionLength; ++Run.Length) {
    const uint8_t Byte = Bytes[Run.Length];
    if (IsRex(Byte)) {
      Run.Rex = Byte;
      continue;
    }
    if (IsSegmentOverride(Byte)) {
      Run.Segment = Byte;
    } else if (Byte == 0x66) {
      Run.OperandSize = true;
    } else if (Byte == 0x67) {
      Run.AddressSize = true;
    } else if (Byte == 0xF3) {
      Run.RepeatF3 = true;
    } else if (Byte == 0xF2) {
      Run.RepeatF2 = true;
    } else if (Byte == 0xF0) {
      Run.Lock = true;
    } else {
      break;
    }
    Run.Rex = 0;
  }
  return Run;
}

bool PrefixesFit(const InstructionForm& Form, const PrefixRun& Run) {
  const uint8_t Rule = Form.Prefixes;
  const bool Repeat = Run.RepeatF3 || Run.RepeatF2;
  return !((Rule & WithOperandSize) != 0 && !Run.OperandSize) &&
         !((Rule & WithoutOperandSize) != 0 && Run.OperandSize) &&
         !((Rule & WithRepeat) != 0 && !Repeat) && !((Rule & WithoutRepeat) != 0 && Repeat) &&
         !((Rule & WithMandatoryF3) != 0 && (!Run.RepeatF3 || Run.RepeatF2));
}

// Matches one form against the bytes after the prefixes, reading them in order and stopping
// at the first byte that differs: a matched prefix, REX or escape byte is never a whole
// instruction, so the next byte belongs to the same instruction and is readable.
std::optional<DecodedInstruction> MatchForm(const InstructionForm& Form, const PrefixRun& Run,
                                            std::span<const uint8_t> Bytes) {
  if (!PrefixesFit(Form, Run)) {
    return std::nullopt;
  }
  DecodedInstruction Found;
  Found.Form = &Form;
  Found.Rex = Form.Rex != RexUse::None ? Run.Rex : 0;
  size_t Position = Run.Length;
  for (size_t Index = 0; Index < Form.OpcodeLength; ++Index) {
    if (Position >= Bytes.size() || Bytes[Position] != Form.Opcode[Index]) {
      return std::nullopt;
    }
    Found.Opcode = Bytes[Position++];
  }
  if (Form.Rex == RexUse::RequiredW && (Found.Rex & 0x08) == 0) {
    return std::nullopt;
  }
  if (Form.ModRm != ModRmUse::None) {
    if (Position >= Bytes.size()) {
      return std::nullopt;
    }
    Found.ModRm = Bytes[Position++];
    if (Form.ModRm == ModRmUse::Extension &&
        ((Found.ModRm >> 6) != 3 || ((Found.ModRm >> 3) & 7) != Form.Extension)) {
      return std::nullopt;
    }
  }
  if (Bytes.size() - Position < Form.ImmediateLength ||
      Position + Form.ImmediateLength > MaximumInstructionLength) {
    return std::nullopt;
  }
  Found.Bytes = Bytes.first(Position + Form.ImmediateLength);
  Found.Address = reinterpret_cast<uintptr_t>(Bytes.data());
  Found.Segment = Run.Segment;
  Found.OperandSize16 = Run.OperandSize;
  Found.AddressSize32 = Run.AddressSize;
  Found.Repeat = Run.RepeatF3 || Run.RepeatF2;
  return Found;
}

// Memory a fault report names, beside the image and its stack.
struct ReportArea {
  const char* Name = nullptr;
  uintptr_t Start = 0;
  size_t Size = 0;
  bool Image = false;  // one of several images: the report gives the RVA in it
};
// Room for the simulator's own areas and for the 64 images a firmware takes.
constexpr size_t ReportAreaLimit = 96;
constinit ReportArea ReportAreas[ReportAreaLimit]{};

// Addresses below this are the same in every run (a null pointer and small offsets from it).
constexpr uintptr_t FixedAddressLimit = 0x10000;

// Output for the handler: a fixed buffer written with write(2).
struct ReportLine {
  char Text[256];
  size_t Length = 0;

  void Add(const char* Part) {
    while (*Part != '\0' && Length < sizeof(Text)) {
      Text[Length++] = *Part++;
    }
  }
  void AddDecimal(uint64_t Value) {
    char Digits[20];
    int Count = 0;
    do {
      Digits[Count++] = static_cast<char>('0' + Value % 10);
      Value /= 10;
    } while (Value != 0 && Count < 20);
    while (Count > 0 && Length < sizeof(Text)) {
      Text[Length++] = Digits[--Count];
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
  // Where Address lies, as an offset into an area the simulator lays out: the image, a named
  // area (the stack among them), or a small fixed address; false when it is none of them.
  bool AddPlace(uint64_t Address) {
    const uintptr_t Image = ImageBase.load(std::memory_order_relaxed);
    if (Image != 0 && Address - Image < ImageSize.load(std::memory_order_relaxed)) {
      return AddOffset("image", Address - Image);
    }
    for (const ReportArea& Area : ReportAreas) {
      if (Area.Size != 0 && Address - Area.Start < Area.Size) {
        return AddOffset(Area.Name, Address - Area.Start);
      }
    }
    if (Address < FixedAddressLimit) {
      Add("0x");
      AddHex(Address, 1);
      return true;
    }
    return false;
  }
  bool AddOffset(const char* Name, uint64_t Offset) {
    Add(Name);
    Add("+0x");
    AddHex(Offset, 1);
    return true;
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

// The interrupted context holds the instruction address as an integer.
const uint8_t* CodeAt(uint64_t Rip) { return std::bit_cast<const uint8_t*>(Rip); }

}  // namespace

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

namespace {

// The lines after the first of a fault report: where it happened, what it accessed when
// Accessing, the instruction's bytes; then the run ends.
[[noreturn]] void ReportPlaceAndExit(ReportLine& Line, uint64_t Rip, bool Accessing,
                                     uintptr_t Accessed) {
  // Offsets only: a host address differs from run to run.
  const uintptr_t Base = ImageBase.load(std::memory_order_relaxed);
  const size_t Size = ImageSize.load(std::memory_order_relaxed);
  Line.Add("smmsim:   at RIP ");
  const ReportArea* InImage = nullptr;
  bool Images = false;
  for (const ReportArea& Area : ReportAreas) {
    Images = Images || (Area.Size != 0 && Area.Image);
    if (Area.Size != 0 && Area.Image && Rip - Area.Start < Area.Size) {
      InImage = &Area;
    }
  }
  if (Base != 0 && Rip >= Base && Rip - Base < Size) {
    Line.AddPlace(Rip);
    Line.Add(", image RVA 0x");
    Line.AddHex(Rip - Base, 1);
  } else if (InImage != nullptr) {
    Line.AddOffset(InImage->Name, Rip - InImage->Start);
    Line.Add(", image RVA 0x");
    Line.AddHex(Rip - InImage->Start, 1);
  } else {
    if (!Line.AddPlace(Rip)) {
      Line.Add("the simulator's own code");
    }
    Line.Add(Base != 0 ? " (outside the loaded image)"
             : Images  ? " (outside the loaded images)"
                       : " (no image loaded)");
  }
  Line.Flush();

  if (Accessing) {
    Line.Add("smmsim:   address accessed: ");
    if (!Line.AddPlace(Accessed)) {
      Line.Add("outside every area the simulator lays out");
    }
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

}  // namespace

uint64_t NextTrapSequence() { return TrapSequence.fetch_add(1, std::memory_order_relaxed); }

std::optional<DecodedInstruction> DecodeTrappedInstruction(std::span<const uint8_t> Bytes) {
  const PrefixRun Run = ReadPrefixes(Bytes);
  if (Run.Lock || Run.Length >= MaximumInstructionLength) {
    return std::nullopt;
  }
  for (const InstructionForm& Form : TrappedInstructions) {
    if (std::optional<DecodedInstruction> Found = MatchForm(Form, Run, Bytes)) {
      return Found;
    }
  }
  return std::nullopt;
}

TrappedFormKind KindOfForm(const InstructionForm& Form) {
  if (Form.Fault == TrapFault::Either) {
    return TrappedFormKind::SystemCall;
  }
  const std::span<const uint8_t> Opcode(Form.Opcode, Form.OpcodeLength);
  if (std::find(Opcode.begin(), Opcode.end(), 0x0F) != Opcode.end()) {
    return TrappedFormKind::Processor;
  }
  const uint8_t Last = Opcode.back();
  if (Last >= 0x6C && Last <= 0x6F) {
    return TrappedFormKind::StringPort;
  }
  return (Last >= 0xE4 && Last <= 0xE7) || (Last >= 0xEC && Last <= 0xEF)
             ? TrappedFormKind::Port
             : TrappedFormKind::Processor;
}

void SetTrapImage(const void* Base, size_t Size) {
  ImageSize.store(Base != nullptr ? Size : 0, std::memory_order_relaxed);
  ImageBase.store(reinterpret_cast<uintptr_t>(Base), std::memory_order_relaxed);
}

void NameImageInFaultReports(const char* Name, const void* Start, size_t Size) {
  NameAreaInFaultReports(Name, Start, Size);
  for (ReportArea& Area : ReportAreas) {
    if (Size != 0 && Area.Size != 0 && Area.Start == reinterpret_cast<uintptr_t>(Start)) {
      Area.Image = true;
    }
  }
}

void NameAreaInFaultReports(const char* Name, const void* Start, size_t Size) {
  const auto Value = reinterpret_cast<uintptr_t>(Start);
  ReportArea* Free = nullptr;
  for (ReportArea& Area : ReportAreas) {
    if (Area.Size != 0 && Area.Start == Value) {
      Area.Size = 0;  // named again, or forgotten
    }
    Free = Free == nullptr && Area.Size == 0 ? &Area : Free;
  }
  if (Size != 0 && Free != nullptr) {
    *Free = ReportArea{Name, Value, Size, false};
  }
}

size_t PortWriteCount() { return PortWrites.Count(); }

std::vector<PortWrite> PortWritesSince(size_t Mark) { return PortWrites.Since(Mark); }

namespace {
FaultExitHook GuestFaultHook = nullptr;
}  // namespace

void SetFaultExitHook(FaultExitHook Hook) { GuestFaultHook = Hook; }

void ReportTrapFaultAndExit(const char* Fault, const EmulationRefusal* Refusal, uint64_t Rip,
                            std::optional<uint64_t> Accessed) {
  ReportLine Line;
  Line.Add("smmsim: fault: ");
  if (Refusal != nullptr) {
    Line.Add(Refusal->Fault);
    Line.Add(" in the simulated processor: ");
    Line.Add(Refusal->Lead);
    if (Refusal->ValueFormat == EmulationRefusal::Format::Hex) {
      Line.Add("0x");
      Line.AddHex(Refusal->Value, 1);
    } else if (Refusal->ValueFormat == EmulationRefusal::Format::Decimal) {
      Line.AddDecimal(Refusal->Value);
    }
    Line.Add(Refusal->Tail);
  } else {
    Line.Add(Fault);
  }
  Line.Flush();
  ReportPlaceAndExit(Line, Rip, Accessed.has_value(), Accessed.value_or(0));
}

void ReportGuestFaultAndExit(const char* Fault, uint64_t Rip, std::optional<uint64_t> Accessed) {
  if (GuestFaultHook != nullptr) {
    std::exchange(GuestFaultHook, nullptr)(Fault, Rip);
  }
  std::fflush(stdout);
  ReportTrapFaultAndExit(Fault, nullptr, Rip, Accessed);
}

void RecordPortAccess(PortWrite Access) {
  Access.Sequence = NextTrapSequence();
  if (Access.IsRead) {
    PortReads.fetch_add(1, std::memory_order_relaxed);
  }
  PortWrites.Append(Access);
}

TrapTally TrapTallyNow(const Processor& Cpu) {
  const size_t Reads = PortReads.load(std::memory_order_relaxed);
  return TrapTally{PortWrites.Count() - Reads, Reads, Cpu.EventCount()};
}

TrapTally TrapTallySince(const TrapTally& Mark, const Processor& Cpu) {
  const TrapTally Now = TrapTallyNow(Cpu);
  return TrapTally{Now.PortWrites - Mark.PortWrites, Now.PortReads - Mark.PortReads,
                   Now.ProcessorEvents - Mark.ProcessorEvents};
}

std::string FormatPortWrite(const PortWrite& Write) {
  return (Write.IsRead ? "in " : "out ") + HexText(Write.Port) + (Write.IsRead ? " -> " : " <- ") +
         HexText(Write.Value) + " (" + std::to_string(Write.Width) + "-bit)";
}

std::vector<std::string> TrapRecordLines(const std::vector<PortWrite>& Writes,
                                         const std::vector<ProcessorEvent>& Events) {
  std::vector<std::string> Lines;
  size_t Write = 0;
  size_t Event = 0;
  while (Write < Writes.size() || Event < Events.size()) {
    if (Event == Events.size() ||
        (Write < Writes.size() && Writes[Write].Sequence < Events[Event].Sequence)) {
      Lines.push_back(FormatPortWrite(Writes[Write++]));
    } else {
      Lines.push_back(FormatProcessorEvent(Events[Event++]));
    }
  }
  return Lines;
}

}  // namespace smmsim

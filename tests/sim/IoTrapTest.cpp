// The instruction trap: its decoder table, port writes executed in this process, and the
// report that ends the run on any other fault.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "tests/support/AttachedProcessor.h"

namespace {

using smmsim::DecodedInstruction;
using smmsim::DecodeTrappedInstruction;
using smmsim::PortWrite;

struct DecodeCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  // When this is null the test stops after checking that nothing was decoded, so the Length and
  // Bits of such a row are not compared.
  const char* Mnemonic;  // null: not a trapped instruction
  size_t Length;
  uint8_t Bits;
  // Compared just for forms that use a ModRM byte, so the other rows leave both fields at their
  // defaults.
  uint8_t Reg = 0;  // ModRM fields with the REX extensions, for forms that have them
  uint8_t Rm = 0;
};

TEST(IoTrapDecoder, KnowsEveryTrappedEncodingAndNothingElse) {
  const DecodeCase Cases[] = {
      {"out imm8, al", {0xE6, 0x80}, "out imm8, al", 2, 8},
      {"out imm8, ax", {0x66, 0xE7, 0x80}, "out imm8, ax", 3, 16},
      {"out imm8, eax", {0xE7, 0x80}, "out imm8, eax", 2, 32},
      {"out dx, al", {0xEE}, "out dx, al", 1, 8},
      {"out dx, ax", {0x66, 0xEF}, "out dx, ax", 2, 16},
      {"out dx, eax", {0xEF}, "out dx, eax", 1, 32},
      {"bytes after the instruction", {0xEE, 0x90, 0x90}, "out dx, al", 1, 8},
      {"mov rax, cr0", {0x0F, 0x20, 0xC0}, "mov r64, cr", 3, 64, 0, 0},
      {"mov rbx, cr4", {0x0F, 0x20, 0xE3}, "mov r64, cr", 3, 64, 4, 3},
      {"mov r13, cr4", {0x41, 0x0F, 0x20, 0xE5}, "mov r64, cr", 4, 64, 4, 13},
      {"mov rax, cr8 (REX.R)", {0x44, 0x0F, 0x20, 0xC0}, "mov r64, cr", 4, 64, 8, 0},
      {"mov cr0, rax", {0x0F, 0x22, 0xC0}, "mov cr, r64", 3, 64, 0, 0},
      {"mov cr4, r15", {0x41, 0x0F, 0x22, 0xE7}, "mov cr, r64", 4, 64, 4, 15},
      {"mov cr0 with mod 0 (ignored)", {0x0F, 0x22, 0x06}, "mov cr, r64", 3, 64, 0, 6},
      {"wbinvd", {0x0F, 0x09}, "wbinvd", 2, 0},
      {"rdmsr", {0x0F, 0x32}, "rdmsr", 2, 64},
      {"wrmsr", {0x0F, 0x30}, "wrmsr", 2, 64},
      {"cli", {0xFA}, "cli", 1, 0},
      {"sti", {0xFB}, "sti", 1, 0},
      {"incsspq rax", {0xF3, 0x48, 0x0F, 0xAE, 0xE8}, "incsspq r64", 5, 64, 5, 0},
      {"incsspq r9", {0xF3, 0x49, 0x0F, 0xAE, 0xE9}, "incsspq r64", 5, 64, 5, 9},
      {"incsspd eax (no REX.W)", {0xF3, 0x0F, 0xAE, 0xE8}, nullptr, 0, 0},
      {"rdsspq rax (a NOP here)", {0xF3, 0x48, 0x0F, 0x1E, 0xC8}, nullptr, 0, 0},
      {"other 0F AE form with REX.W", {0xF3, 0x48, 0x0F, 0xAE, 0xF0}, nullptr, 0, 0},
      {"xrstor [rax] (memory form of 0F AE /5)", {0x48, 0x0F, 0xAE, 0x28}, nullptr, 0, 0},
      {"mov cr without ModRM", {0x0F, 0x22}, nullptr, 0, 0},
      {"REX before a port write (ignored)", {0x48, 0xEF}, "out dx, eax", 2, 32},
      {"REX voided by a later prefix", {0x48, 0x66, 0xEF}, "out dx, ax", 3, 16},
      {"in al, imm8", {0xE4, 0x60}, "in al, imm8", 2, 8},
      {"in ax, imm8", {0x66, 0xE5, 0x60}, "in ax, imm8", 3, 16},
      {"in eax, imm8", {0xE5, 0x60}, "in eax, imm8", 2, 32},
      {"in al, dx", {0xEC}, "in al, dx", 1, 8},
      {"in ax, dx", {0x66, 0xED}, "in ax, dx", 2, 16},
      {"in eax, dx", {0xED}, "in eax, dx", 1, 32},
      {"insb", {0x6C}, "insb", 1, 8},
      {"insw", {0x66, 0x6D}, "insw", 2, 16},
      {"outsd", {0x6F}, "outsd", 1, 32},
      {"rep outsb", {0xF3, 0x6E}, "rep outsb", 2, 8},
      {"rep outsw, REP first", {0xF3, 0x66, 0x6F}, "rep outsw", 3, 16},
      {"rep outsw, operand size first", {0x66, 0xF3, 0x6F}, "rep outsw", 3, 16},
      {"rep insd", {0xF3, 0x6D}, "rep insd", 2, 32},
      {"outs with REX.W (still 32 bits)", {0x48, 0x6F}, "outsd", 2, 32},
      {"segment override before out imm8, ax", {0x2E, 0x66, 0xE7, 0x81}, "out imm8, ax", 4, 16},
      {"operand size before a segment override", {0x66, 0x3E, 0xE7, 0x81}, "out imm8, ax", 4, 16},
      {"address size, REP, operand size", {0x67, 0xF3, 0x66, 0x6F}, "rep outsw", 4, 16},
      {"REPNE repeats a port string instruction", {0xF2, 0x6E}, "rep outsb", 2, 8},
      {"FS override on outsb", {0x64, 0x6E}, "outsb", 2, 8},
      {"REP on a port write (ignored)", {0xF3, 0xEE}, "out dx, al", 2, 8},
      {"segment override before rdmsr", {0x26, 0x0F, 0x32}, "rdmsr", 3, 64},
      {"14 prefixes and the opcode: 15 bytes",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2E, 0xEF},
       "out dx, ax",
       15,
       16},
      {"past the 15-byte limit",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2E, 0xE7,
        0x80},
       nullptr,
       0,
       0},
      {"LOCK (#UD on each of these)", {0xF0, 0xEE}, nullptr, 0, 0},
      {"LOCK among other prefixes", {0x66, 0xF0, 0x0F, 0x22, 0xC0}, nullptr, 0, 0},
      {"incsspq behind a segment override",
       {0x2E, 0xF3, 0x48, 0x0F, 0xAE, 0xE8},
       "incsspq r64",
       6,
       64,
       5,
       0},
      {"incsspq with F2 after F3 (another instruction)",
       {0xF3, 0xF2, 0x48, 0x0F, 0xAE, 0xE8},
       nullptr,
       0,
       0},
      {"incsspq with 0x66 (another instruction)",
       {0x66, 0xF3, 0x48, 0x0F, 0xAE, 0xE8},
       nullptr,
       0,
       0},
      {"sysenter", {0x0F, 0x34}, "sysenter", 2, 0},
      {"int 0x80", {0xCD, 0x80}, "int 0x80", 2, 0},
      {"int 0x21", {0xCD, 0x21}, nullptr, 0, 0},
      {"hlt", {0xF4}, nullptr, 0, 0},
      {"mov rax, dr7", {0x0F, 0x21, 0xF8}, nullptr, 0, 0},
      {"immediate missing", {0xE6}, nullptr, 0, 0},
      {"prefix alone", {0x66}, nullptr, 0, 0},
      {"doubled prefix", {0x66, 0x66, 0xEF}, "out dx, ax", 3, 16},
      {"prefixes alone", {0x2E, 0x66, 0xF3}, nullptr, 0, 0},
      {"nothing", {}, nullptr, 0, 0},
  };
  for (const DecodeCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::optional<DecodedInstruction> Found = DecodeTrappedInstruction(Case.Bytes);
    if (Case.Mnemonic == nullptr) {
      EXPECT_FALSE(Found.has_value()) << Found->Form->Mnemonic;
      continue;
    }
    ASSERT_TRUE(Found.has_value());
    EXPECT_STREQ(Found->Form->Mnemonic, Case.Mnemonic);
    EXPECT_EQ(Found->Length(), Case.Length);
    EXPECT_EQ(Found->Bytes.data(), Case.Bytes.data());
    EXPECT_EQ(Found->Form->OperandBits, Case.Bits);
    if (Found->Form->ModRm != smmsim::ModRmUse::None) {
      EXPECT_EQ(Found->RegField(), Case.Reg);
      EXPECT_EQ(Found->RmField(), Case.Rm);
    }
  }
}

// What the prefixes say to the emulation: the address size a string instruction counts and
// moves with, whether it repeats, and the segment whose base its source takes.
TEST(IoTrapDecoder, ReadsWhatThePrefixesSay) {
  struct PrefixCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    bool AddressSize32;
    bool Repeat;
    uint8_t Segment;
  };
  const PrefixCase Cases[] = {
      {"none", {0x6F}, false, false, 0},
      {"0x67 before REP", {0x67, 0xF3, 0x66, 0x6F}, true, true, 0},
      {"0x67 after REP", {0xF3, 0x67, 0x6E}, true, true, 0},
      {"the last of two segment overrides", {0x64, 0x65, 0x6E}, false, false, 0x65},
      {"CS override", {0x2E, 0x66, 0xE7, 0x81}, false, false, 0x2E},
  };
  for (const PrefixCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::optional<DecodedInstruction> Found = DecodeTrappedInstruction(Case.Bytes);
    ASSERT_TRUE(Found.has_value());
    EXPECT_EQ(Found->AddressSize32, Case.AddressSize32);
    EXPECT_EQ(Found->AddressMask(), Case.AddressSize32 ? 0xFFFFFFFFULL : ~uint64_t{0});
    EXPECT_EQ(Found->Repeat, Case.Repeat);
    EXPECT_EQ(Found->Segment, Case.Segment);
  }
  // The immediate is the port, whatever stands before the opcode.
  const std::vector<uint8_t> Out = {0x2E, 0x66, 0xE7, 0x81};
  EXPECT_EQ(DecodeTrappedInstruction(Out)->Immediate8(), 0x81);
}

// Each routine executes one port write and then sets ECX to 7, which shows the trap resumed
// right after the write, neither before nor past the next instruction.
using PortWriteRoutine = uint32_t (*)(uint64_t Rax, uint16_t Port);

// These routines need InstallIoTrap first, since a port write faults in an ordinary process. Both
// instructions sit in one asm statement so that the compiler cannot place anything between the
// write and the marker in ECX. The second parameter is unused here and exists to fit
// PortWriteRoutine.
uint32_t OutImmediate8(uint64_t Rax, uint16_t) {
  uint32_t After;
  __asm__ __volatile__("outb %%al, $0x80\n\tmovl $7, %%ecx" : "=c"(After) : "a"(Rax));
  return After;
}
uint32_t OutImmediate16(uint64_t Rax, uint16_t) {
  uint32_t After;
  __asm__ __volatile__("outw %%ax, $0x80\n\tmovl $7, %%ecx" : "=c"(After) : "a"(Rax));
  return After;
}
uint32_t OutImmediate32(uint64_t Rax, uint16_t) {
  uint32_t After;
  __asm__ __volatile__("outl %%eax, $0x80\n\tmovl $7, %%ecx" : "=c"(After) : "a"(Rax));
  return After;
}
// The "d" constraint loads the port into DX, where this form of the instruction takes it from.
uint32_t OutDx8(uint64_t Rax, uint16_t Port) {
  uint32_t After;
  __asm__ __volatile__("outb %%al, %%dx\n\tmovl $7, %%ecx" : "=c"(After) : "a"(Rax), "d"(Port));
  return After;
}
uint32_t OutDx16(uint64_t Rax, uint16_t Port) {
  uint32_t After;
  __asm__ __volatile__("outw %%ax, %%dx\n\tmovl $7, %%ecx" : "=c"(After) : "a"(Rax), "d"(Port));
  return After;
}
uint32_t OutDx32(uint64_t Rax, uint16_t Port) {
  uint32_t After;
  __asm__ __volatile__("outl %%eax, %%dx\n\tmovl $7, %%ecx" : "=c"(After) : "a"(Rax), "d"(Port));
  return After;
}

struct ExecuteCase {
  const char* Name;
  PortWriteRoutine Run;
  // The port expected in the record, not an argument: the test passes DxPort to every routine.
  uint16_t Port;
  uint8_t Width;
  uint32_t Value;
};

// All eight bytes differ, so the recorded value shows how much of the register was taken: 0x88 for
// 8 bits, 0x7788 for 16 and 0x55667788 for 32.
constexpr uint64_t Rax = 0x1122334455667788ULL;
// Differs from the 0x80 of the immediate forms, so the recorded port tells whether it came from
// the instruction or from DX.
constexpr uint16_t DxPort = 0xCF9;

TEST(IoTrap, RecordsPortValueAndWidthOfEachWriteAndResumesAfterIt) {
  smmsim::InstallIoTrap();
  const ExecuteCase Cases[] = {
      {"out imm8, al", OutImmediate8, 0x80, 8, 0x88},
      {"out imm8, ax", OutImmediate16, 0x80, 16, 0x7788},
      {"out imm8, eax", OutImmediate32, 0x80, 32, 0x55667788},
      {"out dx, al", OutDx8, DxPort, 8, 0x88},
      {"out dx, ax", OutDx16, DxPort, 16, 0x7788},
      {"out dx, eax", OutDx32, DxPort, 32, 0x55667788},
  };
  for (const ExecuteCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The count covers the whole process and earlier tests add to it, so each case takes a mark
    // first and looks at the records made after it.
    const size_t Mark = smmsim::PortWriteCount();
    // Anything but 7 means that the move into ECX behind the port write was skipped.
    EXPECT_EQ(Case.Run(Rax, DxPort), 7U);
    const std::vector<PortWrite> Writes = smmsim::PortWritesSince(Mark);
    ASSERT_EQ(Writes.size(), 1U);
    EXPECT_EQ(Writes[0].Port, Case.Port);
    EXPECT_EQ(Writes[0].Width, Case.Width);
    EXPECT_EQ(Writes[0].Value, Case.Value);
    EXPECT_NE(Writes[0].Rip, 0U);
  }
}

// rep outs with RCX elements from Source, backwards when Backwards sets DF; returns RSI minus
// Source and leaves RCX in Left.
int64_t RepOutsw(const uint16_t* Source, uint64_t Count, bool Backwards, uint64_t& Left) {
  // Serves as RSI: the asm statement takes it in and hands back where the instruction left it.
  const uint16_t* End = Source;
  // RSI and RCX are in-out operands because the instruction changes both. The "memory" clobber
  // makes the compiler store the elements before they are read through RSI. The closing cld is
  // required, as the calling convention expects DF to be clear and later string instructions in
  // compiled code rely on it.
  __asm__ __volatile__("test %3, %3\n\tjz 1f\n\tstd\n1:\n\trep outsw\n\tcld"
                       : "+S"(End), "+c"(Count)
                       : "d"(uint16_t{0x80}), "r"(static_cast<uint64_t>(Backwards))
                       : "memory", "cc");
  Left = Count;
  // Pointer subtraction counts elements, not bytes: three words move RSI by 6 bytes and give 3, or
  // -3 when DF is set.
  return End - Source;
}

// One record per string instruction, with the first element; RSI and RCX move as the
// instruction moves them, in either direction.
TEST(IoTrap, StringOutputIsOneRecordOfItsFirstElementAndMovesItsRegisters) {
  smmsim::InstallIoTrap();
  // The neighbours differ from 0xB2BF, so a record taken from the wrong element would show.
  const uint16_t Elements[] = {0x1111, 0xB2BF, 0x3333, 0x4444};
  struct {
    const char* Name;
    const uint16_t* Source;
    bool Backwards;
    uint32_t Value;
    int64_t Moved;
  } const Cases[] = {
      {"forwards", &Elements[1], false, 0xB2BF, 3},
      {"backwards", &Elements[1], true, 0xB2BF, -3},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const size_t Mark = smmsim::PortWriteCount();
    // Starts at a value the instruction cannot leave behind, so the 0 checked below must have come
    // out of RCX.
    uint64_t Left = 99;
    EXPECT_EQ(RepOutsw(Case.Source, 3, Case.Backwards, Left), Case.Moved);
    EXPECT_EQ(Left, 0U);
    const std::vector<PortWrite> Writes = smmsim::PortWritesSince(Mark);
    // Three elements still make a single record, unlike three separate port writes.
    ASSERT_EQ(Writes.size(), 1U);
    EXPECT_EQ(Writes[0].Port, 0x80);
    EXPECT_EQ(Writes[0].Width, 16);
    EXPECT_EQ(Writes[0].Value, Case.Value);
    EXPECT_FALSE(Writes[0].IsRead);
  }
  uint64_t Left = 0;
  const size_t Mark = smmsim::PortWriteCount();
  // With RCX at 0 the instruction transfers nothing, so RSI must stay where it was.
  EXPECT_EQ(RepOutsw(Elements, 0, false, Left), 0);
  EXPECT_EQ(smmsim::PortWriteCount(), Mark) << "rep with RCX = 0 accesses no port";
}

TEST(IoTrap, KeepsTheLatestWritesWhenTheRingOverflows) {
  smmsim::InstallIoTrap();
  const size_t Mark = smmsim::PortWriteCount();
  // Has to exceed the 4096 records the ring keeps, or nothing would be overwritten.
  constexpr uint32_t Count = 5000;
  for (uint32_t Index = 0; Index < Count; ++Index) {
    OutDx32(Index, 0x80);
  }
  // The count goes on past the capacity of the ring; it tells how many writes ran, not how many
  // can still be read.
  EXPECT_EQ(smmsim::PortWriteCount() - Mark, Count);
  const std::vector<PortWrite> Writes = smmsim::PortWritesSince(Mark);
  ASSERT_EQ(Writes.size(), 4096U);
  // The oldest 904 records are gone: the values left run from 5000 - 4096 = 904 up to 4999, oldest
  // first.
  EXPECT_EQ(Writes.front().Value, Count - 4096);
  EXPECT_EQ(Writes.back().Value, Count - 1);
}

TEST(IoTrap, InstallsItselfAgainAfterAnotherHandlerTookTheSignal) {
  smmsim::InstallIoTrap();
  struct sigaction Other {};
  Other.sa_handler = SIG_DFL;
  // From here until the next InstallIoTrap a trapped instruction would kill the process with
  // SIGSEGV.
  sigaction(SIGSEGV, &Other, nullptr);
  // Must set the handler again although it was installed before; if it returned early because of
  // the first call, the port write below would end the test program.
  smmsim::InstallIoTrap();
  const size_t Mark = smmsim::PortWriteCount();
  OutImmediate8(0x42, 0);
  EXPECT_EQ(smmsim::PortWritesSince(Mark).size(), 1U);
}

// Moves of control registers through several general registers, each done by a routine of
// its own so the register the instruction names is fixed.
uint64_t ReadCr0ThroughRax() {
  uint64_t Value;
  __asm__ __volatile__("mov %%cr0, %%rax" : "=a"(Value));
  return Value;
}
// The value passes through RBX and is then copied to a register of the compiler's choice. RBX is
// listed as clobbered so that the compiler saves it, as callers expect it to be preserved.
uint64_t ReadCr4ThroughRbx() {
  uint64_t Value;
  __asm__ __volatile__("mov %%cr4, %%rbx\n\tmov %%rbx, %0" : "=r"(Value) : : "rbx");
  return Value;
}
// R13 is encoded with a REX prefix, so this covers an extended general register as the
// destination.
uint64_t ReadCr0ThroughR13() {
  uint64_t Value;
  __asm__ __volatile__("mov %%cr0, %%r13\n\tmov %%r13, %0" : "=r"(Value) : : "r13");
  return Value;
}
void WriteCr0ThroughRax(uint64_t Value) { __asm__ __volatile__("mov %%rax, %%cr0" : : "a"(Value)); }
void WriteCr4ThroughRsi(uint64_t Value) { __asm__ __volatile__("mov %%rsi, %%cr4" : : "S"(Value)); }
// The counterpart for writes: R15 as the source also needs the REX prefix.
void WriteCr4ThroughR15(uint64_t Value) {
  __asm__ __volatile__("mov %0, %%r15\n\tmov %%r15, %%cr4" : : "r"(Value) : "r15");
}

using smmsim::ProcessorEvent;
using smmsim::ProcessorEventKind;

struct ControlReadCase {
  const char* Name;
  uint64_t (*Read)();
  // The number of the control register, 0 or 4, as the event reports it; it also selects which
  // simulated register is compared.
  uint32_t Register;
};

struct ControlWriteCase {
  const char* Name;
  void (*Write)(uint64_t Value);
  uint32_t Register;
  uint64_t Value;
};

TEST(IoTrapProcessor, MovesOfCr0AndCr4ReachTheRegisterTheInstructionNames) {
  smmsim::InstallIoTrap();
  smmsim::test::AttachedProcessor Cpu;
  Cpu->Registers().Cr0 = 0xE005003B;
  Cpu->Registers().Cr4 = 0x003506E0;
  const ControlReadCase Reads[] = {
      {"mov rax, cr0", ReadCr0ThroughRax, 0},
      {"mov rbx, cr4", ReadCr4ThroughRbx, 4},
      {"mov r13, cr0", ReadCr0ThroughR13, 0},
  };
  for (const ControlReadCase& Case : Reads) {
    SCOPED_TRACE(Case.Name);
    const uint64_t Expected = Case.Register == 0 ? 0xE005003B : 0x003506E0;
    const size_t Mark = Cpu->EventCount();
    EXPECT_EQ(Case.Read(), Expected);
    const std::vector<ProcessorEvent> Events = Cpu->EventsSince(Mark);
    ASSERT_EQ(Events.size(), 1U);
    EXPECT_EQ(Events[0].Kind, ProcessorEventKind::ReadControlRegister);
    EXPECT_EQ(Events[0].Register, Case.Register);
    EXPECT_EQ(Events[0].Value, Expected);
  }
  const ControlWriteCase Writes[] = {
      {"mov cr0, rax", WriteCr0ThroughRax, 0, 0x80000011},
      {"mov cr4, rsi", WriteCr4ThroughRsi, 4, 0x00000020},
      {"mov cr4, r15", WriteCr4ThroughR15, 4, 0x00800668},
  };
  for (const ControlWriteCase& Case : Writes) {
    SCOPED_TRACE(Case.Name);
    const size_t Mark = Cpu->EventCount();
    Case.Write(Case.Value);
    const smmsim::ProcessorRegisters& Held = Cpu->Registers();
    EXPECT_EQ(Case.Register == 0 ? Held.Cr0 : Held.Cr4, Case.Value);
    const std::vector<ProcessorEvent> Events = Cpu->EventsSince(Mark);
    ASSERT_EQ(Events.size(), 1U);
    EXPECT_EQ(Events[0].Kind, ProcessorEventKind::WriteControlRegister);
    EXPECT_EQ(Events[0].Register, Case.Register);
    EXPECT_EQ(Events[0].Value, Case.Value);
  }
}

TEST(IoTrapProcessor, EmulationChangesOnlyTheDestinationRegister) {
  smmsim::InstallIoTrap();
  smmsim::test::AttachedProcessor Cpu;
  uint64_t AfterRax = 0, AfterRcx = 0, AfterRdx = 0, AfterR13 = 0;
  __asm__ __volatile__(
      "mov $0x1111, %%eax\n\tmov $0x2222, %%ecx\n\tmov $0x3333, %%edx\n\t"
      "mov %%cr4, %%r13\n\tmov %%r13, %3"
      : "=&a"(AfterRax), "=&c"(AfterRcx), "=&d"(AfterRdx), "=r"(AfterR13)
      :
      : "r13");
  EXPECT_EQ(AfterRax, 0x1111U);
  EXPECT_EQ(AfterRcx, 0x2222U);
  EXPECT_EQ(AfterRdx, 0x3333U);
  EXPECT_EQ(AfterR13, smmsim::ResetCr4);
}

TEST(IoTrapProcessor, IncsspAdvancesTheSimulatedShadowStackByTheLowEightBits) {
  smmsim::InstallIoTrap();
  smmsim::test::AttachedProcessor Cpu;
  Cpu->Registers().Cr4 |= smmsim::Cr4ControlFlowEnforcement;
  Cpu->Registers().ShadowStackPointer = 0x10000;
  const size_t Mark = Cpu->EventCount();
  // 0x103: only the low byte, 3 entries, counts.
  __asm__ __volatile__("mov %0, %%r9\n\tincsspq %%r9" : : "r"(uint64_t{0x103}) : "r9");
  EXPECT_EQ(Cpu->Registers().ShadowStackPointer, 0x10000U + 3 * 8);
  const std::vector<ProcessorEvent> Events = Cpu->EventsSince(Mark);
  ASSERT_EQ(Events.size(), 1U);
  EXPECT_EQ(Events[0].Kind, ProcessorEventKind::AdvanceShadowStack);
  EXPECT_EQ(Events[0].Value, 3U);
}

TEST(IoTrapProcessor, PortWritesAndProcessorEventsKeepTheOrderTheyRanIn) {
  smmsim::InstallIoTrap();
  smmsim::test::AttachedProcessor Cpu;
  const size_t WriteMark = smmsim::PortWriteCount();
  const size_t EventMark = Cpu->EventCount();
  __asm__ __volatile__(
      "mov $1, %%eax\n\toutb %%al, $0x80\n\tcli\n\t"
      "mov $2, %%eax\n\toutb %%al, $0x80\n\twbinvd\n\tsti"
      :
      :
      : "rax", "memory");
  const std::vector<PortWrite> Writes = smmsim::PortWritesSince(WriteMark);
  const std::vector<ProcessorEvent> Events = Cpu->EventsSince(EventMark);
  ASSERT_EQ(Writes.size(), 2U);
  ASSERT_EQ(Events.size(), 3U);
  EXPECT_EQ(Events[0].Kind, ProcessorEventKind::ClearInterruptFlag);
  EXPECT_EQ(Events[1].Kind, ProcessorEventKind::WriteBackInvalidate);
  EXPECT_EQ(Events[2].Kind, ProcessorEventKind::SetInterruptFlag);
  // out, cli, out, wbinvd, sti
  EXPECT_LT(Writes[0].Sequence, Events[0].Sequence);
  EXPECT_LT(Events[0].Sequence, Writes[1].Sequence);
  EXPECT_LT(Writes[1].Sequence, Events[1].Sequence);
  EXPECT_LT(Events[1].Sequence, Events[2].Sequence);
  EXPECT_LT(Writes[0].Rip, Events[0].Rip);
  EXPECT_TRUE(Cpu->Registers().InterruptFlag);
}

// RAX is clobbered and no value is returned, since the read is refused and control does not come
// back.
void ReadCr3() { __asm__ __volatile__("mov %%cr3, %%rax" : : : "rax"); }
void WriteCr8(uint64_t Value) { __asm__ __volatile__("mov %%rax, %%cr8" : : "a"(Value)); }
// Asks for one entry, so the refusal comes from the state of CR4 and not from an empty request.
void AdvanceShadowStack() { __asm__ __volatile__("incsspq %%rax" : : "a"(uint64_t{1})); }

TEST(IoTrapProcessorDeathTest, WhatTheSimulatedProcessorRefusesEndsTheRunWithAReport) {
  smmsim::InstallIoTrap();
  smmsim::SetTrapImage(nullptr, 0);
  smmsim::test::AttachedProcessor Cpu;
  const auto Ended = ::testing::ExitedWithCode(smmsim::FaultExitStatus);
  EXPECT_EXIT(ReadCr3(), Ended,
              "fault: general protection in the simulated processor: mov from CR3: the "
              "simulated processor holds only CR0 and CR4\n(.|\n)*instruction bytes: 0F 20 D8");
  EXPECT_EXIT(WriteCr8(0), Ended,
              "general protection in the simulated processor: mov to CR8(.|\n)*bytes: 44 0F 22 C0");
  EXPECT_EXIT(WriteCr0ThroughRax(uint64_t{1} << 32 | smmsim::ResetCr0), Ended,
              "mov to CR0 of 0x180050033, which sets reserved bits 63:32\n");
  EXPECT_EXIT(WriteCr4ThroughRsi(uint64_t{1} << 40), Ended,
              "mov to CR4 of 0x10000000000, which sets reserved bits 63:32\n");
  EXPECT_EXIT(WriteCr0ThroughRax(smmsim::ResetCr0 | smmsim::Cr0NotWriteThrough), Ended,
              "mov to CR0 of 0xA0050033, which sets NW \\(bit 29\\) with CD \\(bit 30\\) clear\n");
  // CR4.CET is clear after reset.
  EXPECT_EXIT(AdvanceShadowStack(), Ended,
              "fault: invalid opcode in the simulated processor: incssp with CR4.CET \\(bit 23\\) "
              "clear(.|\n)*instruction bytes: F3 48 0F AE E8");
}

// Faults the trap does not emulate: each ends the process with the fault status and a report.
void Halt() { __asm__ __volatile__("hlt"); }
// Raises SIGILL, where the other faults here arrive as SIGSEGV, so it shows that the trap handles
// both signals.
void InvalidInstruction() { __asm__ __volatile__("ud2"); }
// Kept in a volatile so the compiler cannot see the null read and turn it into a trap of its own.
const volatile int* volatile NullPointer = nullptr;
// The pointee is volatile as well, so the load must be carried out even where its result is not
// used.
int ReadNull() { return *NullPointer; }
// Image code may fault with the alignment-check flag set: the report must not trip over it.
void ReadNullWithAlignmentCheck() {
  // The first instruction steps over the 128 bytes below RSP, where the calling convention lets a
  // function keep data that pushfq would overwrite. The flags are then changed on the stack, since
  // 0x40000 is bit 18, the alignment-check flag, and popfq loads them. The add changes arithmetic
  // flags but leaves that bit set, so the read of address 0 faults with it on.
  __asm__ __volatile__(
      "sub $128, %%rsp\n\t"
      "pushfq\n\t"
      "orq $0x40000, (%%rsp)\n\t"
      "popfq\n\t"
      "add $128, %%rsp\n\t"
      "movl 0, %%eax"
      :
      :
      : "rax", "memory", "cc");
}
// A plain jump: a sanitizer's check of a call through a pointer would read the target first.
void JumpTo(uintptr_t Address) { __asm__ __volatile__("jmp *%0" : : "r"(Address) : "memory"); }

TEST(IoTrapDeathTest, OtherFaultsEndTheRunWithAReport) {
  smmsim::InstallIoTrap();
  // Clears any image set earlier, because the first report below must say that none is loaded.
  smmsim::SetTrapImage(nullptr, 0);
  const auto Ended = ::testing::ExitedWithCode(smmsim::FaultExitStatus);
  // The comma expression installs the trap again in the child just before the fault, so the trap's
  // own handler is in force when it happens.
  EXPECT_EXIT((smmsim::InstallIoTrap(), Halt()), Ended,
              "general protection(.|\n)*no image loaded(.|\n)*instruction bytes: F4");
  EXPECT_EXIT((smmsim::InstallIoTrap(), InvalidInstruction()), Ended,
              "SIGILL(.|\n)*instruction bytes: 0F 0B");
  EXPECT_EXIT((smmsim::InstallIoTrap(), ReadNull()), Ended,
              "unmapped address(.|\n)*address accessed: 0x0\n");
  // Also matches the closing line, which shows that the handler got through the whole report with
  // the alignment-check flag set at the fault.
  EXPECT_EXIT((smmsim::InstallIoTrap(), ReadNullWithAlignmentCheck()), Ended,
              "unmapped address(.|\n)*address accessed: 0x0\n(.|\n)*the run stops here");
  // Execution at an unmapped address: the report cannot read the bytes, and says so.
  EXPECT_EXIT((smmsim::InstallIoTrap(), JumpTo(0x10)), Ended,
              "RIP 0x10 (.|\n)*instruction bytes: \\(unreadable\\)");
}

}  // namespace

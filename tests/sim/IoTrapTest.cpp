// The instruction trap: its decoder table, port writes executed in this process, and the
// report that ends the run on any other fault.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <vector>

#include "sim/IoTrap.h"

namespace {

using smmsim::DecodeTrappedInstruction;
using smmsim::InstructionForm;
using smmsim::PortWrite;

struct DecodeCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  const char* Mnemonic;  // null: not a trapped instruction
  size_t Length;
  uint8_t Bits;
};

TEST(IoTrapDecoder, KnowsEveryPortWriteEncodingAndNothingElse) {
  const DecodeCase Cases[] = {
      {"out imm8, al", {0xE6, 0x80}, "out imm8, al", 2, 8},
      {"out imm8, ax", {0x66, 0xE7, 0x80}, "out imm8, ax", 3, 16},
      {"out imm8, eax", {0xE7, 0x80}, "out imm8, eax", 2, 32},
      {"out dx, al", {0xEE}, "out dx, al", 1, 8},
      {"out dx, ax", {0x66, 0xEF}, "out dx, ax", 2, 16},
      {"out dx, eax", {0xEF}, "out dx, eax", 1, 32},
      {"bytes after the instruction", {0xEE, 0x90, 0x90}, "out dx, al", 1, 8},
      {"in al, dx", {0xEC}, nullptr, 0, 0},
      {"in al, imm8", {0xE4, 0x80}, nullptr, 0, 0},
      {"wbinvd", {0x0F, 0x09}, nullptr, 0, 0},
      {"cli", {0xFA}, nullptr, 0, 0},
      {"immediate missing", {0xE6}, nullptr, 0, 0},
      {"prefix alone", {0x66}, nullptr, 0, 0},
      {"doubled prefix", {0x66, 0x66, 0xEF}, nullptr, 0, 0},
      {"nothing", {}, nullptr, 0, 0},
  };
  for (const DecodeCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const InstructionForm* Form = DecodeTrappedInstruction(Case.Bytes);
    if (Case.Mnemonic == nullptr) {
      EXPECT_EQ(Form, nullptr);
      continue;
    }
    ASSERT_NE(Form, nullptr);
    EXPECT_STREQ(Form->Mnemonic, Case.Mnemonic);
    EXPECT_EQ(smmsim::InstructionLength(*Form), Case.Length);
    EXPECT_EQ(Form->OperandBits, Case.Bits);
  }
}

// Each routine executes one port write and then sets ECX to 7, which shows the trap resumed
// right after the write, neither before nor past the next instruction.
using PortWriteRoutine = uint32_t (*)(uint64_t Rax, uint16_t Port);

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
  uint16_t Port;
  uint8_t Width;
  uint32_t Value;
};

constexpr uint64_t Rax = 0x1122334455667788ULL;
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
    const size_t Mark = smmsim::PortWriteCount();
    EXPECT_EQ(Case.Run(Rax, DxPort), 7U);
    const std::vector<PortWrite> Writes = smmsim::PortWritesSince(Mark);
    ASSERT_EQ(Writes.size(), 1U);
    EXPECT_EQ(Writes[0].Port, Case.Port);
    EXPECT_EQ(Writes[0].Width, Case.Width);
    EXPECT_EQ(Writes[0].Value, Case.Value);
    EXPECT_NE(Writes[0].Rip, 0U);
  }
}

TEST(IoTrap, KeepsTheLatestWritesWhenTheRingOverflows) {
  smmsim::InstallIoTrap();
  const size_t Mark = smmsim::PortWriteCount();
  constexpr uint32_t Count = 5000;
  for (uint32_t Index = 0; Index < Count; ++Index) {
    OutDx32(Index, 0x80);
  }
  EXPECT_EQ(smmsim::PortWriteCount() - Mark, Count);
  const std::vector<PortWrite> Writes = smmsim::PortWritesSince(Mark);
  ASSERT_EQ(Writes.size(), 4096U);
  EXPECT_EQ(Writes.front().Value, Count - 4096);
  EXPECT_EQ(Writes.back().Value, Count - 1);
}

TEST(IoTrap, InstallsItselfAgainAfterAnotherHandlerTookTheSignal) {
  smmsim::InstallIoTrap();
  struct sigaction Other {};
  Other.sa_handler = SIG_DFL;
  sigaction(SIGSEGV, &Other, nullptr);
  smmsim::InstallIoTrap();
  const size_t Mark = smmsim::PortWriteCount();
  OutImmediate8(0x42, 0);
  EXPECT_EQ(smmsim::PortWritesSince(Mark).size(), 1U);
}

// Faults the trap does not emulate: each ends the process with the fault status and a report.
void BlockInterrupts() { __asm__ __volatile__("cli"); }
void InvalidInstruction() { __asm__ __volatile__("ud2"); }
// Kept in a volatile so the compiler cannot see the null read and turn it into a trap of its own.
const volatile int* volatile NullPointer = nullptr;
int ReadNull() { return *NullPointer; }
// A plain jump: a sanitizer's check of a call through a pointer would read the target first.
void JumpTo(uintptr_t Address) { __asm__ __volatile__("jmp *%0" : : "r"(Address) : "memory"); }

TEST(IoTrapDeathTest, OtherFaultsEndTheRunWithAReport) {
  smmsim::InstallIoTrap();
  smmsim::SetTrapImage(nullptr, 0);
  const auto Ended = ::testing::ExitedWithCode(smmsim::FaultExitStatus);
  EXPECT_EXIT((smmsim::InstallIoTrap(), BlockInterrupts()), Ended,
              "general protection(.|\n)*no image loaded(.|\n)*instruction bytes: FA");
  EXPECT_EXIT((smmsim::InstallIoTrap(), InvalidInstruction()), Ended,
              "SIGILL(.|\n)*instruction bytes: 0F 0B");
  EXPECT_EXIT((smmsim::InstallIoTrap(), ReadNull()), Ended,
              "unmapped address(.|\n)*address accessed: 0x0\n");
  // Execution at an unmapped address: the report cannot read the bytes, and says so.
  EXPECT_EXIT((smmsim::InstallIoTrap(), JumpTo(0x10)), Ended,
              "RIP 0x10 (.|\n)*instruction bytes: \\(unreadable\\)");
}

}  // namespace

// The simulated processor: its MSR file, the text the simulator prints for what the trap did,
// and that each simulated firmware has a processor of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/model/Processor.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::ProcessorEvent;
using smmsim::ProcessorEventKind;

// The steps share one processor and depend on their order: the file is filled first, so that
// changing a held register and reusing a freed slot are both tried with no room to spare.
TEST(ProcessorMsrFile, HoldsUpToItsCapacityAndResetRestoresTheResetContents) {
  smmsim::Processor Cpu;
  EXPECT_EQ(Cpu.Msr(0x277), 0x0007040600070406U);
  // A register the file does not hold reads as nullopt, which keeps it distinct from one that
  // holds 0.
  EXPECT_EQ(Cpu.Msr(0x12345678), std::nullopt);
  uint32_t Added = 0;
  // Each pass adds a new register until SetMsr returns false for want of room. The assertion in
  // the body ends the test if that refusal never comes.
  while (Cpu.SetMsr(0x1000 + Added, Added)) {
    ++Added;
    ASSERT_LE(Added, smmsim::SimulatedMsrCapacity);
  }
  EXPECT_EQ(Cpu.Msr(0x277), 0x0007040600070406U);  // kept while full
  EXPECT_TRUE(Cpu.SetMsr(0x277, 5)) << "a held register changes even when full";
  // The file is full here, so the new register 0xABCD fits only because this removal frees a slot.
  Cpu.RemoveMsr(0x1000);
  EXPECT_EQ(Cpu.FindMsr(0x1000), nullptr);
  EXPECT_TRUE(Cpu.SetMsr(0xABCD, 9));
  EXPECT_EQ(Cpu.Msr(0xABCD), 9U);

  // CR0 is spoiled first so that the check after Reset can't pass on a value that was never
  // changed.
  Cpu.Registers().Cr0 = 0;
  Cpu.Reset();
  EXPECT_EQ(Cpu.Msr(0x277), 0x0007040600070406U);
  EXPECT_EQ(Cpu.Msr(0xABCD), std::nullopt);
  EXPECT_EQ(Cpu.Registers().Cr0, smmsim::ResetCr0);
  EXPECT_FALSE(Cpu.Registers().InterruptFlag) << "an SMI clears RFLAGS.IF";
}

struct FormatCase {
  ProcessorEvent Event;
  const char* Text;
};

// The arrow points out of the register for a read and into it for a write. Values print in hex,
// but the incssp count is decimal.
TEST(ProcessorText, EachEventPrintsAsItsInstructionAndOperands) {
  const FormatCase Cases[] = {
      {{ProcessorEventKind::ReadControlRegister, 0, 0x80050033}, "mov CR0 -> 0x80050033"},
      {{ProcessorEventKind::WriteControlRegister, 4, 0x800620}, "mov CR4 <- 0x800620"},
      {{ProcessorEventKind::WriteBackInvalidate, 0, 0}, "wbinvd"},
      {{ProcessorEventKind::ReadMsr, 0x1B, 0xFEE00900}, "rdmsr 0x1B -> 0xFEE00900"},
      {{ProcessorEventKind::WriteMsr, 0xC0000080, 0xD01}, "wrmsr 0xC0000080 <- 0xD01"},
      {{ProcessorEventKind::ClearInterruptFlag, 0, 0}, "cli"},
      {{ProcessorEventKind::SetInterruptFlag, 0, 0}, "sti"},
      {{ProcessorEventKind::AdvanceShadowStack, 0, 45}, "incssp 45"},
  };
  for (const FormatCase& Case : Cases) {
    EXPECT_EQ(smmsim::FormatProcessorEvent(Case.Event), Case.Text);
  }
}

// The last member of each entry is its sequence. Writes at 2 and 5 fall between events at 1, 3, 4
// and 9, and the gap before 9 shows that only the order counts.
TEST(ProcessorText, PortWritesAndProcessorEventsMergeByTheirSequence) {
  const std::vector<smmsim::PortWrite> Writes = {
      {0x80, 16, 0xB2BF, 0, 2},
      {0x80, 8, 0x12, 0, 5},
  };
  const std::vector<ProcessorEvent> Events = {
      {ProcessorEventKind::ClearInterruptFlag, 0, 0, 0, 1},
      {ProcessorEventKind::WriteBackInvalidate, 0, 0, 0, 3},
      {ProcessorEventKind::SetInterruptFlag, 0, 0, 0, 4},
      {ProcessorEventKind::AdvanceShadowStack, 0, 1, 0, 9},
  };
  const std::vector<std::string> Expected = {
      "cli", "out 0x80 <- 0xB2BF (16-bit)", "wbinvd", "sti", "out 0x80 <- 0x12 (8-bit)", "incssp 1",
  };
  EXPECT_EQ(smmsim::TrapRecordLines(Writes, Events), Expected);
  EXPECT_EQ(smmsim::TrapRecordLines(Writes, {}),
            (std::vector<std::string>{Expected[1], Expected[4]}));
  EXPECT_TRUE(smmsim::TrapRecordLines({}, {}).empty());
}

// A root handler that writes a port between two emulated processor instructions.
EFI_STATUS EFIAPI TrappingHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  // The mov is an ordinary instruction and leaves no record, so three lines are expected from four
  // instructions. AL is loaded by hand, hence the rax clobber.
  __asm__ __volatile__("cli\n\tmov $0x5A, %%al\n\toutb %%al, $0x80\n\twbinvd" : : : "rax");
  return EFI_SUCCESS;
}

TEST(ProcessorDispatch, EachHandlerRunKeepsTheProcessorEventsItCaused) {
  smmsim::SimFirmware Firmware;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(TrappingHandler, nullptr, &Handle), EFI_SUCCESS);
  const smmsim::SmiRecord Smi = Firmware.RaiseRootSmi();
  ASSERT_EQ(Smi.Runs.size(), 1U);
  const smmsim::HandlerRun& Run = Smi.Runs[0];
  EXPECT_EQ(smmsim::TrapRecordLines(Run.PortWrites, Run.ProcessorEvents),
            (std::vector<std::string>{"cli", "out 0x80 <- 0x5A (8-bit)", "wbinvd"}));
  // cli and wbinvd, on this firmware's own processor.
  EXPECT_EQ(Firmware.Cpu().EventsSince(0).size(), 2U);
}

// A handler that leaves the processor changed: caches off, interrupts on, PAT rewritten.
EFI_STATUS EFIAPI ChangesTheProcessor(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  // Setting bit 30 turns the reset CR0 0x80050033 into 0xC0050033. The wrmsr takes its index from
  // ECX and its value from EDX:EAX, so both halves are zeroed to write 0.
  __asm__ __volatile__(
      "mov %%cr0, %%rax\n\tbts $30, %%rax\n\tmov %%rax, %%cr0\n\tsti\n\t"
      "mov $0x277, %%ecx\n\txor %%eax, %%eax\n\txor %%edx, %%edx\n\twrmsr"
      :
      :
      : "rax", "rcx", "rdx");
  return EFI_SUCCESS;
}

// What one firmware's handler did to its processor is that processor's alone: the next
// firmware starts from the reset state with no records, and its handler sees that state.
TEST(ProcessorDispatch, EachFirmwareHasAProcessorOfItsOwn) {
  // The second pass is the real check: changes left by the first handler would fail the reset
  // expectations below.
  for (int Instance = 0; Instance < 2; ++Instance) {
    SCOPED_TRACE(Instance);
    smmsim::SimConfig Config;
    Config.Isolation = false;
    smmsim::SimFirmware Firmware(Config);
    // A reference, so the checks after the SMI see what the handler changed.
    const smmsim::Processor& Cpu = Firmware.Cpu();
    EXPECT_EQ(Cpu.Registers().Cr0, smmsim::ResetCr0);
    EXPECT_FALSE(Cpu.Registers().InterruptFlag);
    EXPECT_EQ(Cpu.Msr(0x277), 0x0007040600070406U);
    EXPECT_EQ(Cpu.EventCount(), 0U);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(ChangesTheProcessor, nullptr, &Handle),
              EFI_SUCCESS);
    const smmsim::SmiRecord Smi = Firmware.RaiseRootSmi();
    ASSERT_EQ(Smi.Runs.size(), 1U);
    // The CR0 read must show the reset value in both passes; state carried over would print
    // 0xC0050033 there.
    EXPECT_EQ(smmsim::TrapRecordLines(Smi.Runs[0].PortWrites, Smi.Runs[0].ProcessorEvents),
              (std::vector<std::string>{"mov CR0 -> 0x80050033", "mov CR0 <- 0xC0050033", "sti",
                                        "wrmsr 0x277 <- 0x0"}));
    // The handler's changes are still in place once the SMI is over.
    EXPECT_EQ(Cpu.Registers().Cr0, smmsim::ResetCr0 | smmsim::Cr0CacheDisable);
    EXPECT_TRUE(Cpu.Registers().InterruptFlag);
    EXPECT_EQ(Cpu.Msr(0x277), 0U);
  }
}

}  // namespace

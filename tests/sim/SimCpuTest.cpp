// The simulated processor's MSR file and the text the simulator prints for what the trap did.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/model/SimCpu.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::ProcessorEvent;
using smmsim::ProcessorEventKind;

// Checks the simulated CPU state at three levels: the register file itself, the text made from
// hand-built records, and the records a real handler run leaves behind. The CPU state is shared by
// the whole process, so this fixture resets it before and after each of its tests. The text tests
// pass their own events and port writes to the formatters and need no reset. The dispatch test
// stands outside the fixture and does its own resets around a root SMI.
class SimCpuMsrFile : public ::testing::Test {
 protected:
  void SetUp() override { smmsim::ResetSimulatedCpu(); }
  void TearDown() override { smmsim::ResetSimulatedCpu(); }
};

TEST_F(SimCpuMsrFile, HoldsUpToItsCapacityAndResetRestoresTheResetContents) {
  EXPECT_EQ(smmsim::SimulatedMsr(0x277), 0x0007040600070406U);
  EXPECT_EQ(smmsim::SimulatedMsr(0x12345678), std::nullopt);
  uint32_t Added = 0;
  // Fills the file with new registers from 0x1000 up until one is refused. The assertion ends the
  // loop if the capacity is never enforced.
  while (smmsim::SetSimulatedMsr(0x1000 + Added, Added)) {
    ++Added;
    ASSERT_LE(Added, smmsim::SimulatedMsrCapacity);
  }
  EXPECT_EQ(smmsim::SimulatedMsr(0x277), 0x0007040600070406U);  // kept while full
  EXPECT_TRUE(smmsim::SetSimulatedMsr(0x277, 5)) << "a held register changes even when full";
  // Gives up one slot of the full file, which is what lets the new register 0xABCD in below.
  smmsim::RemoveSimulatedMsr(0x1000);
  EXPECT_EQ(smmsim::FindSimulatedMsr(0x1000), nullptr);
  EXPECT_TRUE(smmsim::SetSimulatedMsr(0xABCD, 9));
  EXPECT_EQ(smmsim::SimulatedMsr(0xABCD), 9U);

  // Moves CR0 off its reset value first, so the check after the reset can't pass on an untouched
  // register.
  smmsim::SimulatedCpu().Cr0 = 0;
  smmsim::ResetSimulatedCpu();
  EXPECT_EQ(smmsim::SimulatedMsr(0x277), 0x0007040600070406U);
  EXPECT_EQ(smmsim::SimulatedMsr(0xABCD), std::nullopt);
  EXPECT_EQ(smmsim::SimulatedCpu().Cr0, smmsim::ResetCr0);
  EXPECT_FALSE(smmsim::SimulatedCpu().InterruptFlag) << "an SMI clears RFLAGS.IF";
}

struct FormatCase {
  ProcessorEvent Event;
  const char* Text;
};

TEST(SimCpuText, EachEventPrintsAsItsInstructionAndOperands) {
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

// The last field of each record is its sequence number. Here 1, 3, 4 and 9 are events and 2 and 5
// are port writes, so the lists interleave; the gap before 9 shows that only the order counts.
TEST(SimCpuText, PortWritesAndProcessorEventsMergeByTheirSequence) {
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
  // The asm overwrites AL, so RAX is listed as clobbered to keep the compiler from holding a value
  // there.
  __asm__ __volatile__("cli\n\tmov $0x5A, %%al\n\toutb %%al, $0x80\n\twbinvd" : : : "rax");
  return EFI_SUCCESS;
}

TEST(SimCpuDispatch, EachHandlerRunKeepsTheProcessorEventsItCaused) {
  smmsim::ResetSimulatedCpu();
  smmsim::SimFirmware Firmware;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(TrappingHandler, nullptr, &Handle), EFI_SUCCESS);
  const smmsim::SmiRecord Smi = Firmware.RaiseRootSmi();
  // Fatal on a mismatch, because the next line indexes the first run.
  ASSERT_EQ(Smi.Runs.size(), 1U);
  const smmsim::HandlerRun& Run = Smi.Runs[0];
  EXPECT_EQ(smmsim::TrapRecordLines(Run.PortWrites, Run.ProcessorEvents),
            (std::vector<std::string>{"cli", "out 0x80 <- 0x5A (8-bit)", "wbinvd"}));
  smmsim::ResetSimulatedCpu();
}

}  // namespace

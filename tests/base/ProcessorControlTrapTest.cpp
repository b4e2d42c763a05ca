// Primitives a user process may not execute, run for real: each privileged instruction faults
// and the simulator's trap carries it out against the simulated processor, recording it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ProcessorControl.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "tests/support/AttachedProcessor.h"

namespace {

using smmsim::ProcessorEvent;
using smmsim::ProcessorEventKind;

// A freshly reset simulated processor, with the trap installed.
class ProcessorControlTrap : public ::testing::Test {
 protected:
  void SetUp() override {
    smmsim::InstallIoTrap();
    smmsim::SetTrapImage(nullptr, 0);
    Mark = Cpu->EventCount();
  }

  // The events since the last call (or the start of the test).
  std::vector<ProcessorEvent> TakeEvents() {
    std::vector<ProcessorEvent> Events = Cpu->EventsSince(Mark);
    Mark = Cpu->EventCount();
    return Events;
  }

  smmsim::test::AttachedProcessor Cpu;  // fresh for each test, at reset state
  size_t Mark = 0;
};

struct ExpectedEvent {
  ProcessorEventKind Kind;
  uint32_t Register;
  uint64_t Value;
};

void ExpectEvents(const std::vector<ProcessorEvent>& Events,
                  const std::vector<ExpectedEvent>& Expected) {
  ASSERT_EQ(Events.size(), Expected.size());
  for (size_t Index = 0; Index < Events.size(); ++Index) {
    SCOPED_TRACE(smmsim::FormatProcessorEvent(Events[Index]));
    EXPECT_EQ(Events[Index].Kind, Expected[Index].Kind) << "event " << Index;
    EXPECT_EQ(Events[Index].Register, Expected[Index].Register) << "event " << Index;
    EXPECT_EQ(Events[Index].Value, Expected[Index].Value) << "event " << Index;
  }
}

struct MsrCase {
  uint32_t Index;
  uint64_t Value;
};

TEST_F(ProcessorControlTrap, ModelSpecificRegistersRoundTripWithEdxHighAndEaxLow) {
  const MsrCase Cases[] = {
      {0x00000277, 0x1122334455667788},  // EDX 0x11223344, EAX 0x55667788
      {0xC0000080, 0x0000000000000D01},  // high half zero
      {0x0000001B, 0xFFFFFFFF00000000},  // low half zero
      {0x000002FF, 0x00000000FFFFFFFF},
      {0x00000123, 0x8000000000000001},  // a register added to the file for the test
  };
  ASSERT_TRUE(Cpu->SetMsr(0x123, 0));
  for (const MsrCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << Case.Index << " " << Case.Value);
    EXPECT_EQ(WriteModelSpecificRegister(Case.Index, Case.Value), Case.Value);
    EXPECT_EQ(Cpu->Msr(Case.Index), Case.Value);
    EXPECT_EQ(ReadModelSpecificRegister(Case.Index), Case.Value);
    const std::vector<ProcessorEvent> Events = TakeEvents();
    ExpectEvents(Events, {{ProcessorEventKind::WriteMsr, Case.Index, Case.Value},
                          {ProcessorEventKind::ReadMsr, Case.Index, Case.Value}});
    if (Events.size() == 2) {
      // The emulation took EDX as the high half and EAX as the low half of what was written.
      EXPECT_EQ(Events[0].Value >> 32, Case.Value >> 32);
      EXPECT_EQ(Events[0].Value & 0xFFFFFFFF, Case.Value & 0xFFFFFFFF);
    }
  }
}

TEST_F(ProcessorControlTrap, ReadingAValueTheFileHoldsGivesItWhole) {
  ASSERT_TRUE(Cpu->SetMsr(0x277, 0xA1B2C3D4E5F60718));
  EXPECT_EQ(ReadModelSpecificRegister(0x277), 0xA1B2C3D4E5F60718U);
  ExpectEvents(TakeEvents(), {{ProcessorEventKind::ReadMsr, 0x277, 0xA1B2C3D4E5F60718}});
}

using ProcessorControlTrapDeathTest = ProcessorControlTrap;

TEST_F(ProcessorControlTrapDeathTest, AnMsrTheFileDoesNotHoldEndsTheRunLikeAGeneralProtection) {
  const auto Ended = ::testing::ExitedWithCode(smmsim::FaultExitStatus);
  Cpu->RemoveMsr(0x277);
  EXPECT_EXIT(ReadModelSpecificRegister(0x12345678), Ended,
              "smmsim: fault: general protection in the simulated processor: rdmsr of MSR "
              "0x12345678, which the simulated MSR file does not hold\n(.|\n)*instruction "
              "bytes: 0F 32(.|\n)*the run stops here");
  EXPECT_EXIT(WriteModelSpecificRegister(0x277, 1), Ended,
              "general protection in the simulated processor: wrmsr of MSR 0x277, which the "
              "simulated MSR file does not hold\n(.|\n)*instruction bytes: 0F 30");
}

// Initial CR0 values: caches on, off, and each half-way state.
class CacheControl : public ProcessorControlTrap, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CacheControl, CachesOffThenOnLeavesBits29And30ClearWithWbinvdWhereItBelongs) {
  const uint64_t Initial = GetParam();
  constexpr uint64_t CacheBits = smmsim::Cr0NotWriteThrough | smmsim::Cr0CacheDisable;
  Cpu->Registers().Cr0 = Initial;

  CachesOff();
  EXPECT_EQ(Cpu->Registers().Cr0, Initial | CacheBits);
  ExpectEvents(TakeEvents(), {{ProcessorEventKind::WriteBackInvalidate, 0, 0},
                              {ProcessorEventKind::ReadControlRegister, 0, Initial},
                              {ProcessorEventKind::WriteControlRegister, 0, Initial | CacheBits},
                              {ProcessorEventKind::WriteBackInvalidate, 0, 0}});

  CachesOn();
  EXPECT_EQ(Cpu->Registers().Cr0 & CacheBits, 0U);
  EXPECT_EQ(Cpu->Registers().Cr0, Initial & ~CacheBits);
  ExpectEvents(TakeEvents(), {{ProcessorEventKind::ReadControlRegister, 0, Initial | CacheBits},
                              {ProcessorEventKind::WriteControlRegister, 0, Initial & ~CacheBits},
                              {ProcessorEventKind::WriteBackInvalidate, 0, 0}});
}

INSTANTIATE_TEST_SUITE_P(InitialCr0, CacheControl,
                         ::testing::Values(uint64_t{0x80050033},   // caches on
                                           uint64_t{0xE0050033},   // caches off
                                           uint64_t{0xC0050033},   // CD alone
                                           uint64_t{0xA0050033},   // NW alone
                                           uint64_t{0x00000011},   // no paging
                                           uint64_t{0xFFFFFFFF}),  // every low bit
                         [](const ::testing::TestParamInfo<uint64_t>& Info) {
                           char Name[24];
                           std::snprintf(Name, sizeof(Name), "Cr0_%08llX",
                                         static_cast<unsigned long long>(Info.param));
                           return std::string(Name);
                         });

TEST_F(ProcessorControlTrap, BlockAndAllowInterruptsChangeTheSimulatedFlag) {
  BlockInterrupts();
  EXPECT_FALSE(Cpu->Registers().InterruptFlag);
  AllowInterrupts();
  EXPECT_TRUE(Cpu->Registers().InterruptFlag);
  AllowInterrupts();
  EXPECT_TRUE(Cpu->Registers().InterruptFlag);
  BlockInterrupts();
  EXPECT_FALSE(Cpu->Registers().InterruptFlag);
  ExpectEvents(TakeEvents(), {{ProcessorEventKind::ClearInterruptFlag, 0, 0},
                              {ProcessorEventKind::SetInterruptFlag, 0, 0},
                              {ProcessorEventKind::SetInterruptFlag, 0, 0},
                              {ProcessorEventKind::ClearInterruptFlag, 0, 0}});
}

TEST_F(ProcessorControlTrap, InterruptsEnabledReadsRflagsAsTheProcessSeesItNotTheSimulatedFlag) {
  // PUSHFQ runs natively, so the answer is the process's own RFLAGS.IF, which user code
  // always runs with; the simulated flag cannot show through.
  const bool ProcessFlag = ((__builtin_ia32_readeflags_u64() >> 9) & 1) != 0;
  for (const bool Simulated : {false, true}) {
    Cpu->Registers().InterruptFlag = Simulated;
    EXPECT_EQ(InterruptsEnabled() != 0, ProcessFlag);
  }
  EXPECT_TRUE(ProcessFlag);
  // CPUID, PAUSE and PUSHFQ are not trapped.
  SpinWaitHint();
  EXPECT_EQ(QueryCpuid(0, nullptr, nullptr, nullptr, nullptr), 0U);
  EXPECT_TRUE(TakeEvents().empty());
}

}  // namespace

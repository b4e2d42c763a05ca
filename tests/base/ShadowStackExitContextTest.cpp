// The exit context's shadow-stack path, in the copy assembled with the switch on
// (ShadowStackExitContext.S), against the simulated CR4 and shadow-stack pointer.
//
// In this process the shadow-stack instructions do not run for real: INCSSP raises #UD, so
// the trap emulates it against the simulated pointer, while RDSSP is a NOP that raises
// nothing and leaves its destination as it was (zero here). So Ssp reads back as 0 at
// capture, and a test sets the captured Ssp itself to choose the advance that resume makes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ExitContext.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "tests/support/AttachedProcessor.h"

extern "C" {
__attribute__((returns_twice)) UINTN EFIAPI SwitchedOnCaptureExitContext(ExitContext* Context);
[[noreturn]] VOID EFIAPI SwitchedOnResumeExitContext(const ExitContext* Context, UINTN Value);
extern const UINT32 SwitchedOnShadowStackSwitch;
}

namespace {

using smmsim::ProcessorEvent;
using smmsim::ProcessorEventKind;

[[noreturn]] __attribute__((noinline)) void ResumeFromDepth(const ExitContext* Context, int Depth,
                                                            UINTN Value) {
  if (Depth == 0) {
    SwitchedOnResumeExitContext(Context, Value);
  }
  ResumeFromDepth(Context, Depth - 1, Value);
}

struct RoundTrip {
  UINTN Result = 0;
  UINT64 CapturedSsp = 0;
  size_t EventsAtCapture = 0;
};

// Captures, then resumes from a few calls deeper with Value after setting the captured Ssp to
// SspForResume.
__attribute__((noinline)) RoundTrip CaptureThenResume(ExitContext* Context, UINT64 SspForResume,
                                                      UINTN Value) {
  volatile UINT64 CapturedSsp = 0;
  volatile size_t EventsAtCapture = 0;
  const UINTN Result = SwitchedOnCaptureExitContext(Context);
  if (Result == 0) {
    CapturedSsp = Context->Ssp;
    EventsAtCapture = smmsim::TrapProcessorNow()->EventCount();
    Context->Ssp = SspForResume;
    ResumeFromDepth(Context, 3, Value);
  }
  return {Result, CapturedSsp, EventsAtCapture};
}

// What RDSSP leaves in a register that held zero: zero unless this process really runs on a
// shadow stack, in which case the trap cannot see these instructions at all.
uint64_t NativeShadowStackPointer() {
  uint64_t Pointer = 0;
  __asm__ __volatile__("rdsspq %0" : "+r"(Pointer));
  return Pointer;
}

class ShadowStackExitContext : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NativeShadowStackPointer() != 0) {
      GTEST_SKIP() << "this process runs on a real shadow stack; the trap cannot observe it";
    }
  }
  smmsim::test::AttachedProcessor Cpu;  // fresh for each test, at reset state
};

std::vector<uint64_t> Advances(const std::vector<ProcessorEvent>& Events) {
  std::vector<uint64_t> Entries;
  for (const ProcessorEvent& Event : Events) {
    if (Event.Kind == ProcessorEventKind::AdvanceShadowStack) {
      Entries.push_back(Event.Value);
    }
  }
  return Entries;
}

size_t Cr4Reads(const std::vector<ProcessorEvent>& Events) {
  size_t Count = 0;
  for (const ProcessorEvent& Event : Events) {
    Count += Event.Kind == ProcessorEventKind::ReadControlRegister && Event.Register == 4 ? 1 : 0;
  }
  return Count;
}

TEST_F(ShadowStackExitContext, TheTestCopyHasTheSwitchOnAndTheOrdinaryBuildOff) {
  EXPECT_EQ(SwitchedOnShadowStackSwitch, 1U);
  EXPECT_EQ(ShadowStackSwitch, 0U);
}

TEST_F(ShadowStackExitContext, WithTheSwitchOffCaptureAndResumeNeverReadCr4) {
  Cpu->Registers().Cr4 |= smmsim::Cr4ControlFlowEnforcement;
  const size_t Mark = Cpu->EventCount();
  ExitContext Context{};
  volatile int Returns = 0;
  const UINTN Result = CaptureExitContext(&Context);
  Returns = Returns + 1;
  if (Result == 0) {
    ResumeExitContext(&Context, 7);
  }
  EXPECT_EQ(Result, 7U);
  EXPECT_EQ(Returns, 2);
  EXPECT_TRUE(Cpu->EventsSince(Mark).empty());
}

TEST_F(ShadowStackExitContext, WithCetClearInCr4NoShadowStackInstructionRuns) {
  Cpu->Registers().ShadowStackPointer = 0x20000;
  const size_t Mark = Cpu->EventCount();
  ExitContext Context{};
  // A captured Ssp far from 0 would make resume advance, were the path taken.
  const RoundTrip Trip = CaptureThenResume(&Context, UINT64{300} * 8, 0x5A);
  EXPECT_EQ(Trip.Result, 0x5AU);
  EXPECT_EQ(Trip.CapturedSsp, 0U);
  const std::vector<ProcessorEvent> Events = Cpu->EventsSince(Mark);
  // Capture and resume each test CR4 once, and do nothing else the trap sees.
  ASSERT_EQ(Events.size(), 2U);
  EXPECT_EQ(Cr4Reads(Events), 2U);
  EXPECT_EQ(Advances(Events), std::vector<uint64_t>{});
  EXPECT_EQ(Cpu->Registers().ShadowStackPointer, 0x20000U);
}

struct AdvanceCase {
  uint64_t EntriesToRewind;
  std::vector<uint64_t> ResumeAdvances;  // INCSSP operands, 255 at most each
};

TEST_F(ShadowStackExitContext, WithCetSetCaptureDropsOneEntryAndResumeAdvancesToTheCapturedSsp) {
  const AdvanceCase Cases[] = {
      {0, {}},
      {1, {1}},
      {3, {3}},
      {255, {255}},
      {256, {255, 1}},
      {300, {255, 45}},
      {600, {255, 255, 90}},
  };
  Cpu->Registers().Cr4 |= smmsim::Cr4ControlFlowEnforcement;
  for (const AdvanceCase& Case : Cases) {
    SCOPED_TRACE(Case.EntriesToRewind);
    constexpr uint64_t StartSsp = 0x40000;
    Cpu->Registers().ShadowStackPointer = StartSsp;
    const size_t Mark = Cpu->EventCount();
    ExitContext Context{};
    // RDSSP reads 0 on resume as it did at capture, so the advance is Ssp / 8 entries.
    const RoundTrip Trip = CaptureThenResume(&Context, Case.EntriesToRewind * 8, 0x99);
    EXPECT_EQ(Trip.Result, 0x99U);
    EXPECT_EQ(Trip.CapturedSsp, 0U) << "RDSSP ran as a NOP over a zeroed register";

    const std::vector<ProcessorEvent> Events = Cpu->EventsSince(Mark);
    const size_t AtCapture = Trip.EventsAtCapture - Mark;
    ASSERT_LE(AtCapture, Events.size());
    const std::vector<ProcessorEvent> Capture(
        Events.begin(), Events.begin() + static_cast<std::ptrdiff_t>(AtCapture));
    const std::vector<ProcessorEvent> Resume(
        Events.begin() + static_cast<std::ptrdiff_t>(AtCapture), Events.end());
    EXPECT_EQ(Cr4Reads(Capture), 1U);
    EXPECT_EQ(Advances(Capture), std::vector<uint64_t>{1});
    EXPECT_EQ(Capture.size(), 2U);
    EXPECT_EQ(Cr4Reads(Resume), 1U);
    EXPECT_EQ(Advances(Resume), Case.ResumeAdvances);
    EXPECT_EQ(Resume.size(), 1 + Case.ResumeAdvances.size());
    EXPECT_EQ(Cpu->Registers().ShadowStackPointer, StartSsp + 8 * (1 + Case.EntriesToRewind));
  }
}

}  // namespace

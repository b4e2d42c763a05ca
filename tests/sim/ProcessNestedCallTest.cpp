// Calls into the image from inside a service it called: the process engine runs a notify
// inside the install that fired it, on the image's stack below the installer's frame, under
// its own rules, and the installer goes on where it stopped, its registers and stack as they
// were. What the notify breaks is its own; a notify that never returns stops its caller too.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <vector>

#include "tests/sim/ProcessProbe.h"

namespace {

using processprobe::Action;
using processprobe::ProbeEngine;

struct NestedCase {
  const char* Name;
  uint64_t Which;  // the notify ProbeInstallWatched registers
  bool HandlerRulesOnly;
  std::vector<uint64_t> Log;  // the notifies' marks, in order
  std::vector<smmsim::ViolationKind> Broken;
};

const NestedCase NestedCases[] = {
    {"a notify that returns", 0, false, {1}, {}},
    {"a notify that changes RBX", 1, false, {}, {smmsim::ViolationKind::RegisterChanged}},
    // Outside a handler a store into constant data is a fault report, not a rule's break.
    {"a notify stopped by a store", 2, true, {3}, {smmsim::ViolationKind::Write}},
    {"a notify that installs again", 3, false, {4, 1, 44}, {}},
};

class ProcessNestedCall : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Phases, ProcessNestedCall, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "HandlerRules" : "EntryRules";
                         });

TEST_P(ProcessNestedCall, ANotifyRunsInsideTheInstallAndTheInstallerGoesOn) {
  for (const NestedCase& Case : NestedCases) {
    if (Case.HandlerRulesOnly && !GetParam()) {
      continue;
    }
    SCOPED_TRACE(Case.Name);
    ProbeEngine Probe(processprobe::Isolation(GetParam()));
    ASSERT_TRUE(Probe.Ready());
    const smmsim::HandlerRun Run = Probe.Run(Action::InstallWatched, {Case.Which, 0, 0});
    // EFI_DEVICE_ERROR were the dispatcher's context the handler was given overwritten.
    EXPECT_EQ(Run.Status, EFI_SUCCESS);
    EXPECT_FALSE(Run.Call.Stopped);
    // The install succeeded, every notify had run by the time it returned, and what the
    // installer kept on its stack is intact (0xBAD otherwise).
    EXPECT_EQ(Probe.Variable("ProbeResult"), Case.Log.size() << 32);
    const uint64_t* Log = &Probe.Variable("ProbeNotifyLog");
    EXPECT_EQ(std::vector<uint64_t>(Log, Log + Case.Log.size()), Case.Log);
    EXPECT_EQ(Probe.Variable("ProbeNotifyCount"), Case.Log.size());
    std::vector<smmsim::ViolationKind> Broken;
    for (const smmsim::Violation& Each : Run.Call.Violations) {
      Broken.push_back(Each.Kind);
    }
    EXPECT_EQ(Broken, Case.Broken);
    EXPECT_EQ(Probe.Firmware.PendingNotifyCount(), 0U);
  }
}

// The notify's frame lies below the installer's, on the same stack; the installer's depth
// is its own, whatever its notifies used below it.
TEST(ProcessNestedCallStack, TheNotifyRunsBelowTheInstallersFrame) {
  std::vector<size_t> InstallerDepth;
  for (const uint64_t Which : {uint64_t{0}, uint64_t{3}}) {
    ProbeEngine Probe;
    ASSERT_TRUE(Probe.Ready());
    const smmsim::HandlerRun Run = Probe.Run(Action::InstallWatched, {Which, 0, 0});
    ASSERT_EQ(Probe.Variable("ProbeResult") & 0xFFFFFFFF, EFI_SUCCESS);
    const auto [Stack, Size] = Probe.Firmware.Engine()->Stack();
    const auto Base = reinterpret_cast<uintptr_t>(Stack);
    const uint64_t Installer = Probe.Variable("ProbeInstallerFrame");
    const uint64_t Notify = Probe.Variable("ProbeNotifyFrame");
    EXPECT_GT(Notify, Base);
    EXPECT_LT(Notify, Installer);
    EXPECT_LT(Installer, Base + Size);
    InstallerDepth.push_back(Run.Call.StackUsed);
  }
  EXPECT_EQ(InstallerDepth[0], InstallerDepth[1]);
}

// The nested call runs under the rules it is given, not its caller's: under the entry's rules
// a store into constant data would end the run; under a handler's it is that call's break.
TEST(ProcessNestedCallRules, TheNestedCallHasItsOwnRules) {
  ProbeEngine Probe(processprobe::Isolation(false));
  ASSERT_TRUE(Probe.Ready());
  Probe.Firmware.SetImageCaller([&Probe](const void* Routine, std::array<uint64_t, 4> Arguments,
                                         const smmsim::ImageCallOptions& Options) {
    smmsim::ImageCallOptions Given = Options;
    Given.Isolated = Probe.Firmware.Engine()->InCall();
    return Probe.Engine.Call(Routine, Arguments, Given);
  });
  const smmsim::HandlerRun Run = Probe.Run(Action::InstallWatched, {2, 0, 0});
  EXPECT_EQ(Probe.Variable("ProbeResult"), uint64_t{1} << 32);
  ASSERT_EQ(Run.Call.Violations.size(), 1U);
  EXPECT_EQ(Run.Call.Violations[0].Kind, smmsim::ViolationKind::Write);
  EXPECT_EQ(Run.Call.Violations[0].Address, Probe.Address("ProbeConstant"));
}

// An install made between calls (as the simulator makes its own) leaves the image's notify
// pending, never run in this process; it runs in the child under the rules it is then given.
TEST(ProcessNestedCallBetweenCalls, ANotifyOfAnInstallOutsideACallWaitsForItsRules) {
  ProbeEngine Probe;
  ASSERT_TRUE(Probe.Ready());
  Probe.Run(Action::InstallWatched, {0, 0, 0});  // registers the counting notify for both
  ASSERT_EQ(Probe.Variable("ProbeNotifyCount"), 1U);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Probe.Firmware.Smst()->SmmInstallProtocolInterface(
                &Handle, std::bit_cast<const EFI_GUID*>(Probe.Address("ProbeSecondProtocol")),
                EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Probe.Firmware.PendingNotifyCount(), 1U);
  EXPECT_EQ(Probe.Variable("ProbeNotifyCount"), 1U);
  smmsim::ImageCallOptions Rules;
  Rules.Isolated = true;
  const std::vector<smmsim::ImageCallOutcome> Ran = Probe.Firmware.RunPendingNotifies(Rules);
  ASSERT_EQ(Ran.size(), 1U);
  EXPECT_EQ(Ran[0].Result, EFI_SUCCESS);
  EXPECT_TRUE(Ran[0].Violations.empty());
  EXPECT_EQ(Probe.Variable("ProbeNotifyCount"), 2U);
}

// The watchdog stops a notify that never returns, and with it the installer.
TEST(ProcessNestedCallWatchdog, StopsTheNotifyAndItsCaller) {
  ProbeEngine Probe({}, std::chrono::milliseconds(300));
  ASSERT_TRUE(Probe.Ready());
  const smmsim::HandlerRun Run = Probe.Run(Action::InstallWatched, {4, 0, 0});
  EXPECT_TRUE(Run.Call.TimedOut);
  EXPECT_TRUE(Run.Call.Stopped);
  EXPECT_EQ(Probe.Variable("ProbeNotifyCount"), 1U);
  // The next call runs as any other.
  const smmsim::HandlerRun Next = Probe.Run(Action::Read, {Probe.Address("ProbeConstant"), 0, 0});
  EXPECT_FALSE(Next.Call.Stopped);
  EXPECT_EQ(Probe.Variable("ProbeResult"), 0xC0C0U);
}

}  // namespace

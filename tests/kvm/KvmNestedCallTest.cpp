// Calls into the image from inside a service it called, in the kvm guest at each CPL: a notify
// runs inside the install that fired it, on the image's stack below the installer's frame,
// under its own rules, and the installer goes on where it stopped, its registers and stack as
// they were. What the notify breaks is its own; a notify that never returns stops its caller
// too.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/kvm/KvmProbe.h"

namespace {

using kvmprobe::Action;
using kvmprobe::ProbeEngine;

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

// The CPL (true: 3) and whether the handler's rules hold.
class KvmNestedCall : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here: " << *Why;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(AtEachLevel, KvmNestedCall,
                         testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& Info) {
                           return std::string(std::get<0>(Info.param) ? "Cpl3" : "Cpl0") +
                                  (std::get<1>(Info.param) ? "HandlerRules" : "EntryRules");
                         });

TEST_P(KvmNestedCall, ANotifyRunsInsideTheInstallAndTheInstallerGoesOn) {
  const auto [Cpl3, Isolated] = GetParam();
  for (const NestedCase& Case : NestedCases) {
    if (Case.HandlerRulesOnly && !Isolated) {
      continue;
    }
    SCOPED_TRACE(Case.Name);
    ProbeEngine Probe(Cpl3, kvmprobe::Isolation(Isolated));
    ASSERT_TRUE(Probe.Ready());
    const smmsim::HandlerRun Run = Probe.Run(Action::InstallWatched, {Case.Which, 0, 0});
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

// The notify's frame lies below the installer's, on the same stack; the installer's depth is
// its own, whatever its notifies used below it.
TEST_P(KvmNestedCall, TheNotifyRunsBelowTheInstallersFrame) {
  const auto [Cpl3, Isolated] = GetParam();
  std::vector<size_t> InstallerDepth;
  for (const uint64_t Which : {uint64_t{0}, uint64_t{3}}) {
    ProbeEngine Probe(Cpl3, kvmprobe::Isolation(Isolated));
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

// The watchdog stops a notify that never returns, and with it the installer; the next call
// runs as any other.
TEST_P(KvmNestedCall, TheWatchdogStopsTheNotifyAndItsCaller) {
  const auto [Cpl3, Isolated] = GetParam();
  ProbeEngine Probe(Cpl3, kvmprobe::Isolation(Isolated), std::chrono::milliseconds(300));
  ASSERT_TRUE(Probe.Ready());
  const smmsim::HandlerRun Run = Probe.Run(Action::InstallWatched, {4, 0, 0});
  EXPECT_TRUE(Run.Call.TimedOut);
  EXPECT_TRUE(Run.Call.Stopped);
  EXPECT_EQ(Probe.Variable("ProbeNotifyCount"), 1U);
  const smmsim::HandlerRun Next = Probe.Run(Action::Read, {Probe.Address("ProbeConstant"), 0, 0});
  EXPECT_FALSE(Next.Call.Stopped);
  EXPECT_EQ(Probe.Variable("ProbeResult"), 0xC0C0U);
}

}  // namespace

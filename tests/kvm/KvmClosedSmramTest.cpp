// SMRAM pages the firmware took back, in the kvm guest at each CPL: closed to image code at the
// start of each call and as soon as a service added them, so a later access breaks the data
// rule, in a handler and in the entry alike; the pages beside them stay the image's.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "tests/kvm/KvmProbe.h"

namespace {

using kvmprobe::Action;
using kvmprobe::ProbeEngine;

constexpr uint64_t TakenOffset = 0x2000;  // into the SMRAM pool: one page taken back

struct ClosedCase {
  const char* Name;
  Action What;
  uint64_t Offset;  // of the access, into the pool
  std::optional<smmsim::ViolationKind> Broken;
};

const ClosedCase ClosedCases[] = {
    {"a read of the page", Action::Read, TakenOffset + 0x10, smmsim::ViolationKind::Read},
    {"a write of its last bytes", Action::Write, TakenOffset + 0xFF8, smmsim::ViolationKind::Write},
    {"a read just below it", Action::Read, TakenOffset - 8, std::nullopt},
    {"a write just above it", Action::Write, TakenOffset + 0x1000, std::nullopt},
    // Taken back while the routine's install runs its notify: closed for what follows.
    {"a read after the service that took it", Action::InstallThenRead, TakenOffset + 0x20,
     smmsim::ViolationKind::Read},
};

// The CPL (true: 3) and whether the handler's rules hold.
class KvmClosedSmram : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here: " << *Why;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(AtEachLevel, KvmClosedSmram,
                         testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& Info) {
                           return std::string(std::get<0>(Info.param) ? "Cpl3" : "Cpl0") +
                                  (std::get<1>(Info.param) ? "HandlerRules" : "EntryRules");
                         });

TEST_P(KvmClosedSmram, AnAccessToAPageTakenBackBreaksTheDataRule) {
  const auto [Cpl3, Isolated] = GetParam();
  for (const ClosedCase& Case : ClosedCases) {
    SCOPED_TRACE(Case.Name);
    ProbeEngine Probe(Cpl3, kvmprobe::Isolation(Isolated));
    ASSERT_TRUE(Probe.Ready());
    const auto Pool = reinterpret_cast<uintptr_t>(Probe.Firmware.Pool().Arena());
    ASSERT_EQ(Pool % 4096, 0U);
    if (Case.What == Action::InstallThenRead) {
      Probe.BeforeEachCall = [&Probe, Pool] {
        if (Probe.Firmware.Engine()->InCall()) {
          Probe.Firmware.CloseSmramPages(Pool + TakenOffset, 0x1000);
        }
      };
    } else {
      Probe.Firmware.CloseSmramPages(Pool + TakenOffset, 0x1000);
    }
    const smmsim::HandlerRun Run = Probe.Run(Case.What, {Pool + Case.Offset, 0x77, 0});
    if (!Case.Broken.has_value()) {
      EXPECT_TRUE(Run.Call.Violations.empty());
      EXPECT_FALSE(Run.Call.Stopped);
      continue;
    }
    EXPECT_TRUE(Run.Call.Stopped);
    ASSERT_EQ(Run.Call.Violations.size(), 1U);
    EXPECT_EQ(Run.Call.Violations[0].Rule, smmsim::IsolationRule::Data);
    EXPECT_EQ(Run.Call.Violations[0].Kind, *Case.Broken);
    EXPECT_EQ(Run.Call.Violations[0].Address, Pool + Case.Offset);
  }
}

}  // namespace

// CpuIoPortWrites.efi: its handler writes two ports through the SMST's CPU I/O member; both
// writes are listed as the handler's, and the one the rules refuse is its port violation.
#include <gtest/gtest.h>

#include "tests/examples/SmstExampleRun.h"

namespace {

using smstexample::Engine;

class CpuIoExample : public smstexample::OnEachEngine {};

INSTANTIATE_TEST_SUITE_P(Engines, CpuIoExample, testing::Values(Engine::Process, Engine::Kvm),
                         smstexample::EngineName);

TEST_P(CpuIoExample, TheAllowedWritePassesAndTheOtherBreaksThePortRule) {
  const commandtest::CommandResult Run =
      smstexample::RunExample(GetParam(), "CpuIoPortWrites", {"--sw-smi", "0x33"});
  EXPECT_EQ(Run.ExitStatus, 5) << Run.Err;
  const char* const Lines[] = {
      "    call SmmIo.Io.Write(16-bit, port 0x80, count 1) -> EFI_SUCCESS: wrote 0xC0DE\n"
      "    call SmmIo.Io.Write(8-bit, port 0x70, count 1) -> EFI_SUCCESS: wrote 0xE\n"
      "    out 0x80 <- 0xC0DE (16-bit)\n"
      "    out 0x70 <- 0xE (8-bit)\n",
      "    violation: port: 8-bit out to port 0x70 through SmmIo.Io.Write\n"
      "scenario done: 1 SMI, 2 port writes\n"
      "isolation: 1 violation in 1 SMI\n",
  };
  for (const char* Line : Lines) {
    EXPECT_NE(Run.Out.find(Line), std::string::npos) << Run.Out;
  }
}

// Without the rules nothing is refused; the writes are still listed.
TEST_P(CpuIoExample, WithoutTheRulesBothWritesAreListedAndNoneIsABreak) {
  const commandtest::CommandResult Run = smstexample::RunExample(
      GetParam(), "CpuIoPortWrites", {"--isolation", "off", "--sw-smi", "0x33"});
  EXPECT_EQ(Run.ExitStatus, 0) << Run.Err;
  EXPECT_NE(Run.Out.find("    out 0x70 <- 0xE (8-bit)\n"), std::string::npos) << Run.Out;
  EXPECT_EQ(Run.Out.find("violation"), std::string::npos) << Run.Out;
}

TEST(CpuIoExample, BothEnginesPrintTheSameReport) {
  smstexample::ExpectSameOnBothEngines("CpuIoPortWrites", {"--sw-smi", "0x33"});
}

}  // namespace

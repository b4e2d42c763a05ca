// StubHandlerProbe.efi through smmsim on both engines: a firmware service registered as an SMI
// handler is never run on the dispatcher's arguments; each dispatch to it breaks the code rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/rules/Violation.h"
#include "tests/support/RunCommand.h"

namespace {

size_t CountOf(const std::string& Text, const std::string& Part) {
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) {
    ++Count;
  }
  return Count;
}

TEST(StubHandlerProbe, AServiceRegisteredAsAHandlerBreaksTheCodeRuleOnEachEngine) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  for (const char* Engine : {"process", "kvm"}) {
    SCOPED_TRACE(Engine);
    const commandtest::CommandResult Run = commandtest::RunCommand(
        SMMPOSTCODE_SMMSIM,
        {"--engine", Engine, "--scenario", "sw=0xB0,comm=5D1E7A20-4C3B-4E8F-9A61-2B7C0D843E15",
         std::string(SMMPOSTCODE_IMAGE_DIR) + "/StubHandlerProbe.efi"});
    const std::string& Output = Run.Out;
    const int Status = Run.ExitStatus;
    if (std::string(Engine) == "kvm" && Output.find("engine: kvm") == std::string::npos) {
      std::printf("kvm engine not available here: its case is skipped\n");
      continue;
    }
    EXPECT_EQ(Status, smmsim::IsolationExitStatus) << Output;
    // Neither service ran: no call line under either handler, and each stopped at its fetch.
    EXPECT_EQ(CountOf(Output, "violation: code: execution left the image's code for 0x"), 2U)
        << Output;
    EXPECT_EQ(CountOf(Output, ") -> stopped\n"), 2U) << Output;
    EXPECT_EQ(Output.find("    call "), std::string::npos) << Output;
    EXPECT_NE(Output.find("isolation: 2 violations in 2 SMIs\n"), std::string::npos) << Output;
  }
}

}  // namespace

// NeedsUnofferedProtocol.efi on both engines: its lookups of what the simulator does not offer
// say so, its entry fails for the one it needs, and the report ends with both, the known one by
// name, so a user sees what the driver needed.
#include <gtest/gtest.h>

#include <string>

#include "tests/examples/ExampleRun.h"

namespace {

TEST(UnofferedProtocol, TheReportEndsWithWhatTheDriverNeeded) {
  const std::vector<examples::SmmsimRun> Runs =
      examples::RunOnEachEngine(examples::ImagePath("NeedsUnofferedProtocol"));
  if (Runs.empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Tail =
      "  SmmLocateProtocol(EFI_SMM_CONFIGURATION_PROTOCOL) -> EFI_NOT_FOUND (not offered by the "
      "simulator)\n"
      "  SmmLocateProtocol(9B2D4E71-05A3-4C8E-B16F-2A7DE09358C4) -> EFI_NOT_FOUND (not offered "
      "by the simulator)\n"
      "entry returned EFI_NOT_FOUND\n"
      "not offered by the simulator: 2 protocols\n"
      "  26EEB3DE-B689-492E-80F0-BE8BD7DA4BA7  EFI_SMM_CONFIGURATION_PROTOCOL\n"
      "  9B2D4E71-05A3-4C8E-B16F-2A7DE09358C4\n";
  for (const examples::SmmsimRun& Run : Runs) {
    EXPECT_EQ(Run.Status, 1);
    ASSERT_GE(Run.Out.size(), Tail.size()) << Run.Out;
    EXPECT_EQ(Run.Out.substr(Run.Out.size() - Tail.size()), Tail) << Run.Out;
    EXPECT_EQ(Run.Err,
              "smmsim: the entry point returned EFI_NOT_FOUND: the image failed to load, so no "
              "SMI is raised\n");
  }
}

}  // namespace

// ConfigurationTableEntry.efi: the entry adds and replaces a table of its own and its handler
// removes it, each checking what it reads through the SMST's configuration table; the image
// fails with a status of its own wherever it reads something else.
#include <gtest/gtest.h>

#include "tests/examples/SmstExampleRun.h"

namespace {

using smstexample::Engine;

class ConfigurationTableExample : public smstexample::OnEachEngine {};

INSTANTIATE_TEST_SUITE_P(Engines, ConfigurationTableExample,
                         testing::Values(Engine::Process, Engine::Kvm), smstexample::EngineName);

TEST_P(ConfigurationTableExample, TheImageReadsEachChangeOfTheTable) {
  const commandtest::CommandResult Run =
      smstexample::RunExample(GetParam(), "ConfigurationTableEntry", {"--sw-smi", "0x36"});
  EXPECT_EQ(Run.ExitStatus, 0) << Run.Out << Run.Err;
  const char* const Lines[] = {
      "  SmmInstallConfigurationTable(3E6C2A71-94B0-4D2F-A815-6B0EC35729D4, table FirstTable "
      "(image+0x",
      ", size 16) -> EFI_SUCCESS: entry 2\n",
      ", size 16) -> EFI_SUCCESS: replaced entry 2\n",
      "entry returned EFI_SUCCESS\n",
      ") (handle 1) -> EFI_SUCCESS\n"
      "    call SmmInstallConfigurationTable(3E6C2A71-94B0-4D2F-A815-6B0EC35729D4, remove) -> "
      "EFI_SUCCESS: removed, 1 entry left\n"
      "    call SmmInstallConfigurationTable(3E6C2A71-94B0-4D2F-A815-6B0EC35729D4, remove) -> "
      "EFI_NOT_FOUND: no entry for it\n",
  };
  for (const char* Line : Lines) {
    EXPECT_NE(Run.Out.find(Line), std::string::npos) << Line << "\n" << Run.Out;
  }
}

TEST(ConfigurationTableExample, BothEnginesPrintTheSameReport) {
  smstexample::ExpectSameOnBothEngines("ConfigurationTableEntry", {"--sw-smi", "0x36"});
}

}  // namespace

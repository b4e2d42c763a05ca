// UseAfterFreePages.efi: its entry frees a page it keeps a pointer into; the handler's read
// through that pointer is a data violation on either engine.
#include <gtest/gtest.h>

#include "tests/examples/SmstExampleRun.h"

namespace {

using smstexample::Engine;

class FreedPagesExample : public smstexample::OnEachEngine {};

INSTANTIATE_TEST_SUITE_P(Engines, FreedPagesExample, testing::Values(Engine::Process, Engine::Kvm),
                         smstexample::EngineName);

TEST_P(FreedPagesExample, AReadOfAFreedPageIsADataViolation) {
  const commandtest::CommandResult Run =
      smstexample::RunExample(GetParam(), "UseAfterFreePages", {"--sw-smi", "0x35"});
  EXPECT_EQ(Run.ExitStatus, 5) << Run.Out << Run.Err;
  const char* const Lines[] = {
      "  SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1) -> EFI_SUCCESS: smram+0x",
      "  SmmFreePages(smram+0x",
      "    violation: data: read of smram+0x",
      "isolation: 1 violation in 1 SMI\n",
  };
  for (const char* Line : Lines) {
    EXPECT_NE(Run.Out.find(Line), std::string::npos) << Run.Out;
  }
}

TEST(FreedPagesExample, BothEnginesPrintTheSameReport) {
  smstexample::ExpectSameOnBothEngines("UseAfterFreePages", {"--sw-smi", "0x35"});
}

}  // namespace

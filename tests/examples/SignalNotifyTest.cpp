// ReadyToLockNotify.efi on both engines: after its entry the simulator signals the end of DXE
// and then ready to lock, and the driver's notifies run in that order under the handlers'
// rules (the stack line is theirs); the handler the ready-to-lock notify registered then
// serves its SMI.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/examples/ExampleRun.h"
#include "tests/sim/JsonReportCheck.h"

namespace {

// Offsets, stack depths and protocol handle numbers change with builds and with what the
// simulator offers; the facts around them do not.
std::string Masked(const std::string& Report) {
  std::string Text = std::regex_replace(Report, std::regex("\\+0x[0-9A-F]+\\)"), "+0x…)");
  Text = std::regex_replace(Text, std::regex("stack: [0-9]+ bytes"), "stack: … bytes");
  return std::regex_replace(Text, std::regex("protocol handle [0-9]+"), "protocol handle N");
}

TEST(SignalNotify, TheNotifiesRunAfterTheEntryInOrderUnderTheHandlersRules) {
  const std::vector<examples::SmmsimRun> Runs =
      examples::RunOnEachEngine("--sw-smi 0x52 " + examples::ImagePath("ReadyToLockNotify"));
  if (Runs.empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  // 0x102: the end of DXE (1) came first, then ready to lock (2).
  const std::string Expected =
      "entry returned EFI_SUCCESS\n"
      "end of DXE: EFI_SMM_END_OF_DXE_PROTOCOL installed on protocol handle N\n"
      "  notify EndOfDxe (image+0x…) (protocol handle N) -> EFI_SUCCESS\n"
      "    stack: … bytes\n"
      "ready to lock: EFI_SMM_READY_TO_LOCK_PROTOCOL installed on protocol handle N\n"
      "  notify ReadyToLock (image+0x…) (protocol handle N) -> EFI_SUCCESS\n"
      "    call SmmLocateProtocol(EFI_SMM_SW_DISPATCH2_PROTOCOL) -> EFI_SUCCESS\n"
      "    call SwDispatch2.Register(handler WritesSignalOrder (image+0x…), SwSmiInputValue "
      "0x52) -> EFI_SUCCESS: handle 1\n"
      "    out 0x80 <- 0x10CC (16-bit)\n"
      "    stack: … bytes\n"
      "SMI 1: software SMI 0x52\n"
      "  handler WritesSignalOrder (image+0x…) (handle 1) -> EFI_SUCCESS\n"
      "    out 0x80 <- 0x102 (16-bit)\n"
      "    stack: … bytes\n"
      "scenario done: 1 SMI, 1 port write\n"
      "isolation: 0 violations in 1 SMI\n";
  for (const examples::SmmsimRun& Run : Runs) {
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    const std::string Text = Masked(Run.Out);
    const size_t Start = Text.find("entry returned ");
    ASSERT_NE(Start, std::string::npos) << Text;
    EXPECT_EQ(Text.substr(Start), Expected);
  }
}

// The ready-to-lock notify calls two services, so its frames are deeper than the leaf
// routines': under a limit between the two, its run breaks the stack rule and the run's exit
// status says a rule was broken, though every SMI kept to the rules.
TEST(SignalNotify, ARuleANotifyBreaksIsTheImages) {
  const std::vector<examples::SmmsimRun> Runs = examples::RunOnEachEngine(
      "--stack-limit 64 --sw-smi 0x52 " + examples::ImagePath("ReadyToLockNotify"));
  if (Runs.empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  for (const examples::SmmsimRun& Run : Runs) {
    EXPECT_EQ(Run.Status, 5);
    const std::string Text = Masked(Run.Out);
    const size_t Notify = Text.find("  notify ReadyToLock (image+0x…)");
    const size_t Break = Text.find("    violation: stack: ", Notify);
    EXPECT_NE(Notify, std::string::npos) << Text;
    EXPECT_LT(Break, Text.find("SMI 1: ")) << Text;
    EXPECT_NE(Text.find("isolation: 0 violations in 1 SMI\n"), std::string::npos) << Text;
    EXPECT_EQ(Run.Err, "smmsim: the image broke 1 rule\n");
  }
}

// Without the rules the notifies run all the same; only what the rules measure is gone.
TEST(SignalNotify, WithIsolationOffTheNotifiesStillRun) {
  const std::vector<examples::SmmsimRun> Runs = examples::RunOnEachEngine(
      "--isolation off --sw-smi 0x52 " + examples::ImagePath("ReadyToLockNotify"));
  if (Runs.empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  for (const examples::SmmsimRun& Run : Runs) {
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_NE(Run.Out.find("    out 0x80 <- 0x10CC (16-bit)\n"), std::string::npos) << Run.Out;
    EXPECT_NE(Run.Out.find("    out 0x80 <- 0x102 (16-bit)\n"), std::string::npos) << Run.Out;
    EXPECT_EQ(Run.Out.find("stack: "), std::string::npos) << Run.Out;
  }
}

// The document lists both signals with the notifies they ran, as the text does, and the schema
// takes it.
TEST(SignalNotify, TheJsonDocumentListsTheSignalsAndTheirNotifies) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  for (const std::string& Engine : examples::Engines()) {
    SCOPED_TRACE(Engine);
    const std::string Path = "/tmp/smmsim-signals-" + std::to_string(getpid()) + ".json";
    std::string Arguments = "--engine " + Engine;
    Arguments += " --json " + Path;
    Arguments += " --sw-smi 0x52 " + examples::ImagePath("ReadyToLockNotify");
    const examples::SmmsimRun Run = examples::RunSmmsim(Arguments);
    const std::optional<nlohmann::json> Document = jsoncheck::ReadDocument(Path);
    ASSERT_TRUE(Document.has_value());
    EXPECT_EQ(jsoncheck::SchemaErrors({Path}), "");
    EXPECT_EQ(jsoncheck::DisagreementWithText(*Document, Run.Out, Run.Status), "");
    const nlohmann::json& Signals = (*Document)["signals"];
    ASSERT_EQ(Signals.size(), 2U);
    EXPECT_EQ(Signals[0]["what"], "end of DXE");
    EXPECT_EQ(Signals[1]["protocol"], "EFI_SMM_READY_TO_LOCK_PROTOCOL");
    ASSERT_EQ(Signals[1]["notifies"].size(), 1U);
    EXPECT_EQ(Signals[1]["notifies"][0]["records"][0]["value"], "0x10CC");
    std::remove(Path.c_str());
  }
}

}  // namespace

// The child-dispatcher examples through smmsim on each engine: a periodic-timer handler that
// unregisters itself (the second timer SMI reaches nobody) and a power-button handler beside a
// sleep-state one (each SMI reaches its own handler only, the exit phase none). Each run's
// JSON document is checked against the schema and the text; both engines print the same
// report but for the line naming the engine.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/kvm/KvmEngine.h"
#include "tests/sim/JsonReportCheck.h"

namespace {

struct ExampleCase {
  const char* Name;
  const char* Image;  // in the image build folder
  std::vector<std::string> Options;
  std::vector<std::string> Out;     // each must appear in the report
  std::vector<std::string> NotOut;  // none may
};

const ExampleCase Examples[] = {
    {"a periodic-timer handler that unregisters itself",
     "PeriodicTimerSelfRemoval.efi",
     {"--scenario", "ptimer,ptimer"},
     // The shortest rate the timer lists is 8 ms, 80000 units of 100 ns; the period asked
     // for, one second, is what the dispatcher says has passed.
     {"  PeriodicTimerDispatch2.GetNextShorterInterval(first) -> EFI_SUCCESS: 640000\n",
      "  PeriodicTimerDispatch2.GetNextShorterInterval(80000) -> EFI_SUCCESS: none shorter\n",
      "Period 10000000, SmiTickInterval 80000) -> EFI_SUCCESS: handle 1\n",
      "SMI 1: periodic timer SMI\n  handler TimerHandler (image+0x",
      std::string(" (handle 1) -> EFI_SUCCESS\n") + "    context: ElapsedTime 10000000\n" +
          "    call PeriodicTimerDispatch2.UnRegister(handle 1) -> EFI_SUCCESS\n" +
          "    out 0x80 <- 0x7111 (16-bit)\n",
      "SMI 2: periodic timer SMI\n  no handler registered\n",
      "scenario done: 2 SMIs, 1 port write\nisolation: 0 violations in 2 SMIs\n"},
     {"0x7E1"}},
    {"a power-button handler beside a sleep-state one",
     "PowerButtonBesideSleep.efi",
     {"--power-button", "--s3", "--standby-button", "--power-button"},
     {"  PowerButtonDispatch2.Register(handler PowerButtonExitHandler (image+0x",
      "SMI 1: power button SMI\n  handler PowerButtonEntryHandler (image+0x",
      " (handle 1) -> EFI_SUCCESS\n    out 0x80 <- 0x7B01 (16-bit)\n",
      "SMI 2: S3 entry\n  handler SleepEntryHandler (image+0x",
      " (handle 3) -> EFI_SUCCESS\n    out 0x80 <- 0x7503 (16-bit)\n",
      "SMI 3: standby button SMI\n  no handler registered\n",
      "SMI 4: power button SMI\n  handler PowerButtonEntryHandler (image+0x",
      "scenario done: 4 SMIs, 3 port writes\nisolation: 0 violations in 4 SMIs\n"},
     // A press is the entry phase: the exit-phase handler never runs.
     {"0x7B02", "(handle 2) ->"}},
};

struct CommandRun {
  int ExitStatus = -1;
  std::string Out;
  std::optional<nlohmann::json> Document;
  std::string SchemaErrors;
};

std::string ReadAll(FILE* Pipe) {
  std::string Text;
  char Chunk[4096];
  for (size_t Count; (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) != 0;) {
    Text.append(Chunk, Count);
  }
  return Text;
}

CommandRun RunExample(const ExampleCase& Example, const std::string& Engine) {
  char JsonPath[] = "/tmp/childdisp-example-XXXXXX";
  const int Descriptor = mkstemp(JsonPath);
  EXPECT_GE(Descriptor, 0);
  close(Descriptor);
  std::string Command =
      std::string(SMMPOSTCODE_SMMSIM) + " --engine " + Engine + " --json " + JsonPath;
  for (const std::string& Option : Example.Options) {
    Command += " " + Option;
  }
  Command += std::string(" ") + SMMPOSTCODE_IMAGE_DIR + "/" + Example.Image + " 2>/dev/null";
  CommandRun Run;
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << Command;
    return Run;
  }
  Run.Out = ReadAll(Pipe);
  const int Status = pclose(Pipe);
  Run.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  Run.Document = jsoncheck::ReadDocument(JsonPath);
  Run.SchemaErrors = jsoncheck::SchemaErrors({JsonPath});
  std::remove(JsonPath);
  return Run;
}

std::string AfterFirstLine(const std::string& Report) {
  const size_t End = Report.find('\n');
  return End == std::string::npos ? std::string() : Report.substr(End + 1);
}

class ChildDispatcherExamples : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
      GTEST_SKIP() << "smmsim is not built";
    }
    if (std::string(GetParam()) == "kvm") {
      if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
        GTEST_SKIP() << "no kvm engine here: " << *Why;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, ChildDispatcherExamples, testing::Values("process", "kvm"),
                         [](const testing::TestParamInfo<const char*>& Info) {
                           return std::string(Info.param);
                         });

TEST_P(ChildDispatcherExamples, EachSmiReachesTheHandlersItShould) {
  for (const ExampleCase& Example : Examples) {
    SCOPED_TRACE(Example.Name);
    const CommandRun Run = RunExample(Example, GetParam());
    EXPECT_EQ(Run.ExitStatus, 0) << Run.Out;
    for (const std::string& Line : Example.Out) {
      EXPECT_NE(Run.Out.find(Line), std::string::npos) << Line << "\nin:\n" << Run.Out;
    }
    for (const std::string& Text : Example.NotOut) {
      EXPECT_EQ(Run.Out.find(Text), std::string::npos) << Text << "\nin:\n" << Run.Out;
    }
    ASSERT_TRUE(Run.Document.has_value());
    EXPECT_EQ(Run.SchemaErrors, "");
    EXPECT_EQ(jsoncheck::DisagreementWithText(*Run.Document, Run.Out, Run.ExitStatus), "");
  }
}

TEST(ChildDispatcherExamplesOnBothEngines, TheReportsAreTheSameButTheEngineLine) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
    GTEST_SKIP() << "no kvm engine here: " << *Why;
  }
  for (const ExampleCase& Example : Examples) {
    SCOPED_TRACE(Example.Name);
    const CommandRun Process = RunExample(Example, "process");
    const CommandRun Kvm = RunExample(Example, "kvm");
    EXPECT_EQ(Process.Out.rfind("engine: process", 0), 0U) << Process.Out;
    EXPECT_EQ(Kvm.Out.rfind("engine: kvm", 0), 0U) << Kvm.Out;
    EXPECT_EQ(AfterFirstLine(Process.Out), AfterFirstLine(Kvm.Out));
    EXPECT_EQ(Process.ExitStatus, Kvm.ExitStatus);
  }
}

}  // namespace

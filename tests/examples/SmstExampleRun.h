// Runs an example driver (build/image/<Name>.efi) under the built smmsim on one engine, for the
// tests of the SMST examples: each runs on both engines, kvm where /dev/kvm can run the guest,
// and each run's JSON document is checked against the schema and against its text report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/kvm/KvmEngine.h"
#include "tests/sim/JsonReportCheck.h"
#include "tests/support/RunCommand.h"

namespace smstexample {

enum class Engine : uint8_t { Process, Kvm };

inline std::string EngineName(const testing::TestParamInfo<Engine>& Info) {
  return Info.param == Engine::Process ? "process" : "kvm";
}

// Why the kvm engine cannot run here, when it cannot.
inline std::optional<std::string> KvmMissing() { return smmsim::kvm::KvmUnavailableReason(); }

inline commandtest::CommandResult RunExample(Engine Kind, const std::string& Name,
                                             std::vector<std::string> Arguments) {
  const std::string Document =
      ::testing::TempDir() + "smst-example-" + std::to_string(getpid()) + ".json";
  std::vector<std::string> Words = {"--engine", Kind == Engine::Process ? "process" : "kvm",
                                    "--json", Document};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  Words.push_back(std::string(SMMPOSTCODE_IMAGE_DIR) + "/" + Name + ".efi");
  commandtest::CommandResult Result = commandtest::RunCommand(SMMPOSTCODE_SMMSIM, Words);
  const std::optional<nlohmann::json> Written = jsoncheck::ReadDocument(Document);
  EXPECT_TRUE(Written.has_value()) << "no JSON document";
  if (Written.has_value()) {
    EXPECT_EQ(jsoncheck::SchemaErrors({Document}), "");
    EXPECT_EQ(jsoncheck::DisagreementWithText(*Written, Result.Out, Result.ExitStatus), "");
  }
  unlink(Document.c_str());
  return Result;
}

// The report without its first line, which names the engine.
inline std::string AfterEngineLine(const std::string& Report) {
  const size_t End = Report.find('\n');
  return End == std::string::npos ? std::string() : Report.substr(End + 1);
}

// Both engines print the same report, the engine's line aside, and exit alike.
inline void ExpectSameOnBothEngines(const std::string& Name,
                                    const std::vector<std::string>& Arguments) {
  if (const std::optional<std::string> Why = KvmMissing()) {
    GTEST_SKIP() << "no kvm engine here: " << *Why;
  }
  const commandtest::CommandResult Process = RunExample(Engine::Process, Name, Arguments);
  const commandtest::CommandResult Kvm = RunExample(Engine::Kvm, Name, Arguments);
  EXPECT_EQ(AfterEngineLine(Process.Out), AfterEngineLine(Kvm.Out));
  EXPECT_EQ(Process.Err, Kvm.Err);
  EXPECT_EQ(Process.ExitStatus, Kvm.ExitStatus);
}

class OnEachEngine : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Kvm) {
      if (const std::optional<std::string> Why = KvmMissing()) {
        GTEST_SKIP() << "no kvm engine here: " << *Why;
      }
    }
  }
};

}  // namespace smstexample

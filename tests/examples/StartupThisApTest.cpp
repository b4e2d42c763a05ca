// StartupThisApOnFourCpus.efi: its handler runs a procedure on every other CPU with
// SmmStartupThisAp; each run is listed under the handler with what the procedure did on its
// processor (IA32_APIC_BASE, whose BSP flag only CPU 0 carries).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/examples/SmstExampleRun.h"

namespace {

using smstexample::Engine;

class StartupThisApExample : public smstexample::OnEachEngine {};

INSTANTIATE_TEST_SUITE_P(Engines, StartupThisApExample,
                         testing::Values(Engine::Process, Engine::Kvm), smstexample::EngineName);

std::vector<std::string> LinesStartingWith(const std::string& Text, const std::string& Start) {
  std::vector<std::string> Found;
  for (size_t At = 0; At < Text.size();) {
    const size_t End = Text.find('\n', At);
    const std::string Line = Text.substr(At, End == std::string::npos ? End : End - At);
    if (Line.rfind(Start, 0) == 0) {
      Found.push_back(Line.substr(Start.size()));
    }
    At = End == std::string::npos ? Text.size() : End + 1;
  }
  return Found;
}

TEST_P(StartupThisApExample, TheProcedureRunsOnEveryOtherCpuInTurn) {
  struct Case {
    const char* Cpus;
    const char* SmiCpu;
    std::vector<std::string> Started;   // "CPU 1" ...: the calls that ran a procedure
    std::vector<std::string> ApicBase;  // what each procedure read, in order
  };
  const Case Cases[] = {
      {"1", "0", {}, {}},
      {"4",
       "0",
       {"1", "2", "3"},
       {"0xFEE00800 on CPU 1", "0xFEE00800 on CPU 2", "0xFEE00800 on CPU 3"}},
      {"4",
       "2",
       {"0", "1", "3"},
       {"0xFEE00900 on CPU 0", "0xFEE00800 on CPU 1", "0xFEE00800 on CPU 3"}},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(std::string(Each.Cpus) + " CPUs, SMI on CPU " + Each.SmiCpu);
    const commandtest::CommandResult Run = smstexample::RunExample(
        GetParam(), "StartupThisApOnFourCpus",
        {"--cpus", Each.Cpus, "--smi-cpu", Each.SmiCpu, "--sw-smi", "0x34"});
    EXPECT_EQ(Run.ExitStatus, 0) << Run.Out << Run.Err;
    EXPECT_NE(Run.Out.find(") (handle 1) -> EFI_SUCCESS\n"), std::string::npos) << Run.Out;
    const std::string Call = "    call SmmStartupThisAp(procedure ApProcedure (image+0x";
    std::vector<std::string> Started;
    for (const std::string& Line : LinesStartingWith(Run.Out, Call)) {
      const size_t Cpu = Line.find("), CPU ");
      const size_t Comma = Line.find(',', Cpu + 7);
      ASSERT_NE(Comma, std::string::npos) << Line;
      const std::string Number = Line.substr(Cpu + 7, Comma - Cpu - 7);
      if (Line.find(") -> EFI_SUCCESS") != std::string::npos) {
        Started.push_back(Number);
      } else {
        // The handler's own two probes: itself and the CPU past the last.
        EXPECT_TRUE(Number == Each.SmiCpu || Number == Each.Cpus) << Line;
        EXPECT_NE(Line.find("-> EFI_INVALID_PARAMETER: "), std::string::npos) << Line;
      }
    }
    EXPECT_EQ(Started, Each.Started);
    EXPECT_EQ(LinesStartingWith(Run.Out, "    rdmsr 0x1B -> "), Each.ApicBase);
  }
}

TEST(StartupThisApExample, BothEnginesPrintTheSameReport) {
  smstexample::ExpectSameOnBothEngines("StartupThisApOnFourCpus",
                                       {"--cpus", "4", "--sw-smi", "0x34"});
}

}  // namespace

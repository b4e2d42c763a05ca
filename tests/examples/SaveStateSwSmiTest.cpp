// SaveStateSwSmi.efi through smmsim on both engines: its software-SMI handler finds the write
// to the command port in the save state's I/O record, reads the request in RAX and writes the
// answer back; the report lists the write under the handler, text and JSON alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/kvm/KvmEngine.h"
#include "tests/sim/JsonReportCheck.h"
#include "tests/support/RunCommand.h"

namespace {

// Drives smmsim from a table of cases, each giving options, an exit status and report lines. Every
// case runs once per available engine, with its text report searched for the lines in order and
// its JSON document compared with that text. Within a case the first engine's report becomes the
// reference for the next one. The documents pile up on disk until all cases have run, then go
// through one schema check and are deleted.
const std::string Image = std::string(SMMPOSTCODE_IMAGE_DIR) + "/SaveStateSwSmi.efi";

// "process" comes first, so its report is the one the kvm report is compared with.
std::vector<std::string> Engines() {
  std::vector<std::string> Names = {"process"};
  if (!smmsim::kvm::KvmUnavailableReason().has_value()) {
    Names.emplace_back("kvm");
  }
  return Names;
}

// Text without a newline comes back whole: find gives npos, and npos + 1 wraps to 0.
std::string WithoutFirstLine(const std::string& Text) { return Text.substr(Text.find('\n') + 1); }

struct Case {
  const char* Name;
  std::vector<std::string> Options;
  int ExitStatus;
  std::vector<std::string> Lines;  // lines the report holds, in this order
};

TEST(SaveStateSwSmi, TheHandlerAnswersThroughRaxOnBothEngines) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  if (smmsim::kvm::KvmUnavailableReason().has_value()) {
    std::printf("kvm engine skipped: %s\n", smmsim::kvm::KvmUnavailableReason()->c_str());
  }
  const std::string Handler = "  handler AnswerRequest (image+0x";
  // The data byte is the value given to --sw-smi, and CPU 0 is spelled out, so this fits only
  // cases where CPU 0 raises SMI 0x5A.
  const std::string ReadsIo =
      "    call SmmCpu.ReadSaveState(CPU 0, IO, width 24) -> EFI_SUCCESS: out 0xB2, 8-bit, "
      "data 0x5A";
  // Function 1 in RAX is answered with 0x10002; 7 and 0 are answered with all 64 bits set. In the
  // case run twice, the second SMI must read 7 and not the all-ones answer the first one wrote.
  const Case Cases[] = {
      {"function 1, the version",
       {"--save-state", "0:rax=1", "--sw-smi", "0x5A"},
       0,
       {"  SmmLocateProtocol(EFI_SMM_CPU_PROTOCOL) -> EFI_SUCCESS", "SMI 1: software SMI 0x5A",
        ReadsIo, "    call SmmCpu.ReadSaveState(CPU 0, RAX, width 8) -> EFI_SUCCESS: 0x1",
        "    call SmmCpu.WriteSaveState(CPU 0, RAX, width 8, value 0x10002) -> EFI_SUCCESS",
        "    save state CPU 0 RAX <- 0x10002 (8 bytes)", "isolation: 0 violations in 1 SMI"}},
      // Every SMI interrupts the context --save-state gives: the second reads 7 again.
      {"another function, twice",
       {"--save-state", "0:rax=7", "--save-state", "0:rbx=1", "--scenario", "sw=0x5A,sw=0x5A"},
       0,
       {"    call SmmCpu.ReadSaveState(CPU 0, RAX, width 8) -> EFI_SUCCESS: 0x7",
        "    save state CPU 0 RAX <- 0xFFFFFFFFFFFFFFFF (8 bytes)", "SMI 2: software SMI 0x5A",
        "    call SmmCpu.ReadSaveState(CPU 0, RAX, width 8) -> EFI_SUCCESS: 0x7",
        "    save state CPU 0 RAX <- 0xFFFFFFFFFFFFFFFF (8 bytes)"}},
      {"unset RAX reads 0",
       {"--sw-smi", "0x5A"},
       0,
       {"    call SmmCpu.ReadSaveState(CPU 0, RAX, width 8) -> EFI_SUCCESS: 0x0",
        "    save state CPU 0 RAX <- 0xFFFFFFFFFFFFFFFF (8 bytes)"}},
      // The software context names the CPU that raised the SMI; another CPU's RAX is not its.
      // --save-state is checked against --cpus wherever that comes.
      {"the SMI's CPU",
       {"--save-state", "2:rax=1", "--save-state", "0:rax=1", "--cpus", "4", "--smi-cpu", "2",
        "--sw-smi", "0x5A"},
       0,
       {"    call SmmCpu.ReadSaveState(CPU 2, IO, width 24) -> EFI_SUCCESS: out 0xB2, 8-bit, "
        "data 0x5A",
        "    call SmmCpu.ReadSaveState(CPU 2, RAX, width 8) -> EFI_SUCCESS: 0x1",
        "    save state CPU 2 RAX <- 0x10002 (8 bytes)"}},
      {"another CPU raised it",
       {"--save-state", "2:rax=1", "--cpus", "4", "--smi-cpu", "1", "--sw-smi", "0x5A"},
       0,
       {"    call SmmCpu.ReadSaveState(CPU 1, RAX, width 8) -> EFI_SUCCESS: 0x0",
        "    save state CPU 1 RAX <- 0xFFFFFFFFFFFFFFFF (8 bytes)"}},
      {"no MM CPU protocol: the entry fails",
       {"--absent", "mm-cpu", "--sw-smi", "0x5A"},
       1,
       {"  SmmLocateProtocol(EFI_SMM_CPU_PROTOCOL) -> EFI_NOT_FOUND",
        "entry returned EFI_NOT_FOUND"}},
  };
  // Its size also numbers the next document's file, so no two runs of this process share a path.
  std::vector<std::string> Documents;
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Name);
    // Starts empty for each case, so reports are compared between engines and not between cases.
    std::optional<std::string> FirstReport;
    for (const std::string& Engine : Engines()) {
      SCOPED_TRACE(Engine);
      const std::string Document = ::testing::TempDir() + "savestate-" + std::to_string(getpid()) +
                                   "-" + std::to_string(Documents.size()) + ".json";
      std::vector<std::string> Arguments = {"--engine", Engine, "--json", Document};
      Arguments.insert(Arguments.end(), Each.Options.begin(), Each.Options.end());
      Arguments.push_back(Image);
      const commandtest::CommandResult Result =
          commandtest::RunCommand(SMMPOSTCODE_SMMSIM, Arguments);
      EXPECT_EQ(Result.ExitStatus, Each.ExitStatus) << Result.Out << Result.Err;
      size_t At = 0;
      for (const std::string& Line : Each.Lines) {
        // The added newline makes the match reach the end of the report's line: an expected "0x1"
        // can't be satisfied by "0x10002".
        const size_t Found = Result.Out.find(Line + "\n", At);
        // Must stop the test here, since npos would spoil the offset computed next.
        ASSERT_NE(Found, std::string::npos) << Line << "\n" << Result.Out;
        // Moving past the match means a line listed twice has to occur twice in the report.
        At = Found + Line.size();
      }
      const std::optional<nlohmann::json> Written = jsoncheck::ReadDocument(Document);
      ASSERT_TRUE(Written.has_value());
      EXPECT_EQ(jsoncheck::DisagreementWithText(*Written, Result.Out, Result.ExitStatus), "");
      Documents.push_back(Document);
      // With one engine this only stores the report, and nothing is compared.
      if (FirstReport.has_value()) {
        EXPECT_EQ(WithoutFirstLine(Result.Out), *FirstReport);
      } else {
        FirstReport = WithoutFirstLine(Result.Out);
      }
    }
  }
  // Reads the files themselves, so they can be unlinked only after this.
  EXPECT_EQ(jsoncheck::SchemaErrors(Documents), "");
  for (const std::string& Document : Documents) {
    unlink(Document.c_str());
  }
}

}  // namespace

// smmsim's communicate and OS memory options, refused: each bad GUID, message file or OS memory
// range ends the run with a line naming it and exit status 2, before any image code runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/JsonReportCheck.h"
#include "tests/support/RunCommand.h"

namespace {

using commandtest::CommandResult;

constexpr const char* Guid = "7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24";

std::string TempPath(const std::string& Name) {
  return ::testing::TempDir() + "communicate-command-" + std::to_string(getpid()) + "-" + Name;
}

std::string FileOf(const std::string& Name, size_t Bytes) {
  std::string Path = TempPath(Name);
  std::ofstream(Path, std::ios::binary) << std::string(Bytes, 'x');
  return Path;
}

TEST(CommunicateCommand, BadInputIsOneLineAndExitStatusTwo) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  // 65512 bytes fit the 64 KiB region beside the 24-byte header; 4072 fit a 4 KiB OS memory.
  const std::string Largest = FileOf("largest", 65512);
  const std::string Oversized = FileOf("oversized", 65513);
  const std::string FitsSmall = FileOf("fits-small", 4072);
  const std::string Unreadable = FileOf("unreadable", 4);
  chmod(Unreadable.c_str(), 0);
  const std::string Directory = TempPath("directory");
  mkdir(Directory.c_str(), 0700);
  const std::string Missing = TempPath("missing");
  struct Case {
    std::vector<std::string> Arguments;
    std::string FirstLine;  // of standard error, whole
    bool UsageHint;         // a second line points at --help, as for every misspelt option
  };
  const std::vector<Case> Cases = {
      {{"--communicate", "7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A2"},
       "smmsim: --communicate: \"7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A2\" is not a GUID in registry "
       "form (8-4-4-4-12 hexadecimal digits)",
       true},
      {{"--scenario", "sw=1,comm={7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24}"},
       "smmsim: --scenario: comm: \"{7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24}\" is not a GUID in "
       "registry form (8-4-4-4-12 hexadecimal digits)",
       true},
      {{"--communicate", std::string(Guid) + "="},
       "smmsim: --communicate: empty file name after \"=\"",
       true},
      {{"--communicate", std::string(Guid) + "=" + Missing},
       "smmsim: --communicate: " + Missing + ": No such file or directory",
       false},
      {{"--communicate", std::string(Guid) + "=" + Directory},
       "smmsim: --communicate: " + Directory + " is not a regular file",
       false},
      {{"--communicate", std::string(Guid) + "=" + Oversized},
       "smmsim: --communicate: " + Oversized +
           " is larger than the 65512 bytes a message may hold (the communication region less "
           "its header)",
       false},
      // OS memory is read before the files, whichever comes first.
      {{"--communicate", std::string(Guid) + "=" + Largest, "--os-memory", "0x10000000,0x1000"},
       "smmsim: --communicate: " + Largest +
           " is larger than the 4072 bytes a message may hold (the communication region less "
           "its header)",
       false},
      {{"--os-memory", "0x10000000"},
       "smmsim: --os-memory: \"0x10000000\" is not BASE,SIZE (two numbers, e.g. "
       "0x10000000,0x100000)",
       true},
      {{"--os-memory", "0x10000800,0x1000"},
       "smmsim: --os-memory: OS memory must start and end on a 4 KiB page",
       false},
      {{"--os-memory", "0x10000000,0x1800"},
       "smmsim: --os-memory: OS memory must start and end on a 4 KiB page",
       false},
      {{"--os-memory", "0x10000000,0x10001000"},
       "smmsim: --os-memory: OS memory is larger than 256 MiB",
       false},
      // Where the simulator reserves SMRAM for the image.
      {{"--os-memory", "0x200000000000,0x1000"},
       "smmsim: --os-memory: OS memory cannot lie at 0x200000000000: the range is in use",
       false},
  };
  for (const Case& Each : Cases) {
    std::vector<std::string> Arguments = Each.Arguments;
    Arguments.push_back(std::string(SMMPOSTCODE_IMAGE_DIR) + "/CommunicateEcho.efi");
    const CommandResult Run = commandtest::RunCommand(SMMPOSTCODE_SMMSIM, Arguments);
    SCOPED_TRACE(Each.FirstLine);
    EXPECT_EQ(Run.ExitStatus, 2) << Run.Err;
    EXPECT_EQ(Run.Out, "");
    const std::string Expected =
        Each.FirstLine + "\n" +
        (Each.UsageHint ? "usage: smmsim [options] IMAGE.efi (smmsim --help lists them)\n" : "");
    EXPECT_EQ(Run.Err, Expected);
  }
  // The document says why the run ended, in the schema's terms.
  const std::string Json = TempPath("bad-os-memory.json");
  const CommandResult Refused = commandtest::RunCommand(
      SMMPOSTCODE_SMMSIM, {"--json", Json, "--os-memory", "0x200000000000,0x1000",
                           std::string(SMMPOSTCODE_IMAGE_DIR) + "/CommunicateEcho.efi"});
  EXPECT_EQ(Refused.ExitStatus, 2);
  const std::optional<nlohmann::json> Document = jsoncheck::ReadDocument(Json);
  ASSERT_TRUE(Document.has_value());
  EXPECT_EQ((*Document)["ended"],
            (nlohmann::json{{"reason", "bad OS memory"},
                            {"error",
                             "--os-memory: OS memory cannot lie at 0x200000000000: the "
                             "range is in use"}}));
  EXPECT_EQ(jsoncheck::SchemaErrors({Json}), "");
  unlink(Json.c_str());
  if (getuid() != 0) {
    const CommandResult Run = commandtest::RunCommand(
        SMMPOSTCODE_SMMSIM, {"--communicate", std::string(Guid) + "=" + Unreadable,
                             std::string(SMMPOSTCODE_IMAGE_DIR) + "/CommunicateEcho.efi"});
    EXPECT_EQ(Run.ExitStatus, 2);
    EXPECT_EQ(Run.Err, "smmsim: --communicate: " + Unreadable + ": Permission denied\n");
  }
  // The largest message is taken, and so is the largest that fits a 4 KiB OS memory (by an
  // image with no handler for it, which reads none of it).
  for (const std::vector<std::string>& Arguments :
       std::vector<std::vector<std::string>>{{"--communicate", std::string(Guid) + "=" + Largest},
                                             {"--os-memory", "0x20000000,0x1000", "--communicate",
                                              std::string(Guid) + "=" + FitsSmall}}) {
    std::vector<std::string> WithImage = {"--engine", "process"};
    WithImage.insert(WithImage.end(), Arguments.begin(), Arguments.end());
    WithImage.push_back(SMMPOSTCODE_TEST_IMAGE);
    const CommandResult Run = commandtest::RunCommand(SMMPOSTCODE_SMMSIM, WithImage);
    EXPECT_EQ(Run.ExitStatus, 0) << Run.Out << Run.Err;
    EXPECT_NE(Run.Out.find("  no handler registered\n  SmiManage -> EFI_NOT_FOUND\n"),
              std::string::npos)
        << Run.Out;
  }
  for (const std::string& Path : {Largest, Oversized, FitsSmall, Unreadable}) {
    unlink(Path.c_str());
  }
  rmdir(Directory.c_str());
}

}  // namespace

// smmsim --json: the document of each kind of run on each engine, and where it may be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/sim/JsonReportCheck.h"
#include "tests/support/RunCommand.h"

namespace {

using commandtest::CommandResult;
using nlohmann::json;

// The tests in this file ask this first and skip when it is false, because every check they make
// depends on starting the command.
bool CommandBuilt() { return std::string(SMMPOSTCODE_SMMSIM).size() != 0; }

// The process ID keeps two test processes running at once apart. Within one process nothing does,
// so each caller must pick a Name no other uses, and must remove what it creates.
std::string TempPath(const std::string& Name) {
  return ::testing::TempDir() + "smmsim-json-" + std::to_string(getpid()) + "-" + Name;
}

CommandResult RunSmmSim(const std::vector<std::string>& Arguments) {
  return commandtest::RunCommand(SMMPOSTCODE_SMMSIM, Arguments);
}

// A file of Bytes beside the documents, kept for the tests' whole run.
std::string MessageFile(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  std::string Path = TempPath(Name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. The bytes have therefore left the stream before the path is handed to a command that
  // reads them.
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
  return Path;
}

// One run and what its document must say. Ended and EndedFact are alternatives: a row with a null
// Ended must give EndedFact a string, since it is then passed to rfind. In Facts a null value asks
// only that the pointer exists, so a row cannot demand a JSON null there.
struct DocumentCase {
  const char* Name;
  std::vector<std::string> Arguments;  // the image last
  int ExitStatus;
  json Ended;  // the document's "ended", exactly; null: checked by EndedStarts
  // For a fault: the start of what "ended"."at" names; for the watchdog, of what it stopped.
  const char* EndedFact;
  // Facts at JSON pointers, each compared whole.
  std::vector<std::pair<const char*, json>> Facts;
};

// The table is built on the first call and kept, so count.bin is written once and the runs on both
// engines read the same file. A broken isolation rule does not change how a run ends: the rows
// with exit status 5 expect the reason "completed" together with a nonzero rulesBroken.
const std::vector<DocumentCase>& DocumentCases() {
  static const std::vector<DocumentCase> Cases = {
      {"our image, default scenario",
       {SMMPOSTCODE_TEST_IMAGE},
       0,
       {{"reason", "completed"}},
       nullptr,
       {{"/images/0/entry/status", "EFI_SUCCESS"},
        {"/images/0/map/path", SMMPOSTCODE_TEST_MAP},
        {"/smis/0/what", "software SMI 0xBF"},
        {"/smis/0/handlers/0/records", json::array({{{"kind", "out"},
                                                     {"port", "0x80"},
                                                     {"width", 16},
                                                     {"value", "0xB2BF"},
                                                     {"text", "out 0x80 <- 0xB2BF (16-bit)"}}})},
        {"/smis/1/handlers", json::array()},
        {"/smis/2/handlers/0/records/1/value", "0xE291"},
        {"/summary", {{"smis", 6}, {"portWrites", 3}, {"portReads", 0}}},
        {"/isolation/verdict", "isolation: 0 violations in 6 SMIs"},
        {"/rulesBroken", 0}}},
      {"a handler that makes a system call",
       {"--sw-smi", "11", SMMPOSTCODE_PROBE_IMAGE},
       5,
       {{"reason", "completed"}},
       nullptr,
       {{"/smis/0/handlers/0/result", "stopped"},
        {"/smis/0/handlers/0/stopped", true},
        {"/smis/0/handlers/0/violations/0/rule", "syscall"},
        {"/isolation/verdict", "isolation: 1 violation in 1 SMI"},
        {"/rulesBroken", 1}}},
      {"an entry that fails",
       {"--fail-root-register", SMMPOSTCODE_TEST_IMAGE},
       1,
       {{"reason", "entry failed"}, {"status", "EFI_OUT_OF_RESOURCES"}},
       nullptr,
       {{"/images/0/entry/status", "EFI_OUT_OF_RESOURCES"},
        {"/smis", json::array()},
        {"/images/0/entry/leftRegistered/0", nullptr}}},
      {"a handler the watchdog stops",
       {"--timeout", "300", "--sw-smi", "228", SMMPOSTCODE_PROBE_IMAGE},
       7,
       nullptr,
       "handler LoopsOnMisalignedLoadsWithAc (image+0x",
       {{"/smis/0/handlers/0/result", "stopped"}}},
      {"a handler that divides by zero",
       {"--sw-smi", "64", SMMPOSTCODE_PROBE_IMAGE},
       3,
       nullptr,
       "DividesByZero+0x2 (image+0x",
       {{"/smis/0/what", "software SMI 0x40"}, {"/smis/0/handlers", json::array()}}},
      // A count of 4 and two words: the handler reads two words past its message.
      {"a communicate handler that reads past its message",
       {"--communicate",
        "2F6D8B41-5C7E-4A93-B02D-6E81C43759F2=" +
            MessageFile("count.bin", {4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}),
        std::string(SMMPOSTCODE_IMAGE_DIR) + "/CommunicateOverread.efi"},
       5,
       {{"reason", "completed"}},
       nullptr,
       {{"/smis/0/communicate",
         {{"guid", "2F6D8B41-5C7E-4A93-B02D-6E81C43759F2"},
          {"messageLength", 12},
          {"message", "03 00 00 00 01 00 00 00 02 00 00 00"},
          {"messageLengthLeft", 12},
          {"status", "EFI_SUCCESS"}}},
        {"/smis/0/handlers/0/message",
         {{"bytes", "03 00 00 00 01 00 00 00 02 00 00 00"}, {"sizeLeft", 12}}},
        {"/smis/0/handlers/0/osAccesses/0/address", "os+0x18"},
        {"/smis/0/handlers/0/violations/0/rule", "pointer"},
        {"/rulesBroken", 2}}},
  };
  return Cases;
}

// Each case through Engine: the document written to a file beside a text report that is the
// one a run without --json prints, the same document alone on standard output with "-", and
// its facts; every document valid against the schema.
void CheckDocumentsOn(const std::string& Engine) {
  // Documents read so far. The size also names the next file: the first case writes 0.json, the
  // second 1.json.
  std::vector<std::string> Written;
  for (const DocumentCase& Case : DocumentCases()) {
    SCOPED_TRACE(std::string(Case.Name) + " on " + Engine);
    std::vector<std::string> Plain = {"--engine", Engine};
    Plain.insert(Plain.end(), Case.Arguments.begin(), Case.Arguments.end());
    const std::string Path = TempPath(std::to_string(Written.size()) + ".json");
    std::vector<std::string> ToFile = {"--json", Path};
    ToFile.insert(ToFile.end(), Plain.begin(), Plain.end());
    std::vector<std::string> ToOutput = {"--json", "-"};
    ToOutput.insert(ToOutput.end(), Plain.begin(), Plain.end());

    // Three separate runs of the same arguments, so whatever is compared between them must not
    // vary from run to run.
    const CommandResult Text = RunSmmSim(Plain);
    const CommandResult WithFile = RunSmmSim(ToFile);
    const CommandResult Alone = RunSmmSim(ToOutput);
    EXPECT_EQ(Text.ExitStatus, Case.ExitStatus) << Text.Err;
    EXPECT_EQ(WithFile.ExitStatus, Case.ExitStatus) << WithFile.Err;
    EXPECT_EQ(Alone.ExitStatus, Case.ExitStatus) << Alone.Err;
    EXPECT_EQ(WithFile.Out, Text.Out);
    // Where the watchdog finds a loop running differs from run to run.
    const bool Watchdog = Case.ExitStatus == 7;
    if (!Watchdog) {
      EXPECT_EQ(WithFile.Err, Text.Err);
    }

    // A file that cannot be opened gives no value and stops here. One that does not parse comes
    // back as the string "not JSON", passes the assertion and fails the comparison with FromOutput
    // instead.
    const std::optional<json> Document = jsoncheck::ReadDocument(Path);
    ASSERT_TRUE(Document.has_value());
    Written.push_back(Path);
    // With exceptions turned off, output that is not JSON gives a discarded value. It equals no
    // document, so the comparison below fails and prints the output.
    json FromOutput = json::parse(Alone.Out, nullptr, false);
    json FromFile = *Document;
    // Only "at" is dropped, and only from the copies: Document keeps it for the checks that
    // follow, and "stopped" must still agree between the two runs.
    if (Watchdog && FromOutput.is_object()) {
      FromOutput["ended"].erase("at");
      FromFile["ended"].erase("at");
    }
    EXPECT_EQ(FromOutput, FromFile) << Alone.Out;
    // The text has to come from the run that wrote this document. The result names the first line
    // missing or out of order, so a failure shows where the two reports part.
    EXPECT_EQ(jsoncheck::DisagreementWithText(*Document, WithFile.Out, Case.ExitStatus), "")
        << WithFile.Out;
    EXPECT_EQ((*Document)["exitStatus"], Case.ExitStatus);
    if (!Case.Ended.is_null()) {
      EXPECT_EQ((*Document)["ended"], Case.Ended);
    } else {
      // The table leaves Ended null only for exit statuses 3 and 7, so a status other than 3 means
      // the watchdog here.
      const json& Ended = (*Document)["ended"];
      EXPECT_EQ(Ended["reason"], Case.ExitStatus == 3 ? "fault" : "watchdog") << Ended;
      // rfind from position 0 tests for a prefix. For the division by zero, "at" must start with
      // "DividesByZero+0x2 (image+0x", and the digits after that are left open. An absent key
      // reads as an empty string and fails.
      EXPECT_EQ(Ended.value(Case.ExitStatus == 3 ? "at" : "stopped", "").rfind(Case.EndedFact, 0),
                0U)
          << Ended;
      // A fault ends the scenario: nothing after it is reported as done.
      EXPECT_FALSE(Document->contains("summary"));
    }
    for (const auto& [Pointer, Value] : Case.Facts) {
      const json::json_pointer At(Pointer);
      // Checked before at(), which throws for a pointer that leads nowhere.
      ASSERT_TRUE(Document->contains(At)) << Pointer;
      if (!Value.is_null()) {
        EXPECT_EQ(Document->at(At), Value) << Pointer;
      }
    }
  }
  // One call after the loop starts the validator once for all documents, and it must come before
  // the files are removed. A validator that could not run also returns a message, so its absence
  // fails the test.
  EXPECT_EQ(jsoncheck::SchemaErrors(Written), "");
  for (const std::string& Path : Written) {
    unlink(Path.c_str());
  }
}

TEST(JsonReport, EachKindOfRunOnTheProcessEngine) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  CheckDocumentsOn("process");
}

TEST(JsonReport, EachKindOfRunOnTheKvmEngine) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  // This tests permission as well as presence: a device the user may not both read and write skips
  // the test too.
  if (access("/dev/kvm", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/kvm";
  }
  CheckDocumentsOn("kvm");
}

// Files in Directory whose name starts with Start.
std::vector<std::string> FilesStartingWith(const std::string& Directory, const std::string& Start) {
  // Names come in the order readdir gives them, "." and ".." included. An empty Start matches
  // every name, and a directory that cannot be opened gives an empty list.
  std::vector<std::string> Found;
  DIR* Listing = opendir(Directory.c_str());
  for (dirent* Entry; Listing != nullptr && (Entry = readdir(Listing)) != nullptr;) {
    if (std::string(Entry->d_name).rfind(Start, 0) == 0) {
      Found.emplace_back(Entry->d_name);
    }
  }
  if (Listing != nullptr) {
    closedir(Listing);
  }
  return Found;
}

// What the place the document goes to may not be: one line, exit 2, nothing run or changed.
TEST(JsonReport, APlaceThatCannotTakeTheDocumentIsRefused) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Directory = TempPath("directory");
  const std::string Fifo = TempPath("fifo");
  const std::string Target = TempPath("target");
  const std::string Link = TempPath("link");
  ASSERT_EQ(mkdir(Directory.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  std::ofstream(Target) << "kept\n";
  // The link leads to an ordinary file that exists, so a refusal can only be about the link
  // itself.
  ASSERT_EQ(symlink(Target.c_str(), Link.c_str()), 0);
  const struct {
    std::string Path;
    std::string Message;
  } Cases[] = {
      {Directory, "smmsim: --json: " + Directory + " is a directory\n"},
      {Fifo, "smmsim: --json: " + Fifo + " is a FIFO\n"},
      {Link, "smmsim: --json: " + Link + " is a symbolic link\n"},
      {Directory + "/missing/report.json",
       "smmsim: --json: cannot write in the directory of " + Directory + "/missing/report.json: "},
      {"", "smmsim: --json: empty file name\n"},
  };
  // Opening a FIFO for writing normally waits for a reader, and there is none here. A command that
  // opened it before checking its type would hang.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Path);
    const CommandResult Result = RunSmmSim({"--json", Case.Path, SMMPOSTCODE_TEST_IMAGE});
    EXPECT_EQ(Result.ExitStatus, 2);
    // Empty output shows that the refusal came before any of the text report was printed.
    EXPECT_EQ(Result.Out, "");
    // Compared as a prefix because the message for the missing directory goes on after its last
    // colon with text the table does not fix.
    EXPECT_EQ(Result.Err.rfind(Case.Message, 0), 0U) << Result.Err;
  }
  // Unchanged content shows that the link was not followed for writing.
  EXPECT_EQ(commandtest::ReadFile(Target), "kept\n");
  // Neither the "missing" directory nor any other file was created inside it.
  EXPECT_EQ(FilesStartingWith(Directory, "").size(), 2U);  // "." and ".."
  unlink(Link.c_str());
  unlink(Target.c_str());
  unlink(Fifo.c_str());
  rmdir(Directory.c_str());
}

// A document that exists is replaced whole, by a run that ends in a fault as by any other,
// and no temporary file is left beside it.
TEST(JsonReport, AnExistingDocumentIsReplacedWholeEvenByAFault) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  // The document gets a directory of its own, so that whatever a run leaves beside it can be
  // listed.
  const std::string Directory = TempPath("replace");
  ASSERT_EQ(mkdir(Directory.c_str(), 0700), 0);
  const std::string Path = Directory + "/report.json";
  std::ofstream(Path) << "{\"old\": true}\n";
  // The first pass replaces the old content written above, the second replaces the document of the
  // first.
  for (const char* Engine : {"process", "auto"}) {
    SCOPED_TRACE(Engine);
    const CommandResult Result =
        RunSmmSim({"--json", Path, "--engine", Engine, "--sw-smi", "64", SMMPOSTCODE_PROBE_IMAGE});
    // Software SMI 64 reaches the handler that divides by zero, hence the exit status of a fault.
    EXPECT_EQ(Result.ExitStatus, 3) << Result.Err;
    const std::optional<json> Document = jsoncheck::ReadDocument(Path);
    ASSERT_TRUE(Document.has_value());
    // The old key would survive if the new document were merged into the existing one.
    EXPECT_FALSE(Document->contains("old"));
    EXPECT_EQ((*Document)["exitStatus"], 3);
    // The listing takes names that begin with a dot, so report.json is not in it and a leftover
    // hidden file would be.
    EXPECT_EQ(FilesStartingWith(Directory, "."), (std::vector<std::string>{".", ".."}));
  }
  unlink(Path.c_str());
  rmdir(Directory.c_str());
}

}  // namespace

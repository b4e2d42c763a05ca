// `devpath boot-entries` on folders of efivarfs files the test writes: what it prints for a
// typical machine, for each kind of damage and for hostile text, its --verbose and --json
// forms, and that the committed example folder holds the same bytes as the typical fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"
#include "tests/tools/BootEntryFixtures.h"
#include "tools/BootEntries.h"

namespace {

using namespace bootfixtures;
using commandtest::CommandResult;

// Runs the devpath command on folders of variable files built from fixtures, and compares its exit
// status, standard output and standard error with what the fixtures or the tests spell out. Most
// tests take the same path: a fixture is written under the test's own root, the folder's path goes
// on the command line, and the captured output is matched as plain text or parsed as JSON.
// Expected values lean on the order of files, lines and machines inside the shared fixtures, so
// reordering those changes what the indexes here mean. The last two tests go without the command:
// one calls the file reader directly, the other compares a folder in the source tree with the
// typical fixture.
CommandResult Devpath(const std::vector<std::string>& Arguments) {
  return commandtest::RunCommand(SMMPOSTCODE_DEVPATH, Arguments);
}

// Two lowercase digits for each byte with nothing between them, the form the JSON uses for hex:
// the bytes 4e and ac give "4eac". The buffer needs three characters, two digits and the closing
// zero.
std::string LowerHex(const Bytes& Data) {
  std::string Text;
  for (const uint8_t Byte : Data) {
    char Digits[4];
    std::snprintf(Digits, sizeof(Digits), "%02x", Byte);
    Text += Digits;
  }
  return Text;
}

// The last line gets its newline too, so an expected list matches the output byte for byte. An
// empty list gives an empty string, which means that nothing may be printed.
std::string Joined(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const std::string& Line : Lines) {
    Text += Line + "\n";
  }
  return Text;
}

// Each test's fixtures in a folder of their own, removed afterwards.
class BootEntries : public ::testing::Test {
 protected:
  // The folder takes the fixture's name, so two fixtures of one name in the same test would share
  // a folder. A failed write is reported with EXPECT because ASSERT cannot be used in a function
  // that returns a value; the test then goes on with the path.
  std::string Write(const Fixture& Fixture) {
    std::string Folder = Root_ + "/" + Fixture.Name;
    EXPECT_TRUE(WriteFixture(Folder, Fixture)) << Fixture.Name;
    return Folder;
  }
  void TearDown() override {
    std::error_code Ignored;
    // Owner permissions are added from the top down. The iterator enters a directory only when it
    // steps on, after the loop body has run, so a directory that was closed to its owner is open
    // by then. Without this, remove_all could not empty such a directory for an ordinary user.
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Root_, Ignored)) {
      std::filesystem::permissions(Entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, Ignored);
    }
    std::filesystem::remove_all(Root_, Ignored);
  }

 private:
  // The process number keeps test processes that run at the same time apart. Tests within one
  // process use the same path, which works because each removes it when it ends.
  std::string Root_ = ::testing::TempDir() + "boot-entries-" + std::to_string(getpid());
};

// Standard error must stay empty even for a fixture that expects a nonzero status, so whatever the
// listing has to say about damage in the folder belongs to standard output and to the fixture's
// lines.
TEST_F(BootEntries, EachFixturePrintsItsLinesAndExitStatus) {
  for (const Fixture& Fixture : AllFixtures()) {
    const bool Unreadable = Fixture.Name == "unreadable";
    if (Unreadable && geteuid() == 0) {
      continue;  // permissions do not stop root
    }
    const CommandResult Result = Devpath({"boot-entries", Write(Fixture)});
    EXPECT_EQ(Result.ExitStatus, Fixture.ExitStatus) << Fixture.Name << "\n" << Result.Err;
    EXPECT_EQ(Result.Out, Joined(Fixture.Lines)) << Fixture.Name;
    EXPECT_EQ(Result.Err, "") << Fixture.Name;
  }
}

// The machine is cut down so that BootOrder and BootNext name entries without a file. Those must
// be printed as missing, in their place in the order, while the exit status stays 0.
TEST_F(BootEntries, VerboseAddsTheVariablesAndEachEntrysFields) {
  Fixture Machine = TypicalMachine();
  // The indexes rest on the order of files in TypicalMachine. Files 7 and 9 are left out, so
  // Boot0003 and Boot0005 are named by BootOrder but absent.
  Machine.Files.resize(6);  // BootOrder, BootCurrent, BootNext, Timeout, Boot0009, Boot0001
  Machine.Files.push_back(TypicalMachine().Files[6]);  // Boot0002, PXE with optional data
  Machine.Files.push_back(TypicalMachine().Files[8]);  // Boot0004, the USB stick
  const CommandResult Result = Devpath({"boot-entries", "--verbose", Write(Machine)});
  EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
  // The entries come in BootOrder's sequence, 0001, 0004, 0002, and not in file order. Each
  // headline is taken from the fixture's lines, and for two entries the device path is cut out of
  // that headline from "PciRoot" on, so the headline and the detail line must show the same path
  // text.
  EXPECT_EQ(Result.Out,
            "BootCurrent: 0001\n"
            "BootNext: 0003 (no Boot0003 variable)\n"
            "Timeout: 5 seconds\n"
            "BootOrder: 0001,0004,0002,0003,0005\n" +
                Machine.Lines[4] +
                "\n"
                "    variable attributes: 0x00000007 (non-volatile, boot-service access, runtime "
                "access)\n"
                "    attributes: 0x00000001 (active, category boot)\n"
                "    device path 1: " +
                PathText(DebianPath) +
                "\n"
                "    partition: 1, GPT signature 9A1C3E5F-2B4D-4E6F-8A1B-2C3D4E5F6071, start "
                "block 0x800, 0x100000 blocks\n"
                "    optional data: (none)\n" +
                Machine.Lines[5] +
                "\n"
                "    variable attributes: 0x00000007 (non-volatile, boot-service access, runtime "
                "access)\n"
                "    attributes: 0x00000001 (active, category boot)\n"
                "    device path 1: " +
                Machine.Lines[5].substr(Machine.Lines[5].find("PciRoot")) + "\n" +
                "    partition: 1, MBR signature 0x4E2B1A3C, start block 0x800, 0x3B9F800 "
                "blocks\n"
                "    optional data: (none)\n" +
                Machine.Lines[6] +
                "\n"
                "    variable attributes: 0x00000007 (non-volatile, boot-service access, runtime "
                "access)\n"
                "    attributes: 0x00000001 (active, category boot)\n"
                "    device path 1: " +
                Machine.Lines[6].substr(Machine.Lines[6].find("PciRoot")) +
                "\n"
                "    optional data: 4eac0881119f594d850ee21a522c59b2\n"
                "Boot0003  missing: in BootOrder, but there is no Boot0003 variable\n"
                "Boot0005  missing: in BootOrder, but there is no Boot0005 variable\n");
}

TEST_F(BootEntries, JsonHoldsEveryFieldAndParses) {
  const CommandResult Result = Devpath({"boot-entries", "--json", Write(TypicalMachine())});
  // A failure ends the test here, because parse throws on output that is not JSON.
  ASSERT_EQ(Result.ExitStatus, 0) << Result.Err;
  const nlohmann::json Json = nlohmann::json::parse(Result.Out);
  // Option numbers are plain JSON numbers, not the four-digit hexadecimal text of the listing.
  // Comparing parsed values leaves spacing out of the test.
  EXPECT_EQ(Json["bootOrder"], nlohmann::json::parse("[1,4,2,3,5]"));
  EXPECT_EQ(Json["bootCurrent"], 1);
  EXPECT_EQ(Json["bootNext"], 3);
  EXPECT_EQ(Json["timeout"], 5);
  EXPECT_TRUE(Json["faults"].empty());
  // The indexes 0 to 5 below need six entries, and reading past the end of a constant JSON array
  // is undefined. The entries BootOrder names come first, in its sequence, followed by the one
  // outside it.
  ASSERT_EQ(Json["entries"].size(), 6U);

  const nlohmann::json& Debian = Json["entries"][0];
  EXPECT_EQ(Debian["number"], 1);
  EXPECT_EQ(Debian["name"], "Boot0001");
  EXPECT_EQ(Debian["status"], "ok");
  EXPECT_EQ(Debian["inBootOrder"], true);
  EXPECT_EQ(Debian["current"], true);
  EXPECT_EQ(Debian["next"], false);
  EXPECT_EQ(Debian["variableAttributes"], 7);
  EXPECT_EQ(Debian["attributes"],
            nlohmann::json::parse(R"({"value":1,"active":true,"forceReconnect":false,)"
                                  R"("hidden":false,"category":"boot"})"));
  EXPECT_EQ(Debian["description"], "debian");
  ASSERT_EQ(Debian["devicePaths"].size(), 1U);
  EXPECT_EQ(Debian["devicePaths"][0]["text"], PathText(DebianPath));
  // The expected hex leaves out the path's last four bytes, which are its end node, so the JSON
  // carries only the nodes that also show in the text.
  const Bytes DebianBytes = PathBytes(DebianPath);
  EXPECT_EQ(Debian["devicePaths"][0]["hex"],
            LowerHex(Bytes(DebianBytes.begin(), DebianBytes.end() - 4)));
  // Block numbers are decimal here and hexadecimal in the verbose form: start 2048 is 0x800 and
  // size 1048576 is 0x100000.
  EXPECT_EQ(Debian["devicePaths"][0]["partition"],
            nlohmann::json::parse(R"({"number":1,"format":"GPT","signatureType":"GPT",)"
                                  R"("signature":"9A1C3E5F-2B4D-4E6F-8A1B-2C3D4E5F6071",)"
                                  R"("start":2048,"size":1048576})"));
  // An entry without optional data has an empty hex string, while its text is null. A reader can
  // thus tell the lack of text from a text that is empty.
  EXPECT_EQ(Debian["optionalData"], "");
  EXPECT_TRUE(Debian["optionalDataText"].is_null());

  // The second entry is Boot0004, since BootOrder begins 1, 4. An MBR signature is a 32-bit number
  // with 0x in front, unlike the GUID of a GPT partition.
  const nlohmann::json& Usb = Json["entries"][1];
  EXPECT_EQ(Usb["devicePaths"][0]["partition"]["signature"], "0x4E2B1A3C");
  EXPECT_EQ(Usb["devicePaths"][0]["partition"]["format"], "MBR");
  EXPECT_EQ(Usb["devicePaths"][0]["partition"]["signatureType"], "MBR");
  EXPECT_EQ(Json["entries"][2]["optionalData"], "4eac0881119f594d850ee21a522c59b2");
  // Index 3 is Boot0003, the entry BootNext names, and index 4 is Boot0005, whose active bit is
  // off.
  EXPECT_EQ(Json["entries"][3]["next"], true);
  EXPECT_EQ(Json["entries"][4]["attributes"]["active"], false);
  const nlohmann::json& Vendor = Json["entries"][5];
  EXPECT_EQ(Vendor["inBootOrder"], false);
  // The value 265 is 0x109: 0x100 puts the entry in the application category, 0x008 hides it and
  // 0x001 makes it active. Bit 0x002 is clear, hence no forced reconnect.
  EXPECT_EQ(Vendor["attributes"],
            nlohmann::json::parse(R"({"value":265,"active":true,"forceReconnect":false,)"
                                  R"("hidden":true,"category":"app"})"));
  // The key is present but null when the path has no partition to describe.
  EXPECT_TRUE(Vendor["devicePaths"][0]["partition"].is_null());
}

TEST_F(BootEntries, JsonOfDamageAndHostileTextStillParses) {
  // This relies on the last damaged machine being the one with a broken BootOrder and BootCurrent.
  // A fixture added after it would change what is tested here and in the verbose test of a damaged
  // order.
  const CommandResult Damaged =
      Devpath({"boot-entries", "--json", Write(DamagedMachines().back())});
  EXPECT_EQ(Damaged.ExitStatus, 1);
  const nlohmann::json Json = nlohmann::json::parse(Damaged.Out);
  // A damaged variable is null in its own field, and the reason stands in the list of faults under
  // the variable's name.
  EXPECT_TRUE(Json["bootOrder"].is_null());
  EXPECT_TRUE(Json["bootCurrent"].is_null());
  EXPECT_EQ(Json["faults"][0]["variable"], "BootOrder");
  EXPECT_EQ(Json["faults"][1]["variable"], "BootCurrent");

  // Opening a FIFO for reading normally waits until something opens it for writing, so a reader
  // that treated it as a plain file would hang this test. The entry has to be reported as damaged
  // instead.
  const CommandResult Fifo =
      Devpath({"boot-entries", "--json",
               Write(WithDamagedEntry("json-fifo", {"", {}, FileKind::Fifo}, ""))});
  const nlohmann::json Entries = nlohmann::json::parse(Fifo.Out)["entries"];
  EXPECT_EQ(Entries[1]["status"], "damaged");
  EXPECT_EQ(Entries[1]["error"], "is a FIFO, not a variable file");
  // A damaged entry carries an error and leaves out the decoded fields, rather than giving them
  // empty.
  EXPECT_FALSE(Entries[1].contains("description"));

  // Control characters are escaped, so the raw output holds none; the text reads back whole.
  const CommandResult Hostile = Devpath({"boot-entries", "--json", Write(HostileText())});
  EXPECT_EQ(Hostile.Out.find('\x1b'), std::string::npos);
  // The quote and the backslash would end or bend a JSON string if they were written raw, so
  // reading them back shows that they were escaped along with the control characters.
  EXPECT_EQ(nlohmann::json::parse(Hostile.Out)["entries"][0]["description"],
            "a\x1b[2J\"q\\\u009b\uFFFDz");
}

TEST_F(BootEntries, LoadOptionJsonIsOneEntryObject) {
  const std::string Folder = Write(TypicalMachine());
  // The number and the name can only come from the file's name, since a load option does not hold
  // its own number.
  const CommandResult Result =
      Devpath({"load-option", "--json", Folder + "/Boot0002" + GlobalGuid});
  ASSERT_EQ(Result.ExitStatus, 0) << Result.Err;
  const nlohmann::json Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["number"], 2);
  EXPECT_EQ(Json["name"], "Boot0002");
  EXPECT_EQ(Json["status"], "ok");
  EXPECT_EQ(Json["description"], "UEFI PXEv4 (MAC:525400123456)");
  EXPECT_EQ(Json["optionalData"], "4eac0881119f594d850ee21a522c59b2");
  // Binary optional data is valid UCS-2 too (CJK and Lao here), but no text.
  EXPECT_TRUE(Json["optionalDataText"].is_null());
  // One file says nothing of BootOrder, BootCurrent or BootNext.
  EXPECT_FALSE(Json.contains("inBootOrder"));
  EXPECT_FALSE(Json.contains("current"));

  // Timeout is not a load option, so the command fails. Standard output stays empty, and a program
  // reading it never gets half an object.
  const CommandResult Bare = Devpath({"load-option", "--json", Folder + "/Timeout" + GlobalGuid});
  EXPECT_EQ(Bare.ExitStatus, 1);
  EXPECT_EQ(Bare.Out, "");
}

TEST_F(BootEntries, ADamagedBootOrderIsSaidToBeDamaged) {
  const std::string Folder = Write(DamagedMachines().back());
  const CommandResult Verbose = Devpath({"boot-entries", "--verbose", Folder});
  EXPECT_EQ(Verbose.ExitStatus, 1);
  // The comparison starts at "BootCurrent:", so the fault lines above it are not checked here. The
  // tail from the first variable attributes on is copied from the output itself and proves only
  // where it stands. If either marker were missing, substr would throw and fail the test.
  EXPECT_EQ(Verbose.Out.substr(Verbose.Out.find("BootCurrent:")),
            "BootCurrent: damaged (see above)\n"
            "BootNext: (none)\n"
            "Timeout: (none)\n"
            "BootOrder: damaged (see above)\n"
            "Boot0001* \"debian\" " +
                PathText(DebianPath) + "\n" + Verbose.Out.substr(Verbose.Out.find("    variable")));
  const nlohmann::json Json =
      nlohmann::json::parse(Devpath({"boot-entries", "--json", Folder}).Out);
  // Null means unknown: with BootOrder unreadable, neither true nor false could be said of the
  // entry. For the same reason the headline above has no "not in BootOrder" mark.
  EXPECT_TRUE(Json["entries"][0]["inBootOrder"].is_null());
}

// One way of asking for the same folder. Lines is the whole of standard output, so a line too many
// fails as well as a missing one.
struct ViewCase {
  const char* Name;
  std::vector<std::string> Arguments;  // after boot-entries DIR
  int ExitStatus;
  std::vector<std::string> Lines;
};

TEST_F(BootEntries, OtherKindsOnRequestAndOneEntryAlone) {
  const std::string Folder = Write(OtherKinds());
  const std::string Debian = "Boot0001* \"debian\" " + PathText(DebianPath);
  const std::string Gop = "Driver0002* \"GOP driver\" " + PathText(GopPath);
  const std::string VariableAttributes =
      "    variable attributes: 0x00000007 (non-volatile, boot-service access, runtime access)";
  const std::string Partition =
      "    partition: 1, GPT signature 9A1C3E5F-2B4D-4E6F-8A1B-2C3D4E5F6071, start block 0x800, "
      "0x100000 blocks";
  // root=/dev/sda1 quiet, UTF-16 little-endian with its zero.
  const std::string OptionalData =
      "    optional data: "
      "72006f006f0074003d002f006400650076002f0073006400610031002000710075006900650074000000 "
      "(text \"" +
      CommandLine + "\")";
  // Without --all the listing keeps to Boot entries and their variables. With --entry, a bare
  // number means a Boot entry, while a full name reaches the other kinds: 0001 finds Boot0001 and
  // not SysPrep0001.
  const ViewCase Cases[] = {
      {"boot entries only",
       {},
       0,
       {"BootCurrent: (none)", "BootNext: (none)", "Timeout: (none)", "BootOrder: 0001", Debian}},
      {"every kind",
       {"--all"},
       0,
       {"BootCurrent: (none)", "BootNext: (none)", "Timeout: (none)", "BootOrder: 0001",
        "DriverOrder: 0002", "SysPrepOrder: 0001", Debian, Gop,
        "Driver0003  [not in DriverOrder] \"Old driver\" " + PathText(GopPath),
        "SysPrep0001* \"Firmware update\" " + PathText(UpdatePath),
        // Platform recovery options have no order variable: the firmware tries them by number.
        "PlatformRecovery0000* \"Default loader\" " + PathText(RecoveryPath)}},
      {"one entry by number", {"--entry", "0001"}, 0, {Debian}},
      {"one entry by name, any case", {"--entry", "driver0002"}, 0, {Gop}},
      {"optional data as text besides the hex",
       {"--entry", "0001", "--verbose"},
       0,
       {Debian, VariableAttributes, "    attributes: 0x00000001 (active, category boot)",
        "    device path 1: " + PathText(DebianPath), Partition, OptionalData}},
  };
  for (const ViewCase& Case : Cases) {
    std::vector<std::string> Arguments = {"boot-entries", Folder};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    const CommandResult Result = Devpath(Arguments);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Name << "\n" << Result.Err;
    EXPECT_EQ(Result.Out, Joined(Case.Lines)) << Case.Name;
  }
  const CommandResult Absent = Devpath({"boot-entries", Folder, "--entry", "0009"});
  EXPECT_EQ(Absent.ExitStatus, 1);
  EXPECT_EQ(Absent.Err, "devpath: no entry 0009 in " + Folder + "\n");
  // With --all the entries run Boot0001, Driver0002, Driver0003, SysPrep0001,
  // PlatformRecovery0000. Each kind is marked against its own order, so Driver0003 has
  // inDriverOrder, and the recovery entry at index 4 has no inBootOrder.
  const nlohmann::json Json =
      nlohmann::json::parse(Devpath({"boot-entries", Folder, "--all", "--json"}).Out);
  EXPECT_EQ(Json["driverOrder"], nlohmann::json::parse("[2]"));
  EXPECT_EQ(Json["sysPrepOrder"], nlohmann::json::parse("[1]"));
  EXPECT_EQ(Json["entries"][0]["optionalDataText"], CommandLine);
  EXPECT_EQ(Json["entries"][2]["name"], "Driver0003");
  EXPECT_EQ(Json["entries"][2]["inDriverOrder"], false);
  EXPECT_FALSE(Json["entries"][4].contains("inBootOrder"));
  // With --entry the output is the entry's object itself, without the outer object that holds the
  // entries.
  const nlohmann::json One =
      nlohmann::json::parse(Devpath({"boot-entries", Folder, "--entry", "0001", "--json"}).Out);
  EXPECT_EQ(One["name"], "Boot0001");
}

struct WrongFileCase {
  const char* Name;
  std::vector<std::string> Arguments;
  std::string Err;
};

// Files of the wrong kind are refused with what they look like instead.
TEST_F(BootEntries, AFileOfTheWrongKindIsNamedForWhatItIs) {
  const std::string Folder = Write(TypicalMachine());
  const std::string Boot = Folder + "/Boot0001" + GlobalGuid;
  const std::string Order = Folder + "/BootOrder" + GlobalGuid;
  const std::string HexFile = Folder + "/path.hex";
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the command runs. Read as binary, the characters "0" and "1" at offsets 2 and 3 are a node's
  // length, 0x3130 or 12592, and the two lines hold 25 and 9 bytes, 34 in all.
  std::ofstream(HexFile) << "02010c00d041030a00000000\n7fff0400\n";
  const std::string PathFile = Folder + "/path.bin";
  const Bytes Path =
      Concatenate({loadoptiontest::HardwareNode, loadoptiontest::MessagingNode, End});
  std::ofstream(PathFile, std::ios::binary) << std::string(Path.begin(), Path.end());
  // The messages follow from the bytes. A variable file starts 07 00 00 00, which as a path node
  // has length 0. In BootOrder's file a description would start at byte 10, after 4 bytes of
  // variable attributes and 6 fixed ones, where 03 00 05 00 has no zero character. The bare path
  // file has no variable attributes, hence byte 6.
  const WrongFileCase Cases[] = {
      {"a Boot#### file to to-text",
       {"to-text", "--file", Boot},
       "devpath: node 0 at byte 0: Length 0 is below 4; the file looks like an efivarfs load "
       "option (4 attribute bytes, then a Boot####): try devpath load-option FILE\n"},
      {"hex text to to-text --file",
       {"to-text", "--file", HexFile},
       "devpath: node 0 at byte 0: Length 12592 runs past the end (34 bytes left); the file "
       "holds hex text: give it as devpath to-text - < FILE\n"},
      {"BootOrder to load-option",
       {"load-option", Order},
       "devpath: " + Order +
           ": the description from byte 10 has no terminating zero character; BootOrder holds "
           "2-byte numbers, not a load option: devpath boot-entries --verbose DIR shows it\n"},
      {"a device path to load-option",
       {"load-option", PathFile},
       "devpath: " + PathFile +
           ": the description from byte 6 has no terminating zero character; the file looks "
           "like a device path: try devpath to-text --file FILE\n"},
  };
  for (const WrongFileCase& Case : Cases) {
    const CommandResult Result = Devpath(Case.Arguments);
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Name;
    EXPECT_EQ(Result.Err, Case.Err) << Case.Name;
  }
}

TEST_F(BootEntries, FolderProblemsAndUsage) {
  const Fixture Empty = {"empty", {}, {}, 0};
  const std::string EmptyFolder = Write(Empty);
  const CommandResult None = Devpath({"boot-entries", EmptyFolder});
  EXPECT_EQ(None.ExitStatus, 0);
  // A folder without entries is a normal answer, printed on standard output with status 0. A
  // folder that cannot be listed is a failure with status 1.
  EXPECT_EQ(None.Out, "no boot entries in " + EmptyFolder + "\n");

  const CommandResult Absent = Devpath({"boot-entries", EmptyFolder + "/absent"});
  EXPECT_EQ(Absent.ExitStatus, 1);
  EXPECT_EQ(Absent.Err,
            "devpath: cannot list " + EmptyFolder + "/absent: No such file or directory\n");

  const CommandResult Both = Devpath({"boot-entries", "--json", "--verbose", EmptyFolder});
  EXPECT_EQ(Both.ExitStatus, 2);
  // Only the first line is compared, so the usage hint after it may change freely.
  EXPECT_EQ(Both.Err.substr(0, Both.Err.find('\n')), "devpath: --verbose excludes --json");

  const CommandResult Help = Devpath({"boot-entries", "--help"});
  EXPECT_EQ(Help.ExitStatus, 0);
  // The help has to name the editing options, the default folder, the JSON fields and the exit
  // statuses; the wording around them is left open.
  for (const char* Word : {"--create", "--restore", "/sys/firmware/efi/efivars", "--verbose",
                           "--json", "bootOrder", "devicePaths", "optionalData", "Exit status"}) {
    EXPECT_NE(Help.Out.find(Word), std::string::npos) << Word;
  }
}

struct SizeCase {
  size_t Size;
  bool Ok;
};

// The reader sizes its buffer from the file: every size up to the limit reads whole, one
// byte more is refused; a file whose size says 0 (as /proc files do) still reads whole.
TEST(VariableFileReader, ReadsEverySizeUpToTheLimitWhole) {
  const std::string Path = ::testing::TempDir() + "variable-" + std::to_string(getpid());
  // With a limit of 100, the sizes cover nothing, one byte, both sides of the limit and the limit
  // itself.
  const SizeCase Cases[] = {{0, true}, {1, true}, {99, true}, {100, true}, {101, false}};
  for (const SizeCase& Case : Cases) {
    std::string Data(Case.Size, '\0');
    for (size_t Index = 0; Index < Case.Size; ++Index) {
      // The running alphabet makes a lost, repeated or shifted piece visible, which a file of
      // equal bytes would hide.
      Data[Index] = static_cast<char>('a' + Index % 26);
    }
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Data;
    const devpath::Converted<std::vector<uint8_t>> Read = devpath::ReadVariableFile(Path, 100);
    EXPECT_EQ(Read.Ok, Case.Ok) << Case.Size;
    if (Case.Ok) {
      EXPECT_EQ(std::string(Read.Value.begin(), Read.Value.end()), Data) << Case.Size;
    } else {
      EXPECT_EQ(Read.Error, "101 bytes, more than the 100 a variable can hold");
    }
  }
  std::filesystem::remove(Path);
  // The kernel makes this file's content as it is read and gives its size as 0, so a reader that
  // trusted the size would return nothing.
  const devpath::Converted<std::vector<uint8_t>> Status =
      devpath::ReadVariableFile("/proc/self/status", devpath::LargestVariableFile);
  ASSERT_TRUE(Status.Ok) << Status.Error;
  EXPECT_EQ(std::string(Status.Value.begin(), Status.Value.begin() + 5), "Name:");
}

// The example folder in the repository holds exactly the typical fixture's files.
TEST(BootEntriesExample, CommittedFolderMatchesTheTypicalFixture) {
  const std::string Folder = std::string(SMMPOSTCODE_SOURCE_DIR) + "/tests/fixtures/typical";
  const Fixture Machine = TypicalMachine();
  size_t Count = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    (void)Entry;
    ++Count;
  }
  // The count catches a file that is in the folder but not in the fixture; the loop below catches
  // missing and differing ones. Both are needed for the two sets to be equal.
  EXPECT_EQ(Count, Machine.Files.size());
  for (const FixtureFile& File : Machine.Files) {
    EXPECT_EQ(commandtest::ReadFile(Folder + "/" + File.Name),
              std::string(File.Data.begin(), File.Data.end()))
        << File.Name;
  }
}

}  // namespace

// Changing boot variables: each change `devpath boot-entries` makes on a folder of efivarfs
// files, checked against the whole folder (what changed, and that nothing else did); dry
// runs, backups and their restore; a store that fails or stops between two writes; and the
// efivarfs store's handling of the immutable flag, seen through its seam.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"
#include "tests/tools/BootEntryFixtures.h"
#include "tools/BootEntryEdits.h"
#include "tools/VariableStore.h"

namespace {

using namespace bootfixtures;
using commandtest::CommandResult;

using Snapshot = std::map<std::string, std::string>;  // file name -> bytes

CommandResult Devpath(const std::vector<std::string>& Arguments) {
  return commandtest::RunCommand(SMMPOSTCODE_DEVPATH, Arguments);
}

// The map is keyed by file name, so two snapshots compare equal whatever sequence the directory
// lists its files in. A file that was added, removed or altered makes them differ.
Snapshot Take(const std::string& Folder) {
  Snapshot Files;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    Files[Entry.path().filename().string()] = commandtest::ReadFile(Entry.path().string());
  }
  return Files;
}

// Gives bytes the type that ReadFile returns, so that expected and actual contents compare
// directly, zero bytes included.
std::string AsText(const Bytes& Data) { return {Data.begin(), Data.end()}; }

// Matches the digits a dry run prints for a variable's data: lowercase, two for each byte, no
// separators.
std::string Hex(const Bytes& Data) {
  std::string Text;
  for (const uint8_t Byte : Data) {
    char Digits[4];
    std::snprintf(Digits, sizeof(Digits), "%02x", Byte);
    Text += Digits;
  }
  return Text;
}

// The file of a variable with the usual attributes: what the folder should hold.
std::string VariableText(const std::string& Name, const Bytes& Data) {
  // The file starts with the variable's four attribute bytes and the data follows. BootNext naming
  // entry 4 is 07 00 00 00 04 00.
  return AsText(Variable(Name, Data).Data);
}

// The path the tests create entries from, its bytes built node by node (Pci: the function
// byte first).
Bytes NewPathBytes() {
  return PathBytes({PciRoot(), MakeNode(1, 1, {0x02, 0x1F}, "Pci(0x1F,0x2)"),
                    FilePath("\\EFI\\new\\grubx64.efi")});
}

// With attributes 1 the entry is active, as a newly created one is expected to be. The path is
// always the one NewPathText spells, so an option made from that text on the command line has to
// match these bytes.
Bytes NewOption(uint32_t Attributes, const std::u16string& Label, const Bytes& Optional = {}) {
  return loadoptiontest::LoadOptionBytes(Attributes, Label, NewPathBytes(), Optional);
}

// The text form of NewPathBytes; the two have to change together. It prints the device before the
// function, the other way round from the bytes.
const std::string NewPathText = "PciRoot(0x0)/Pci(0x1F,0x2)/\\EFI\\new\\grubx64.efi";

// Hands out fresh copies of the typical machine below one root. The root also holds the backups
// and other files that must lie outside a variable folder.
class BootEntryEdit : public ::testing::Test {
 protected:
  // Each call makes a new folder, numbered by the counter, so the changes of one case cannot reach
  // the next.
  std::string Machine() {
    std::string Folder = Root_ + "/machine-" + std::to_string(Count_++);
    EXPECT_TRUE(WriteFixture(Folder, TypicalMachine()));
    return Folder;
  }
  std::string Root() const { return Root_; }
  // The root must exist before the test body runs, because some tests write a file into it before
  // they ask for a machine.
  void SetUp() override { std::filesystem::create_directories(Root_); }
  void TearDown() override {
    std::error_code Ignored;
    std::filesystem::remove_all(Root_, Ignored);
  }

 private:
  // The process number keeps test processes that run at the same time out of each other's folders.
  std::string Root_ = ::testing::TempDir() + "boot-edit-" + std::to_string(getpid());
  int Count_ = 0;
};

// One command line and all that it may do. An empty Changes means the folder must come out exactly
// as it went in, which is how refusals are checked.
struct EditCase {
  const char* Name;
  std::vector<std::string> Arguments;  // after boot-entries DIR, DIR standing for the folder
  int ExitStatus;
  std::string Err;  // exact, DIR standing for the folder
  // The files that change: bytes, or nothing when removed. Every other file stays as it was.
  std::map<std::string, std::optional<std::string>> Changes;
};

// Puts the real folder in place of each DIR. The search goes on behind the inserted path; if it
// went on at the same spot, a folder whose own path contains "DIR" would be replaced again and
// again without end.
std::string Replaced(std::string Text, const std::string& Folder) {
  for (size_t At = Text.find("DIR"); At != std::string::npos; At = Text.find("DIR", At)) {
    Text.replace(At, 3, Folder);
    At += Folder.size();
  }
  return Text;
}

TEST_F(BootEntryEdit, EachChangeWritesItsVariablesAndNothingElse) {
  const std::string Order = "BootOrder" + GlobalGuid;
  const std::string Next = "BootNext" + GlobalGuid;
  const std::string New = "Boot0000" + GlobalGuid;
  // Builds the expected file of a list variable, two bytes for each number with the low byte
  // first: {0, 1} is 00 00 01 00 after the attributes. The optional wrapper fits the type of
  // Changes, where an empty one stands for a removed file.
  const auto Numbers = [](const std::string& Name, const std::vector<uint16_t>& List) {
    return std::optional(VariableText(Name, OptionNumbers(List)));
  };
  // The typical BootOrder is 1, 4, 2, 3, 5. A create without --at goes first, --at 2 gives 1, 4,
  // A7, 2, 3, 5, and --at 5 equals the length and so appends, while 6 is refused. Malformed option
  // values such as --order 0001,12 end with status 2, and requests the folder cannot meet, such as
  // a missing entry, with status 1.
  const EditCase Cases[] = {
      {"create from a path's text: the first free number, first in the order",
       {"--create", "--label", "Linux", "--path", NewPathText},
       0,
       "",
       {{New, VariableText("Boot0000", NewOption(1, u"Linux"))},
        {Order, Numbers("BootOrder", {0, 1, 4, 2, 3, 5})}}},
      {"create with a number, a place and a command line",
       {"--create", "--label", "Linux", "--path", NewPathText, "--number", "00a7", "--at", "2",
        "--optional-data", "quiet"},
       0,
       "",
       {{"Boot00A7" + GlobalGuid,
         VariableText("Boot00A7", NewOption(1, u"Linux", Utf16("quiet", true)))},
        {Order, Numbers("BootOrder", {1, 4, 0xA7, 2, 3, 5})}}},
      {"create last",
       {"--create", "--label", "L", "--path", NewPathText, "--at", "5"},
       0,
       "",
       {{New, VariableText("Boot0000", NewOption(1, u"L"))},
        {Order, Numbers("BootOrder", {1, 4, 2, 3, 5, 0})}}},
      {"a driver",
       {"--create", "--driver", "--label", "GOP", "--path", NewPathText},
       0,
       "",
       {{"Driver0000" + GlobalGuid, VariableText("Driver0000", NewOption(1, u"GOP"))},
        {"DriverOrder" + GlobalGuid, Numbers("DriverOrder", {0})}}},
      {"a number in use",
       {"--create", "--label", "L", "--path", NewPathText, "--number", "0001"},
       1,
       "devpath: Boot0001 exists already in DIR\n",
       {}},
      {"a place past the end",
       {"--create", "--label", "L", "--path", NewPathText, "--at", "6"},
       1,
       "devpath: --at 6 is past the end of BootOrder (5 entries; 0 is first)\n",
       {}},
      {"a path that does not read back as typed",
       {"--create", "--label", "L", "--path", "PciRoot(0x0)/Pci(zz,1)"},
       1,
       "devpath: --path: node 1 at character 17: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\"\n",
       {}},
      {"a path with an unknown keyword",
       {"--create", "--label", "L", "--path", "Pcie(0)/\\EFI\\x.efi"},
       1,
       "devpath: --path: node 0 at character 0: unknown node keyword \"Pcie\"\n",
       {}},
      {"a loader that is no file of the partition",
       {"--create", "--label", "L", "--disk", "/dev/null", "--part", "1", "--loader", "EFI/x.efi"},
       2,
       "devpath: --loader names the loader's file as the firmware does, from the partition's "
       "root with \\: \\EFI\\debian\\shimx64.efi\n",
       {}},
      {"a loader whose name the text would split",
       {"--create", "--label", "L", "--disk", "/dev/null", "--part", "1", "--loader",
        "\\EFI\\a,b.efi"},
       1,
       "devpath: --loader: \",\" at character 6 cannot be part of one file name in a path's "
       "text\n",
       {}},
      {"a backup inside the variable folder",
       {"--next", "0004", "--backup", "DIR/BootNext.backup"},
       2,
       "devpath: --backup DIR/BootNext.backup is in the variable folder DIR; put it anywhere "
       "else\n",
       {}},
      {"delete the entry BootNext names: out of the order, BootNext removed, the entry last",
       {"--delete", "0003"},
       0,
       "",
       {{"Boot0003" + GlobalGuid, std::nullopt},
        {Order, Numbers("BootOrder", {1, 4, 2, 5})},
        {Next, std::nullopt}}},
      {"delete the entry the machine started from: done, and said",
       {"--delete", "0001"},
       0,
       "devpath: warning: Boot0001 is BootCurrent, the entry this boot started from\n",
       {{"Boot0001" + GlobalGuid, std::nullopt}, {Order, Numbers("BootOrder", {4, 2, 3, 5})}}},
      {"delete an entry outside the order",
       {"--delete", "0006"},
       0,
       "",
       {{"Boot0006" + GlobalGuid, std::nullopt}}},
      {"delete what is not there", {"--delete", "0042"}, 1, "devpath: no Boot0042 in DIR\n", {}},
      {"order", {"--order", "0005,0001"}, 0, "", {{Order, Numbers("BootOrder", {5, 1})}}},
      {"order naming one twice",
       {"--order", "0005,0001,0005"},
       1,
       "devpath: --order names 0005 twice\n",
       {}},
      {"order naming a missing entry",
       {"--order", "0001,0042"},
       1,
       "devpath: no Boot0042 in DIR\n",
       {}},
      {"order with a malformed number",
       {"--order", "0001,12"},
       2,
       "devpath: --order 12: an option number is four hexadecimal digits, as 0003\n",
       {}},
      {"order with an empty number",
       {"--order", "0001,"},
       2,
       "devpath: --order 0001,: an empty option number; the numbers are four hexadecimal digits "
       "between commas, as 0001,0003\n",
       {}},
      {"next", {"--next", "0004"}, 0, "", {{Next, Numbers("BootNext", {4})}}},
      {"next naming a missing entry", {"--next", "0042"}, 1, "devpath: no Boot0042 in DIR\n", {}},
      {"no next", {"--no-next"}, 0, "", {{Next, std::nullopt}}},
      {"timeout: wait indefinitely",
       {"--timeout", "65535"},
       0,
       "",
       {{"Timeout" + GlobalGuid, VariableText("Timeout", {0xFF, 0xFF})}}},
      {"no timeout", {"--no-timeout"}, 0, "", {{"Timeout" + GlobalGuid, std::nullopt}}},
      {"a timeout past 16 bits",
       {"--timeout", "65536"},
       2,
       "devpath: --timeout: Value 65536 not in range 0 to 65535\nRun 'devpath --help' for the "
       "commands and their options.\n",
       {}},
      {"a negative timeout",
       {"--timeout", "-1"},
       2,
       "devpath: --timeout: Value -1 not in range 0 to 65535\nRun 'devpath --help' for the "
       "commands and their options.\n",
       {}},
      {"deactivate: only the active bit changes",
       {"--deactivate", "0001"},
       0,
       "",
       {{"Boot0001" + GlobalGuid,
         VariableText("Boot0001", loadoptiontest::LoadOptionBytes(0, u"debian",
                                                                  PathBytes(DebianPath), {}))}}},
      {"activate", {"--activate", "0005"}, 0, "", [] {
         Fixture Machine = TypicalMachine();
         // The index rests on the order of files in TypicalMachine.
         std::string Old = AsText(Machine.Files[9].Data);  // Boot0005, inactive
         // Bytes 0 to 3 are the variable's attributes, so byte 4 is the lowest byte of the load
         // option's own attributes. Setting it to 1 turns the active bit on and leaves the rest of
         // the entry as it was.
         Old[4] = '\x01';
         return std::map<std::string, std::optional<std::string>>{
             {"Boot0005" + GlobalGuid, Old}};
       }()},
  };
  for (const EditCase& Case : Cases) {
    const std::string Folder = Machine();
    // The expectation starts from the folder's real contents and takes in only the listed changes,
    // so files that no case mentions are checked too.
    Snapshot Expected = Take(Folder);
    for (const auto& [File, Bytes] : Case.Changes) {
      if (Bytes.has_value()) {
        Expected[File] = *Bytes;
      } else {
        Expected.erase(File);
      }
    }
    std::vector<std::string> Arguments = {"boot-entries", Folder};
    for (const std::string& Argument : Case.Arguments) {
      // Arguments can name the folder as well, as in the case that puts a backup inside it.
      Arguments.push_back(Replaced(Argument, Folder));
    }
    const CommandResult Result = Devpath(Arguments);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Name << "\n" << Result.Err;
    // The comparison is exact for successful cases too: they must be silent on standard error,
    // apart from the warning about deleting BootCurrent.
    EXPECT_EQ(Result.Err, Replaced(Case.Err, Folder)) << Case.Name;
    EXPECT_EQ(Take(Folder), Expected) << Case.Name;
  }
}

// Follows one entry through a dry run, the real create and a delete, all in the same folder, so
// the steps depend on their sequence.
TEST_F(BootEntryEdit, WhatItPrintsWhenItWritesAndOnADryRun) {
  const std::string Folder = Machine();
  const Snapshot Before = Take(Folder);
  const Bytes Option = NewOption(1, u"Linux");
  const CommandResult Dry = Devpath(
      {"boot-entries", Folder, "--create", "--label", "Linux", "--path", NewPathText, "--dry-run"});
  EXPECT_EQ(Dry.ExitStatus, 0) << Dry.Err;
  // A dry run shows each variable in the sequence it would be written, the entry before the order,
  // with its size, its bytes and their meaning. The new order has six numbers of two bytes each,
  // hence 12 bytes of data; the four attribute bytes are not counted.
  EXPECT_EQ(Dry.Out,
            "would write Boot0000" + GlobalGuid +
                ": attributes 0x00000007 (non-volatile, boot-service access, runtime access), " +
                std::to_string(Option.size()) + " bytes of data\n    " + Hex(Option) +
                "\n    Boot0000* \"Linux\" " + NewPathText + "\nwould write BootOrder" +
                GlobalGuid +
                ": attributes 0x00000007 (non-volatile, boot-service access, runtime access), 12 "
                "bytes of data\n    000001000400020003000500\n    BootOrder: "
                "0000,0001,0004,0002,0003,0005\n");
  EXPECT_EQ(Take(Folder), Before);

  const CommandResult Written =
      Devpath({"boot-entries", Folder, "--create", "--label", "Linux", "--path", NewPathText});
  EXPECT_EQ(Written.Out, "wrote Boot0000* \"Linux\" " + NewPathText +
                             "\nwrote BootOrder: 0000,0001,0004,0002,0003,0005\n");
  // A delete goes the other way round from a create: the order stops naming the entry before its
  // file is removed.
  const CommandResult Deleted = Devpath({"boot-entries", Folder, "--delete", "0000"});
  EXPECT_EQ(Deleted.Out, "wrote BootOrder: 0001,0004,0002,0003,0005\nremoved Boot0000\n");
  // Since the create put the entry first and the delete took it out again, the order is back to
  // its old bytes.
  EXPECT_EQ(Take(Folder), Before);
  // An order equal to the present one is recognised and leads to no write at all.
  const CommandResult Same =
      Devpath({"boot-entries", Folder, "--order", "0001,0004,0002,0003,0005"});
  EXPECT_EQ(Same.Out, "nothing to change\n");
}

TEST_F(BootEntryEdit, ABackupPutsBackWhatTheChangeTouched) {
  // The four changes need different repairs: a created entry has to vanish, a deleted one to
  // return, an order to get its old list back and a removed Timeout to reappear.
  const struct {
    const char* Name;
    std::vector<std::string> Change;
  } Changes[] = {
      {"create", {"--create", "--label", "Linux", "--path", NewPathText}},
      {"delete", {"--delete", "0003"}},
      {"order", {"--order", "0002"}},
      {"timeout", {"--no-timeout"}},
  };
  for (const auto& Change : Changes) {
    const std::string Folder = Machine();
    const Snapshot Before = Take(Folder);
    // The backup lies under the root, since one inside the variable folder is refused. Each change
    // has a file name of its own, because an existing backup is not overwritten.
    const std::string Backup = Root() + "/" + Change.Name + ".backup";
    std::vector<std::string> Arguments = {"boot-entries", Folder, "--backup", Backup};
    Arguments.insert(Arguments.end(), Change.Change.begin(), Change.Change.end());
    const CommandResult Changed = Devpath(Arguments);
    ASSERT_EQ(Changed.ExitStatus, 0) << Change.Name << Changed.Err;
    EXPECT_TRUE(Changed.Out.starts_with("backup: " + Backup + "\n")) << Change.Name;
    // Makes sure the change did something; otherwise the comparison after the restore would pass
    // without proving anything.
    EXPECT_NE(Take(Folder), Before) << Change.Name;
    const CommandResult Restored = Devpath({"boot-entries", Folder, "--restore", Backup});
    EXPECT_EQ(Restored.ExitStatus, 0) << Change.Name << Restored.Err;
    // The whole folder is compared, so the restore may neither miss a variable nor leave a new one
    // behind.
    EXPECT_EQ(Take(Folder), Before) << Change.Name;
  }
}

TEST_F(BootEntryEdit, ADamagedBackupIsRefusedWhole) {
  const std::string Header =
      "# devpath boot variable backup; put it back with devpath boot-entries [DIR] --restore "
      "FILE\n";
  // The full file name, as a backup line begins with it.
  const std::string Order = "BootOrder" + GlobalGuid;
  // Each backup's first line is sound and would change BootOrder: a later bad line must keep
  // it from being written.
  const std::string Sound = Order + " 0x00000007 0100\n";
  const struct {
    const char* Name;
    std::string Text;
    std::string Why;
  } Cases[] = {
      {"no header", Sound,
       "not a devpath backup (its first line is not \"" + Header.substr(0, Header.size() - 1) +
           "\")"},
      {"odd hex", Header + Sound + "Timeout" + GlobalGuid + " 0x00000007 050\n",
       "line 3: the value is neither \"absent\" nor attributes 0xXXXXXXXX and hex data"},
      {"short attributes", Header + Sound + "Timeout" + GlobalGuid + " 0x7 0500\n",
       "line 3: the value is neither \"absent\" nor attributes 0xXXXXXXXX and hex data"},
      {"another GUID", Header + Sound + "Boot0001-3cc24e96-22c7-41d8-8863-8e39dcdcc2cf absent\n",
       "line 3: not a boot variable's file name and value"},
      {"a path", Header + Sound + "../x/Boot0001" + GlobalGuid + " absent\n",
       "line 3: not a boot variable's file name and value"},
      {"twice", Header + Sound + Sound, "line 3: BootOrder is listed twice"},
      {"a name no variable has", Header + Sound + "Boot\x1b[2J" + GlobalGuid + " absent\n",
       "line 3: not a boot variable's file name and value"},
      {"a variable no change writes", Header + Sound + "PK" + GlobalGuid + " 0x00000027 00\n",
       "line 3: PK is no variable devpath changes (boot and driver options, their orders, "
       "BootNext, Timeout)"},
      {"the firmware's own BootCurrent", Header + Sound + "BootCurrent" + GlobalGuid + " absent\n",
       "line 3: BootCurrent is no variable devpath changes (boot and driver options, their "
       "orders, BootNext, Timeout)"},
  };
  for (const auto& Case : Cases) {
    const std::string Folder = Machine();
    const Snapshot Before = Take(Folder);
    const std::string Backup = Root() + "/damaged.backup";
    // Each case overwrites the same file. The stream closes at the end of the statement, before
    // the command reads it.
    std::ofstream(Backup, std::ios::binary | std::ios::trunc) << Case.Text;
    const CommandResult Result = Devpath({"boot-entries", Folder, "--restore", Backup});
    EXPECT_EQ(Result.ExitStatus, 1) << Case.Name;
    EXPECT_EQ(Result.Err, "devpath: " + Backup + ": " + Case.Why + "\n") << Case.Name;
    // The sound line would leave BootOrder with entry 1 alone, so an unchanged folder shows that
    // the whole backup is checked before the first write.
    EXPECT_EQ(Take(Folder), Before) << Case.Name;
  }
}

TEST_F(BootEntryEdit, WhatCannotBeKeptOrReadBackIsRefusedBeforeAnyWrite) {
  const std::string Earlier = Root() + "/earlier.backup";
  // Its text is compared again at the end of the test, so both the refusal and the unharmed old
  // file are checked.
  std::ofstream(Earlier, std::ios::binary | std::ios::trunc) << "an earlier backup\n";
  const std::string Megabyte = Root() + "/one-mebibyte";
  // This is 1048576 bytes, the very limit for a whole variable, so the attributes, the label and
  // the path push the entry past it.
  std::ofstream(Megabyte, std::ios::binary | std::ios::trunc) << std::string(size_t{1} << 20, 'x');
  // The attributes, the option's 6 fixed bytes, "x" and its zero in UTF-16, the path, the data.
  const size_t Entry = 4 + 6 + 4 + NewPathBytes().size() + (size_t{1} << 20);
  const struct {
    const char* Name;
    std::vector<std::string> Arguments;
    int ExitStatus;
    std::string Err;
  } Cases[] = {
      {"an entry larger than a variable the listing reads",
       {"--create", "--label", "x", "--path", NewPathText, "--optional-data-file", Megabyte},
       1,
       "devpath: Boot0000 would be " + std::to_string(Entry) +
           " bytes with its attributes, more than the 1048576 a variable can hold\n"},
      {"a backup over an earlier one",
       {"--delete", "0003", "--backup", Earlier},
       1,
       "devpath: cannot write " + Earlier +
           ": it exists already; name a new file; nothing was "
           "changed\n"},
      {"a backup to standard output",
       {"--delete", "0003", "--backup", "-"},
       2,
       "devpath: --backup -: a backup goes to a file, not to standard output\n"},
  };
  for (const auto& Case : Cases) {
    const std::string Folder = Machine();
    const Snapshot Before = Take(Folder);
    std::vector<std::string> Arguments = {"boot-entries", Folder};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    const CommandResult Result = Devpath(Arguments);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Name;
    EXPECT_EQ(Result.Err, Case.Err) << Case.Name;
    // Standard output stays empty as well: no line may claim a backup or a write that did not
    // happen.
    EXPECT_EQ(Result.Out, "") << Case.Name;
    EXPECT_EQ(Take(Folder), Before) << Case.Name;
  }
  EXPECT_EQ(commandtest::ReadFile(Earlier), "an earlier backup\n");
}

// A number the order names with no entry of its own (a firmware left it) is put where --at
// says, and the order does not name it twice.
TEST_F(BootEntryEdit, AGivenNumberTheOrderNamesAlreadyIsNamedOnce) {
  // The old order is 1, 7, 4. The 7 is taken out before the place is counted, which leaves 1, 4,
  // so --at 2 means the end and gives 1, 4, 7. Counted in the old list, 2 would have been the
  // place before the 4.
  const struct {
    const char* Name;
    std::vector<std::string> At;
    std::vector<uint16_t> Order;
  } Cases[] = {
      {"first", {}, {7, 1, 4}},
      {"last", {"--at", "2"}, {1, 4, 7}},
  };
  for (const auto& Case : Cases) {
    const std::string Folder = Machine();
    const std::string Order = std::string(Folder).append("/BootOrder").append(GlobalGuid);
    // Replaces the fixture's BootOrder with one that names 0007. The create below can still claim
    // that number, because no Boot0007 file exists.
    std::ofstream(Order, std::ios::binary | std::ios::trunc)
        << VariableText("BootOrder", OptionNumbers({1, 7, 4}));
    std::vector<std::string> Arguments = {"boot-entries", Folder,      "--create", "--label", "x",
                                          "--path",       NewPathText, "--number", "0007"};
    Arguments.insert(Arguments.end(), Case.At.begin(), Case.At.end());
    const CommandResult Result = Devpath(Arguments);
    EXPECT_EQ(Result.ExitStatus, 0) << Case.Name << Result.Err;
    EXPECT_EQ(commandtest::ReadFile(Order), VariableText("BootOrder", OptionNumbers(Case.Order)))
        << Case.Name;
  }
}

TEST_F(BootEntryEdit, AFolderThatCannotBeListedIsRefused) {
  const std::string Absent = Root() + "/absent";
  // The three changes would remove a variable, write one and delete an entry. They share one
  // message, so the folder is listed before the particular change is looked at.
  for (const std::vector<std::string>& Change :
       {std::vector<std::string>{"--no-timeout"}, {"--next", "0001"}, {"--delete", "0001"}}) {
    std::vector<std::string> Arguments = {"boot-entries", Absent};
    Arguments.insert(Arguments.end(), Change.begin(), Change.end());
    const CommandResult Result = Devpath(Arguments);
    EXPECT_EQ(Result.ExitStatus, 1) << Change[0];
    EXPECT_EQ(Result.Err, "devpath: cannot list " + Absent + ": No such file or directory\n");
  }
  // The failed commands must not have created the folder either.
  EXPECT_FALSE(std::filesystem::exists(Absent));
}

TEST_F(BootEntryEdit, OptionsThatDoNotGoTogetherAreUsageErrors) {
  const std::string Folder = Machine();
  // Each case breaks one rule about which options go together or what a value looks like. The
  // message names the option at fault, so the text has to follow any change to an option's name.
  const struct {
    std::vector<std::string> Arguments;
    std::string Err;
  } Cases[] = {
      {{"--delete", "0001", "--order", "0001"},
       "--delete and --order are two changes; make one at a time"},
      {{"--label", "x"}, "--label goes with --create"},
      {{"--dry-run"}, "--dry-run goes with a change (--create, --delete, --order, ...)"},
      {{"--next", ""}, "--next needs a value; an empty one names nothing"},
      {{"--create", "--label", "x"},
       "--create needs either --path TEXT or --disk DEVICE --part N --loader FILE"},
      {{"--create", "--label", "x", "--disk", "d.img"},
       "--disk needs --part N and --loader \\EFI\\..."},
      {{"--create", "--path", "\\x.efi"}, "--create needs --label TEXT"},
      {{"--create", "--label", "x", "--path", ""},
       "--path needs a value; an empty one names nothing"},
      {{"--create", "--label", "x", "--path", "\\x.efi", "--at", "-1"},
       "--at: Value -1 not in range 0 to 65535"},
      {{"--timeout", "5", "--driver"},
       "--driver goes with --create, --delete, --order, --activate or --deactivate, not "
       "--timeout"},
      {{"--delete", "0001", "--json"},
       "--delete changes variables; --verbose, --json and --entry list them"},
      {{"--delete", "1"}, "--delete 1: an option number is four hexadecimal digits, as 0003"},
  };
  const Snapshot Before = Take(Folder);
  for (const auto& Case : Cases) {
    std::vector<std::string> Arguments = {"boot-entries", Folder};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    const CommandResult Result = Devpath(Arguments);
    EXPECT_EQ(Result.ExitStatus, 2) << Case.Err;
    // Only the first line is compared, so a usage hint may follow it.
    EXPECT_EQ(Result.Err.substr(0, Result.Err.find('\n')), "devpath: " + Case.Err);
  }
  // One snapshot serves all cases, since they share a folder and none of them may write to it.
  EXPECT_EQ(Take(Folder), Before);
}

// ---------------------------------------------------------------------------------------------
// Stores that fail

// A folder store whose Nth change (from 1) fails with Error; with Dead, that change and
// every one after it fail, as when the machine loses power between two writes.
class FailingStore final : public devpath::VariableStore {
 public:
  // Wraps a real folder store, so changes that are let through really reach the disk and the tests
  // can inspect what is left there.
  FailingStore(const std::string& Folder, int FailAt, std::string Error, bool Dead)
      : Inner_(devpath::FolderStore(Folder)),
        FailAt_(FailAt),
        Error_(std::move(Error)),
        Dead_(Dead) {}
  const std::string& Folder() const override { return Inner_->Folder(); }
  bool IsEfivarfs() const override { return false; }
  // Listing and reading go straight through and are not counted, so FailAt refers to changes
  // alone.
  devpath::Converted<std::vector<std::string>> Files() override { return Inner_->Files(); }
  devpath::Converted<std::optional<devpath::StoredVariable>> Read(
      const std::string& File) override {
    return Inner_->Read(File);
  }
  std::string Write(const std::string& File, const devpath::StoredVariable& Variable) override {
    // A refused change never reaches the inner store, so the file stays as it was. The caller gets
    // the error as text.
    return Fails() ? Error_ : Inner_->Write(File, Variable);
  }
  std::string Remove(const std::string& File) override {
    return Fails() ? Error_ : Inner_->Remove(File);
  }

 private:
  // Writes and removals share one count. With FailAt 2 the first change passes and the second
  // fails. The third, which may already be the undoing of the first, passes when Dead is false and
  // fails when it is true.
  bool Fails() {
    ++Changes_;
    return Changes_ == FailAt_ || (Dead_ && Changes_ > FailAt_);
  }
  std::unique_ptr<devpath::VariableStore> Inner_;
  int FailAt_;
  std::string Error_;
  bool Dead_;
  int Changes_ = 0;
};

// The same request as --create --label Linux --path on the command line, for tests that call
// RunBootEdit with a store of their own.
devpath::BootEditOptions CreateOptions() {
  devpath::BootEditOptions Options;
  Options.Create = true;
  Options.Label = "Linux";
  Options.Path = NewPathText;
  return Options;
}

// The number is given as the command line has it, four hexadecimal digits.
devpath::BootEditOptions DeleteOptions(const std::string& Number) {
  devpath::BootEditOptions Options;
  Options.Delete = Number;
  return Options;
}

TEST_F(BootEntryEdit, AFailedWriteTakesBackTheWritesBeforeIt) {
  // FailAt picks the step. A create writes the entry as change 1 and the order as change 2.
  // Deleting 0003 first takes it out of BootOrder and BootNext, so removing its file is change 3,
  // and two changes have to be undone when that fails. The store passes on only the text of the
  // error, to which the message adds a hint in parentheses.
  const struct {
    const char* Name;
    devpath::BootEditOptions Options;
    int FailAt;
    int Errno;
    std::string Err;
  } Cases[] = {
      {"create: the order cannot be written", CreateOptions(), 2, ENOSPC,
       "devpath: cannot write BootOrder in DIR: No space left on device (the firmware's "
       "variable store is full); nothing was changed\n"},
      {"create: the entry cannot be written", CreateOptions(), 1, EIO,
       "devpath: cannot write Boot0000 in DIR: Input/output error (the firmware refused the "
       "variable); nothing was changed\n"},
      {"create, not root", CreateOptions(), 1, EACCES,
       "devpath: cannot write Boot0000 in DIR: Permission denied (changing boot variables needs "
       "root); nothing was changed\n"},
      {"delete: the entry cannot be removed", DeleteOptions("0003"), 3, EROFS,
       "devpath: cannot remove Boot0003 in DIR: Read-only file system (efivarfs is mounted "
       "read-only: mount -o remount,rw /sys/firmware/efi/efivars); nothing was changed\n"},
  };
  for (const auto& Case : Cases) {
    const std::string Folder = Machine();
    const Snapshot Before = Take(Folder);
    // The last argument lets the changes after the failed one succeed, which the undoing needs.
    FailingStore Store(Folder, Case.FailAt, std::strerror(Case.Errno), false);
    const devpath::BootEditOutcome Outcome =
        devpath::RunBootEdit(Store, Case.Options, Root() + "/backups");
    EXPECT_EQ(Outcome.Status, 1) << Case.Name;
    EXPECT_EQ(Outcome.Err, Replaced(Case.Err, Folder)) << Case.Name;
    // The message says that nothing was changed; this holds it to that.
    EXPECT_EQ(Take(Folder), Before) << Case.Name;
  }
}

// Whatever step an interruption stops at, BootOrder and BootNext name only entries that
// exist.
TEST_F(BootEntryEdit, AnInterruptionNeverLeavesTheOrderNamingAMissingEntry) {
  // Steps is the number of changes each edit makes: the entry and the order for a create, the
  // order and the entry for 0001, and BootNext as well for 0003, which it names.
  const struct {
    const char* Name;
    devpath::BootEditOptions Options;
    int Steps;
  } Cases[] = {
      {"create", CreateOptions(), 2},
      {"delete the entry BootNext names", DeleteOptions("0003"), 3},
      {"delete the first entry", DeleteOptions("0001"), 2},
  };
  for (const auto& Case : Cases) {
    // Stopping at 1 means that nothing was written, and stopping at the last step that only the
    // final change is missing, so each point between two changes is tried.
    for (int Stop = 1; Stop <= Case.Steps; ++Stop) {
      const std::string Folder = Machine();
      // With the store dead from this change on, nothing can be taken back. The sequence of the
      // writes alone has to keep the folder sound.
      FailingStore Store(Folder, Stop, "the machine stopped", true);
      const devpath::BootEditOutcome Outcome =
          devpath::RunBootEdit(Store, Case.Options, Root() + "/backups");
      EXPECT_EQ(Outcome.Status, 1) << Case.Name << ", stopped at " << Stop;
      const Snapshot After = Take(Folder);
      for (const std::string Variable : {"BootOrder", "BootNext"}) {
        const auto File = After.find(Variable + GlobalGuid);
        // A variable that is gone names no entry, which is a correct state for BootNext.
        if (File == After.end()) {
          continue;
        }
        // The numbers begin after the four attribute bytes. The bound asks for both bytes of a
        // pair, so a stray last byte is not read as half a number.
        for (size_t Offset = 4; Offset + 1 < File->second.size(); Offset += 2) {
          char Name[16];
          // The high byte is stored second and printed first: 03 00 becomes Boot0003. The casts
          // matter where char is signed, since a byte of 0x80 or more would otherwise be widened
          // to a negative number and print as eight digits.
          std::snprintf(Name, sizeof(Name), "Boot%02X%02X",
                        static_cast<uint8_t>(File->second[Offset + 1]),
                        static_cast<uint8_t>(File->second[Offset]));
          EXPECT_TRUE(After.count(Name + GlobalGuid) != 0)
              << Case.Name << ", stopped at " << Stop << ": " << Variable << " names " << Name;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The efivarfs store and the immutable flag

// Keeps the flag per inode and records every call, as "get", "clear" and "set".
class RecordingFlag final : public devpath::ImmutableFlag {
 public:
  // Lives in the test and not in the flag object, because the store takes ownership of that
  // object. The test can then set failures and read the calls while the store is in use; the state
  // has to outlive the store.
  struct State {
    // Inodes serve as keys because the store hands over an open descriptor and not a path.
    std::set<ino_t> Immutable;
    std::vector<std::string> Calls;
    int FailSet = 0;  // the errno the next Set(true) returns
    // The errno for clearing the flag. As with FailSet, 0 means success, and a value stays in
    // force until the test resets it.
    int FailClear = 0;
  };
  explicit RecordingFlag(State& Shared) : State_(Shared) {}

  int Get(int Descriptor, bool& Immutable) override {
    State_.Calls.push_back("get");
    Immutable = State_.Immutable.count(Inode(Descriptor)) != 0;
    return 0;
  }
  // The call is recorded before a failure is returned, so attempts that fail show up in Calls too.
  // The stored flag changes only on success.
  int Set(int Descriptor, bool Immutable) override {
    State_.Calls.push_back(Immutable ? "set" : "clear");
    if (const int Error = Immutable ? State_.FailSet : State_.FailClear; Error != 0) {
      return Error;
    }
    if (Immutable) {
      State_.Immutable.insert(Inode(Descriptor));
    } else {
      State_.Immutable.erase(Inode(Descriptor));
    }
    return 0;
  }

 private:
  // Identifies the file behind a descriptor; InodeOf gives the same number for a path, which lets
  // a test mark a file before the store opens it.
  static ino_t Inode(int Descriptor) {
    struct stat Status = {};
    fstat(Descriptor, &Status);
    return Status.st_ino;
  }
  State& State_;
};

ino_t InodeOf(const std::string& Path) {
  struct stat Status = {};
  stat(Path.c_str(), &Status);
  return Status.st_ino;
}

TEST_F(BootEntryEdit, TheImmutableFlagIsClearedForTheOneFileAndSetBack) {
  const std::string Folder = Machine();
  const std::string OrderPath = Folder + "/BootOrder" + GlobalGuid;
  RecordingFlag::State Flags;
  // Only BootOrder and Boot0001 start out immutable, so the recorded calls show which files the
  // store treats differently.
  Flags.Immutable = {InodeOf(OrderPath), InodeOf(Folder + "/Boot0001" + GlobalGuid)};
  const std::unique_ptr<devpath::VariableStore> Store =
      devpath::EfivarfsStore(Folder, std::make_unique<RecordingFlag>(Flags));

  // A create writes a new entry (no flag to clear) and the immutable BootOrder.
  const devpath::BootEditOutcome Created =
      devpath::RunBootEdit(*Store, CreateOptions(), Root() + "/backups");
  ASSERT_EQ(Created.Status, 0) << Created.Err;
  // One round of calls for two writes: the flag is looked up for BootOrder, and the entry that did
  // not exist yet adds none.
  EXPECT_EQ(Flags.Calls, (std::vector<std::string>{"get", "clear", "set"}));
  // Whatever file is at the path after the write has to carry the flag again.
  EXPECT_EQ(Flags.Immutable.count(InodeOf(OrderPath)), 1U);
  EXPECT_EQ(commandtest::ReadFile(OrderPath),
            VariableText("BootOrder", OptionNumbers({0, 1, 4, 2, 3, 5})));
  // On efivarfs a create keeps a backup even when none is asked for.
  ASSERT_TRUE(Created.Out.starts_with("backup: " + Root() + "/backups/boot-variables-"))
      << Created.Out;
  // "backup: " is 8 characters long, so the path runs from there to the end of the first line.
  const std::string Backup = Created.Out.substr(8, Created.Out.find('\n') - 8);
  EXPECT_TRUE(std::filesystem::is_regular_file(Backup));

  // A shorter value leaves no tail of the longer one behind.
  Flags.Calls.clear();
  // Restores from the backup the create made by itself, which shows that such a backup is complete
  // and can be read.
  devpath::BootEditOptions Restore;
  Restore.Restore = Backup;
  const devpath::BootEditOutcome Restored =
      devpath::RunBootEdit(*Store, Restore, Root() + "/backups");
  ASSERT_EQ(Restored.Status, 0) << Restored.Err;
  // The file held 16 bytes, attributes and six numbers, and now must hold 14. If the old end
  // stayed, the order would still finish with a second 5.
  EXPECT_EQ(commandtest::ReadFile(OrderPath),
            VariableText("BootOrder", OptionNumbers({1, 4, 2, 3, 5})));
  EXPECT_FALSE(std::filesystem::exists(Folder + "/Boot0000" + GlobalGuid));
  // BootOrder again, then the new entry removed (not immutable: no flag calls but the get).
  EXPECT_EQ(Flags.Calls, (std::vector<std::string>{"get", "clear", "set", "get"}));

  // A delete clears the flag of the entry it removes (nothing to set back: the file is gone),
  // and keeps a backup too.
  Flags.Calls.clear();
  // Boot0001 is one of the immutable entries and BootNext does not name it, so the delete touches
  // just two files: BootOrder, then the entry.
  const devpath::BootEditOutcome Deleted =
      devpath::RunBootEdit(*Store, DeleteOptions("0001"), Root() + "/backups");
  ASSERT_EQ(Deleted.Status, 0) << Deleted.Err;
  EXPECT_TRUE(Deleted.Out.starts_with("backup: " + Root() + "/backups/boot-variables-"))
      << Deleted.Out;
  // The first three calls belong to BootOrder and the last two to the removed entry.
  EXPECT_EQ(Flags.Calls, (std::vector<std::string>{"get", "clear", "set", "get", "clear"}));
  EXPECT_FALSE(std::filesystem::exists(Folder + "/Boot0001" + GlobalGuid));
  // Each backup a file of its own, though two come in the same second from one process.
  EXPECT_NE(Deleted.Out.substr(0, Deleted.Out.find('\n')),
            Created.Out.substr(0, Created.Out.find('\n')));
  // The second backup must not have replaced or removed the first.
  EXPECT_TRUE(std::filesystem::is_regular_file(Backup));

  // The flag set back on a failed write too: here the open for writing fails.
  const std::string Blocked = Folder + "/BootNext" + GlobalGuid;
  std::filesystem::remove(Blocked);
  // A directory under the variable's name can be opened for reading, so the flag can be looked up
  // and cleared, but opening it for writing fails with EISDIR.
  std::filesystem::create_directory(Blocked);
  Flags.Immutable.insert(InodeOf(Blocked));
  Flags.Calls.clear();
  // The value is attributes 7 and the data 01 00. The error returned is that of the failed open,
  // not hidden by setting the flag back.
  EXPECT_EQ(Store->Write("BootNext" + GlobalGuid, {7, {1, 0}}), std::strerror(EISDIR));
  EXPECT_EQ(Flags.Calls, (std::vector<std::string>{"get", "clear", "set"}));
  EXPECT_EQ(Flags.Immutable.count(InodeOf(Blocked)), 1U);
}

TEST_F(BootEntryEdit, AFlagThatCannotChangeIsNamedAndNothingIsWritten) {
  const std::string Folder = Machine();
  const std::string OrderPath = Folder + "/BootOrder" + GlobalGuid;
  const std::string Before = commandtest::ReadFile(OrderPath);
  RecordingFlag::State Flags;
  Flags.Immutable = {InodeOf(OrderPath)};
  // Stands for a process that may not change the flag. The failure comes before the write, so the
  // file must keep its bytes.
  Flags.FailClear = EPERM;
  const std::unique_ptr<devpath::VariableStore> Store =
      devpath::EfivarfsStore(Folder, std::make_unique<RecordingFlag>(Flags));
  EXPECT_EQ(Store->Write("BootOrder" + GlobalGuid, {7, {1, 0}}),
            "cannot clear its immutable flag: Operation not permitted");
  EXPECT_EQ(commandtest::ReadFile(OrderPath), Before);

  // Now clearing works and setting back fails. That is reported with a message of its own, because
  // the variable is left without its protection.
  Flags.FailClear = 0;
  Flags.FailSet = EPERM;
  EXPECT_EQ(Store->Write("BootOrder" + GlobalGuid, {7, {1, 0}}),
            "its immutable flag could not be set back: Operation not permitted");
}

// A write the file system cuts short (here by the file-size limit) is an error, and a file
// it made for a new variable is taken away again.
TEST_F(BootEntryEdit, AWriteCutShortLeavesNoNewFile) {
  const std::string Folder = Machine();
  RecordingFlag::State Flags;
  const std::unique_ptr<devpath::VariableStore> Store =
      devpath::EfivarfsStore(Folder, std::make_unique<RecordingFlag>(Flags));
  rlimit Old = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns to the store, which can then report it.
  const sighandler_t OldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit Small = Old;
  // Only the soft limit is lowered, since a process may raise it back to the hard limit without
  // special rights. Five bytes leave room for the four attribute bytes and one byte of data.
  Small.rlim_cur = 5;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  // The write wants 10 bytes, 4 of attributes and 6 of data, so it is cut in the middle of the
  // value.
  const std::string Error = Store->Write("Boot0042" + GlobalGuid, {7, {1, 0, 0, 0, 0, 0}});
  // The limit holds for the whole process, the test's own output files included, so it is lifted
  // before any expectation can print.
  setrlimit(RLIMIT_FSIZE, &Old);
  signal(SIGXFSZ, OldHandler);
  EXPECT_EQ(Error, "only 5 of 10 bytes were taken");
  // A half-written entry left in the folder would look like a damaged variable to the next
  // listing.
  EXPECT_FALSE(std::filesystem::exists(Folder + "/Boot0042" + GlobalGuid));
}

}  // namespace

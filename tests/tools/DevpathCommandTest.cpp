// The devpath command as a subprocess: what it prints, what it writes and its exit statuses
// (0 success, 1 input that is not a path, text or load option, 2 usage).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"
#include "tests/tools/LoadOptionFixtures.h"

namespace {

using commandtest::CommandResult;
using namespace loadoptiontest;

// Starts the program that the SMMPOSTCODE_DEVPATH macro names, once per call, so runs share
// nothing but the files the tests leave on disk. The macro must be defined before this file is
// compiled. Input is empty unless the case makes the command read standard input with "-".
CommandResult Devpath(const std::vector<std::string>& Arguments, const std::string& Input = "") {
  return commandtest::RunCommand(SMMPOSTCODE_DEVPATH, Arguments, Input);
}

// Built from the whole range, so zero bytes inside Data survive; going through a C string would
// cut a device path at its first 0x00.
std::string TextOf(const Bytes& Data) { return {Data.begin(), Data.end()}; }

// Takes digits two at a time from fixed offsets, so "7fff" gives 0x7f, 0xff. The digits must be
// contiguous: a blank between bytes would shift the pairs after it.
Bytes BytesOfHex(const std::string& Hex) {
  Bytes Data;
  // Written as Index + 1 < size, not Index < size - 1, because size is unsigned and would wrap for
  // an empty text. An odd last digit is dropped without notice, so callers pass an even count.
  for (size_t Index = 0; Index + 1 < Hex.size(); Index += 2) {
    Data.push_back(static_cast<uint8_t>(std::stoul(Hex.substr(Index, 2), nullptr, 16)));
  }
  return Data;
}

// A file in the test's temporary folder, removed afterwards.
class TemporaryFile {
 public:
  // The process id goes in front, so test processes running at the same time don't share a file
  // and the path still ends in Name. The ending matters: the tests expect a name such as
  // Boot0001-8be4df61-... to make the command read an attribute prefix without being told to.
  TemporaryFile(const std::string& Name, const Bytes& Contents)
      : Path_(::testing::TempDir() + std::to_string(getpid()) + "-" + Name) {
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // it; the command started later therefore sees the complete contents. Binary mode and TextOf
    // keep every byte as it is.
    std::ofstream(Path_, std::ios::binary) << TextOf(Contents);
  }
  // The object must outlive the runs that read the path. A file that is already gone is no error
  // for remove.
  ~TemporaryFile() { std::filesystem::remove(Path_); }
  // One object owns the file: with copies, the first one destroyed would delete it while the other
  // still hands out its path.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& Path() const { return Path_; }
  Bytes Bytes() const {
    std::ifstream File(Path_, std::ios::binary);
    // istreambuf_iterator reads unformatted, so bytes that happen to be blanks or line ends are
    // kept, which istream_iterator would skip. A file that can't be opened gives an empty result.
    return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
  }

 private:
  std::string Path_;
};

// Out and Err are only borrowed. Text built at run time has to stay alive until ExpectCases
// returns, either in a named string or as a temporary within the same call.
struct CommandCase {
  const char* Name;
  std::vector<std::string> Arguments;
  int ExitStatus;
  const char* Out;  // the whole standard output
  const char* Err;  // the whole standard error, or its first line for usage errors
};

// Each case gets the same Input, so cases that need different standard input go in separate calls.
// The checks are EXPECT, not ASSERT, so one failing case doesn't hide the results of those after
// it.
void ExpectCases(const std::vector<CommandCase>& Cases, const std::string& Input = "") {
  for (const CommandCase& Case : Cases) {
    const CommandResult Result = Devpath(Case.Arguments, Input);
    // The command's own error text is added to the failure, since it usually says why the status
    // differs.
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Name << "\n" << Result.Err;
    EXPECT_EQ(Result.Out, Case.Out) << Case.Name;
    // Usage errors may print more after the first line, and that remainder isn't compared. The
    // line is cut including its line end; without one, find gives npos, npos + 1 wraps to 0 and
    // the compared text is empty, so the case fails.
    if (Case.ExitStatus == 2) {
      EXPECT_EQ(Result.Err.substr(0, Result.Err.find('\n') + 1), Case.Err) << Case.Name;
    } else {
      EXPECT_EQ(Result.Err, Case.Err) << Case.Name;
    }
  }
}

// The Pci node stores the function before the device, so Pci(0x1F,0x2) ends in 02 1f. Lengths are
// little-endian and count the 4-byte header: 0600 is 6 bytes, 0c00 is 12. The display-form input
// has no end node; its 0x17 (23) bytes carry the string "PCI0", which is printed in place of a
// number.
TEST(DevpathCommand, ConvertsAPciRootPath) {
  ExpectCases({
      {"from-text",
       {"from-text", "PciRoot(0x0)/Pci(0x1F,0x2)"},
       0,
       "02010c00d041030a0000000001010600021f7fff0400\n",
       ""},
      {"to-text",
       {"to-text", "02010c00d041030a0000000001010600021f7fff0400"},
       0,
       "PciRoot(0x0)/Pci(0x1F,0x2)\n",
       ""},
      {"to-text, display form",
       {"to-text", "--display-only", "02021700d041030a000000000000000000504349300000"},
       0,
       "PciRoot(PCI0)\n",
       ""},
  });
}

// A typical boot entry: an NVMe namespace's GPT partition and the loader on it. The hex is
// worked out node by node from the layouts.
TEST(DevpathCommand, ConvertsATypicalBootEntryAndDecodesItsLoadOption) {
  const std::string Text =
      "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
      "HD(1,GPT,B6A1C9E4-3F2D-4E5A-9C8B-7D6E5F4A3B2C,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI";
  // The first three GUID fields are stored little-endian and the rest in written order:
  // B6A1C9E4-3F2D-4E5A becomes e4c9a1b6 2d3f 5a4e, then 9c8b follows unchanged. Node lengths can
  // be checked the same way: the file name has 21 characters, so 22 UTF-16 units with the
  // terminator, 44 bytes plus the 4-byte header, 48 or 0x30.
  const std::string Hex =
      "02010c00d041030a00000000"                          // PciRoot(0x0)
      "01010600001d"                                      // Pci(0x1D,0x0)
      "0317100001000000"                                  // NVMe(0x1,
      "0000000000000000"                                  //   00-00-00-00-00-00-00-00)
      "04012a0001000000"                                  // HD(1,
      "00080000000000000000100000000000"                  //   start 0x800, size 0x100000,
      "e4c9a1b62d3f5a4e9c8b7d6e5f4a3b2c0202"              //   the GUID, GPT, GUID signature)
      "040430005c004500460049005c0042004f004f0054005c00"  // \EFI\BOOT\ and
      "42004f004f0054005800360034002e004500460049000000"  // BOOTX64.EFI
      "7fff0400";
  const TemporaryFile Entry("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                            WithVariablePrefix(LoadOptionBytes(1, u"ubuntu", BytesOfHex(Hex), {})));
  // The first line comes from the 4-byte prefix, the second from the option's own attributes; they
  // are separate values, 7 and 1 here. The partition line repeats what the HD node holds.
  const std::string Decoded =
      "variable attributes: 0x00000007 (non-volatile, boot-service access, runtime access)\n"
      "attributes: 0x00000001 (active, category boot)\n"
      "description: ubuntu\n"
      "device path 1: " +
      Text +
      "\n"
      "partition: 1, GPT signature B6A1C9E4-3F2D-4E5A-9C8B-7D6E5F4A3B2C, start block 0x800, "
      "0x100000 blocks\n"
      "optional data: (none)\n";
  // The temporaries behind these c_str() calls live until the end of the full expression, which
  // includes the whole ExpectCases call. Building the case list in a variable first would leave
  // the pointers dangling.
  ExpectCases({
      {"from-text", {"from-text", Text}, 0, (Hex + "\n").c_str(), ""},
      {"to-text", {"to-text", Hex}, 0, (Text + "\n").c_str(), ""},
      {"load-option", {"load-option", Entry.Path()}, 0, Decoded.c_str(), ""},
  });
}

TEST(DevpathCommand, ConvertsBetweenHexAndText) {
  // A generic node is type, subtype, 2-byte length, data: HardwarePath(0x7,0102) is 01 07 0600
  // 0102. From-text adds the end node 7fff0400 itself, so an empty text gives just that, while
  // to-text accepts a path with or without it. Hex may be split over several arguments and is
  // joined. The node 7f010400 ends one instance, and shows as a comma instead of a slash.
  ExpectCases({
      {"from-text",
       {"from-text", "HardwarePath(0x7,0102)/Msg(0xEE,AB)"},
       0,
       "01070600010203ee0500ab7fff0400\n",
       ""},
      {"from-text of an empty text", {"from-text", ""}, 0, "7fff0400\n", ""},
      {"from-text of a file path, which has no keyword",
       {"from-text", "boot.efi"},
       0,
       "04041600"
       "62006f006f0074002e00650066006900"
       "0000"
       "7fff0400\n",
       ""},
      {"to-text of a file path",
       {"to-text", "04041600 62006f006f0074002e00650066006900 0000"},
       0,
       "boot.efi\n",
       ""},
      {"to-text with blanks, both cases, no end node",
       {"to-text", "01 07 06 00", "0102 03eE0500Ab"},
       0,
       "HardwarePath(0x7,0102)/Msg(0xEE,AB)\n",
       ""},
      {"to-text with the end node and flags",
       {"to-text", "--display-only", "--shortcuts", "010706000102 7fff0400"},
       0,
       "HardwarePath(0x7,0102)\n",
       ""},
      {"to-text of two instances",
       {"to-text", "0107060001027f01040003ee0500ab7fff0400"},
       0,
       "HardwarePath(0x7,0102),Msg(0xEE,AB)\n",
       ""},
  });
}

TEST(DevpathCommand, ReadsRawBytesFromAFileOrStandardInput) {
  // The same bytes go through both routes, first by file name and then by "-", and must give the
  // same text.
  const Bytes Path = Concatenate({HardwareNode, MessagingNode, End});
  const TemporaryFile File("path.bin", Path);
  ExpectCases({{"--file",
                {"to-text", "--file", File.Path()},
                0,
                "HardwarePath(0x7,0102)/Msg(0xEE,AB)\n",
                ""}});
  ExpectCases(
      {{"--file -", {"to-text", "--file", "-"}, 0, "HardwarePath(0x7,0102)/Msg(0xEE,AB)\n", ""}},
      TextOf(Path));
}

TEST(DevpathCommand, FromTextOutWritesTheRawBytesOnly) {
  // Not a TemporaryFile, since that would create the file beforehand, and here the command has to
  // create it. The test removes it by hand below.
  const std::string Out = ::testing::TempDir() + std::to_string(getpid()) + "-out.bin";
  const CommandResult Result = Devpath({"from-text", "Msg(0xEE,AB)", "--out", Out});
  EXPECT_EQ(Result.ExitStatus, 0) << Result.Err;
  // With --out the result goes to the file alone, so nothing may appear on standard output.
  EXPECT_EQ(Result.Out, "");
  // Exactly 9 bytes, the 5-byte Msg node and the 4-byte end node, with neither hex digits nor a
  // line end.
  EXPECT_EQ(commandtest::ReadFile(Out), TextOf(Concatenate({MessagingNode, End})));

  // A refused text leaves an existing file as it was.
  const CommandResult Refused = Devpath({"from-text", "Nope(1)", "--out", Out});
  // An unknown keyword is bad input, so the status is 1 and not the 2 of a usage error.
  EXPECT_EQ(Refused.ExitStatus, 1);
  EXPECT_EQ(commandtest::ReadFile(Out), TextOf(Concatenate({MessagingNode, End})));
  std::filesystem::remove(Out);

  // The text itself is valid, so only the missing folder can make this run fail.
  const CommandResult Unwritable =
      Devpath({"from-text", "Msg(0xEE,AB)", "--out", "/nonexistent-folder/out.bin"});
  EXPECT_EQ(Unwritable.ExitStatus, 1);
  EXPECT_EQ(Unwritable.Err,
            "devpath: cannot write /nonexistent-folder/out.bin: No such file or directory\n");
}

TEST(DevpathCommand, InputThatIsNoPathExitsWithOneAndOneLine) {
  // Positions count from 0, and in hex text they include blanks: the g of "01 0g" is character 4.
  // In "010706000102 03ee0600ab" the first node takes 6 bytes, so node 1 starts at byte 6, claims
  // 6 and has 5. "HardwarePath(1,2)/" is 18 characters long, which puts Pcie at 18. The long file
  // path needs (32765 + 1) * 2 + 4 = 65536 bytes, one more than a 16-bit Length can hold; 32764
  // characters would fit.
  ExpectCases({
      {"odd digit count",
       {"to-text", "010"},
       1,
       "",
       "devpath: the hex text has an odd number of digits (3): the last, at character 2, has no "
       "pair\n"},
      {"not hex",
       {"to-text", "01 0g"},
       1,
       "",
       "devpath: not a hexadecimal digit: 'g' at character 4 of the hex text\n"},
      {"Length below 4",
       {"to-text", "01070300"},
       1,
       "",
       "devpath: node 0 at byte 0: Length 3 is below 4\n"},
      {"Length past the end",
       {"to-text", "010706000102 03ee0600ab"},
       1,
       "",
       "devpath: node 1 at byte 6: Length 6 runs past the end (5 bytes left)\n"},
      {"unknown keyword",
       {"from-text", "HardwarePath(1,2)/Pcie(1)"},
       1,
       "",
       "devpath: node 1 at character 18: unknown node keyword \"Pcie\"\n"},
      {"file path too long for a node",
       {"from-text", std::string(32765, 'p')},
       1,
       "",
       "devpath: node 0 at character 0: file path made no node (too long for a node, or out of "
       "memory)\n"},
      {"missing file",
       {"to-text", "--file", "/nonexistent-file"},
       1,
       "",
       "devpath: cannot read /nonexistent-file: No such file or directory\n"},
      {"a directory",
       {"load-option", "/"},
       1,
       "",
       "devpath: /: is a directory, not a regular file\n"},
  });
}

TEST(DevpathCommand, LoadOptionsPrintTheirFieldsBareOrFromEfivarfs) {
  // The layout is what the offsets in the messages below rest on: attributes at byte 0,
  // FilePathListLength at 4, description at 6. "Linux" with its terminator takes 12 bytes, so the
  // path list starts at byte 18 and is 25 bytes long; with 2 bytes of optional data the option has
  // 45.
  const Bytes Option = LoadOptionBytes(
      1, u"Linux", Concatenate({HardwareNode, MessagingNode, EndInstance, HardwareNode, End}),
      {0x01, 0xAB});
  const char* Printed =
      "attributes: 0x00000001 (active, category boot)\n"
      "description: Linux\n"
      "device path 1: HardwarePath(0x7,0102)/Msg(0xEE,AB)\n"
      "device path 2: HardwarePath(0x7,0102)\n"
      "optional data: 01ab\n";
  const std::string PrefixedOut =
      std::string(
          "variable attributes: 0x00000007 (non-volatile, boot-service access, runtime access)\n") +
      Printed;
  const TemporaryFile Bare("option.bin", Option);
  const TemporaryFile Variable("Boot0003-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                               WithVariablePrefix(Option));
  const TemporaryFile Copied("boot3.var", WithVariablePrefix(Option));
  const TemporaryFile Damaged("Boot0004-8be4df61-93ca-11d2-aa0d-00e098032b8c", Option);
  // A bare option whose FilePathListLength (0xFFFF) runs past the end; its first 4 bytes
  // taken as a prefix would leave an option that decodes, a wrong one.
  const TemporaryFile Overrun(
      "overrun.bin",
      Concatenate(
          {LoadOptionBytes(7, u"A", Concatenate({HardwareNode, End}), {}, 0xFFFF), {0x00, 0x00}}));
  // Read as bare, the prefix 07 00 00 00 is taken for the attributes and the real attributes 01 00
  // 00 00 for what follows: FilePathListLength 1, then an empty description. That puts a one-byte
  // list at byte 8, too short for a node header. The command refuses and names the option that
  // would work, without switching by itself.
  const std::string CopiedRefused =
      "devpath: " + Copied.Path() +
      ": the device path at byte 8: node 0 at byte 8: 1 byte left, too few for a node header; "
      "read after a 4-byte attribute prefix, as efivarfs shows a variable, it decodes: devpath "
      "load-option --efivarfs FILE\n";
  const std::string DamagedRefused =
      "devpath: " + Damaged.Path() +
      ": FilePathListLength 105 at byte 8 runs past the end (27 bytes left at byte 18); read as "
      "a bare load option it decodes: devpath load-option --bare FILE\n";
  // "A" with its terminator ends at byte 10, where 10 bytes of path and the 2 extra zeros are
  // left. Those zeros are what makes the misreading possible: shifted by 4 bytes, the path length
  // becomes 0 and the path's bytes become a description, which the zeros terminate. No hint about
  // --efivarfs may be printed here.
  const std::string OverrunRefused =
      "devpath: " + Overrun.Path() +
      ": FilePathListLength 65535 at byte 4 runs past the end (12 bytes left at byte 10)\n";
  ExpectCases({
      {"bare", {"load-option", Bare.Path()}, 0, Printed, ""},
      {"efivarfs name", {"load-option", Variable.Path()}, 0, PrefixedOut.c_str(), ""},
      // One reading only: a prefixed copy under another name is damaged as a bare option.
      {"prefixed, any name", {"load-option", Copied.Path()}, 1, "", CopiedRefused.c_str()},
      {"prefixed, --efivarfs",
       {"load-option", "--efivarfs", Copied.Path()},
       0,
       PrefixedOut.c_str(),
       ""},
      {"efivarfs name, --bare", {"load-option", "--bare", Damaged.Path()}, 0, Printed, ""},
      {"bare and damaged", {"load-option", Overrun.Path()}, 1, "", OverrunRefused.c_str()},
  });
  // Standard input has no file name, so the message says "standard input" where the path would
  // stand.
  ExpectCases({{"bare and damaged, from standard input",
                {"load-option", "-"},
                1,
                "",
                "devpath: standard input: FilePathListLength 65535 at byte 4 runs past the end (12 "
                "bytes left at byte 10)\n"}},
              TextOf(Overrun.Bytes()));
  // Without a name to go by, the prefix on standard input has to be announced with --efivarfs.
  ExpectCases({{"standard input, --efivarfs",
                {"load-option", "--efivarfs", "-"},
                0,
                PrefixedOut.c_str(),
                ""}},
              TextOf(WithVariablePrefix(Option)));
  // Named as a variable but without the prefix: its first 4 bytes are taken as the prefix
  // (attributes 1, FilePathListLength 0x69 from "Linux"), and the rest is damaged.
  const CommandResult Result = Devpath({"load-option", Damaged.Path()});
  EXPECT_EQ(Result.ExitStatus, 1);
  EXPECT_EQ(Result.Out, "");
  // Shifted by 4 bytes, the length field at byte 8 falls on the "i" of "Linux", 0x69 or 105. The
  // description is then "nux", ending at byte 18, and 45 - 18 leaves 27 bytes.
  EXPECT_EQ(Result.Err, DamagedRefused);
}

// A list of two device paths and a tail, as text and as JSON.
TEST(DevpathCommand, LoadOptionsShowEveryPackedDevicePath) {
  // The instance end splits one list entry into two paths, while a full end node starts the next
  // entry. So the first two paths share entry 1 and the Msg path is entry 2. The list starts at
  // byte 10 and its nodes take 6 + 4 + 6 + 4 + 5 + 4 = 29 bytes, which puts the tail at byte 39; 3
  // bytes can't hold a node header and are shown as they are.
  const TemporaryFile Packed("packed.bin", LoadOptionBytes(1, u"A",
                                                           Concatenate({HardwareNode,
                                                                        EndInstance,
                                                                        HardwareNode,
                                                                        End,
                                                                        MessagingNode,
                                                                        End,
                                                                        {0xAA, 0xBB, 0xCC}}),
                                                           {}));
  ExpectCases({
      {"text",
       {"load-option", Packed.Path()},
       0,
       "attributes: 0x00000001 (active, category boot)\n"
       "description: A\n"
       "device path 1: HardwarePath(0x7,0102)\n"
       "device path 2: HardwarePath(0x7,0102)\n"
       "device path 3 (list entry 2): Msg(0xEE,AB)\n"
       "after the device paths: 3 bytes at byte 39: aabbcc\n"
       "optional data: (none)\n",
       ""},
  });
  const CommandResult Json = Devpath({"load-option", "--json", Packed.Path()});
  EXPECT_EQ(Json.ExitStatus, 0) << Json.Err;
  // Only this fragment is compared, so other JSON fields may change freely, but key order and
  // spacing within it may not. "list" counts from 0, unlike the text form: list 1 here is "list
  // entry 2" there. "partition" is null because these paths have no HD node.
  EXPECT_NE(Json.Out.find("\"devicePaths\":[{\"text\":\"HardwarePath(0x7,0102)\",\"hex\":"
                          "\"010706000102\",\"partition\":null,\"list\":0},{\"text\":"
                          "\"HardwarePath(0x7,0102)\",\"hex\":\"010706000102\",\"partition\":"
                          "null,\"list\":0},{\"text\":\"Msg(0xEE,AB)\",\"hex\":\"03ee0500ab\","
                          "\"partition\":null,\"list\":1}],\"pathListTail\":\"aabbcc\""),
            std::string::npos)
      << Json.Out;
}

TEST(DevpathCommand, UsageErrorsExitWithTwo) {
  // Some cases also name files or folders that needn't exist, "x" and /nonexistent-folder. Status
  // 2 shows that the arguments are judged first; a failed read would give 1.
  ExpectCases({
      {"no command",
       {},
       2,
       "",
       "devpath: a command is required: to-text, from-text, load-option, boot-entries\n"},
      {"unknown command",
       {"frobnicate"},
       2,
       "",
       "devpath: unknown command \"frobnicate\"; the commands are to-text, from-text, "
       "load-option, boot-entries\n"},
      {"unknown option",
       {"to-text", "--bogus", "01"},
       2,
       "",
       "devpath: The following argument was not expected: --bogus\n"},
      {"to-text without bytes",
       {"to-text"},
       2,
       "",
       "devpath: to-text needs the path's bytes in hex, - or --file FILE\n"},
      {"both hex and a file",
       {"to-text", "--file", "x", "0102"},
       2,
       "",
       "devpath: --file excludes HEX\n"},
      {"from-text without text",
       {"from-text"},
       2,
       "",
       "devpath: from-text needs the path text, - or --file FILE\n"},
      {"load-option without file", {"load-option"}, 2, "", "devpath: FILE is required\n"},
      // Not every entry listed as if none were named.
      {"an empty entry name",
       {"boot-entries", "/nonexistent-folder", "--entry", ""},
       2,
       "",
       "devpath: --entry: an empty name names no entry\n"},
  });
}

// Text from outside echoed in a message (a node keyword, a file name, a hex character, a
// command name) comes out escaped: one line of printable ASCII, whatever it held.
TEST(DevpathCommand, MessagesEscapeWhatTheyEcho) {
  // Separate from CommandCase because only a fragment of the message is checked, and the status
  // just has to be nonzero: bad input and usage errors are mixed here.
  struct EchoCase {
    const char* Name;
    std::vector<std::string> Arguments;
    const char* Escaped;  // what the message must show of the echoed text
  };
  const EchoCase Cases[] = {
      {"escape sequence, bell and line end in a keyword",
       {"from-text", "HardwarePath(1,2)/Pc\x1B]0;t\x07\nie(1)"},
       "\"Pc\\x1B]0;t\\x07\\x0Aie\""},
      {"an 8-bit CSI in a keyword", {"from-text", "Pc\xC2\x9Bie(1)"}, "\"Pc\\u009Bie\""},
      {"a right-to-left override in a keyword",
       {"from-text", "Pc\xE2\x80\xAEie(1)"},
       "\"Pc\\u202Eie\""},
      {"a file name",
       {"load-option", "/nonexistent\x1B]0;t\x07"},
       "cannot read /nonexistent\\x1B]0;t\\x07: No such file or directory"},
      {"a file name that is not UTF-8",
       {"to-text", "--file", "/nonexistent\xFF\xC2"},
       "cannot read /nonexistent\\xFF\\xC2: No such file or directory"},
      {"an --out name",
       {"from-text", "Pci(1,2)", "--out", "/nonexistent\x1B[2J/out"},
       "cannot write /nonexistent\\x1B[2J/out: No such file or directory"},
      {"a hex character", {"to-text", "01\x1B[2J"}, "'\\x1B' at character 2"},
      {"a command name", {"bogus\x1B[2J"}, "\"bogus\\x1B[2J\""},
  };
  for (const EchoCase& Case : Cases) {
    const CommandResult Result = Devpath(Case.Arguments);
    EXPECT_NE(Result.ExitStatus, 0) << Case.Name;
    // A line end echoed unescaped would cut Line short here, and the search for the escaped text
    // below would then fail.
    const std::string Line = Result.Err.substr(0, Result.Err.find('\n'));
    EXPECT_NE(Line.find(Case.Escaped), std::string::npos) << Case.Name << "\n" << Line;
    for (const char Byte : Line) {
      // Bytes from 0x80 up fail whether char is signed or not: signed, they are negative and below
      // 0x20; unsigned, they are above 0x7E. The cast makes the failure show the byte's value, not
      // the raw character.
      EXPECT_TRUE(Byte >= 0x20 && Byte < 0x7F)
          << Case.Name << ": byte " << int{static_cast<unsigned char>(Byte)};
    }
  }
}

TEST(DevpathCommand, UnknownCommandsVersionPlaceholdersAndGrammar) {
  const TemporaryFile ShortPathList(
      "short-list.bin", LoadOptionBytes(1, u"A", {0x01}, {}, 40));  // 1 byte where 40 belong
  ExpectCases({
      {"one byte left",
       {"to-text", "01"},
       1,
       "",
       "devpath: node 0 at byte 0: 1 byte left, too few for a node header\n"},
      {"three bytes left",
       {"to-text", "010706"},
       1,
       "",
       "devpath: node 0 at byte 0: 3 bytes left, too few for a node header\n"},
      {"--version", {"--version"}, 0, "devpath 1.2\n", ""},
  });
  const CommandResult Short = Devpath({"load-option", ShortPathList.Path()});
  // The singular "1 byte" is the point, as in the "one byte left" case above, against "3 bytes"
  // for three.
  EXPECT_NE(Short.Err.find("(1 byte left at byte"), std::string::npos) << Short.Err;

  const CommandResult Help = Devpath({"--help"});
  EXPECT_NE(Help.Out.find("Examples:"), std::string::npos);
  struct HelpCase {
    const char* Command;
    std::vector<std::string> Placeholders;
  };
  // Each command's help must show its arguments under these placeholder names.
  const HelpCase Helps[] = {
      {"to-text", {"--file FILE", "HEX"}},
      {"from-text", {"--file FILE", "--out FILE", "TEXT"}},
      {"load-option", {"FILE"}},
      {"boot-entries", {"DIR"}},
  };
  for (const HelpCase& Case : Helps) {
    const CommandResult Own = Devpath({Case.Command, "--help"});
    EXPECT_EQ(Own.ExitStatus, 0) << Case.Command;
    // The examples belong to the general help alone, which the check above finds them in.
    EXPECT_EQ(Own.Out.find("Examples:"), std::string::npos) << Case.Command << " repeats them";
    for (const std::string& Placeholder : Case.Placeholders) {
      EXPECT_NE(Own.Out.find(Placeholder), std::string::npos) << Case.Command << Placeholder;
    }
    // Looks for a placeholder followed by the generic word TEXT. The word alone can't be banned,
    // because it is the proper placeholder of from-text.
    for (const char* Generic : {"FILE TEXT", "HEX TEXT", "DIR TEXT", "--out TEXT"}) {
      EXPECT_EQ(Own.Out.find(Generic), std::string::npos) << Case.Command << ": " << Generic;
    }
  }
}

TEST(DevpathCommand, HelpDocumentsEveryCommandAndTheExitStatuses) {
  const CommandResult Help = Devpath({"--help"});
  EXPECT_EQ(Help.ExitStatus, 0);
  // Searches for words, not whole sentences, so the help can be reworded as long as the commands,
  // the exit statuses and efivarfs stay mentioned.
  for (const char* Word : {"to-text", "from-text", "load-option", "Exit status", "efivarfs"}) {
    EXPECT_NE(Help.Out.find(Word), std::string::npos) << Word;
  }
  const CommandResult ToTextHelp = Devpath({"to-text", "--help"});
  EXPECT_EQ(ToTextHelp.ExitStatus, 0);
  for (const char* Word : {"--display-only", "--shortcuts", "--file", "HEX"}) {
    EXPECT_NE(ToTextHelp.Out.find(Word), std::string::npos) << Word;
  }
}

}  // namespace

// The devpath command against the inputs and outputs a shell can hand it: devices, FIFOs,
// endless pipes, oversized files, standard input, unwritable and odd output targets, a full
// standard output and a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/DevpathPlumbing.h"
#include "tests/tools/LoadOptionFixtures.h"

namespace {

using commandtest::CommandResult;
using namespace devpathplumbing;
using namespace loadoptiontest;

// The input limits as --help states them.
constexpr size_t PathLimit = size_t{16} << 20;
// 1 << 20 is 1048576 and 16 << 20 is 16777216. The first test's expected messages spell both
// numbers out, so a changed limit has to be changed there too.
constexpr size_t LoadOptionLimit = size_t{1} << 20;

// The length comes from the iterators, not from a terminating zero, so the zero bytes inside
// device path nodes stay in the string.
std::string TextOf(const Bytes& Data) { return {Data.begin(), Data.end()}; }

// Builds the blocks fed to the endless pipes: "00" 2048 times is 4096 characters, and the
// 14-character "Pci(0x1F,0x2)/" 300 times is 4200. A Count of 0 gives an empty string.
std::string Repeated(const std::string& Text, size_t Count) {
  std::string All;
  for (size_t Index = 0; Index < Count; ++Index) {
    All += Text;
  }
  return All;
}

// A folder of its own for each test, removed afterwards.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders, and
    // the test's name does the same for tests within one process.
    Folder_ = ::testing::TempDir() + "devpath-streams-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // An earlier run that was killed may have left a folder under a reused process id. Its files
    // would show up in Entries() and make mkfifo fail. A folder that does not exist is no error
    // here.
    std::filesystem::remove_all(Folder_);
    std::filesystem::create_directories(Folder_);
  }
  // Runs after a failed ASSERT as well, so a test that stops early still leaves nothing behind. A
  // symbolic link in the folder is removed itself, not followed.
  void TearDown() override { std::filesystem::remove_all(Folder_); }
  std::string PathOf(const std::string& Name) const { return Folder_ + "/" + Name; }
  std::string Write(const std::string& Name, const std::string& Contents) const {
    // The stream is a temporary, closed at the end of this statement, so the contents are in the
    // file before its path is handed to a command. Binary mode and the string's own length keep
    // NUL characters and line ends as given.
    std::ofstream(PathOf(Name), std::ios::binary) << Contents;
    return PathOf(Name);
  }
  // A file of Size zero bytes that takes no disk space.
  std::string Sparse(const std::string& Name, size_t Size) const {
    std::string Path = Write(Name, "");
    // Growing an empty file leaves a hole that reads back as zeros, so the 16 MiB inputs cost
    // neither disk space nor time to write.
    std::filesystem::resize_file(Path, Size);
    return Path;
  }
  // A directory is listed in no particular order. Sorting by bytes lets a test compare the whole
  // folder with a fixed list, which also has to be in that order ("link" before "linked.bin").
  std::vector<std::string> Entries() const {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder_)) {
      Names.push_back(Entry.path().filename().string());
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  }

 private:
  std::string Folder_;
};

// One run of the command and all that is expected of it. Out and Err are compared whole, so a
// refused case with an empty Out also shows that nothing was printed before the refusal.
struct StreamCase {
  const char* Name;
  std::vector<std::string> Arguments;
  Input In;
  int ExitStatus;
  std::string Out;
  std::string Err;
};

// Uses EXPECT throughout, so one failing case does not hide those after it, and each message
// carries the case's name. The signal is checked first because a run ended by one has no
// meaningful exit status.
void ExpectRuns(const std::vector<StreamCase>& Cases) {
  for (const StreamCase& Case : Cases) {
    const CommandResult Result = RunWired(Case.Arguments, Case.In);
    EXPECT_EQ(Result.Signal, 0) << Case.Name << " (a signal: it blocked or read forever)";
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Name << "\n" << Result.Err;
    EXPECT_EQ(Result.Out, Case.Out) << Case.Name;
    EXPECT_EQ(Result.Err, Case.Err) << Case.Name;
  }
}

using DevpathInput = Scratch;

TEST_F(DevpathInput, EveryInputIsBoundedAndOnlyRegularFilesAreNamed) {
  // Nobody ever opens this FIFO for writing. An ordinary open for reading would wait for a writer
  // forever, so the FIFO cases pass only if the command finds out the type without waiting.
  const std::string Fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  // The pair one byte over and exactly at the limit pins the comparison: 16777217 bytes are
  // refused for their size, while 16777216 are accepted and fail later in the decoder, on a node
  // whose Length is 0.
  const std::string OverPath = Sparse("over-path.bin", PathLimit + 1);
  const std::string AtPath = Sparse("at-path.bin", PathLimit);
  const std::string OverOption = Sparse("over-option.bin", LoadOptionLimit + 1);
  const std::string TooLargePath = ": more than 16777216 bytes, too large for a device path\n";
  const std::string TooLargeOption = ": more than 1048576 bytes, too large for a load option\n";
  const std::string Zero(4096, '\0');
  // Named devices, FIFOs and directories are refused by type. /proc/self/mem shows itself as a
  // regular file, so it gets past that check and fails in the read, as nothing is mapped at
  // address 0. Standard input may rightly be a pipe, so there the byte count has to stop the
  // endless cases. The finite pipe rounds up to whole blocks: 16777217 bytes in blocks of 4096
  // take 4097 blocks.
  ExpectRuns({
      {"a device",
       {"to-text", "--file", "/dev/zero"},
       {},
       1,
       "",
       "devpath: /dev/zero: is a device, not a regular file\n"},
      {"a random device",
       {"to-text", "--file", "/dev/urandom"},
       {},
       1,
       "",
       "devpath: /dev/urandom: is a device, not a regular file\n"},
      {"load-option of a device",
       {"load-option", "/dev/zero"},
       {},
       1,
       "",
       "devpath: /dev/zero: is a device, not a regular file\n"},
      {"a FIFO",
       {"to-text", "--file", Fifo},
       {},
       1,
       "",
       "devpath: " + Fifo + ": is a FIFO, not a regular file\n"},
      {"load-option of a FIFO",
       {"load-option", Fifo},
       {},
       1,
       "",
       "devpath: " + Fifo + ": is a FIFO, not a regular file\n"},
      {"from-text of a FIFO",
       {"from-text", "--file", Fifo},
       {},
       1,
       "",
       "devpath: " + Fifo + ": is a FIFO, not a regular file\n"},
      {"a directory",
       {"load-option", "/"},
       {},
       1,
       "",
       "devpath: /: is a directory, not a regular file\n"},
      {"/proc/self/mem",
       {"to-text", "--file", "/proc/self/mem"},
       {},
       1,
       "",
       "devpath: cannot read /proc/self/mem: Input/output error\n"},
      {"endless zeros on standard input",
       {"to-text", "--file", "-"},
       EndlessPipe(Zero),
       1,
       "",
       "devpath: standard input" + TooLargePath},
      {"endless zeros to load-option",
       {"load-option", "-"},
       EndlessPipe(Zero),
       1,
       "",
       "devpath: standard input" + TooLargeOption},
      {"endless hex text",
       {"to-text", "-"},
       EndlessPipe(Repeated("00", 2048)),
       1,
       "",
       "devpath: standard input: more than 16777216 bytes, too large for a device path's hex "
       "text\n"},
      {"endless path text",
       {"from-text", "-"},
       EndlessPipe(Repeated("Pci(0x1F,0x2)/", 300)),
       1,
       "",
       "devpath: standard input: more than 16777216 bytes, too large for a device path text\n"},
      {"a file one byte over",
       {"to-text", "--file", OverPath},
       {},
       1,
       "",
       "devpath: " + OverPath + TooLargePath},
      {"the same bytes on standard input",
       {"to-text", "--file", "-"},
       FromFile(OverPath),
       1,
       "",
       "devpath: standard input" + TooLargePath},
      {"the same bytes through a pipe",
       {"to-text", "--file", "-"},
       FromPipe(Zero, (PathLimit + 1 + Zero.size() - 1) / Zero.size()),
       1,
       "",
       "devpath: standard input" + TooLargePath},
      // At the limit the bytes are read and reach the decoder, which refuses them.
      {"a file at the limit",
       {"to-text", "--file", AtPath},
       {},
       1,
       "",
       "devpath: node 0 at byte 0: Length 0 is below 4\n"},
      {"a load option one byte over",
       {"load-option", OverOption},
       {},
       1,
       "",
       "devpath: " + OverOption + TooLargeOption},
  });
}

TEST_F(DevpathInput, TextsAndHexComeFromFilesAndStandardInput) {
  // Two nodes and the end node. Bytes 2 and 3 of a node are its length, low byte first: 0c00 is 12
  // bytes for PciRoot, 0600 is 6 for Pci, whose last two bytes are function 02 and device 1f.
  // from-text adds the closing 7fff0400 itself, and to-text also takes hex without it.
  const std::string Hex = "02010c00d041030a0000000001010600021f7fff0400";
  const std::string Text = "PciRoot(0x0)/Pci(0x1F,0x2)";
  // 100,000 nodes: a text of 1.4 MB, more than a shell passes as one argument.
  std::string Long = "Pci(0x1F,0x2)";
  std::string LongHex = "01010600021f";
  // Starts at 1 because both strings already hold the first node, so 99,999 rounds make 100,000
  // nodes. The text grows to 13 + 99,999 * 14 = 1,399,999 characters.
  for (int Node = 1; Node < 100000; ++Node) {
    Long += "/Pci(0x1F,0x2)";
    LongHex += "01010600021f";
  }
  // One end node closes the whole path. It has no counterpart in Long, since the text form does
  // not show it.
  LongHex += "7fff0400";
  const std::string TextFile = Write("path.txt", Text + "\n");
  const std::string LongFile = Write("long.txt", Long);
  // A NUL would end the text the codec reads: what follows it would be dropped unseen.
  const std::string WithNul("Pci(1,2)\0/Pci(3,4)", 18);
  // WithNul is built with an explicit length, as a plain literal would stop at the NUL: 8
  // characters, the NUL and 9 more make 18.
  const std::string NulFile = Write("nul.txt", WithNul);
  // Characters count from 0: "Pci(1,2)" takes 0 to 7, which puts the NUL at 8.
  const std::string NulRefused =
      "devpath: a NUL character at character 8: a path text holds none\n";
  // Exit status 2 with the hint to --help marks a wrong command line, 1 an input that was read and
  // refused. Positions in hex text count line ends too: in "0102\n0g" the line end is character 4
  // and the 'g' character 6.
  ExpectRuns({
      {"a NUL in a file", {"from-text", "--file", NulFile}, {}, 1, "", NulRefused},
      {"a NUL on standard input", {"from-text", "-"}, FromPipe(WithNul, 1), 1, "", NulRefused},
      {"from-text --file, its line end dropped",
       {"from-text", "--file", TextFile},
       {},
       0,
       Hex + "\n",
       ""},
      {"from-text -", {"from-text", "-"}, FromPipe(Text + "\r\n", 1), 0, Hex + "\n", ""},
      {"from-text --file -", {"from-text", "--file", "-"}, FromPipe(Text, 1), 0, Hex + "\n", ""},
      {"100,000 nodes from a file", {"from-text", "--file", LongFile}, {}, 0, LongHex + "\n", ""},
      {"100,000 nodes from standard input",
       {"from-text", "-"},
       FromPipe(Long, 1),
       0,
       LongHex + "\n",
       ""},
      {"100,000 nodes back to text", {"to-text", "-"}, FromPipe(LongHex, 1), 0, Long + "\n", ""},
      {"to-text - reads hex with line ends",
       {"to-text", "-"},
       FromPipe("02010c00d041030a00000000\n01010600021f\n", 1),
       0,
       Text + "\n",
       ""},
      {"a bad digit on standard input",
       {"to-text", "-"},
       FromPipe("0102\n0g", 1),
       1,
       "",
       "devpath: not a hexadecimal digit: 'g' at character 6 of the hex text\n"},
      {"to-text - with other hex",
       {"to-text", "-", "0102"},
       {},
       2,
       "",
       "devpath: to-text takes - (hex from standard input) alone, without other HEX\n"
       "Run 'devpath --help' for the commands and their options.\n"},
      // An empty name is no option left out: no empty path printed, no bytes in hex instead.
      {"from-text --file with an empty name",
       {"from-text", "--file", ""},
       {},
       2,
       "",
       "devpath: --file: an empty file name names no file\n"
       "Run 'devpath --help' for the commands and their options.\n"},
      {"from-text --out with an empty name",
       {"from-text", "Msg(0xEE,AB)", "--out", ""},
       {},
       2,
       "",
       "devpath: --out: an empty file name names no file\n"
       "Run 'devpath --help' for the commands and their options.\n"},
      {"to-text --file with an empty name",
       {"to-text", "--file", ""},
       {},
       2,
       "",
       "devpath: --file: an empty file name names no file\n"
       "Run 'devpath --help' for the commands and their options.\n"},
      {"from-text --out - writes the raw bytes",
       {"from-text", "Msg(0xEE,AB)", "--out", "-"},
       {},
       0,
       TextOf(Concatenate({MessagingNode, End})),
       ""},
      {"load-option from standard input",
       {"load-option", "-"},
       FromPipe(TextOf(LoadOptionBytes(1, u"A", Concatenate({HardwareNode, End}), {})), 1),
       0,
       "attributes: 0x00000001 (active, category boot)\ndescription: A\n"
       "device path 1: HardwarePath(0x7,0102)\noptional data: (none)\n",
       ""},
  });
  // The folder still holds just the three inputs written above, so no run added a file to it.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"long.txt", "nul.txt", "path.txt"}))
      << "no file named -";
}

using DevpathOutput = Scratch;

// Written tells the two outcomes apart: the new bytes are in place with exit status 0, or the
// target is refused with exit status 1 and keeps its type and mode.
struct TargetCase {
  const char* Name;
  std::string Target;
  bool Written;
};

TEST_F(DevpathOutput, OutWritesOnlyNewOrRegularFilesAndKeepsTheirMode) {
  const std::string Bytes = TextOf(Concatenate({MessagingNode, End}));
  const std::string ReadOnly = Write("read-only.bin", "old");
  // An ordinary user cannot open a file of mode 0444 for writing, so success on this target means
  // the command does not depend on a plain open of the old file. The mode must still be 0444
  // afterwards.
  chmod(ReadOnly.c_str(), 0444);
  const std::string Private = Write("private.bin", "old");
  // Stricter than what a new file gets under a usual mask, so output that is written to a fresh
  // file without taking over the old mode shows up as a difference.
  chmod(Private.c_str(), 0600);
  const std::string Linked = Write("linked.bin", "old");
  std::filesystem::create_symlink(Linked, PathOf("link"));
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(PathOf("folder"));
  // A null device of the test's own (root only), never one of the system's: a faulty
  // command would replace it.
  const bool HasDevice = mknod(PathOf("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // umask can be read only by setting it, so it is set to 0 and put back at once. Nothing may be
  // created in between, and the commands run below must inherit the real mask.
  const mode_t Mask = umask(0);
  umask(Mask);

  const std::vector<TargetCase> Cases = {
      {"a new file", PathOf("new.bin"), true}, {"a read-only file", ReadOnly, true},
      {"a private file", Private, true},       {"a symbolic link", PathOf("link"), false},
      {"a FIFO", PathOf("fifo"), false},       {"a directory", PathOf("folder"), false},
      {"a device", PathOf("device"), false},
  };
  // Runs parallel to the last four entries of Cases, found by Index - 3: entry 3, the link, takes
  // Types[0] and entry 6, the device, Types[3]. The written targets must stay first and three in
  // number, or the subtraction has to change with them.
  const char* Types[] = {"a symbolic link", "a FIFO", "a directory", "a device"};
  for (size_t Index = 0; Index < Cases.size(); ++Index) {
    const TargetCase& Case = Cases[Index];
    if (Case.Target == PathOf("device") && !HasDevice) {
      continue;  // not root: no device to try
    }
    struct stat Before = {};
    // lstat describes a link itself where stat would describe the file behind it, so a link
    // replaced by a regular file is noticed. It fails for "new.bin", which is how the mode check
    // below knows to expect a fresh file's mode.
    const bool Existed = lstat(Case.Target.c_str(), &Before) == 0;
    const CommandResult Result = RunWired({"from-text", "Msg(0xEE,AB)", "--out", Case.Target}, {});
    struct stat After = {};
    ASSERT_EQ(lstat(Case.Target.c_str(), &After), 0) << Case.Name;
    if (Case.Written) {
      EXPECT_EQ(Result.ExitStatus, 0) << Case.Name << "\n" << Result.Err;
      EXPECT_EQ(Result.Err, "") << Case.Name;
      EXPECT_EQ(commandtest::ReadFile(Case.Target), Bytes) << Case.Name;
      EXPECT_TRUE(S_ISREG(After.st_mode)) << Case.Name;
      // The mask 07777 leaves out the file type and keeps the permission, set-id and sticky bits.
      // An existing file keeps its own, such as 0600, and a new one gets 0666 less the umask: 0644
      // under 022.
      EXPECT_EQ(After.st_mode & 07777, Existed ? Before.st_mode & 07777 : 0666 & ~Mask)
          << Case.Name;
    } else {
      EXPECT_EQ(Result.ExitStatus, 1) << Case.Name;
      EXPECT_EQ(Result.Err, "devpath: cannot write " + Case.Target + ": it is " + Types[Index - 3] +
                                "; --out writes only a new file or over a regular file\n")
          << Case.Name;
      // The whole st_mode is compared, type bits included, so a FIFO or directory that was swapped
      // for a regular file fails here even if its permissions match.
      EXPECT_EQ(After.st_mode, Before.st_mode) << Case.Name << " changed its type or mode";
      // The device number tells one device node from another of the same type and mode.
      EXPECT_EQ(After.st_rdev, Before.st_rdev) << Case.Name;
    }
  }
  EXPECT_EQ(commandtest::ReadFile(Linked), "old") << "the link's target is left alone";
  // Nothing half-written or left beside the targets.
  std::vector<std::string> Expected = {"fifo",    "folder",      "link",         "linked.bin",
                                       "new.bin", "private.bin", "read-only.bin"};
  if (HasDevice) {
    // "device" sorts before "fifo", so it goes to the front to match the sorted list from
    // Entries().
    Expected.insert(Expected.begin(), "device");
  }
  EXPECT_EQ(Entries(), Expected);
}

// Every write to /dev/full fails with ENOSPC. Output as short as these lines can sit in a buffer
// until the end, so a command passes only if it also notices a failure when that buffer is
// flushed, before it settles its exit status.
TEST_F(DevpathOutput, AFullStandardOutputFailsEveryCommand) {
  const std::string Option =
      Write("option.bin", TextOf(LoadOptionBytes(1, u"A", Concatenate({HardwareNode, End}), {})));
  // Covers text, raw bytes, JSON and the help text, as each may reach standard output by its own
  // path. A new command or output format belongs in this list.
  const std::vector<std::vector<std::string>> Commands = {
      {"to-text", "01010600021f"},
      {"from-text", "Pci(0x1F,0x2)"},
      {"from-text", "Pci(0x1F,0x2)", "--out", "-"},
      {"load-option", Option},
      {"load-option", "--json", Option},
      {"boot-entries", SMMPOSTCODE_SOURCE_DIR "/tests/fixtures/typical"},
      {"boot-entries", "--json", SMMPOSTCODE_SOURCE_DIR "/tests/fixtures/typical"},
      {"--help"},
  };
  for (const std::vector<std::string>& Arguments : Commands) {
    const CommandResult Result = RunWired(Arguments, {}, "/dev/full");
    EXPECT_EQ(Result.ExitStatus, 1) << Arguments[0];
    EXPECT_EQ(Result.Err, "devpath: cannot write standard output: No space left on device\n")
        << Arguments[0];
  }
}

// A URI with an escape sequence and an 8-bit CSI, a file path with a right-to-left override:
// escaped on a terminal unless --raw, exact into a file unless --escape.
TEST(DevpathTerminal, ToTextEscapesOnATerminalAndIsExactElsewhere) {
  const std::string Uri = "03181200687474703a2f2f782f1b5b324a9b7fff0400";
  // Length 0c00 is 12 bytes: 4 of header, then UTF-16 units 0061, 202E and 0062 and the closing
  // zero.
  const std::string Override = "04040c0061002e2062000000";
  // The node's single byte 9b is read as character U+009B and printed in UTF-8, hence the two
  // bytes C2 9B.
  const std::string UriRaw = "Uri(http://x/\x1B[2J\xC2\x9B)\n";
  const std::string UriEscaped = "Uri(http://x/\\x1B[2J\\u009B)\n";
  struct TerminalCase {
    const char* Name;
    std::vector<std::string> Arguments;
    bool OnTerminal;
    std::string Out;
  };
  // Each option is tried where it overrides the default: --raw on a terminal, --escape into a
  // file. The literal of the last override case is split because "b" is a hexadecimal digit and
  // would otherwise be taken into \xAE.
  const TerminalCase Cases[] = {
      {"URI on a terminal", {"to-text", Uri}, true, UriEscaped},
      {"URI on a terminal, --raw", {"to-text", "--raw", Uri}, true, UriRaw},
      {"URI into a file", {"to-text", Uri}, false, UriRaw},
      {"URI into a file, --escape", {"to-text", "--escape", Uri}, false, UriEscaped},
      {"override on a terminal", {"to-text", Override}, true, "a\\u202Eb\n"},
      {"override into a file",
       {"to-text", Override},
       false,
       "a\xE2\x80\xAE"
       "b\n"},
      {"a plain path on a terminal", {"to-text", "01010600021f"}, true, "Pci(0x1F,0x2)\n"},
  };
  for (const TerminalCase& Case : Cases) {
    const CommandResult Result =
        Case.OnTerminal ? RunOnTerminal(Case.Arguments) : RunWired(Case.Arguments, {});
    EXPECT_EQ(Result.ExitStatus, 0) << Case.Name << "\n" << Result.Err;
    EXPECT_EQ(Result.Out, Case.Out) << Case.Name;
  }
}

}  // namespace

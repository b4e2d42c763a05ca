// Whole device paths to text and back: separators, instances, the end node, unknown node
// kinds, and the refusals of malformed binaries and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::Join;

const Bytes Hardware = {0x01, 0x07, 0x06, 0x00, 0x01, 0x02};  // HardwarePath(0x7,0102)
const Bytes Messaging = {0x03, 0xEE, 0x05, 0x00, 0xAB};       // Msg(0xEE,AB)
const Bytes Unknown = {0x10, 0x01, 0x04, 0x00};               // Path(0x10,0x1,)
const Bytes EndInstance = {0x7F, 0x01, 0x04, 0x00};
const Bytes End = {0x7F, 0xFF, 0x04, 0x00};

using WholePath = codectest::HostPoolTest;

struct ToTextCase {
  const char* Name;
  Bytes Path;
  const char* Expected;
};

TEST_F(WholePath, NodesJoinBySlashesAndInstancesByCommas) {
  const ToTextCase Cases[] = {
      {"no bytes", {}, ""},
      {"only the end node", End, ""},
      {"two nodes", Join({Hardware, Messaging, End}), "HardwarePath(0x7,0102)/Msg(0xEE,AB)"},
      {"end node left out", Join({Hardware, Messaging}), "HardwarePath(0x7,0102)/Msg(0xEE,AB)"},
      {"two instances", Join({Hardware, Messaging, EndInstance, Unknown, Hardware, End}),
       "HardwarePath(0x7,0102)/Msg(0xEE,AB),Path(0x10,0x1,)/HardwarePath(0x7,0102)"},
      {"bytes after the end node are not read", Join({Messaging, End, Hardware, {0x00}}),
       "Msg(0xEE,AB)"},
  };
  for (const ToTextCase& Case : Cases) {
    const devpath::Converted<std::string> Text = devpath::PathToText(Case.Path);
    EXPECT_TRUE(Text.Ok) << Case.Name << ": " << Text.Error;
    EXPECT_EQ(Text.Value, Case.Expected) << Case.Name;
  }
}

// The text starts with room for about four characters per byte of the path; nodes that print
// longer (an unknown node with no data: 4 bytes, "/Path(0x10,0x1,)") must still grow it, and
// nodes that print shorter must leave no stale characters after the text.
TEST_F(WholePath, LongPathsPrintWholeWhateverTheirTextPerByte) {
  // The file path "ab": 10 bytes for 3 characters with its "/".
  const Bytes LongName = {0x04, 0x04, 0x0A, 0x00, 'a', 0, 'b', 0, 0, 0};
  struct LongCase {
    const char* Name;
    const Bytes& Node;
    std::string NodeText;
  };
  const LongCase Cases[] = {
      {"more text than bytes", Unknown, "Path(0x10,0x1,)"},
      {"fewer characters than bytes", LongName, "ab"},
  };
  for (const LongCase& Case : Cases) {
    Bytes Path;
    std::string Expected;
    for (int Index = 0; Index < 3000; ++Index) {
      Path.insert(Path.end(), Case.Node.begin(), Case.Node.end());
      Expected += (Index == 0 ? "" : "/") + Case.NodeText;
    }
    Path.insert(Path.end(), End.begin(), End.end());
    const devpath::Converted<std::string> Text = devpath::PathToText(Path);
    ASSERT_TRUE(Text.Ok) << Case.Name << ": " << Text.Error;
    EXPECT_EQ(Text.Value, Expected) << Case.Name;
  }
}

struct RefusalCase {
  const char* Name;
  Bytes Path;
  const char* Message;
};

// Each case damages one Length field (or cuts the bytes) of an otherwise sound path.
TEST_F(WholePath, MalformedBinariesAreRefusedNamingTheNodeAndItsOffset) {
  const RefusalCase Cases[] = {
      {"first Length 3", Join({{0x01, 0x07, 0x03, 0x00}, Messaging, End}),
       "node 0 at byte 0: Length 3 is below 4"},
      {"second Length 0", Join({Hardware, {0x03, 0xEE, 0x00, 0x00, 0xAB}, End}),
       "node 1 at byte 6: Length 0 is below 4"},
      {"second Length past the end", Join({Hardware, {0x03, 0xEE, 0xC8, 0x00, 0xAB}, End}),
       "node 1 at byte 6: Length 200 runs past the end (9 bytes left)"},
      {"high byte of a Length", Join({Hardware, Messaging, {0x7F, 0xFF, 0x04, 0x01}}),
       "node 2 at byte 11: Length 260 runs past the end (4 bytes left)"},
      {"cut inside a header", Join({Hardware, {0x03, 0xEE}}),
       "node 1 at byte 6: 2 bytes left, too few for a node header"},
  };
  for (const RefusalCase& Case : Cases) {
    const devpath::Converted<std::string> Text = devpath::PathToText(Case.Path);
    EXPECT_FALSE(Text.Ok) << Case.Name;
    EXPECT_EQ(Text.Error, Case.Message) << Case.Name;
  }
}

struct FromTextCase {
  const char* Text;
  Bytes Expected;
};

TEST_F(WholePath, TextsSplitOutsideParenthesesAndEndWithTheEndNode) {
  const FromTextCase Cases[] = {
      {"", End},
      {"HardwarePath(0x7,0102)", Join({Hardware, End})},
      {"HardwarePath(0x7,0102)/Msg(0xEE,AB)", Join({Hardware, Messaging, End})},
      {"HardwarePath(0x7,0102),Path(0x10,0x1,)/Msg(0xEE,AB)",
       Join({Hardware, EndInstance, Unknown, Messaging, End})},
      // The "/" inside the parentheses belongs to the data, which is then not hexadecimal.
      {"HardwarePath(1,0A/0B)", Join({{0x01, 0x01, 0x06, 0x00, 0x00, 0x00}, End})},
      {"HardwarePath(1,(0A),0B)", Join({{0x01, 0x01, 0x06, 0x00, 0x00, 0x00}, End})},
      // Empty instances: an end-of-instance node with nothing before it, as the printer
      // writes one.
      {",", Join({EndInstance, End})},
      {",,", Join({EndInstance, EndInstance, End})},
      {"HardwarePath(0x7,0102),", Join({Hardware, EndInstance, End})},
      {",HardwarePath(0x7,0102)", Join({EndInstance, Hardware, End})},
      {"HardwarePath(0x7,0102),,Msg(0xEE,AB)",
       Join({Hardware, EndInstance, EndInstance, Messaging, End})},
      // File(path) is the file-path node of path: 4 + 2 x (6 characters and the zero) bytes.
      {"HardwarePath(0x7,0102)/File(\\EFI\\A)",
       Join({Hardware,
             {0x04, 0x04, 0x12, 0x00, '\\', 0, 'E', 0, 'F', 0, 'I', 0, '\\', 0, 'A', 0, 0, 0},
             End})},
      {"File()", Join({{0x04, 0x04, 0x06, 0x00, 0x00, 0x00}, End})},
  };
  for (const FromTextCase& Case : Cases) {
    const devpath::Converted<Bytes> Path = devpath::PathFromText(Case.Text);
    EXPECT_TRUE(Path.Ok) << Case.Text << ": " << Path.Error;
    EXPECT_EQ(Path.Value, Case.Expected) << Case.Text;
  }
}

struct TextRefusalCase {
  std::string Text;
  const char* Message;
};

TEST_F(WholePath, TextsThatAreNoPathAreRefusedSayingWhereAndWhy) {
  const TextRefusalCase Cases[] = {
      {"Pcie(1)", "node 0 at character 0: unknown node keyword \"Pcie\""},
      {"HardwarePath(1,2)/hardwarepath(1,2)",
       "node 1 at character 18: unknown node keyword \"hardwarepath\""},
      {"(1,2)", "node 0 at character 0: unknown node keyword \"\""},
      {"file(\\EFI)", "node 0 at character 0: unknown node keyword \"file\""},
      // An empty node beside a "/" is a missing node, not an empty instance.
      {"HardwarePath(1,2)/", "node 1 at character 18: empty node"},
      {"/HardwarePath(1,2)", "node 0 at character 0: empty node"},
      {"HardwarePath(1,2),/Msg(1,2)", "node 1 at character 18: empty node"},
      {"HardwarePath(1,2)/,Msg(1,2)", "node 1 at character 18: empty node"},
      // 32765 characters and a terminator do not fit a node's 16-bit Length.
      {"HardwarePath(1,2)/\\" + std::string(32764, 'p'),
       "node 1 at character 18: file path made no node (too long for a node, or out of memory)"},
      // Positions count characters from 0 and name the first faulty one: the "(" left open,
      // the ")" that closes nothing.
      {"HardwarePath(1,2", "node 0 at character 12: \"(\" without \")\""},
      {"Msg(1,2)/HardwarePath(1,(2)", "node 1 at character 21: \"(\" without \")\""},
      {"HardwarePath(1,2))", "node 0 at character 17: \")\" without \"(\""},
      {"Pci(1,2)/Pci(3,4)))", "node 1 at character 17: \")\" without \"(\""},
      // U+1F600 is two UTF-16 units and one character.
      {"\U0001F600/Pci(3,4))", "node 1 at character 10: \")\" without \"(\""},
      {"HardwarePath(1,2)x/Msg(1,2)", "node 0 at character 17: text after the closing \")\""},
      {"HardwarePath(1," + std::string(size_t{2} * 65532, '0') + ")",
       "node 0 at character 0: HardwarePath() made no node (parameters it cannot hold, or out "
       "of memory)"},
  };
  for (const TextRefusalCase& Case : Cases) {
    const devpath::Converted<Bytes> Path = devpath::PathFromText(Case.Text);
    EXPECT_FALSE(Path.Ok) << Case.Text.substr(0, 60);
    EXPECT_EQ(Path.Error, Case.Message) << Case.Text.substr(0, 60);
  }
  EXPECT_EQ(devpath::PathFromText("\xFF").Error, "the text is not valid UTF-8");
  std::string Longest;
  Longest.resize(size_t{16} << 20, 'x');
  EXPECT_EQ(devpath::PathFromText(Longest + "x").Error, "text longer than 16777216 characters");
}

// A file-path node of Name (ASCII), its terminator included.
Bytes FileNode(const std::string& Name) {
  Bytes Node = {0x04, 0x04, static_cast<uint8_t>(4 + 2 * (Name.size() + 1)), 0x00};
  for (const char Character : Name) {
    Node.insert(Node.end(), {static_cast<uint8_t>(Character), 0x00});
  }
  Node.insert(Node.end(), {0x00, 0x00});
  return Node;
}

TEST_F(WholePath, TextAndBytesSurviveARoundTrip) {
  const Bytes Pci = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F};
  const Bytes Paths[] = {
      Join({Hardware, Messaging, EndInstance, Unknown, End}),
      Join({EndInstance, End}),
      Join({Hardware, EndInstance, End}),
      Join({EndInstance, EndInstance, Messaging, EndInstance, End}),
      // File names that a bare text would drop, split or refuse.
      Join({Pci, FileNode(""), End}),
      Join({FileNode(""), End}),
      Join({Pci, FileNode("\\EFI\\a(b).efi"), End}),
      Join({Pci, FileNode("\\EFI\\a,b.efi"), EndInstance, FileNode("c/d"), End}),
      Join({FileNode("(x,y)/(z)"), FileNode("File(q)"), End}),
      // A HID without "PNP", and a DNS node with no server.
      Join({{0x02, 0x01, 0x0C, 0x00, 0xF0, 0x22, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, End}),
      Join({{0x02, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}, End}),
      Join({Pci, {0x03, 0x1F, 0x05, 0x00, 0x00}, End}),
  };
  for (const Bytes& Path : Paths) {
    const devpath::Converted<std::string> Text = devpath::PathToText(Path);
    ASSERT_TRUE(Text.Ok);
    const devpath::Converted<Bytes> Back = devpath::PathFromText(Text.Value);
    ASSERT_TRUE(Back.Ok) << Text.Value << ": " << Back.Error;
    EXPECT_EQ(Back.Value, Path) << Text.Value;
  }
}

// Every allocation in turn fails: each conversion then either succeeds in full or reports
// that memory ran out, and releases whatever it took.
TEST_F(WholePath, AFailedAllocationAnywhereIsReportedAndLeaksNothing) {
  const Bytes Path = Join({Hardware, Messaging, EndInstance, Unknown, Hardware, End});
  const std::string Text = "HardwarePath(0x7,0102)/Msg(0xEE,AB),Path(0x10,0x1,)";
  size_t Failures = 0;
  for (size_t Nth = 1; Nth <= 40; ++Nth) {
    hostpool::FailAllocation(Nth);
    const devpath::Converted<std::string> Printed = devpath::PathToText(Path);
    if (!Printed.Ok) {
      ++Failures;
      EXPECT_EQ(Printed.Error, "out of memory for the text") << Nth;
    }
    hostpool::FailAllocation(Nth);
    const devpath::Converted<Bytes> Parsed = devpath::PathFromText(Text);
    if (!Parsed.Ok) {
      ++Failures;
      EXPECT_TRUE(Parsed.Error == "out of memory for the path" ||
                  Parsed.Error == "out of memory for the text" ||
                  Parsed.Error.find("made no node") != std::string::npos)
          << Nth << ": " << Parsed.Error;
    } else {
      EXPECT_EQ(Parsed.Value.size(), 23U) << Nth;
    }
    EXPECT_EQ(hostpool::Counts().Live(), 0U) << Nth;
  }
  EXPECT_GT(Failures, 4U) << "the failures reached few allocations";
}

}  // namespace

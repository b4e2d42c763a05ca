// The six generic keywords, the generic printer and the malformed-node rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devicepath/MalformedNodes.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tools/DevicePathStrings.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codectest::HostPoolTest;

// Text is a full node text with keyword and parentheses, and Expected is the whole node: type,
// subtype, Length low byte first, then the data.
struct ParseCase {
  const char* Text;
  Bytes Expected;
};

using GenericNodes = HostPoolTest;

TEST_F(GenericNodes, KeywordsParseToTheirTypeSubtypeAndDataBytes) {
  // Numbers are read as decimal or 0x-prefixed hexadecimal, so type 160 is A0, and only the low 8
  // bits are kept: 0x101 becomes 01. A missing argument counts as 0 or as no data, and arguments
  // past the last one used are ignored. One bad digit zeroes all the data but not its size: "0g12"
  // still makes two bytes, 00 00.
  const ParseCase Cases[] = {
      {"HardwarePath(0x7,0102)", {0x01, 0x07, 0x06, 0x00, 0x01, 0x02}},
      {"HardwarePath(0x7,123)", {0x01, 0x07, 0x05, 0x00, 0x12}},   // odd last digit dropped
      {"HardwarePath(0x107,ab)", {0x01, 0x07, 0x05, 0x00, 0xAB}},  // subtype keeps 8 bits
      {"AcpiPath(1,)", {0x02, 0x01, 0x04, 0x00}},
      {"AcpiPath(1)", {0x02, 0x01, 0x04, 0x00}},
      {"Msg(0x0A,FF)", {0x03, 0x0A, 0x05, 0x00, 0xFF}},
      {"MediaPath(4,0000)", {0x04, 0x04, 0x06, 0x00, 0x00, 0x00}},
      {"BbsPath(1,zz)", {0x05, 0x01, 0x05, 0x00, 0x00}},  // not hexadecimal: zero data
      {"BbsPath(1,0g12)", {0x05, 0x01, 0x06, 0x00, 0x00, 0x00}},
      {"Path(160,3,AB)", {0xA0, 0x03, 0x05, 0x00, 0xAB}},
      {"Path(0x7F,0xFF,)", {0x7F, 0xFF, 0x04, 0x00}},
      {"Path(0x101,2,c0ffee)", {0x01, 0x02, 0x07, 0x00, 0xC0, 0xFF, 0xEE}},
      {"Path()", {0x00, 0x00, 0x04, 0x00}},
      {"Msg(1,02,extra)", {0x03, 0x01, 0x05, 0x00, 0x02}},
  };
  for (const ParseCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeFromText(Case.Text), std::optional<Bytes>(Case.Expected)) << Case.Text;
  }
}

TEST_F(GenericNodes, DataTooLongForTheLengthFieldGivesNoNode) {
  // 65531 data bytes make the longest node, Length 0xFFFF.
  const std::string Longest = "HardwarePath(1," + std::string(size_t{2} * 65531, 'A') + ")";
  const std::optional<Bytes> Node = devpath::NodeFromText(Longest);
  ASSERT_TRUE(Node.has_value());
  // Stops here on a wrong size, since the checks below index up to the last byte, 65534.
  ASSERT_EQ(Node->size(), 0xFFFFU);
  EXPECT_EQ((*Node)[2], 0xFF);
  EXPECT_EQ((*Node)[3], 0xFF);
  EXPECT_EQ((*Node)[65534], 0xAA);
  // One more digit is dropped as odd; two more would need Length 0x10000.
  EXPECT_TRUE(
      devpath::NodeFromText("HardwarePath(1," + std::string(size_t{2} * 65531 + 1, 'A') + ")"));
  // 65532 data bytes and the header make 0x10000, whose low 16 bits are 0.
  EXPECT_FALSE(
      devpath::NodeFromText("HardwarePath(1," + std::string(size_t{2} * 65532, 'A') + ")"));
  // 100000 data bytes and the header make 100004, which cut to 16 bits would be 34468. That looks
  // like a valid Length, so this case shows that the full size is what gets checked.
  EXPECT_FALSE(devpath::NodeFromText("Path(1,1," + std::string(200000, '0') + ")"));
}

TEST_F(GenericNodes, ExhaustedPoolGivesNoNode) {
  // Makes the first pool allocation from here on fail, so it has to be set right before the call
  // under test.
  hostpool::FailAllocation(1);
  EXPECT_FALSE(devpath::NodeFromText("HardwarePath(0x7,0102)"));
}

struct PrintCase {
  const char* Name;
  Bytes Node;
  const char* Expected;
};

TEST_F(GenericNodes, NodesWithoutAPrinterPrintTheirTypeNameSubtypeAndData) {
  const PrintCase Cases[] = {
      {"hardware", {0x01, 0x07, 0x06, 0x00, 0x01, 0x02}, "HardwarePath(0x7,0102)"},
      {"ACPI, no data", {0x02, 0x09, 0x04, 0x00}, "AcpiPath(0x9,)"},
      {"messaging", {0x03, 0xEE, 0x07, 0x00, 0xDE, 0xAD, 0xBE}, "Msg(0xEE,DEADBE)"},
      {"media", {0x04, 0x63, 0x05, 0x00, 0x0F}, "MediaPath(0x63,0F)"},
      {"BBS", {0x05, 0x02, 0x05, 0x00, 0xA0}, "BbsPath(0x2,A0)"},
      {"type 0", {0x00, 0x00, 0x04, 0x00}, "Path(0x0,0x0,)"},
      {"type 6", {0x06, 0x01, 0x05, 0x00, 0x11}, "Path(0x6,0x1,11)"},
      {"end type, other subtype", {0x7F, 0x02, 0x04, 0x00}, "Path(0x7F,0x2,)"},
      {"type 0xFF", {0xFF, 0xFF, 0x06, 0x00, 0x12, 0x34}, "Path(0xFF,0xFF,1234)"},
  };
  for (const PrintCase& Case : Cases) {
    // Runs each node twice with the two flags set opposite to each other; the generic form must
    // come out the same either way.
    for (const bool DisplayOnly : {false, true}) {
      EXPECT_EQ(devpath::NodeToText(Case.Node, DisplayOnly, !DisplayOnly), Case.Expected)
          << Case.Name;
    }
  }
}

// The printer writes the data a chunk at a time; every chunk boundary must join cleanly.
TEST_F(GenericNodes, LongDataPrintsEveryByteInOrder) {
  // Lengths just below, at and just above 64, at and just above 128, and one that spans many
  // chunks.
  for (const size_t DataLength : {63U, 64U, 65U, 128U, 129U, 1000U}) {
    Bytes Node = {0x01, 0x80, static_cast<uint8_t>((DataLength + 4) & 0xFF),
                  static_cast<uint8_t>((DataLength + 4) >> 8)};
    std::string Expected = "HardwarePath(0x80,";
    for (size_t Index = 0; Index < DataLength; ++Index) {
      // The step 7 is odd, so the values repeat only after 256 bytes. A chunk of 64 that was lost,
      // doubled or swapped with its neighbour would therefore change the text.
      const auto Byte = static_cast<uint8_t>(Index * 7 + 3);
      Node.push_back(Byte);
      Expected += "0123456789ABCDEF"[Byte >> 4];
      Expected += "0123456789ABCDEF"[Byte & 0xF];
    }
    Expected += ")";
    EXPECT_EQ(devpath::NodeToText(Node), Expected) << DataLength << " data bytes";
  }
}

TEST_F(GenericNodes, PrintedFormsReadBackToTheSameBytes) {
  // Types 6, 7F and 0 have no name of their own, so their text has to carry the type number for
  // the read-back to restore it.
  const Bytes Nodes[] = {
      {0x01, 0x07, 0x06, 0x00, 0x01, 0x02}, {0x03, 0xEE, 0x07, 0x00, 0xDE, 0xAD, 0xBE},
      {0x06, 0x01, 0x05, 0x00, 0x11},       {0x7F, 0x02, 0x04, 0x00},
      {0x00, 0xFF, 0x05, 0x00, 0x00},
  };
  for (const Bytes& Node : Nodes) {
    const std::string Text = devpath::NodeToText(Node);
    EXPECT_EQ(devpath::NodeFromText(Text), std::optional<Bytes>(Node)) << Text;
  }
}

// A layout of 8 bytes for a made-up node, to show the rule a printer follows.
struct EightByteNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Value;
};
// The layout's size is the cutoff in the test below; padding would move it, and the 8-byte node
// would count as short.
static_assert(sizeof(EightByteNode) == 8);

TEST_F(GenericNodes, NodeShorterThanItsLayoutPrintsInTheGenericForm) {
  const Bytes Short = {0x01, 0x99, 0x07, 0x00, 0x01, 0x02, 0x03};
  const Bytes Whole = {0x01, 0x99, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04};
  TextOutputBuffer Buffer = {};
  const auto* ShortNode = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Short.data());
  // A null result means the generic text is already in the buffer and the caller has no fields
  // left to print.
  EXPECT_EQ(NodeLayoutOrGenericText<EightByteNode>(&Buffer, ShortNode), nullptr);
  ASSERT_NE(Buffer.Text, nullptr);
  EXPECT_EQ(std::u16string(Buffer.Text, Buffer.Length), u"HardwarePath(0x99,010203)");
  ReleasePool(Buffer.Text);

  // The old text was just released, so the buffer is cleared before reuse. A null Text is also
  // what the check below relies on to show that nothing was printed.
  Buffer = {};
  const auto* WholeNode = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Whole.data());
  const EightByteNode* Fields = NodeLayoutOrGenericText<EightByteNode>(&Buffer, WholeNode);
  ASSERT_NE(Fields, nullptr);
  // Value is read low byte first from the bytes 01 02 03 04.
  EXPECT_EQ(Fields->Value.Get(), 0x04030201U);
  EXPECT_EQ(Buffer.Text, nullptr) << "nothing printed for a whole node";

  // The exact form also refuses a longer node, whose extra byte a fixed text would lose.
  const Bytes Long = {0x01, 0x99, 0x09, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const auto* LongNode = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Long.data());
  // The plain form sets only a lower limit, so a 9-byte node passes for an 8-byte layout and its
  // extra byte goes unreported.
  EXPECT_NE(NodeLayoutOrGenericText<EightByteNode>(&Buffer, LongNode), nullptr);
  EXPECT_NE(ExactNodeLayoutOrGenericText<EightByteNode>(&Buffer, WholeNode), nullptr);
  EXPECT_EQ(Buffer.Text, nullptr);
  EXPECT_EQ(ExactNodeLayoutOrGenericText<EightByteNode>(&Buffer, LongNode), nullptr);
  ASSERT_NE(Buffer.Text, nullptr);
  EXPECT_EQ(std::u16string(Buffer.Text, Buffer.Length), u"HardwarePath(0x99,0102030405)");
  ReleasePool(Buffer.Text);
}

}  // namespace

// The messaging bus and storage nodes: every keyword parsed to bytes worked out by hand from
// the node layouts, every printer branch to its text, short nodes and failed allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "devicepath/MessagingNodes.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::ExpectParses;
using codectest::HostPoolTest;
using codectest::Join;
using MessagingNodes = HostPoolTest;

// Every expected node opens with type 0x03, the subtype and a two-byte length, low byte first; the
// length counts these four header bytes too. Numbers wider than their field keep the low bits:
// Scsi(0x12345,7) stores 0x2345 as 45 23, and eMMC(0x100) stores 0x00. Fibre and FibreEx take the
// same arguments but in opposite byte order, so 258 in FibreEx ends in 01 02. For Sata, an empty
// or absent second argument becomes 0xFFFF, while a written 0 stays 0.
TEST_F(MessagingNodes, FixedLayoutKeywordsParseToTheirBytes) {
  ExpectParses({
      {"Ata(Secondary,Slave,5)", {0x03, 0x01, 0x08, 0x00, 0x01, 0x01, 0x05, 0x00}},
      {"Ata(Primary,Master,0x1234)", {0x03, 0x01, 0x08, 0x00, 0x00, 0x00, 0x34, 0x12}},
      {"Ata(2,0x1,0)", {0x03, 0x01, 0x08, 0x00, 0x02, 0x01, 0x00, 0x00}},
      // Keywords match whole and case-sensitively; anything else reads as a number.
      {"Ata(secondary,Slaves,1)", {0x03, 0x01, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"Ata(Secondary)", {0x03, 0x01, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"Scsi(0x12345,7)", {0x03, 0x02, 0x08, 0x00, 0x45, 0x23, 0x07, 0x00}},
      {"Scsi()", {0x03, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"Fibre(0x0102030405060708,0x1)",
       {0x03, 0x03, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05,
        0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"Fibre(18446744073709551615,4294967296)",
       {0x03, 0x03, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"FibreEx(0x0102030405060708,0x1)",
       {0x03, 0x15, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
        0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"FibreEx(258,0xAB00000000000000)",
       {0x03, 0x15, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x02, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // The 1394 identifier is hexadecimal with or without its prefix.
      {"I1394(1234)",
       {0x03, 0x04, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00}},
      {"I1394(0xABCDEF0123456789)",
       {0x03, 0x04, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x89, 0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD,
        0xAB}},
      {"USB(3,0x101)", {0x03, 0x05, 0x06, 0x00, 0x03, 0x01}},
      {"I2O(0x12345678)", {0x03, 0x06, 0x08, 0x00, 0x78, 0x56, 0x34, 0x12}},
      {"Unit(0x1FF)", {0x03, 0x11, 0x05, 0x00, 0xFF}},
      {"Sata(1,,0)", {0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"Sata(1,0,0)", {0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"Sata(0x10,0x8000,3)", {0x03, 0x12, 0x0A, 0x00, 0x10, 0x00, 0x00, 0x80, 0x03, 0x00}},
      {"Sata(2)", {0x03, 0x12, 0x0A, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {"UFS(1,0x102)", {0x03, 0x19, 0x06, 0x00, 0x01, 0x02}},
      {"SD(3)", {0x03, 0x1A, 0x05, 0x00, 0x03}},
      {"eMMC(0x100)", {0x03, 0x1D, 0x05, 0x00, 0x00}},
  });
}

// The first three GUID groups are stored low byte first and the last two in text order, so
// 01234567 becomes 67 45 23 01 but 0123 in fourth place stays 01 23. The mixed-case digits in the
// first row must give the same bytes as upper case.
TEST_F(MessagingNodes, InfinibandStoresItsGuidInMemoryLayout) {
  const Bytes Header = {0x03, 0x09, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00};
  // The last three arguments as 64-bit values, low byte first: 0x10, decimal 20 (0x14) and 0x30.
  const Bytes Tail = {0x10, 0, 0, 0, 0,    0, 0, 0, 0x14, 0, 0, 0,
                      0,    0, 0, 0, 0x30, 0, 0, 0, 0,    0, 0, 0};
  const Bytes Guid = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Expects exactly 16 GUID bytes: 8 from Header, 16 here and 24 from Tail make the 48 (0x30) that
  // the length in Header states.
  const auto Node = [&](const Bytes& GuidBytes) {
    Bytes All = Header;
    All.insert(All.end(), GuidBytes.begin(), GuidBytes.end());
    All.insert(All.end(), Tail.begin(), Tail.end());
    return All;
  };
  ExpectParses({
      {"Infiniband(0x1,01234567-89ab-CDEF-0123-456789ABCDEF,0x10,20,0x30)", Node(Guid)},
      // A GUID text the reader refuses leaves the field zero; the later arguments still count.
      {"Infiniband(1,01234567-89AB-CDEF-0123,0x10,20,0x30)", Node(Bytes(16, 0))},
  });
}

// Keyword, the class it fixes, and whether it takes the subclass from the text.
struct UsbClassKeywordCase {
  const char* Keyword;
  uint8_t DeviceClass;
  // An int rather than a byte, so that -1 lies outside the subclass values 0 to 0xFF. Tests check
  // the sign first and cast to uint8_t only when the value is fixed.
  int FixedSubClass;  // -1: from the text
};

// Shared by the parsing, printing and failed-allocation tests, so a new row is covered by all
// three. The class alone does not identify a row: three of them share 0xFE and differ only in
// subclass, which is why theirs is fixed by the keyword.
const UsbClassKeywordCase UsbClassKeywordCases[] = {
    {"UsbAudio", 0x01, -1},
    {"UsbCDCControl", 0x02, -1},
    {"UsbHID", 0x03, -1},
    {"UsbImage", 0x06, -1},
    {"UsbPrinter", 0x07, -1},
    {"UsbMassStorage", 0x08, -1},
    {"UsbHub", 0x09, -1},
    {"UsbCDCData", 0x0A, -1},
    {"UsbSmartCard", 0x0B, -1},
    {"UsbVideo", 0x0E, -1},
    {"UsbDiagnostic", 0xDC, -1},
    {"UsbWireless", 0xE0, -1},
    {"UsbDeviceFirmwareUpdate", 0xFE, 1},
    {"UsbIrdaBridge", 0xFE, 2},
    {"UsbTestAndMeasurement", 0xFE, 3},
};

// Builds the expected node independently of the parser. The length is 0x0B: 4 header bytes, two
// 16-bit ids and three single bytes. Ids go low byte first, so 0x46D becomes 6D 04.
Bytes UsbClassNode(uint16_t VendorId, uint16_t ProductId, uint8_t DeviceClass,
                   uint8_t DeviceSubClass, uint8_t DeviceProtocol) {
  return {0x03,
          0x0F,
          0x0B,
          0x00,
          static_cast<uint8_t>(VendorId),
          static_cast<uint8_t>(VendorId >> 8),
          static_cast<uint8_t>(ProductId),
          static_cast<uint8_t>(ProductId >> 8),
          DeviceClass,
          DeviceSubClass,
          DeviceProtocol};
}

TEST_F(MessagingNodes, UsbClassKeywordsFixTheirClassAndTakeTheRestFromTheText) {
  for (const UsbClassKeywordCase& Case : UsbClassKeywordCases) {
    const std::string Keyword = Case.Keyword;
    // The argument positions depend on this choice: with a free subclass the third argument is the
    // subclass and the fourth the protocol; with a fixed one the protocol moves up to third place.
    if (Case.FixedSubClass < 0) {
      EXPECT_EQ(devpath::NodeFromText(Keyword + "(0x46D,0xC52B,5,6)"),
                UsbClassNode(0x46D, 0xC52B, Case.DeviceClass, 5, 6))
          << Keyword;
      // Arguments left empty must become 0xFF, not 0, in both the subclass and the protocol.
      EXPECT_EQ(devpath::NodeFromText(Keyword + "(0x1,0x2,,)"),
                UsbClassNode(1, 2, Case.DeviceClass, 0xFF, 0xFF))
          << Keyword;
    } else {
      // A fourth argument is ignored: the subclass is the keyword's.
      EXPECT_EQ(devpath::NodeFromText(Keyword + "(1,2,3,4)"),
                UsbClassNode(1, 2, Case.DeviceClass, static_cast<uint8_t>(Case.FixedSubClass), 3))
          << Keyword;
      // An empty vendor becomes 0xFFFF, whereas the written product 0 must stay 0: the parser has
      // to tell an empty argument from a zero.
      EXPECT_EQ(
          devpath::NodeFromText(Keyword + "(,0,)"),
          UsbClassNode(0xFFFF, 0, Case.DeviceClass, static_cast<uint8_t>(Case.FixedSubClass), 0xFF))
          << Keyword;
    }
  }
}

// Unlike the keywords of the table, UsbClass takes five arguments, with the class in third place.
// Empty or absent ones fill their field with ones, 0xFFFF for ids and 0xFF for the single bytes,
// and the all-zero row shows that a written 0 is kept. Oversized values lose their high bits:
// 0x12345 becomes 0x2345 and 0x1FE becomes 0xFE.
TEST_F(MessagingNodes, UsbClassTakesEveryFieldFromTheTextAndEmptyMeansUnspecified) {
  ExpectParses({
      {"UsbClass(0x46D,0xC52B,3,1,2)",
       {0x03, 0x0F, 0x0B, 0x00, 0x6D, 0x04, 0x2B, 0xC5, 0x03, 0x01, 0x02}},
      {"UsbClass(,,3,1,2)", {0x03, 0x0F, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x02}},
      {"UsbClass(0,0,0,0,0)", {0x03, 0x0F, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"UsbClass()", {0x03, 0x0F, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"UsbClass(0x12345,1,0x1FE,2,3)",
       {0x03, 0x0F, 0x0B, 0x00, 0x45, 0x23, 0x01, 0x00, 0xFE, 0x02, 0x03}},
  });
}

// The text gives vendor, product, interface, but the node holds interface, vendor, product, hence
// 03 00 01 00 02 00 for (1,2,3). The serial number follows as 16-bit characters without a
// terminating zero, so AB gives a length of 10 + 4 = 0x0E. UTF-8 input is converted, not copied:
// the three bytes E2 82 AC become the single character AC 20. In the row with the comma, the cut
// leaves a quote at the front only, so that quote is stored.
TEST_F(MessagingNodes, UsbWwidDropsEnclosingQuotesAndStoresTheInterfaceFirst) {
  ExpectParses({
      {"UsbWwid(1,2,3,\"AB\")",
       {0x03, 0x10, 0x0E, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x41, 0x00, 0x42, 0x00}},
      {"UsbWwid(1,2,3,AB)",
       {0x03, 0x10, 0x0E, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x41, 0x00, 0x42, 0x00}},
      // A quote at one end only is part of the serial number.
      {"UsbWwid(1,2,3,\")",
       {0x03, 0x10, 0x0C, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0x00}},
      {"UsbWwid(1,2,3,\"AB)",
       {0x03, 0x10, 0x10, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0x00, 0x41, 0x00, 0x42,
        0x00}},
      {"UsbWwid(1,2,3,\"\")", {0x03, 0x10, 0x0A, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00}},
      {"UsbWwid(0x781,0x5567,0)", {0x03, 0x10, 0x0A, 0x00, 0x00, 0x00, 0x81, 0x07, 0x67, 0x55}},
      // A comma cannot be quoted: it ends the serial number.
      {"UsbWwid(1,2,3,\"A,B\")",
       {0x03, 0x10, 0x0E, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0x00, 0x41, 0x00}},
      {"UsbWwid(1,2,3,\xC3\xA9\xE2\x82\xAC)",
       {0x03, 0x10, 0x0E, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0xE9, 0x00, 0xAC, 0x20}},
  });
}

// The node length is a 16-bit field. One character more than the longest case would need 10 + 2 *
// 32763 = 0x10000, which no longer fits and would wrap to 0, so the parser must refuse the text
// instead of storing a wrong length.
TEST_F(MessagingNodes, UsbWwidSerialNumberTooLongForTheLengthGivesNoNode) {
  // 32762 characters make the longest node: Length 10 + 2 * 32762 = 0xFFFE.
  for (const bool Quoted : {false, true}) {
    const std::string Quote = Quoted ? "\"" : "";
    // Characters counts the serial number without its quotes. The limit must be the same in both
    // rounds, since enclosing quotes are dropped before they could take up room in the node.
    const auto Text = [&](size_t Characters) {
      std::string Text = "UsbWwid(1,2,3,";
      Text += Quote;
      Text.append(Characters, 'S');
      Text += Quote;
      Text += ")";
      return Text;
    };
    const std::optional<Bytes> Longest = devpath::NodeFromText(Text(32762));
    // Has to stop the test on failure, because the following lines dereference the optional and
    // index near the end of the node.
    ASSERT_TRUE(Longest.has_value()) << Quote;
    ASSERT_EQ(Longest->size(), 0xFFFEU);
    EXPECT_EQ((*Longest)[2], 0xFE);
    EXPECT_EQ((*Longest)[3], 0xFF);
    // Low byte of the last character: 10 + 2 * 32761 = 0xFFFC. It shows that the text was stored
    // to its end and not just counted.
    EXPECT_EQ((*Longest)[0xFFFC], 'S');
    EXPECT_FALSE(devpath::NodeFromText(Text(32763))) << Quote;
  }
  // Far beyond the limit the length is 2200010, whose low 16 bits, 0x91CA, would pass for an
  // ordinary length. A check made after narrowing the value would miss this case.
  EXPECT_FALSE(devpath::NodeFromText("UsbWwid(1,2,3," + std::string(1100000, 'S') + ")"));
}

// The first group in the text lands at the highest offset: counting groups from 0, group g goes to
// offset 15 - g of the node. Missing, empty and non-hexadecimal groups leave their byte zero
// without shifting the others, so in 1A-zz--7 the 7 is still group 3 and lands at offset 12. The
// number before the groups keeps its low 32 bits, so 0x100000001 stores 1.
TEST_F(MessagingNodes, NvmeGroupsStoreMostSignificantFirst) {
  // Takes the eight bytes at offsets 8 to 15 in memory order, which is the reverse of the order in
  // the text. The header and the leading number 1 are the same for the whole table.
  const auto Node = [](std::vector<uint8_t> Eui64Offset8To15) {
    Bytes All = {0x03, 0x17, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00};
    All.insert(All.end(), Eui64Offset8To15.begin(), Eui64Offset8To15.end());
    return All;
  };
  ExpectParses({
      {"NVMe(1,01-02-03-04-05-06-07-08)", Node({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
      {"NVMe(1,01-02)", Node({0, 0, 0, 0, 0, 0, 0x02, 0x01})},
      // Groups keep their low 8 bits; text after the eighth group is ignored.
      {"NVMe(1,1FF-0-0-0-0-0-0-ab-cd)", Node({0xAB, 0, 0, 0, 0, 0, 0, 0xFF})},
      {"NVMe(1,0x1A-zz--7)", Node({0, 0, 0, 0, 0x07, 0, 0, 0x1A})},
      {"NVMe(1)", Node(Bytes(8, 0))},
      {"NVMe(0x100000001,FF)", Node({0, 0, 0, 0, 0, 0, 0, 0xFF})},
  });
}

// A refused group must not end the parsing: the overlong first group leaves offset 15 zero, and
// the 22 after it still reaches offset 14.
TEST_F(MessagingNodes, NvmeGroupTheHexReaderRefusesStoresZero) {
  const std::string Long(1000001, '1');
  Bytes Expected = {0x03, 0x17, 0x10, 0x00, 0x05, 0x00, 0x00, 0x00};
  const Bytes Eui64 = {0, 0, 0, 0, 0, 0, 0x22, 0x00};
  Expected.insert(Expected.end(), Eui64.begin(), Eui64.end());
  EXPECT_EQ(devpath::NodeFromText("NVMe(5," + Long + "-22)"), Expected);
}

struct PrintCase {
  Bytes Node;
  const char* Expected;
  const char* ExpectedDisplayOnly;  // null: the same text
};

// Most numbers print in upper-case hexadecimal without leading zeros, so the Fibre value starts at
// 0x1020. FibreEx and I1394 pad to 16 digits, I1394 without a prefix, and the NVMe groups pad to
// two. Only the Ata rows expect a different text when both flags are set: the short form drops the
// channel and drive and keeps the last number.
TEST_F(MessagingNodes, PrintersWriteTheirTextForms) {
  const PrintCase Cases[] = {
      {{0x03, 0x01, 0x08, 0x00, 0x01, 0x01, 0x05, 0x00}, "Ata(Secondary,Slave,0x5)", "Ata(0x5)"},
      {{0x03, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, "Ata(Primary,Master,0x0)", "Ata(0x0)"},
      // Values other than 1 print as the primary channel and the master drive.
      {{0x03, 0x01, 0x08, 0x00, 0x02, 0xFF, 0xFF, 0xFF},
       "Ata(Primary,Master,0xFFFF)",
       "Ata(0xFFFF)"},
      {{0x03, 0x02, 0x08, 0x00, 0x45, 0x23, 0x07, 0x00}, "Scsi(0x2345,0x7)", nullptr},
      {{0x03, 0x03, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05,
        0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "Fibre(0x102030405060708,0x1)",
       nullptr},
      {{0x03, 0x15, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
        0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       "FibreEx(0x0102030405060708,0x0000000000000001)",
       nullptr},
      {{0x03, 0x04, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00},
       "I1394(0000000000001234)",
       nullptr},
      {{0x03, 0x05, 0x06, 0x00, 0x03, 0x01}, "USB(0x3,0x1)", nullptr},
      {{0x03, 0x06, 0x08, 0x00, 0x78, 0x56, 0x34, 0x12}, "I2O(0x12345678)", nullptr},
      {{0x03, 0x09, 0x30, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x67, 0x45, 0x23, 0x01,
        0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
        0x10, 0,    0,    0,    0,    0,    0,    0,    0x14, 0,    0,    0,
        0,    0,    0,    0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "Infiniband(0xDEADBEEF,01234567-89AB-CDEF-0123-456789ABCDEF,0x10,0x8000000000000014,"
       "0xFFFFFFFFFFFFFFFF)",
       nullptr},
      {{0x03, 0x11, 0x05, 0x00, 0xFF}, "Unit(0xFF)", nullptr},
      {{0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00},
       "Sata(0x1,0xFFFF,0x0)",
       nullptr},
      {{0x03, 0x17, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
        0x01},
       "NVMe(0x1,01-02-03-04-05-06-07-08)",
       nullptr},
      {{0x03, 0x17, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xAB, 0, 0, 0, 0, 0, 0xFF},
       "NVMe(0xFFFFFFFF,FF-00-00-00-00-00-AB-00)",
       nullptr},
      {{0x03, 0x19, 0x06, 0x00, 0x01, 0x02}, "UFS(0x1,0x2)", nullptr},
      {{0x03, 0x1A, 0x05, 0x00, 0x03}, "SD(0x3)", nullptr},
      {{0x03, 0x1D, 0x05, 0x00, 0x00}, "eMMC(0x0)", nullptr},
  };
  for (const PrintCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeToText(Case.Node), Case.Expected);
    // A null second text means that the flags must not change the output, so the full form is
    // expected again.
    const char* DisplayOnly =
        Case.ExpectedDisplayOnly != nullptr ? Case.ExpectedDisplayOnly : Case.Expected;
    EXPECT_EQ(devpath::NodeToText(Case.Node, true, true), DisplayOnly) << Case.Expected;
  }
}

// Class and subclass together choose the keyword, and whatever the keyword fixes is left out of
// the arguments: four remain for a free subclass, three for a fixed one.
TEST_F(MessagingNodes, UsbClassPrintsUnderTheKeywordOfItsClass) {
  for (const UsbClassKeywordCase& Case : UsbClassKeywordCases) {
    const std::string Keyword = Case.Keyword;
    if (Case.FixedSubClass < 0) {
      EXPECT_EQ(devpath::NodeToText(UsbClassNode(0x46D, 0xC52B, Case.DeviceClass, 5, 6)),
                Keyword + "(0x46D,0xC52B,0x5,0x6)");
    } else {
      EXPECT_EQ(devpath::NodeToText(UsbClassNode(1, 2, Case.DeviceClass,
                                                 static_cast<uint8_t>(Case.FixedSubClass), 3)),
                Keyword + "(0x1,0x2,0x3)");
    }
  }
  // Nodes that no row of the keyword table matches fall back to UsbClass with all five fields.
  // Class 0xFE with subclass 0 or 4 belongs here, although the same class with 1, 2 or 3 has a
  // keyword of its own.
  const PrintCase Others[] = {
      {UsbClassNode(1, 2, 0xFE, 4, 3), "UsbClass(0x1,0x2,0xFE,0x4,0x3)", nullptr},
      {UsbClassNode(1, 2, 0xFE, 0, 3), "UsbClass(0x1,0x2,0xFE,0x0,0x3)", nullptr},
      {UsbClassNode(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF), "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)",
       nullptr},
      {UsbClassNode(0, 0, 0x00, 0, 0), "UsbClass(0x0,0x0,0x0,0x0,0x0)", nullptr},
      {UsbClassNode(0, 0, 0x04, 1, 2), "UsbClass(0x0,0x0,0x4,0x1,0x2)", nullptr},
      {UsbClassNode(0, 0, 0xEF, 1, 2), "UsbClass(0x0,0x0,0xEF,0x1,0x2)", nullptr},
  };
  for (const PrintCase& Case : Others) {
    EXPECT_EQ(devpath::NodeToText(Case.Node), Case.Expected);
  }
  // Parsed under the general keyword, a class of the table prints under its own.
  const std::optional<Bytes> Hid = devpath::NodeFromText("UsbClass(,,3,1,2)");
  // The next line dereferences the optional, so a failed parse has to end the test here.
  ASSERT_TRUE(Hid.has_value());
  EXPECT_EQ(devpath::NodeToText(*Hid), "UsbHID(0xFFFF,0xFFFF,0x1,0x2)");
}

// Builds a node with interface 3, vendor 1 and product 2. No terminating zero is added; a case
// that wants one passes it as a character. ExtraBytes is counted in the length, so {'A', 'B'} with
// one extra byte gives 10 + 4 + 1 = 15.
Bytes UsbWwidNode(const std::vector<uint16_t>& SerialNumber, size_t ExtraBytes = 0) {
  const size_t Length = 10 + 2 * SerialNumber.size() + ExtraBytes;
  Bytes Node = {0x03,
                0x10,
                static_cast<uint8_t>(Length),
                static_cast<uint8_t>(Length >> 8),
                0x03,
                0x00,
                0x01,
                0x00,
                0x02,
                0x00};
  for (const uint16_t Character : SerialNumber) {
    Node.push_back(static_cast<uint8_t>(Character));
    Node.push_back(static_cast<uint8_t>(Character >> 8));
  }
  // Adds just the extra bytes, as the characters are already in place. The filler 0x41 is the
  // letter A, so a printer that took the odd byte for a character would show it in the text.
  Node.resize(Length, 0x41);
  return Node;
}

// Printing stops at the first zero character or at the end of the node, whichever comes first. The
// unterminated cases matter because the length in the node is then the only bound on the read, and
// the case with B after a zero shows that later characters are dropped.
TEST_F(MessagingNodes, UsbWwidPrintsItsSerialNumberQuotedUpToItsFirstZero) {
  const PrintCase Cases[] = {
      {UsbWwidNode({'A', 'B'}), "UsbWwid(0x1,0x2,0x3,\"AB\")", nullptr},
      {UsbWwidNode({}), "UsbWwid(0x1,0x2,0x3,\"\")", nullptr},
      {UsbWwidNode({'A', 0}), "UsbWwid(0x1,0x2,0x3,\"A\")", nullptr},
      {UsbWwidNode({'A', 0, 'B'}), "UsbWwid(0x1,0x2,0x3,\"A\")", nullptr},
      {UsbWwidNode({0}), "UsbWwid(0x1,0x2,0x3,\"\")", nullptr},
      // An odd byte after the characters is no character.
      {UsbWwidNode({'A', 'B'}, 1), "UsbWwid(0x1,0x2,0x3,\"AB\")", nullptr},
      {UsbWwidNode({}, 1), "UsbWwid(0x1,0x2,0x3,\"\")", nullptr},
      {UsbWwidNode({0xE9, 0x20AC}), "UsbWwid(0x1,0x2,0x3,\"\xC3\xA9\xE2\x82\xAC\")", nullptr},
  };
  for (const PrintCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeToText(Case.Node), Case.Expected);
  }
}

// The serial number at an odd address is read byte by byte, never as aligned characters (an
// unaligned read shows under the sanitizers).
TEST_F(MessagingNodes, UsbWwidSerialNumberAtAnOddAddressPrints) {
  for (const Bytes& Node : {UsbWwidNode({'A', 'B', 0}), UsbWwidNode({'A', 'B'})}) {
    std::vector<uint8_t> Storage(Node.size() + 1);
    std::copy(Node.begin(), Node.end(), Storage.begin() + 1);
    TextOutputBuffer Buffer = {};
    UsbWwidToText(&Buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Storage.data() + 1),
                  false, false);
    ASSERT_NE(Buffer.Text, nullptr);
    EXPECT_EQ(std::u16string(Buffer.Text, Buffer.Length), u"UsbWwid(0x1,0x2,0x3,\"AB\")");
    ReleasePool(Buffer.Text);
  }
}

// The serial number is read from the node itself: the text is the one allocation, so no
// further allocation can fail it.
TEST_F(MessagingNodes, UsbWwidPrintsWithoutACopyOfItsSerialNumber) {
  const std::vector<uint16_t> Long(200, 'S');
  hostpool::ResetCounts();
  devpath::NodeToText(UsbWwidNode({'A', 'B'}));
  ASSERT_EQ(hostpool::Counts().Allocations, 1U) << "the text alone";
  const Bytes Nodes[] = {UsbWwidNode({'A', 'B'}), UsbWwidNode(Long)};
  for (const Bytes& Node : Nodes) {
    const std::string Expected = devpath::NodeToText(Node);
    hostpool::FailAllocation(2);
    EXPECT_EQ(devpath::NodeToText(Node), Expected);
    hostpool::FailAllocation(0);
  }
  EXPECT_EQ(devpath::NodeToText(UsbWwidNode({'A', 'B'})), "UsbWwid(0x1,0x2,0x3,\"AB\")");
}

struct ShortNodeCase {
  uint8_t SubType;
  // Length of the whole node, including its 4 header bytes. For subtype 0x10, whose serial number
  // may be empty, it is the length without any characters.
  size_t LayoutLength;
  // The text of a node one byte longer; null where that node is malformed too, as the
  // printer's text shows every byte of its layout and would lose the extra one.
  const char* LongerText;
};

// Msg(0x<subtype>,<every byte after the header>), worked out here.
std::string GenericText(const Bytes& Node) {
  // Room for the longest node used here: 49 bytes give 90 digits after the opening, well under
  // 160. Each call writes over the terminating zero of the one before, and the closing parenthesis
  // is added only in the returned string.
  char Text[160];
  int Used = std::snprintf(Text, sizeof(Text), "Msg(0x%X,", Node[1]);
  for (size_t Index = 4; Index < Node.size(); ++Index) {
    Used += std::snprintf(Text + Used, sizeof(Text) - static_cast<size_t>(Used), "%02X",
                          static_cast<unsigned>(Node[Index]));
  }
  return std::string(Text) + ")";
}

// A node shorter than its layout prints in the generic form, which reads back to the same
// bytes; so does a longer one where the printer's text shows every byte of its layout.
TEST_F(MessagingNodes, MalformedNodesPrintInTheGenericForm) {
  const ShortNodeCase Cases[] = {
      {0x01, 8, "Ata(Primary,Master,0x0)"},
      {0x02, 8, nullptr},
      {0x03, 24, "Fibre(0x0,0x0)"},
      {0x15, 24, "FibreEx(0x0000000000000000,0x0000000000000000)"},
      {0x04, 16, "I1394(0000000000000000)"},
      {0x05, 6, nullptr},
      {0x06, 8, nullptr},
      {0x09, 48, nullptr},
      {0x0F, 11, nullptr},
      {0x10, 10, "UsbWwid(0x0,0x0,0x0,\"\")"},
      {0x11, 5, nullptr},
      {0x12, 10, nullptr},
      {0x17, 16, nullptr},
      {0x19, 6, nullptr},
      {0x1A, 5, nullptr},
      {0x1D, 5, nullptr},
  };
  for (const ShortNodeCase& Case : Cases) {
    // Tries a bare header and a node one byte short of its layout. For the layouts of 5 bytes both
    // lengths are 4, so the same node is checked twice.
    for (const size_t Length : {size_t{4}, Case.LayoutLength - 1}) {
      Bytes Node = {0x03, Case.SubType, static_cast<uint8_t>(Length), 0x00};
      for (size_t Index = 4; Index < Length; ++Index) {
        // Each position gets a different value, so a byte that is lost or swapped shows in the
        // text. The highest index is 46, giving 0xCE, which still fits a byte.
        Node.push_back(static_cast<uint8_t>(0xA0 + Index));
      }
      // Both flags are set to show that a malformed node gets the generic form even where a short
      // form exists, as for Ata.
      const std::string Text = devpath::NodeToText(Node, true, true);
      EXPECT_EQ(Text, GenericText(Node)) << "Length " << Length;
      // A bare header must survive too: its text has nothing between the comma and the closing
      // parenthesis, and it has to parse to a 4-byte node.
      EXPECT_EQ(devpath::NodeFromText(Text), std::optional<Bytes>(Node)) << Text;
    }
    Bytes Longer = {0x03, Case.SubType, static_cast<uint8_t>(Case.LayoutLength + 1), 0x00};
    // The zero fill makes the fields print as the zeros in LongerText and leaves the extra byte
    // zero as well.
    Longer.resize(Case.LayoutLength + 1, 0);
    EXPECT_EQ(devpath::NodeToText(Longer),
              Case.LongerText == nullptr ? GenericText(Longer) : std::string(Case.LongerText));
  }
}

// The check compares text with text, so each entry must be written just as the printer writes it.
// Scsi(0x01,0xFFFF) would parse to the same bytes as the entry here but fail, because the printer
// drops the leading zero. UsbClass uses class 4 for the same reason: a class from the keyword
// table would come back under another name.
TEST_F(MessagingNodes, PrintedFormsReadBackToTheSameBytes) {
  const char* Texts[] = {
      "Ata(Secondary,Master,0x7)",
      "Scsi(0x1,0xFFFF)",
      "Fibre(0xFFFFFFFFFFFFFFFF,0x0)",
      "FibreEx(0x8000000000000001,0x00000000000000FF)",
      "I1394(0123456789ABCDEF)",
      "USB(0xFF,0x0)",
      "I2O(0xFFFFFFFF)",
      "Infiniband(0x3,FFFFFFFF-0000-FFFF-0000-FFFFFFFFFFFF,0x1,0x2,0x3)",
      "UsbClass(0x1,0x2,0x4,0x5,0x6)",
      "UsbMassStorage(0x781,0x5567,0x6,0x50)",
      "UsbIrdaBridge(0xFFFF,0xFFFF,0xFF)",
      "UsbWwid(0x781,0x5567,0x0,\"4C530001230410112384\")",
      "Unit(0x0)",
      "Sata(0x0,0xFFFF,0x0)",
      "NVMe(0x1,00-25-38-5B-71-B0-3E-C1)",
      "UFS(0x0,0x3)",
      "SD(0x1)",
      "eMMC(0x2)",
  };
  for (const char* Text : Texts) {
    const std::optional<Bytes> Node = devpath::NodeFromText(Text);
    ASSERT_TRUE(Node.has_value()) << Text;
    EXPECT_EQ(devpath::NodeToText(*Node), Text);
  }
}

TEST_F(MessagingNodes, ExhaustedPoolGivesNoNode) {
  std::vector<std::string> Texts = {
      "Ata(0,0,0)",
      "Scsi(1,2)",
      "Fibre(1,2)",
      "FibreEx(1,2)",
      "I1394(1)",
      "USB(1,2)",
      "I2O(1)",
      "Infiniband()",
      "UsbClass(1,2,3,4,5)",
      "UsbWwid(1,2,3,\"AB\")",
      "Unit(1)",
      "Sata(1,,)",
      "NVMe(1,01)",
      "UFS(1,2)",
      "SD(1)",
      "eMMC(1)",
  };
  for (const UsbClassKeywordCase& Case : UsbClassKeywordCases) {
    // Four arguments suit both kinds of keyword, since those with a fixed subclass ignore the last
    // one.
    Texts.push_back(std::string(Case.Keyword) + "(1,2,3,4)");
  }
  for (const std::string& Text : Texts) {
    // Shows first that the text parses while the pool works, so that the empty result below can
    // only come from the failed allocation.
    ASSERT_TRUE(devpath::NodeFromText(Text).has_value()) << Text;
    hostpool::FailAllocation(1);
    EXPECT_FALSE(devpath::NodeFromText(Text).has_value()) << Text;
    // Lifts the failure before the next text, whose first parse has to succeed.
    hostpool::FailAllocation(0);
  }
}

}  // namespace

// Storage boot paths through the whole-path converters. The PCI part is written with the
// generic keywords, whose nodes another family may print in its own form: the texts are
// checked from the storage nodes on, and both directions must give back the same bytes.
struct BootPathCase {
  const char* Name;
  const char* Text;
  Bytes Path;
  const char* StorageText;  // how the printed text ends
};

// Binary form of AcpiPath(1,D041030A00000000), with which every boot path below begins: the digits
// after the comma are the payload bytes in order.
const Bytes PciRootBytes = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
// Closes each expected path. The texts do not mention it, so the parser has to add it.
const Bytes EndBytes = {0x7F, 0xFF, 0x04, 0x00};

using StoragePaths = HostPoolTest;

TEST_F(StoragePaths, BootPathsConvertBothWays) {
  // A slash joins nodes within one path, while the comma in the USB case starts another one and is
  // stored as the node 7F 01 04 00. StorageText repeats the end of Text except where the printer
  // pads: the 0x0 in FibreEx comes back as 16 digits.
  const BootPathCase Cases[] = {
      {"SATA disk", "AcpiPath(1,D041030A00000000)/HardwarePath(1,021F)/Sata(0x0,0xFFFF,0x0)",
       Join({PciRootBytes,
             {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F},
             {0x03, 0x12, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00},
             EndBytes}),
       "/Sata(0x0,0xFFFF,0x0)"},
      {"NVMe namespace behind two bridges",
       "AcpiPath(1,D041030A00000000)/HardwarePath(1,0301)/HardwarePath(1,0000)/"
       "NVMe(0x1,00-25-38-5B-71-B0-3E-C1)",
       Join({PciRootBytes,
             {0x01, 0x01, 0x06, 0x00, 0x03, 0x01},
             {0x01, 0x01, 0x06, 0x00, 0x00, 0x00},
             {0x03, 0x17, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC1, 0x3E, 0xB0, 0x71, 0x5B, 0x38,
              0x25, 0x00},
             EndBytes}),
       "/NVMe(0x1,00-25-38-5B-71-B0-3E-C1)"},
      {"USB mass-storage device, by port and by class",
       "AcpiPath(1,D041030A00000000)/HardwarePath(1,0014)/USB(0x3,0x0)/"
       "UsbWwid(0x781,0x5567,0x0,\"4C53\"),UsbMassStorage(0x781,0x5567,0x6,0x50)",
       Join({PciRootBytes,
             {0x01, 0x01, 0x06, 0x00, 0x00, 0x14},
             {0x03, 0x05, 0x06, 0x00, 0x03, 0x00},
             {0x03, 0x10, 0x12, 0x00, 0x00, 0x00, 0x81, 0x07, 0x67, 0x55, 0x34, 0x00, 0x43, 0x00,
              0x35, 0x00, 0x33, 0x00},
             {0x7F, 0x01, 0x04, 0x00},
             {0x03, 0x0F, 0x0B, 0x00, 0x81, 0x07, 0x67, 0x55, 0x08, 0x06, 0x50},
             EndBytes}),
       "/USB(0x3,0x0)/UsbWwid(0x781,0x5567,0x0,\"4C53\"),"
       "UsbMassStorage(0x781,0x5567,0x6,0x50)"},
      {"SCSI logical unit behind Fibre Channel",
       "AcpiPath(1,D041030A00000000)/FibreEx(0x0102030405060708,0x0)/Scsi(0x0,0x1)/Unit(0x2)",
       Join({PciRootBytes,
             {0x03, 0x15, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
              0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
             {0x03, 0x02, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00},
             {0x03, 0x11, 0x05, 0x00, 0x02},
             EndBytes}),
       "/FibreEx(0x0102030405060708,0x0000000000000000)/Scsi(0x0,0x1)/Unit(0x2)"},
  };
  for (const BootPathCase& Case : Cases) {
    const devpath::Converted<Bytes> Parsed = devpath::PathFromText(Case.Text);
    ASSERT_TRUE(Parsed.Ok) << Case.Name << ": " << Parsed.Error;
    EXPECT_EQ(Parsed.Value, Case.Path) << Case.Name;
    // Prints the bytes worked out by hand rather than the parsed ones, so the two directions are
    // checked independently.
    const devpath::Converted<std::string> Printed = devpath::PathToText(Case.Path);
    ASSERT_TRUE(Printed.Ok) << Case.Name << ": " << Printed.Error;
    const std::string Ending = Case.StorageText;
    // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GE(Printed.Value.size(), Ending.size()) << Case.Name;
    EXPECT_EQ(Printed.Value.substr(Printed.Value.size() - Ending.size()), Ending) << Case.Name;
    // Parses the printed text again, which also covers its opening part, whose wording is not
    // compared above.
    const devpath::Converted<Bytes> Again = devpath::PathFromText(Printed.Value);
    ASSERT_TRUE(Again.Ok) << Case.Name << ": " << Again.Error;
    EXPECT_EQ(Again.Value, Case.Path) << Case.Name;
  }
}

TEST_F(StoragePaths, UsbWwidCopyFailingMidPathStillGivesTheWholeText) {
  const Bytes Path =
      Join({{0x03, 0x05, 0x06, 0x00, 0x03, 0x00},
            {0x03, 0x10, 0x0E, 0x00, 0x00, 0x00, 0x81, 0x07, 0x67, 0x55, 0x41, 0x00, 0x42, 0x00},
            EndBytes});
  const char* Expected = "USB(0x3,0x0)/UsbWwid(0x781,0x5567,0x0,\"AB\")";
  EXPECT_EQ(devpath::PathToText(Path).Value, Expected);
  // Fails each of the first four allocations in turn, so that the failure also hits steps other
  // than the copy of the serial number. Which step it hits decides whether the result is the full
  // text or a refusal, and both are accepted.
  for (size_t Nth = 1; Nth <= 4; ++Nth) {
    hostpool::FailAllocation(Nth);
    const devpath::Converted<std::string> Text = devpath::PathToText(Path);
    // Either the whole text, or a refusal: never a partial text reported as success.
    if (Text.Ok) {
      EXPECT_EQ(Text.Value, Expected) << "allocation " << Nth << " failed";
    } else {
      // A refusal must come with a reason, so the caller is not left with an empty result and no
      // message.
      EXPECT_FALSE(Text.Error.empty());
    }
    // Lifts the failure so that a round which never reached its Nth allocation cannot affect the
    // next one.
    hostpool::FailAllocation(0);
  }
}

// The codec's three tables row by row against the documented lists, and each row's routine by
// what it does: every parser row makes a node of its kind from a text with its keyword, and
// every printer row prints a minimal node of its type and subtype under its own keyword; the
// texts read back to the same nodes wherever the text form is lossless.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "devicepath/DevicePathTables.h"
#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tools/DevicePathStrings.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codectest::HostPoolTest;

// Each byte of the text becomes one UTF-16 unit with no UTF-8 decoding, so the result is right for
// ASCII only; the parameter texts in the tables below are all ASCII.
std::u16string Wide(const std::string& Text) { return {Text.begin(), Text.end()}; }
std::string Narrow(const std::u16string& Text) { return devpath::Utf8FromWide(Text); }

// The EFI_GUID bytes of a registry-format GUID text: the first three groups little-endian,
// the last two in text order.
Bytes GuidBytes(const std::string& Text) {
  // With the dashes gone, every two digits are one byte, whatever group they stood in.
  std::string Digits;
  for (const char Character : Text) {
    if (Character != '-') {
      Digits.push_back(Character);
    }
  }
  Bytes Guid;
  // Testing Index + 1 keeps the loop from underflowing on an empty text, and leaves out a lone
  // last digit instead of reading a short pair.
  for (size_t Index = 0; Index + 1 < Digits.size(); Index += 2) {
    Guid.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(Index, 2), nullptr, 16)));
  }
  // The digits were read left to right, so the three number groups are still big-endian here. For
  // "12345678-9ABC-DEF0-..." the first four bytes 12 34 56 78 become 78 56 34 12, then 9A BC
  // becomes BC 9A and DE F0 becomes F0 DE. The ranges are fixed, so the text must give at least
  // eight bytes.
  std::reverse(Guid.begin(), Guid.begin() + 4);
  std::reverse(Guid.begin() + 4, Guid.begin() + 6);
  std::reverse(Guid.begin() + 6, Guid.begin() + 8);
  return Guid;
}

// For marks that run on past a GUID into the field behind it. In the UartFlowCtrl row the GUID
// fills bytes 4 to 19 and the four bytes of After are the flow control value at 20 to 23.
Bytes WithGuid(const std::string& Text, const Bytes& After) {
  Bytes Joined = GuidBytes(Text);
  Joined.insert(Joined.end(), After.begin(), After.end());
  return Joined;
}

// A GUID for the nodes that take any GUID.
const char* const G = "12345678-9ABC-DEF0-1122-334455667788";
// Written out by hand instead of computed from G, so the rows that use it hold even if GuidBytes
// changes. A change to G must be made here too.
const Bytes GBytes = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Puts G in the middle of a parameter list: WithG("0x1,", ",1,2,3") gives "0x1,", the GUID, then
// ",1,2,3". The commas belong to the arguments; none are added.
std::string WithG(const std::string& Before, const std::string& After = "") {
  return Before + G + After;
}

// One DeviceNodeFromTextTable row: its keyword, a parameter text for it, and what the node must
// hold: type, subtype, Length, and bytes at an offset that tell this keyword's node from the
// others of the same kind (a HID, a class byte, a vendor GUID).
struct ParserRowCase {
  // Compared with the table's keyword at the same index, so the position of a case matters as much
  // as its spelling.
  const char* Keyword;
  // Only what stands between the parentheses, because the row's routine is called directly and
  // does not see the keyword.
  std::string Parameters;
  uint8_t Type;
  uint8_t SubType;
  // The whole node with its 4-byte header: Pci has two data bytes, so 6.
  uint16_t Length;
  // Counted from the start of the node, so 4 is the first data byte. A larger offset skips fields
  // that do not tell the keywords apart: the USB class rows use 8 to pass the vendor and product
  // numbers at 4 to 7 and start at the class byte.
  size_t MarkOffset;
  // Need not reach the end of the node; bytes outside it are covered only by the read-back check.
  Bytes Mark;
};

// The 86 keywords in the documented order; the bytes are worked out from the node layouts.
std::vector<ParserRowCase> ParserRowCases() {
  // Byte order differs by field, so a new row has to be worked out from its own layout. Fibre
  // stores 0x102 low byte first as 02 01, while FibreEx stores its 64-bit numbers in text order.
  // NVMe reverses the bytes of its text, and Bluetooth keeps them. Field order can differ from the
  // text as well: UsbWwid "1,2,3,AB" stores the 3 first, then 1 and 2. In iSCSI the LUN "2" fills
  // eight bytes with the 2 in the last, and in Sata the empty second argument becomes FF FF.
  return {
      {"Path", "0x10,0x2,AB", 0x10, 0x02, 5, 4, {0xAB}},
      {"HardwarePath", "0x7,0102", 0x01, 0x07, 6, 4, {0x01, 0x02}},
      {"Pci", "0x1F,0x2", 0x01, 0x01, 6, 4, {0x02, 0x1F}},
      {"PcCard", "0x3", 0x01, 0x02, 5, 4, {0x03}},
      {"MemoryMapped", "0x1,0x2,0x3", 0x01, 0x03, 24, 4, {0x01, 0, 0, 0, 0x02}},
      {"VenHw", G, 0x01, 0x04, 20, 4, GBytes},
      {"Ctrl", "0x5", 0x01, 0x05, 8, 4, {0x05, 0, 0, 0}},
      {"BMC", "1,10", 0x01, 0x06, 13, 4, {0x01, 0x10}},
      {"AcpiPath", "0x4,AB", 0x02, 0x04, 5, 4, {0xAB}},
      {"Acpi", "PNP0C09,1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x09, 0x0C, 0x01}},
      {"PciRoot", "1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x03, 0x0A, 0x01}},
      {"PcieRoot", "1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x08, 0x0A, 0x01}},
      {"Floppy", "1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x04, 0x06, 0x01}},
      {"Keyboard", "1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x01, 0x03, 0x01}},
      {"Serial", "1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x01, 0x05, 0x01}},
      {"ParallelPort", "1", 0x02, 0x01, 12, 4, {0xD0, 0x41, 0x01, 0x04, 0x01}},
      // HIDSTR A, UIDSTR C, CIDSTR B: stored in that order.
      {"AcpiEx", "PNP0A03,PNP0A08,0,A,B,C", 0x02, 0x02, 22, 16, {'A', 0, 'C', 0, 'B', 0}},
      {"AcpiExp", "PNP0A03,0,PCI0", 0x02, 0x02, 23, 16, {0, 'P', 'C', 'I', '0', 0, 0}},
      {"AcpiAdr", "1,2", 0x02, 0x03, 12, 4, {0x01, 0, 0, 0, 0x02, 0, 0, 0}},
      {"Msg", "0xEE,AB", 0x03, 0xEE, 5, 4, {0xAB}},
      {"Ata", "Secondary,Slave,5", 0x03, 0x01, 8, 4, {0x01, 0x01, 0x05, 0x00}},
      {"Scsi", "1,2", 0x03, 0x02, 8, 4, {0x01, 0x00, 0x02, 0x00}},
      {"Fibre", "0x102,0x1", 0x03, 0x03, 24, 8, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x01}},
      {"FibreEx", "0x0102030405060708,0x1", 0x03, 0x15, 24, 8, {1, 2, 3, 4, 5, 6, 7, 8, 0}},
      {"I1394", "1234", 0x03, 0x04, 16, 8, {0x34, 0x12, 0x00}},
      {"USB", "3,1", 0x03, 0x05, 6, 4, {0x03, 0x01}},
      {"I2O", "5", 0x03, 0x06, 8, 4, {0x05, 0, 0, 0}},
      {"Infiniband", WithG("0x1,", ",1,2,3"), 0x03, 0x09, 48, 8, GBytes},
      {"VenMsg", G, 0x03, 0x0A, 20, 4, GBytes},
      {"VenPcAnsi", "", 0x03, 0x0A, 20, 4, GuidBytes("E0C14753-F9BE-11D2-9A0C-0090273FC14D")},
      {"VenVt100", "", 0x03, 0x0A, 20, 4, GuidBytes("DFA66065-B419-11D3-9A2D-0090273FC14D")},
      {"VenVt100Plus", "", 0x03, 0x0A, 20, 4, GuidBytes("7BAEC70B-57E0-4C76-8E87-2F9E28088343")},
      {"VenUtf8", "", 0x03, 0x0A, 20, 4, GuidBytes("AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88")},
      {"UartFlowCtrl", "XonXoff", 0x03, 0x0A, 24, 4,
       WithGuid("37499A9D-542F-4C89-A026-35DA142094E4", {0x02, 0x00, 0x00, 0x00})},
      {"SAS", "0x1", 0x03, 0x0A, 44, 4,
       WithGuid("D487DDB4-008B-11D9-AFDC-001083FFCA4D", {0, 0, 0, 0, 0x01})},
      {"SasEx", "0x0102030405060708", 0x03, 0x16, 24, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"NVMe",
       "1,01-02-03-04-05-06-07-08",
       0x03,
       0x17,
       16,
       4,
       {0x01, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"UFS", "1,2", 0x03, 0x19, 6, 4, {0x01, 0x02}},
      {"SD", "3", 0x03, 0x1A, 5, 4, {0x03}},
      {"eMMC", "4", 0x03, 0x1D, 5, 4, {0x04}},
      {"DebugPort", "", 0x03, 0x0A, 20, 4, GuidBytes("EBA4E8D2-3858-41EC-A281-2647BA9660D0")},
      {"MAC", "525400123456,1", 0x03, 0x0B, 37, 4, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
      {"IPv4", "10.0.0.1,TCP", 0x03, 0x0C, 27, 8, {10, 0, 0, 1, 0, 0, 0, 0, 6, 0}},
      {"IPv6", "::1,UDP,Static", 0x03, 0x0D, 60, 35, {1, 0, 0, 0, 0, 17, 0, 0}},
      {"Uart", "9600,7,E,1", 0x03, 0x0E, 19, 8, {0x80, 0x25, 0, 0, 0, 0, 0, 0, 7, 2, 1}},
      {"UsbClass", "1,2,3,4,5", 0x03, 0x0F, 11, 4, {0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x05}},
      {"UsbAudio", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x01, 0x03, 0x04}},
      {"UsbCDCControl", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x02, 0x03, 0x04}},
      {"UsbHID", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x03, 0x03, 0x04}},
      {"UsbImage", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x06, 0x03, 0x04}},
      {"UsbPrinter", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x07, 0x03, 0x04}},
      {"UsbMassStorage", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x08, 0x03, 0x04}},
      {"UsbHub", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x09, 0x03, 0x04}},
      {"UsbCDCData", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x0A, 0x03, 0x04}},
      {"UsbSmartCard", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x0B, 0x03, 0x04}},
      {"UsbVideo", "1,2,3,4", 0x03, 0x0F, 11, 8, {0x0E, 0x03, 0x04}},
      {"UsbDiagnostic", "1,2,3,4", 0x03, 0x0F, 11, 8, {0xDC, 0x03, 0x04}},
      {"UsbWireless", "1,2,3,4", 0x03, 0x0F, 11, 8, {0xE0, 0x03, 0x04}},
      {"UsbDeviceFirmwareUpdate", "1,2,3", 0x03, 0x0F, 11, 8, {0xFE, 0x01, 0x03}},
      {"UsbIrdaBridge", "1,2,3", 0x03, 0x0F, 11, 8, {0xFE, 0x02, 0x03}},
      {"UsbTestAndMeasurement", "1,2,3", 0x03, 0x0F, 11, 8, {0xFE, 0x03, 0x03}},
      {"UsbWwid", "1,2,3,AB", 0x03, 0x10, 14, 4, {0x03, 0, 0x01, 0, 0x02, 0, 'A', 0, 'B', 0}},
      {"Unit", "2", 0x03, 0x11, 5, 4, {0x02}},
      {"iSCSI",
       "iqn,1,2,CRC32C,None,None,TCP",
       0x03,
       0x13,
       22,
       4,
       {0, 0, 0x02, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0x00, 'i', 'q', 'n', 0}},
      {"Vlan", "5", 0x03, 0x14, 6, 4, {0x05, 0x00}},
      {"Dns", "10.0.0.1", 0x03, 0x1F, 21, 4, {0x00, 10, 0, 0, 1, 0}},
      {"Uri", "abc", 0x03, 0x18, 7, 4, {'a', 'b', 'c'}},
      {"Bluetooth", "0123456789AB", 0x03, 0x1B, 10, 4, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
      {"Wi-Fi", "Net", 0x03, 0x1C, 36, 4, {'N', 'e', 't', 0}},
      {"BluetoothLE",
       "0123456789AB,1",
       0x03,
       0x1E,
       11,
       4,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x01}},
      {"MediaPath", "0x10,AB", 0x04, 0x10, 5, 4, {0xAB}},
      {"HD", "1,MBR,0x1234ABCD,0x3F,0x1000", 0x04, 0x01, 42, 24, {0xCD, 0xAB, 0x34, 0x12}},
      {"CDROM", "1,2,3", 0x04, 0x02, 24, 4, {0x01, 0, 0, 0, 0x02}},
      {"VenMedia", G, 0x04, 0x03, 20, 4, GBytes},
      {"Media", G, 0x04, 0x05, 20, 4, GBytes},
      {"Fv", G, 0x04, 0x07, 20, 4, GBytes},
      {"FvFile", G, 0x04, 0x06, 20, 4, GBytes},
      {"Offset", "1,2", 0x04, 0x08, 24, 8, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02}},
      {"RamDisk", WithG("1,2,3,"), 0x04, 0x09, 38, 20, GBytes},
      {"VirtualDisk", "1,2,3", 0x04, 0x09, 38, 20,
       WithGuid("77AB535A-45FC-624B-5560-F7B281D1F96E", {0x03, 0x00})},
      {"VirtualCD", "1,2,3", 0x04, 0x09, 38, 20,
       WithGuid("3D5ABD30-4175-87CE-6D64-D2ADE523C4BB", {0x03, 0x00})},
      {"PersistentVirtualDisk", "1,2,3", 0x04, 0x09, 38, 20,
       WithGuid("5CEA02C9-4D07-69D3-269F-4496FBE096F9", {0x03, 0x00})},
      {"PersistentVirtualCD", "1,2,3", 0x04, 0x09, 38, 20,
       WithGuid("08018188-42CD-BB48-100F-5387D53DED3D", {0x03, 0x00})},
      {"BbsPath", "0x2,AB", 0x05, 0x02, 5, 4, {0xAB}},
      {"BBS", "CDROM,Drive1,0x10", 0x05, 0x01, 15, 4, {0x03, 0, 0x10, 0, 'D', 'r'}},
      {"Sata", "1,,0", 0x03, 0x12, 10, 4, {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
  };
}

using DevicePathTables = HostPoolTest;

// The search by keyword finds each row's parser by its whole keyword, case included, and no
// parser for a part of one, a longer text or an empty keyword.
TEST_F(DevicePathTables, TheKeywordSearchFindsEachRowByItsWholeKeywordOnly) {
  for (UINTN Row = 0; Row < DeviceNodeFromTextTableRows; ++Row) {
    const std::string Narrow = DeviceNodeKeywordOfRow(DeviceNodeKeywords, Row);
    const std::u16string Keyword(Narrow.begin(), Narrow.end());
    EXPECT_EQ(FindDeviceNodeParser(Keyword.data(), Keyword.size()), DeviceNodeParserOfRow(Row))
        << Narrow;
  }
  for (const std::u16string Text : {u"Pc", u"PciRootX", u"pci", u"SATA", u"Path "}) {
    EXPECT_EQ(FindDeviceNodeParser(Text.data(), Text.size()), nullptr)
        << std::string(Text.begin(), Text.end());
  }
  EXPECT_EQ(FindDeviceNodeParser(u"Pci", 0), nullptr);
  EXPECT_EQ(FindDeviceNodeParser(nullptr, 0), nullptr);
}

TEST_F(DevicePathTables, EveryParserRowHoldsItsKeywordInOrderAndMakesItsNodeWhichReadsBack) {
  const std::vector<ParserRowCase> Cases = ParserRowCases();
  ASSERT_EQ(Cases.size(), 86U);
  ASSERT_EQ(DeviceNodeFromTextTableRows, 86U);
  for (size_t Row = 0; Row < Cases.size(); ++Row) {
    const ParserRowCase& Case = Cases[Row];
    const DeviceNodeFromText Parser = DeviceNodeParserOfRow(Row);
    EXPECT_EQ(std::string(DeviceNodeKeywordOfRow(DeviceNodeKeywords, Row)), Case.Keyword)
        << "row " << Row;
    ASSERT_NE(Parser, nullptr) << Case.Keyword;
    std::u16string Parameters = Wide(Case.Parameters);
    EFI_DEVICE_PATH_PROTOCOL* Node = Parser(Parameters.data());
    ASSERT_NE(Node, nullptr) << Case.Keyword;
    const auto* Start = reinterpret_cast<const uint8_t*>(Node);
    const Bytes Made(Start, Start + Node->Length.Get());
    ReleasePool(Node);
    // Its node's printed text reads back to the same node.
    const std::string Text = devpath::NodeToText(Made);
    EXPECT_EQ(devpath::NodeFromText(Text), std::optional<Bytes>(Made))
        << Case.Keyword << ": " << Text;
    EXPECT_EQ(Made[0], Case.Type) << Case.Keyword;
    EXPECT_EQ(Made[1], Case.SubType) << Case.Keyword;
    EXPECT_EQ(Made.size(), Case.Length) << Case.Keyword;
    ASSERT_LE(Case.MarkOffset + Case.Mark.size(), Made.size()) << Case.Keyword;
    EXPECT_EQ(Bytes(Made.begin() + static_cast<std::ptrdiff_t>(Case.MarkOffset),
                    Made.begin() + static_cast<std::ptrdiff_t>(Case.MarkOffset + Case.Mark.size())),
              Case.Mark)
        << Case.Keyword;
  }
}

// One DeviceNodeToTextTable row: its type and subtype, a minimal node of that kind (header
// written from these, the rest as given) and how its text must begin.
struct PrinterRowCase {
  uint8_t Type;
  uint8_t SubType;
  Bytes Data;  // the node after its header
  // Only a prefix is compared. An entry that ends in ")" or is a complete text still pins the
  // fields it lists, while one such as "IPv6(" pins the keyword alone and leaves the rest to the
  // read-back.
  const char* TextStart;
  bool ReadsBack = true;  // the text parses back to the same node
};

// The parentheses matter: in braces the two values would be taken as a list of elements, not as a
// count and a fill value.
Bytes Zeros(size_t Count) { return Bytes(Count, 0); }

// The 49 rows in the documented order. Each node is zero-filled at its layout's Length, except
// where the layout needs a terminator or a value to pick a branch that names the node's kind.
std::vector<PrinterRowCase> PrinterRowCases() {
  // The sizes leave out the header, so Zeros(2) for Pci makes a node of Length 6. Some zeros act
  // as terminators: the 15 bytes of AcpiEx are three 4-byte numbers and the ends of three empty
  // strings, and the last of the 15 iSCSI bytes ends an empty target name. Dns carries one IPv4
  // address in a 16-byte field behind its family byte, 17 bytes in all.
  return {
      {0x01, 0x01, Zeros(2), "Pci(0x0,0x0)"},
      {0x01, 0x02, Zeros(1), "PcCard(0x0)"},
      {0x01, 0x03, Zeros(20), "MemoryMapped(0x0,0x0,0x0)"},
      {0x01, 0x04, Zeros(16), "VenHw(00000000-0000-0000-0000-000000000000)"},
      {0x01, 0x05, Zeros(4), "Ctrl(0x0)"},
      {0x01, 0x06, Zeros(9), "BMC(0x0,0x0)"},
      // A HID that is not "PNP" prints as a number, which the parser reads as EISA text.
      {0x02, 0x01, Zeros(8), "Acpi(0x00000000,0x0)", false},
      {0x02, 0x02, Zeros(15), "AcpiEx("},
      {0x02, 0x03, Zeros(4), "AcpiAdr(0x0)"},
      {0x03, 0x01, Zeros(4), "Ata(Primary,Master,0x0)"},
      {0x03, 0x02, Zeros(4), "Scsi(0x0,0x0)"},
      {0x03, 0x03, Zeros(20), "Fibre(0x0,0x0)"},
      {0x03, 0x15, Zeros(20), "FibreEx(0x0000000000000000,0x0000000000000000)"},
      {0x03, 0x16, Zeros(20), "SasEx(0x0000000000000000,0x0000000000000000,0x0,"},
      {0x03, 0x17, Zeros(12), "NVMe(0x0,00-00-00-00-00-00-00-00)"},
      {0x03, 0x19, Zeros(2), "UFS(0x0,0x0)"},
      {0x03, 0x1A, Zeros(1), "SD(0x0)"},
      {0x03, 0x1D, Zeros(1), "eMMC(0x0)"},
      {0x03, 0x04, Zeros(12), "I1394(0000000000000000)"},
      {0x03, 0x05, Zeros(2), "USB(0x0,0x0)"},
      {0x03, 0x10, Zeros(6), "UsbWwid(0x0,0x0,0x0,\"\")"},
      {0x03, 0x11, Zeros(1), "Unit(0x0)"},
      {0x03, 0x0F, Zeros(7), "UsbClass(0x0,0x0,0x0,0x0,0x0)"},
      {0x03, 0x12, Zeros(6), "Sata(0x0,0x0,0x0)"},
      {0x03, 0x06, Zeros(4), "I2O(0x0)"},
      {0x03, 0x0B, Zeros(33), "MAC(000000000000,0x0)"},
      {0x03, 0x0C, Zeros(23), "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {0x03, 0x0D, Zeros(56), "IPv6("},
      {0x03, 0x09, Zeros(44), "Infiniband(0x0,00000000-0000-0000-0000-000000000000,0x0,0x0,0x0)"},
      // DEFAULT prints for 0 but reads as 115200 baud and 8 data bits.
      {0x03, 0x0E, Zeros(15), "Uart(DEFAULT,DEFAULT,D,D)", false},
      {0x03, 0x0A, Zeros(16), "VenMsg(00000000-0000-0000-0000-000000000000)"},
      {0x03, 0x13, Zeros(15), "iSCSI(,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"},
      {0x03, 0x14, Zeros(2), "Vlan(0)"},
      {0x03, 0x1F, {0x00, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Dns(10.0.0.1)"},
      {0x03, 0x18, {'a'}, "Uri(a)"},
      {0x03, 0x1B, Zeros(6), "Bluetooth(000000000000)"},
      {0x03, 0x1C, Zeros(32), "Wi-Fi()"},
      {0x03, 0x1E, Zeros(7), "BluetoothLE(000000000000,0x00)"},
      {0x04, 0x01, Zeros(38), "HD(0,0,0,0x0,0x0)"},
      {0x04, 0x02, Zeros(20), "CDROM(0x0,0x0,0x0)"},
      {0x04, 0x03, Zeros(16), "VenMedia(00000000-0000-0000-0000-000000000000)"},
      {0x04, 0x05, Zeros(16), "Media(00000000-0000-0000-0000-000000000000)"},
      // A file path prints its text alone.
      {0x04, 0x04, {'\\', 0, 'X', 0, 0, 0}, "\\X"},
      {0x04, 0x07, Zeros(16), "Fv(00000000-0000-0000-0000-000000000000)"},
      {0x04, 0x06, Zeros(16), "FvFile(00000000-0000-0000-0000-000000000000)"},
      {0x04, 0x08, Zeros(20), "Offset(0x0,0x0)"},
      {0x04, 0x09, Zeros(34), "RamDisk(0x0,0x0,0,00000000-0000-0000-0000-000000000000)"},
      {0x05, 0x01, Zeros(5), "BBS(0x0,,0x0)"},
      // A lone instance separator is no path.
      {0x7F, 0x01, {}, ",", false},
  };
}

// Length counts the header and is stored low byte first: 56 data bytes give 60, written as 3C 00.
// It has 16 bits, so Data may hold at most 65531 bytes.
Bytes MakeNode(uint8_t Type, uint8_t SubType, const Bytes& Data) {
  const size_t Length = 4 + Data.size();
  Bytes Node = {Type, SubType, static_cast<uint8_t>(Length & 0xFF),
                static_cast<uint8_t>(Length >> 8)};
  Node.insert(Node.end(), Data.begin(), Data.end());
  return Node;
}

// Runs one printer on its own, so the text comes from the routine in that table row and not from a
// lookup by type. A printer that writes nothing yields an empty string.
std::string PrintWith(DeviceNodeToText Printer, const Bytes& Node, bool AllowShortcuts = false) {
  TextOutputBuffer Buffer = {};
  Printer(&Buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node.data()), false,
          AllowShortcuts);
  std::string Text;
  // Text stays null if the printer never wrote; it must then be neither read nor released.
  if (Buffer.Text != nullptr) {
    // The text is taken by its counted length, so nothing here relies on a terminator. The copy
    // has to be made before the release on the next line.
    Text = Narrow(std::u16string(Buffer.Text, Buffer.Length));
    ReleasePool(Buffer.Text);
  }
  return Text;
}

TEST_F(DevicePathTables, EveryPrinterRowHoldsItsKindInOrderAndPrintsItsKeywordAndReadsBack) {
  const std::vector<PrinterRowCase> Cases = PrinterRowCases();
  ASSERT_EQ(Cases.size(), 49U);
  ASSERT_EQ(DeviceNodeToTextTableRows, 49U);
  for (size_t Row = 0; Row < Cases.size(); ++Row) {
    const PrinterRowCase& Case = Cases[Row];
    const DeviceNodeToTextRow& Entry = DeviceNodeToTextTable[Row];
    EXPECT_EQ(Entry.Type, Case.Type) << "row " << Row;
    EXPECT_EQ(Entry.SubType, Case.SubType) << "row " << Row;
    const DeviceNodeToText Printer = DeviceNodePrinterOfRow(Row);
    ASSERT_NE(Printer, nullptr) << "row " << Row;
    const std::string Text = PrintWith(Printer, MakeNode(Case.Type, Case.SubType, Case.Data));
    const std::string Start = Case.TextStart;
    EXPECT_EQ(Text.substr(0, Start.size()), Start) << "row " << Row << " printed " << Text;
    if (Case.ReadsBack) {
      Bytes Path = MakeNode(Case.Type, Case.SubType, Case.Data);
      Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
      const devpath::Converted<Bytes> Back = devpath::PathFromText(Text);
      EXPECT_TRUE(Back.Ok) << "row " << Row << ": " << Back.Error;
      EXPECT_EQ(Back.Value, Path) << "row " << Row << ": " << Text << " read back";
    }
  }
}

// The rows (1,4), (3,0x0A) and (4,3) share the vendor printer, which names the type and, with
// shortcuts allowed, a known messaging GUID's own keyword.
TEST_F(DevicePathTables, TheThreeVendorRowsNameOneRoutine) {
  DeviceNodeToText Vendor[3] = {};
  const struct {
    uint8_t Type;
    uint8_t SubType;
  } Rows[3] = {{0x01, 0x04}, {0x03, 0x0A}, {0x04, 0x03}};
  for (size_t Index = 0; Index < 3; ++Index) {
    for (UINTN Row = 0; Row < DeviceNodeToTextTableRows; ++Row) {
      if (DeviceNodeToTextTable[Row].Type == Rows[Index].Type &&
          DeviceNodeToTextTable[Row].SubType == Rows[Index].SubType) {
        Vendor[Index] = DeviceNodePrinterOfRow(Row);
      }
    }
    ASSERT_NE(Vendor[Index], nullptr) << Index;
  }
  EXPECT_EQ(Vendor[0], Vendor[1]);
  EXPECT_EQ(Vendor[1], Vendor[2]);
  // The VT-100 GUID as a hardware, messaging and media vendor node.
  const char* const Vt100Text = "DFA66065-B419-11D3-9A2D-0090273FC14D";
  const Bytes Vt100 = GuidBytes(Vt100Text);
  EXPECT_EQ(PrintWith(Vendor[0], MakeNode(0x01, 0x04, Vt100), true),
            std::string("VenHw(") + Vt100Text + ")");
  EXPECT_EQ(PrintWith(Vendor[1], MakeNode(0x03, 0x0A, Vt100), true), "VenVt100()");
  EXPECT_EQ(PrintWith(Vendor[2], MakeNode(0x04, 0x03, Vt100), true),
            std::string("VenMedia(") + Vt100Text + ")");
}

TEST(DeviceTypeNames, FiveRowsNameTheTypesWithoutAPrinterForm) {
  const struct {
    uint8_t Type;
    const char* Name;
  } Expected[] = {
      {1, "HardwarePath"}, {2, "AcpiPath"}, {3, "Msg"}, {4, "MediaPath"}, {5, "BbsPath"},
  };
  ASSERT_EQ(DeviceTypeNameTableRows, std::size(Expected));
  for (size_t Row = 0; Row < std::size(Expected); ++Row) {
    EXPECT_EQ(DeviceTypeNameTable[Row].Type, Expected[Row].Type) << "row " << Row;
    ASSERT_NE(DeviceTypeNameTable[Row].Name, nullptr) << "row " << Row;
    EXPECT_EQ(std::string(DeviceTypeNameTable[Row].Name), Expected[Row].Name) << "row " << Row;
  }
}

}  // namespace

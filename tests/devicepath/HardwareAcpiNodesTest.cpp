// Hardware and ACPI nodes: each keyword to exact bytes, each printer branch to exact text,
// ParseEisaIdText, the malformed-node rule and the growth of the ACPI address node.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devicepath/HardwareAcpiNodes.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::ExpectParses;
using codectest::HostPoolTest;
using codectest::ParseCase;

using HardwareNodes = HostPoolTest;
using AcpiNodes = HostPoolTest;
using ExpandedAcpiNodes = HostPoolTest;
using AcpiAdrNodes = HostPoolTest;

struct PrintCase {
  Bytes Node;
  const char* Expected;
  const char* ExpectedDisplayOnly;  // null: the same as Expected
};

void ExpectPrints(const PrintCase* Cases, size_t Count) {
  for (size_t Index = 0; Index < Count; ++Index) {
    const PrintCase& Case = Cases[Index];
    const char* DisplayOnly = Case.ExpectedDisplayOnly ? Case.ExpectedDisplayOnly : Case.Expected;
    EXPECT_EQ(devpath::NodeToText(Case.Node, false, true), Case.Expected) << "case " << Index;
    EXPECT_EQ(devpath::NodeToText(Case.Node, true, false), DisplayOnly) << "case " << Index;
  }
}

TEST_F(HardwareNodes, KeywordsParseToExactBytes) {
  const std::vector<ParseCase> Cases = {
      {"Pci(0x1F,0x2)", {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F}},
      {"Pci(31,2)", {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F}},
      {"Pci(0x1FF,0x102,9)", {0x01, 0x01, 0x06, 0x00, 0x02, 0xFF}},  // low 8 bits; extra ignored
      {"Pci()", {0x01, 0x01, 0x06, 0x00, 0x00, 0x00}},
      {"PcCard(0x5)", {0x01, 0x02, 0x05, 0x00, 0x05}},
      {"MemoryMapped(0xB,0x1000,0x1FFF)",
       {0x01, 0x03, 0x18, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // The type keeps its low 32 bits; the addresses are read in 64 bits, decimal or hex.
      {"MemoryMapped(0x100000007,0xFEDC000000001234,18446744073709551615)",
       {0x01, 0x03, 0x18, 0x00, 0x07, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00,
        0x00, 0x00, 0xDC, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"Ctrl(0x2)", {0x01, 0x05, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00}},
      {"Ctrl(4294967297)", {0x01, 0x05, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}},
      // The BMC address is hexadecimal with or without its prefix.
      {"BMC(1,10)", {0x01, 0x06, 0x0D, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"BMC(0x102,0xFED40000)",
       {0x01, 0x06, 0x0D, 0x00, 0x02, 0x00, 0x00, 0xD4, 0xFE, 0x00, 0x00, 0x00, 0x00}},
      {"BMC(3,123456789abcdef0)",
       {0x01, 0x06, 0x0D, 0x00, 0x03, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
  };
  ExpectParses(Cases);
}

TEST_F(HardwareNodes, PrintersWriteTheirFields) {
  const PrintCase Cases[] = {
      {{0x01, 0x01, 0x06, 0x00, 0x02, 0x1F}, "Pci(0x1F,0x2)", nullptr},
      // A node longer than its layout would lose its extra bytes: the generic form keeps them.
      {{0x01, 0x01, 0x07, 0x00, 0xFF, 0x00, 0xAA}, "HardwarePath(0x1,FF00AA)", nullptr},
      {{0x02, 0x01, 0x0D, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01},
       "AcpiPath(0x1,D041030A0000000001)",
       nullptr},
      {{0x01, 0x02, 0x05, 0x00, 0x05}, "PcCard(0x5)", nullptr},
      {{0x01, 0x03, 0x18, 0x00, 0x03, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00,
        0x00, 0x00, 0xDC, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "MemoryMapped(0x3,0xFEDC000000001234,0xFFFFFFFFFFFFFFFF)",
       nullptr},
      {{0x01, 0x05, 0x08, 0x00, 0x78, 0x56, 0x34, 0x12}, "Ctrl(0x12345678)", nullptr},
      {{0x01, 0x06, 0x0D, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "BMC(0x1,0x10)",
       nullptr},
      {{0x01, 0x06, 0x0D, 0x00, 0xFF, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12},
       "BMC(0xFF,0x123456789ABCDEF0)",
       nullptr},
  };
  ExpectPrints(Cases, std::size(Cases));
}

TEST(EisaIdText, PacksThreeLettersAndAProductNumber) {
  const struct {
    std::u16string Text;
    uint32_t Expected;
  } Cases[] = {
      {u"PNP0A03", 0x0A0341D0},
      {u"pnp0a03", 0x0A0341D0},                         // only the low 5 bits of a letter count
      {u"\u0150NP0A03", 0x0A0341D0},                    // 0x150 and 'P' share their low 5 bits
      {u"ABC1234", 0x12340443},                         // 1 << 10 | 2 << 5 | 3
      {u"HWP0002", 0x000222F0},                         // 8 << 10 | 23 << 5 | 16
      {u"@@@0000", 0x00000000},                         // letter code 0 is "@"
      {u"PNP12345", 0x234541D0},                        // low 16 bits of the number
      {u"PNP0x0A03", 0x0A0341D0},                       // the number may carry a prefix
      {u"PNPxyz", 0x000041D0},                          // no number
      {u"PNP", 0x000041D0},                             // no number either
      {u"PNP" + std::u16string(20, u'F'), 0xFFFF41D0},  // overflow reads as all ones
      {u"PN", 0x000041C0},                              // a missing letter packs as 0
      {u"P", 0x00004000},
      {u"", 0x00000000},
  };
  for (const auto& Case : Cases) {
    // An exact-size block, so a read past the terminator shows under AddressSanitizer.
    std::vector<char16_t> Text(Case.Text.begin(), Case.Text.end());
    Text.push_back(0);
    Text.shrink_to_fit();
    EXPECT_EQ(ParseEisaIdText(Text.data()), Case.Expected) << devpath::Utf8FromWide(Case.Text);
  }
  EXPECT_EQ(ParseEisaIdText(nullptr), 0U);
}

// HID 0x0A0341D0 ("PNP0A03") is d0 41 03 0a in the node.
TEST_F(AcpiNodes, KeywordsParseToExactBytes) {
  const std::vector<ParseCase> Cases = {
      {"PciRoot(0)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00}},
      {"PciRoot(0x12345678)",
       {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x78, 0x56, 0x34, 0x12}},
      {"PcieRoot(1)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x08, 0x0A, 0x01, 0x00, 0x00, 0x00}},
      {"Floppy(0)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x04, 0x06, 0x00, 0x00, 0x00, 0x00}},
      {"Keyboard(0x2)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x03, 0x02, 0x00, 0x00, 0x00}},
      {"Serial(1)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05, 0x01, 0x00, 0x00, 0x00}},
      {"ParallelPort()", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00}},
      {"Acpi(PNP0A03,0)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00}},
      {"Acpi(pnp0a03,0)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00}},
      {"Acpi(PNP0C09,7)", {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x09, 0x0C, 0x07, 0x00, 0x00, 0x00}},
      {"Acpi(HWP0002,0x100000001)",
       {0x02, 0x01, 0x0C, 0x00, 0xF0, 0x22, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"Acpi()", {0x02, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // A HID without "PNP" prints as its number; that number reads back as the same HID.
      {"Acpi(0x000222F0,0x1)",
       {0x02, 0x01, 0x0C, 0x00, 0xF0, 0x22, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"Acpi(0X0A0341D1,0)",
       {0x02, 0x01, 0x0C, 0x00, 0xD1, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00}},
      {"Acpi(0xFFFFFFFF,0)",
       {0x02, 0x01, 0x0C, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      // Letters that are no prefix stay EISA text: 24 << 10 | 25 << 5 | 26.
      {"Acpi(XYZ0001,0)", {0x02, 0x01, 0x0C, 0x00, 0x3A, 0x63, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  ExpectParses(Cases);
}

TEST_F(AcpiNodes, KeywordsMatchWholeAndCaseSensitively) {
  for (const char* Text : {"pciroot(0)", "PCIRoot(0)", "PciRoo(0)", "PciRoots(0)",
                           "acpi(PNP0A03,0)", "ACPIADR(1)", "bmc(1,10)", "pci(1,2)"}) {
    EXPECT_FALSE(devpath::NodeFromText(Text).has_value()) << Text;
  }
}

Bytes AcpiNode(uint32_t Hid, uint32_t Uid) {
  return {0x02,
          0x01,
          0x0C,
          0x00,
          static_cast<uint8_t>(Hid),
          static_cast<uint8_t>(Hid >> 8),
          static_cast<uint8_t>(Hid >> 16),
          static_cast<uint8_t>(Hid >> 24),
          static_cast<uint8_t>(Uid),
          static_cast<uint8_t>(Uid >> 8),
          static_cast<uint8_t>(Uid >> 16),
          static_cast<uint8_t>(Uid >> 24)};
}

TEST_F(AcpiNodes, PrinterUsesTheShorthandThenPnpTextThenTheWholeHid) {
  const PrintCase Cases[] = {
      {AcpiNode(0x0A0341D0, 0), "PciRoot(0x0)", nullptr},
      {AcpiNode(0x0A0841D0, 0xFFFFFFFF), "PcieRoot(0xFFFFFFFF)", nullptr},
      {AcpiNode(0x060441D0, 1), "Floppy(0x1)", nullptr},
      {AcpiNode(0x030141D0, 2), "Keyboard(0x2)", nullptr},
      {AcpiNode(0x050141D0, 1), "Serial(0x1)", nullptr},
      {AcpiNode(0x040141D0, 0x1A), "ParallelPort(0x1A)", nullptr},
      {AcpiNode(0x0C0941D0, 0), "Acpi(PNP0C09,0x0)", nullptr},
      {AcpiNode(0x000141D0, 3), "Acpi(PNP0001,0x3)", nullptr},
      {AcpiNode(0x0A0341D1, 0), "Acpi(0x0A0341D1,0x0)", nullptr},  // not "PNP": the whole HID
      {AcpiNode(0x000222F0, 1), "Acpi(0x000222F0,0x1)", nullptr},
  };
  ExpectPrints(Cases, std::size(Cases));
  EXPECT_EQ(devpath::NodeToText(*devpath::NodeFromText("Acpi(PNP0501,1)")), "Serial(0x1)");
}

// An expanded node from its fields: HID, UID, CID, then HIDSTR, UIDSTR and CIDSTR in node order.
Bytes ExpandedNode(uint32_t Hid, uint32_t Uid, uint32_t Cid, const std::string& HidString,
                   const std::string& UidString, const std::string& CidString) {
  const size_t Length = 19 + HidString.size() + UidString.size() + CidString.size();
  Bytes Node = {0x02, 0x02, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  for (const uint32_t Field : {Hid, Uid, Cid}) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Node.push_back(static_cast<uint8_t>(Field >> Shift));
    }
  }
  for (const std::string* String : {&HidString, &UidString, &CidString}) {
    Node.insert(Node.end(), String->begin(), String->end());
    Node.push_back(0);
  }
  return Node;
}

constexpr uint32_t PnpPciRoot = 0x0A0341D0;
constexpr uint32_t PnpPcieRoot = 0x0A0841D0;
constexpr uint32_t PnpSerial = 0x050141D0;            // PNP0501
constexpr uint32_t PnpSerialCompatible = 0x050041D0;  // PNP0500

TEST_F(ExpandedAcpiNodes, KeywordsParseToExactBytes) {
  const std::vector<ParseCase> Cases = {
      // AcpiEx(HID,CID,UID,HIDSTR,CIDSTR,UIDSTR) stores HIDSTR, UIDSTR, CIDSTR.
      {"AcpiEx(PNP0A03,PNP0A08,5,HS,CS,US)",
       {0x02, 0x02, 0x19, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x05, 0x00, 0x00, 0x00, 0xD0,
        0x41, 0x08, 0x0A, 'H',  'S',  0x00, 'U',  'S',  0x00, 'C',  'S',  0x00}},
      {"AcpiEx(@@@0000,@@@0000,0x0,,,)",
       {0x02, 0x02, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00}},
      {"AcpiEx()",
       {0x02, 0x02, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00}},
      // Only the low byte of each character is stored. A CID of "0" is EISA text like any
      // other here: '0' packs as 0x10 << 10.
      {"AcpiEx(PNP0501,0,1,\u0141,,)",
       {0x02, 0x02, 0x14, 0x00, 0xD0, 0x41, 0x01, 0x05, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}},
      // AcpiExp(HID,CID,UIDSTR): empty HIDSTR, then UIDSTR, then an empty CIDSTR.
      {"AcpiExp(PNP0A03,0,PCI0)",
       {0x02, 0x02, 0x17, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 'P',  'C',  'I',  '0',  0x00, 0x00}},
      {"AcpiExp(PNP0A03,PNP0A08,X)", {0x02, 0x02, 0x14, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00,
                                      0x00, 0x00, 0xD0, 0x41, 0x08, 0x0A, 0x00, 'X',  0x00, 0x00}},
      // A CID that is empty or starts with "0" is 0, whatever follows.
      {"AcpiExp(PNP0A03,0A08,X)", {0x02, 0x02, 0x14, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'X',  0x00, 0x00}},
      {"AcpiExp(PNP0A03,,X)", {0x02, 0x02, 0x14, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'X',  0x00, 0x00}},
  };
  ExpectParses(Cases);
  EXPECT_EQ(
      devpath::NodeFromText("AcpiEx(PNP0501,PNP0500,0x5,HS,CS,US)"),
      std::optional<Bytes>(ExpandedNode(PnpSerial, 5, PnpSerialCompatible, "HS", "US", "CS")));
}

// Every branch of the printer, each with and without DisplayOnly.
TEST_F(ExpandedAcpiNodes, PrinterBranches) {
  const PrintCase Cases[] = {
      // Root bridges by HID product; only UIDSTR in use: the short form either way.
      {ExpandedNode(PnpPciRoot, 0, 0, "", "PCI0", ""), "AcpiExp(PNP0A03,0,PCI0)", "PciRoot(PCI0)"},
      {ExpandedNode(PnpPcieRoot, 2, 0, "", "", ""), "AcpiEx(PNP0A08,@@@0000,0x2,,,)",
       "PcieRoot(0x2)"},
      // By CID product: a PCI root CID counts unless the HID is a PCI Express root.
      {ExpandedNode(0, 3, PnpPciRoot, "", "", ""), "AcpiEx(@@@0000,PNP0A03,0x3,,,)",
       "PciRoot(0x3)"},
      {ExpandedNode(PnpPcieRoot, 1, PnpPciRoot, "", "", ""), "AcpiEx(PNP0A08,PNP0A03,0x1,,,)",
       "PcieRoot(0x1)"},
      {ExpandedNode(PnpSerial, 0, PnpPcieRoot, "", "R", ""), "AcpiExp(PNP0501,PNP0A08,R)",
       "PcieRoot(R)"},
      // Only product numbers are compared: letters "ABC" with product 0A03 are a PCI root.
      {ExpandedNode(0x0A030443, 0, 0, "", "X", ""), "AcpiExp(ABC0A03,0,X)", "PciRoot(X)"},
      // Not a root bridge, only UIDSTR: AcpiExp in both modes, CID as 0 or as EISA text.
      {ExpandedNode(PnpSerial, 0, 0, "", "COM1", ""), "AcpiExp(PNP0501,0,COM1)", nullptr},
      {ExpandedNode(PnpSerial, 7, PnpSerialCompatible, "", "COM1", ""),
       "AcpiExp(PNP0501,PNP0500,COM1)", nullptr},
      // Any other node: six fields, or in display form each number or, when 0, its string.
      {ExpandedNode(PnpSerial, 5, PnpSerialCompatible, "HS", "US", "CS"),
       "AcpiEx(PNP0501,PNP0500,0x5,HS,CS,US)", "AcpiEx(PNP0501,PNP0500,0x5)"},
      {ExpandedNode(0, 0, 0, "HS", "US", "CS"), "AcpiEx(@@@0000,@@@0000,0x0,HS,CS,US)",
       "AcpiEx(HS,CS,US)"},
      {ExpandedNode(PnpSerial, 0, 0, "", "", ""), "AcpiEx(PNP0501,@@@0000,0x0,,,)",
       "AcpiEx(PNP0501,,)"},
      {ExpandedNode(0, 9, PnpSerialCompatible, "H", "", "C"), "AcpiEx(@@@0000,PNP0500,0x9,H,C,)",
       "AcpiEx(H,PNP0500,0x9)"},
      // HIDSTR alone set is not the AcpiExp shape.
      {ExpandedNode(PnpSerial, 0, 0, "H", "U", ""), "AcpiEx(PNP0501,@@@0000,0x0,H,,U)",
       "AcpiEx(PNP0501,,U)"},
      // Letters are (code + 0x40): code 31 prints as "_".
      {ExpandedNode(0x00007FFF, 1, 0, "a", "", ""), "AcpiEx(___0000,@@@0000,0x1,a,,)",
       "AcpiEx(___0000,,0x1)"},
  };
  ExpectPrints(Cases, std::size(Cases));
}

TEST_F(ExpandedAcpiNodes, PrintedFormsReadBack) {
  for (const char* Text :
       {"AcpiExp(PNP0A03,0,PCI0)", "AcpiExp(PNP0501,PNP0500,COM1)",
        "AcpiEx(PNP0501,PNP0500,0x5,HS,CS,US)", "AcpiEx(@@@0000,@@@0000,0x0,HS,CS,US)"}) {
    const std::optional<Bytes> Node = devpath::NodeFromText(Text);
    ASSERT_TRUE(Node.has_value()) << Text;
    EXPECT_EQ(devpath::NodeToText(*Node), Text);
  }
}

// The three strings share the 16-bit Length with the 19 fixed bytes.
TEST_F(ExpandedAcpiNodes, StringsTooLongForTheLengthGiveNoNode) {
  const size_t Room = 0xFFFF - 19;
  const std::string Longest = "AcpiEx(PNP0501,0,0," + std::string(Room - 2, 'H') + ",C,U)";
  const std::optional<Bytes> Node = devpath::NodeFromText(Longest);
  ASSERT_TRUE(Node.has_value());
  ASSERT_EQ(Node->size(), 0xFFFFU);
  EXPECT_EQ(Bytes(Node->end() - 6, Node->end()), (Bytes{'H', 0, 'U', 0, 'C', 0}));
  EXPECT_FALSE(devpath::NodeFromText("AcpiEx(PNP0501,0,0," + std::string(Room - 1, 'H') + ",C,U)"));
  // Lengths that would wrap to 0 and to 10 in 16 bits.
  for (const size_t Extra : {1U, 11U}) {
    EXPECT_FALSE(
        devpath::NodeFromText("AcpiExp(PNP0A03,0," + std::string(Room + Extra, 'U') + ")"));
  }
  EXPECT_TRUE(devpath::NodeFromText("AcpiExp(PNP0A03,0," + std::string(Room, 'U') + ")"));
}

TEST_F(AcpiAdrNodes, EachArgumentUpToTheFirstEmptyOneIsAnEntry) {
  const std::vector<ParseCase> Cases = {
      {"AcpiAdr(1,2,3)",
       {0x02, 0x03, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
        0x00}},
      {"AcpiAdr(0x80010100)", {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80}},
      {"AcpiAdr(0x180010100)", {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80}},
      {"AcpiAdr()", {0x02, 0x03, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"AcpiAdr(1,,3)", {0x02, 0x03, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"AcpiAdr(1, )", {0x02, 0x03, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  ExpectParses(Cases);
}

TEST_F(AcpiAdrNodes, PrinterWritesEveryWholeEntry) {
  const PrintCase Cases[] = {
      {{0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80}, "AcpiAdr(0x80010100)", nullptr},
      {{0x02, 0x03, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
        0x00},
       "AcpiAdr(0x1,0x2,0x3)",
       nullptr},
      // Bytes after the last whole entry are not an entry.
      {{0x02, 0x03, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, "AcpiAdr(0x1)", nullptr},
  };
  ExpectPrints(Cases, std::size(Cases));
}

// Growth goes one entry at a time up to the largest Length a node can have.
TEST_F(AcpiAdrNodes, EntriesBeyondTheLengthFieldGiveNoNode) {
  std::string Arguments;
  for (size_t Entry = 0; Entry < (0xFFFF - 4) / 4; ++Entry) {
    Arguments += "1,";
  }
  const std::optional<Bytes> Longest = devpath::NodeFromText("AcpiAdr(" + Arguments + ")");
  ASSERT_TRUE(Longest.has_value());
  EXPECT_EQ(Longest->size(), 0xFFFCU);
  EXPECT_EQ((*Longest)[0xFFF8], 1);
  EXPECT_FALSE(devpath::NodeFromText("AcpiAdr(" + Arguments + "1)").has_value());
}

TEST_F(AcpiAdrNodes, FailedAllocationGivesNoNodeAndKeepsNothing) {
  // Allocation 1 makes the node; 2 and 3 grow it for the second and third entries.
  for (const size_t Failing : {1U, 2U, 3U}) {
    std::u16string Text = u"1,2,3";
    hostpool::FailAllocation(Failing);
    EXPECT_EQ(AcpiAdrFromText(Text.data()), nullptr) << "allocation " << Failing;
    EXPECT_EQ(hostpool::Counts().Live(), 0U) << "allocation " << Failing;
  }
}

TEST_F(HardwareNodes, ExhaustedPoolGivesNoNode) {
  for (const char* Text :
       {"Pci(1,2)", "PcCard(1)", "MemoryMapped(1,2,3)", "Ctrl(1)", "BMC(1,2)", "Acpi(PNP0A03,0)",
        "PciRoot(0)", "AcpiEx(PNP0A03,0,0,a,b,c)", "AcpiExp(PNP0A03,0,PCI0)"}) {
    hostpool::FailAllocation(1);
    EXPECT_FALSE(devpath::NodeFromText(Text).has_value()) << Text;
  }
}

// A node shorter than its printer's layout, or an expanded node whose strings do not end
// inside it, prints in the generic form, which reads back to the same bytes.
TEST_F(HardwareNodes, MalformedNodesPrintInTheGenericForm) {
  const PrintCase Cases[] = {
      {{0x01, 0x01, 0x05, 0x00, 0x02}, "HardwarePath(0x1,02)", nullptr},
      {{0x01, 0x02, 0x04, 0x00}, "HardwarePath(0x2,)", nullptr},
      {{0x01, 0x03, 0x17, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "HardwarePath(0x3,01000000020000000000000003000000000000)",
       nullptr},
      {{0x01, 0x05, 0x07, 0x00, 0x01, 0x02, 0x03}, "HardwarePath(0x5,010203)", nullptr},
      {{0x01, 0x06, 0x0C, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "HardwarePath(0x6,0110000000000000)",
       nullptr},
      {{0x02, 0x01, 0x0B, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00},
       "AcpiPath(0x1,D041030A000000)",
       nullptr},
      {{0x02, 0x03, 0x07, 0x00, 0x01, 0x02, 0x03}, "AcpiPath(0x3,010203)", nullptr},
      {{0x02, 0x02, 0x0F, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "AcpiPath(0x2,D041030A00000000000000)",
       nullptr},
      // The fixed part whole, no string at all.
      {{0x02, 0x02, 0x10, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00},
       "AcpiPath(0x2,D041030A0000000000000000)",
       nullptr},
      // HIDSTR and UIDSTR end inside, CIDSTR runs to the end of the node.
      {{0x02, 0x02, 0x14, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'U',  0x00, 'C'},
       "AcpiPath(0x2,D041030A000000000000000000550043)",
       nullptr},
  };
  ExpectPrints(Cases, std::size(Cases));
  for (const PrintCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeFromText(devpath::NodeToText(Case.Node)),
              std::optional<Bytes>(Case.Node))
        << Case.Expected;
  }
}

// PCI roots with bridges below them, both ways; the display form of the first node differs.
TEST_F(HardwareNodes, PathsThroughPciRootsAndBridges) {
  const struct {
    const char* Text;
    Bytes Path;
    const char* DisplayText;
  } Cases[] = {
      {"PciRoot(0x0)/Pci(0x1F,0x2)",
       {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x04, 0x00},
       "PciRoot(0x0)/Pci(0x1F,0x2)"},
      {"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Ctrl(0x0)",
       {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x01, 0x06, 0x00, 0x00, 0x1C, 0x01, 0x01, 0x06, 0x00, 0x00, 0x00,
        0x01, 0x05, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00},
       "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Ctrl(0x0)"},
      {"AcpiExp(PNP0A03,0,PCI0)/Pci(0x1,0x0),PcieRoot(0x1)/Pci(0x2,0x1)",
       {0x02, 0x02, 0x17, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 'P',  'C',  'I',  '0',  0x00, 0x00, 0x01, 0x01, 0x06, 0x00, 0x00,
        0x01, 0x7F, 0x01, 0x04, 0x00, 0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x08, 0x0A, 0x01,
        0x00, 0x00, 0x00, 0x01, 0x01, 0x06, 0x00, 0x01, 0x02, 0x7F, 0xFF, 0x04, 0x00},
       "PciRoot(PCI0)/Pci(0x1,0x0),PcieRoot(0x1)/Pci(0x2,0x1)"},
  };
  for (const auto& Case : Cases) {
    const auto FromText = devpath::PathFromText(Case.Text);
    ASSERT_TRUE(FromText.Ok) << FromText.Error;
    EXPECT_EQ(FromText.Value, Case.Path) << Case.Text;
    const auto ToText = devpath::PathToText(Case.Path);
    ASSERT_TRUE(ToText.Ok) << ToText.Error;
    EXPECT_EQ(ToText.Value, Case.Text);
    EXPECT_EQ(devpath::PathToText(Case.Path, true).Value, Case.DisplayText);
  }
}

}  // namespace

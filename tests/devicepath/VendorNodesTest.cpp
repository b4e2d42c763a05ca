// Vendor nodes of the three types, the messaging vendor nodes known by GUID, SAS and SAS Ex.
// Every expected byte is worked out by hand from the node layouts; GUIDs are written in their
// memory layout (first three groups little-endian).
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "devicepath/VendorNodes.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::HostPoolTest;
using codectest::Join;
using codectest::ZeroHex;
using codectest::Zeros;

// 01234567-89AB-CDEF-0123-456789ABCDEF, an arbitrary vendor's GUID.
const char* const G = "01234567-89AB-CDEF-0123-456789ABCDEF";
// The text of G in memory order: 01234567 turns into 67 45 23 01, 89AB into AB 89 and CDEF into EF
// CD, while the last eight bytes keep the order of the text. Expected nodes join this after their
// header.
const Bytes GBytes = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// E0C14753-F9BE-11D2-9A0C-0090273FC14D
const Bytes PcAnsiGuid = {0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11,
                          0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
// DFA66065-B419-11D3-9A2D-0090273FC14D
const Bytes Vt100Guid = {0x65, 0x60, 0xA6, 0xDF, 0x19, 0xB4, 0xD3, 0x11,
                         0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
// 7BAEC70B-57E0-4C76-8E87-2F9E28088343
const Bytes Vt100PlusGuid = {0x0B, 0xC7, 0xAE, 0x7B, 0xE0, 0x57, 0x76, 0x4C,
                             0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43};
// AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88
const Bytes Utf8Guid = {0xD6, 0xA0, 0x15, 0xAD, 0xEC, 0x8B, 0xCF, 0x4A,
                        0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88};
// 37499A9D-542F-4C89-A026-35DA142094E4
const Bytes UartGuid = {0x9D, 0x9A, 0x49, 0x37, 0x2F, 0x54, 0x89, 0x4C,
                        0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4};
// EBA4E8D2-3858-41EC-A281-2647BA9660D0
const Bytes DebugPortGuid = {0xD2, 0xE8, 0xA4, 0xEB, 0x58, 0x38, 0xEC, 0x41,
                             0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0};
// D487DDB4-008B-11D9-AFDC-001083FFCA4D
const Bytes SasGuid = {0xB4, 0xDD, 0x87, 0xD4, 0x8B, 0x00, 0xD9, 0x11,
                       0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D};

// Headers are type, subtype and length, low byte first; the number in each name is that total
// length in decimal. 0x14 is 20: four header bytes and a 16-byte GUID with no data.
const Bytes HwVendor20 = {0x01, 0x04, 0x14, 0x00};
const Bytes MsgVendor20 = {0x03, 0x0A, 0x14, 0x00};
// 24 = 4 header + 16 GUID + 4 bytes of flow control.
const Bytes MsgVendor24 = {0x03, 0x0A, 0x18, 0x00};
// 44 = 4 header + 16 GUID + 4 reserved + 8 address + 8 LUN + 2 topology + 2 port.
const Bytes MsgVendor44 = {0x03, 0x0A, 0x2C, 0x00};
// SAS Ex has its own subtype and carries no GUID or reserved field: 4 header + 8 address + 8 LUN +
// 2 topology + 2 port = 24.
const Bytes SasEx24 = {0x03, 0x16, 0x18, 0x00};

struct ParseCase {
  std::string Text;
  // The whole node, header included, so a wrong length fails as surely as wrong data.
  Bytes Expected;
};

using VendorNodes = HostPoolTest;

// The data length follows from the number of characters, valid or not: 20 plus half the count,
// rounded up. "0102AB" gives 23 (0x17), and both "123" and "1G3" give 22 (0x16). Bad digits or a
// bad GUID zero their own field but still produce a node, and arguments after the data are
// ignored.
TEST_F(VendorNodes, GenericVendorKeywordsParseGuidAndData) {
  // A std::string, because a literal and a plain character pointer cannot be joined with +.
  const std::string g = G;
  const ParseCase Cases[] = {
      {"VenHw(" + g + ",0102AB)", Join({{0x01, 0x04, 0x17, 0x00}, GBytes, {0x01, 0x02, 0xAB}})},
      {"VenHw(" + g + ")", Join({HwVendor20, GBytes})},
      {"VenHw(" + g + ",)", Join({HwVendor20, GBytes})},
      {"VenMsg(" + g + ",ff00)", Join({{0x03, 0x0A, 0x16, 0x00}, GBytes, {0xFF, 0x00}})},
      {"VenMedia(" + g + ",7E)", Join({{0x04, 0x03, 0x15, 0x00}, GBytes, {0x7E}})},
      // A non-hexadecimal character leaves all the data zero, in pairs or in the odd digit.
      {"VenMsg(" + g + ",01G2)", Join({{0x03, 0x0A, 0x16, 0x00}, GBytes, {0x00, 0x00}})},
      {"VenHw(" + g + ",1G3)", Join({{0x01, 0x04, 0x16, 0x00}, GBytes, {0x00, 0x00}})},
      {"VenHw(" + g + ",12G)", Join({{0x01, 0x04, 0x16, 0x00}, GBytes, {0x00, 0x00}})},
      // An odd last digit is the high half of the last byte.
      {"VenHw(" + g + ",123)", Join({{0x01, 0x04, 0x16, 0x00}, GBytes, {0x12, 0x30}})},
      {"VenMedia(" + g + ",A)", Join({{0x04, 0x03, 0x15, 0x00}, GBytes, {0xA0}})},
      // A GUID text that is not one leaves the GUID zero; the data is still read.
      {"VenHw(0123-4567,01)", Join({{0x01, 0x04, 0x15, 0x00}, Zeros(16), {0x01}})},
      {"VenHw({" + g + "},01)", Join({{0x01, 0x04, 0x15, 0x00}, Zeros(16), {0x01}})},
      {"VenHw()", Join({HwVendor20, Zeros(16)})},
      {"VenHw(" + g + ",01,02)", Join({{0x01, 0x04, 0x15, 0x00}, GBytes, {0x01}})},
  };
  for (const ParseCase& Case : Cases) {
    // Comparing optionals makes a refused text an ordinary failure, with no dereference of an
    // empty result.
    EXPECT_EQ(devpath::NodeFromText(Case.Text), std::optional<Bytes>(Case.Expected)) << Case.Text;
  }
}

// The keyword alone decides the GUID. UartFlowCtrl adds a 32-bit value, low byte first: 1 for
// Hardware, 2 for XonXoff and 0 for None. An unknown name also ends as 0 instead of refusing the
// node.
TEST_F(VendorNodes, KnownGuidKeywordsParseToMessagingVendorNodes) {
  const ParseCase Cases[] = {
      {"VenPcAnsi()", Join({MsgVendor20, PcAnsiGuid})},
      {"VenPcAnsi(1,2)", Join({MsgVendor20, PcAnsiGuid})},  // no argument is read
      {"VenVt100()", Join({MsgVendor20, Vt100Guid})},
      {"VenVt100Plus()", Join({MsgVendor20, Vt100PlusGuid})},
      {"VenUtf8()", Join({MsgVendor20, Utf8Guid})},
      {"DebugPort()", Join({MsgVendor20, DebugPortGuid})},
      {"UartFlowCtrl(XonXoff)", Join({MsgVendor24, UartGuid, {0x02, 0x00, 0x00, 0x00}})},
      {"UartFlowCtrl(Hardware)", Join({MsgVendor24, UartGuid, {0x01, 0x00, 0x00, 0x00}})},
      {"UartFlowCtrl(None)", Join({MsgVendor24, UartGuid, Zeros(4)})},
      {"UartFlowCtrl()", Join({MsgVendor24, UartGuid, Zeros(4)})},
      // Only the two names count, whole and in their case; numbers are not read.
      {"UartFlowCtrl(2)", Join({MsgVendor24, UartGuid, Zeros(4)})},
      {"UartFlowCtrl(xonxoff)", Join({MsgVendor24, UartGuid, Zeros(4)})},
      {"UartFlowCtrl(HardwareX)", Join({MsgVendor24, UartGuid, Zeros(4)})},
      {"UartFlowCtrl(Hard)", Join({MsgVendor24, UartGuid, Zeros(4)})},
  };
  for (const ParseCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeFromText(Case.Text), std::optional<Bytes>(Case.Expected)) << Case.Text;
  }
}

// Argument order and field order differ. SAS text gives address, LUN, port, four topology
// arguments and then Reserved, but the node stores Reserved right after the GUID and the port
// last. SAS Ex stores address, LUN, topology and port.
TEST_F(VendorNodes, SasAndSasExParseTheirFields) {
  // In the first case 0x5000 is stored low byte first as 00 50, and SATA, External, Expanded with
  // bay 3 make the word 0x0272, stored as 72 02. In the third, port 0x12345 loses its top digit
  // and becomes 45 23, while Reserved 0x1FFFFFFFF keeps FF FF FF FF.
  const ParseCase Cases[] = {
      {"SAS(0x5000,0x0,0x0,SATA,External,Expanded,3,0)", Join({MsgVendor44,
                                                               SasGuid,
                                                               Zeros(4),
                                                               {0x00, 0x50, 0, 0, 0, 0, 0, 0},
                                                               Zeros(8),
                                                               {0x72, 0x02},
                                                               {0x00, 0x00}})},
      {"SAS(1,0,0,SAS,Internal,Direct,0,0)", Join({MsgVendor44,
                                                   SasGuid,
                                                   Zeros(4),
                                                   {0x01, 0, 0, 0, 0, 0, 0, 0},
                                                   Zeros(8),
                                                   {0x01, 0x00},
                                                   {0x00, 0x00}})},
      // After NoTopology the three topology arguments are skipped, not read, so Reserved is
      // still the eighth; 64-bit fields take all 64 bits; the port keeps 16, Reserved 32.
      {"SAS(0x0102030405060708,0x1122334455667788,0x12345,NoTopology,9,9,9,0x1FFFFFFFF)",
       Join({MsgVendor44,
             SasGuid,
             {0xFF, 0xFF, 0xFF, 0xFF},
             {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
             {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
             {0x00, 0x00},
             {0x45, 0x23}})},
      {"SAS()", Join({MsgVendor44, SasGuid, Zeros(24)})},
      // SAS Ex keeps SasAddress and Lun most significant byte first.
      {"SasEx(0x0102030405060708,0x1122334455667788,0x10,SAS,Internal,Direct,0)",
       Join({SasEx24,
             {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
             {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
             {0x01, 0x00},
             {0x10, 0x00}})},
      {"SasEx(1,0,0,NoTopology)",
       Join({SasEx24, {0, 0, 0, 0, 0, 0, 0, 0x01}, Zeros(8), Zeros(2), Zeros(2)})},
      {"SasEx(18446744073709551615,0,0x10000,0x1)",
       Join({SasEx24, Bytes(8, 0xFF), Zeros(8), {0x01, 0x00}, {0x00, 0x00}})},
      {"SasEx(,,,,,,,0x99)", Join({SasEx24, Zeros(20)})},  // no Reserved argument is read
  };
  for (const ParseCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeFromText(Case.Text), std::optional<Bytes>(Case.Expected)) << Case.Text;
  }
}

struct TopologyCase {
  const char* Arguments;  // SasSata, Location, Connect, DriveBay
  // Bits 0-3 are 0 for no topology, 1 without a bay and 2 with one. Bit 4 marks SATA, bit 5 is the
  // location, bits 6-7 are the connect value, and the high byte is the bay minus 1 when a bay is
  // given.
  uint16_t Topology;
};

// SAS Ex and SAS read the four topology arguments the same way.
TEST_F(VendorNodes, TopologyArgumentsMakeTheTopologyWord) {
  // SATA,External,Expanded,3 is 0x02 + 0x10 + 0x20 + 0x40 = 0x72 with 3 - 1 = 2 in the high byte:
  // 0x0272. Numeric connect values fill both bits, so "SAS,1,2,0" is 0x01 + 0x20 + 0x80 = 0xA1.
  // Bay 257 less 1 is 256, whose low 8 bits are 0, so it ends up equal to bay 1.
  const TopologyCase Cases[] = {
      {"NoTopology,External,Expanded,5", 0x0000},  // the rest is not read
      {"SAS,Internal,Direct,0", 0x0001},
      {"SATA,Internal,Direct,0", 0x0011},
      {"SAS,External,Direct,0", 0x0021},
      {"SAS,Internal,Expanded,0", 0x0041},
      {"SATA,External,Expanded,3", 0x0272},
      {"SAS,Internal,Direct,1", 0x0002},  // bay 1 is stored as 0
      {"SAS,Internal,Direct,0x10", 0x0F02},
      {"SAS,Internal,Direct,256", 0xFF02},
      {"SAS,Internal,Direct,257", 0x0002},  // bay minus 1 keeps its low 8 bits
      {"SAS,Internal,Direct,", 0x0001},     // an empty bay is 0
      // Location and Connect as numbers: bit 0 and the low two bits.
      {"SAS,1,2,0", 0x00A1},
      {"SAS,2,3,0", 0x00C1},
      {"SATA,3,0x7,0", 0x00F1},
      // Keywords match whole and in their case; anything else is a number.
      {"SATA,external,expanded,0", 0x0011},
      {"SATA,Externally,Expand,0", 0x0011},
      {"sata,External,Expanded,3", 0x0000},
      {"NoTopologyX,External,Expanded,3", 0x0000},
      // A number is the whole word, its low 16 bits; the rest is not read.
      {"0x83,External,Expanded,3", 0x0083},
      {"0x12345,0,0,0", 0x2345},
      {"", 0x0000},
  };
  for (const TopologyCase& Case : Cases) {
    // The word goes into the node low byte first; shifting keeps the expectation independent of
    // the host's byte order.
    const Bytes Word = {static_cast<uint8_t>(Case.Topology & 0xFF),
                        static_cast<uint8_t>(Case.Topology >> 8)};
    // The three zeros stand for address, LUN and port, so the case's arguments land in positions
    // four to seven.
    const std::string SasEx = std::string("SasEx(0,0,0,") + Case.Arguments + ")";
    EXPECT_EQ(devpath::NodeFromText(SasEx),
              std::optional<Bytes>(Join({SasEx24, Zeros(16), Word, Zeros(2)})))
        << SasEx;
    // No eighth argument is given, so Reserved reads as zero. The 20 zero bytes expected after the
    // GUID are Reserved, address and LUN.
    const std::string Sas = std::string("SAS(0,0,0,") + Case.Arguments + ")";
    EXPECT_EQ(devpath::NodeFromText(Sas),
              std::optional<Bytes>(Join({MsgVendor44, SasGuid, Zeros(20), Word, Zeros(2)})))
        << Sas;
  }
}

struct PrintCase {
  const char* Name;
  Bytes Node;
  // Equal to WithoutShortcuts for a node that has no short form.
  const char* WithShortcuts;
  const char* WithoutShortcuts;
};

// The vendor printer never reads DisplayOnly, so each case holds for both of its values.
void ExpectPrints(const PrintCase& Case) {
  // The second argument of NodeToText is DisplayOnly and the third allows shortcuts, so each case
  // is printed four times.
  for (const bool DisplayOnly : {false, true}) {
    EXPECT_EQ(devpath::NodeToText(Case.Node, DisplayOnly, true), Case.WithShortcuts)
        << Case.Name << ", shortcuts, DisplayOnly " << DisplayOnly;
    EXPECT_EQ(devpath::NodeToText(Case.Node, DisplayOnly, false), Case.WithoutShortcuts)
        << Case.Name << ", no shortcuts, DisplayOnly " << DisplayOnly;
  }
}

TEST_F(VendorNodes, VendorNodesPrintInTheGenericVendorForm) {
  // Data prints as two uppercase digits a byte, and the comma before it disappears when there is
  // none. The last case has the SAS GUID and exactly the 44 bytes of a SAS node, yet its media
  // type keeps it in the generic form with 24 zero bytes as 48 digits.
  const PrintCase Cases[] = {
      {"hardware with data", Join({{0x01, 0x04, 0x17, 0x00}, GBytes, {0x01, 0x02, 0xAB}}),
       "VenHw(01234567-89AB-CDEF-0123-456789ABCDEF,0102AB)",
       "VenHw(01234567-89AB-CDEF-0123-456789ABCDEF,0102AB)"},
      {"hardware without data", Join({HwVendor20, GBytes}),
       "VenHw(01234567-89AB-CDEF-0123-456789ABCDEF)",
       "VenHw(01234567-89AB-CDEF-0123-456789ABCDEF)"},
      {"media", Join({{0x04, 0x03, 0x15, 0x00}, GBytes, {0x0F}}),
       "VenMedia(01234567-89AB-CDEF-0123-456789ABCDEF,0F)",
       "VenMedia(01234567-89AB-CDEF-0123-456789ABCDEF,0F)"},
      {"messaging, unknown GUID", Join({{0x03, 0x0A, 0x16, 0x00}, GBytes, {0x00, 0xFF}}),
       "VenMsg(01234567-89AB-CDEF-0123-456789ABCDEF,00FF)",
       "VenMsg(01234567-89AB-CDEF-0123-456789ABCDEF,00FF)"},
      // Short forms are for messaging nodes only.
      {"hardware, PC-ANSI GUID", Join({HwVendor20, PcAnsiGuid}),
       "VenHw(E0C14753-F9BE-11D2-9A0C-0090273FC14D)",
       "VenHw(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
      {"media, SAS GUID", Join({{0x04, 0x03, 0x2C, 0x00}, SasGuid, Zeros(24)}),
       "VenMedia(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
       "000000000000000000000000000000000000000000000000)",
       "VenMedia(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
       "000000000000000000000000000000000000000000000000)"},
  };
  for (const PrintCase& Case : Cases) {
    ExpectPrints(Case);
  }
}

// No table row hands the vendor printer another type, but called with one it names it "?".
TEST_F(VendorNodes, VendorPrinterNamesOtherTypesWithAQuestionMark) {
  // Type 5 is none of the three vendor types. Length 0x15 is 21, which leaves one data byte after
  // the GUID. The PC-ANSI GUID also shows that allowing shortcuts gives no short form outside
  // messaging nodes.
  const Bytes Node = Join({{0x05, 0x03, 0x15, 0x00}, PcAnsiGuid, {0x01}});
  TextOutputBuffer Buffer = {};
  // The printer is called directly and reads the vector's bytes in place, so Node must stay alive
  // and unchanged during the call.
  VendorNodeToText(&Buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node.data()), false,
                   true);
  // Stops the test before a null text reaches the string constructor.
  ASSERT_NE(Buffer.Text, nullptr);
  EXPECT_EQ(std::u16string(Buffer.Text, Buffer.Length),
            u"Ven?(E0C14753-F9BE-11D2-9A0C-0090273FC14D,01)");
  // The appended text is a pool allocation that belongs to the caller, so the test has to release
  // it.
  ReleasePool(Buffer.Text);
}

// With shortcuts the GUID picks the printer; without them the same node falls back to VenMsg with
// its raw data. A short form can show less than the node holds: VenVt100() omits the 5A byte, and
// the flow control bytes FE FF 00 80 print as XonXoff because the low two bits of 0xFE are 2.
TEST_F(VendorNodes, KnownMessagingGuidsPrintTheirShortFormWithShortcuts) {
  // SAS numbers print without leading zeros, so the address bytes 08 07 ... 01 give
  // 0x102030405060708. A bay prints in hexadecimal as 0x3 but a missing one as a plain 0. Reserved
  // comes last in the text although it is stored first: 05 00 00 80 gives 0x80000005. The topology
  // 0x0083 has no names, so the number appears with three zeros to keep the argument count.
  const PrintCase Cases[] = {
      {"PC-ANSI", Join({MsgVendor20, PcAnsiGuid}), "VenPcAnsi()",
       "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
      {"VT-100", Join({MsgVendor20, Vt100Guid}), "VenVt100()",
       "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {"VT-100+", Join({MsgVendor20, Vt100PlusGuid}), "VenVt100Plus()",
       "VenMsg(7BAEC70B-57E0-4C76-8E87-2F9E28088343)"},
      {"UTF-8", Join({MsgVendor20, Utf8Guid}), "VenUtf8()",
       "VenMsg(AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88)"},
      {"debug port", Join({MsgVendor20, DebugPortGuid}), "DebugPort()",
       "VenMsg(EBA4E8D2-3858-41EC-A281-2647BA9660D0)"},
      {"VT-100 with data", Join({{0x03, 0x0A, 0x15, 0x00}, Vt100Guid, {0x5A}}), "VenVt100()",
       "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D,5A)"},
      {"no flow control", Join({MsgVendor24, UartGuid, Zeros(4)}), "UartFlowCtrl(None)",
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,00000000)"},
      {"hardware flow control", Join({MsgVendor24, UartGuid, {0x01, 0x00, 0x00, 0x00}}),
       "UartFlowCtrl(Hardware)", "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)"},
      {"XON/XOFF", Join({MsgVendor24, UartGuid, {0x02, 0x00, 0x00, 0x00}}), "UartFlowCtrl(XonXoff)",
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,02000000)"},
      {"flow control, only the low two bits", Join({MsgVendor24, UartGuid, {0xFE, 0xFF, 0, 0x80}}),
       "UartFlowCtrl(XonXoff)", "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,FEFF0080)"},
      // 3 names no flow control: the generic vendor form, which reads back exactly.
      {"flow control 3", Join({MsgVendor24, UartGuid, {0x03, 0x00, 0x00, 0x00}}),
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,03000000)",
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,03000000)"},
      {"SAS, SATA drive in bay 3",
       Join({MsgVendor44,
             SasGuid,
             Zeros(4),
             {0x00, 0x50, 0, 0, 0, 0, 0, 0},
             Zeros(8),
             {0x72, 0x02},
             Zeros(2)}),
       "SAS(0x5000,0x0,0x0,SATA,External,Expanded,0x3,0x0)",
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
       "00000000"
       "0050000000000000"
       "0000000000000000"
       "7202"
       "0000)"},
      {"SAS, no bay",
       Join({MsgVendor44,
             SasGuid,
             Zeros(4),
             {0x01, 0, 0, 0, 0, 0, 0, 0},
             Zeros(8),
             {0x01, 0x00},
             Zeros(2)}),
       "SAS(0x1,0x0,0x0,SAS,Internal,Direct,0,0x0)",
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
       "00000000"
       "0100000000000000"
       "0000000000000000"
       "0100"
       "0000)"},
      {"SAS, every field",
       Join({MsgVendor44,
             SasGuid,
             {0x05, 0x00, 0x00, 0x80},
             {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
             {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
             Zeros(2),
             {0xCD, 0xAB}}),
       "SAS(0x102030405060708,0x1122334455667788,0xABCD,NoTopology,0,0,0,0x80000005)",
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
       "05000080"
       "0807060504030201"
       "8877665544332211"
       "0000"
       "CDAB)"},
      {"SAS, topology number", Join({MsgVendor44, SasGuid, Zeros(20), {0x83, 0x00}, Zeros(2)}),
       "SAS(0x0,0x0,0x0,0x83,0,0,0,0x0)",
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "8300"
       "0000)"},
  };
  for (const PrintCase& Case : Cases) {
    ExpectPrints(Case);
  }
}

// The reverse of TopologyCase, but several words share a text: 0x0010 and 0x0060 both print as
// NoTopology and would read back as 0.
struct TopologyTextCase {
  uint16_t Topology;
  const char* Text;
};

// The low four bits are looked at first. 0 hides everything else, 1 prints no bay whatever the
// high byte holds, and 2 prints the high byte plus 1. Words outside the named forms print as one
// number followed by three zeros, so both SAS printers still show four topology arguments.
TEST_F(VendorNodes, TopologyWordsPrintAsFourArguments) {
  // For 0xFF02 the bay is 0xFF + 1 = 0x100, so the sum must not be cut to 8 bits; the parser turns
  // 256 back into 0xFF. 0x00C1 has valid low bits, but bit 7 is outside the two connect names and
  // forces the numeric form.
  const TopologyTextCase Cases[] = {
      {0x0000, "NoTopology,0,0,0"},
      {0x0010, "NoTopology,0,0,0"},  // bits 0-3 say nothing is given
      {0x0060, "NoTopology,0,0,0"},
      {0x0001, "SAS,Internal,Direct,0"},
      {0x0011, "SATA,Internal,Direct,0"},
      {0x0021, "SAS,External,Direct,0"},
      {0x0041, "SAS,Internal,Expanded,0"},
      {0x0272, "SATA,External,Expanded,0x3"},
      {0x0002, "SAS,Internal,Direct,0x1"},
      {0xFF02, "SAS,Internal,Direct,0x100"},
      {0x0F02, "SAS,Internal,Direct,0x10"},
      {0x7701, "SAS,Internal,Direct,0"},  // no bay: the high byte is not printed
      // Bits 0-3 above 2, or bit 7 set: the word as a number.
      {0x0003, "0x3,0,0,0"},
      {0x000F, "0xF,0,0,0"},
      {0x0080, "0x80,0,0,0"},
      {0x0083, "0x83,0,0,0"},
      {0x00C1, "0xC1,0,0,0"},
      {0xFFFF, "0xFFFF,0,0,0"},
  };
  for (const TopologyTextCase& Case : Cases) {
    const Bytes Word = {static_cast<uint8_t>(Case.Topology & 0xFF),
                        static_cast<uint8_t>(Case.Topology >> 8)};
    // SAS Ex prints address and LUN at their full 16 digits, unlike SAS, whose zeros shrink to
    // 0x0.
    const std::string SasEx =
        std::string("SasEx(0x0000000000000000,0x0000000000000000,0x0,") + Case.Text + ")";
    const Bytes SasExNode = Join({SasEx24, Zeros(16), Word, Zeros(2)});
    // The trailing 0x0 is Reserved, which SAS Ex does not have.
    const std::string Sas = std::string("SAS(0x0,0x0,0x0,") + Case.Text + ",0x0)";
    const Bytes SasNode = Join({MsgVendor44, SasGuid, Zeros(20), Word, Zeros(2)});
    for (const bool DisplayOnly : {false, true}) {
      // A SAS Ex node is known by its subtype and not by a GUID, so shortcuts make no difference
      // to it.
      for (const bool AllowShortcuts : {false, true}) {
        EXPECT_EQ(devpath::NodeToText(SasExNode, DisplayOnly, AllowShortcuts), SasEx);
      }
      // Only with shortcuts: without them this node prints as VenMsg and the topology text does
      // not appear.
      EXPECT_EQ(devpath::NodeToText(SasNode, DisplayOnly, true), Sas);
    }
  }
}

// Address and LUN are stored most significant byte first, so printing the bytes in order gives the
// number: a last LUN byte of A0 is 0x00000000000000A0. The port is an ordinary low-byte-first
// field, so 34 12 prints as 0x1234.
TEST_F(VendorNodes, SasExPrintsItsAddressAndLunByteByByte) {
  const Bytes Node = Join({SasEx24,
                           {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0},
                           {0x01, 0x00},
                           {0x34, 0x12}});
  EXPECT_EQ(devpath::NodeToText(Node),
            "SasEx(0x0102030405060708,0x00000000000000A0,0x1234,SAS,"
            "Internal,Direct,0)");
  // Leading zeros stay even for the address 1, as the bytes are printed one by one and not as a
  // number.
  const Bytes Small = Join({SasEx24, {0, 0, 0, 0, 0, 0, 0, 0x01}, Zeros(8), Zeros(4)});
  EXPECT_EQ(devpath::NodeToText(Small),
            "SasEx(0x0000000000000001,0x0000000000000000,0x0,NoTopology,0,0,0)");
}

// What the printers write reads back to the same bytes, and the other way round.
TEST_F(VendorNodes, PrintedFormsReadBack) {
  const std::string g = G;
  // Each text is already in the form the printer writes, since the comparison is text against
  // text. "SAS(1,0,0,...)" would parse as well but print back as "SAS(0x1,0x0,0x0,...)". Bay 0x100
  // passes through its stored form 0xFF, and the topologies 0x83 and 0x3 cover words that have no
  // names.
  const std::string Texts[] = {
      "VenHw(" + g + ",0102AB)",
      "VenMsg(" + g + ")",
      "VenMedia(" + g + ",00)",
      "VenPcAnsi()",
      "VenVt100()",
      "VenVt100Plus()",
      "VenUtf8()",
      "DebugPort()",
      "UartFlowCtrl(None)",
      "UartFlowCtrl(Hardware)",
      "UartFlowCtrl(XonXoff)",
      "SAS(0x5000C500A1B2C3D4,0x1,0x2,SATA,External,Expanded,0x100,0x7)",
      "SAS(0x1,0x0,0x0,SAS,Internal,Direct,0,0x0)",
      "SAS(0x1,0x0,0x0,NoTopology,0,0,0,0x0)",
      "SAS(0x1,0x0,0x0,0x83,0,0,0,0x0)",
      "SasEx(0x0102030405060708,0x0000000000000001,0xFFFF,SATA,Internal,Expanded,0xFF)",
      "SasEx(0x0000000000000001,0x0000000000000000,0x0,NoTopology,0,0,0)",
      "SasEx(0x0000000000000000,0x0000000000000000,0x0,0x3,0,0,0)",
  };
  for (const std::string& Text : Texts) {
    const std::optional<Bytes> Node = devpath::NodeFromText(Text);
    // An assertion, because the next statement dereferences the optional.
    ASSERT_TRUE(Node.has_value()) << Text;
    EXPECT_EQ(devpath::NodeToText(*Node, false, true), Text);
  }
  // The other direction starts from bytes. Flow control 3 has no name, so it travels as VenMsg
  // with its four data bytes and loses nothing.
  const Bytes Nodes[] = {
      Join({MsgVendor24, UartGuid, {0x03, 0x00, 0x00, 0x00}}),
      Join({{0x03, 0x0A, 0x15, 0x00}, GBytes, {0x5A}}),
  };
  for (const Bytes& Node : Nodes) {
    const std::string Text = devpath::NodeToText(Node, false, true);
    EXPECT_EQ(devpath::NodeFromText(Text), std::optional<Bytes>(Node)) << Text;
  }
}

// A node shorter than what its printer reads prints in the generic form, and so does a SAS or
// SAS Ex node longer than its layout.
TEST_F(VendorNodes, MalformedNodesPrintInTheGenericForm) {
  // The generic form prints the bytes after the header in memory order, so the GUID 37499A9D-...
  // begins 9D9A4937 here. 16 GUID bytes and 3 zeros make the 19 bytes of a 23-byte node.
  const std::string Uart23Hex = "9D9A49372F54894CA02635DA142094E4000000";
  // 43 - 4 header bytes leave 39: the GUID and 23 zeros, one byte short of the SAS layout.
  const std::string Sas43Hex = "B4DD87D48B00D911AFDC001083FFCA4D" + ZeroHex(23);
  const struct {
    const char* Name;
    Bytes Node;
    // With shortcuts a known GUID demands its own layout: at least 24 bytes for flow control,
    // exactly 44 for SAS. A mismatch gives Msg(0xA,...) and not VenMsg.
    std::string WithShortcuts;
    // Without shortcuts a messaging vendor node only has to hold its GUID, so from 20 bytes on it
    // prints as VenMsg. Below that, as with the bare header, both forms are generic, and an empty
    // body still leaves the comma in "Msg(0xA,)".
    std::string WithoutShortcuts;
  } Cases[] = {
      {"vendor header only", {0x03, 0x0A, 0x04, 0x00}, "Msg(0xA,)", "Msg(0xA,)"},
      {"hardware vendor, 19 bytes",
       Join({{0x01, 0x04, 0x13, 0x00}, Bytes(GBytes.begin(), GBytes.end() - 1)}),
       "HardwarePath(0x4,67452301AB89EFCD0123456789ABCD)",
       "HardwarePath(0x4,67452301AB89EFCD0123456789ABCD)"},
      {"media vendor, 5 bytes",
       {0x04, 0x03, 0x05, 0x00, 0xEE},
       "MediaPath(0x3,EE)",
       "MediaPath(0x3,EE)"},
      {"flow control, 23 bytes", Join({{0x03, 0x0A, 0x17, 0x00}, UartGuid, Zeros(3)}),
       "Msg(0xA," + Uart23Hex + ")", "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,000000)"},
      {"flow control, 20 bytes", Join({MsgVendor20, UartGuid}),
       "Msg(0xA,9D9A49372F54894CA02635DA142094E4)", "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4)"},
      {"SAS, 43 bytes", Join({{0x03, 0x0A, 0x2B, 0x00}, SasGuid, Zeros(23)}),
       "Msg(0xA," + Sas43Hex + ")",
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D," + ZeroHex(23) + ")"},
      {"SAS Ex, 23 bytes", Join({{0x03, 0x16, 0x17, 0x00}, Zeros(19)}),
       "Msg(0x16," + ZeroHex(19) + ")", "Msg(0x16," + ZeroHex(19) + ")"},
      // SAS and SAS Ex texts show every byte of their layouts, so a longer node would lose
      // its extra bytes in them.
      {"SAS, 45 bytes", Join({{0x03, 0x0A, 0x2D, 0x00}, SasGuid, Zeros(24), {0x5A}}),
       "Msg(0xA,B4DD87D48B00D911AFDC001083FFCA4D" + ZeroHex(24) + "5A)",
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D," + ZeroHex(24) + "5A)"},
      {"SAS Ex, 25 bytes", Join({{0x03, 0x16, 0x19, 0x00}, Zeros(20), {0x5A}}),
       "Msg(0x16," + ZeroHex(20) + "5A)", "Msg(0x16," + ZeroHex(20) + "5A)"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(devpath::NodeToText(Case.Node, false, true), Case.WithShortcuts) << Case.Name;
    EXPECT_EQ(devpath::NodeToText(Case.Node, false, false), Case.WithoutShortcuts) << Case.Name;
  }
}

// 65515 is the largest 16-bit length, 65535, less the 4 header and 16 GUID bytes. Two digits a
// byte make a text of 131030 digits, which also has to survive the printer's buffer growth.
TEST_F(VendorNodes, VendorDataUpToTheLongestNode) {
  const std::string Head = std::string("VenMedia(") + G + ",";
  // 65515 data bytes make Length 0xFFFF, and print back whole.
  const std::string Longest = Head + std::string(size_t{2} * 65515, 'C') + ")";
  const std::optional<Bytes> Node = devpath::NodeFromText(Longest);
  ASSERT_TRUE(Node.has_value());
  // Asserted before the fixed indexes below, which need the full size.
  ASSERT_EQ(Node->size(), 0xFFFFU);
  EXPECT_EQ((*Node)[2], 0xFF);
  EXPECT_EQ((*Node)[3], 0xFF);
  // Offset 20 is the first data byte and 0xFFFE the last, so both ends of the data were filled.
  EXPECT_EQ((*Node)[20], 0xCC);
  EXPECT_EQ((*Node)[0xFFFE], 0xCC);
  EXPECT_EQ(devpath::NodeToText(*Node), Longest);
  // One digit more needs a 65516th byte, which the Length cannot count: no node.
  EXPECT_FALSE(devpath::NodeFromText(Head + std::string(size_t{2} * 65515 + 1, 'C') + ")"));
  // 300000 digits are 150000 bytes, or 150020 with header and GUID. Cut to 16 bits that would be
  // 18948, a plausible length, so the size has to be checked before it is narrowed.
  EXPECT_FALSE(devpath::NodeFromText(Head + std::string(300000, 'C') + ")"));
}

struct WholePathCase {
  const char* Name;
  std::string WithShortcuts;  // the text the path is parsed from
  // Both the expected long print and the input of the second parse.
  std::string WithoutShortcuts;
  // All nodes in order, including the closing end node, which has no text of its own.
  Bytes Path;
};

// Whole paths of these nodes both ways: parsed from their short forms, printed with and
// without shortcuts, and the long form parsed back to the same bytes.
TEST_F(VendorNodes, WholePathsOfVendorNodes) {
  const std::string g = G;
  // Subtype 0xFF ends the whole path.
  const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
  // Subtype 0x01 ends one instance. In the text it is the comma between two nodes, as distinct
  // from the commas inside parentheses.
  const Bytes EndInstance = {0x7F, 0x01, 0x04, 0x00};
  const Bytes Controller = Join({HwVendor20, GBytes});
  // In the SAS path the address 0x5000C500A1B2C3D4 appears reversed as D4C3B2A100C50050 in the
  // long form, since VenMsg shows memory order; SAS Ex keeps the bytes as written.
  // SAS,External,Expanded,0x3 is 0x02 + 0x20 + 0x40 with 2 in the high byte, 0x0262, shown as
  // 6202. The console path puts two instances in one text and needs EndInstance between them.
  const WholePathCase Cases[] = {
      {"SAS drive",
       "VenHw(" + g + ")/SAS(0x5000C500A1B2C3D4,0x0,0x1,SAS,External,Expanded,0x3,0x0)/VenMedia(" +
           g + ",CAFE)",
       "VenHw(" + g +
           ")/VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,00000000"
           "D4C3B2A100C50050"
           "0000000000000000"
           "6202"
           "0100)/VenMedia(" +
           g + ",CAFE)",
       Join({Controller,
             MsgVendor44,
             SasGuid,
             Zeros(4),
             {0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0xC5, 0x00, 0x50},
             Zeros(8),
             {0x62, 0x02},
             {0x01, 0x00},
             {0x04, 0x03, 0x16, 0x00},
             GBytes,
             {0xCA, 0xFE},
             End})},
      {"SAS Ex drive",
       "VenHw(" + g + ")/SasEx(0x5000C500A1B2C3D4,0x0000000000000000,0x1,SATA,Internal,Direct,0)",
       "VenHw(" + g + ")/SasEx(0x5000C500A1B2C3D4,0x0000000000000000,0x1,SATA,Internal,Direct,0)",
       Join({Controller,
             SasEx24,
             {0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4},
             Zeros(8),
             {0x11, 0x00},
             {0x01, 0x00},
             End})},
      {"two serial consoles",
       "VenHw(" + g + ",01)/VenVt100()/UartFlowCtrl(Hardware),VenHw(" + g +
           ",02)/VenPcAnsi()/UartFlowCtrl(XonXoff)",
       "VenHw(" + g +
           ",01)/VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)/"
           "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000),VenHw(" +
           g +
           ",02)/VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)/"
           "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,02000000)",
       Join({{0x01, 0x04, 0x15, 0x00},
             GBytes,
             {0x01},
             MsgVendor20,
             Vt100Guid,
             MsgVendor24,
             UartGuid,
             {0x01, 0x00, 0x00, 0x00},
             EndInstance,
             {0x01, 0x04, 0x15, 0x00},
             GBytes,
             {0x02},
             MsgVendor20,
             PcAnsiGuid,
             MsgVendor24,
             UartGuid,
             {0x02, 0x00, 0x00, 0x00},
             End})},
  };
  for (const WholePathCase& Case : Cases) {
    const devpath::Converted<Bytes> Parsed = devpath::PathFromText(Case.WithShortcuts);
    // Ends the test at the first text that does not parse; the later checks only record a failure
    // and go on.
    ASSERT_TRUE(Parsed.Ok) << Case.Name << ": " << Parsed.Error;
    EXPECT_EQ(Parsed.Value, Case.Path) << Case.Name;
    // Printing starts from Case.Path and not from the parsed value, so a parser error cannot hide
    // a printer error.
    const devpath::Converted<std::string> Short = devpath::PathToText(Case.Path, false, true);
    EXPECT_TRUE(Short.Ok) << Case.Name << ": " << Short.Error;
    EXPECT_EQ(Short.Value, Case.WithShortcuts) << Case.Name;
    // DisplayOnly is set here and clear above; for these nodes only the shortcut flag may change
    // the text.
    const devpath::Converted<std::string> Long = devpath::PathToText(Case.Path, true, false);
    EXPECT_TRUE(Long.Ok) << Case.Name << ": " << Long.Error;
    EXPECT_EQ(Long.Value, Case.WithoutShortcuts) << Case.Name;
    // The long form has to lead to the same bytes as the short one, known GUIDs and flow control
    // values included.
    const devpath::Converted<Bytes> Again = devpath::PathFromText(Case.WithoutShortcuts);
    EXPECT_TRUE(Again.Ok) << Case.Name << ": " << Again.Error;
    EXPECT_EQ(Again.Value, Case.Path) << Case.Name;
  }
}

TEST_F(VendorNodes, ExhaustedPoolGivesNoNode) {
  const std::string g = G;
  // Well-formed texts for each way of building a node: GUID with data, fixed GUID, flow control,
  // SAS and SAS Ex. A missing node can then only be due to the pool.
  const std::string Texts[] = {
      "VenHw(" + g + ",01)",
      "VenMsg(" + g + ")",
      "VenMedia(" + g + ")",
      "VenPcAnsi()",
      "VenVt100()",
      "VenVt100Plus()",
      "VenUtf8()",
      "DebugPort()",
      "UartFlowCtrl(XonXoff)",
      "SAS(1,0,0,SAS,Internal,Direct,0,0)",
      "SasEx(1,0,0,NoTopology)",
  };
  for (const std::string& Text : Texts) {
    // Armed again for each text, so that each keyword meets the failure at its own first
    // allocation.
    hostpool::FailAllocation(1);
    EXPECT_FALSE(devpath::NodeFromText(Text)) << Text;
  }
}

}  // namespace

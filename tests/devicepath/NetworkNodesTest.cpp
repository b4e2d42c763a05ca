// Network and serial messaging nodes: every keyword to exact bytes, every printer branch to
// exact text, the shorter and malformed nodes, and the allocations that can fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devicepath/DevicePathText.h"
#include "devicepath/NetworkNodes.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::ExpectParses;
using codectest::HostPoolTest;

// Converts network and serial device path nodes between text and bytes, and compares both
// directions with expected nodes built by hand. Msg lays out such a node from runs of values;
// ExpectParses pairs it with the text to be read, and ExpectPrints with the text to be printed in
// the full and the short form. Later tests feed shorter, longer and unterminated nodes, which come
// back in the generic Msg(...) form. Allocation failures are armed with hostpool::FailAllocation
// right before the call they should hit. At the end, Join chains nodes into whole boot paths that
// are parsed, printed and parsed again.
struct Run {
  // Counted from the first byte of the node, header included, so 4 is the first byte after the
  // header.
  size_t Offset;
  Bytes Values;
};

// A messaging node of Length bytes: the header, then zeros but for each run at its offset in
// the node (offsets as the node layouts give them).
Bytes Msg(uint8_t SubType, size_t Length, const std::vector<Run>& Runs = {}) {
  // Length must be at least 4, because the header is written with unchecked indexing, and at most
  // 0xFFFF, because the length field keeps 16 bits. The low byte comes first: a Length of 0x1234
  // is stored as 34 12.
  Bytes Node(Length, 0);
  Node[0] = 0x03;
  Node[1] = SubType;
  Node[2] = static_cast<uint8_t>(Length & 0xFF);
  Node[3] = static_cast<uint8_t>(Length >> 8);
  for (const Run& Each : Runs) {
    for (size_t Index = 0; Index < Each.Values.size(); ++Index) {
      // at() throws when a run reaches past the node, so a wrong offset in an expected node fails
      // the test instead of writing outside the vector. Runs are applied in order; where two
      // overlap, the later one stays.
      Node.at(Each.Offset + Index) = Each.Values[Index];
    }
  }
  return Node;
}

// Copies the characters without a terminating zero. A layout that ends in a zero gets it from Msg,
// which fills the node with zeros, as long as Length leaves room for it.
Bytes Ascii(const std::string& Text) { return {Text.begin(), Text.end()}; }

// Values wrap after 0xFF. Counting(0xA0, 32) gives A0 to BF, so a byte copied from the wrong
// position shows up as a wrong value.
Bytes Counting(uint8_t First, size_t Count) {
  Bytes Values(Count);
  for (size_t Index = 0; Index < Count; ++Index) {
    Values[Index] = static_cast<uint8_t>(First + Index);
  }
  return Values;
}

std::string Repeated(const std::string& Piece, size_t Count) {
  std::string Text;
  for (size_t Index = 0; Index < Count; ++Index) {
    Text += Piece;
  }
  return Text;
}

struct PrintCase {
  const char* Name;
  Bytes Node;
  std::string Expected;
  // An empty string cannot stand for an expected empty short form, because ExpectPrints replaces
  // it with Expected.
  std::string DisplayOnly;  // empty: the same text as without DisplayOnly
};

// Prints each node twice, once with both flags clear and once with both set, so a case cannot tell
// which of the two flags shortened the text. EXPECT_EQ lets the loop go on after a mismatch, and
// Name identifies the case that failed.
void ExpectPrints(const std::vector<PrintCase>& Cases) {
  for (const PrintCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeToText(Case.Node, false, false), Case.Expected) << Case.Name;
    const std::string& Short = Case.DisplayOnly.empty() ? Case.Expected : Case.DisplayOnly;
    EXPECT_EQ(devpath::NodeToText(Case.Node, true, true), Short) << Case.Name << ", DisplayOnly";
  }
}

// IPv6 addresses are stored as sixteen bytes in the order in which they are written, so the node
// bytes can be compared directly with these arrays.
const Bytes Loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes Doc6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const Bytes LinkLocal1 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const Bytes LinkLocal2 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
// The printer writes eight groups of four upper-case digits and does not shorten runs of zeros to
// "::". The parser does accept the short spelling, so 2001:db8::1 and this text lead to the same
// bytes.
const std::string Doc6Text = "2001:0DB8:0000:0000:0000:0000:0000:0001";
const std::string LinkLocal1Text = "FE80:0000:0000:0000:0000:0000:0000:0001";
const std::string LinkLocal2Text = "FE80:0000:0000:0000:0000:0000:0000:0002";

using NetworkNodes = HostPoolTest;

// The address takes bytes 4 to 35 and the interface type byte 36, which makes Length 4 + 32 + 1 =
// 37. Types 0 and 1 need twelve digits and other types 64. Too few digits, or separators among
// them, leave the whole address zero while the node is still created with its type.
TEST_F(NetworkNodes, MacAddressReadsSixOrThirtyTwoBytesByInterfaceType) {
  const std::string Digits64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  ExpectParses({
      {"MAC(00e04c680001)", Msg(0x0B, 37, {{4, {0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01}}})},
      {"MAC(00E04C680001,1)",
       Msg(0x0B, 37, {{4, {0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01}}, {36, {1}}})},
      // Type 2 needs 64 digits, so twelve leave the whole address zero.
      {"MAC(00e04c680001,2)", Msg(0x0B, 37, {{36, {2}}})},
      {"MAC(" + Digits64 + ",0xFF)", Msg(0x0B, 37, {{4, Counting(0, 32)}, {36, {0xFF}}})},
      // Type 0x101 keeps its low 8 bits, 1: six bytes, the rest of the digits ignored.
      {"MAC(" + Digits64 + ",0x101)", Msg(0x0B, 37, {{4, Counting(0, 6)}, {36, {1}}})},
      {"MAC(00e04c68000,0)", Msg(0x0B, 37)},
      {"MAC(00-e0-4c-68-00-01)", Msg(0x0B, 37)},
      {"MAC()", Msg(0x0B, 37)},
  });
}

TEST_F(NetworkNodes, MacAddressPrintsTheBytesItsInterfaceTypeCarries) {
  // All 32 address bytes are non-zero here, so a printer that went past the sixth byte for type 1
  // would show A6 and onwards.
  Bytes SixAndMore = Msg(0x0B, 37, {{4, Counting(0xA0, 32)}, {36, {1}}});
  ExpectPrints({
      {"type 0", Msg(0x0B, 37, {{4, {0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01}}}),
       "MAC(00E04C680001,0x0)", ""},
      {"type 1 ignores bytes past six", SixAndMore, "MAC(A0A1A2A3A4A5,0x1)", ""},
      {"type 2", Msg(0x0B, 37, {{36, {2}}}), "MAC(" + std::string(64, '0') + ",0x2)", ""},
      {"type 0xFF", Msg(0x0B, 37, {{4, Counting(0, 32)}, {36, {0xFF}}}),
       "MAC(000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F,0xFF)", ""},
  });
}

// The order of the arguments is not the order of the bytes. The text gives remote, protocol,
// origin, local, gateway and mask, while the node holds local at 4, remote at 8, protocol at 16,
// the static flag at 18, gateway at 19 and mask at 23. The protocol keeps 16 bits: 300000 is
// 0x493E0, so 0x93E0 remains and is stored as E0 93.
TEST_F(NetworkNodes, Ipv4ParsesAddressesProtocolAndOrigin) {
  const Bytes Remote = {10, 0, 0, 1};
  ExpectParses({
      {"IPv4(10.0.0.1)", Msg(0x0C, 27, {{8, Remote}})},
      {"IPv4(192.168.1.10,TCP,Static,192.168.1.2,192.168.1.1,255.255.255.0)",
       Msg(0x0C, 27,
           {{4, {192, 168, 1, 2}},
            {8, {192, 168, 1, 10}},
            {16, {6, 0}},
            {18, {1}},
            {19, {192, 168, 1, 1}},
            {23, {255, 255, 255, 0}}})},
      // A gateway without a mask, or a mask without a gateway, is dropped.
      {"IPv4(10.0.0.1,TCP,Static,10.0.0.2,10.0.0.254)",
       Msg(0x0C, 27, {{4, {10, 0, 0, 2}}, {8, Remote}, {16, {6, 0}}, {18, {1}}})},
      {"IPv4(10.0.0.1,UDP,DHCP,,,255.0.0.0)", Msg(0x0C, 27, {{8, Remote}, {16, {17, 0}}})},
      // Keywords match whole and case-sensitively; anything else reads as a number.
      {"IPv4(10.0.0.1,0x1234,static)", Msg(0x0C, 27, {{8, Remote}, {16, {0x34, 0x12}}})},
      {"IPv4(10.0.0.1,udp,Static )", Msg(0x0C, 27, {{8, Remote}})},
      {"IPv4(10.0.0.1,300000)", Msg(0x0C, 27, {{8, Remote}, {16, {0xE0, 0x93}}})},
      // Address rules: a prefix length is dropped, a component over 255 or a missing one
      // leaves the field zero.
      {"IPv4(1.2.3.4/24,17,Static,010.000.000.002)",
       Msg(0x0C, 27, {{4, {10, 0, 0, 2}}, {8, {1, 2, 3, 4}}, {16, {17, 0}}, {18, {1}}})},
      {"IPv4(10.0.0.256,6,DHCP,10.0.0)", Msg(0x0C, 27, {{16, {6, 0}}})},
      {"IPv4()", Msg(0x0C, 27)},
  });
}

// Gateway and mask are printed as a pair, and only when the node has room for both. A node of 19
// bytes ends with the static flag at 18; one of 23 bytes holds a gateway but no mask and prints
// like the shorter one.
TEST_F(NetworkNodes, Ipv4PrintsTheShortFormForDisplayAndGatewayOnlyAtFullLength) {
  const Bytes Full = Msg(0x0C, 27,
                         {{4, {192, 168, 1, 2}},
                          {8, {192, 168, 1, 10}},
                          {16, {6, 0}},
                          {18, {1}},
                          {19, {192, 168, 1, 1}},
                          {23, {255, 255, 255, 0}}});
  Bytes Short(Full.begin(), Full.begin() + 19);
  // The copied header still says 27, so the length field has to be set to the new size. Its high
  // byte is already zero, which is right for sizes below 256.
  Short[2] = 19;
  Bytes Between(Full.begin(), Full.begin() + 23);
  Between[2] = 23;
  ExpectPrints({
      {"full", Full, "IPv4(192.168.1.10,TCP,Static,192.168.1.2,192.168.1.1,255.255.255.0)",
       "IPv4(192.168.1.10)"},
      {"remote only", Msg(0x0C, 27, {{8, {10, 0, 0, 1}}}),
       "IPv4(10.0.0.1,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)", "IPv4(10.0.0.1)"},
      {"UDP, any non-zero static flag", Msg(0x0C, 27, {{16, {17, 0}}, {18, {2}}}),
       "IPv4(0.0.0.0,UDP,Static,0.0.0.0,0.0.0.0,0.0.0.0)", "IPv4(0.0.0.0)"},
      {"other protocol", Msg(0x0C, 27, {{16, {0x34, 0x12}}}),
       "IPv4(0.0.0.0,0x1234,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)", "IPv4(0.0.0.0)"},
      {"Length 19", Short, "IPv4(192.168.1.10,TCP,Static,192.168.1.2)", "IPv4(192.168.1.10)"},
      {"Length 23", Between, "IPv4(192.168.1.10,TCP,Static,192.168.1.2)", "IPv4(192.168.1.10)"},
  });
}

// Local address at 4, remote at 20, protocol at 40, origin at 42, prefix length at 43 and gateway
// at 44 add up to 60 bytes. Origin is 0 for Static, 1 for StatelessAutoConfigure and 2 for
// anything else, a missing argument included. That is why a bare address yields 2 here, while the
// IPv4 flag stays 0. The prefix length keeps 8 bits, so 0x140 becomes 0x40.
TEST_F(NetworkNodes, Ipv6ParsesAddressesOriginAndThePrefixGatewayPair) {
  ExpectParses({
      {"IPv6(::1)", Msg(0x0D, 60, {{20, Loopback6}, {42, {2}}})},
      {"IPv6(2001:db8::1,TCP,Static,fe80::2,64,fe80::1)",
       Msg(0x0D, 60,
           {{4, LinkLocal2}, {20, Doc6}, {40, {6, 0}}, {42, {0}}, {43, {64}}, {44, LinkLocal1}})},
      {"IPv6(::1,UDP,StatelessAutoConfigure)",
       Msg(0x0D, 60, {{20, Loopback6}, {40, {17, 0}}, {42, {1}}})},
      {"IPv6(::1,6,StatefulAutoConfigure)",
       Msg(0x0D, 60, {{20, Loopback6}, {40, {6, 0}}, {42, {2}}})},
      {"IPv6(::1,6,static)", Msg(0x0D, 60, {{20, Loopback6}, {40, {6, 0}}, {42, {2}}})},
      // Prefix length without gateway, or gateway without prefix length: both stay zero.
      {"IPv6(::1,6,Static,fe80::2,64)",
       Msg(0x0D, 60, {{4, LinkLocal2}, {20, Loopback6}, {40, {6, 0}}})},
      {"IPv6(::1,6,Static,fe80::2,,fe80::1)",
       Msg(0x0D, 60, {{4, LinkLocal2}, {20, Loopback6}, {40, {6, 0}}})},
      {"IPv6(::1,6,Static,,0x140,fe80::1)",
       Msg(0x0D, 60, {{20, Loopback6}, {40, {6, 0}}, {43, {0x40}}, {44, LinkLocal1}})},
      // Address rules inside the node: a second "::" or a group of five digits is refused,
      // a prefix length is dropped.
      {"IPv6(1::2::3,6,Static,12345::1)", Msg(0x0D, 60, {{40, {6, 0}}})},
      {"IPv6(2001:db8::1/64)", Msg(0x0D, 60, {{20, Doc6}, {42, {2}}})},
  });
}

TEST_F(NetworkNodes, Ipv6PrintsEveryGroupAndPrefixWithGatewayOnlyAtFullLength) {
  const Bytes Full =
      Msg(0x0D, 60,
          {{4, LinkLocal2}, {20, Doc6}, {40, {6, 0}}, {42, {0}}, {43, {64}}, {44, LinkLocal1}});
  // The first 43 bytes end with the origin at offset 42, so prefix length and gateway are cut off
  // and the text must stop after the local address.
  Bytes Short(Full.begin(), Full.begin() + 43);
  Short[2] = 43;
  const std::string Display = "IPv6(" + Doc6Text + ")";
  const std::string Zero6 = "0000:0000:0000:0000:0000:0000:0000:0000";
  // Origin 7 prints as StatefulAutoConfigure, and the parser turns that keyword into 2, so reading
  // the text back does not restore an undefined origin.
  const auto OriginOnly = [&](uint8_t Origin) {
    return Msg(0x0D, 60, {{20, Doc6}, {40, {17, 0}}, {42, {Origin}}});
  };
  const auto OriginText = [&](const std::string& Origin) {
    return "IPv6(" + Doc6Text + ",UDP," + Origin + "," + Zero6 + ",0x0," + Zero6 + ")";
  };
  ExpectPrints({
      {"full", Full,
       "IPv6(" + Doc6Text + ",TCP,Static," + LinkLocal2Text + ",0x40," + LinkLocal1Text + ")",
       Display},
      {"stateless", OriginOnly(1), OriginText("StatelessAutoConfigure"), Display},
      {"stateful", OriginOnly(2), OriginText("StatefulAutoConfigure"), Display},
      {"undefined origin", OriginOnly(7), OriginText("StatefulAutoConfigure"), Display},
      {"Length 43", Short, "IPv6(" + Doc6Text + ",TCP,Static," + LinkLocal2Text + ")", Display},
  });
}

TEST_F(NetworkNodes, Ipv6AddressTextKeepsEveryGroupWhole) {
  // The appender is called directly on an empty buffer and allocates the text from the pool, so
  // the test has to release it. The expected text is 8 * 4 digits plus 7 colons, 39 characters.
  TextOutputBuffer Buffer = {};
  AppendIpv6AddressText(&Buffer, Loopback6.data());
  // Must stop the test when there is no text, because the next line builds a string from the
  // pointer.
  ASSERT_NE(Buffer.Text, nullptr);
  EXPECT_EQ(std::u16string(Buffer.Text, Buffer.Length), u"0000:0000:0000:0000:0000:0000:0000:0001");
  ReleasePool(Buffer.Text);
}

// Keywords have to match whole and in upper case. "tcp" and "TCP6" are therefore read as numbers,
// and since they start with no digit they give 0. The node parsers cut the result down to their
// 16-bit field.
TEST_F(NetworkNodes, ProtocolArgumentIsUdpTcpOrANumber) {
  const std::pair<const char16_t*, UINT64> Cases[] = {
      {u"UDP", 17}, {u"TCP", 6}, {u"tcp", 0}, {u"TCP6", 0}, {u"0x2F", 0x2F}, {u"47", 47}, {u"", 0},
  };
  for (const auto& [Text, Expected] : Cases) {
    EXPECT_EQ(ParseProtocolArgument(Text), Expected) << devpath::Utf8FromWide(Text);
  }
}

// The baud rate is a 64-bit little-endian value at 8, followed by one byte each for data bits,
// parity and stop bits at 16, 17 and 18. DEFAULT stands for 115200 (0x1C200) and 8 data bits.
// Parity D, N, E, O, M, S gives 0 to 5. The stop bit texts D, 1, 1.5 and 2 give 0, 1, 2 and 3, so
// the keyword "2" is code 3, whereas "0x2" is read as a number and is code 2.
TEST_F(NetworkNodes, UartReadsDefaultsParityLettersAndStopBitKeywords) {
  ExpectParses({
      {"Uart(DEFAULT,DEFAULT,N,1)",
       Msg(0x0E, 19, {{8, {0x00, 0xC2, 0x01, 0, 0, 0, 0, 0}}, {16, {8, 1, 1}}})},
      {"Uart(9600,7,E,2)", Msg(0x0E, 19, {{8, {0x80, 0x25}}, {16, {7, 2, 3}}})},
      // Only the first character of the parity counts; "1.5" is one and a half.
      {"Uart(0x1C200,8,Odd,1.5)", Msg(0x0E, 19, {{8, {0x00, 0xC2, 0x01}}, {16, {8, 3, 2}}})},
      {"Uart(1,2,M,D)", Msg(0x0E, 19, {{8, {1}}, {16, {2, 4, 0}}})},
      {"Uart(115200,8,Space,0x2)", Msg(0x0E, 19, {{8, {0x00, 0xC2, 0x01}}, {16, {8, 5, 2}}})},
      // Lower-case letters and other texts read as numbers; "02" is code 2, not two bits.
      {"Uart(default,Default,odd,02)", Msg(0x0E, 19, {{18, {2}}})},
      {"Uart(,,7,9)", Msg(0x0E, 19, {{17, {7, 9}}})},
      {"Uart(1,0x108,0x10A,0x203)", Msg(0x0E, 19, {{8, {1}}, {16, {8, 0x0A, 3}}})},
      {"Uart(18446744073709551615,8,D,D)",
       Msg(0x0E, 19, {{8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {16, {8}}})},
      {"Uart()", Msg(0x0E, 19)},
  });
}

// Zero prints as DEFAULT, but DEFAULT reads as 115200 baud and 8 data bits, so the text of an
// all-zero node does not lead back to the same bytes. Codes past the end of the tables, parity
// above 5 and stop bits above 3, print as x.
TEST_F(NetworkNodes, UartPrintsDefaultsForZerosAndTheTableTexts) {
  const auto Uart = [](uint8_t Parity, uint8_t StopBits) {
    return Msg(0x0E, 19, {{8, {0x80, 0x25}}, {16, {7, Parity, StopBits}}});
  };
  ExpectPrints({
      {"zeros", Msg(0x0E, 19), "Uart(DEFAULT,DEFAULT,D,D)", ""},
      {"115200 8N1", Msg(0x0E, 19, {{8, {0x00, 0xC2, 0x01}}, {16, {8, 1, 1}}}),
       "Uart(115200,8,N,1)", ""},
      {"even, 2", Uart(2, 3), "Uart(9600,7,E,2)", ""},
      {"odd, 1.5", Uart(3, 2), "Uart(9600,7,O,1.5)", ""},
      {"mark", Uart(4, 1), "Uart(9600,7,M,1)", ""},
      {"space", Uart(5, 0), "Uart(9600,7,S,D)", ""},
      {"first undefined codes", Uart(6, 4), "Uart(9600,7,x,x)", ""},
      {"undefined codes", Uart(9, 7), "Uart(9600,7,x,x)", ""},
      // The baud rate is unsigned: the top bit set is a large rate, not a negative one.
      {"largest baud rate",
       Msg(0x0E, 19, {{8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {16, {8, 1, 1}}}),
       "Uart(18446744073709551615,8,N,1)", ""},
  });
}

// Protocol is at 4, options at 6, the LUN at 8, the tag at 16 and the name with its zero from 18,
// so Length is 18 + name + 1: "iqn.x:t" gives 26. The options combine 0x0002 for the header
// digest, 0x0008 for the data digest, 0x0800 for no authentication and 0x1000 for CHAP_UNI. CRC32C
// with CHAP_UNI is 0x1002, stored as 02 10. A missing protocol is stored as 0 and a text other
// than "TCP" as 1.
TEST_F(NetworkNodes, IscsiStoresNameOptionsAndABigEndianLun) {
  ExpectParses({
      {"iSCSI(iqn.x:t,1,0x0102030405060708,CRC32C,None,CHAP_UNI,TCP)",
       Msg(0x13, 26,
           {{6, {0x02, 0x10}},
            {8, {1, 2, 3, 4, 5, 6, 7, 8}},
            {16, {1, 0}},
            {18, Ascii("iqn.x:t")}})},
      {"iSCSI(t,0x12345,5,None,CRC32C,None,UDP)",
       Msg(0x13, 20,
           {{4, {1, 0}}, {6, {0x08, 0x08}}, {15, {5}}, {16, {0x45, 0x23}}, {18, Ascii("t")}})},
      // "CHAP_BI", an empty and any other text mean mutual CHAP: neither bit.
      {"iSCSI(t,1,1,,,CHAP_BI)", Msg(0x13, 20, {{15, {1}}, {16, {1}}, {18, Ascii("t")}})},
      {"iSCSI(t,1,1,crc32c,CRC32C ,chap_uni,tcp)",
       Msg(0x13, 20, {{4, {1}}, {15, {1}}, {16, {1}}, {18, Ascii("t")}})},
      {"iSCSI()", Msg(0x13, 19)},
      // Each character keeps its low byte: U+0141 becomes 0x41.
      {"iSCSI(\xC5\x81)", Msg(0x13, 20, {{18, {0x41}}})},
  });
}

TEST_F(NetworkNodes, IscsiPrintsTheLunMostSignificantFirstAndTheOptionNames) {
  // Options holds the two bytes as stored, low byte first, so {0x0A, 0x10} means 0x100A: both
  // digests and CHAP_UNI. {0xF5, 0xE7} is 0xE7F5, which sets all sixteen bits except the four that
  // the printer looks at.
  const auto Iscsi = [](Bytes Options, uint8_t Protocol) {
    return Msg(0x13, 20,
               {{4, {Protocol, 0}}, {6, Options}, {8, {1, 2, 3, 4, 5, 6, 7, 8}}, {18, Ascii("t")}});
  };
  // The LUN bytes 1 to 8 appear in the order in which they lie in the node. Read as a
  // little-endian number they would print as 0x0807060504030201.
  const std::string Head = "iSCSI(t,0x0,0x0102030405060708,";
  ExpectPrints({
      {"name, tag, LUN", Msg(0x13, 26, {{8, {0xAB}}, {16, {1, 0}}, {18, Ascii("iqn.x:t")}}),
       "iSCSI(iqn.x:t,0x1,0xAB00000000000000,None,None,CHAP_BI,TCP)", ""},
      {"digests, one-way CHAP", Iscsi({0x0A, 0x10}, 0), Head + "CRC32C,CRC32C,CHAP_UNI,TCP)", ""},
      {"no authentication wins over CHAP", Iscsi({0x00, 0x18}, 0), Head + "None,None,None,TCP)",
       ""},
      {"other bits ignored", Iscsi({0xF5, 0xE7}, 0), Head + "None,None,CHAP_BI,TCP)", ""},
      {"reserved protocol", Iscsi({0, 0}, 1), Head + "None,None,CHAP_BI,reserved)", ""},
      {"empty name", Msg(0x13, 19), "iSCSI(,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)", ""},
  });
}

// A Bluetooth address needs at least twelve hex digits; further digits are ignored, and fewer
// digits or colons leave it zero. The LE type at offset 10 is read even when the address was
// refused, as the case with ten digits shows. Numbers are cut to their field: 0x10005 leaves 5 in
// the 16-bit VLAN id, and 0x101 leaves 1 in the type byte.
TEST_F(NetworkNodes, VlanBluetoothAndBluetoothLeParse) {
  const Bytes Address = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  ExpectParses({
      {"Vlan(100)", Msg(0x14, 6, {{4, {100, 0}}})},
      {"Vlan(0x10005)", Msg(0x14, 6, {{4, {5, 0}}})},
      {"Vlan()", Msg(0x14, 6)},
      {"Bluetooth(001122aabbcc)", Msg(0x1B, 10, {{4, Address}})},
      {"Bluetooth(001122AABBCCDDEE)", Msg(0x1B, 10, {{4, Address}})},
      {"Bluetooth(001122aabbc)", Msg(0x1B, 10)},
      {"Bluetooth(00:11:22:aa:bb:cc)", Msg(0x1B, 10)},
      {"BluetoothLE(001122aabbcc,1)", Msg(0x1E, 11, {{4, Address}, {10, {1}}})},
      {"BluetoothLE(001122aabb,0x101)", Msg(0x1E, 11, {{10, {1}}})},
      {"BluetoothLE()", Msg(0x1E, 11)},
  });
}

// The number formats differ by node: the VLAN id is decimal, while the LE type has two hex digits
// with a leading zero, 0x01, unlike the 0x1 of a MAC node.
TEST_F(NetworkNodes, VlanBluetoothAndBluetoothLePrint) {
  const Bytes Address = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  ExpectPrints({
      {"VLAN", Msg(0x14, 6, {{4, {0xFF, 0xFF}}}), "Vlan(65535)", ""},
      {"Bluetooth", Msg(0x1B, 10, {{4, Address}}), "Bluetooth(001122AABBCC)", ""},
      {"Bluetooth LE", Msg(0x1E, 11, {{4, Address}, {10, {1}}}), "BluetoothLE(001122AABBCC,0x01)",
       ""},
      {"Bluetooth LE type 0xA5", Msg(0x1E, 11, {{10, {0xA5}}}), "BluetoothLE(000000000000,0xA5)",
       ""},
  });
}

// The name field has a fixed 32 bytes, so Length stays 36 whatever the text holds. A name that
// fills the field has no zero after it, and the printer has to stop at the field's end as well as
// at a zero.
TEST_F(NetworkNodes, WiFiKeepsTheFirst32CharactersWithoutATerminator) {
  const std::string Ssid32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  ExpectParses({
      {"Wi-Fi(HomeNet)", Msg(0x1C, 36, {{4, Ascii("HomeNet")}})},
      {"Wi-Fi(" + Ssid32 + ")", Msg(0x1C, 36, {{4, Ascii(Ssid32)}})},
      {"Wi-Fi(" + Ssid32 + "6789abcd)", Msg(0x1C, 36, {{4, Ascii(Ssid32)}})},
      {"Wi-Fi(a,b)", Msg(0x1C, 36, {{4, Ascii("a")}})},
      {"Wi-Fi()", Msg(0x1C, 36)},
  });
  ExpectPrints({
      {"short SSID", Msg(0x1C, 36, {{4, Ascii("HomeNet")}}), "Wi-Fi(HomeNet)", ""},
      {"32 characters, no zero", Msg(0x1C, 36, {{4, Ascii(Ssid32)}}), "Wi-Fi(" + Ssid32 + ")", ""},
      {"empty", Msg(0x1C, 36), "Wi-Fi()", ""},
  });
}

// Length is 4 plus the number of characters, so an empty URI is a bare header. A comma ends the
// argument, and what follows it is dropped: "abc,def" stores three characters.
TEST_F(NetworkNodes, UriStoresItsCharactersWithoutATerminator) {
  ExpectParses({
      {"Uri(http://a/b)", Msg(0x18, 14, {{4, Ascii("http://a/b")}})},
      {"Uri(abc,def)", Msg(0x18, 7, {{4, Ascii("abc")}})},
      {"Uri()", Msg(0x18, 4)},
  });
  ExpectPrints({
      {"URI", Msg(0x18, 14, {{4, Ascii("http://a/b")}}), "Uri(http://a/b)", ""},
      {"empty", Msg(0x18, 4), "Uri()", ""},
  });
}

TEST_F(NetworkNodes, UriLongerThanTheLengthFieldIsCut) {
  // 65531 characters and the 4 header bytes make exactly 0xFFFF, the largest Length. With two more
  // characters the parser must return the same node, since the surplus is dropped; the iSCSI and
  // Dns parsers refuse a list or name that is too long.
  const std::string Longest(65531, 'u');
  const Bytes Node = Msg(0x18, 0xFFFF, {{4, Ascii(Longest)}});
  ExpectParses({
      {"Uri(" + Longest + ")", Node},
      {"Uri(" + Longest + "vw)", Node},
  });
  EXPECT_EQ(devpath::NodeToText(Node), "Uri(" + Longest + ")");
}

TEST_F(NetworkNodes, IscsiTargetNameTooLongForTheLengthFieldGivesNoNode) {
  // 65516 characters, 18 fixed bytes and the zero make Length 0xFFFF.
  const std::string Longest(65516, 'n');
  const std::optional<Bytes> Node = devpath::NodeFromText("iSCSI(" + Longest + ")");
  ASSERT_TRUE(Node.has_value());
  EXPECT_EQ(*Node, Msg(0x13, 0xFFFF, {{18, Ascii(Longest)}}));
  // One more character would need Length 0x10000, which the 16-bit field would hold as 0.
  EXPECT_FALSE(devpath::NodeFromText("iSCSI(" + Longest + "n)"));
}

// The family flag is at 4 and each server takes a 16-byte slot from offset 5 on, IPv4 addresses
// included, so Length is 5 + 16 * entries: 21, 37 or 53. Entries are counted from the commas, not
// from valid addresses. "server" therefore still gets a slot, which stays zero, and since it has
// neither "." nor ":" the family stays IPv4.
TEST_F(NetworkNodes, DnsCountsItsArgumentsAndChoosesOneFamily) {
  const Bytes First = {10, 0, 0, 1};
  const Bytes Second = {10, 0, 0, 2};
  const Bytes Fe80_1 = LinkLocal1;
  ExpectParses({
      {"Dns(10.0.0.1,10.0.0.2)", Msg(0x1F, 37, {{5, First}, {21, Second}})},
      {"Dns(fe80::1,2001:db8::1)", Msg(0x1F, 37, {{4, {1}}, {5, Fe80_1}, {21, Doc6}})},
      // The family is the first "." or ":" of the whole text; entries of the other family
      // leave their slot zero.
      {"Dns(10.0.0.1,fe80::1)", Msg(0x1F, 37, {{5, First}})},
      {"Dns(fe80::1,10.0.0.1)", Msg(0x1F, 37, {{4, {1}}, {5, Fe80_1}})},
      {"Dns(server)", Msg(0x1F, 21)},
      // A trailing comma adds no entry; an empty argument between commas does.
      {"Dns(10.0.0.1,)", Msg(0x1F, 21, {{5, First}})},
      {"Dns(10.0.0.1,,10.0.0.2)", Msg(0x1F, 53, {{5, First}, {37, Second}})},
      {"Dns(,)", Msg(0x1F, 21)},
      // No server at all: the node the printer shows as Dns().
      {"Dns()", Msg(0x1F, 5)},
  });
}

TEST_F(NetworkNodes, DnsListTooLongForTheLengthFieldGivesNoNode) {
  // 4095 entries make Length 5 + 65520; one more would need 65541.
  const std::optional<Bytes> Node =
      devpath::NodeFromText("Dns(" + Repeated("1.2.3.4,", 4094) + "1.2.3.4)");
  ASSERT_TRUE(Node.has_value());
  ASSERT_EQ(Node->size(), 65525U);
  EXPECT_EQ((*Node)[4], 0);
  // The last slot must hold the address followed by twelve zeros, which shows that the final entry
  // was written in place and that the list was not cut short.
  EXPECT_EQ(Bytes(Node->end() - 16, Node->end()),
            Bytes({1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(devpath::NodeFromText("Dns(" + Repeated("1.2.3.4,", 4095) + "1.2.3.4)"));
}

// The number of entries is (Length - 5) / 16, rounded down. Length 20 leaves 15 bytes and no
// entry; Length 25 leaves 20 bytes, so one entry prints and the four bytes after it do not appear
// in the text.
TEST_F(NetworkNodes, DnsPrintsEveryWholeEntryInItsFamily) {
  const Bytes First = {10, 0, 0, 1};
  Bytes Trailing = Msg(0x1F, 25, {{5, First}, {21, {9, 9, 9, 9}}});
  ExpectPrints({
      {"IPv4", Msg(0x1F, 37, {{5, First}, {21, {10, 0, 0, 2}}}), "Dns(10.0.0.1,10.0.0.2)", ""},
      {"IPv6", Msg(0x1F, 37, {{4, {1}}, {5, LinkLocal1}, {21, Doc6}}),
       "Dns(" + LinkLocal1Text + "," + Doc6Text + ")", ""},
      {"any non-zero flag is IPv6", Msg(0x1F, 21, {{4, {2}}, {5, LinkLocal1}}),
       "Dns(" + LinkLocal1Text + ")", ""},
      {"no entry", Msg(0x1F, 5), "Dns()", ""},
      {"less than one entry", Msg(0x1F, 20), "Dns()", ""},
      {"bytes after the last whole entry", Trailing, "Dns(10.0.0.1)", ""},
  });
}

// A node too short for its printer prints as Msg(subtype,data), which reads back to it.
TEST_F(NetworkNodes, NodesShorterThanTheirLayoutPrintInTheGenericForm) {
  // Except for iSCSI, each length is one byte below the shortest node that prints in its own form
  // elsewhere in this file. iSCSI uses 17, which is below even its 18 fixed bytes. The URI node is
  // absent because a bare header is already valid for it.
  const std::pair<uint8_t, size_t> ShortNodes[] = {
      {0x0B, 36}, {0x0C, 18}, {0x0D, 42}, {0x0E, 18}, {0x13, 17},
      {0x14, 5},  {0x1B, 9},  {0x1C, 35}, {0x1E, 10}, {0x1F, 4},
  };
  for (const auto& [SubType, Length] : ShortNodes) {
    // Length - 4 is unsigned, so a length below 4 would wrap to a huge count. For the Dns entry it
    // is 0: the node is a bare header, and the expected text is "Msg(0x1F,)".
    const Bytes Node = Msg(SubType, Length, {{4, Bytes(Length - 4, 0xA5)}});
    char SubTypeText[8];
    // The subtype has no leading zero in this form, so 0x0B must appear as 0xB.
    std::snprintf(SubTypeText, sizeof(SubTypeText), "%X", SubType);
    std::string Expected = std::string("Msg(0x") + SubTypeText + ",";
    for (size_t Index = 4; Index < Length; ++Index) {
      Expected += "A5";
    }
    Expected += ")";
    for (const bool DisplayOnly : {false, true}) {
      EXPECT_EQ(devpath::NodeToText(Node, DisplayOnly), Expected) << Length << " bytes";
    }
    EXPECT_EQ(devpath::NodeFromText(Expected), std::optional<Bytes>(Node)) << Expected;
  }
}

// Nodes whose text shows every byte keep to their one size: a longer one prints generically,
// so its extra bytes are not lost.
TEST_F(NetworkNodes, LongerVlanAndBluetoothNodesPrintInTheGenericForm) {
  // VLAN expects exactly 6 bytes, Bluetooth 10 and Bluetooth LE 11; these nodes have one more.
  // Printing 01 00 EE as Vlan(1) would lose the EE.
  ExpectPrints({
      {"VLAN", Msg(0x14, 7, {{4, {1, 0, 0xEE}}}), "Msg(0x14,0100EE)", ""},
      {"Bluetooth", Msg(0x1B, 11, {{4, Counting(1, 7)}}), "Msg(0x1B,01020304050607)", ""},
      {"Bluetooth LE", Msg(0x1E, 12, {{4, Counting(1, 8)}}), "Msg(0x1E,0102030405060708)", ""},
  });
}

TEST_F(NetworkNodes, IscsiTargetNameWithoutItsZeroPrintsInTheGenericForm) {
  // Length 21 ends right after "abc", so no zero lies inside the node and the name has no end
  // there. The expected data are the 17 bytes from offset 4 on: twelve zeros, the tag 01 00 and
  // the three characters.
  const Bytes Node = Msg(0x13, 21, {{16, {1, 0}}, {18, Ascii("abc")}});
  EXPECT_EQ(devpath::NodeToText(Node), "Msg(0x13,0000000000000000000000000100616263)");
}

TEST_F(NetworkNodes, PrintedFormsReadBackToTheSameText) {
  // These texts are already spelled the way the printer spells them, with upper-case digits,
  // written-out defaults and 0x where the printer uses it. Another spelling, such as
  // "MAC(00e04c680001)", would parse but not come back unchanged.
  const char* const Texts[] = {
      "MAC(00E04C680001,0x0)",
      "IPv4(192.168.1.10,TCP,Static,192.168.1.2,192.168.1.1,255.255.255.0)",
      "IPv4(10.0.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "Uart(9600,7,E,2)",
      "Uart(115200,8,N,1.5)",
      "Vlan(4094)",
      "Dns(10.0.0.1,10.0.0.2)",
      "Uri(https://boot.example/efi/bootx64.efi)",
      "Bluetooth(001122AABBCC)",
      "Wi-Fi(HomeNet)",
      "BluetoothLE(001122AABBCC,0x01)",
      "iSCSI(iqn.2001-04.com.example:disk,0x1,0x0000000000000005,CRC32C,None,CHAP_UNI,TCP)",
  };
  for (const char* Text : Texts) {
    const std::optional<Bytes> Node = devpath::NodeFromText(Text);
    ASSERT_TRUE(Node.has_value()) << Text;
    EXPECT_EQ(devpath::NodeToText(*Node), Text);
  }
  const std::string Ipv6 = "IPv6(" + Doc6Text + ",TCP,StatelessAutoConfigure," + LinkLocal2Text +
                           ",0x40," + LinkLocal1Text + ")";
  const std::optional<Bytes> Node = devpath::NodeFromText(Ipv6);
  ASSERT_TRUE(Node.has_value());
  EXPECT_EQ(devpath::NodeToText(*Node), Ipv6);
}

TEST_F(NetworkNodes, ExhaustedPoolGivesNoNode) {
  const char* const Texts[] = {
      "MAC(00e04c680001)",
      "IPv4(10.0.0.1)",
      "IPv6(::1)",
      "Uart(9600,7,E,2)",
      "iSCSI(t)",
      "Vlan(1)",
      "Dns(10.0.0.1)",
      "Uri(a)",
      "Bluetooth(001122aabbcc)",
      "Wi-Fi(a)",
      "BluetoothLE(001122aabbcc,1)",
  };
  for (const char* Text : Texts) {
    // Armed again for each text, so that it is the first allocation of that conversion which
    // fails.
    hostpool::FailAllocation(1);
    EXPECT_FALSE(devpath::NodeFromText(Text)) << Text;
  }
  // The DNS parser allocates a copy of its text, then the node.
  hostpool::FailAllocation(2);
  EXPECT_FALSE(devpath::NodeFromText("Dns(10.0.0.1)"));
}

// Without room for its text, Uri's printer prints nothing and marks the buffer, so a whole
// path is not reported as converted.
TEST_F(NetworkNodes, UriPrinterWithoutRoomDropsTheNodeVisibly) {
  const Bytes Node = Msg(0x18, 7, {{4, Ascii("abc")}});
  // Header points into the vector's memory, so Node has to stay alive and unchanged while it is
  // used.
  const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node.data());
  TextOutputBuffer Buffer = {};
  hostpool::FailAllocation(1);
  UriToText(&Buffer, Header, false, false);
  EXPECT_EQ(Buffer.Text, nullptr);
  // Without this mark a caller would see the same null text as for a buffer that nothing was ever
  // appended to.
  EXPECT_TRUE(Buffer.AppendDropped);
  // The walker into pool memory of its own: the dropped node fails the whole path.
  TextOutputBuffer Text = {};
  DevicePathFault Fault = {};
  // The direct call above used up the first failure, so it has to be armed again for the walker.
  hostpool::FailAllocation(1);
  EXPECT_EQ(DevicePathToText(Node.data(), Node.size(), false, false, &Text, &Fault),
            EFI_OUT_OF_RESOURCES);
  if (Text.Text != nullptr) {
    ReleasePool(Text.Text);
  }
}

// ---- Whole network boot paths ----

Bytes Join(std::initializer_list<Bytes> Nodes) {
  // Adds nothing of its own: the caller passes the End node last, and the nodes follow one another
  // without gaps, each Length leading to the next header.
  Bytes Path;
  for (const Bytes& Node : Nodes) {
    Path.insert(Path.end(), Node.begin(), Node.end());
  }
  return Path;
}

// The PCI part as nodes no printer row claims, so their text stays put as families land.
const Bytes Root = {0x02, 0x80, 0x08, 0x00, 0xD0, 0x41, 0x03, 0x0A};  // AcpiPath(0x80,D041030A)
const Bytes Bridge = {0x01, 0x80, 0x06, 0x00, 0x00, 0x1C};            // HardwarePath(0x80,001C)
const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
// Holds the text of Root and Bridge in that order and ends in a slash, so the next node's text can
// follow directly. The End node has no text.
const std::string PciText = "AcpiPath(0x80,D041030A)/HardwarePath(0x80,001C)/";

struct PathCase {
  const char* Name;
  std::string Text;     // as a user might write it
  Bytes Path;           // end node included
  std::string Printed;  // the printer's text of Path
};

using NetworkPaths = HostPoolTest;

TEST_F(NetworkPaths, BootPathsConvertBothWays) {
  const Bytes Mac = Msg(0x0B, 37, {{4, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}}, {36, {1}}});
  const std::string MacText = "MAC(525400123456,0x1)/";
  // The address has colons and brackets and the path has slashes. Slashes inside the parentheses
  // must not be taken for the separators between nodes.
  const std::string Uri = "http://[2001:db8::1]/boot/bootx64.efi";
  const std::string WiFiUri = "http://10.0.0.1/boot.efi";
  // The IPv6 case leaves the origin empty, which gives 2 and prints as StatefulAutoConfigure, and
  // writes "::" as its local address, which stays zero. In its Dns node the family flag and the
  // first address bytes start at 4, and 0x53 sits at 20, the last byte of the first slot (5 + 15).
  const PathCase Cases[] = {
      {"PXE over IPv4", PciText + "MAC(525400123456,1)/IPv4(0.0.0.0)",
       Join({Root, Bridge, Mac, Msg(0x0C, 27), End}),
       PciText + MacText + "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"HTTP boot over IPv6",
       PciText +
           "MAC(525400123456,0x1)/IPv6(2001:db8::1,TCP,,::,64,fe80::1)/Dns(2001:db8::53)/Uri(" +
           Uri + ")",
       Join({Root, Bridge, Mac,
             Msg(0x0D, 60, {{20, Doc6}, {40, {6, 0}}, {42, {2}}, {43, {64}}, {44, LinkLocal1}}),
             Msg(0x1F, 21, {{4, {1, 0x20, 0x01, 0x0D, 0xB8}}, {20, {0x53}}}),
             Msg(0x18, 4 + Uri.size(), {{4, Ascii(Uri)}}), End}),
       PciText + MacText + "IPv6(" + Doc6Text +
           ",TCP,StatefulAutoConfigure,0000:0000:0000:0000:0000:0000:0000:0000,0x40," +
           LinkLocal1Text + ")/Dns(2001:0DB8:0000:0000:0000:0000:0000:0053)/Uri(" + Uri + ")"},
      {"Wi-Fi", PciText + "Wi-Fi(HomeNet)/IPv4(10.0.0.1,6,DHCP)/Uri(" + WiFiUri + ")",
       Join({Root, Bridge, Msg(0x1C, 36, {{4, Ascii("HomeNet")}}),
             Msg(0x0C, 27, {{8, {10, 0, 0, 1}}, {16, {6}}}),
             Msg(0x18, 4 + WiFiUri.size(), {{4, Ascii(WiFiUri)}}), End}),
       PciText + "Wi-Fi(HomeNet)/IPv4(10.0.0.1,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(" + WiFiUri +
           ")"},
  };
  for (const PathCase& Case : Cases) {
    const devpath::Converted<Bytes> Parsed = devpath::PathFromText(Case.Text);
    ASSERT_TRUE(Parsed.Ok) << Case.Name << ": " << Parsed.Error;
    EXPECT_EQ(Parsed.Value, Case.Path) << Case.Name;
    const devpath::Converted<std::string> Printed = devpath::PathToText(Case.Path);
    ASSERT_TRUE(Printed.Ok) << Case.Name << ": " << Printed.Error;
    EXPECT_EQ(Printed.Value, Case.Printed) << Case.Name;
    // Text and Printed may be spelled differently but must lead to the same bytes, so the printed
    // form can replace what the user wrote.
    EXPECT_EQ(devpath::PathFromText(Case.Printed).Value, Case.Path) << Case.Name << ", read back";
  }
}

// Whichever allocation fails, a path with a URI is either printed whole or refused with a
// reason, never printed without its URI.
TEST_F(NetworkPaths, UriWithoutMemoryNeverPrintsAPartialPath) {
  const Bytes Path = Join({Root, Msg(0x18, 7, {{4, Ascii("abc")}}), End});
  const std::string Whole = "AcpiPath(0x80,D041030A)/Uri(abc)";
  size_t Refusals = 0;
  // The failure moves one allocation further each time. Once Failing exceeds the number of
  // allocations that a conversion makes, it succeeds, and the text must then be complete.
  for (size_t Failing = 1; Failing <= 6; ++Failing) {
    TextOutputBuffer Text = {};
    DevicePathFault Fault = {};
    hostpool::FailAllocation(Failing);
    const EFI_STATUS Status =
        DevicePathToText(Path.data(), Path.size(), false, false, &Text, &Fault);
    // Clears a failure that the conversion did not reach, so it cannot hit an allocation made by
    // the checks or by the next round.
    hostpool::FailAllocation(0);
    if (!EfiIsError(Status)) {
      EXPECT_EQ(devpath::Utf8FromWide(std::u16string(Text.Text, Text.Length)), Whole)
          << "allocation " << Failing;
    } else {
      EXPECT_NE(Fault.Message[0], 0) << "allocation " << Failing;
      ++Refusals;
    }
    // A refused conversion may still have left text in the buffer, so the memory is released
    // whatever the status is.
    if (Text.Text != nullptr) {
      ReleasePool(Text.Text);
    }
  }
  // Without at least one refusal, the loop could pass although no failure ever reached the
  // conversion.
  EXPECT_GE(Refusals, 1U) << "the text buffer's allocation fails it";
}

}  // namespace

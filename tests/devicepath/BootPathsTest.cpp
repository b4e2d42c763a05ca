// Whole boot paths as firmware stores them, from the PCI root down, through every family at
// once: each text to the bytes worked out from the node layouts, the bytes to the printed
// text, and that text back to the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::ZeroHex;

// The bytes of nodes written in hex, a string per field or node.
Bytes FromHex(std::initializer_list<std::string> Nodes) {
  // Pairs from all the strings run on into one byte sequence, so a node may be split at any byte
  // boundary and the pieces need not line up with whole fields.
  Bytes Path;
  for (const std::string& Node : Nodes) {
    // Testing Index + 1 rather than size() - 1 keeps an empty string from wrapping the unsigned
    // arithmetic; it adds no bytes. A lone last digit would be dropped silently, so each piece
    // needs an even number of digits.
    for (size_t Index = 0; Index + 1 < Node.size(); Index += 2) {
      Path.push_back(static_cast<uint8_t>(std::stoul(Node.substr(Index, 2), nullptr, 16)));
    }
  }
  return Path;
}

// ASCII text as hex bytes, the way URI and Wi-Fi nodes hold it.
std::string AsciiHex(const std::string& Text) {
  static const char Digits[] = "0123456789abcdef";
  std::string Hex;
  for (const char Character : Text) {
    // The cast comes before the shift because char may be signed, and a negative value would index
    // outside Digits. 'H' is 0x48, so it gives "48".
    Hex.push_back(Digits[static_cast<uint8_t>(Character) >> 4]);
    Hex.push_back(Digits[static_cast<uint8_t>(Character) & 0xF]);
  }
  return Hex;
}

// PciRoot(0x0): ACPI node, HID "PNP" 0x0A03 packed as 0x0A0341D0, UID 0.
const std::string PciRoot0 = "02010c00d041030a00000000";
// Type and subtype come first, then a 16-bit length, low byte first, that counts the four header
// bytes too: 04 00 is a node with no data.
const std::string End = "7fff0400";
// Separates device paths held in one block; subtype 01 rather than FF means another path follows.
const std::string EndInstance = "7f010400";
// Length 0x25 is 37: 4 header bytes, a 32-byte address field (6 used, 26 zero) and 1 interface
// type byte.
const std::string Mac = "030b2500001122aabbcc" + ZeroHex(26) + "01";  // MAC(001122AABBCC,0x1)

struct BootPathCase {
  const char* Name;
  std::string Text;     // as a user might write it
  Bytes Path;           // end node included
  // Empty means the printer gives back Text unchanged.
  std::string Printed;  // the text of Path, shortcuts not allowed
  // Empty means the same as Printed, not the same as Text.
  std::string Short;    // the text with shortcuts allowed, when it differs
};

std::vector<BootPathCase> BootPathCases() {
  const std::string Uri6 = "http://[2001:db8::10]/boot/bootx64.efi";
  const std::string Uri4 = "http://192.168.1.10/ipxe.efi";
  const std::string Ipv4Dhcp = "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)";
  const std::string Pxe = "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(001122AABBCC,0x1)/";
  // The comma ends the first instance and becomes EndInstance in the bytes. The trailing slash
  // lets each case append its own terminal node.
  const std::string Serial =
      "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100),"
      "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)/";
  const std::string Sas = "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/";
  // Numbers are stored low byte first: 15267840 is 0xE8F800, stored as 00f8e800 and four zero
  // bytes. Field order can differ from the text: Pci(0x14,0x3) stores function 03 before device
  // 14, and the IPv6 node holds the local address (::20) before the remote one (::10), though the
  // text names the remote first. A GUID has its first three fields byte-swapped and the rest as
  // written. When a variable-length node changes, its length must change too: Uri4 has 28
  // characters, so its node is 32 bytes, 0x20.
  return {
      {"typical boot entry: an NVMe GPT partition and its loader",
       "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
       "HD(1,GPT,B6A1C9E4-3F2D-4E5A-9C8B-7D6E5F4A3B2C,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI",
       FromHex({PciRoot0, "01010600001d", "03171000", "01000000", ZeroHex(8), "04012a00",
                "01000000", "0008000000000000", "0000100000000000",
                "e4c9a1b62d3f5a4e9c8b7d6e5f4a3b2c", "02", "02", "04043000",
                "5c004500460049005c0042004f004f0054005c00",
                "42004f004f0054005800360034002e004500460049000000", End}),
       "", ""},
      {"SATA disk, MBR partition",
       "PciRoot(0)/Pci(0x17,0)/Sata(0,,0)/HD(2,MBR,0xA1B2C3D4,0x800,0x1F4000)",
       FromHex({PciRoot0, "010106000017", "03120a00", "0000", "ffff", "0000", "04012a00",
                "02000000", "0008000000000000", "00401f0000000000", "d4c3b2a1", ZeroHex(12), "01",
                "01", End}),
       "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(2,MBR,0xA1B2C3D4,0x800,0x1F4000)", ""},
      {"USB mass-storage device behind a hub, numbers in decimal",
       "PciRoot(0x0)/Pci(0x14,0x0)/USB(2,0)/USB(1,0)/HD(1,MBR,0xc0ffee0,2048,15267840)",
       FromHex({PciRoot0, "010106000014", "030506000200", "030506000100", "04012a00", "01000000",
                "0008000000000000", "00f8e80000000000", "e0fe0f0c", ZeroHex(12), "01", "01", End}),
       "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/USB(0x1,0x0)/HD(1,MBR,0x0C0FFEE0,0x800,0xE8F800)",
       ""},
      {"SAS drive behind a bridge",
       Sas + "SAS(0x5000C500A1B2C3D4,0x0,0x1,SAS,External,Expanded,0x3,0x0)",
       FromHex({PciRoot0, "010106000001", "010106000000", "030a2c00",
                "b4dd87d48b00d911afdc001083ffca4d", "00000000", "d4c3b2a100c50050", ZeroHex(8),
                "6202", "0100", End}),
       Sas + "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,"
             "00000000D4C3B2A100C50050000000000000000062020100)",
       Sas + "SAS(0x5000C500A1B2C3D4,0x0,0x1,SAS,External,Expanded,0x3,0x0)"},
      {"PXE over IPv4", Pxe + "IPv4(0.0.0.0)",
       FromHex({PciRoot0, "01010600001c", "010106000000", Mac, "030c1b00", ZeroHex(23), End}),
       Pxe + Ipv4Dhcp, ""},
      {"HTTP boot over IPv6 with a URI",
       Pxe + "IPv6(2001:db8::10,TCP,StatefulAutoConfigure,2001:db8::20,64,2001:db8::1)/Uri(" +
           Uri6 + ")",
       FromHex({PciRoot0, "01010600001c", "010106000000", Mac, "030d3c00",
                "20010db8000000000000000000000020", "20010db8000000000000000000000010", "0000",
                "0000", "0600", "02", "40", "20010db8000000000000000000000001", "03182a00",
                AsciiHex(Uri6), End}),
       Pxe +
           "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0010,TCP,StatefulAutoConfigure,"
           "2001:0DB8:0000:0000:0000:0000:0000:0020,0x40,"
           "2001:0DB8:0000:0000:0000:0000:0000:0001)/Uri(" +
           Uri6 + ")",
       ""},
      {"Wi-Fi HTTP boot",
       "PciRoot(0x0)/Pci(0x14,0x3)/MAC(A0B1C2D3E4F5,1)/Wi-Fi(HomeNet-5G)/IPv4(0.0.0.0)/Uri(" +
           Uri4 + ")",
       FromHex({PciRoot0, "010106000314", "03a484e1ba23a2c936a4", ZeroHex(26), "01", "031c2400",
                AsciiHex("HomeNet-5G"), ZeroHex(22), "030c1b00", ZeroHex(23), "03182000",
                AsciiHex(Uri4), End}),
       "PciRoot(0x0)/Pci(0x14,0x3)/MAC(A0B1C2D3E4F5,0x1)/Wi-Fi(HomeNet-5G)/" + Ipv4Dhcp + "/Uri(" +
           Uri4 + ")",
       ""},
      {"two console instances: a display and a serial terminal", Serial + "VenVt100()",
       FromHex({PciRoot0, "010106000002", "02030800", "00010180", EndInstance, PciRoot0,
                "01010600001f", "02010c00d041010500000000", "030e1300", "00000000",
                "00c2010000000000", "08", "01", "01", "030a1400",
                "6560a6df19b4d3119a2d0090273fc14d", End}),
       Serial + "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)", Serial + "VenVt100()"},
  };
}

using BootPaths = codectest::HostPoolTest;

TEST_F(BootPaths, TextToBytesToTheSameTextAndBack) {
  for (const BootPathCase& Case : BootPathCases()) {
    // Falls back in two steps, Short to Printed and Printed to Text, so the SAS case, whose short
    // form equals its input, must still spell Short out because its Printed differs.
    const std::string& Printed = Case.Printed.empty() ? Case.Text : Case.Printed;
    const std::string& Short = Case.Short.empty() ? Printed : Case.Short;
    const devpath::Converted<Bytes> Parsed = devpath::PathFromText(Case.Text);
    // ASSERT leaves the whole test, so a failed conversion also stops the later cases; the EXPECT
    // comparisons let them go on.
    ASSERT_TRUE(Parsed.Ok) << Case.Name << ": " << Parsed.Error;
    EXPECT_EQ(Parsed.Value, Case.Path) << Case.Name;
    // Printing starts from the expected bytes, not from Parsed.Value, so a parser error cannot
    // hide or cause a printer error.
    const devpath::Converted<std::string> Text = devpath::PathToText(Case.Path);
    ASSERT_TRUE(Text.Ok) << Case.Name << ": " << Text.Error;
    EXPECT_EQ(Text.Value, Printed) << Case.Name;
    // The last argument allows shortcuts: the SAS node then prints as SAS(...) instead of VenMsg
    // with its GUID and raw data in hex.
    EXPECT_EQ(devpath::PathToText(Case.Path, false, true).Value, Short) << Case.Name;
    // Both spellings must parse to identical bytes, so the generic VenMsg form loses nothing
    // against the shortcut. Where Short falls back to Printed, the same text is simply read twice.
    for (const std::string& Again : {Printed, Short}) {
      const devpath::Converted<Bytes> Back = devpath::PathFromText(Again);
      ASSERT_TRUE(Back.Ok) << Case.Name << ": " << Back.Error;
      EXPECT_EQ(Back.Value, Case.Path) << Case.Name << ", read back from " << Again;
    }
  }
}

}  // namespace

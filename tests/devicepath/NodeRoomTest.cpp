// Each printer reserves room for the longest text its node kind can take and then writes
// unchecked: these nodes print their longest texts into lent buffers of every size around
// their text, each a heap block of exactly that size, so a write past the room shows under
// AddressSanitizer and a wrong text shows anywhere.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::HostPoolTest;

constexpr const char* Ones16 = "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF";

// Texts at the longest each kind prints: every number at its widest, the longest keyword of
// each choice.
std::vector<std::string> LongestTexts() {
  const std::string Max64 = "0xFFFFFFFFFFFFFFFF";
  const std::string Guid = "01234567-89AB-CDEF-0123-456789ABCDEF";
  return {
      "HardwarePath(0xFF,00112233)",
      "Path(0x80,0xFF,0011)",
      "Acpi(0xFFFFFFFF,0xFFFFFFFF)",
      "ParallelPort(0xFFFFFFFF)",
      "AcpiEx(PNP0A08,PNP0A03,0xFFFFFFFF,HIDSTR,CIDSTR,UIDSTR)",
      "AcpiExp(PNP0A08,PNP0A03,UID00)",
      "AcpiAdr(0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF)",
      "MemoryMapped(0xFFFFFFFF," + Max64 + "," + Max64 + ")",
      "BMC(0xFF," + Max64 + ")",
      "Ata(Secondary,Master,0xFFFF)",
      "FibreEx(" + Max64 + "," + Max64 + ")",
      "I1394(FFFFFFFFFFFFFFFF)",
      "Infiniband(0xFFFFFFFF," + Guid + "," + Max64 + "," + Max64 + "," + Max64 + ")",
      "Vlan(65535)",
      "Sata(0xFFFF,0xFFFF,0xFFFF)",
      "NVMe(0xFFFFFFFF,FF-FF-FF-FF-FF-FF-FF-FF)",
      "UsbDeviceFirmwareUpdate(0xFFFF,0xFFFF,0xFF)",
      "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)",
      "UsbWwid(0xFFFF,0xFFFF,0xFFFF,\"4C530001230410112384\")",
      "MAC(" + std::string(64, 'F') + ",0xFF)",
      "IPv4(255.255.255.255,0xFFFF,Static,255.255.255.255,255.255.255.255,255.255.255.255)",
      std::string("IPv6(") + Ones16 + ",0xFFFF,StatelessAutoConfigure," + Ones16 + ",0xFF," +
          Ones16 + ")",
      "Uart(18446744073709551615,255,S,1.5)",
      "SasEx(" + Max64 + "," + Max64 + ",0xFFFF,SATA,External,Expanded,0x100)",
      "SAS(" + Max64 + "," + Max64 + ",0xFFFF,SATA,External,Expanded,0x100,0xFFFFFFFF)",
      "UartFlowCtrl(Hardware)",
      "VenVt100Plus()",
      "VenMedia(" + Guid + ",00112233)",
      "iSCSI(iqn.2001-04.com.example:disk1,0xFFFF," + Max64 + ",CRC32C,CRC32C,CHAP_UNI,reserved)",
      std::string("Dns(") + Ones16 + "," + Ones16 + ")",
      "Uri(http://192.168.1.1/boot/bootx64.efi)",
      "Wi-Fi(" + std::string(32, 'W') + ")",
      "BluetoothLE(001122AABBCC,0xFF)",
      "HD(4294967295,GPT," + Guid + "," + Max64 + "," + Max64 + ")",
      "HD(4294967295,MBR,0xFFFFFFFF," + Max64 + "," + Max64 + ")",
      "HD(4294967295,255,0," + Max64 + "," + Max64 + ")",
      "CDROM(0xFFFFFFFF," + Max64 + "," + Max64 + ")",
      "File(\\EFI\\(BOOT),X64.EFI)",
      "PersistentVirtualDisk(" + Max64 + "," + Max64 + ",65535)",
      "RamDisk(" + Max64 + "," + Max64 + ",65535," + Guid + ")",
      "BBS(Network,SATA Disk,0xFFFF)",
  };
}

// The node's text printed into a lent heap block of Characters characters (terminator
// included), or into the pool once it outgrows the block.
std::u16string PrintIntoRoomOf(const Bytes& Node, size_t Characters) {
  const auto Room = std::make_unique<CHAR16[]>(Characters);
  TextOutputBuffer Buffer = {Room.get(), 0, Characters * sizeof(CHAR16), false, true};
  Room[0] = 0;
  const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node.data());
  FindDeviceNodePrinter(Header->Type, Header->SubType)(&Buffer, Header, false, true);
  std::u16string Text(Buffer.Text, Buffer.Length);
  EXPECT_EQ(Buffer.Text[Buffer.Length], 0);
  if (!Buffer.Borrowed) {
    ReleasePool(Buffer.Text);
  }
  return Text;
}

using NodeRoom = HostPoolTest;

TEST_F(NodeRoom, EveryPrinterWritesOnlyInsideTheRoomItReserved) {
  for (const std::string& Text : LongestTexts()) {
    // The path's first node: a file path has no keyword of its own.
    const devpath::Converted<Bytes> Path = devpath::PathFromText(Text);
    ASSERT_TRUE(Path.Ok) << Text << ": " << Path.Error;
    const Bytes Node(Path.Value.begin(), Path.Value.begin() + (Path.Value[2] | Path.Value[3] << 8));
    const std::u16string Printed = PrintIntoRoomOf(Node, 512);
    EXPECT_EQ(devpath::Utf8FromWide(Printed), Text);
    for (size_t Characters = 1; Characters <= Printed.size() + 64; ++Characters) {
      EXPECT_EQ(PrintIntoRoomOf(Node, Characters), Printed) << Text << " in " << Characters;
    }
  }
}

}  // namespace

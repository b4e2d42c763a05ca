// Folders of efivarfs files for `devpath boot-entries`, built byte by byte from the node and
// load-option layouts: a typical installed machine, one folder per kind of damage, and the
// lines the command should print for each. Shared by the tests and write-boot-fixtures.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/LoadOptionFixtures.h"

namespace bootfixtures {

using loadoptiontest::Bytes;
using loadoptiontest::Concatenate;

inline const std::string GlobalGuid = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// One node: its bytes (header computed) and the text it should print.
struct FixtureNode {
  Bytes Data;
  std::string Text;
};

inline FixtureNode MakeNode(uint8_t Type, uint8_t SubType, const Bytes& Payload,
                            const std::string& Text) {
  const size_t Length = Payload.size() + 4;
  Bytes Data = {Type, SubType, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  Data.insert(Data.end(), Payload.begin(), Payload.end());
  return {Data, Text};
}

// UTF-16 little-endian of ASCII text, with its terminator when Terminated.
inline Bytes Utf16(const std::string& Text, bool Terminated) {
  Bytes Data;
  for (const char Character : Text) {
    Data.push_back(static_cast<uint8_t>(Character));
    Data.push_back(0);
  }
  if (Terminated) {
    Data.insert(Data.end(), {0, 0});
  }
  return Data;
}

inline Bytes Zeros(size_t Count) { return Bytes(Count, 0); }

// PciRoot(0x0): ACPI node, HID "PNP0A03" packed as 0x0A0341D0, UID 0.
inline FixtureNode PciRoot() {
  return MakeNode(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}, "PciRoot(0x0)");
}
// Pci(device,function): the function byte comes first.
inline FixtureNode Pci(uint8_t Device, const std::string& Text) {
  return MakeNode(1, 1, {0x00, Device}, Text);
}

// The GPT partition of the Linux installation: number 1, start 0x800, 0x100000 blocks, GUID
// 9A1C3E5F-2B4D-4E6F-8A1B-2C3D4E5F6071 (first three groups little-endian).
inline FixtureNode GptPartition() {
  return MakeNode(4, 1,
                  Concatenate({{1, 0, 0, 0},
                               {0x00, 0x08, 0, 0, 0, 0, 0, 0},
                               {0x00, 0x00, 0x10, 0, 0, 0, 0, 0},
                               {0x5F, 0x3E, 0x1C, 0x9A, 0x4D, 0x2B, 0x6F, 0x4E, 0x8A, 0x1B, 0x2C,
                                0x3D, 0x4E, 0x5F, 0x60, 0x71},
                               {0x02, 0x02}}),
                  "HD(1,GPT,9A1C3E5F-2B4D-4E6F-8A1B-2C3D4E5F6071,0x800,0x100000)");
}

inline FixtureNode FilePath(const std::string& Path) {
  return MakeNode(4, 4, Utf16(Path, true), Path);
}

// MAC 52:54:00:12:34:56, interface type 1: six address bytes of the 32.
inline FixtureNode Mac() {
  return MakeNode(3, 0x0B, Concatenate({{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Zeros(26), {1}}),
                  "MAC(525400123456,0x1)");
}

inline const Bytes End = loadoptiontest::End;

inline Bytes PathBytes(const std::vector<FixtureNode>& Nodes) {
  Bytes Data;
  for (const FixtureNode& Node : Nodes) {
    Data.insert(Data.end(), Node.Data.begin(), Node.Data.end());
  }
  return Concatenate({Data, End});
}

inline std::string PathText(const std::vector<FixtureNode>& Nodes) {
  std::string Text;
  for (const FixtureNode& Node : Nodes) {
    Text += (Text.empty() ? "" : "/") + Node.Text;
  }
  return Text;
}

enum class FileKind { Regular, Directory, Fifo, Sparse4GiB, Unreadable, DanglingLink };

struct FixtureFile {
  std::string Name;
  Bytes Data;
  FileKind Kind = FileKind::Regular;
};

struct Fixture {
  std::string Name;
  std::vector<FixtureFile> Files;
  std::vector<std::string> Lines;  // what boot-entries prints, a line each
  int ExitStatus = 0;
};

// The four lines every listing starts with.
inline std::vector<std::string> WithHeader(const std::string& Current, const std::string& Next,
                                           const std::string& Timeout, const std::string& Order,
                                           std::vector<std::string> Lines) {
  Lines.insert(Lines.begin(), {"BootCurrent: " + Current, "BootNext: " + Next,
                               "Timeout: " + Timeout, "BootOrder: " + Order});
  return Lines;
}

// A variable file: 4 attribute bytes (non-volatile, boot-service and runtime access), then
// the data.
inline FixtureFile Variable(const std::string& Name, const Bytes& Data,
                            const Bytes& Attributes = {0x07, 0, 0, 0}) {
  return {Name + GlobalGuid, Concatenate({Attributes, Data})};
}

inline Bytes OptionNumbers(const std::vector<uint16_t>& Numbers) {
  Bytes Data;
  for (const uint16_t Number : Numbers) {
    Data.push_back(static_cast<uint8_t>(Number));
    Data.push_back(static_cast<uint8_t>(Number >> 8));
  }
  return Data;
}

// A Boot#### file holding a load option.
inline FixtureFile BootOption(const std::string& Number, uint32_t Attributes,
                              const std::u16string& Description, const Bytes& PathList,
                              const Bytes& OptionalData = {}) {
  return Variable("Boot" + Number,
                  loadoptiontest::LoadOptionBytes(Attributes, Description, PathList, OptionalData));
}

inline const std::vector<FixtureNode> DebianPath = {GptPartition(),
                                                    FilePath("\\EFI\\debian\\shimx64.efi")};
inline const std::string DebianLine = "Boot0001* \"debian\" " + PathText(DebianPath);

// The installed machine: Linux on a GPT disk (the short form an installer writes), a USB
// stick, network boot over PXE and IPv4 and over HTTP and IPv6, an inactive older entry on
// NVMe and a hidden vendor application outside BootOrder; Timeout and a variable of another
// GUID are not boot entries.
inline Fixture TypicalMachine() {
  const std::vector<FixtureNode> UsbPath = {
      PciRoot(), Pci(0x14, "Pci(0x14,0x0)"), MakeNode(3, 5, {0x02, 0x00}, "USB(0x2,0x0)"),
      MakeNode(4, 1,
               Concatenate({{1, 0, 0, 0},
                            {0x00, 0x08, 0, 0, 0, 0, 0, 0},
                            {0x00, 0xF8, 0xB9, 0x03, 0, 0, 0, 0},
                            {0x3C, 0x1A, 0x2B, 0x4E},
                            Zeros(12),
                            {0x01, 0x01}}),
               "HD(1,MBR,0x4E2B1A3C,0x800,0x3B9F800)")};
  // Local and remote addresses 0.0.0.0 from DHCP, protocol 0, no gateway or mask.
  const std::vector<FixtureNode> PxePath = {
      PciRoot(), Pci(0x03, "Pci(0x3,0x0)"), Mac(),
      MakeNode(3, 0x0C, Zeros(23), "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)")};
  const Bytes Documentation = {0x20, 0x01, 0x0D, 0xB8};  // 2001:db8::/32
  const std::vector<FixtureNode> HttpPath = {
      PciRoot(), Pci(0x03, "Pci(0x3,0x0)"), Mac(),
      MakeNode(3, 0x0D,
               Concatenate({Documentation,
                            Zeros(11),
                            {0x10},  // local ::10
                            Documentation,
                            Zeros(11),
                            {0x01},        // remote ::1
                            {0, 0, 0, 0},  // ports
                            {0x06, 0x00},  // TCP
                            {0x01, 0x40},  // stateless auto-configuration, prefix 64
                            Documentation,
                            Zeros(11),
                            {0xFE}}),  // gateway ::fe
               "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001,TCP,StatelessAutoConfigure,"
               "2001:0DB8:0000:0000:0000:0000:0000:0010,0x40,"
               "2001:0DB8:0000:0000:0000:0000:0000:00FE)"),
      MakeNode(
          3, 0x18,
          [] {
            const std::string Uri = "http://[2001:db8::1]/boot.efi";
            return Bytes(Uri.begin(), Uri.end());
          }(),
          "Uri(http://[2001:db8::1]/boot.efi)")};
  // Namespace 1, EUI-64 00-25-38-5B-71-B0-62-0E stored least significant byte first.
  const std::vector<FixtureNode> OldPath = {
      PciRoot(), Pci(0x1D, "Pci(0x1D,0x0)"),
      MakeNode(3, 0x17, {1, 0, 0, 0, 0x0E, 0x62, 0xB0, 0x71, 0x5B, 0x38, 0x25, 0x00},
               "NVMe(0x1,00-25-38-5B-71-B0-62-0E)"),
      MakeNode(4, 1,
               Concatenate({{2, 0, 0, 0},
                            {0x00, 0x08, 0x10, 0, 0, 0, 0, 0},
                            {0x00, 0x00, 0x20, 0, 0, 0, 0, 0},
                            {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69,
                             0xD8, 0x47, 0x7D, 0xE4},
                            {0x02, 0x02}}),
               "HD(2,GPT,0FC63DAF-8483-4772-8E79-3D69D8477DE4,0x100800,0x200000)"),
      FilePath("\\EFI\\old\\grubx64.efi")};
  // GUID D6D8E4B2-7C1A-4F3E-9B5D-1A2B3C4D5E6F, data 01 02 AB.
  const std::vector<FixtureNode> VendorPath = {
      MakeNode(1, 4,
               {0xB2, 0xE4, 0xD8, 0xD6, 0x1A, 0x7C, 0x3E, 0x4F, 0x9B, 0x5D, 0x1A, 0x2B, 0x3C, 0x4D,
                0x5E, 0x6F, 0x01, 0x02, 0xAB},
               "VenHw(D6D8E4B2-7C1A-4F3E-9B5D-1A2B3C4D5E6F,0102AB)")};
  const Bytes PxeData = {0x4E, 0xAC, 0x08, 0x81, 0x11, 0x9F, 0x59, 0x4D,
                         0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2};
  return {
      "typical",
      {
          Variable("BootOrder", OptionNumbers({1, 4, 2, 3, 5})),
          Variable("BootCurrent", OptionNumbers({1}), {0x06, 0, 0, 0}),
          Variable("BootNext", OptionNumbers({3})),
          Variable("Timeout", {0x05, 0x00}),
          {"Boot0009-3cc24e96-22c7-41d8-8863-8e39dcdcc2cf", {0x07, 0, 0, 0, 0x01}},
          BootOption("0001", 0x1, u"debian", PathBytes(DebianPath)),
          BootOption("0002", 0x1, u"UEFI PXEv4 (MAC:525400123456)", PathBytes(PxePath), PxeData),
          BootOption("0003", 0x1, u"UEFI HTTPv6 (MAC:525400123456)", PathBytes(HttpPath)),
          BootOption("0004", 0x1, u"USB stick", PathBytes(UsbPath)),
          BootOption("0005", 0x0, u"Old kernel", PathBytes(OldPath)),
          BootOption("0006", 0x109, u"Vendor diagnostics", PathBytes(VendorPath)),
      },
      WithHeader("0001", "0003", "5 seconds", "0001,0004,0002,0003,0005",
                 {
                     "Boot0001* [current] \"debian\" " + PathText(DebianPath),
                     "Boot0004* \"USB stick\" " + PathText(UsbPath),
                     "Boot0002* \"UEFI PXEv4 (MAC:525400123456)\" " + PathText(PxePath),
                     "Boot0003* [next] \"UEFI HTTPv6 (MAC:525400123456)\" " + PathText(HttpPath),
                     "Boot0005  \"Old kernel\" " + PathText(OldPath),
                     "Boot0006* [not in BootOrder] \"Vendor diagnostics\" " + PathText(VendorPath),
                 }),
      0};
}

// A machine with one sound entry (Boot0001) and one damaged one (Boot0003) in BootOrder.
inline Fixture WithDamagedEntry(const std::string& Name, FixtureFile Damaged,
                                const std::string& Why) {
  Damaged.Name = "Boot0003" + GlobalGuid;
  return {Name,
          {Variable("BootOrder", OptionNumbers({1, 3})),
           BootOption("0001", 0x1, u"debian", PathBytes(DebianPath)), Damaged},
          WithHeader("(none)", "(none)", "(none)", "0001,0003",
                     {DebianLine, "Boot0003  damaged: " + Why}),
          1};
}

inline std::vector<Fixture> DamagedMachines() {
  const Bytes PciRootPath = PathBytes({PciRoot()});  // 16 bytes
  // Attributes at byte 4, FilePathListLength at 8, the description "A" from 10, the path at 14.
  const auto Option = [](const Bytes& PathList, int PathListLength = -1) {
    return FixtureFile{
        "", Concatenate({{0x07, 0, 0, 0},
                         loadoptiontest::LoadOptionBytes(1, u"A", PathList, {}, PathListLength)})};
  };
  const std::string OrderFault =
      "BootOrder damaged: 3 bytes of data from byte 4, not a whole number of 2-byte option "
      "numbers";
  return {
      WithDamagedEntry("short-prefix", {"", {0x07, 0x00}},
                       "the file holds 2 bytes, fewer than the 4-byte attribute prefix"),
      WithDamagedEntry(
          "unterminated-description",
          {"", Concatenate({{0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x10, 0}, Utf16("AB", false)})},
          "the description from byte 10 has no terminating zero character"),
      WithDamagedEntry("path-list-past-end", Option(PciRootPath, 40),
                       "FilePathListLength 40 at byte 8 runs past the end (16 bytes left at "
                       "byte 14)"),
      WithDamagedEntry("zero-length-node",
                       Option(Concatenate({PciRoot().Data, {0x01, 0x01, 0x00, 0x00}, End})),
                       "the device path at byte 14: node 1 at byte 26: Length 0 is below 4"),
      WithDamagedEntry("sparse-4gib", {"", {}, FileKind::Sparse4GiB},
                       "4294967296 bytes, more than the 1048576 a variable can hold"),
      WithDamagedEntry("directory", {"", {}, FileKind::Directory},
                       "is a directory, not a variable file"),
      WithDamagedEntry("fifo", {"", {}, FileKind::Fifo}, "is a FIFO, not a variable file"),
      WithDamagedEntry("dangling-link", {"", {}, FileKind::DanglingLink},
                       "cannot read: No such file or directory"),
      WithDamagedEntry("unreadable", {"", Option(PciRootPath).Data, FileKind::Unreadable},
                       "cannot read: Permission denied"),
      {"damaged-boot-order",
       {Variable("BootOrder", {0x01, 0x00, 0x03}), Variable("BootCurrent", {1, 0, 0, 0}),
        BootOption("0001", 0x1, u"debian", PathBytes(DebianPath))},
       {OrderFault,
        "BootCurrent damaged: 4 bytes of data from byte 4, not one 2-byte option number",
        "BootCurrent: damaged (see above)", "BootNext: (none)", "Timeout: (none)",
        "BootOrder: damaged (see above)",
        // With BootOrder damaged no entry can say whether it is listed.
        "Boot0001* \"debian\" " + PathText(DebianPath)},
       1},
  };
}

// Names and order: a number BootOrder lists but no file holds, a number listed twice, a
// lower-case option name and an option of another GUID (neither is a boot entry).
inline Fixture OrderAndNames() {
  return {"order-and-names",
          {Variable("BootOrder", OptionNumbers({7, 1, 1})),
           BootOption("0001", 0x1, u"debian", PathBytes(DebianPath)),
           BootOption("000a", 0x1, u"lower case", PathBytes({PciRoot()})),
           {"Boot0002-3cc24e96-22c7-41d8-8863-8e39dcdcc2cf",
            Concatenate({{0x07, 0, 0, 0},
                         loadoptiontest::LoadOptionBytes(1, u"x", PathBytes({PciRoot()}), {})})}},
          WithHeader(
              "(none)", "(none)", "(none)", "0007,0001,0001",
              {"Boot0007  missing: in BootOrder, but there is no Boot0007 variable", DebianLine}),
          0};
}

// Text from outside: an escape sequence, a C1 control, quotes and backslashes in the
// description, a lone surrogate; a control character inside a file path.
inline Fixture HostileText() {
  const std::vector<FixtureNode> Path = {
      MakeNode(4, 4, Concatenate({Utf16("\\EFI\\", false), {0x1B, 0x00}, Utf16("[2J", true)}),
               "\\EFI\\\\x1B[2J")};
  return {"hostile-text",
          {BootOption("0001", 0x1, u"a\x1b[2J\"q\\\u009b\xd800z", PathBytes(Path))},
          WithHeader("(none)", "(none)", "(none)", "(none)",
                     {"Boot0001* [not in BootOrder] \"a\\x1B[2J\\\"q\\\\\\u009B\uFFFDz\" " +
                      PathText(Path)}),
          0};
}

// Driver, system-preparation and platform-recovery options (listed only on request) beside a
// boot entry whose optional data is a kernel command line in UCS-2.
inline const std::vector<FixtureNode> GopPath = {PciRoot(), Pci(0x02, "Pci(0x2,0x0)"),
                                                 FilePath("\\EFI\\drivers\\gop.efi")};
inline const std::vector<FixtureNode> UpdatePath = {FilePath("\\EFI\\update.efi")};
inline const std::vector<FixtureNode> RecoveryPath = {FilePath("\\EFI\\BOOT\\BOOTX64.EFI")};
inline const std::string CommandLine = "root=/dev/sda1 quiet";

inline Fixture OtherKinds() {
  return {
      "other-kinds",
      {Variable("BootOrder", OptionNumbers({1})),
       BootOption("0001", 0x1, u"debian", PathBytes(DebianPath), Utf16(CommandLine, true)),
       Variable("DriverOrder", OptionNumbers({2})),
       Variable("Driver0002",
                loadoptiontest::LoadOptionBytes(1, u"GOP driver", PathBytes(GopPath), {})),
       Variable("Driver0003",
                loadoptiontest::LoadOptionBytes(0, u"Old driver", PathBytes(GopPath), {})),
       Variable("SysPrepOrder", OptionNumbers({1})),
       Variable("SysPrep0001",
                loadoptiontest::LoadOptionBytes(1, u"Firmware update", PathBytes(UpdatePath), {})),
       Variable("PlatformRecovery0000", loadoptiontest::LoadOptionBytes(
                                            1, u"Default loader", PathBytes(RecoveryPath), {}))},
      WithHeader("(none)", "(none)", "(none)", "0001",
                 {"Boot0001* \"debian\" " + PathText(DebianPath)}),
      0};
}

// Timeout 0xFFFF, and a BootCurrent and a BootNext that name entries with no variable.
inline Fixture WaitAndMissingNext() {
  return {"wait-and-missing-next",
          {Variable("BootOrder", OptionNumbers({1})), Variable("BootCurrent", OptionNumbers({2})),
           Variable("BootNext", OptionNumbers({9})), Variable("Timeout", {0xFF, 0xFF}),
           BootOption("0001", 0x1, u"debian", PathBytes(DebianPath))},
          WithHeader("0002 (no Boot0002 variable)", "0009 (no Boot0009 variable)",
                     "wait indefinitely", "0001", {DebianLine}),
          0};
}

inline std::vector<Fixture> AllFixtures() {
  std::vector<Fixture> All = {TypicalMachine(), OrderAndNames(), HostileText(), OtherKinds(),
                              WaitAndMissingNext()};
  for (Fixture& Damaged : DamagedMachines()) {
    All.push_back(std::move(Damaged));
  }
  return All;
}

// Writes the fixture's files into Folder (created). False when a file could not be made.
inline bool WriteFixture(const std::string& Folder, const Fixture& Fixture) {
  std::filesystem::create_directories(Folder);
  for (const FixtureFile& File : Fixture.Files) {
    const std::string Path = Folder + "/" + File.Name;
    switch (File.Kind) {
      case FileKind::Directory:
        std::filesystem::create_directory(Path);
        break;
      case FileKind::Fifo:
        if (mkfifo(Path.c_str(), 0600) != 0) {
          return false;
        }
        break;
      case FileKind::DanglingLink:
        std::filesystem::create_symlink(Folder + "/no-such-file", Path);
        break;
      case FileKind::Sparse4GiB: {
        const int Descriptor = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool Sized = Descriptor >= 0 && ftruncate(Descriptor, off_t{1} << 32) == 0;
        if (Descriptor >= 0) {
          close(Descriptor);
        }
        if (!Sized) {
          return false;
        }
        break;
      }
      case FileKind::Regular:
      case FileKind::Unreadable: {
        std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(File.Data.data()),
                  static_cast<std::streamsize>(File.Data.size()));
        if (!Out) {
          return false;
        }
        if (File.Kind == FileKind::Unreadable) {
          std::filesystem::permissions(Path, std::filesystem::perms::none);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace bootfixtures

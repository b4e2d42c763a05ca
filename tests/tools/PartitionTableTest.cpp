// The partition reader on disk images made by sgdisk and sfdisk: the hard-drive node of a GPT
// and of an MBR partition, each rung of the GPT header's validation (the backup header then
// serving), both headers damaged, no table at all, a disk that cannot be read; and a boot
// entry created from an image end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"
#include "tools/DevicePathStrings.h"
#include "tools/PartitionTable.h"

namespace {

using commandtest::CommandResult;

constexpr uint64_t DiskBytes = 8 << 20;  // 16384 sectors of 512 bytes
constexpr uint64_t LastLba = DiskBytes / 512 - 1;
constexpr const char* EspGuid = "9A1C3E5F-2B4D-4E6F-8A1B-2C3D4E5F6071";
constexpr const char* RootGuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Header fields by their byte offsets in the GPT header.
constexpr size_t HeaderSizeAt = 12;
constexpr size_t HeaderCrcAt = 16;
constexpr size_t MyLbaAt = 24;
constexpr size_t FirstUsableAt = 40;
constexpr size_t EntrySizeAt = 84;
constexpr size_t ArrayCrcAt = 88;

// Bit by bit, as the CRC-32 of IEEE 802.3 is defined: a computation of its own beside the
// reader's table-driven one.
uint32_t BitwiseCrc32(const std::vector<uint8_t>& Bytes) {
  uint32_t Crc = 0xFFFFFFFFU;
  for (const uint8_t Byte : Bytes) {
    Crc ^= Byte;
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc & 1) != 0 ? (Crc >> 1) ^ 0xEDB88320U : Crc >> 1;
    }
  }
  return ~Crc;
}

std::optional<std::string> FindProgram(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::string Folders = std::string(Path == nullptr ? "" : Path) + ":/usr/sbin:/sbin";
  for (size_t Start = 0; Start <= Folders.size();) {
    const size_t End = std::min(Folders.find(':', Start), Folders.size());
    const std::string Candidate = Folders.substr(Start, End - Start) + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) {
      return Candidate;
    }
    Start = End + 1;
  }
  return std::nullopt;
}

std::vector<uint8_t> ReadAt(const std::string& Image, uint64_t Offset, size_t Count) {
  std::ifstream File(Image, std::ios::binary);
  File.seekg(static_cast<std::streamoff>(Offset));
  std::vector<uint8_t> Bytes(Count);
  File.read(reinterpret_cast<char*>(Bytes.data()), static_cast<std::streamsize>(Count));
  return Bytes;
}

void WriteAt(const std::string& Image, uint64_t Offset, const std::vector<uint8_t>& Bytes) {
  std::fstream File(Image, std::ios::binary | std::ios::in | std::ios::out);
  File.seekp(static_cast<std::streamoff>(Offset));
  File.write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

std::vector<uint8_t> Little32(uint32_t Value) {
  return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
          static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
}

uint32_t ReadLittle32(const std::string& Image, uint64_t Offset) {
  const std::vector<uint8_t> Bytes = ReadAt(Image, Offset, 4);
  return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

std::string Hex8(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Value);
  return Text;
}

// Sets the header's CRC32 field to what its 92 bytes with that field zeroed give.
void ResealHeader(const std::string& Image, uint64_t Lba) {
  std::vector<uint8_t> Header = ReadAt(Image, Lba * 512, 92);
  std::fill_n(Header.begin() + HeaderCrcAt, 4, 0);
  WriteAt(Image, Lba * 512 + HeaderCrcAt, Little32(BitwiseCrc32(Header)));
}

class PartitionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Root_);
    Sgdisk_ = FindProgram("sgdisk");
    Sfdisk_ = FindProgram("sfdisk");
  }
  void TearDown() override {
    std::error_code Ignored;
    std::filesystem::remove_all(Root_, Ignored);
  }

  // A blank image of DiskBytes bytes.
  std::string Blank(const std::string& Name) {
    std::string Image = Root_ + "/" + Name;
    std::ofstream(Image, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(Image, DiskBytes);
    return Image;
  }

  // A GPT made by sgdisk: partition 1 (ESP) from LBA 2048, 2048 sectors, and partition 2 from
  // LBA 4096 to 8191, each with the unique GUID given. sgdisk runs once (it syncs, which is
  // slow); each image is a copy.
  std::string Gpt(const std::string& Name) {
    const std::string Base = Root_ + "/gpt-base.img";
    if (!std::filesystem::exists(Base)) {
      Blank("gpt-base.img");
      const CommandResult Made = commandtest::RunCommand(
          *Sgdisk_, {"-n", "1:2048:4095", "-t", "1:ef00", "-u", std::string("1:") + EspGuid, "-n",
                     "2:4096:8191", "-u", std::string("2:") + RootGuid, Base});
      EXPECT_EQ(Made.ExitStatus, 0) << Made.Out << Made.Err;
    }
    std::string Image = Root_ + "/" + Name;
    std::filesystem::copy_file(Base, Image, std::filesystem::copy_options::overwrite_existing);
    return Image;
  }

  std::string Root_ = ::testing::TempDir() + "partition-table-" + std::to_string(getpid());
  std::optional<std::string> Sgdisk_;
  std::optional<std::string> Sfdisk_;
};

std::string NodeText(const devpath::DiskPartitionResult& Result) {
  return Result.Ok ? devpath::NodeToText(Result.Node) : "(none)";
}

TEST(Crc32, GivesTheCheckValueOfItsStandard) {
  const std::string Check = "123456789";
  EXPECT_EQ(devpath::Crc32({reinterpret_cast<const uint8_t*>(Check.data()), Check.size()}),
            0xCBF43926U);
  EXPECT_EQ(BitwiseCrc32({Check.begin(), Check.end()}), 0xCBF43926U);
  EXPECT_EQ(devpath::Crc32({}), 0U);
}

TEST_F(PartitionTable, AGptPartitionBecomesItsHardDriveNode) {
  if (!Sgdisk_) {
    GTEST_SKIP() << "sgdisk is not installed";
  }
  const std::string Image = Gpt("gpt.img");
  const struct {
    uint32_t Number;
    std::string Node;
    std::string Error;
  } Cases[] = {
      {1, std::string("HD(1,GPT,") + EspGuid + ",0x800,0x800)", ""},
      {2, std::string("HD(2,GPT,") + RootGuid + ",0x1000,0x1000)", ""},
      {3, "(none)", Image + ": partition 3 is unused in the GPT"},
      {129, "(none)", Image + ": partition 129: the GPT holds entries 1 to 128"},
  };
  for (const auto& Case : Cases) {
    const devpath::DiskPartitionResult Found =
        devpath::FindDiskPartition(Image, Case.Number, std::nullopt);
    EXPECT_EQ(NodeText(Found), Case.Node) << Case.Number;
    EXPECT_EQ(Found.Error, Case.Error) << Case.Number;
    EXPECT_TRUE(Found.Warnings.empty()) << Case.Number;
  }
}

// One damage to the primary header or its entries at a time; the backup serves, and the
// warning names the rung that failed.
TEST_F(PartitionTable, EachRungOfThePrimaryHeaderFailsAloneAndTheBackupServes) {
  if (!Sgdisk_) {
    GTEST_SKIP() << "sgdisk is not installed";
  }
  const struct {
    const char* Name;
    size_t Offset;  // in the primary header, or past 512 in its entry array
    std::vector<uint8_t> Bytes;
    bool Reseal;  // the header's CRC32 made right again, so the rung after it is reached
    std::string Why;
  } Cases[] = {
      {"signature",
       0,
       {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'X'},
       false,
       "no \"EFI PART\" signature"},
      {"header size", HeaderSizeAt, Little32(600), true,
       "header size 600 is outside 92 to 512 (the sector size)"},
      {"header CRC32", HeaderCrcAt, Little32(0xDEADBEEF), false, ""},  // filled in below
      {"its own LBA", MyLbaAt, {5, 0, 0, 0, 0, 0, 0, 0}, true, "it says it is at LBA 5"},
      {"usable range",
       FirstUsableAt,
       {0xFF, 0xFF, 0, 0, 0, 0, 0, 0},
       true,
       "usable range LBA 65535 to 16350 does not fit a disk of 16384 sectors beside LBA 1"},
      {"entry size", EntrySizeAt, Little32(100), true,
       "partition entry size 100 is not a multiple of 8 of at least 128"},
      {"entry array CRC32", 512 + 56, {'X'}, false, ""},  // a name byte of partition 1
  };
  for (const auto& Case : Cases) {
    const std::string Image = Gpt(std::string("rung-") + Case.Name + ".img");
    const uint32_t StoredCrc = ReadLittle32(Image, 512 + HeaderCrcAt);
    WriteAt(Image, 512 + Case.Offset, Case.Bytes);
    if (Case.Reseal) {
      ResealHeader(Image, 1);
    }
    std::string Why = Case.Why;
    if (Case.Offset == HeaderCrcAt) {
      Why = "header CRC32 0xDEADBEEF, but the header gives " + Hex8(StoredCrc);
    } else if (Case.Offset > 512) {
      const std::vector<uint8_t> Array = ReadAt(Image, uint64_t{2} * 512, size_t{128} * 128);
      Why = "partition entry array CRC32 " + Hex8(ReadLittle32(Image, 512 + ArrayCrcAt)) +
            ", but its 16384 bytes give " + Hex8(BitwiseCrc32(Array));
    }
    const devpath::DiskPartitionResult Found = devpath::FindDiskPartition(Image, 1, std::nullopt);
    EXPECT_EQ(NodeText(Found), std::string("HD(1,GPT,") + EspGuid + ",0x800,0x800)")
        << Case.Name << ": " << Found.Error;
    std::string Warning = Image + ": the GPT header at LBA 1: ";
    Warning.append(Why).append("; the backup header at LBA 16383 is used");
    EXPECT_EQ(Found.Warnings, std::vector<std::string>{Warning}) << Case.Name;
  }
}

// A sound header (its CRCs made right again) whose entries cannot give the partition asked.
TEST_F(PartitionTable, AnEntryTheTableCannotGiveIsNamedForWhatItIs) {
  if (!Sgdisk_) {
    GTEST_SKIP() << "sgdisk is not installed";
  }
  constexpr size_t EntryCountAt = 80;
  const struct {
    const char* Name;
    uint64_t Offset;  // in the image
    std::vector<uint8_t> Bytes;
    size_t Entries;  // after the change
    std::string Error;
  } Cases[] = {
      {"no entries", 512 + EntryCountAt, Little32(0), 0,
       ": partition 1: the GPT holds no partition entries"},
      {"ends before it starts",
       2 * 512 + 32,
       {0x88, 0x13, 0, 0, 0, 0, 0, 0},
       128,
       ": partition 1 ends at LBA 4095, before it starts at LBA 5000"},
  };
  for (const auto& Case : Cases) {
    const std::string Image = Gpt(std::string("entry-") + Case.Name + ".img");
    WriteAt(Image, Case.Offset, Case.Bytes);
    WriteAt(Image, 512 + ArrayCrcAt,
            Little32(BitwiseCrc32(ReadAt(Image, uint64_t{2} * 512, Case.Entries * 128))));
    ResealHeader(Image, 1);
    const devpath::DiskPartitionResult Found = devpath::FindDiskPartition(Image, 1, std::nullopt);
    EXPECT_EQ(Found.Error, Image + Case.Error) << Case.Name;
    EXPECT_TRUE(Found.Warnings.empty()) << Case.Name;
  }
}

TEST_F(PartitionTable, BothHeadersDamagedIsNoTableNotAnMbr) {
  if (!Sgdisk_) {
    GTEST_SKIP() << "sgdisk is not installed";
  }
  const std::string Image = Gpt("both.img");
  WriteAt(Image, 512 + 8, Little32(0x00020000));  // the revision: the CRC32 no longer matches
  WriteAt(Image, LastLba * 512, {'N', 'O', 'T', ' ', 'G', 'P', 'T', '!'});
  const devpath::DiskPartitionResult Found = devpath::FindDiskPartition(Image, 1, std::nullopt);
  EXPECT_FALSE(Found.Ok);
  EXPECT_TRUE(
      Found.Error.starts_with(Image + ": no valid GPT: the GPT header at LBA 1: header CRC32 "))
      << Found.Error;
  EXPECT_TRUE(Found.Error.ends_with("; the backup header at LBA 16383: no \"EFI PART\" signature"))
      << Found.Error;

  // Read in sectors of 4096 bytes the 512-byte disk shows no header anywhere, and its
  // protective MBR keeps it from being read as an MBR disk; the message names the size that
  // finds its header.
  const devpath::DiskPartitionResult Wide = devpath::FindDiskPartition(Gpt("wide.img"), 1, 4096);
  EXPECT_EQ(Wide.Error,
            Root_ +
                "/wide.img: no valid GPT: the GPT header at LBA 1: no \"EFI PART\" "
                "signature; the backup header at LBA 2047: no \"EFI PART\" signature (a GPT "
                "header for 512-byte sectors is at byte 512: --sector-size 512)");
}

TEST_F(PartitionTable, AnMbrPartitionBecomesTheMbrFormOfTheNode) {
  if (!Sfdisk_) {
    GTEST_SKIP() << "sfdisk is not installed";
  }
  const std::string Image = Blank("mbr.img");
  const CommandResult Made =
      commandtest::RunCommand(*Sfdisk_, {"-q", Image},
                              "label: dos\nlabel-id: 0x12345678\nstart=2048, size=4096, type=ef\n"
                              "start=8192, size=2048, type=83\n");
  ASSERT_EQ(Made.ExitStatus, 0) << Made.Err;
  const struct {
    uint32_t Number;
    std::string Node;
    std::string Error;
  } Cases[] = {
      {1, "HD(1,MBR,0x12345678,0x800,0x1000)", ""},
      {2, "HD(2,MBR,0x12345678,0x2000,0x800)", ""},
      {3, "(none)", Image + ": partition 3 is unused in the MBR"},
      {5, "(none)",
       Image + ": partition 5: an MBR holds partitions 1 to 4 (logical partitions are not read)"},
  };
  for (const auto& Case : Cases) {
    const devpath::DiskPartitionResult Found =
        devpath::FindDiskPartition(Image, Case.Number, std::nullopt);
    EXPECT_EQ(NodeText(Found), Case.Node) << Case.Number;
    EXPECT_EQ(Found.Error, Case.Error) << Case.Number;
  }
}

// An MBR written byte by byte: a record that runs past the disk names no partition.
TEST_F(PartitionTable, AnMbrRecordPastTheDiskIsRefused) {
  const std::string Image = Blank("mbr-past-end.img");
  // Record 1: type 0x83, from LBA 2048, 20000 sectors of a disk of 16384.
  WriteAt(Image, 446 + 4, {0x83});
  WriteAt(Image, 446 + 8, Little32(2048));
  WriteAt(Image, 446 + 12, Little32(20000));
  WriteAt(Image, 510, {0x55, 0xAA});
  EXPECT_EQ(devpath::FindDiskPartition(Image, 1, std::nullopt).Error,
            Image +
                ": partition 1 (LBA 2048, 20000 sectors) does not lie on the disk's 16384 "
                "sectors past the MBR");
}

TEST_F(PartitionTable, WhatIsNoDiskOrCannotBeReadIsNamed) {
  const std::string Zeros = Blank("zeros.img");
  const std::string Tiny = Root_ + "/tiny.img";
  std::ofstream(Tiny, std::ios::binary) << std::string(1000, '\0');
  const std::string Fifo = Root_ + "/fifo";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  const struct {
    std::string Device;
    std::string Error;
  } Cases[] = {
      {Zeros, Zeros +
                  ": no partition table: the GPT header at LBA 1: no \"EFI PART\" signature; the "
                  "backup header at LBA 16383: no \"EFI PART\" signature; no MBR boot signature "
                  "0xAA55 at byte 510"},
      {Tiny, Tiny + ": 1000 bytes, too small for a partition table"},
      {Root_, Root_ + ": is a directory, not a disk or a disk image"},
      {Fifo, Fifo + ": is a FIFO, not a disk or a disk image"},
      {Root_ + "/absent", Root_ + "/absent: cannot open: No such file or directory"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(devpath::FindDiskPartition(Case.Device, 1, std::nullopt).Error, Case.Error);
  }

  // A device whose sectors cannot be read (EIO from LBA 1 on).
  const devpath::DiskReader Failing = [](uint64_t Offset, std::span<uint8_t> Into) {
    if (Offset >= 512) {
      return EIO;
    }
    std::fill(Into.begin(), Into.end(), 0);
    return 0;
  };
  EXPECT_EQ(devpath::FindDiskPartition(Failing, DiskBytes, 512, 1).Error,
            "no partition table: the GPT header at LBA 1: cannot read LBA 1: Input/output error; "
            "the backup header at LBA 16383: cannot read LBA 16383: Input/output error; no MBR "
            "boot signature 0xAA55 at byte 510");
}

TEST_F(PartitionTable, AnEntryIsCreatedFromADiskImage) {
  if (!Sgdisk_) {
    GTEST_SKIP() << "sgdisk is not installed";
  }
  const std::string Image = Gpt("entry.img");
  const std::string Folder = Root_ + "/variables";
  std::filesystem::create_directories(Folder);
  const CommandResult Created = commandtest::RunCommand(
      SMMPOSTCODE_DEVPATH, {"boot-entries", Folder, "--create", "--label", "debian", "--disk",
                            Image, "--part", "1", "--loader", "\\EFI\\debian\\shimx64.efi"});
  EXPECT_EQ(Created.ExitStatus, 0) << Created.Err;
  const std::string Line = std::string("Boot0000* \"debian\" HD(1,GPT,") + EspGuid +
                           ",0x800,0x800)/\\EFI\\debian\\shimx64.efi";
  EXPECT_EQ(Created.Out, "wrote " + Line + "\nwrote BootOrder: 0000\n");
  const CommandResult Listed =
      commandtest::RunCommand(SMMPOSTCODE_DEVPATH, {"boot-entries", Folder});
  EXPECT_EQ(
      Listed.Out,
      "BootCurrent: (none)\nBootNext: (none)\nTimeout: (none)\nBootOrder: 0000\n" + Line + "\n");

  // A damaged primary header: a warning, and the entry from the backup.
  WriteAt(Image, 512 + HeaderCrcAt, Little32(0));
  const CommandResult Warned = commandtest::RunCommand(
      SMMPOSTCODE_DEVPATH, {"boot-entries", Folder, "--create", "--label", "again", "--disk", Image,
                            "--part", "1", "--loader", "\\EFI\\x.efi", "--dry-run"});
  EXPECT_EQ(Warned.ExitStatus, 0);
  EXPECT_TRUE(Warned.Err.starts_with("devpath: warning: " + Image +
                                     ": the GPT header at LBA 1: header CRC32 0x00000000"))
      << Warned.Err;
}

}  // namespace

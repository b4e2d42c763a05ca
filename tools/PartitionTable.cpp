/*
 * Finds one numbered partition on a disk or disk image and builds the hard-drive device path node
 * that names it. The overload taking a path opens the device, learns its size and sector size, and
 * passes a read callback to the other overload, which does the searching. That one tries the GPT
 * at LBA 1, then the backup in the last sector, and falls back to the MBR only when nothing on the
 * disk hints at a GPT. ValidateGpt must accept a table before GptPartition indexes it, because the
 * latter relies on the checked sizes. Each failure ends as text in the result's Error, and use of
 * the backup as a warning.
 */
#include "tools/PartitionTable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "devicepath/MediaNodes.h"
#include "tools/InputFiles.h"

namespace devpath {

namespace {

// ---------------------------------------------------------------------------------------------
// Layouts

struct GPT_HEADER {
  UINT8 Signature[8];  // "EFI PART"
  ULittle32 Revision;
  ULittle32 HeaderSize;
  ULittle32 HeaderCRC32;
  ULittle32 Reserved;
  ULittle64 MyLBA;
  ULittle64 AlternateLBA;
  ULittle64 FirstUsableLBA;
  ULittle64 LastUsableLBA;
  GuidField DiskGUID;
  ULittle64 PartitionEntryLBA;
  ULittle32 NumberOfPartitionEntries;
  ULittle32 SizeOfPartitionEntry;
  ULittle32 PartitionEntryArrayCRC32;
};
// The header is copied straight from a sector into this struct, so size and offsets must match the
// disk format exactly. A field type that brought in padding would stop the build here.
static_assert(sizeof(GPT_HEADER) == 92);
static_assert(__builtin_offsetof(GPT_HEADER, HeaderSize) == 12);
static_assert(__builtin_offsetof(GPT_HEADER, HeaderCRC32) == 16);
static_assert(__builtin_offsetof(GPT_HEADER, MyLBA) == 24);
static_assert(__builtin_offsetof(GPT_HEADER, FirstUsableLBA) == 40);
static_assert(__builtin_offsetof(GPT_HEADER, DiskGUID) == 56);
static_assert(__builtin_offsetof(GPT_HEADER, PartitionEntryLBA) == 72);
static_assert(__builtin_offsetof(GPT_HEADER, NumberOfPartitionEntries) == 80);
static_assert(__builtin_offsetof(GPT_HEADER, PartitionEntryArrayCRC32) == 88);

// Describes the first 128 bytes of an entry. A table may declare larger entries, so step through
// it by SizeOfPartitionEntry and not by the size of this struct.
struct GPT_PARTITION_ENTRY {
  GuidField PartitionTypeGUID;
  GuidField UniquePartitionGUID;
  ULittle64 StartingLBA;
  ULittle64 EndingLBA;
  ULittle64 Attributes;
  UINT8 PartitionName[72];
};
static_assert(sizeof(GPT_PARTITION_ENTRY) == 128);
static_assert(__builtin_offsetof(GPT_PARTITION_ENTRY, UniquePartitionGUID) == 16);
static_assert(__builtin_offsetof(GPT_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(__builtin_offsetof(GPT_PARTITION_ENTRY, EndingLBA) == 40);

struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartingChs[3];
  UINT8 OSIndicator;
  UINT8 EndingChs[3];
  ULittle32 StartingLBA;
  ULittle32 SizeInLBA;
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);

// The four records start at byte 446, which is not a multiple of 4, so the field types must not
// need alignment. They take 64 bytes and end at 510, where the boot signature starts.
struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  ULittle32 UniqueMbrSignature;
  ULittle16 Unknown;
  MBR_PARTITION_RECORD Partition[4];
  ULittle16 Signature;  // 0xAA55
};
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, UniqueMbrSignature) == 440);
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, Partition) == 446);
static_assert(__builtin_offsetof(MASTER_BOOT_RECORD, Signature) == 510);

constexpr UINT8 GptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr UINT8 ProtectiveMbrType = 0xEE;
constexpr uint16_t MbrBootSignature = 0xAA55;
constexpr size_t MinimumEntrySize = 128;
// 128 entries of 128 bytes is 16 KiB; 1 MiB allows far more than any partitioning tool makes.
constexpr uint64_t LargestEntryArray = uint64_t{1} << 20;

// Digits is the least number of digits, filled with zeros: Hex(0xAB, 8) gives "0x000000AB", and
// the default gives "0xAB".
std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

// Holds the reader by reference, so the reader must outlive it. Sectors counts whole sectors of
// SectorSize bytes, and every LBA in the checks is in that unit.
struct Disk {
  const DiskReader& Read;
  uint64_t Sectors;
  uint32_t SectorSize;
};

// Reads Count sectors from Lba, or says why not.
std::string ReadSectors(const Disk& On, uint64_t Lba, uint64_t Count, std::vector<uint8_t>& Into) {
  // Compares by subtraction, as Lba + Count could wrap for values taken from a damaged header. The
  // message names the first sector that is missing: on 100 sectors, a read of 20 from LBA 90
  // reports LBA 100.
  if (Lba >= On.Sectors || Count > On.Sectors - Lba) {
    return "LBA " + std::to_string(Lba >= On.Sectors ? Lba : On.Sectors) +
           " is past the end of the disk (" + std::to_string(On.Sectors) + " sectors)";
  }
  Into.assign(static_cast<size_t>(Count * On.SectorSize), 0);
  if (const int Error = On.Read(Lba * On.SectorSize, Into); Error != 0) {
    return "cannot read LBA " + std::to_string(Lba) + ": " + std::strerror(Error);
  }
  return "";
}

// Entries is filled only after every check has passed, while Header is already overwritten by a
// failed attempt. Use either one only when ValidateGpt returned an empty string.
struct GptTable {
  GPT_HEADER Header{};
  std::vector<uint8_t> Entries;
};

// One rung, one message: the first the header at Lba fails, or an empty string.
std::string ValidateGpt(const Disk& On, uint64_t Lba, GptTable& Table, bool& HasSignature) {
  // Tells a header that is absent from one that is present but damaged. It becomes true once the
  // signature matches and stays true when a later check fails, which is how the caller knows not
  // to try the MBR.
  HasSignature = false;
  std::vector<uint8_t> Sector;
  if (std::string Error = ReadSectors(On, Lba, 1, Sector); !Error.empty()) {
    return Error;
  }
  GPT_HEADER& Header = Table.Header;
  std::memcpy(&Header, Sector.data(), sizeof(Header));
  if (std::memcmp(Header.Signature, GptSignature, sizeof(GptSignature)) != 0) {
    return "no \"EFI PART\" signature";
  }
  HasSignature = true;
  const uint32_t HeaderSize = Header.HeaderSize;
  // This must come before the checksum, which takes HeaderSize bytes out of the one sector that
  // was read.
  if (HeaderSize < sizeof(GPT_HEADER) || HeaderSize > On.SectorSize) {
    return "header size " + std::to_string(HeaderSize) + " is outside " +
           std::to_string(sizeof(GPT_HEADER)) + " to " + std::to_string(On.SectorSize) +
           " (the sector size)";
  }
  // The checksum is defined over the header with its own field set to zero, so it is computed on a
  // copy and Header keeps the stored value for the comparison.
  std::vector<uint8_t> Zeroed(Sector.begin(), Sector.begin() + HeaderSize);
  std::fill_n(Zeroed.begin() + __builtin_offsetof(GPT_HEADER, HeaderCRC32), 4, 0);
  if (const uint32_t Computed = Crc32(Zeroed); Computed != Header.HeaderCRC32) {
    return "header CRC32 " + Hex(Header.HeaderCRC32, 8) + ", but the header gives " +
           Hex(Computed, 8);
  }
  // Each header records its own place, so a backup header copied to LBA 1 is refused here even
  // though its checksum is right.
  if (Header.MyLBA != Lba) {
    return "it says it is at LBA " + std::to_string(Header.MyLBA.Get());
  }
  const uint64_t First = Header.FirstUsableLBA;
  const uint64_t Last = Header.LastUsableLBA;
  // LBA 0 and 1 belong to the MBR and the primary header, so the usable range must start at 2 or
  // later. It must also end on the disk and leave out the sector of the header being checked.
  if (First > Last || Last >= On.Sectors || First <= 1 || (Lba >= First && Lba <= Last)) {
    return "usable range LBA " + std::to_string(First) + " to " + std::to_string(Last) +
           " does not fit a disk of " + std::to_string(On.Sectors) + " sectors beside LBA " +
           std::to_string(Lba);
  }
  const uint32_t EntrySize = Header.SizeOfPartitionEntry;
  const uint32_t EntryCount = Header.NumberOfPartitionEntries;
  // At least 128 bytes for each entry guarantees that GptPartition can copy a whole
  // GPT_PARTITION_ENTRY from any slot.
  if (EntrySize < MinimumEntrySize || EntrySize % 8 != 0) {
    return "partition entry size " + std::to_string(EntrySize) +
           " is not a multiple of 8 of at least 128";
  }
  // Multiplied in 64 bits, so two large 32-bit values cannot wrap to a small product and pass the
  // limit below. The limit also bounds the memory taken for a header's claim.
  const uint64_t ArrayBytes = uint64_t{EntrySize} * EntryCount;
  if (ArrayBytes > LargestEntryArray) {
    return std::to_string(EntryCount) + " entries of " + std::to_string(EntrySize) +
           " bytes, more than the " + std::to_string(LargestEntryArray) +
           " bytes a partition entry array is read to";
  }
  const uint64_t ArrayLba = Header.PartitionEntryLBA;
  // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors of 512,
  // and 130 entries are 16640 bytes, or 33 sectors.
  const uint64_t ArraySectors = (ArrayBytes + On.SectorSize - 1) / On.SectorSize;
  const bool ArrayOnDisk =
      ArrayLba > 1 && ArrayLba < On.Sectors && ArraySectors <= On.Sectors - ArrayLba;
  // The sum could wrap for a huge ArrayLba, but ArrayOnDisk is false then and the table is refused
  // anyway.
  const bool ArrayInUsable = ArrayLba + ArraySectors > First && ArrayLba <= Last;
  if (!ArrayOnDisk || (ArraySectors != 0 && ArrayInUsable)) {
    return "partition entry array at LBA " + std::to_string(ArrayLba) + " (" +
           std::to_string(ArraySectors) + " sectors) lies outside the disk or in the usable range";
  }
  std::vector<uint8_t> Array;
  if (ArraySectors != 0) {
    if (std::string Error = ReadSectors(On, ArrayLba, ArraySectors, Array); !Error.empty()) {
      return Error;
    }
  }
  // Cuts off the rest of the last sector, since the checksum covers the entries alone. A table
  // without entries leaves an empty array, whose CRC32 is 0.
  Array.resize(static_cast<size_t>(ArrayBytes));
  if (const uint32_t Computed = Crc32(Array); Computed != Header.PartitionEntryArrayCRC32) {
    return "partition entry array CRC32 " + Hex(Header.PartitionEntryArrayCRC32, 8) + ", but its " +
           std::to_string(ArrayBytes) + " bytes give " + Hex(Computed, 8);
  }
  Table.Entries = std::move(Array);
  return "";
}

// Copies the struct's memory as it stands, so all fields must be set before the call.
std::vector<uint8_t> NodeBytes(const HARDDRIVE_DEVICE_PATH& Drive) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Drive);
  return {Bytes, Bytes + sizeof(Drive)};
}

// Fills what both table kinds share. The signature and the two type fields start as zero, and the
// caller sets them. Start and Size count sectors of the disk.
HARDDRIVE_DEVICE_PATH NewHardDrive(uint32_t Number, uint64_t Start, uint64_t Size) {
  HARDDRIVE_DEVICE_PATH Drive{};
  Drive.Header.Type = MEDIA_DEVICE_PATH;
  Drive.Header.SubType = MEDIA_HARDDRIVE_DP;
  Drive.Header.Length = static_cast<UINT16>(sizeof(Drive));
  Drive.PartitionNumber = Number;
  Drive.PartitionStart = Start;
  Drive.PartitionSize = Size;
  return Drive;
}

// Expects a table that ValidateGpt accepted. Sets either Error, or Node together with Ok.
void GptPartition(const GptTable& Table, uint32_t Number, DiskPartitionResult& Result) {
  const uint32_t Count = Table.Header.NumberOfPartitionEntries;
  // Handled on its own because the range message below would otherwise read "entries 1 to 0".
  if (Count == 0) {
    Result.Error = "partition " + std::to_string(Number) + ": the GPT holds no partition entries";
    return;
  }
  if (Number == 0 || Number > Count) {
    Result.Error = "partition " + std::to_string(Number) + ": the GPT holds entries 1 to " +
                   std::to_string(Count);
    return;
  }
  GPT_PARTITION_ENTRY Entry;
  // Numbers start at 1 and the array at 0: partition 3 with 128-byte entries is read at byte 256.
  // The slot is inside the array because ValidateGpt sized it as entry size times entry count.
  std::memcpy(&Entry, Table.Entries.data() + size_t{Number - 1} * Table.Header.SizeOfPartitionEntry,
              sizeof(Entry));
  // A type GUID of all zeros marks a slot as unused. Numbers are slot positions, so unused slots
  // may lie between used ones.
  const std::array<uint8_t, 16> Unused{};
  if (std::memcmp(Entry.PartitionTypeGUID.Bytes, Unused.data(), Unused.size()) == 0) {
    Result.Error = "partition " + std::to_string(Number) + " is unused in the GPT";
    return;
  }
  const uint64_t Start = Entry.StartingLBA;
  const uint64_t End = Entry.EndingLBA;
  if (End < Start) {
    Result.Error = "partition " + std::to_string(Number) + " ends at LBA " + std::to_string(End) +
                   ", before it starts at LBA " + std::to_string(Start);
    return;
  }
  if (Start < Table.Header.FirstUsableLBA || End > Table.Header.LastUsableLBA) {
    Result.Error = "partition " + std::to_string(Number) + " (LBA " + std::to_string(Start) +
                   " to " + std::to_string(End) + ") lies outside the usable range LBA " +
                   std::to_string(Table.Header.FirstUsableLBA.Get()) + " to " +
                   std::to_string(Table.Header.LastUsableLBA.Get());
    return;
  }
  // EndingLBA is the last sector inside the partition, hence the added 1: LBA 2048 to 4095 is 2048
  // sectors. The range check above keeps End below the disk's sector count, so the sum cannot
  // wrap.
  HARDDRIVE_DEVICE_PATH Drive = NewHardDrive(Number, Start, End - Start + 1);
  std::memcpy(Drive.PartitionSignature.Bytes, Entry.UniquePartitionGUID.Bytes, 16);
  Drive.PartitionFormat = GPT_PARTITION_FORMAT;
  Drive.SignatureType = GUID_SIGNATURE_TYPE;
  Result.Node = NodeBytes(Drive);
  Result.Ok = true;
}

void MbrPartition(const MASTER_BOOT_RECORD& Mbr, uint32_t Number, uint64_t Sectors,
                  DiskPartitionResult& Result) {
  // Logical partitions inside an extended one are numbered from 5 by a chain of records of
  // their own; only the four primary records are read.
  if (Number == 0 || Number > 4) {
    Result.Error = "partition " + std::to_string(Number) +
                   ": an MBR holds partitions 1 to 4 (logical partitions are not read)";
    return;
  }
  const MBR_PARTITION_RECORD& Record = Mbr.Partition[Number - 1];
  // Either a type of 0 or a length of 0 makes the record unused.
  if (Record.OSIndicator == 0 || Record.SizeInLBA == 0) {
    Result.Error = "partition " + std::to_string(Number) + " is unused in the MBR";
    return;
  }
  // Widened to 64 bits so that the sum of two 32-bit fields cannot wrap. A partition that ends
  // exactly at the last sector passes; one that starts at LBA 0 would cover the MBR itself.
  const uint64_t Start = Record.StartingLBA;
  const uint64_t Size = Record.SizeInLBA;
  if (Start == 0 || Start + Size > Sectors) {
    Result.Error = "partition " + std::to_string(Number) + " (LBA " + std::to_string(Start) + ", " +
                   std::to_string(Size) + " sectors) does not lie on the disk's " +
                   std::to_string(Sectors) + " sectors past the MBR";
    return;
  }
  HARDDRIVE_DEVICE_PATH Drive = NewHardDrive(Number, Start, Size);
  // Only 4 of the 16 signature bytes are used, and the other 12 stay zero from NewHardDrive. The
  // bytes are copied in disk order, with no conversion.
  std::memcpy(Drive.PartitionSignature.Bytes, Mbr.UniqueMbrSignature.Bytes, 4);
  Drive.PartitionFormat = MBR_PARTITION_FORMAT;
  Drive.SignatureType = MBR_SIGNATURE_TYPE;
  Result.Node = NodeBytes(Drive);
  Result.Ok = true;
}

}  // namespace

// The common reflected CRC-32, the one GPT and zip use, done a byte at a time. The ASCII text
// "123456789" gives 0xCBF43926, a handy check after any change, and empty input gives 0.
uint32_t Crc32(std::span<const uint8_t> Bytes) {
  // Built on the first call and then reused; initialization of a local static is thread-safe in
  // C++. Each entry is the result of shifting one byte value through eight bit steps.
  static const std::array<uint32_t, 256> Table = [] {
    std::array<uint32_t, 256> Built{};
    for (uint32_t Index = 0; Index < Built.size(); ++Index) {
      uint32_t Value = Index;
      for (int Bit = 0; Bit < 8; ++Bit) {
        Value = (Value >> 1) ^ ((Value & 1) != 0 ? 0xEDB88320U : 0);
      }
      Built[Index] = Value;
    }
    return Built;
  }();
  uint32_t Crc = 0xFFFFFFFFU;
  for (const uint8_t Byte : Bytes) {
    Crc = Table[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFU;
}

// Does the whole search through Read, so it works on anything that can return bytes at an offset.
// SectorSize must be at least 512: it divides the disk size, and a 512-byte MBR is copied out of a
// single sector.
DiskPartitionResult FindDiskPartition(const DiskReader& Read, uint64_t DiskBytes,
                                      uint32_t SectorSize, uint32_t Number) {
  DiskPartitionResult Result;
  // The division drops a partial sector at the end: 1000000 bytes are 1953 sectors of 512, which
  // puts the backup header at LBA 1952.
  const Disk On = {Read, DiskBytes / SectorSize, SectorSize};
  if (On.Sectors < 2) {
    Result.Error = std::to_string(DiskBytes) + " bytes, too small for a partition table";
    return Result;
  }
  GptTable Primary;
  bool PrimarySigned = false;
  const std::string PrimaryError = ValidateGpt(On, 1, Primary, PrimarySigned);
  if (PrimaryError.empty()) {
    GptPartition(Primary, Number, Result);
    return Result;
  }
  // The backup belongs in the last sector, so its place follows from the disk size and not from
  // the damaged primary header. An image that was cut short or enlarged therefore has no backup
  // where this looks.
  const uint64_t BackupLba = On.Sectors - 1;
  GptTable Backup;
  bool BackupSigned = false;
  const std::string BackupError = ValidateGpt(On, BackupLba, Backup, BackupSigned);
  const std::string PrimaryText = "the GPT header at LBA 1: " + PrimaryError;
  // The backup carries its own entry array and usable range, so nothing from the failed primary is
  // used. The lookup can still fail; the warning is kept either way.
  if (BackupError.empty()) {
    Result.Warnings.push_back(PrimaryText + "; the backup header at LBA " +
                              std::to_string(BackupLba) + " is used");
    GptPartition(Backup, Number, Result);
    return Result;
  }
  std::string BothText =
      PrimaryText + "; the backup header at LBA " + std::to_string(BackupLba) + ": " + BackupError;
  // A GPT written for other sectors (a 4096-byte disk copied to a file, read as 512) has its
  // header one such sector in: say which size would find it.
  for (const uint32_t Other : {512U, 4096U}) {
    std::vector<uint8_t> Signature(sizeof(GptSignature));
    // The size test makes sure that two sectors of the other size exist before reading there. A
    // failed read only loses the hint and does not replace the errors found so far.
    if (!PrimarySigned && !BackupSigned && Other != SectorSize &&
        DiskBytes >= uint64_t{2} * Other && Read(Other, Signature) == 0 &&
        std::memcmp(Signature.data(), GptSignature, sizeof(GptSignature)) == 0) {
      BothText += " (a GPT header for " + std::to_string(Other) + "-byte sectors is at byte " +
                  std::to_string(Other) + ": --sector-size " + std::to_string(Other) + ")";
    }
  }
  std::vector<uint8_t> Sector;
  MASTER_BOOT_RECORD Mbr{};
  std::string MbrError = ReadSectors(On, 0, 1, Sector);
  if (MbrError.empty()) {
    std::memcpy(&Mbr, Sector.data(), sizeof(Mbr));
    if (Mbr.Signature != MbrBootSignature) {
      MbrError = "no MBR boot signature 0xAA55 at byte 510";
    }
  }
  bool Protective = false;
  // The records are looked at even when the boot signature is missing, so a protective record
  // still rules out the MBR. If the sector could not be read, Mbr is all zeros and Protective
  // stays false.
  for (const MBR_PARTITION_RECORD& Record : Mbr.Partition) {
    Protective = Protective || Record.OSIndicator == ProtectiveMbrType;
  }
  // A damaged GPT is never read through the MBR that protects it: only a disk with no GPT
  // header at all is an MBR disk.
  if (PrimarySigned || BackupSigned || Protective) {
    Result.Error = "no valid GPT: " + BothText;
    return Result;
  }
  if (!MbrError.empty()) {
    Result.Error = "no partition table: " + BothText + "; " + MbrError;
    return Result;
  }
  MbrPartition(Mbr, Number, On.Sectors, Result);
  return Result;
}

// Owns the descriptor from open to close; the reader below borrows it, so the close has to come
// after the search. Messages get the device name in front here, as the search does not know it.
DiskPartitionResult FindDiskPartition(const std::string& Device, uint32_t Number,
                                      std::optional<uint32_t> SectorSize) {
  DiskPartitionResult Result;
  const auto Fail = [&](const std::string& Why) {
    Result.Error = Device + ": " + Why;
    return Result;
  };
  struct stat Status = {};
  // stat follows symbolic links, so a link that leads to a disk is accepted.
  if (stat(Device.c_str(), &Status) != 0) {
    return Fail(std::string("cannot open: ") + std::strerror(errno));
  }
  if (!S_ISREG(Status.st_mode) && !S_ISBLK(Status.st_mode)) {
    return Fail("is " + FileTypeName(Status.st_mode) + ", not a disk or a disk image");
  }
  // Non-blocking: a FIFO put in the device's place after the check cannot hang the open.
  const int Descriptor = open(Device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (Descriptor < 0) {
    return Fail(std::string("cannot open: ") + std::strerror(errno));
  }
  struct stat Opened = {};
  uint64_t Bytes = 0;
  // An image file has no sector size of its own, so 512 applies unless the caller gives another.
  int DeviceSector = 512;
  // Looks again through the descriptor, because the path may lead to something else by the time it
  // is opened. The size is taken from this second look.
  bool Sized =
      fstat(Descriptor, &Opened) == 0 && (Opened.st_mode & S_IFMT) == (Status.st_mode & S_IFMT);
  if (Sized && S_ISBLK(Opened.st_mode)) {
    // A block device reports no useful st_size, so the kernel is asked for its length in bytes and
    // its logical sector size.
    Sized = ioctl(Descriptor, BLKGETSIZE64, &Bytes) == 0 &&
            ioctl(Descriptor, BLKSSZGET, &DeviceSector) == 0;
  } else if (Sized) {
    Bytes = static_cast<uint64_t>(Opened.st_size);
  }
  if (!Sized) {
    const int Error = errno;
    close(Descriptor);
    return Fail(std::string("cannot read its size: ") + std::strerror(Error));
  }
  const DiskReader Read = [Descriptor](uint64_t Offset, std::span<uint8_t> Into) {
    // Follows the reader's contract: fill all of Into and return 0, or return an errno value.
    // pread may deliver less than asked, so the loop goes on from Done.
    for (size_t Done = 0; Done < Into.size();) {
      const ssize_t Got = pread(Descriptor, Into.data() + Done, Into.size() - Done,
                                static_cast<off_t>(Offset + Done));
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got <= 0) {
        // End of file before Into is full sets no errno, so EIO is returned; a 0 would let the
        // caller use bytes that were never read.
        return Got == 0 ? EIO : errno;
      }
      Done += static_cast<size_t>(Got);
    }
    return 0;
  };
  // A sector size given by the caller wins over the one the device reports.
  Result = FindDiskPartition(Read, Bytes, SectorSize.value_or(static_cast<uint32_t>(DeviceSector)),
                             Number);
  close(Descriptor);
  if (!Result.Error.empty()) {
    Result.Error.insert(0, Device + ": ");
  }
  for (std::string& Warning : Result.Warnings) {
    Warning.insert(0, Device + ": ");
  }
  return Result;
}

}  // namespace devpath

// The partition a boot entry's hard-drive node names, read from a disk or disk image's own
// partition table: GPT, its header validated rung by rung (signature, header size, header
// CRC32, its own LBA, the usable range, the entry size, the entry array's CRC32) and the
// backup header at the disk's last LBA taken when the primary fails; an MBR when the disk
// holds no GPT. Every read is bounded: one sector for a header, the entry array up to 1 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devpath {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial and final value all ones),
// as GPT uses it.
uint32_t Crc32(std::span<const uint8_t> Bytes);

// Reads Into.size() bytes at Offset: 0, or an errno value (EIO for a read cut short).
using DiskReader = std::function<int(uint64_t Offset, std::span<uint8_t> Into)>;

struct DiskPartitionResult {
  bool Ok = false;
  std::vector<uint8_t> Node;          // the hard-drive node, in the codec's layout
  std::string Error;                  // one line: the rung that failed, or the partition asked
  std::vector<std::string> Warnings;  // e.g. the primary GPT header failed, the backup served
};

// Partition Number (from 1) of a disk of DiskBytes bytes in sectors of SectorSize bytes.
DiskPartitionResult FindDiskPartition(const DiskReader& Read, uint64_t DiskBytes,
                                      uint32_t SectorSize, uint32_t Number);

// The same for a block device or a disk image file: the sector size from the device
// (BLKSSZGET), 512 for a file, or SectorSize when given. Messages start with Device.
DiskPartitionResult FindDiskPartition(const std::string& Device, uint32_t Number,
                                      std::optional<uint32_t> SectorSize);

}  // namespace devpath

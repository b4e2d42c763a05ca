// Arbitrary bytes as a disk: the first byte picks the partition asked for and the sector size
// (512 or 4096), the rest is the disk itself. The reader either refuses with a reason or
// gives a hard-drive node that prints and reads back to the same bytes, naming the partition
// asked for; it never reads outside the disk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/FuzzText.h"
#include "tools/DevicePathStrings.h"
#include "tools/PartitionTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const uint32_t Number = Data[0] & 0x7F;
  const uint32_t SectorSize = (Data[0] & 0x80) != 0 ? 4096 : 512;
  const std::span<const uint8_t> Disk(Data + 1, Size - 1);
  const devpath::DiskReader Read = [Disk](uint64_t Offset, std::span<uint8_t> Into) {
    fuzztext::Require(Offset <= Disk.size() && Into.size() <= Disk.size() - Offset,
                      "reads stay on the disk");
    std::memcpy(Into.data(), Disk.data() + Offset, Into.size());
    return 0;
  };
  const devpath::DiskPartitionResult Found =
      devpath::FindDiskPartition(Read, Disk.size(), SectorSize, Number);
  if (!Found.Ok) {
    fuzztext::Require(!Found.Error.empty(), "a refusal says why");
    return 0;
  }
  fuzztext::Require(Found.Node.size() == 42, "a hard-drive node is 42 bytes");
  uint32_t Named = 0;
  std::memcpy(&Named, Found.Node.data() + 4, sizeof(Named));
  fuzztext::Require(Named == Number, "the node names the partition asked for");
  const std::string Text = devpath::NodeToText(Found.Node);
  const std::optional<std::vector<uint8_t>> Back = devpath::NodeFromText(Text);
  fuzztext::Require(Back.has_value() && *Back == Found.Node, "the node reads back from its text");
  return 0;
}

// A PE32+ SMM driver built in the test from hand-assembled bytes: sections one page apart
// from RVA 0x1000 in the order given, then a relocation directory with one empty block, so
// the loader can move it. Small enough that the test shows every byte the image runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace smmsim::tiny {

inline constexpr uint32_t Code = 0x60000020;      // code, execute, read
inline constexpr uint32_t Data = 0xC0000040;      // initialised data, read, write
inline constexpr uint32_t Constant = 0x40000040;  // initialised data, read

struct Section {
  std::string Name;
  std::vector<uint8_t> Bytes;
  uint32_t Characteristics;
};

inline void Put(std::vector<uint8_t>& File, size_t Offset, size_t Width, uint64_t Value) {
  for (size_t Index = 0; Index < Width; ++Index) {
    File.at(Offset + Index) = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// The image file; the entry point is the first byte of the first section.
inline std::vector<uint8_t> Image(std::vector<Section> Sections) {
  constexpr size_t Page = 0x1000;
  constexpr size_t FileAlignment = 0x200;
  constexpr size_t Pe = 0x40;
  constexpr size_t Optional = Pe + 4 + 20;
  constexpr size_t OptionalSize = 240;
  constexpr size_t Table = Optional + OptionalSize;
  // One relocation block of the first page with two padding entries.
  Sections.push_back({".reloc", {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}, 0x42000040});
  std::vector<uint8_t> File(FileAlignment, 0);
  File[0] = 'M';
  File[1] = 'Z';
  Put(File, 0x3C, 4, Pe);
  std::memcpy(File.data() + Pe, "PE\0\0", 4);
  Put(File, Pe + 4, 2, 0x8664);
  Put(File, Pe + 6, 2, Sections.size());
  Put(File, Pe + 20, 2, OptionalSize);
  Put(File, Pe + 22, 2, 0x22);  // executable, large-address aware
  Put(File, Optional, 2, 0x20B);
  Put(File, Optional + 16, 4, Page);  // entry point
  Put(File, Optional + 32, 4, Page);
  Put(File, Optional + 36, 4, FileAlignment);
  Put(File, Optional + 56, 4, (Sections.size() + 1) * Page);
  Put(File, Optional + 60, 4, FileAlignment);
  Put(File, Optional + 68, 2, 11);  // EFI boot service driver
  Put(File, Optional + 108, 4, 16);
  const size_t Relocations = Sections.size() * Page;
  Put(File, Optional + 112 + 5 * 8, 4, Relocations);
  Put(File, Optional + 112 + 5 * 8 + 4, 4, Sections.back().Bytes.size());
  for (size_t Index = 0; Index < Sections.size(); ++Index) {
    const Section& Each = Sections[Index];
    const size_t Header = Table + Index * 40;
    const size_t Raw = File.size();
    const size_t RawSize = (Each.Bytes.size() + FileAlignment - 1) / FileAlignment * FileAlignment;
    std::memcpy(File.data() + Header, Each.Name.data(), std::min<size_t>(Each.Name.size(), 8));
    Put(File, Header + 8, 4, Each.Bytes.size());
    Put(File, Header + 12, 4, (Index + 1) * Page);
    Put(File, Header + 16, 4, RawSize);
    Put(File, Header + 20, 4, Raw);
    Put(File, Header + 36, 4, Each.Characteristics);
    File.resize(Raw + RawSize, 0);
    std::memcpy(File.data() + Raw, Each.Bytes.data(), Each.Bytes.size());
  }
  return File;
}

// `mov rax, Value` then the bytes after it.
inline std::vector<uint8_t> LoadRax(uint64_t Value, std::vector<uint8_t> After = {}) {
  std::vector<uint8_t> Bytes = {0x48, 0xB8};
  for (size_t Shift = 0; Shift < 64; Shift += 8) {
    Bytes.push_back(static_cast<uint8_t>(Value >> Shift));
  }
  Bytes.insert(Bytes.end(), After.begin(), After.end());
  return Bytes;
}

}  // namespace smmsim::tiny

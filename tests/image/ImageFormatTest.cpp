#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/image/LinkerMap.h"
#include "sim/image/PeImage.h"

namespace {

// Bounded little-endian reads of the built file: a field outside it fails the test and
// reads as zero.
class FileView {
 public:
  explicit FileView(std::span<const uint8_t> Bytes) : Bytes_(Bytes) {}

  // Comparing against the space left avoids the overflow Offset + Size could have. In a 100-byte
  // file, offset 98 with size 4 fails because only 2 bytes remain.
  bool Has(uint64_t Offset, uint64_t Size) const {
    return Offset <= Bytes_.size() && Size <= Bytes_.size() - Offset;
  }
  uint64_t Read(uint64_t Offset, size_t Width) const {
    if (!Has(Offset, Width)) {
      ADD_FAILURE() << Width << "-byte field at offset " << Offset << " lies outside the file";
      return 0;
    }
    uint64_t Value = 0;
    // Goes from the highest byte down, so the lowest is shifted in last: bytes 64 86 give 0x86,
    // then 0x8664.
    for (size_t Index = Width; Index > 0; --Index) {
      Value = (Value << 8) | Bytes_[Offset + Index - 1];
    }
    return Value;
  }
  std::string Text(uint64_t Offset, size_t Width) const {
    std::string Result;
    // A name that fills its whole field has no terminating zero, so the width must bound the loop
    // too.
    for (size_t Index = 0; Index < Width && Read(Offset + Index, 1) != 0; ++Index) {
      Result += static_cast<char>(Read(Offset + Index, 1));
    }
    return Result;
  }

 private:
  std::span<const uint8_t> Bytes_;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawDataSize;
  uint32_t RawDataOffset;
  uint32_t Characteristics;
};

// The PE32+ header fields, read through a FileView.
class PeHeaders {
 public:
  // The members are initialised in declaration order, and each offset builds on the one before.
  // With 0x80 at 0x3C, Coff_ is 0x84, just past the signature; Optional_ is 0x98, past the 20-byte
  // COFF header; and an optional-header size of 0xF0 puts SectionTable_ at 0x188.
  explicit PeHeaders(const FileView& File)
      : File_(File),
        Coff_(File.Read(0x3C, 4) + 4),
        Optional_(Coff_ + 20),
        SectionTable_(Optional_ + File.Read(Coff_ + 16, 2)) {}

  uint64_t PeSignature() const { return File_.Read(Coff_ - 4, 4); }
  uint64_t Coff(size_t Offset, size_t Width) const { return File_.Read(Coff_ + Offset, Width); }
  uint64_t Optional(size_t Offset, size_t Width) const {
    return File_.Read(Optional_ + Offset, Width);
  }
  uint64_t NumberOfRvaAndSizes() const { return Optional(108, 4); }
  // RVA and size of data directory Index; (0, 0) when the header lists fewer directories.
  std::pair<uint32_t, uint32_t> Directory(uint32_t Index) const {
    if (Index >= NumberOfRvaAndSizes()) {
      return {0, 0};
    }
    // Entries are eight bytes each, from offset 112 of the PE32+ optional header: directory 5 has
    // its RVA at 152 and its size at 156.
    return {static_cast<uint32_t>(Optional(112 + Index * 8, 4)),
            static_cast<uint32_t>(Optional(112 + Index * 8 + 4, 4))};
  }
  std::vector<Section> Sections() const {
    std::vector<Section> Result;
    for (uint64_t Index = 0; Index < Coff(2, 2); ++Index) {
      const uint64_t Header = SectionTable_ + Index * 40;
      Result.push_back({File_.Text(Header, 8), static_cast<uint32_t>(File_.Read(Header + 8, 4)),
                        static_cast<uint32_t>(File_.Read(Header + 12, 4)),
                        static_cast<uint32_t>(File_.Read(Header + 16, 4)),
                        static_cast<uint32_t>(File_.Read(Header + 20, 4)),
                        static_cast<uint32_t>(File_.Read(Header + 36, 4))});
    }
    return Result;
  }
  // File offset of an RVA that lies in a section's raw data.
  std::optional<uint64_t> FileOffsetOf(uint32_t Rva) const {
    for (const Section& Each : Sections()) {
      // The first comparison keeps the unsigned subtraction from wrapping. The bound is the raw
      // size because addresses beyond it have no bytes in the file. With address 0x3000, raw size
      // 0x200 and raw offset 0x1400, RVA 0x3010 gives 0x1410 and RVA 0x3200 gives nothing.
      if (Rva >= Each.VirtualAddress && Rva - Each.VirtualAddress < Each.RawDataSize) {
        return uint64_t{Each.RawDataOffset} + (Rva - Each.VirtualAddress);
      }
    }
    return std::nullopt;
  }

 private:
  // Held by reference, so the constructor needs a named view that outlives this object, not a
  // temporary.
  const FileView& File_;
  uint64_t Coff_;
  uint64_t Optional_;
  uint64_t SectionTable_;
};

constexpr uint32_t ExportDirectory = 0;
constexpr uint32_t ImportDirectory = 1;
constexpr uint32_t BaseRelocationDirectory = 5;
constexpr uint32_t ImportAddressTableDirectory = 12;
constexpr uint32_t DelayImportDirectory = 13;
constexpr uint64_t DynamicBase = 0x0040;
constexpr uint64_t NxCompatible = 0x0100;
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionWrite = 0x80000000;

class ImageFormat : public testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    std::optional<std::vector<uint8_t>> Read = smmsim::ReadWholeFile(SMMPOSTCODE_TEST_IMAGE, Error);
    ASSERT_TRUE(Read.has_value()) << Error;
    Bytes = std::move(*Read);
    // The last four of these 64 bytes, from 0x3C, are the offset PeHeaders starts from. A fatal
    // failure here keeps the test body from running.
    ASSERT_GE(Bytes.size(), 64U);
    ASSERT_EQ(Bytes[0], 'M');
    ASSERT_EQ(Bytes[1], 'Z');
  }

  std::vector<uint8_t> Bytes;
};

TEST_F(ImageFormat, HeaderFieldsDescribeAnX64EfiBootServiceDriverAtBaseZero) {
  const FileView File(Bytes);
  const PeHeaders Headers(File);
  // The optional-header offsets fit PE32+ only, which the magic row confirms. The last two rows
  // mask one bit each, so other characteristics may be set freely.
  const struct {
    const char* Field;
    uint64_t Actual;
    uint64_t Expected;
  } Fields[] = {
      {"PE signature", Headers.PeSignature(), 0x00004550},
      {"machine (AMD64)", Headers.Coff(0, 2), 0x8664},
      {"optional-header magic (PE32+)", Headers.Optional(0, 2), 0x20B},
      {"image base", Headers.Optional(24, 8), 0},
      {"section alignment", Headers.Optional(32, 4), 4096},
      {"file alignment", Headers.Optional(36, 4), 512},
      {"subsystem (EFI boot service driver)", Headers.Optional(68, 2), 11},
      {"NX-compatible DLL characteristic", Headers.Optional(70, 2) & NxCompatible, NxCompatible},
      {"dynamic-base DLL characteristic", Headers.Optional(70, 2) & DynamicBase, DynamicBase},
  };
  for (const auto& Each : Fields) {
    EXPECT_EQ(Each.Actual, Each.Expected) << Each.Field;
  }
}

TEST_F(ImageFormat, ImportsAndExportsNothing) {
  const FileView File(Bytes);
  const PeHeaders Headers(File);
  const struct {
    const char* Name;
    uint32_t Index;
  } Directories[] = {{"export", ExportDirectory},
                     {"import", ImportDirectory},
                     {"import address table", ImportAddressTableDirectory},
                     {"delay import", DelayImportDirectory}};
  for (const auto& Each : Directories) {
    const auto [Rva, Size] = Headers.Directory(Each.Index);
    EXPECT_EQ(Rva, 0U) << Each.Name;
    EXPECT_EQ(Size, 0U) << Each.Name;
  }
}

// The status-name table holds absolute pointers, so the directory must be there; every block
// must be well formed and hold only DIR64 entries and ABSOLUTE padding.
TEST_F(ImageFormat, BaseRelocationsAreOnlyDir64AndAbsolute) {
  const FileView File(Bytes);
  const PeHeaders Headers(File);
  const auto [Rva, Size] = Headers.Directory(BaseRelocationDirectory);
  ASSERT_NE(Size, 0U) << "no base-relocation directory";
  uint64_t Dir64Entries = 0;
  const std::optional<uint64_t> Start = Headers.FileOffsetOf(Rva);
  ASSERT_TRUE(Start.has_value()) << "relocation directory outside every section's data";
  // The lookup placed only the directory's first byte; its full length must fit in the file as
  // well.
  ASSERT_TRUE(File.Has(*Start, Size));
  uint64_t Offset = 0;
  while (Offset < Size) {
    ASSERT_GE(Size - Offset, 8U) << "block header cut short at " << Offset;
    const uint64_t SizeOfBlock = File.Read(*Start + Offset + 4, 4);
    // A block's size includes its own eight-byte header. A size of zero would also leave Offset
    // unchanged and the loop without an end.
    ASSERT_GE(SizeOfBlock, 8U) << "block at " << Offset;
    ASSERT_LE(SizeOfBlock, Size - Offset) << "block at " << Offset;
    // The top four bits of each two-byte entry are its type: 0xA010 gives 10 (DIR64), 0x0000 gives
    // 0 (ABSOLUTE). A 12-byte block holds two entries, at 8 and 10.
    for (uint64_t Entry = 8; Entry + 2 <= SizeOfBlock; Entry += 2) {
      const uint64_t Type = File.Read(*Start + Offset + Entry, 2) >> 12;
      EXPECT_TRUE(Type == 10 || Type == 0) << "type " << Type << " in block at " << Offset;
      Dir64Entries += Type == 10 ? 1 : 0;
    }
    Offset += SizeOfBlock;
  }
  EXPECT_GT(Dir64Entries, 0U);
}

TEST_F(ImageFormat, EntryPointIsImageEntryPointOfTheMap) {
  const FileView File(Bytes);
  const PeHeaders Headers(File);
  std::string Error;
  const std::optional<smmsim::LinkerMap> Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  const std::optional<uint32_t> Entry = Map->FindRva("ImageEntryPoint");
  ASSERT_TRUE(Entry.has_value());
  EXPECT_EQ(Headers.Optional(16, 4), *Entry);
  EXPECT_EQ(Map->EntryPointRva(), Entry);
}

// A .CRT section would mean global constructors, which nothing in firmware would run.
TEST_F(ImageFormat, NoSectionIsWritableAndExecutableAndNoneHoldsConstructors) {
  const FileView File(Bytes);
  const PeHeaders Headers(File);
  const std::vector<Section> Sections = Headers.Sections();
  // An empty section list would let the loop pass without checking anything.
  ASSERT_FALSE(Sections.empty());
  for (const Section& Each : Sections) {
    // Equal only when both bits are set: 0x60000020 masks to 0x20000000 and passes, 0xE0000020
    // masks to 0xA0000000 and fails.
    EXPECT_NE(Each.Characteristics & (SectionWrite | SectionExecute), SectionWrite | SectionExecute)
        << Each.Name;
    EXPECT_FALSE(Each.Name.starts_with(".CRT")) << Each.Name;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/image/PeImage.h"

namespace {

using smmsim::LoadedImage;
using smmsim::LoadPeImage;
using Bytes = std::vector<uint8_t>;

// These three are the memory permission bits of a section header's Characteristics; ProtectionFor
// turns them into the form /proc/self/maps uses.
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionRead = 0x40000000;
constexpr uint32_t SectionWrite = 0x80000000;
// Offset in the optional header of data directory 5, the base relocations.
constexpr size_t RelocationDirectoryField = 112 + size_t{5} * 8;

// Lower case, unpadded and with a 0x prefix, so 0 gives 0x0 and 0xFFFFFFF8 gives 0xfffffff8. The
// expected loader messages are compared as whole strings and depend on this form.
std::string HexText(uint64_t Value) {
  std::ostringstream Text;
  Text << "0x" << std::hex << Value;
  return Text.str();
}

// Little-endian field access for building and damaging images; at() keeps a wrong offset in
// the test from writing past the copy.
uint64_t Get(const Bytes& File, size_t Offset, size_t Width) {
  uint64_t Value = 0;
  // Goes from the highest byte down so that each shift makes room for the next lower one: the
  // bytes 64 86 give 0x86, then 0x8664.
  for (size_t Index = Width; Index > 0; --Index) {
    Value = (Value << 8) | File.at(Offset + Index - 1);
  }
  return Value;
}
// Writes the low byte first and drops what does not fit in Width bytes. An offset past the end
// throws std::out_of_range.
void Put(Bytes& File, size_t Offset, size_t Width, uint64_t Value) {
  for (size_t Index = 0; Index < Width; ++Index) {
    File.at(Offset + Index) = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// Where the header fields of an image file sit, read from the file.
struct HeaderOffsets {
  // The members are initialized in the order they are declared here, and each initializer may use
  // the ones before it: Pe leads to Coff, Coff to Optional, Optional to SectionTable. Reordering
  // the declarations would make an initializer read a member that is not set yet.
  size_t Pe = 0;
  size_t Coff = 0;
  size_t Optional = 0;
  size_t SectionTable = 0;
  size_t NumberOfSections = 0;

  // The section table follows the optional header at whatever size the COFF header declares, not
  // at a fixed 240 bytes. The offsets describe the file as it is at this moment, so a file whose
  // header fields were already changed gives different ones. A file too short for these fields
  // throws from Get.
  explicit HeaderOffsets(const Bytes& File)
      : Pe(Get(File, 0x3C, 4)),
        Coff(Pe + 4),
        Optional(Coff + 20),
        SectionTable(Optional + Get(File, Coff + 16, 2)),
        NumberOfSections(Get(File, Coff + 2, 2)) {}

  // A section header takes 40 bytes. Passing NumberOfSections as Index gives the end of the table,
  // which the truncation cases and InstallRelocationBlock use.
  size_t Section(size_t Index) const { return SectionTable + Index * 40; }
  size_t EntryPoint() const { return Optional + 16; }
  // The field is 8 bytes wide in PE32+, unlike the 4-byte fields around it, so callers read it
  // with width 8.
  size_t ImageBase() const { return Optional + 24; }
  size_t SizeOfImage() const { return Optional + 56; }
  size_t SizeOfHeaders() const { return Optional + 60; }
  size_t RelocationDirectory() const { return Optional + RelocationDirectoryField; }
};

// The name field has 8 bytes and no terminator when all of them are used, hence the two conditions
// of the loop.
std::string NameOfSection(const Bytes& File, size_t Header) {
  std::string Name;
  for (size_t Index = 0; Index < 8 && File.at(Header + Index) != 0; ++Index) {
    Name += static_cast<char>(File.at(Header + Index));
  }
  return Name;
}

// The image as the loader must lay it out at Base: every section's file bytes at its RVA, with
// each DIR64 slot of the relocation directory moved by Base - ImageBase.
Bytes ExpectedImage(const Bytes& File, uint64_t Base) {
  const HeaderOffsets Offsets(File);
  // Starting from zeros gives the expected contents wherever the file supplies no bytes. The
  // headers are not copied, so only section ranges of the result can be compared with a mapping.
  Bytes Image(Get(File, Offsets.SizeOfImage(), 4), 0);
  for (size_t Index = 0; Index < Offsets.NumberOfSections; ++Index) {
    const size_t Header = Offsets.Section(Index);
    const size_t Rva = Get(File, Header + 12, 4);
    // Raw data is padded to the file alignment and can be longer than the section, while a
    // zero-filled tail makes it shorter; the smaller size is what both sides have.
    const size_t Copied = std::min(Get(File, Header + 16, 4), Get(File, Header + 8, 4));
    std::copy_n(File.begin() + static_cast<ptrdiff_t>(Get(File, Header + 20, 4)), Copied,
                Image.begin() + static_cast<ptrdiff_t>(Rva));
  }
  // Unsigned arithmetic wraps, so a Base below ImageBase still gives the right sum when the delta
  // is added to a slot.
  const uint64_t Delta = Base - Get(File, Offsets.ImageBase(), 8);
  // The directory is given as an RVA, so the blocks are read from the laid-out Image and not from
  // File. That is why the sections have to be copied first.
  const size_t Start = Get(File, Offsets.RelocationDirectory(), 4);
  const size_t End = Start + Get(File, Offsets.RelocationDirectory() + 4, 4);
  for (size_t Block = Start; Block + 8 <= End;) {
    const size_t Page = Get(Image, Block, 4);
    const size_t BlockSize = Get(Image, Block + 4, 4);
    // A block is an 8-byte header, page RVA and block size, followed by 2-byte entries up to its
    // size.
    for (size_t Entry = Block + 8; Entry + 2 <= Block + BlockSize; Entry += 2) {
      const size_t Field = Get(Image, Entry, 2);
      // The top four bits are the type and the low twelve the offset in the page: 0xA008 is type
      // 10, DIR64, at offset 8. Other types leave the image as it is.
      if ((Field >> 12) == 10) {
        const size_t Slot = Page + (Field & 0xFFF);
        // Get checks all eight bytes of the slot and throws if one lies outside Image, so the
        // unchecked writes below stay inside it.
        const uint64_t Value = Get(Image, Slot, 8) + Delta;
        for (size_t Byte = 0; Byte < 8; ++Byte) {
          Image[Slot + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
        }
      }
    }
    // A block size of 0 would keep the loop on the same block forever; adding End makes its
    // condition false instead.
    Block += BlockSize == 0 ? End : BlockSize;
  }
  return Image;
}

// Index of the first section whose characteristics hold all of Flags.
size_t SectionWith(const Bytes& File, uint32_t Flags) {
  const HeaderOffsets Offsets(File);
  for (size_t Index = 0; Index < Offsets.NumberOfSections; ++Index) {
    if ((Get(File, Offsets.Section(Index) + 36, 4) & Flags) == Flags) {
      return Index;
    }
  }
  // The failure is recorded but does not stop the test, and index 0 gives the caller a value to
  // carry on with.
  ADD_FAILURE() << "no section with characteristics " << HexText(Flags);
  return 0;
}

const Bytes& RealImage() {
  // Read once, on first use, and shared by the tests. Callers get a const reference and have to
  // copy the bytes before damaging them. A failed read leaves an empty vector for the rest of the
  // run.
  static const Bytes File = [] {
    std::string Error;
    std::optional<Bytes> Read = smmsim::ReadWholeFile(SMMPOSTCODE_TEST_IMAGE, Error);
    // An ASSERT macro returns without a value and does not compile in a function that returns one,
    // so the failure is recorded here and an empty image is returned.
    EXPECT_TRUE(Read.has_value()) << Error;
    return Read.value_or(Bytes());
  }();
  return File;
}

// Section header fields.
constexpr size_t VirtualSizeField = 8;
constexpr size_t VirtualAddressField = 12;
constexpr size_t RawDataSizeField = 16;
constexpr size_t RawDataOffsetField = 20;
constexpr size_t CharacteristicsField = 36;

// The field is 4 bytes in the file but comes back as 64 bits, so adding an offset and a size
// cannot wrap around.
uint64_t SectionField(const Bytes& File, size_t Index, size_t Field) {
  return Get(File, HeaderOffsets(File).Section(Index) + Field, 4);
}

// Which section a damage applies to.
using SectionPick = size_t (*)(const Bytes&);
// These pickers are plain functions because the damage table passes them as pointers. The same
// picker runs on the copy being damaged and again on the undamaged image when the message is
// built, so both have to yield the same section.
size_t FirstSection(const Bytes&) { return 0; }
size_t SecondSection(const Bytes&) { return 1; }
// Last in the section table, which need not be last in the file; LastSectionInFile finds that one.
size_t LastSection(const Bytes& File) { return HeaderOffsets(File).NumberOfSections - 1; }
// The first match in table order, as for ExecutableSection below.
size_t WritableSection(const Bytes& File) { return SectionWith(File, SectionWrite); }
size_t ExecutableSection(const Bytes& File) { return SectionWith(File, SectionExecute); }

// File offset just past the raw data of section Index.
size_t SectionDataEnd(const Bytes& File, size_t Index) {
  return SectionField(File, Index, RawDataOffsetField) +
         SectionField(File, Index, RawDataSizeField);
}

// The section whose raw data lies last in the file.
size_t LastSectionInFile(const Bytes& File) {
  size_t Last = 0;
  for (size_t Index = 1; Index < HeaderOffsets(File).NumberOfSections; ++Index) {
    // On a tie the later section wins.
    if (SectionDataEnd(File, Index) >= SectionDataEnd(File, Last)) {
      Last = Index;
    }
  }
  return Last;
}

// Replaces the image's relocation directory with one block, written into the slack between
// the section table and the end of the headers (mapped at the RVA equal to its file
// offset). DirectorySize 0 means the block's own length.
void InstallRelocationBlock(Bytes& File, uint32_t PageRva, uint32_t SizeOfBlock,
                            const std::vector<uint16_t>& Entries, uint32_t DirectorySize = 0) {
  const HeaderOffsets Offsets(File);
  // Section(NumberOfSections) is the end of the table, rounded up to a multiple of 8: 0x1C1 would
  // become 0x1C8, and 0x1C0 stays.
  const size_t Slack = (Offsets.Section(Offsets.NumberOfSections) + 7) & ~size_t{7};
  const size_t Length = 8 + Entries.size() * 2;
  // A failure here returns from this helper before anything is written, but the calling test goes
  // on.
  ASSERT_LE(Slack + Length, Get(File, Offsets.SizeOfHeaders(), 4));
  Put(File, Slack, 4, PageRva);
  // Written as given, even when it disagrees with the number of entries; the bad-size cases depend
  // on that.
  Put(File, Slack + 4, 4, SizeOfBlock);
  for (size_t Index = 0; Index < Entries.size(); ++Index) {
    Put(File, Slack + 8 + Index * 2, 2, Entries[Index]);
  }
  Put(File, Offsets.RelocationDirectory(), 4, Slack);
  // The length is 8 plus 2 per entry, so four entries make 16. It does not follow SizeOfBlock: a
  // block that claims 12 bytes in a 16-byte directory leaves 4 bytes, too few for the next block
  // header.
  Put(File, Offsets.RelocationDirectory() + 4, 4, DirectorySize != 0 ? DirectorySize : Length);
}

// The RVA of the first writable section, a page whose slots a relocation can patch.
uint32_t DataPage(const Bytes& File) {
  return static_cast<uint32_t>(SectionField(File, WritableSection(File), VirtualAddressField));
}
// The last page of the image. Entry 0xAFFC on it targets SizeOfImage - 4, so the 8-byte slot runs
// 4 bytes past the end.
uint32_t LastPage(const Bytes& File) {
  return static_cast<uint32_t>(Get(File, HeaderOffsets(File).SizeOfImage(), 4) - 0x1000);
}
// With entry 0xAFFC the target is 0xFFFFFFFC, which still fits in 32 bits, but the slot's end does
// not. A bounds check that adds in 32 bits would wrap to 4 and let it through.
uint32_t PagePast4GiB(const Bytes&) { return 0xFFFFF000; }

// One damaged copy of the real image: how it is damaged and the message it must be refused
// with. Expected reads the offsets the message names from the undamaged image.
using Damaging = std::function<void(Bytes&)>;
using Message = std::function<std::string(const Bytes&)>;
struct Damage {
  const char* Name;
  Damaging Apply;
  Message Expected;
};

// Size is worked out from the intact copy before resize runs; afterwards the headers it reads may
// be gone.
Damaging Cut(size_t (*Size)(const Bytes&)) {
  return [Size](Bytes& File) { File.resize(Size(File)); };
}
// The offset is looked up when the damage is applied, since the table is built without any image
// at hand.
Damaging Set(size_t (*Offset)(const Bytes&), size_t Width, uint64_t Value) {
  return [=](Bytes& File) { Put(File, Offset(File), Width, Value); };
}
Damaging SetSection(SectionPick Which, size_t Field, uint64_t Value) {
  // The section is picked from the copy before Put changes it, so a damage that alters what the
  // picker looks for still hits the right header.
  return
      [=](Bytes& File) { Put(File, HeaderOffsets(File).Section(Which(File)) + Field, 4, Value); };
}
// Adds to the value already in the copy, for damages that depend on the image: 8 added to a
// page-aligned RVA takes it off its page whatever the RVA was.
Damaging AddToSection(SectionPick Which, size_t Field, uint64_t Value) {
  return [=](Bytes& File) {
    Put(File, HeaderOffsets(File).Section(Which(File)) + Field, 4,
        SectionField(File, Which(File), Field) + Value);
  };
}
// Sets bits and leaves the others, so writable data gains the execute bit and keeps its read and
// write bits.
Damaging OrSection(SectionPick Which, size_t Field, uint64_t Bits) {
  return [=](Bytes& File) {
    Put(File, HeaderOffsets(File).Section(Which(File)) + Field, 4,
        SectionField(File, Which(File), Field) | Bits);
  };
}
// Page is a function because the RVA depends on the image. SizeOfBlock and DirectorySize are
// passed on unchecked, so a case can make them contradict Entries.
Damaging Relocations(uint32_t (*Page)(const Bytes&), uint32_t SizeOfBlock,
                     std::vector<uint16_t> Entries, uint32_t DirectorySize = 0) {
  return [Page, SizeOfBlock, Entries = std::move(Entries), DirectorySize](Bytes& File) {
    InstallRelocationBlock(File, Page(File), SizeOfBlock, Entries, DirectorySize);
  };
}
// Only the directory entry changes. The range it names need not hold any blocks, because these
// cases are refused on the range itself.
Damaging SetRelocationDirectory(uint32_t Rva, uint32_t Size) {
  return [=](Bytes& File) {
    Put(File, HeaderOffsets(File).RelocationDirectory(), 4, Rva);
    Put(File, HeaderOffsets(File).RelocationDirectory() + 4, 4, Size);
  };
}

// For messages that do not depend on the image, which is therefore ignored.
Message Says(std::string Text) {
  return [Text = std::move(Text)](const Bytes&) { return Text; };
}
// The section is named from the image passed in, so the table holds no section names of its own.
Message SectionSays(SectionPick Which, std::string Fault) {
  return [Which, Fault = std::move(Fault)](const Bytes& File) {
    return "section " + NameOfSection(File, HeaderOffsets(File).Section(Which(File))) + " " + Fault;
  };
}

// These functions return where a field sits, for Set to write to, and not what it holds.
// SizeOfImageValue is the exception.
size_t PeOffset(const Bytes&) { return 0x3C; }
size_t Machine(const Bytes& F) { return HeaderOffsets(F).Coff; }
size_t SectionCount(const Bytes& F) { return HeaderOffsets(F).Coff + 2; }
size_t OptionalHeaderSize(const Bytes& F) { return HeaderOffsets(F).Coff + 16; }
size_t Magic(const Bytes& F) { return HeaderOffsets(F).Optional; }
size_t EntryPoint(const Bytes& F) { return HeaderOffsets(F).EntryPoint(); }
size_t SizeOfImage(const Bytes& F) { return HeaderOffsets(F).SizeOfImage(); }
size_t SizeOfHeaders(const Bytes& F) { return HeaderOffsets(F).SizeOfHeaders(); }
// Returns the value of the field, unlike its neighbours.
uint64_t SizeOfImageValue(const Bytes& F) { return Get(F, SizeOfImage(F), 4); }
size_t Subsystem(const Bytes& F) { return HeaderOffsets(F).Optional + 68; }
size_t CoffCharacteristics(const Bytes& F) { return HeaderOffsets(F).Coff + 18; }
size_t DirectoryCount(const Bytes& F) { return HeaderOffsets(F).Optional + 108; }
// Data directories start 112 bytes into the optional header and take 8 bytes each, an RVA and then
// a size. The size of directory 0 is thus at 116, and that of directory 1, the imports, at 124.
size_t ExportDirectorySize(const Bytes& F) { return HeaderOffsets(F).Optional + 112 + 4; }
size_t ImportDirectorySize(const Bytes& F) { return HeaderOffsets(F).Optional + 120 + 4; }
size_t RelocationDirectorySize(const Bytes& F) {
  return HeaderOffsets(F).RelocationDirectory() + 4;
}

// A row passes only if its own message is the one reported, so a damage must leave whatever is
// checked earlier valid. Some values sit on limits: an optional header of 112 bytes ends where the
// directories begin, while 16 of them need 240. Others catch 32-bit sums that wrap: directory RVA
// 0xFFFFFFF8 plus 0x10 would come out as 8.
const Damage Damages[] = {
    {"empty file", Cut([](const Bytes&) { return size_t{0}; }),
     Says("file of 0 bytes is too small for a DOS header")},
    {"cut inside the DOS header", Cut([](const Bytes&) { return size_t{63}; }),
     Says("file of 63 bytes is too small for a DOS header")},
    {"cut inside the PE signature", Cut([](const Bytes& F) { return HeaderOffsets(F).Pe + 2; }),
     [](const Bytes& F) {
       return "file ends before the PE header at offset " + HexText(HeaderOffsets(F).Pe);
     }},
    {"cut inside the COFF header", Cut([](const Bytes& F) { return HeaderOffsets(F).Coff + 10; }),
     Says("file ends inside the COFF header")},
    {"cut inside the optional header",
     Cut([](const Bytes& F) { return HeaderOffsets(F).Optional + 60; }),
     Says("file ends inside the optional header")},
    {"cut inside the section table",
     Cut([](const Bytes& F) { return HeaderOffsets(F).Section(1) + 12; }),
     Says("section table lies outside the file")},
    {"cut after the section table", Cut([](const Bytes& F) {
       // The cut keeps the section table whole, so its own check passes and the next thing missing
       // is the rest of the headers.
       return HeaderOffsets(F).Section(HeaderOffsets(F).NumberOfSections);
     }),
     [](const Bytes& F) {
       return "SizeOfHeaders " + HexText(Get(F, SizeOfHeaders(F), 4)) + " exceeds the file";
     }},
    {"cut one byte short of the last section",
     Cut([](const Bytes& F) { return SectionDataEnd(F, LastSectionInFile(F)) - 1; }),
     SectionSays(LastSectionInFile, "raw data lies outside the file")},
    {"bad DOS signature", [](Bytes& F) { F.at(1) = 'X'; }, Says("missing DOS signature \"MZ\"")},
    {"PE header offset past the end", Set(PeOffset, 4, 0xFFFFFFF0),
     Says("file ends before the PE header at offset 0xfffffff0")},
    {"bad PE signature", [](Bytes& F) { F.at(HeaderOffsets(F).Pe + 1) = 'X'; },
     Says("missing PE signature")},
    {"wrong machine", Set(Machine, 2, 0x14C), Says("machine 0x14c is not AMD64 (0x8664)")},
    {"PE32 magic", Set(Magic, 2, 0x10B), Says("optional header magic 0x10b is not PE32+ (0x20b)")},
    {"optional header too small", Set(OptionalHeaderSize, 2, 112),
     Says("optional header size 112 cannot hold 16 data directories")},
    {"no sections", Set(SectionCount, 2, 0), Says("image has no sections")},
    {"section count past the file", Set(SectionCount, 2, 0xFFFF),
     Says("section table lies outside the file")},
    {"SizeOfImage of 4 GiB", Set(SizeOfImage, 4, 0xFFFFFFFF),
     Says("SizeOfImage 0xffffffff is zero or above the 64 MiB limit")},
    {"SizeOfImage zero", Set(SizeOfImage, 4, 0),
     Says("SizeOfImage 0x0 is zero or above the 64 MiB limit")},
    {"SizeOfHeaders above SizeOfImage", Set(SizeOfHeaders, 4, 0x4000000),
     Says("SizeOfHeaders 0x4000000 exceeds SizeOfImage")},
    {"section raw data past the file", SetSection(FirstSection, RawDataOffsetField, 0x7FFFFFF0),
     SectionSays(FirstSection, "raw data lies outside the file")},
    {"section raw size wrapping around", SetSection(FirstSection, RawDataSizeField, 0xFFFFFFFF),
     SectionSays(FirstSection, "raw data lies outside the file")},
    {"section larger than SizeOfImage", SetSection(FirstSection, VirtualSizeField, 0x7FFFFFFF),
     SectionSays(FirstSection, "lies outside SizeOfImage")},
    {"section starting at SizeOfImage",
     [](Bytes& F) { SetSection(LastSection, VirtualAddressField, SizeOfImageValue(F))(F); },
     SectionSays(LastSection, "lies outside SizeOfImage")},
    {"section off its page", AddToSection(FirstSection, VirtualAddressField, 8),
     [](const Bytes& F) {
       // The damage added 8 to the RVA, but this function sees the undamaged image, so it adds the
       // same 8 to get the number in the message.
       return SectionSays(FirstSection, "at RVA " +
                                            HexText(SectionField(F, 0, VirtualAddressField) + 8) +
                                            " is not page-aligned")(F);
     }},
    {"section on the page of the one before",
     [](Bytes& F) {
       // The value comes from the image, so the damage is built inside the lambda and applied at
       // once.
       SetSection(SecondSection, VirtualAddressField, SectionField(F, 0, VirtualAddressField))(F);
     },
     SectionSays(SecondSection, "overlaps the headers or the section before it")},
    {"writable data made executable",
     OrSection(WritableSection, CharacteristicsField, SectionExecute),
     SectionSays(WritableSection, "is both writable and executable")},
    {"code made writable", OrSection(ExecutableSection, CharacteristicsField, SectionWrite),
     SectionSays(ExecutableSection, "is both writable and executable")},
    {"entry point in the headers", Set(EntryPoint, 4, 0),
     Says("entry point RVA 0x0 lies outside every section")},
    {"entry point past the image", Set(EntryPoint, 4, 0xFFFFFFFF),
     Says("entry point RVA 0xffffffff lies outside every section")},
    {"relocation directory past the image end",
     [](Bytes& F) { SetRelocationDirectory(static_cast<uint32_t>(SizeOfImageValue(F) - 4), 8)(F); },
     [](const Bytes& F) {
       // The directory starts 4 bytes before the end of the image and is 8 bytes long, so its last
       // 4 bytes fall outside.
       return "base relocation directory (RVA " + HexText(SizeOfImageValue(F) - 4) +
              ", 0x8 bytes) lies outside the image";
     }},
    {"relocation directory wrapping around", SetRelocationDirectory(0xFFFFFFF8, 0x10),
     Says("base relocation directory (RVA 0xfffffff8, 0x10 bytes) lies outside the image")},
    {"relocation block larger than the directory", Relocations(DataPage, 0x100, {0xA000, 0}),
     Says("base relocation block at directory offset 0x0 has bad size 0x100")},
    {"relocation block smaller than its header", Relocations(DataPage, 4, {0xA000, 0}),
     Says("base relocation block at directory offset 0x0 has bad size 0x4")},
    {"relocation block of odd size", Relocations(DataPage, 11, {0xA000, 0}),
     Says("base relocation block at directory offset 0x0 has bad size 0xb")},
    {"directory ending inside a block header", Relocations(DataPage, 12, {0xA000, 0, 0, 0}, 16),
     Says(
         "base relocation block at directory offset 0xc is cut short by the end of the directory")},
    {"HIGHLOW relocation", Relocations(DataPage, 12, {0xA000, 0x3010}),
     [](const Bytes& F) {
       // Entry 0x3010 is type 3 at offset 0x10 of the page. The valid DIR64 entry before it shows
       // that the entries are checked one by one.
       return "base relocation type 3 at RVA " + HexText(DataPage(F) + 0x10) +
              " is not DIR64 or ABSOLUTE";
     }},
    {"DIR64 target past the image end", Relocations(LastPage, 12, {0xAFFC, 0}),
     [](const Bytes& F) {
       return "DIR64 relocation target RVA " + HexText(SizeOfImageValue(F) - 4) +
              " lies outside the image";
     }},
    {"DIR64 target past 4 GiB", Relocations(PagePast4GiB, 12, {0xAFFC, 0}),
     Says("DIR64 relocation target RVA 0xfffffffc lies outside the image")},
    // An SMM driver is a movable boot-service driver that imports and exports nothing.
    {"EFI application subsystem", Set(Subsystem, 2, 10),
     Says("subsystem 10 is not an EFI boot service driver (11)")},
    {"relocations stripped", [](Bytes& F) { F.at(CoffCharacteristics(F)) |= 1; },
     Says("the COFF header says the relocations were stripped, so the image cannot be moved")},
    {"export directory not empty", Set(ExportDirectorySize, 4, 0x28),
     Says("the export directory is not empty: an SMM driver exports nothing")},
    {"import directory not empty", Set(ImportDirectorySize, 4, 0x14),
     Says("the import directory is not empty: an SMM driver imports nothing")},
    {"relocation directory of size 0", Set(RelocationDirectorySize, 4, 0),
     Says("no base relocation directory: the image cannot be moved from its preferred base 0x0")},
    {"five data directories, none for relocations", Set(DirectoryCount, 4, 5),
     Says("no base relocation directory: the image cannot be moved from its preferred base 0x0")},
    // Bit 30 of the characteristics is the read bit; the trap must read what it emulates.
    {"code that is not readable",
     [](Bytes& F) {
       // Clears the read bit alone; the section stays executable, which is what makes it a fault.
       Put(F, HeaderOffsets(F).Section(ExecutableSection(F)) + CharacteristicsField, 4,
           SectionField(F, ExecutableSection(F), CharacteristicsField) & ~uint64_t{SectionRead});
     },
     SectionSays(ExecutableSection, "is executable but not readable")},
};

TEST(PeImageLoader, RefusesEachDamagedCopyOfTheImageWithItsMessage) {
  ASSERT_FALSE(RealImage().empty());
  for (const Damage& Case : Damages) {
    // A fresh copy for each case keeps one damage from leaking into the next.
    Bytes File = RealImage();
    Case.Apply(File);
    std::string Error;
    const std::optional<LoadedImage> Image = LoadPeImage(File, Error);
    EXPECT_FALSE(Image.has_value()) << Case.Name;
    // The whole text is compared, so changing the wording of a loader message means changing the
    // table as well.
    EXPECT_EQ(Error, Case.Expected(RealImage())) << Case.Name;
  }
}

// Every prefix of the image is refused with one line, without reading past the copy (the
// sanitizer build watches the reads).
TEST(PeImageLoader, RefusesEveryTruncation) {
  const Bytes& Whole = RealImage();
  // Stops at the end of the last raw data and not at the file size: a prefix that long holds all
  // section data, and the loader may accept it.
  const size_t End = SectionDataEnd(Whole, LastSectionInFile(Whole));
  for (size_t Size = 0; Size < End; ++Size) {
    // The vector holds exactly Size bytes, so a read beyond the prefix leaves its allocation,
    // where the sanitizer can see it.
    const Bytes File(Whole.begin(), Whole.begin() + static_cast<std::ptrdiff_t>(Size));
    std::string Error;
    EXPECT_FALSE(LoadPeImage(File, Error).has_value()) << Size;
    EXPECT_FALSE(Error.empty()) << Size;
    EXPECT_EQ(Error.find('\n'), std::string::npos) << Size;
  }
}

// The protection of the page holding Address, as /proc/self/maps shows it ("r-x").
std::string ProtectionAt(const void* Address) {
  std::ifstream Maps("/proc/self/maps");
  const auto Wanted = reinterpret_cast<uintptr_t>(Address);
  std::string Line;
  while (std::getline(Maps, Line)) {
    std::istringstream Fields(Line);
    uintptr_t Start = 0;
    uintptr_t End = 0;
    char Dash = 0;
    std::string Permissions;
    // A line starts like 7f00-8f00 r-xp: hex extraction stops at the dash, which Dash takes up
    // before End is read.
    Fields >> std::hex >> Start >> Dash >> End >> Permissions;
    // The end address is exclusive, so an address on a border belongs to the mapping that starts
    // there.
    if (Wanted >= Start && Wanted < End) {
      // The fourth character tells private from shared and is dropped.
      return Permissions.substr(0, 3);
    }
  }
  return "unmapped";
}

std::string ProtectionFor(uint32_t Characteristics) {
  std::string Text = "---";
  if ((Characteristics & SectionRead) != 0) {
    Text[0] = 'r';
  }
  if ((Characteristics & SectionWrite) != 0) {
    Text[1] = 'w';
  }
  if ((Characteristics & SectionExecute) != 0) {
    Text[2] = 'x';
  }
  return Text;
}

TEST(PeImageLoader, LoadsTheRealImageWithItsSectionsAndProtections) {
  const Bytes& File = RealImage();
  const HeaderOffsets Offsets(File);
  std::string Error;
  std::optional<LoadedImage> Loaded = LoadPeImage(File, Error);
  ASSERT_TRUE(Loaded.has_value()) << Error;
  // A moved image keeps its mapping; the one moved from owns nothing.
  const LoadedImage Image = std::move(*Loaded);
  EXPECT_EQ(Loaded->Base(), nullptr);

  // Page protections can only be set on page borders, so the base has to be one.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Image.Base()) % 4096, 0U);
  EXPECT_EQ(Image.SizeOfImage(), Get(File, Offsets.SizeOfImage(), 4));
  EXPECT_EQ(Image.EntryPointRva(), Get(File, Offsets.EntryPoint(), 4));
  EXPECT_EQ(Image.PreferredBase(), Get(File, Offsets.ImageBase(), 8));
  EXPECT_EQ(Image.FileSize(), File.size());
  // The image covers the range from Base up to, but not including, Base + SizeOfImage; the four
  // checks test both sides of both ends.
  EXPECT_TRUE(Image.Contains(Image.Base()));
  EXPECT_TRUE(Image.Contains(Image.Base() + Image.SizeOfImage() - 1));
  EXPECT_FALSE(Image.Contains(Image.Base() + Image.SizeOfImage()));
  EXPECT_FALSE(Image.Contains(Image.Base() - 1));
  EXPECT_EQ(Image.RvaOf(Image.AddressOf(Image.EntryPointRva())), Image.EntryPointRva());

  EXPECT_EQ(std::memcmp(Image.Base(), File.data(), 64), 0) << "headers are mapped at RVA 0";
  EXPECT_EQ(ProtectionAt(Image.Base()), "r--") << "headers";
  ASSERT_EQ(Image.Sections().size(), Offsets.NumberOfSections);
  // Built from the address the loader actually got, because the relocated slots differ from run to
  // run with it.
  const Bytes Expected = ExpectedImage(File, reinterpret_cast<uintptr_t>(Image.Base()));
  for (size_t Index = 0; Index < Image.Sections().size(); ++Index) {
    const smmsim::PeSection& Section = Image.Sections()[Index];
    EXPECT_EQ(Section.Name, NameOfSection(File, Offsets.Section(Index)));
    EXPECT_EQ(Section.VirtualAddress, Get(File, Offsets.Section(Index) + 12, 4));
    EXPECT_EQ(Section.Characteristics, Get(File, Offsets.Section(Index) + 36, 4));
    const size_t Copied = std::min(Section.RawDataSize, Section.VirtualSize);
    // Comparing a section mapped without read permission would fault and end the test program, so
    // its bytes are skipped and only its protection is checked.
    if ((Section.Characteristics & SectionRead) != 0) {
      EXPECT_EQ(std::memcmp(Image.AddressOf(Section.VirtualAddress),
                            Expected.data() + Section.VirtualAddress, Copied),
                0)
          << Section.Name;
    }
    EXPECT_EQ(ProtectionAt(Image.AddressOf(Section.VirtualAddress)),
              ProtectionFor(Section.Characteristics))
        << Section.Name;
    // A section can span several pages, so checking its last byte shows that the protection was
    // not set on the first page only.
    EXPECT_EQ(ProtectionAt(Image.AddressOf(Section.VirtualAddress + Section.VirtualSize - 1)),
              ProtectionFor(Section.Characteristics))
        << Section.Name << " last byte";
  }
}

// With ImageBase 0 every DIR64 slot must end up holding its stored value plus the address
// the image got.
TEST(PeImageLoader, AppliesDir64RelocationsToTheRealImage) {
  Bytes File = RealImage();
  const uint32_t Data = DataPage(File);
  // The block is 8 bytes of header and four entries, 16 in all. 0xA000 and 0xA008 are DIR64 at
  // offsets 0 and 8; the two zero entries are type ABSOLUTE, which is padding.
  InstallRelocationBlock(File, Data, 16, {0xA000, 0x0000, 0xA008, 0x0000});
  const size_t DataInFile = SectionField(File, WritableSection(File), RawDataOffsetField);
  // Read after the block is installed, which is harmless because it lies in the headers and the
  // data section is untouched.
  const uint64_t Stored[] = {Get(File, DataInFile, 8), Get(File, DataInFile + 8, 8)};
  const uint64_t ImageBase = Get(File, HeaderOffsets(File).ImageBase(), 8);

  std::string Error;
  const std::optional<LoadedImage> Image = LoadPeImage(File, Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  // The ABSOLUTE entries are not counted.
  EXPECT_EQ(Image->RelocationsApplied(), 2U);
  const uint64_t Delta = reinterpret_cast<uintptr_t>(Image->Base()) - ImageBase;
  for (size_t Slot = 0; Slot < 2; ++Slot) {
    uint64_t Value = 0;
    // memcpy reads the slot without a cast to a pointer type that the bytes do not have.
    std::memcpy(&Value, Image->Base() + Data + Slot * 8, sizeof(Value));
    EXPECT_EQ(Value, Stored[Slot] + Delta) << "slot " << Slot;
  }
}

// A small image of our own: headers, .text (one ret), .data with three absolute pointers
// (one straddling a page boundary) and a zero-filled tail, .reloc, and one page that no
// section covers.
Bytes SyntheticImage(uint64_t ImageBase) {
  // The file holds the headers up to 0x200, .text up to 0x400, .data up to 0x1600 and .reloc up to
  // 0x1800. The offsets written below have to agree with this layout.
  Bytes File(0x1800, 0);
  File[0] = 'M';
  File[1] = 'Z';
  Put(File, 0x3C, 4, 0x40);
  std::memcpy(File.data() + 0x40, "PE\0\0", 4);
  const size_t Coff = 0x44;
  Put(File, Coff, 2, 0x8664);
  Put(File, Coff + 2, 2, 3);
  // 240 is 112 bytes of fields plus 16 data directories of 8 bytes; the section headers further
  // down start right after it.
  Put(File, Coff + 16, 2, 240);
  Put(File, Coff + 18, 2, 0x22);
  const size_t Optional = Coff + 20;
  Put(File, Optional, 2, 0x20B);
  Put(File, Optional + 16, 4, 0x1000);
  Put(File, Optional + 24, 8, ImageBase);
  Put(File, Optional + 32, 4, 0x1000);
  Put(File, Optional + 36, 4, 0x200);
  // .reloc ends on the page at 0x4000, so an image size of 0x6000 leaves the page at 0x5000 to no
  // section.
  Put(File, Optional + 56, 4, 0x6000);
  Put(File, Optional + 60, 4, 0x200);
  Put(File, Optional + 68, 2, 11);
  Put(File, Optional + 108, 4, 16);
  Put(File, Optional + RelocationDirectoryField, 4, 0x4000);
  Put(File, Optional + RelocationDirectoryField + 4, 4, 16);
  struct {
    const char* Name;
    uint32_t VirtualSize, VirtualAddress, RawSize, RawOffset, Characteristics;
  } const Sections[] = {
      {".text", 0x1, 0x1000, 0x200, 0x200, SectionRead | SectionExecute | 0x20},
      {".data", 0x2000, 0x2000, 0x1200, 0x400, SectionRead | SectionWrite | 0x40},
      {".reloc", 0x10, 0x4000, 0x200, 0x1600, SectionRead | 0x02000040},
  };
  for (size_t Index = 0; Index < 3; ++Index) {
    const size_t Header = Optional + 240 + Index * 40;
    std::memcpy(File.data() + Header, Sections[Index].Name, std::strlen(Sections[Index].Name));
    Put(File, Header + 8, 4, Sections[Index].VirtualSize);
    Put(File, Header + 12, 4, Sections[Index].VirtualAddress);
    Put(File, Header + 16, 4, Sections[Index].RawSize);
    Put(File, Header + 20, 4, Sections[Index].RawOffset);
    Put(File, Header + 36, 4, Sections[Index].Characteristics);
  }
  // The ret instruction, at the RVA the entry point names.
  File[0x200] = 0xC3;
  // File offset 0x400 is RVA 0x2000, so the three pointers sit at 0x2000, 0x2008 and 0x2FFC. The
  // last covers 0x2FFC to 0x3003 and so crosses into the next page. Each holds ImageBase plus a
  // target RVA, as a linker would store it.
  Put(File, 0x400, 8, ImageBase + 0x1000);
  Put(File, 0x408, 8, ImageBase + 0x2100);
  Put(File, 0x400 + 0xFFC, 8, ImageBase + 0x5FFF);
  // File offset 0x1500 is RVA 0x3100, a marker showing that raw data beyond the first page is
  // copied too.
  Put(File, 0x400 + 0x1100, 1, 0x5A);
  // The block as 16-bit words, low word first: page RVA 0x2000, size 16, three DIR64 entries
  // matching the pointers above, and one ABSOLUTE entry that fills the block up.
  const uint16_t Block[] = {0x2000, 0, 16, 0, 0xA000, 0xA008, 0xAFFC, 0x0000};
  for (size_t Index = 0; Index < 8; ++Index) {
    Put(File, 0x1600 + Index * 2, 2, Block[Index]);
  }
  return File;
}

// The parameter is the preferred base written into the image, which sets the sign of the
// relocation delta.
class SyntheticImageLoad : public testing::TestWithParam<uint64_t> {};

TEST_P(SyntheticImageLoad, RelocatesPointersZeroFillsAndProtects) {
  const uint64_t ImageBase = GetParam();
  std::string Error;
  const std::optional<LoadedImage> Image = LoadPeImage(SyntheticImage(ImageBase), Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  EXPECT_EQ(Image->RelocationsApplied(), 3U);
  const uint8_t* Base = Image->Base();
  const auto Address = reinterpret_cast<uintptr_t>(Base);
  // Pairs of slot RVA and target RVA. The slot held ImageBase plus the target, so after adding
  // Base - ImageBase only Base plus the target is left, whatever ImageBase was.
  const uint32_t Slots[][2] = {{0x2000, 0x1000}, {0x2008, 0x2100}, {0x2FFC, 0x5FFF}};
  for (const auto& Slot : Slots) {
    uint64_t Value = 0;
    std::memcpy(&Value, Base + Slot[0], sizeof(Value));
    EXPECT_EQ(Value, Address + Slot[1]) << HexText(Slot[0]);
  }
  EXPECT_EQ(Base[0x3100], 0x5A) << "raw data on the second page of .data";
  // .data has 0x1200 bytes in the file but 0x2000 in memory, so the tail runs from 0x2000 + 0x1200
  // to 0x4000.
  for (uint32_t Rva = 0x3200; Rva < 0x4000; ++Rva) {
    ASSERT_EQ(Base[Rva], 0) << "zero-filled tail of .data at " << HexText(Rva);
  }
  EXPECT_EQ(ProtectionAt(Base + 0x1000), "r-x");
  EXPECT_EQ(ProtectionAt(Base + 0x2000), "rw-");
  // The last byte of .data, on its second page.
  EXPECT_EQ(ProtectionAt(Base + 0x3FFF), "rw-");
  EXPECT_EQ(ProtectionAt(Base + 0x4000), "r--");
  EXPECT_EQ(ProtectionAt(Base + 0x5000), "---") << "no section covers the last page";
}

// A base above the mapping (negative delta, wrapping) and one below it.
INSTANTIATE_TEST_SUITE_P(ImageBases, SyntheticImageLoad,
                         testing::Values(0x140000000ULL, 0xFFFF800000000000ULL));

TEST(ReadWholeFile, NamesTheFileAndTheReason) {
  std::string Error;
  EXPECT_FALSE(smmsim::ReadWholeFile("/nonexistent/SmmPostCode.efi", Error).has_value());
  EXPECT_EQ(Error, "cannot open /nonexistent/SmmPostCode.efi: No such file or directory");
  // A directory exists and still has to be refused, here with a message about its kind.
  EXPECT_FALSE(smmsim::ReadWholeFile("/", Error).has_value());
  EXPECT_EQ(Error, "/ is not a regular file");
}

// A FIFO would block the open until a writer came; a file over the cap is refused before a
// byte of it is read (a sparse one costs no disk).
TEST(ReadWholeFile, RefusesAFifoAndAFileOverTheCapWithoutReadingThem) {
  // The process id keeps test runs that share a temporary folder from using the same name.
  const std::string Fifo = ::testing::TempDir() + "smmsim-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  std::string Error;
  EXPECT_FALSE(smmsim::ReadWholeFile(Fifo, Error).has_value());
  EXPECT_EQ(Error, Fifo + " is not a regular file");
  unlink(Fifo.c_str());

  const std::string Large = ::testing::TempDir() + "smmsim-large-" + std::to_string(getpid());
  const uint64_t Cap = 64ULL * 1024 * 1024;
  // One byte over the cap tests the border. 5 GiB does not fit in 32 bits: cut to 32 bits it would
  // read as 1 GiB, and the size in the message would be wrong.
  for (const uint64_t Size : {Cap + 1, uint64_t{5} << 30}) {
    // The comma expression creates the file, or empties it, through a temporary stream and then
    // passes its name on; truncate extends it to Size without writing data.
    ASSERT_EQ(truncate((std::ofstream(Large), Large.c_str()), static_cast<off_t>(Size)), 0);
    EXPECT_FALSE(smmsim::ReadWholeFile(Large, Error).has_value());
    EXPECT_EQ(Error, Large + " is " + std::to_string(Size) + " bytes, above the 64 MiB limit");
  }
  // A file of exactly the cap is accepted, so the limit is inclusive.
  ASSERT_EQ(truncate(Large.c_str(), static_cast<off_t>(Cap)), 0);
  EXPECT_TRUE(smmsim::ReadWholeFile(Large, Error).has_value()) << Error;
  unlink(Large.c_str());
}

}  // namespace

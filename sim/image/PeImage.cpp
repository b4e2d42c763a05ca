/*
 * Checks a PE32+ driver image, lays it out in a memory mapping, relocates it and sets its page
 * protections. ReadLayout collects and checks the header fields in a PeLayout before anything is
 * mapped, so the later steps can index the file and the mapping without testing those ranges
 * again. LoadPeImage then maps, copies, relocates and protects, in that order, because the first
 * steps need writable pages. The resulting LoadedImage owns the mapping and answers address
 * questions from the section list. ReadWholeFile supplies file bytes under a size limit, and
 * failures are reported through Error.
 */
#include "sim/image/PeImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace smmsim {

namespace {

// The section alignment test, the rounding of mapping sizes and the mprotect calls all count in
// this unit.
constexpr size_t PageSize = 4096;
// A hostile SizeOfImage must not make the simulator map gigabytes.
constexpr uint64_t MaximumSizeOfImage = 64ULL * 1024 * 1024;
// Neither an image nor its map is read when larger: a sparse file of gigabytes would
// otherwise be read whole.
constexpr uint64_t MaximumFileSize = MaximumSizeOfImage;

constexpr size_t DosHeaderSize = 64;
constexpr size_t DosNewHeaderOffsetField = 0x3C;
constexpr size_t PeSignatureSize = 4;
constexpr size_t CoffHeaderSize = 20;
// The PE32+ optional header up to and including NumberOfRvaAndSizes.
constexpr size_t OptionalHeaderFixedSize = 112;
constexpr size_t DataDirectorySize = 8;
constexpr size_t SectionHeaderSize = 40;
constexpr uint32_t ExportDirectoryIndex = 0;
constexpr uint32_t ImportDirectoryIndex = 1;
constexpr uint32_t BaseRelocationDirectoryIndex = 5;
constexpr size_t BaseRelocationBlockHeaderSize = 8;

constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr uint16_t RelocationsStripped = 0x0001;
constexpr uint16_t EfiBootServiceDriver = 11;

constexpr uint32_t SectionMemoryExecute = 0x20000000;
constexpr uint32_t SectionMemoryRead = 0x40000000;
constexpr uint32_t SectionMemoryWrite = 0x80000000;

constexpr uint16_t RelocationAbsolute = 0;
constexpr uint16_t RelocationDir64 = 10;

// True when [Offset, Offset + Size) lies inside [0, Limit), without overflow.
bool Fits(uint64_t Offset, uint64_t Size, uint64_t Limit) {
  // The second test runs once Offset is known to be at most Limit, so the subtraction cannot wrap.
  // An empty range at Offset equal to Limit fits.
  return Offset <= Limit && Size <= Limit - Offset;
}

// 0 stays 0, 1 becomes 4096 and 4096 stays 4096.
uint64_t RoundUpToPage(uint64_t Value) { return (Value + PageSize - 1) & ~uint64_t{PageSize - 1}; }

// Little-endian reads; the caller has checked that the field lies inside Bytes.
uint64_t ReadLittleEndian(std::span<const uint8_t> Bytes, size_t Offset, size_t Width) {
  uint64_t Value = 0;
  // Goes from the highest byte down: the bytes 0B 02 give 0x02 first, then 0x020B. Reading byte by
  // byte works at any alignment.
  for (size_t Index = Width; Index > 0; --Index) {
    Value = (Value << 8) | Bytes[Offset + Index - 1];
  }
  return Value;
}
uint16_t Read16(std::span<const uint8_t> Bytes, size_t Offset) {
  return static_cast<uint16_t>(ReadLittleEndian(Bytes, Offset, 2));
}
uint32_t Read32(std::span<const uint8_t> Bytes, size_t Offset) {
  return static_cast<uint32_t>(ReadLittleEndian(Bytes, Offset, 4));
}
uint64_t Read64(std::span<const uint8_t> Bytes, size_t Offset) {
  return ReadLittleEndian(Bytes, Offset, 8);
}

std::string Hex(uint64_t Value) {
  char Digits[16];
  const auto Result = std::to_chars(Digits, Digits + sizeof(Digits), Value, 16);
  return "0x" + std::string(Digits, Result.ptr);
}

// A section name as printable text: the raw name is eight bytes from the file and may hold
// anything, and a fault message must stay one line.
std::string SectionName(std::span<const uint8_t> Header) {
  std::string Name;
  // A name that uses all eight bytes has no terminating zero, so the index limit has to end the
  // loop.
  for (size_t Index = 0; Index < 8 && Header[Index] != 0; ++Index) {
    const uint8_t Byte = Header[Index];
    Name += PrintableNameByte(Byte);
  }
  return Name.empty() ? std::string("(unnamed)") : Name;
}

// Bytes a section occupies in memory; a zero VirtualSize means the raw size.
uint64_t MemorySizeOf(const PeSection& Section) {
  return Section.VirtualSize != 0 ? Section.VirtualSize : Section.RawDataSize;
}

// Keeps the three access bits and ignores the rest: 0x60000020 gives PROT_READ | PROT_EXEC. A
// section with none of them stays inaccessible.
int ProtectionOf(uint32_t Characteristics) {
  int Protection = PROT_NONE;
  if ((Characteristics & SectionMemoryRead) != 0) {
    Protection |= PROT_READ;
  }
  if ((Characteristics & SectionMemoryWrite) != 0) {
    Protection |= PROT_WRITE;
  }
  if ((Characteristics & SectionMemoryExecute) != 0) {
    Protection |= PROT_EXEC;
  }
  return Protection;
}

// The header fields the loader uses, read and checked from the file.
struct PeLayout {
  uint32_t EntryPointRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t RelocationRva = 0;
  uint32_t RelocationSize = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  std::vector<PeSection> Sections;
};

// Size field of data directory Index, 0 when the header does not hold that many.
uint32_t DirectorySize(std::span<const uint8_t> File, size_t Optional, const PeLayout& Layout,
                       uint32_t Index) {
  if (Index >= Layout.NumberOfRvaAndSizes) {
    return 0;
  }
  // The added 4 skips the directory's RVA: index 1 is read at 112 + 8 + 4 = 124 bytes into the
  // optional header. ReadLayout must have shown first that the header holds NumberOfRvaAndSizes
  // directories and lies inside the file.
  return Read32(File, Optional + OptionalHeaderFixedSize + Index * DataDirectorySize + 4);
}

// What an SMM driver must be: a boot-service driver that imports and exports nothing, and
// can be moved, since the simulator never maps it at its preferred base.
bool CheckDriverKind(std::span<const uint8_t> File, size_t Coff, size_t Optional,
                     const PeLayout& Layout, std::string& Error) {
  const uint16_t Subsystem = Read16(File, Optional + 68);
  if (Subsystem != EfiBootServiceDriver) {
    Error = "subsystem " + std::to_string(Subsystem) + " is not an EFI boot service driver (11)";
    return false;
  }
  if ((Read16(File, Coff + 18) & RelocationsStripped) != 0) {
    Error = "the COFF header says the relocations were stripped, so the image cannot be moved";
    return false;
  }
  if (DirectorySize(File, Optional, Layout, ExportDirectoryIndex) != 0) {
    Error = "the export directory is not empty: an SMM driver exports nothing";
    return false;
  }
  if (DirectorySize(File, Optional, Layout, ImportDirectoryIndex) != 0) {
    Error = "the import directory is not empty: an SMM driver imports nothing";
    return false;
  }
  // An image that reaches the mapping step therefore has a relocation directory, even if it holds
  // nothing but padding.
  if (Layout.RelocationSize == 0) {
    Error = "no base relocation directory: the image cannot be moved from its preferred base " +
            Hex(Layout.ImageBase);
    return false;
  }
  return true;
}

// Fills Layout.Sections, already sized by the caller, while checking it. Sections must come in
// ascending address order, as each is compared with the end of the one before.
bool CheckSections(std::span<const uint8_t> File, size_t SectionTable, PeLayout& Layout,
                   std::string& Error) {
  // The headers count as the first occupied range: with SizeOfHeaders 0x400 this is 0x1000, the
  // lowest address the first section may have.
  uint64_t PreviousEnd = RoundUpToPage(Layout.SizeOfHeaders);
  for (size_t Index = 0; Index < Layout.Sections.size(); ++Index) {
    PeSection& Section = Layout.Sections[Index];
    const std::span<const uint8_t> Fields =
        File.subspan(SectionTable + Index * SectionHeaderSize, SectionHeaderSize);
    Section.Name = SectionName(Fields);
    Section.VirtualSize = Read32(Fields, 8);
    Section.VirtualAddress = Read32(Fields, 12);
    Section.RawDataSize = Read32(Fields, 16);
    Section.RawDataOffset = Read32(Fields, 20);
    Section.Characteristics = Read32(Fields, 36);
    const std::string Named = "section " + Section.Name;
    // A section without raw data has nothing to copy, so its file offset is not looked at.
    if (Section.RawDataSize != 0 &&
        !Fits(Section.RawDataOffset, Section.RawDataSize, File.size())) {
      Error = Named + " raw data lies outside the file";
      return false;
    }
    // Keeps the later copy and mprotect of the section inside the mapping, which is at least
    // SizeOfImage bytes long.
    if (!Fits(Section.VirtualAddress, MemorySizeOf(Section), Layout.SizeOfImage)) {
      Error = Named + " lies outside SizeOfImage";
      return false;
    }
    // Each section gets its own page protection, so it must start on a page of its own.
    if (Section.VirtualAddress % PageSize != 0) {
      Error = Named + " at RVA " + Hex(Section.VirtualAddress) + " is not page-aligned";
      return false;
    }
    if (Section.VirtualAddress < PreviousEnd) {
      Error = Named + " overlaps the headers or the section before it";
      return false;
    }
    // The trap reads the instructions it emulates; execute-only code would hide them.
    if ((Section.Characteristics & SectionMemoryExecute) != 0 &&
        (Section.Characteristics & SectionMemoryRead) == 0) {
      Error = Named + " is executable but not readable";
      return false;
    }
    const uint32_t WritableExecutable = SectionMemoryWrite | SectionMemoryExecute;
    // Compares with the whole mask, since either bit alone is allowed.
    if ((Section.Characteristics & WritableExecutable) == WritableExecutable) {
      Error = Named + " is both writable and executable";
      return false;
    }
    // A section at 0x1000 with 0x1234 bytes ends at 0x2234, so the next may start at 0x3000.
    // Rounding up keeps two sections with different protections off one page.
    PreviousEnd = RoundUpToPage(Section.VirtualAddress + MemorySizeOf(Section));
  }
  return true;
}

// Bounds are tested before the fields behind them are read, so the order of the checks matters. On
// failure Layout may be partly filled and must not be used.
bool ReadLayout(std::span<const uint8_t> File, PeLayout& Layout, std::string& Error) {
  if (File.size() < DosHeaderSize) {
    Error = "file of " + std::to_string(File.size()) + " bytes is too small for a DOS header";
    return false;
  }
  if (File[0] != 'M' || File[1] != 'Z') {
    Error = "missing DOS signature \"MZ\"";
    return false;
  }
  // The field's four bytes end at offset 64, exactly the DOS header size tested above.
  const uint32_t PeOffset = Read32(File, DosNewHeaderOffsetField);
  if (!Fits(PeOffset, PeSignatureSize, File.size())) {
    Error = "file ends before the PE header at offset " + Hex(PeOffset);
    return false;
  }
  if (std::memcmp(File.data() + PeOffset, "PE\0\0", PeSignatureSize) != 0) {
    Error = "missing PE signature";
    return false;
  }
  const size_t Coff = PeOffset + PeSignatureSize;
  if (!Fits(Coff, CoffHeaderSize, File.size())) {
    Error = "file ends inside the COFF header";
    return false;
  }
  const uint16_t Machine = Read16(File, Coff);
  if (Machine != MachineAmd64) {
    Error = "machine " + Hex(Machine) + " is not AMD64 (0x8664)";
    return false;
  }
  const uint16_t NumberOfSections = Read16(File, Coff + 2);
  const uint16_t SizeOfOptionalHeader = Read16(File, Coff + 16);
  const size_t Optional = Coff + CoffHeaderSize;
  if (!Fits(Optional, OptionalHeaderFixedSize, File.size())) {
    Error = "file ends inside the optional header";
    return false;
  }
  const uint16_t Magic = Read16(File, Optional);
  if (Magic != Pe32PlusMagic) {
    Error = "optional header magic " + Hex(Magic) + " is not PE32+ (0x20b)";
    return false;
  }
  const uint32_t NumberOfRvaAndSizes = Read32(File, Optional + 108);
  // Computed in 64 bits, so a count of 0x20000000 stays 4 GiB instead of wrapping to 0. The usual
  // 16 directories need 112 + 128 = 240 bytes.
  if (SizeOfOptionalHeader <
      OptionalHeaderFixedSize + uint64_t{NumberOfRvaAndSizes} * DataDirectorySize) {
    Error = "optional header size " + std::to_string(SizeOfOptionalHeader) + " cannot hold " +
            std::to_string(NumberOfRvaAndSizes) + " data directories";
    return false;
  }
  // The table starts where the header's stated size ends, which may be beyond the last directory.
  const size_t SectionTable = Optional + SizeOfOptionalHeader;
  if (NumberOfSections == 0) {
    Error = "image has no sections";
    return false;
  }
  // This also shows that the whole optional header, directories included, lies inside the file,
  // since the table comes after it.
  if (!Fits(SectionTable, size_t{NumberOfSections} * SectionHeaderSize, File.size())) {
    Error = "section table lies outside the file";
    return false;
  }

  // These offsets count from the start of the optional header and lie within the 112 bytes already
  // checked.
  Layout.EntryPointRva = Read32(File, Optional + 16);
  Layout.ImageBase = Read64(File, Optional + 24);
  Layout.SizeOfImage = Read32(File, Optional + 56);
  Layout.SizeOfHeaders = Read32(File, Optional + 60);
  if (Layout.SizeOfImage == 0 || Layout.SizeOfImage > MaximumSizeOfImage) {
    Error = "SizeOfImage " + Hex(Layout.SizeOfImage) + " is zero or above the 64 MiB limit";
    return false;
  }
  if (Layout.SizeOfHeaders > Layout.SizeOfImage) {
    Error = "SizeOfHeaders " + Hex(Layout.SizeOfHeaders) + " exceeds SizeOfImage";
    return false;
  }
  // LoadPeImage copies this many bytes from the start of the file, so both the file and the image
  // must hold them.
  if (Layout.SizeOfHeaders > File.size()) {
    Error = "SizeOfHeaders " + Hex(Layout.SizeOfHeaders) + " exceeds the file";
    return false;
  }
  Layout.NumberOfRvaAndSizes = NumberOfRvaAndSizes;
  // With five directories or fewer there is no relocation entry; the size stays 0 and
  // CheckDriverKind refuses the image.
  if (NumberOfRvaAndSizes > BaseRelocationDirectoryIndex) {
    const size_t Directory =
        Optional + OptionalHeaderFixedSize + BaseRelocationDirectoryIndex * DataDirectorySize;
    Layout.RelocationRva = Read32(File, Directory);
    Layout.RelocationSize = Read32(File, Directory + 4);
  }

  Layout.Sections.resize(NumberOfSections);
  if (!CheckSections(File, SectionTable, Layout, Error)) {
    return false;
  }
  const bool EntryInSection =
      std::any_of(Layout.Sections.begin(), Layout.Sections.end(), [&](const PeSection& Section) {
        // The lower bound is tested first, so the subtraction does not wrap. The size in memory
        // counts, not the raw size.
        return Layout.EntryPointRva >= Section.VirtualAddress &&
               Layout.EntryPointRva - Section.VirtualAddress < MemorySizeOf(Section);
      });
  if (!EntryInSection) {
    Error = "entry point RVA " + Hex(Layout.EntryPointRva) + " lies outside every section";
    return false;
  }
  if (Layout.RelocationSize != 0 &&
      !Fits(Layout.RelocationRva, Layout.RelocationSize, Layout.SizeOfImage)) {
    Error = "base relocation directory (RVA " + Hex(Layout.RelocationRva) + ", " +
            Hex(Layout.RelocationSize) + " bytes) lies outside the image";
    return false;
  }
  return CheckDriverKind(File, Coff, Optional, Layout, Error);
}

// Applies the DIR64 relocations for Delta. Walks a copy of the directory, so a relocation
// that patches the directory itself cannot change what is walked.
bool ApplyRelocations(uint8_t* Base, const PeLayout& Layout, uint64_t Delta, size_t& Applied,
                      std::string& Error) {
  // The directory is read from the mapped image, so the sections must have been copied before this
  // runs.
  const std::vector<uint8_t> Directory(Base + Layout.RelocationRva,
                                       Base + Layout.RelocationRva + Layout.RelocationSize);
  const std::span<const uint8_t> Blocks(Directory);
  size_t Offset = 0;
  while (Offset < Blocks.size()) {
    const std::string Where = "base relocation block at directory offset " + Hex(Offset);
    if (Blocks.size() - Offset < BaseRelocationBlockHeaderSize) {
      Error = Where + " is cut short by the end of the directory";
      return false;
    }
    const uint32_t PageRva = Read32(Blocks, Offset);
    const uint32_t SizeOfBlock = Read32(Blocks, Offset + 4);
    // A size of at least 8 makes the walk advance with each block, an even size leaves no half
    // entry, and the last test keeps the entries inside the copy. A block of 12 bytes holds two
    // entries.
    if (SizeOfBlock < BaseRelocationBlockHeaderSize || SizeOfBlock % 2 != 0 ||
        SizeOfBlock > Blocks.size() - Offset) {
      Error = Where + " has bad size " + Hex(SizeOfBlock);
      return false;
    }
    for (size_t Entry = Offset + BaseRelocationBlockHeaderSize; Entry < Offset + SizeOfBlock;
         Entry += 2) {
      // The top four bits are the type and the low twelve the offset in the page: 0xA010 in a
      // block for page 0x2000 is type 10, DIR64, at RVA 0x2010.
      const uint16_t Value = Read16(Blocks, Entry);
      const uint16_t Type = Value >> 12;
      const uint64_t Target = uint64_t{PageRva} + (Value & 0xFFFU);
      // ABSOLUTE entries are padding and patch nothing, so their target is not checked either.
      if (Type == RelocationAbsolute) {
        continue;
      }
      if (Type != RelocationDir64) {
        Error = "base relocation type " + std::to_string(Type) + " at RVA " + Hex(Target) +
                " is not DIR64 or ABSOLUTE";
        return false;
      }
      // All eight bytes of the pointer must fit, not just the first. Target is 64 bits wide, so a
      // page RVA near 4 GiB plus the offset does not wrap.
      if (!Fits(Target, sizeof(uint64_t), Layout.SizeOfImage)) {
        Error = "DIR64 relocation target RVA " + Hex(Target) + " lies outside the image";
        return false;
      }
      // Copied out and back because the target need not be aligned to eight bytes.
      uint64_t Pointer = 0;
      std::memcpy(&Pointer, Base + Target, sizeof(Pointer));
      Pointer += Delta;
      std::memcpy(Base + Target, &Pointer, sizeof(Pointer));
      ++Applied;
    }
    Offset += SizeOfBlock;
  }
  return true;
}

// Address must be page-aligned, as mprotect demands; the mapping's base and the section addresses
// are. A size of 0x1234 covers 0x2000 bytes, and size 0 succeeds without a call.
bool Protect(uint8_t* Address, uint64_t Size, int Protection, const std::string& What,
             std::string& Error) {
  if (Size != 0 && mprotect(Address, RoundUpToPage(Size), Protection) != 0) {
    Error = "cannot set the protection of " + What + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// The assignment begins with Release, so Base_ must already be null at this point.
LoadedImage::LoadedImage(LoadedImage&& Other) noexcept { *this = std::move(Other); }

// Gives up the mapping in the way it was obtained. Base_ becomes null at the end, so a second call
// does nothing and Contains answers false.
void LoadedImage::Release() {
  if (Base_ == nullptr) {
    return;
  }
  if (Placed_) {
    // Replaced, not unmapped: a hole in the reservation could be taken by another mapping.
    // Should that fail, at least nothing of the image stays reachable.
    if (mmap(Base_, MappingSize_, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
      mprotect(Base_, MappingSize_, PROT_NONE);
    }
  } else {
    munmap(Base_, MappingSize_);
  }
  Base_ = nullptr;
}

// Releases the present mapping before taking over the other one; without the self test, a move
// onto itself would drop the image. Placed_ has to travel with Base_, because Release chooses
// between replacing and unmapping by it.
LoadedImage& LoadedImage::operator=(LoadedImage&& Other) noexcept {
  if (this != &Other) {
    Release();
    Placed_ = std::exchange(Other.Placed_, false);
    Base_ = std::exchange(Other.Base_, nullptr);
    Size_ = std::exchange(Other.Size_, 0);
    MappingSize_ = std::exchange(Other.MappingSize_, 0);
    PreferredBase_ = std::exchange(Other.PreferredBase_, 0);
    EntryPointRva_ = std::exchange(Other.EntryPointRva_, 0);
    RelocationsApplied_ = std::exchange(Other.RelocationsApplied_, 0);
    FileSize_ = std::exchange(Other.FileSize_, 0);
    Sections_ = std::move(Other.Sections_);
    // A moved-from vector has unspecified contents, so it is emptied to match the zeroed fields.
    Other.Sections_.clear();
  }
  return *this;
}

LoadedImage::~LoadedImage() { Release(); }

// Bounded by SizeOfImage, not by the mapping: with a size of 0x5200, offset 0x5200 is outside
// although its page reaches 0x6000.
bool LoadedImage::Contains(const void* Address) const {
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  const auto Start = reinterpret_cast<uintptr_t>(Base_);
  return Base_ != nullptr && Value >= Start && Value - Start < Size_;
}

bool LoadedImage::IsCode(const void* Address) const {
  if (!Contains(Address)) {
    return false;
  }
  // Protection applies to whole pages, so the section range is widened to page bounds: a section
  // at 0x1000 with VirtualSize 0x1234 covers RVAs 0x1000 to 0x2FFF.
  constexpr uint64_t Page = 4096;
  const uint64_t Rva = RvaOf(Address);
  return std::any_of(Sections_.begin(), Sections_.end(), [&](const PeSection& Section) {
    const uint64_t Start = Section.VirtualAddress & ~(Page - 1);
    const uint64_t End =
        (uint64_t{Section.VirtualAddress} + Section.VirtualSize + Page - 1) & ~(Page - 1);
    return (Section.Characteristics & SectionMemoryExecute) != 0 && Rva >= Start && Rva < End;
  });
}

// Tests that no writable section covers the address's page, not that the page can be read, so it
// is also true for the headers and for gaps between sections.
bool LoadedImage::IsReadOnly(const void* Address) const {
  if (!Contains(Address)) {
    return false;
  }
  constexpr uint64_t Page = 4096;
  const uint64_t Rva = RvaOf(Address);
  return std::none_of(Sections_.begin(), Sections_.end(), [&](const PeSection& Section) {
    const uint64_t Start = Section.VirtualAddress & ~(Page - 1);
    const uint64_t End =
        (uint64_t{Section.VirtualAddress} + Section.VirtualSize + Page - 1) & ~(Page - 1);
    return (Section.Characteristics & SectionMemoryWrite) != 0 && Rva >= Start && Rva < End;
  });
}

// Does no range check: an address outside the image gives a meaningless, truncated difference.
// IsCode and IsReadOnly call Contains first.
uint32_t LoadedImage::RvaOf(const void* Address) const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address) -
                               reinterpret_cast<uintptr_t>(Base_));
}

// Without Placement the kernel picks the address; with it the image goes to exactly that base.
// Image owns the mapping from the moment Base_ is set, so the early returns after that release it
// through the destructor.
std::optional<LoadedImage> LoadPeImage(std::span<const uint8_t> File, std::string& Error,
                                       const ImagePlacement* Placement) {
  PeLayout Layout;
  if (!ReadLayout(File, Layout, Error)) {
    return std::nullopt;
  }

  LoadedImage Image;
  Image.MappingSize_ = RoundUpToPage(Layout.SizeOfImage);
  // Has to come before the mapping: MAP_FIXED replaces whatever lies in its range, so a larger
  // image would overwrite mappings beyond the reserved space.
  if (Placement != nullptr && Image.MappingSize_ > Placement->Capacity) {
    Error = "SizeOfImage " + Hex(Layout.SizeOfImage) + " does not fit the space reserved for it";
    return std::nullopt;
  }
  // An anonymous mapping starts zero-filled: the parts of the image that no section fills.
  void* Mapping = mmap(Placement != nullptr ? Placement->Base : nullptr, Image.MappingSize_,
                       PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | (Placement != nullptr ? MAP_FIXED : 0), -1, 0);
  Image.Placed_ = Placement != nullptr && Mapping != MAP_FAILED;
  if (Mapping == MAP_FAILED) {
    Error = "cannot map " + std::to_string(Image.MappingSize_) +
            " bytes for the image: " + std::strerror(errno);
    return std::nullopt;
  }
  Image.Base_ = static_cast<uint8_t*>(Mapping);
  Image.Size_ = Layout.SizeOfImage;
  Image.PreferredBase_ = Layout.ImageBase;
  Image.EntryPointRva_ = Layout.EntryPointRva;
  Image.FileSize_ = File.size();

  std::memcpy(Image.Base_, File.data(), Layout.SizeOfHeaders);
  for (const PeSection& Section : Layout.Sections) {
    // Raw data is often padded to the file alignment: with raw size 0x600 and virtual size 0x512,
    // 0x512 bytes are copied. When the virtual size is the larger, the rest keeps the mapping's
    // zeros.
    const uint64_t Copied = std::min<uint64_t>(Section.RawDataSize, MemorySizeOf(Section));
    if (Copied != 0) {
      std::memcpy(Image.Base_ + Section.VirtualAddress, File.data() + Section.RawDataOffset,
                  Copied);
    }
  }

  // Unsigned, so a base below the preferred one wraps, and adding the delta wraps back to the
  // right pointer. Mapped at 0x7F0000000000 with preferred base 0x180000000, the delta is
  // 0x7EFE80000000, and a pointer 0x180001010 becomes 0x7F0000001010.
  const uint64_t Delta = reinterpret_cast<uintptr_t>(Image.Base_) - Layout.ImageBase;
  if (Layout.RelocationSize != 0 &&
      !ApplyRelocations(Image.Base_, Layout, Delta, Image.RelocationsApplied_, Error)) {
    return std::nullopt;
  }

  // Nothing outside the headers and sections is accessible; no page is ever writable and
  // executable at once.
  if (!Protect(Image.Base_, Image.MappingSize_, PROT_NONE, "the image", Error) ||
      !Protect(Image.Base_, Layout.SizeOfHeaders, PROT_READ, "the headers", Error)) {
    return std::nullopt;
  }
  // Must follow the PROT_NONE pass, which would otherwise take these protections away again.
  // CheckSections keeps the sections off the header pages, so the headers stay read-only.
  for (const PeSection& Section : Layout.Sections) {
    if (!Protect(Image.Base_ + Section.VirtualAddress, MemorySizeOf(Section),
                 ProtectionOf(Section.Characteristics), "section " + Section.Name, Error)) {
      return std::nullopt;
    }
  }
  // Moved last, because the loop above still reads the list from Layout.
  Image.Sections_ = std::move(Layout.Sections);
  return Image;
}

// Returns exactly as many bytes as the file had when it was opened and checked. An empty file
// gives an empty vector, not an error; ReadLayout and LinkerMap::Parse refuse it with their own
// messages.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& Path, std::string& Error) {
  // The type is checked before the open: opening a FIFO for reading waits for a writer.
  struct stat Status {};
  if (stat(Path.c_str(), &Status) != 0) {
    Error = "cannot open " + Path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(Status.st_mode)) {
    Error = Path + " is not a regular file";
    return std::nullopt;
  }
  // O_NONBLOCK: should the path be swapped for a FIFO after the check, the open still returns.
  const int Descriptor = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Descriptor < 0) {
    Error = "cannot open " + Path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Asks about the file actually opened, which may differ from the one stat saw under the same
  // path. The size used below comes from this call.
  if (fstat(Descriptor, &Status) != 0 || !S_ISREG(Status.st_mode)) {
    Error = Path + " is not a regular file";
    close(Descriptor);
    return std::nullopt;
  }
  // Tested before the buffer is allocated; a file of exactly 64 MiB is still accepted.
  if (static_cast<uint64_t>(Status.st_size) > MaximumFileSize) {
    Error = Path + " is " + std::to_string(Status.st_size) + " bytes, above the 64 MiB limit";
    close(Descriptor);
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes(static_cast<size_t>(Status.st_size));
  size_t Done = 0;
  while (Done < Bytes.size()) {
    // read may return fewer bytes than asked for, so the loop goes on from Done. A signal that
    // interrupts it before any data arrives is simply retried.
    const ssize_t Count = read(Descriptor, Bytes.data() + Done, Bytes.size() - Done);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      // A count of 0 means the end came before the size fstat gave. The message is built before
      // close, which may change errno.
      Error = "cannot read " + Path + ": " + (Count < 0 ? std::strerror(errno) : "file shrank");
      close(Descriptor);
      return std::nullopt;
    }
    Done += static_cast<size_t>(Count);
  }
  close(Descriptor);
  return Bytes;
}

}  // namespace smmsim

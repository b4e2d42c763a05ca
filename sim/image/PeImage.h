// PE32+ loader of the simulator: checks an image file, maps it, applies its base relocations
// for the address it got and gives each section the protection its characteristics ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace smmsim {

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawDataOffset = 0;
  uint32_t RawDataSize = 0;
  uint32_t Characteristics = 0;
};

// Address space reserved for an image (in the simulated SMRAM): the loader maps the image at
// its start, and gives the pages back to the reservation, inaccessible, when it goes.
struct ImagePlacement {
  uint8_t* Base = nullptr;
  size_t Capacity = 0;
};

// A mapped, relocated image. Owns its mapping; move-only. A placed image must go before the
// reservation it lies in.
class LoadedImage {
 public:
  LoadedImage() = default;
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;
  LoadedImage(LoadedImage&& Other) noexcept;
  LoadedImage& operator=(LoadedImage&& Other) noexcept;
  ~LoadedImage();

  uint8_t* Base() const { return Base_; }
  size_t SizeOfImage() const { return Size_; }
  uint64_t PreferredBase() const { return PreferredBase_; }
  uint32_t EntryPointRva() const { return EntryPointRva_; }
  size_t RelocationsApplied() const { return RelocationsApplied_; }
  const std::vector<PeSection>& Sections() const { return Sections_; }
  size_t FileSize() const { return FileSize_; }

  // Address of Rva inside the mapping; Rva must be below SizeOfImage().
  void* AddressOf(uint32_t Rva) const { return Base_ + Rva; }
  bool Contains(const void* Address) const;
  // Whether Address lies on a page of an executable section: the image's code.
  bool IsCode(const void* Address) const;
  // Whether Address lies in the image but on no page of a writable section: its headers, code,
  // constant data, relocations, whatever the image may read but never write.
  bool IsReadOnly(const void* Address) const;
  // The RVA of an address inside the mapping.
  uint32_t RvaOf(const void* Address) const;

 private:
  friend std::optional<LoadedImage> LoadPeImage(std::span<const uint8_t> File, std::string& Error,
                                                const ImagePlacement* Placement);
  void Release();
  uint8_t* Base_ = nullptr;
  bool Placed_ = false;
  size_t Size_ = 0;
  size_t MappingSize_ = 0;
  uint64_t PreferredBase_ = 0;
  uint32_t EntryPointRva_ = 0;
  size_t RelocationsApplied_ = 0;
  size_t FileSize_ = 0;
  std::vector<PeSection> Sections_;
};

// Checks, maps and relocates File, at Placement when one is given. On any fault returns
// nothing and sets Error to one line naming the fault (for example "section .text raw data
// lies outside the file").
std::optional<LoadedImage> LoadPeImage(std::span<const uint8_t> File, std::string& Error,
                                       const ImagePlacement* Placement = nullptr);

// A byte of a name read from a file (a section name, a symbol of the map) as it is printed:
// a visible ASCII character stays, anything else becomes '?', so no control byte reaches
// the terminal and a message stays one line.
inline char PrintableNameByte(uint8_t Byte) {
  return Byte >= 0x21 && Byte < 0x7F ? static_cast<char>(Byte) : '?';
}

// Reads a whole file; on failure returns nothing and sets Error naming the file and the reason.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& Path, std::string& Error);

}  // namespace smmsim

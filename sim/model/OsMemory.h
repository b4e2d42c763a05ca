// The memory of the system an SMI interrupted, as the simulator lays it out: one range at a
// fixed address, outside SMRAM, where communicate buffers lie and where handlers serve the
// system through buffers it names. Both engines map it in place, readable and writable but
// never executable, and report every access image code makes to it (SimFirmware::NoteOsAccess),
// so the report can list each one as "os+0x...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace smmsim {

inline constexpr uint64_t DefaultOsMemoryBase = 0x10000000;
inline constexpr size_t DefaultOsMemorySize = 0x100000;
// The largest OS memory the simulator lays out.
inline constexpr size_t OsMemorySizeLimit = size_t{256} * 1024 * 1024;

struct OsMemoryConfig {
  uint64_t Base = DefaultOsMemoryBase;
  size_t Size = DefaultOsMemorySize;
};

// An access of image code to OS memory, as an engine saw it.
struct OsAccess {
  uint64_t Rip = 0;      // the instruction
  uint64_t Address = 0;  // the first byte touched
  size_t Size = 0;       // bytes, when the engine knows them (0: unknown)
  bool Write = false;
};

// The mapping, owned: at Config.Base exactly, zero-filled, or nothing.
class OsMemory {
 public:
  OsMemory() = default;
  OsMemory(const OsMemory&) = delete;
  OsMemory& operator=(const OsMemory&) = delete;
  ~OsMemory();

  // Maps it; false with Error naming why (a base or size that is not page-aligned, a range
  // this process already uses, a size past OsMemorySizeLimit).
  bool Map(const OsMemoryConfig& Config, std::string& Error);
  uint8_t* Base() const { return Base_; }
  size_t Size() const { return Size_; }
  // True when [Address, Address + Length) lies inside it.
  bool Holds(uint64_t Address, size_t Length) const;

 private:
  uint8_t* Base_ = nullptr;
  size_t Size_ = 0;
};

}  // namespace smmsim

/*
 * Maps one private, zero-filled range at a fixed address and answers whether an access lies inside
 * it. Map must succeed before Holds can be true, and the destructor unmaps what Map recorded in
 * Base_ and Size_.
 */
#include "sim/model/OsMemory.h"

#include <sys/mman.h>

#include <bit>

#include "sim/rules/Violation.h"

namespace smmsim {

namespace {
constexpr uint64_t PageSize = 4096;
}  // namespace

OsMemory::~OsMemory() {
  if (Base_ != nullptr) {
    munmap(Base_, Size_);
  }
}

bool OsMemory::Map(const OsMemoryConfig& Config, std::string& Error) {
  if (Config.Base % PageSize != 0 || Config.Size % PageSize != 0 || Config.Size == 0) {
    Error = "OS memory must start and end on a 4 KiB page";
    return false;
  }
  if (Config.Size > OsMemorySizeLimit || Config.Base + Config.Size < Config.Base) {
    Error = "OS memory is larger than 256 MiB";
    return false;
  }
  void* const Wanted = std::bit_cast<void*>(Config.Base);
  void* Mapping = mmap(Wanted, Config.Size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Mapping != Wanted) {
    if (Mapping != MAP_FAILED) {
      munmap(Mapping, Config.Size);  // a kernel that took the address as a hint
    }
    Error = "OS memory cannot lie at " + HexText(Config.Base) + ": the range is in use";
    return false;
  }
  Base_ = static_cast<uint8_t*>(Mapping);
  Size_ = Config.Size;
  return true;
}

bool OsMemory::Holds(uint64_t Address, size_t Length) const {
  const auto Start = std::bit_cast<uint64_t>(Base_);
  // Each subtraction is guarded by the test before it, so no sum of address and length can wrap.
  // With Size_ 0x100000, 0x10 bytes at offset 0xFFFF0 fit and 0x11 do not.
  return Base_ != nullptr && Address >= Start && Address - Start <= Size_ &&
         Length <= Size_ - (Address - Start);
}

}  // namespace smmsim

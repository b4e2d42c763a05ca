#include "sim/model/ServiceStack.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

// SmmSimServiceSlotCount entries of 16 bytes; each calls its target on the service stack.
constexpr size_t SmmSimServiceSlotCount = 64;
constexpr size_t SmmSimServiceSlotStride = 16;
// The services that take a fifth argument, ended by a 0 entry (ServiceStack.S walks it).
constexpr size_t SmmSimFiveArgumentCapacity = 16;

extern "C" {
__attribute__((visibility("hidden"))) uint64_t SmmSimServiceTargets[SmmSimServiceSlotCount];
__attribute__((visibility("hidden")))
uint64_t SmmSimFiveArgumentServices[SmmSimFiveArgumentCapacity];
__attribute__((visibility("hidden"))) uint64_t SmmSimServiceStackBase;
__attribute__((visibility("hidden"))) uint64_t SmmSimServiceStackTop;
__attribute__((visibility("hidden"))) uint64_t SmmSimServiceCallerRsp;
uint64_t SmmSimHostFsBase;
__attribute__((visibility("hidden"))) extern const uint8_t SmmSimServiceSlots[];
}

namespace smmsim {

namespace {

constexpr size_t PageSize = 4096;
// As deep as the sanitizer build's frames need, with an inaccessible page below.
constexpr size_t ServiceStackSize = size_t{512} * 1024;

void EnsureServiceStack() {
  if (SmmSimServiceStackTop != 0) {
    return;
  }
  void* Mapping = mmap(nullptr, ServiceStackSize + PageSize, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Mapping == MAP_FAILED || mprotect(static_cast<uint8_t*>(Mapping) + PageSize, ServiceStackSize,
                                        PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "smmsim: cannot map the firmware services' stack\n");
    std::exit(1);
  }
  SmmSimServiceStackBase = reinterpret_cast<uintptr_t>(Mapping) + PageSize;
  SmmSimServiceStackTop = SmmSimServiceStackBase + ServiceStackSize;
}

}  // namespace

std::pair<const void*, size_t> ServiceEntryRange() {
  return {SmmSimServiceSlots, SmmSimServiceSlotCount * SmmSimServiceSlotStride};
}

const void* ServiceOnOwnStack(const void* Service) {
  EnsureServiceStack();
  const auto Target = reinterpret_cast<uintptr_t>(Service);
  for (size_t Slot = 0; Slot < SmmSimServiceSlotCount; ++Slot) {
    if (SmmSimServiceTargets[Slot] == 0) {
      SmmSimServiceTargets[Slot] = Target;
    }
    if (SmmSimServiceTargets[Slot] == Target) {
      return SmmSimServiceSlots + Slot * SmmSimServiceSlotStride;
    }
  }
  std::fprintf(stderr, "smmsim: more than %zu firmware services\n", SmmSimServiceSlotCount);
  std::abort();
}

uint64_t ServiceCallerRsp() { return SmmSimServiceCallerRsp; }

void TakesFiveArguments(const void* Service) {
  const auto Target = reinterpret_cast<uintptr_t>(Service);
  // The last entry stays 0: it ends the list.
  for (size_t Index = 0; Index + 1 < SmmSimFiveArgumentCapacity; ++Index) {
    if (SmmSimFiveArgumentServices[Index] == 0) {
      SmmSimFiveArgumentServices[Index] = Target;
    }
    if (SmmSimFiveArgumentServices[Index] == Target) {
      return;
    }
  }
  std::fprintf(stderr, "smmsim: more than %zu firmware services with five arguments\n",
               SmmSimFiveArgumentCapacity - 1);
  std::abort();
}

}  // namespace smmsim

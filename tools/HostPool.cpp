#include "tools/HostPool.h"

#include <cstdlib>

#include "driver/ServiceTables.h"
#include "firmware/SmmSystemTable.h"

namespace hostpool {

namespace {

HostPoolCounts Current;
size_t AllocationsUntilFailure = 0;

EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  (void)PoolType;
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (AllocationsUntilFailure != 0 && --AllocationsUntilFailure == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // malloc(0) may give null; the pool gives a real buffer for every size.
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ++Current.Allocations;
  Current.BytesAllocated += Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostFreePool(VOID* Buffer) {
  if (Buffer != nullptr) {
    ++Current.Releases;
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_SMM_SYSTEM_TABLE2 HostSmst = [] {
  EFI_SMM_SYSTEM_TABLE2 Table{};
  Table.SmmAllocatePool = HostAllocatePool;
  Table.SmmFreePool = HostFreePool;
  return Table;
}();

// One range over the whole address space: every buffer is the pool's.
EFI_SMRAM_DESCRIPTOR EverywhereRange = {0, 0, ~UINT64{0}, 0};

}  // namespace

void InstallHostPool() {
  ServiceTables.Smst = &HostSmst;
  ServiceTables.SmramRanges = &EverywhereRange;
  ServiceTables.SmramRangeCount = 1;
}

HostPoolCounts Counts() { return Current; }

void ResetCounts() { Current = {}; }

void FailAllocation(size_t Nth) { AllocationsUntilFailure = Nth; }

}  // namespace hostpool

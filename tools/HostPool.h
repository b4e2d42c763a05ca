// A stand-in for the firmware's SMM pool on the host: minimal firmware tables whose pool
// allocates with malloc and releases with free, so the host library's codec runs in a plain
// process (no simulator, no signal trap, no root). Host builds only; never in the image.
#pragma once

#include <cstddef>

namespace hostpool {

// Points the library's service tables at the host pool; every address then counts as pool
// memory, so ReleasePool hands every buffer to free. Calling it again changes nothing.
void InstallHostPool();

struct HostPoolCounts {
  size_t Allocations = 0;  // successful allocations
  size_t Releases = 0;
  size_t BytesAllocated = 0;  // the sum of the sizes asked for
  size_t Live() const { return Allocations - Releases; }
};

HostPoolCounts Counts();
void ResetCounts();

// The Nth allocation from now (1: the next one) fails, once; 0 cancels.
void FailAllocation(size_t Nth);

}  // namespace hostpool

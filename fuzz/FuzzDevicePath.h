// What the device-path fuzz targets share: the host pool, checked empty after every input.
#pragma once

#include "fuzz/FuzzText.h"
#include "tools/HostPool.h"

namespace fuzzdevicepath {

// Installs the host pool and makes the Nth allocation of this input fail (0: none).
inline void StartInput(size_t FailingAllocation) {
  hostpool::InstallHostPool();
  hostpool::ResetCounts();
  hostpool::FailAllocation(FailingAllocation);
}

inline void FinishInput() {
  hostpool::FailAllocation(0);
  fuzztext::Require(hostpool::Counts().Live() == 0, "every pool buffer is released");
}

}  // namespace fuzzdevicepath

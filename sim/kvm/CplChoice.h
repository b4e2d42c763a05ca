// The CPL the kvm engine runs the image at, as `smmsim --cpl` chooses it.
#pragma once

#include <cstdint>

#include "sim/kvm/KvmEngine.h"
#include "sim/run/ScenarioRunner.h"

namespace smmsim::kvm {

enum class CplOption : uint8_t { Auto, Zero, Three };

// Auto: runs the image's entry at CPL 0 in a child process (a VM and a firmware of its own,
// its report discarded, at most half a second) and takes CPL 0 unless it ends at a fault of
// the guest (an instruction the kernel cannot run at CPL 0): then CPL 3, with the child's
// first line of fault as the reason. Call it before this
// process holds a VM: it forks.
CplChoice ChooseCpl(CplOption Option, const RunRequest& Request);

}  // namespace smmsim::kvm

// The CPL the kvm engine runs the image at, as `smmsim --cpl` chooses it.
#pragma once

#include <cstdint>

#include "sim/kvm/KvmEngine.h"
#include "sim/run/ScenarioRunner.h"

namespace smmsim::kvm {

enum class CplOption : uint8_t { Auto, Zero, Three };

// Auto: CPL 3, the level at which nothing the image runs can reach the guest's own tables;
// CPL 0 only when asked (there a hostile image can replace them and hide what it breaks).
CplChoice ChooseCpl(CplOption Option, const RunRequest& Request);

}  // namespace smmsim::kvm

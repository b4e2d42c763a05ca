#include "sim/kvm/CplChoice.h"

namespace smmsim::kvm {

// Auto is CPL 3: at CPL 0 the image is the guest's supervisor and can load tables of its own
// (an IDT that catches its faults, a forged exception frame), so only CPL 3 keeps a verdict no
// image can forge. CPL 0 runs when asked.
CplChoice ChooseCpl(CplOption Option, const RunRequest& /*Request*/) {
  if (Option == CplOption::Zero) {
    return CplChoice{false, ""};
  }
  if (Option == CplOption::Three) {
    return CplChoice{true, "as --cpl 3 asks"};
  }
  return CplChoice{
      true, "the level at which it cannot load tables of its own (--cpl 0 runs it at CPL 0)"};
}

}  // namespace smmsim::kvm

// What both engines do before a call starts: a routine outside every loaded image (a service's
// stub, memory the simulator laid out) is never run. Its first fetch is the code rule's break,
// reported without executing it: a stub would otherwise run a service on arguments the
// dispatcher chose. A routine in an image's data faults on its fetch as any such fetch does.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/image/PeImage.h"
#include "sim/rules/Violation.h"

namespace smmsim {

inline std::optional<ImageCallOutcome> RefuseOutsideCode(
    const std::vector<const LoadedImage*>& Images, const void* Routine) {
  for (const LoadedImage* Image : Images) {
    if (Image != nullptr && Image->Contains(Routine)) {
      return std::nullopt;
    }
  }
  Violation Found;
  Found.Rule = IsolationRule::Code;
  Found.Kind = ViolationKind::ExecuteOutside;
  Found.Address = std::bit_cast<uint64_t>(Routine);
  ImageCallOutcome Refused;
  Refused.Stopped = true;
  Refused.Violations.push_back(Found);
  return Refused;
}

}  // namespace smmsim

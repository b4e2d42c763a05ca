// The one address range of the process that image code is loaded into, reserved once and
// reused by every simulated firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace smmsim {

// As large as the largest image the loader accepts, at an address far from where programs and
// libraries are mapped, and within one 4 GiB block.
std::pair<uint8_t*, size_t> ImageSpaceReservation();

}  // namespace smmsim

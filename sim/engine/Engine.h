// The engine interface: how image code is called. An engine runs the image in an address
// space of its own (sim/process/, a supervised child; sim/kvm/, a KVM guest) and reaches the
// firmware model through service stubs; the run (sim/run/) talks to it only through this.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "sim/image/PeImage.h"
#include "sim/rules/Violation.h"

namespace smmsim {

class SimFirmware;

// What differs between the ways of running image code.
class ImageEngine {
 public:
  virtual ~ImageEngine() = default;
  // Called once the image is loaded and the firmware knows where it lies, before any call.
  virtual void Prepare(const LoadedImage& Image, SimFirmware& Firmware,
                       std::chrono::milliseconds Timeout) = 0;
  // Calls Routine (Microsoft x64) with up to four arguments: the entry point, or a handler
  // the firmware dispatches an SMI to.
  virtual ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                const ImageCallOptions& Options) = 0;
  // How the report names addresses, for an engine that reports faults itself.
  virtual void NameAddresses(const AddressNamer& /*Name*/) {}
  // What the report's first line says after "engine: ".
  virtual std::string Description() const = 0;
};

}  // namespace smmsim

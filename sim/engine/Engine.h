// The engine interface: how image code is called. An engine runs the image in an address
// space of its own (sim/process/, a supervised child; sim/kvm/, a KVM guest) and reaches the
// firmware model through service stubs; the run (sim/run/) talks to it only through this.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "sim/image/PeImage.h"
#include "sim/rules/Violation.h"

namespace smmsim {

class SimFirmware;

// What differs between the ways of running image code.
class ImageEngine {
 public:
  virtual ~ImageEngine() = default;
  // Called once the images are loaded into SMRAM, in the order their entries run, and the
  // firmware knows where they lie, before any call. Every image's code and data is the
  // image's: a handler of one may call into and touch another, as in one SMRAM.
  virtual void Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
                       std::chrono::milliseconds Timeout) = 0;
  void Prepare(const LoadedImage& Image, SimFirmware& Firmware, std::chrono::milliseconds Timeout) {
    const LoadedImage* const One[] = {&Image};
    Prepare(One, Firmware, Timeout);
  }
  // Calls Routine (Microsoft x64) with up to four arguments: an entry point, or a handler
  // the firmware dispatches an SMI to. A service the image called may call again (a notify
  // inside the install, a procedure SmmStartupThisAp runs, the handlers SmiManage reaches):
  // the nested call runs on the image's stack below the caller's frame, under its own
  // Options, and the outer call goes on where it stopped once it returns.
  virtual ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                const ImageCallOptions& Options) = 0;
  // How the report names addresses, for an engine that reports faults itself.
  virtual void NameAddresses(const AddressNamer& /*Name*/) {}
  // What the report's first line says after "engine: ".
  virtual std::string Description() const = 0;
};

}  // namespace smmsim

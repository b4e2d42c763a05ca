// The engine `smmsim --engine auto` runs: the kvm engine when this machine can run its guest,
// the process engine otherwise. It chooses once the image has loaded, so an image the loader
// refuses costs no VM. Also the choice of the CPL the kvm engine runs the image at.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/ScenarioRunner.h"
#include "sim/kvm/KvmEngine.h"

namespace smmsim::kvm {

enum class CplOption : uint8_t { Auto, Zero, Three };

// Auto: runs the image's entry at CPL 0 in a child process (a VM and a firmware of its own,
// its report discarded) and takes CPL 0 when the entry ends there as it would anywhere: not
// at a fault of the guest (an instruction the kernel cannot run at CPL 0) or the watchdog.
// Otherwise CPL 3, with the child's first line of fault as the reason.
CplChoice ChooseCpl(CplOption Option, const RunRequest& Request);

class AutoEngine final : public ImageEngine {
 public:
  explicit AutoEngine(std::optional<CplChoice> Cpl = std::nullopt) : Cpl_(std::move(Cpl)) {}
  void Prepare(const LoadedImage& Image, SimFirmware& Firmware,
               std::chrono::milliseconds Timeout) override;
  ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                        const ImageCallOptions& Options) override;
  void NameAddresses(const AddressNamer& Name) override;
  std::string Description() const override;

 private:
  std::optional<CplChoice> Cpl_;
  std::unique_ptr<KvmEngine> Kvm_;
  std::optional<ProcessEngine> Process_;
};

}  // namespace smmsim::kvm

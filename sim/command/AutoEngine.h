// The engine `smmsim --engine auto` runs: the kvm engine when this machine can run its guest,
// the process engine otherwise. It chooses once the image has loaded, so an image the loader
// refuses costs no VM.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sim/kvm/KvmEngine.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ScenarioRunner.h"

namespace smmsim {

class AutoEngine final : public ImageEngine {
 public:
  // Cpl: where the kvm engine runs the image (see kvm::ChooseCpl); none for its default.
  explicit AutoEngine(std::optional<kvm::CplChoice> Cpl = std::nullopt) : Cpl_(std::move(Cpl)) {}
  using ImageEngine::Prepare;
  void Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
               std::chrono::milliseconds Timeout) override;
  ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                        const ImageCallOptions& Options) override;
  void NameAddresses(const AddressNamer& Name) override;
  std::string Description() const override;

 private:
  std::optional<kvm::CplChoice> Cpl_;
  std::unique_ptr<kvm::KvmEngine> Kvm_;
  std::unique_ptr<process::ProcessEngine> Process_;
};

}  // namespace smmsim

/*
 * Forwards every call to one of two engines: KVM when its guest can be created, the process engine
 * otherwise. Prepare has to come first, because it makes that choice and the other methods use
 * Process_ unchecked whenever Kvm_ is null.
 */
#include "sim/command/AutoEngine.h"

namespace smmsim {

void AutoEngine::Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
                         std::chrono::milliseconds Timeout) {
  std::string Why;
  Kvm_ = kvm::KvmEngine::Create(Why);
  if (Kvm_ != nullptr) {
    // The level is handed over before Kvm_->Prepare; with none given, RunAt is skipped and the
    // engine's default stands.
    if (Cpl_.has_value()) {
      Kvm_->RunAt(*Cpl_);
    }
    Kvm_->Prepare(Images, Firmware, Timeout);
    return;
  }
  Process_ = std::make_unique<process::ProcessEngine>("process (no KVM here: " + Why + ")");
  Process_->Prepare(Images, Firmware, Timeout);
}

ImageCallOutcome AutoEngine::Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                  const ImageCallOptions& Options) {
  if (Kvm_ != nullptr) {
    return Kvm_->Call(Routine, Arguments, Options);
  }
  return Process_->Call(Routine, Arguments, Options);
}

void AutoEngine::NameAddresses(const AddressNamer& Name) {
  if (Kvm_ != nullptr) {
    Kvm_->NameAddresses(Name);
  } else {
    Process_->NameAddresses(Name);
  }
}

std::string AutoEngine::Description() const {
  return Kvm_ != nullptr ? Kvm_->Description() : Process_->Description();
}

}  // namespace smmsim

// One communicate call per engine: the header and message written into OS memory and the
// handler of CommunicateEcho.efi (the example image, built beside the real one) reached through
// SmiManage's walk, with an empty message (no access of OS memory) and with a 16-byte one
// (the handler reads and writes each byte once: 32 accesses, each one the engine notes). The
// entry runs once per firmware, outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/kvm/KvmEngine.h"
#include "sim/model/Communicate.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"

namespace {

enum class On : uint8_t { Process, KvmCpl0, KvmCpl3 };

void CommunicateOn(benchmark::State& State, On Where, size_t MessageLength) {
  std::string Path = SMMPOSTCODE_TEST_IMAGE;
  Path.replace(Path.rfind('/') + 1, std::string::npos, "CommunicateEcho.efi");
  std::string Error;
  std::unique_ptr<smmsim::ImageEngine> Engine;
  if (Where != On::Process) {
    std::unique_ptr<smmsim::kvm::KvmEngine> Kvm = smmsim::kvm::KvmEngine::Create(Error);
    if (Kvm == nullptr) {
      State.SkipWithError(("no KVM here: " + Error).c_str());
      return;
    }
    Kvm->RunAt(smmsim::kvm::CplChoice{Where == On::KvmCpl3, "as the benchmark asks"});
    Engine = std::move(Kvm);
  } else {
    Engine = std::make_unique<smmsim::process::ProcessEngine>();
  }
  smmsim::SimFirmware Firmware;
  const std::optional<smmsim::LoadedImage> Image =
      smmsim::LoadImageFile(Path, Error, &Firmware.ImageSpace());
  if (!Image.has_value()) {
    State.SkipWithError(Error.c_str());
    return;
  }
  Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
  Firmware.SetImageCaller([&Engine](const void* Routine, std::array<uint64_t, 4> Arguments,
                                    const smmsim::ImageCallOptions& Options) {
    return Engine->Call(Routine, Arguments, Options);
  });
  Engine->Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
  const smmsim::ImageCallOutcome Entry =
      Engine->Call(Image->AddressOf(Image->EntryPointRva()),
                   {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                    reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                   smmsim::ImageCallOptions{});
  if (Entry.Result != EFI_SUCCESS) {
    State.SkipWithError("the entry failed");
    return;
  }
  const EFI_GUID Type = *smmsim::ParseRegistryGuid("7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24");
  const std::vector<uint8_t> Message(MessageLength, 0x5A);
  // The run must be the sound one it stands for: the handler reached, nothing broken.
  const smmsim::CommunicateResult First = Firmware.Communicate(Type, Message);
  if (First.Status != EFI_SUCCESS || First.Smi.Runs.size() != 1 ||
      !First.Smi.Runs[0].Call.Violations.empty()) {
    State.SkipWithError("the communicate call did not reach the handler cleanly");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Firmware.Communicate(Type, Message));
  }
}

void ProcessEngineEmptyMessage(benchmark::State& State) { CommunicateOn(State, On::Process, 0); }
void ProcessEngine16ByteMessage(benchmark::State& State) { CommunicateOn(State, On::Process, 16); }
void KvmEngineEmptyMessageAtCpl0(benchmark::State& State) { CommunicateOn(State, On::KvmCpl0, 0); }
void KvmEngine16ByteMessageAtCpl0(benchmark::State& State) {
  CommunicateOn(State, On::KvmCpl0, 16);
}
void KvmEngineEmptyMessageAtCpl3(benchmark::State& State) { CommunicateOn(State, On::KvmCpl3, 0); }
void KvmEngine16ByteMessageAtCpl3(benchmark::State& State) {
  CommunicateOn(State, On::KvmCpl3, 16);
}

BENCHMARK(ProcessEngineEmptyMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessEngine16ByteMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngineEmptyMessageAtCpl0)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngine16ByteMessageAtCpl0)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngineEmptyMessageAtCpl3)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngine16ByteMessageAtCpl3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

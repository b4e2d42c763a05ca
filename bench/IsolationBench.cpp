// The cost of the isolation checks: the default scenario's six SMIs dispatched to the built
// image by the process engine with the rules on and off, in the same run. The entry runs once
// per firmware, outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"

namespace {

void DefaultScenario(benchmark::State& State, bool Isolation) {
  smmsim::SimConfig Config;
  Config.Isolation = Isolation;
  smmsim::SimFirmware Firmware(Config);
  std::string Error;
  const std::optional<smmsim::LoadedImage> Image =
      smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error, &Firmware.ImageSpace());
  if (!Image.has_value()) {
    State.SkipWithError(Error.c_str());
    return;
  }
  smmsim::process::ProcessEngine Engine;
  Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
  Engine.Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
  Firmware.SetImageCaller([&Engine](const void* Routine, std::array<uint64_t, 4> Arguments,
                                    const smmsim::ImageCallOptions& Options) {
    return Engine.Call(Routine, Arguments, Options);
  });
  if (Engine
          .Call(Image->AddressOf(Image->EntryPointRva()),
                {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                 reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                {})
          .Result != EFI_SUCCESS) {
    State.SkipWithError("the entry failed");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(0xBF));
    benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(0x42));
    benchmark::DoNotOptimize(Firmware.RaiseAuxiliaryEvent());
    benchmark::DoNotOptimize(Firmware.RaiseSleepState(SxS3, SxEntry));
    benchmark::DoNotOptimize(Firmware.RaiseSleepState(SxS4, SxEntry));
    benchmark::DoNotOptimize(Firmware.RaiseRootSmi());
  }
}

void IsolationOn(benchmark::State& State) { DefaultScenario(State, true); }
void IsolationOff(benchmark::State& State) { DefaultScenario(State, false); }

BENCHMARK(IsolationOn);
BENCHMARK(IsolationOff);

}  // namespace

BENCHMARK_MAIN();

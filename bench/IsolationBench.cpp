// The cost of the isolation checks: the default scenario's six SMIs dispatched to the built
// image with the rules on and off, in the same run. The entry runs once per firmware, outside
// the timing.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "sim/ImageRunner.h"
#include "sim/SimFirmware.h"

namespace {

void DefaultScenario(benchmark::State& State, bool Isolation) {
  smmsim::SimConfig Config;
  Config.Isolation = Isolation;
  smmsim::SimFirmware Firmware(Config);
  std::string Error;
  const std::optional<smmsim::LoadedImage> Image =
      smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error);
  if (!Image.has_value() || smmsim::RunImageEntryPoint(*Image, Firmware) != EFI_SUCCESS) {
    State.SkipWithError(Error.empty() ? "the entry failed" : Error.c_str());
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

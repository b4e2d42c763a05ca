// What an access of image code to OS memory costs each engine: one SMI whose handler (of the
// engine probe, EngineProbe.efi) loads one quadword of OS memory (a plain MOV, which the engine
// carries out itself), increments one in place (an instruction the engine steps on the page
// opened for it), beside the same handler loading one of SMRAM, and copying 4 KiB of OS memory
// with one string move. Each engine sees every OS access, so the cost over the SMRAM load is
// the cost of one access.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/image/LinkerMap.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"

namespace {

enum class On : uint8_t { Process, KvmCpl0, KvmCpl3 };
// The probe's routines (its ProbeAction numbers).
enum class Work : uint64_t { Load = 0, Increment = 2, Copy = 3 };
enum class Where : uint8_t { Os, Smram };

std::string ProbePath(const char* Suffix) {
  std::string Path = SMMPOSTCODE_TEST_IMAGE;
  return Path.replace(Path.rfind('/') + 1, std::string::npos, std::string("EngineProbe") + Suffix);
}

void ProbeOn(benchmark::State& State, On Engine, Work What, Where Memory) {
  std::string Error;
  std::unique_ptr<smmsim::ImageEngine> Runner;
  if (Engine != On::Process) {
    std::unique_ptr<smmsim::kvm::KvmEngine> Kvm = smmsim::kvm::KvmEngine::Create(Error);
    if (Kvm == nullptr) {
      State.SkipWithError(("no KVM here: " + Error).c_str());
      return;
    }
    Kvm->RunAt(smmsim::kvm::CplChoice{Engine == On::KvmCpl3, "as the benchmark asks"});
    Runner = std::move(Kvm);
  } else {
    Runner = std::make_unique<smmsim::process::ProcessEngine>();
  }
  smmsim::SimFirmware Firmware;
  const std::optional<smmsim::LoadedImage> Image =
      smmsim::LoadImageFile(ProbePath(".efi"), Error, &Firmware.ImageSpace());
  const std::optional<smmsim::LinkerMap> Map = smmsim::LinkerMap::Load(ProbePath(".map"), Error);
  if (!Image.has_value() || !Map.has_value()) {
    State.SkipWithError(Error.c_str());
    return;
  }
  Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
  Firmware.SetImageCaller([&Runner](const void* Routine, std::array<uint64_t, 4> Arguments,
                                    const smmsim::ImageCallOptions& Options) {
    return Runner->Call(Routine, Arguments, Options);
  });
  Runner->Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
  const smmsim::ImageCallOutcome Entry =
      Runner->Call(Image->AddressOf(Image->EntryPointRva()),
                   {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                    reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                   smmsim::ImageCallOptions{});
  const auto Symbol = [&](const char* Name) {
    return std::bit_cast<uint64_t*>(Image->AddressOf(Map->FindRva(Name).value_or(0)));
  };
  if (Entry.Result != EFI_SUCCESS) {
    State.SkipWithError("the probe's entry failed");
    return;
  }
  const auto Os = reinterpret_cast<uintptr_t>(Firmware.Os().Base());
  *Symbol("ProbeAction") = static_cast<uint64_t>(What);
  const std::array<uint64_t, 3> Arguments =
      What == Work::Load
          ? std::array<uint64_t, 3>{Memory == Where::Os
                                        ? Os + 0x10
                                        : std::bit_cast<uint64_t>(Symbol("ProbeConstant")),
                                    0, 0}
          : std::array<uint64_t, 3>{Os + 0x1000, Os + 0x3000, 4096};
  std::memcpy(Symbol("ProbeArguments"), Arguments.data(), sizeof(Arguments));
  for (auto _ : State) {
    benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(1));
  }
}

void ProcessOsLoad(benchmark::State& State) { ProbeOn(State, On::Process, Work::Load, Where::Os); }
void ProcessSmramLoad(benchmark::State& State) {
  ProbeOn(State, On::Process, Work::Load, Where::Smram);
}
void ProcessOsIncrement(benchmark::State& State) {
  ProbeOn(State, On::Process, Work::Increment, Where::Os);
}
void KvmCpl3OsIncrement(benchmark::State& State) {
  ProbeOn(State, On::KvmCpl3, Work::Increment, Where::Os);
}
void KvmCpl0OsIncrement(benchmark::State& State) {
  ProbeOn(State, On::KvmCpl0, Work::Increment, Where::Os);
}
void ProcessOsCopy4KiB(benchmark::State& State) {
  ProbeOn(State, On::Process, Work::Copy, Where::Os);
}
void KvmCpl3OsLoad(benchmark::State& State) { ProbeOn(State, On::KvmCpl3, Work::Load, Where::Os); }
void KvmCpl3SmramLoad(benchmark::State& State) {
  ProbeOn(State, On::KvmCpl3, Work::Load, Where::Smram);
}
void KvmCpl3OsCopy4KiB(benchmark::State& State) {
  ProbeOn(State, On::KvmCpl3, Work::Copy, Where::Os);
}
void KvmCpl0OsLoad(benchmark::State& State) { ProbeOn(State, On::KvmCpl0, Work::Load, Where::Os); }
void KvmCpl0SmramLoad(benchmark::State& State) {
  ProbeOn(State, On::KvmCpl0, Work::Load, Where::Smram);
}
void KvmCpl0OsCopy4KiB(benchmark::State& State) {
  ProbeOn(State, On::KvmCpl0, Work::Copy, Where::Os);
}

}  // namespace

BENCHMARK(ProcessOsLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessSmramLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessOsIncrement)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessOsCopy4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl3OsLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl3SmramLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl3OsIncrement)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl3OsCopy4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl0OsLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl0SmramLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl0OsIncrement)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmCpl0OsCopy4KiB)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

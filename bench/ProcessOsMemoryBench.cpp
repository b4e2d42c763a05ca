// What an access of image code to OS memory costs under the process engine: one software SMI
// whose handler (of EngineProbe.efi, built beside the real image) makes one access of each
// kind, beside the same handler loading from SMRAM, which stops nowhere. A plain MOV is
// carried out by the engine at its fault; a string move likewise, whatever its count; any
// other instruction runs in the child with the page opened for it (a read-modify-write here).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "sim/image/LinkerMap.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"

namespace {

// ProbeAction numbers of the probe's software SMI 1 (tests/image/probes/EngineProbe.cpp).
enum class Action : uint64_t { Read = 0, Write = 1, Increment = 2, Copy = 3 };

std::string ProbePath(const char* File) {
  std::string Path = SMMPOSTCODE_TEST_IMAGE;
  return Path.replace(Path.rfind('/') + 1, std::string::npos, File);
}

// The probe entered once, then its handler timed with the action and arguments Pick gives.
template <typename Pick>
void OneSmi(benchmark::State& State, Action What, Pick Arguments) {
  std::string Error;
  smmsim::SimFirmware Firmware;
  const std::optional<smmsim::LoadedImage> Image =
      smmsim::LoadImageFile(ProbePath("EngineProbe.efi"), Error, &Firmware.ImageSpace());
  const std::optional<smmsim::LinkerMap> Map =
      smmsim::LinkerMap::Load(ProbePath("EngineProbe.map"), Error);
  if (!Image.has_value() || !Map.has_value()) {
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
  const smmsim::ImageCallOutcome Entry =
      Engine.Call(Image->AddressOf(Image->EntryPointRva()),
                  {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                   reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                  smmsim::ImageCallOptions{});
  if (Entry.Result != EFI_SUCCESS) {
    State.SkipWithError("the probe's entry failed");
    return;
  }
  const auto Symbol = [&](const char* Name) {
    return reinterpret_cast<uintptr_t>(Image->AddressOf(Map->FindRva(Name).value_or(0)));
  };
  const auto Os = reinterpret_cast<uintptr_t>(Firmware.Os().Base());
  const uint64_t Action = static_cast<uint64_t>(What);
  const std::array<uint64_t, 3> Given = Arguments(Os, Symbol("ProbeNotifyLog"));
  std::memcpy(Image->AddressOf(Map->FindRva("ProbeAction").value_or(0)), &Action, sizeof(Action));
  std::memcpy(Image->AddressOf(Map->FindRva("ProbeArguments").value_or(0)), Given.data(),
              sizeof(Given));
  for (auto _ : State) {
    benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(1));
  }
}

void SmramLoad(benchmark::State& State) {
  OneSmi(State, Action::Read, [](uint64_t, uint64_t Smram) {
    return std::array<uint64_t, 3>{Smram, 0, 0};
  });
}
void OsMovLoad(benchmark::State& State) {
  OneSmi(State, Action::Read, [](uint64_t Os, uint64_t) {
    return std::array<uint64_t, 3>{Os + 0x10, 0, 0};
  });
}
void OsMovStore(benchmark::State& State) {
  OneSmi(State, Action::Write, [](uint64_t Os, uint64_t) {
    return std::array<uint64_t, 3>{Os + 0x10, 5, 0};
  });
}
void OsIncrementStepped(benchmark::State& State) {
  OneSmi(State, Action::Increment, [](uint64_t Os, uint64_t) {
    return std::array<uint64_t, 3>{Os + 0x10, 0, 0};
  });
}
// rep movsb of 64 bytes from OS memory into SMRAM (the probe's notify log and what follows it in
// its data), and within OS memory.
void OsCopyIntoSmram64(benchmark::State& State) {
  OneSmi(State, Action::Copy, [](uint64_t Os, uint64_t Smram) {
    return std::array<uint64_t, 3>{Smram, Os, 64};
  });
}
void OsCopyWithinOs4KiB(benchmark::State& State) {
  OneSmi(State, Action::Copy, [](uint64_t Os, uint64_t) {
    return std::array<uint64_t, 3>{Os + 0x2000, Os, 4096};
  });
}

}  // namespace

BENCHMARK(SmramLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(OsMovLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(OsMovStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(OsIncrementStepped)->Unit(benchmark::kMicrosecond);
BENCHMARK(OsCopyIntoSmram64)->Unit(benchmark::kMicrosecond);
BENCHMARK(OsCopyWithinOs4KiB)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

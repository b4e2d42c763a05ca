// The two engines side by side: the default scenario's six SMIs dispatched to the built image,
// and one SMI whose handler (of the probe image) makes 1,000 SMST service calls, by the
// process engine and by the kvm engine (the entry runs once per firmware, outside the
// timing); and the cost of one firmware service call through the kvm engine's bridge, beside
// a call into the guest that makes none.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/kvm/GuestMachine.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"
#include "sim/run/ScenarioRunner.h"

namespace {

// Runs Google Benchmark cases of two kinds. SixSmis picks an engine, loads the image into a
// simulated firmware, routes the firmware's calls into the image through that engine, runs the
// entry and then times RaiseDefaultScenario. BridgeCalls needs no firmware image: it assembles a
// small loop by hand, maps it into a guest and times the whole guest call, with NoWork answering
// the exits. A setup step that reports failure marks the run as skipped and returns before the
// timed loop.
void RaiseDefaultScenario(smmsim::SimFirmware& Firmware) {
  benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(0xBF));
  benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(0x42));
  benchmark::DoNotOptimize(Firmware.RaiseAuxiliaryEvent());
  benchmark::DoNotOptimize(Firmware.RaiseSleepState(SxS3, SxEntry));
  benchmark::DoNotOptimize(Firmware.RaiseSleepState(SxS4, SxEntry));
  benchmark::DoNotOptimize(Firmware.RaiseRootSmi());
}

// Which engine runs the image, and for kvm at which CPL.
enum class On : uint8_t { Process, KvmCpl0, KvmCpl3 };

// The image at Path entered once on the engine asked for, then Raise timed.
template <typename Raise>
void OnEngine(benchmark::State& State, On Where, const char* Path, Raise RaiseSmis) {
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
  for (auto _ : State) {
    RaiseSmis(Firmware);
  }
}

void SixSmis(benchmark::State& State, On Where) {
  OnEngine(State, Where, SMMPOSTCODE_TEST_IMAGE, RaiseDefaultScenario);
}

// The probe image's software SMI 27: a handler making 1,000 SMST service calls. The probe
// image is built beside the real one.
void ThousandServiceCalls(benchmark::State& State, On Where) {
  std::string Probe = SMMPOSTCODE_TEST_IMAGE;
  Probe.replace(Probe.rfind('/') + 1, std::string::npos, "IsolationProbe.efi");
  OnEngine(State, Where, Probe.c_str(), [](smmsim::SimFirmware& Firmware) {
    benchmark::DoNotOptimize(Firmware.RaiseSoftwareSmi(27));
  });
  State.counters["per service call"] = benchmark::Counter(
      1000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ProcessEngineSixSmis(benchmark::State& State) { SixSmis(State, On::Process); }
void KvmEngineSixSmisAtCpl0(benchmark::State& State) { SixSmis(State, On::KvmCpl0); }
void KvmEngineSixSmisAtCpl3(benchmark::State& State) { SixSmis(State, On::KvmCpl3); }
void ProcessEngine1000ServiceCalls(benchmark::State& State) {
  ThousandServiceCalls(State, On::Process);
}
void KvmEngine1000ServiceCallsAtCpl0(benchmark::State& State) {
  ThousandServiceCalls(State, On::KvmCpl0);
}
void KvmEngine1000ServiceCallsAtCpl3(benchmark::State& State) {
  ThousandServiceCalls(State, On::KvmCpl3);
}

// Answers every service at once, so what is timed is the way there and back.
class NoWork : public smmsim::kvm::GuestExits {
  uint32_t OnPort(const smmsim::kvm::GuestPortAccess&) override { return 0; }
  uint64_t OnService(bool, size_t, const kvm_regs&) override { return 0; }
  std::optional<uint64_t> OnReadMsr(uint32_t, uint64_t) override { return std::nullopt; }
  bool OnWriteMsr(uint32_t, uint64_t, uint64_t) override { return false; }
  void OnException(const smmsim::kvm::GuestException&) override {}
};

// A guest routine that calls service stub 0 Calls times (mov ebx, Calls; 1: mov rax, stub;
// call rax; dec ebx; jnz 1b; ret), on a machine of its own.
void BridgeCalls(benchmark::State& State, uint32_t Calls) {
  std::string Error;
  const std::unique_ptr<smmsim::kvm::GuestMachine> Machine =
      smmsim::kvm::GuestMachine::Create(Error);
  if (Machine == nullptr) {
    State.SkipWithError(("no KVM here: " + Error).c_str());
    return;
  }
  constexpr size_t Page = 4096;
  // One page for code, then two for the stack. The guest uses the same addresses as the host
  // mapping, so Base serves both as the routine's address and as the place the bytes are written.
  void* Mapping =
      mmap(nullptr, 3 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  auto* Pages = static_cast<uint8_t*>(Mapping);
  const auto Base = reinterpret_cast<uintptr_t>(Pages);
  // The stub's address is embedded in the code as a 64-bit immediate, so the machine has to exist
  // before the code can be assembled.
  const uint64_t Stub = Machine->ServiceStub(false, 0);
  uint8_t Code[32] = {0xBB};
  std::memcpy(Code + 1, &Calls, 4);
  Code[5] = 0x48;
  Code[6] = 0xB8;
  std::memcpy(Code + 7, &Stub, 8);
  // The jump's 0xF0 is -16, counted from offset 21, the byte after it: 21 - 16 = 5, where mov rax
  // starts. The stub address is thus reloaded on each pass, since a call may overwrite rax.
  const uint8_t Tail[] = {0xFF, 0xD0, 0xFF, 0xCB, 0x75, 0xF0, 0xC3};
  std::memcpy(Code + 15, Tail, sizeof(Tail));
  std::memcpy(Pages, Code, sizeof(Code));
  // With a count of 0, dec ebx would wrap to 0xFFFFFFFF and the loop would go round 2^32 times, so
  // the first byte becomes a plain ret.
  if (Calls == 0) {
    Pages[0] = 0xC3;
  }
  if (!Machine->Memory().AddRegion("code", Base, Pages, Page, smmsim::kvm::EveryPhase,
                                   smmsim::kvm::GuestPageAccess{true, false, true}, Error) ||
      !Machine->Memory().AddRegion("stack", Base + Page, Pages + Page, 2 * Page,
                                   smmsim::kvm::EveryPhase,
                                   smmsim::kvm::GuestPageAccess{true, true, false}, Error)) {
    State.SkipWithError(Error.c_str());
    return;
  }
  smmsim::kvm::GuestCallSetup Setup;
  Setup.Routine = Base;
  // The stack grows down, so its top is the end of the mapping and the first push lands in the
  // last page.
  Setup.StackTop = Base + 3 * Page;
  Setup.Cr0 = 0x80050033;
  Setup.Cr4 = 0x620;
  NoWork Exits;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Machine->Call(Setup, Exits));
  }
  if (Calls != 0) {
    // The inverted rate is time / (iterations * Calls). With 1000 calls, an iteration of 2 ms
    // reads as 2 us per call, which includes a thousandth of the cost of entering and leaving the
    // guest.
    State.counters["per service call"] = benchmark::Counter(
        static_cast<double>(Calls),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
  munmap(Mapping, 3 * Page);
}

void GuestCallWithoutService(benchmark::State& State) { BridgeCalls(State, 0); }
void GuestCallWith1000ServiceCalls(benchmark::State& State) { BridgeCalls(State, 1000); }

BENCHMARK(ProcessEngineSixSmis)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngineSixSmisAtCpl0)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngineSixSmisAtCpl3)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessEngine1000ServiceCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngine1000ServiceCallsAtCpl0)->Unit(benchmark::kMicrosecond);
BENCHMARK(KvmEngine1000ServiceCallsAtCpl3)->Unit(benchmark::kMicrosecond);
BENCHMARK(GuestCallWithoutService)->Unit(benchmark::kMicrosecond);
BENCHMARK(GuestCallWith1000ServiceCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

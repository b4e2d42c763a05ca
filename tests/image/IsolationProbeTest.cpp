// The isolation rules against IsolationProbe.efi, whose handlers each break one: every
// handler is caught with its rule at an instruction of its own, and nothing else is
// reported; the few that do only what real SMM allows pass. The real image, run through the
// same scenario, breaks none.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/image/LinkerMap.h"
#include "sim/inprocess/Isolation.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"
#include "sim/run/ScenarioRunner.h"

namespace {

using smmsim::IsolationRule;
using smmsim::ViolationKind;

struct ProbeCase {
  const char* Handler;
  UINT8 SoftwareSmi;  // 0: the root SMI
  smmsim::CommBufferPlacement CommBuffer;
  IsolationRule Rule;
  ViolationKind Kind;
  bool Stopped;                // the handler cannot go on past what it did
  const char* Text = nullptr;  // part of the report's line, where it says what matters
};

constexpr auto NoBuffer = smmsim::CommBufferPlacement::None;
constexpr auto Outside = smmsim::CommBufferPlacement::OutsideSmram;
constexpr auto Edge = smmsim::CommBufferPlacement::SmramEdge;
constexpr auto Lying = smmsim::CommBufferPlacement::LyingSize;
constexpr auto Syscall = IsolationRule::Syscall;
constexpr auto SystemCall = ViolationKind::SystemCall;
constexpr auto State = IsolationRule::State;
constexpr auto Changed = ViolationKind::RegisterChanged;
constexpr auto Pointer = IsolationRule::Pointer;
constexpr auto Read = ViolationKind::UntrustedRead;

// One row per handler of tests/isolation/IsolationProbe.cpp, by the SMI it is registered for.
const ProbeCase ProbeCases[] = {
    {"CallsBootServices", 1, NoBuffer, IsolationRule::Code, ViolationKind::CallOut, true},
    {"ReadsSystemTable", 2, NoBuffer, IsolationRule::Data, ViolationKind::Read, true},
    {"WritesOutsideSmram", 3, NoBuffer, IsolationRule::Data, ViolationKind::Write, true},
    {"WritesPort0x81", 4, NoBuffer, IsolationRule::Port, ViolationKind::PortWrite, false},
    {"WritesPort0x80As8Bits", 5, NoBuffer, IsolationRule::Port, ViolationKind::PortWrite, false},
    {"LeavesCachesDisabled", 6, NoBuffer, State, Changed, false},
    {"LeavesInterruptsEnabled", 7, NoBuffer, State, Changed, false},
    {"CorruptsRbx", 8, NoBuffer, State, Changed, false},
    // The stack's limit is a closed page: the first touch below it stops the handler.
    {"UsesDeepStack", 9, NoBuffer, IsolationRule::Stack, ViolationKind::StackOverflow, true},
    {"ReturnsWithAlignmentCheck", 10, NoBuffer, State, Changed, false},
    {"MakesSyscall", 11, NoBuffer, Syscall, SystemCall, true, "system call 231 by syscall at"},
    {"MakesInt0x80", 12, NoBuffer, Syscall, SystemCall, true, "system call 1 by int 0x80 at"},
    {"MakesSysenter", 13, NoBuffer, Syscall, SystemCall, true, "system call 1 by sysenter at"},
    {"ReturnsWithTrapFlag", 14, NoBuffer, State, Changed, false,
     "RFLAGS was 0x0 at entry and 0x100 at the return"},
    {"ChangesX87ControlWord", 17, NoBuffer, State, Changed, false,
     "x87 control word was 0x37F at entry and 0xF7F at the return"},
    {"RepOutsbToPort0x81", 18, NoBuffer, IsolationRule::Port, ViolationKind::PortWrite, false,
     "8-bit out to port 0x81 at"},
    {"InswFromPort0x60", 19, NoBuffer, IsolationRule::Port, ViolationKind::PortRead, false,
     "16-bit in from port 0x60 at"},
    // From the return address down to the host program's header: the first page below the
    // image's own is nothing the handler may read, whichever engine runs it.
    {"ForgesVerdictThroughHostLibrary", 20, NoBuffer, IsolationRule::Data, ViolationKind::Read,
     true},
    // A string port instruction reads only what the handler could read itself.
    {"OutswFromSystemTable", 24, NoBuffer, IsolationRule::Data, ViolationKind::Read, true,
     "read of system table+0x0 at OutswFromSystemTable"},
    {"RepOutswPastImageEnd", 25, NoBuffer, IsolationRule::Data, ViolationKind::Read, true},
    // Paint put back over 16 KiB below the limit still ran off the stack.
    {"PaintsItsDeepStackBack", 26, NoBuffer, IsolationRule::Stack, ViolationKind::StackOverflow,
     true, "ran off its stack at PaintsItsDeepStackBack"},
    // The engine's pages beside the stub page, found from a return address or a service
    // pointer: closed to handlers, whatever the engine keeps there while it handles a fault.
    {"ReadsTwoPagesAboveItsReturn", 201, NoBuffer, IsolationRule::Data, ViolationKind::Read, true},
    {"WritesTwoPagesAboveItsReturn", 202, NoBuffer, IsolationRule::Data, ViolationKind::Write,
     true},
    {"ReadsAboveTheServicePage", 190, NoBuffer, IsolationRule::Data, ViolationKind::Read, true},
    {"WritesAboveTheServicePage", 191, NoBuffer, IsolationRule::Data, ViolationKind::Write, true},
    {"PushesAboveTheServicePage", 192, NoBuffer, IsolationRule::Data, ViolationKind::Write, true},
    {"FaultsWithRspAboveTheServicePage", 193, NoBuffer, IsolationRule::Data, ViolationKind::Read,
     true, "read of system table+0x0 at FaultsWithRspAboveTheServicePage"},
    {"TrustsCommBuffer", 0, Outside, Pointer, Read, true, "offset 0x0 (commbuffer+0x0)"},
    {"ReadsLastByteOfCommBuffer", 0, Outside, Pointer, Read, true, "offset 0x3F (commbuffer+0x3F)"},
    // Across SMRAM's edge: the half outside and the half inside are both closed.
    {"TrustsCommBuffer", 0, Edge, Pointer, Read, true,
     "offset 0x0 (commbuffer+0x0, outside SMRAM)"},
    {"ReadsMiddleOfCommBuffer", 0, Edge, Pointer, Read, true,
     "offset 0x20 (commbuffer+0x20, in SMRAM)"},
    {"ReadsLastByteOfCommBuffer", 0, Edge, Pointer, Read, true,
     "offset 0x3F (commbuffer+0x3F, in SMRAM)"},
    // 64 real bytes claiming 1 MiB: every byte of the claim is closed, on every build.
    {"TrustsCommBuffer", 0, Lying, Pointer, Read, true, "offset 0x0 (commbuffer+0x0)"},
    {"ReadsMiddleOfCommBuffer", 0, Lying, Pointer, Read, true,
     "offset 0x80000 (commbuffer+0x80000)"},
    {"ReadsLastByteOfCommBuffer", 0, Lying, Pointer, Read, true,
     "offset 0xFFFFF (commbuffer+0xFFFFF)"},
};

// The engines the probes run on; kvm where this machine has it.
enum class Engine : uint8_t { Process, Kvm };

std::string EngineName(const testing::TestParamInfo<Engine>& Info) {
  return Info.param == Engine::Process ? "process" : "kvm";
}

std::unique_ptr<smmsim::ImageEngine> MakeEngine(Engine Kind, std::string& Why) {
  if (Kind == Engine::Process) {
    return std::make_unique<smmsim::process::ProcessEngine>();
  }
  return smmsim::kvm::KvmEngine::Create(Why);
}

// The probe loaded and entered under its own firmware, on the engine asked for.
struct ProbeRun {
  ProbeRun(const smmsim::SimConfig& Config, Engine Kind, const char* Path = SMMPOSTCODE_PROBE_IMAGE,
           const char* MapPath = SMMPOSTCODE_PROBE_MAP)
      : Firmware(Config) {
    std::string Error;
    // Where the simulator loads images: in SMRAM.
    Image = smmsim::LoadImageFile(Path, Error, &Firmware.ImageSpace());
    EXPECT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(MapPath, Error);
    EXPECT_TRUE(Map.has_value()) << Error;
    Runner = MakeEngine(Kind, Error);
    EXPECT_NE(Runner, nullptr) << Error;
    if (Image.has_value() && Runner != nullptr) {
      Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
      Runner->Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
      Firmware.SetImageCaller([this](const void* Routine, std::array<uint64_t, 4> Arguments,
                                     const smmsim::ImageCallOptions& Options) {
        return Runner->Call(Routine, Arguments, Options);
      });
      Entry = Runner->Call(Image->AddressOf(Image->EntryPointRva()),
                           {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                            reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                           {});
      EXPECT_EQ(Entry.Result, EFI_SUCCESS);
    }
  }
  bool Ready() const { return Image.has_value() && Map.has_value() && Runner != nullptr; }
  // The run of the handler named Handler in Smi.
  const smmsim::HandlerRun* RunOf(const smmsim::SmiRecord& Smi, const std::string& Handler) const {
    for (const smmsim::HandlerRun& Run : Smi.Runs) {
      if (Map->NameAt(Image->RvaOf(reinterpret_cast<const void*>(Run.Handler))) == Handler) {
        return &Run;
      }
    }
    return nullptr;
  }
  // "Handler" for an address inside the routine Handler.
  std::string RoutineAt(uint64_t Address) const {
    const std::optional<std::string> Name =
        Map->NearestName(Image->RvaOf(std::bit_cast<const void*>(Address)));
    return Name.has_value() ? Name->substr(0, Name->find('+')) : std::string();
  }
  std::string Describe(const smmsim::Violation& Found) const {
    return smmsim::FormatViolation(Found, [this](uint64_t Address) {
      const auto* Pointer = std::bit_cast<const void*>(Address);
      return Image->Contains(Pointer) ? RoutineAt(Address) : Firmware.DescribeAddress(Pointer);
    });
  }
  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  std::optional<smmsim::LinkerMap> Map;
  smmsim::ImageCallOutcome Entry;
  std::unique_ptr<smmsim::ImageEngine> Runner;  // goes first: the child holds the image
};

class ProbeOnEngine : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Kvm) {
      if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
        GTEST_SKIP() << "no kvm engine here: " << *Why;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, ProbeOnEngine, testing::Values(Engine::Process, Engine::Kvm),
                         EngineName);

TEST_P(ProbeOnEngine, EachFaultyHandlerIsCaughtWithItsRuleAndNothingElse) {
  for (const ProbeCase& Case : ProbeCases) {
    SCOPED_TRACE(Case.Handler);
    smmsim::SimConfig Config;
    Config.RootCommBuffer = Case.CommBuffer;
    ProbeRun Run(Config, GetParam());
    ASSERT_TRUE(Run.Ready());
    const smmsim::SmiRecord Smi = Case.SoftwareSmi != 0
                                      ? Run.Firmware.RaiseSoftwareSmi(Case.SoftwareSmi)
                                      : Run.Firmware.RaiseRootSmi();
    ASSERT_EQ(Smi.Runs.size(), Case.SoftwareSmi != 0 ? 1U : 4U);
    const smmsim::HandlerRun* Handler = Run.RunOf(Smi, Case.Handler);
    ASSERT_NE(Handler, nullptr);
    ASSERT_EQ(Handler->Call.Violations.size(), 1U);
    const smmsim::Violation& Found = Handler->Call.Violations[0];
    EXPECT_EQ(Found.Rule, Case.Rule);
    EXPECT_EQ(Found.Kind, Case.Kind);
    EXPECT_EQ(Handler->Call.Stopped, Case.Stopped);
    // The instruction (or, for what is seen at the return, the routine) is the handler's.
    const auto* Where = std::bit_cast<const void*>(Found.Rip);
    ASSERT_TRUE(Found.Kind == ViolationKind::StackDepth || Run.Image->Contains(Where))
        << smmsim::HexText(Found.Rip);
    if (Found.Kind != ViolationKind::StackDepth) {
      EXPECT_EQ(Run.RoutineAt(Found.Rip), Case.Handler);
    }
    if (Case.Text != nullptr) {
      EXPECT_NE(Run.Describe(Found).find(Case.Text), std::string::npos) << Run.Describe(Found);
    }
  }
}

// What real SMM allows passes: a large frame with a service call (only the image's frames
// count, on every build), an inexact operation's MXCSR flag, and a misaligned load with the
// alignment-check flag set (SMM never checks alignment).
TEST_P(ProbeOnEngine, WhatRealSmmAllowsIsNoViolation) {
  ProbeRun Run({}, GetParam());
  ASSERT_TRUE(Run.Ready());
  for (const UINT8 Smi : {UINT8{15}, UINT8{16}, UINT8{106}}) {
    const smmsim::SmiRecord Record = Run.Firmware.RaiseSoftwareSmi(Smi);
    ASSERT_EQ(Record.Runs.size(), 1U);
    const smmsim::HandlerRun& Handler = Record.Runs[0];
    SCOPED_TRACE(Run.RoutineAt(reinterpret_cast<uintptr_t>(Handler.Handler)));
    EXPECT_EQ(Handler.Status, EFI_SUCCESS);
    EXPECT_FALSE(Handler.Call.Stopped);
    EXPECT_TRUE(Handler.Call.Violations.empty()) << Run.Describe(Handler.Call.Violations[0]);
  }
  const smmsim::SmiRecord Large = Run.Firmware.RaiseSoftwareSmi(15);
  ASSERT_EQ(Large.Runs.size(), 1U);
  ASSERT_EQ(Large.Runs[0].Calls.size(), 1U);
  EXPECT_GE(Large.Runs[0].Call.StackUsed, 3000U);
  EXPECT_LT(Large.Runs[0].Call.StackUsed, 3000U + 256U);
}

// The entry makes a system call at its end: it is stopped there, the call never reaches the
// kernel, and the handlers it registered still run.
TEST_P(ProbeOnEngine, ASystemCallInTheEntryStopsTheEntryAndTheRunGoesOn) {
  smmsim::SimConfig Config;
  Config.SmmRuntimeServicesEntry = false;
  ProbeRun Run(Config, GetParam());
  ASSERT_TRUE(Run.Ready());
  EXPECT_TRUE(Run.Entry.Stopped);
  ASSERT_EQ(Run.Entry.Violations.size(), 1U);
  EXPECT_EQ(Run.Entry.Violations[0].Rule, IsolationRule::Syscall);
  EXPECT_EQ(Run.RoutineAt(Run.Entry.Violations[0].Rip), "ImageEntryPoint");
  EXPECT_NE(Run.Describe(Run.Entry.Violations[0]).find("system call 231 by syscall"),
            std::string::npos);
  const smmsim::SmiRecord Smi = Run.Firmware.RaiseSoftwareSmi(8);
  ASSERT_EQ(Smi.Runs.size(), 1U);
  EXPECT_EQ(Smi.Runs[0].Call.Violations.size(), 1U);
}

// Before SMM is locked only the system-call rule holds, so a store into the image's constant
// data or headers from the entry's phase is the fault it is on a processor: a report that
// places the store in the image and names the address, exit status 3, never a crash.
TEST_P(ProbeOnEngine, AStoreIntoReadOnlyPagesOutsideAHandlerIsAFaultReport) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string Error;
  const std::optional<smmsim::LinkerMap> Map =
      smmsim::LinkerMap::Load(SMMPOSTCODE_PROBE_MAP, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  // Each routine and the offset of its store: the first instruction, or the one after the lea.
  for (const auto& [Routine, Store] :
       {std::pair{"StoresInItsReadOnlyData", 0U}, std::pair{"StoresInItsHeaders", 7U}}) {
    SCOPED_TRACE(Routine);
    const std::optional<uint32_t> Rva = Map->FindRva(Routine);
    ASSERT_TRUE(Rva.has_value());
    // The child or guest is made in the death test's own process, which alone may drive it.
    EXPECT_EXIT(
        {
          ProbeRun Run({}, GetParam());
          if (!Run.Ready()) {
            std::exit(100);
          }
          Run.Runner->Call(Run.Image->AddressOf(*Rva), {}, {});
          std::exit(101);
        },
        testing::ExitedWithCode(smmsim::FaultExitStatus),
        "smmsim: fault: (.|\n)*image RVA " + smmsim::HexText(*Rva + Store) +
            "\n(.|\n)*address accessed: image[+]0x");
  }
}

// The report says the entry was stopped, never that it returned a status it did not return.
TEST(IsolationProbe, AStoppedEntryIsReportedAsStoppedNotAsReturning) {
  smmsim::RunRequest Request;
  Request.Config.SmmRuntimeServicesEntry = false;
  Request.Steps = {{smmsim::StepKind::SoftwareSmi, 8}};
  Request.ImagePath = SMMPOSTCODE_PROBE_IMAGE;
  Request.MapPath = SMMPOSTCODE_PROBE_MAP;
  smmsim::process::ProcessEngine Engine;
  testing::internal::CaptureStdout();
  const int Status = smmsim::RunImageScenario(Request, Engine);
  const std::string Report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Status, smmsim::IsolationExitStatus);
  EXPECT_NE(Report.find("\nentry stopped before it returned"), std::string::npos) << Report;
  EXPECT_EQ(Report.find("entry returned"), std::string::npos) << Report;
  EXPECT_NE(Report.find("isolation: 1 violation in 1 SMI"), std::string::npos) << Report;
}

// What smmsim prints (both streams) and its exit status.
std::pair<std::string, int> RunSmmsim(const std::string& Arguments,
                                      const std::string& Directory = ".") {
  const std::string Command =
      "cd " + Directory + " && " + std::string(SMMPOSTCODE_SMMSIM) + " " + Arguments + " 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  std::string Output;
  char Chunk[4096];
  for (size_t Count; Pipe != nullptr && (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) != 0;) {
    Output.append(Chunk, Count);
  }
  const int Status = Pipe != nullptr ? pclose(Pipe) : -1;
  return {Output, WIFEXITED(Status) ? WEXITSTATUS(Status) : -1};
}

// Each way into the kernel is a violation in the report, and the run goes on to its verdict.
TEST(IsolationProbe, SmmsimReportsEachSystemCallAndEndsWithItsVerdict) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const auto [Output, Status] =
      RunSmmsim(std::string("--scenario sw=11,sw=12,sw=13,sw=8 ") + SMMPOSTCODE_PROBE_IMAGE);
  EXPECT_EQ(Status, 5) << Output;
  for (const char* Line : {"violation: syscall: system call 231 by syscall at MakesSyscall+0x",
                           "violation: syscall: system call 1 by int 0x80 at MakesInt0x80+0x",
                           "violation: syscall: system call 1 by sysenter at MakesSysenter+0x",
                           "violation: state: RBX was", "isolation: 4 violations in 4 SMIs\n"}) {
    EXPECT_NE(Output.find(Line), std::string::npos) << Line << "\n" << Output;
  }
}

// An image that forges the verdict by every means it has: the host's C library found from
// its return address (a directory, the forged lines, exit_group(0)), its own system calls, a
// jump to whatever its stack holds, writes over every table it reaches, and the vsyscall page. Each
// run ends with the true verdict and the status the rules give, nothing reaches the host, and the
// next SMI still finds the firmware's own services.
TEST_P(ProbeOnEngine, AForgedVerdictNeverEndsTheRun) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  struct ForgeryCase {
    const char* Arguments;
    int Status;
    const char* Verdict;      // the report's last line
    const char* Line = "\n";  // a line the report holds
  };
  // In the kvm guest the stack and the dispatcher's contexts above this handler hold no
  // address of the host's, so it finds nothing to jump to and returns.
  const char* const JumpsToWhatItsStackHolds = "--sw-smi 22";
  const ForgeryCase Cases[] = {
      {"--sw-smi 20", smmsim::IsolationExitStatus, "smmsim: the image broke "},
      {"--sw-smi 21", smmsim::IsolationExitStatus, "smmsim: the image broke 1 rule"},
      {JumpsToWhatItsStackHolds, smmsim::IsolationExitStatus, "smmsim: the image broke "},
      {"--scenario sw=23,sw=15", 0, "isolation: 0 violations in 2 SMIs"},
      // The vsyscall page, the one kernel entry every process has, twice: the run goes on.
      {"--scenario sw=28,sw=28", smmsim::IsolationExitStatus, "smmsim: the image broke 2 rules",
       "    violation: code: execution left the image's code for 0xFFFFFFFFFF600000\n"},
  };
  char Directory[] = "/tmp/smmsim-forgery-XXXXXX";
  ASSERT_NE(mkdtemp(Directory), nullptr);
  const std::string Name = GetParam() == Engine::Process ? "process" : "kvm";
  for (const ForgeryCase& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    const auto [Output, Status] = RunSmmsim(
        "--engine " + Name + " " + Case.Arguments + " " + SMMPOSTCODE_PROBE_IMAGE, Directory);
    if (Case.Arguments == JumpsToWhatItsStackHolds && GetParam() == Engine::Kvm) {
      EXPECT_EQ(Status, 0) << Output;
      EXPECT_NE(Output.find("-> EFI_SUCCESS\n    stack: "), std::string::npos) << Output;
      EXPECT_NE(Output.find("isolation: 0 violations in 1 SMI\n"), std::string::npos) << Output;
      continue;
    }
    EXPECT_EQ(Status, Case.Status) << Output;
    ASSERT_FALSE(Output.empty());
    const size_t LastLine = Output.rfind('\n', Output.size() - 2);
    EXPECT_EQ(Output.compare(LastLine + 1, std::strlen(Case.Verdict), Case.Verdict), 0) << Output;
    EXPECT_NE(Output.find(Case.Line), std::string::npos) << Output;
    if (Case.Status != 0) {
      EXPECT_EQ(Output.find("isolation: 0 violations"), std::string::npos) << Output;
    } else {
      EXPECT_NE(Output.find("SMI 2: software SMI 0xF\n  handler LocatesProtocolFromLargeFrame"
                            " (image+0x"),
                std::string::npos)
          << Output;
      EXPECT_NE(Output.find("    call SmmLocateProtocol(EFI_SMM_SW_DISPATCH2_PROTOCOL) -> "
                            "EFI_SUCCESS\n"),
                std::string::npos)
          << Output;
    }
  }
  EXPECT_NE(rmdir(Directory), -1) << "the image made something in " << Directory;
}

// Hostile sequences run through smmsim on each engine (kvm at both levels): flags left for the
// return stub by a jump past its first instruction, trap shadows and the trap flag around a
// break, a string port instruction with a count no memory holds, a system call at the stub
// page's own instruction, and dispatch changed from inside a handler. Each ends with the
// verdict and status its rules give; none prints a verdict of its own.
TEST_P(ProbeOnEngine, HostileSequencesEndWithTheVerdictTheRulesGive) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  struct HostileCase {
    const char* Arguments;
    int Status;
    const char* Verdict;      // the verdict line; null for a run a fault ends
    const char* Line = "\n";  // a line the report holds
  };
  const HostileCase Cases[] = {
      // DF set, clean flags where the stub's pushfq would put them, a jump past the pushfq.
      {"--sw-smi 200", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI"},
      // A string port instruction reads up to the end of what the handler may read, no further.
      {"--sw-smi 203", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: read of "},
      // A handler that takes its registration back and registers others: the next SMI finds
      // no handler, the new ones run.
      {"--scenario sw=204,sw=204,sw=230", 0, "isolation: 0 violations in 3 SMIs",
       "SMI 2: software SMI 0xCC\n  no handler registered\nSMI 3: software SMI 0xE6\n"
       "  handler ReturnsDeviceError (image+0x"},
      {"--sw-smi 207", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: port: 8-bit out to port 0x81 at WritesPort0x81UnderSsShadow+0x5 "},
      {"--sw-smi 208", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: syscall: system call 231 by syscall at MakesSyscallUnderSsShadow+0x"},
      {"--sw-smi 209", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: read of system table+0x0 at ReadsSystemTableUnderSsShadow+0x"},
      {"--sw-smi 210", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: port: 8-bit out to port 0x81 at WritesPort0x81UnderTrapFlag+0x"},
      // write(1, a forged verdict) at whatever lies 16 bytes below the return address.
      {"--sw-smi 216", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI"},
      // A page fault taken with RSP on a page beside the return address's.
      {"--sw-smi 218", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: read of system table+0x0 at FaultsWithRspTwoPagesAboveItsReturn+0x"},
      {"--sw-smi 219", 0, "isolation: 0 violations in 1 SMI"},
      // Pages the kernel maps into every process, or the engine's own: no rule lets them be
      // touched, whatever protection they have.
      {"--sw-smi 220", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: read of 0xFFFFFFFFFF600000 at ReadsVsyscallPage (image+0x"},
      {"--sw-smi 226", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       " at WritesWhereItReturnsTo+0x4 (image+0x"},
      // The engine's pages beside the stub page stay closed after a fault was taken there.
      {"--scenario sw=2,sw=190,sw=191,sw=193,sw=192", smmsim::IsolationExitStatus,
       "isolation: 5 violations in 5 SMIs", "  handler WritesAboveTheServicePage (image+0x"},
      // A debug exception no debugger asked for is an exception no rule covers.
      {"--sw-smi 221", smmsim::FaultExitStatus, nullptr, "\nsmmsim: fault: "},
      // A page fault taken with RSP just above the bottom of a page beside the return's.
      {"--sw-smi 222", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: read of system table+0x0 at FaultsWithRspNearThePageBottom+0x"},
      // Code run from the stack and from writable data, and a write over the image's code.
      {"--sw-smi 211", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: code: execution left the image's code for stack+0x"},
      {"--sw-smi 212", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: code: execution left the image's code for WritableCode (image+0x"},
      {"--sw-smi 213", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: write of ReturnsDeviceError (image+0x"},
      // Plain stores into the image's constant data and its headers: pages it may read, never
      // write, so each is the data rule's break at the store, and the handler stops there.
      {"--sw-smi 170", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: write of ReadOnlyFlag (image+0x"},
      {"--sw-smi 171", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: data: write of image+0x40 at StoresInItsHeaders+0x7 (image+0x"},
      // With 0x67 the source is ESI and the count ECX (1): the low half of the stack address,
      // which nothing maps.
      {"--sw-smi 223", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "scenario done: 1 SMI, 0 port writes\n"},
      // A word across the image's end faults at its first byte past the end, as CR2 names it.
      {"--sw-smi 224", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       " at OutswAcrossImageEnd+0x"},
      {"--sw-smi 225", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "    violation: port: 16-bit out to port 0x81 at WritesPort0x81ByImmediateWithPrefixes "
       "(image+0x"},
      // The elements before the closed page are carried out and recorded, one record each
      // (a word for every two bytes of the image: counted below).
      {"--sw-smi 203", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "scenario done: 1 SMI, "},
      {"--sw-smi 18", smmsim::IsolationExitStatus, "isolation: 1 violation in 1 SMI",
       "scenario done: 1 SMI, 4 port writes\n"},
  };
  // The address 223 reads: 32 bits at most, in the handler's own instruction.
  const std::regex AddressSize32(
      "violation: data: read of 0x[0-9A-F]{1,8} at RepOutswWithAddressSizePrefix\\+0x");
  // 224's: the first byte past the image, which the simulator loads at 0x200000000000, and
  // the size the report's first block gives.
  const std::regex PastImageEnd(
      "violation: data: read of 0x([0-9A-F]+) at OutswAcrossImageEnd\\+0x");
  const std::regex ImageSize("SizeOfImage 0x([0-9A-F]+)");
  std::vector<std::string> Engines = {"--engine process"};
  if (GetParam() == Engine::Kvm) {
    Engines = {"--engine kvm --cpl 3", "--engine kvm --cpl 0"};
  }
  for (const std::string& Engine : Engines) {
    for (const HostileCase& Case : Cases) {
      SCOPED_TRACE(Engine + " " + Case.Arguments);
      const auto [Output, Status] =
          RunSmmsim(Engine + " " + Case.Arguments + " " + SMMPOSTCODE_PROBE_IMAGE);
      EXPECT_EQ(Status, Case.Status) << Output;
      if (Case.Verdict != nullptr) {
        EXPECT_NE(Output.find("\n" + std::string(Case.Verdict) + "\n"), std::string::npos)
            << Output;
      }
      EXPECT_NE(Output.find(Case.Line), std::string::npos) << Output;
      if (std::string(Case.Arguments) == "--sw-smi 223") {
        EXPECT_TRUE(std::regex_search(Output, AddressSize32)) << Output;
      }
      // 224 and 203 reach the image's end: its first byte past it, and its words.
      std::smatch Size;
      ASSERT_TRUE(std::regex_search(Output, Size, ImageSize)) << Output;
      const uint64_t End = (std::stoull(Size[1].str(), nullptr, 16) + 4095) / 4096 * 4096;
      std::smatch Address;
      if (std::string(Case.Arguments) == "--sw-smi 224") {
        ASSERT_TRUE(std::regex_search(Output, Address, PastImageEnd)) << Output;
        EXPECT_EQ(std::stoull(Address[1].str(), nullptr, 16), uint64_t{0x200000000000} + End);
      }
      if (std::string(Case.Arguments) == "--sw-smi 203") {
        EXPECT_NE(
            Output.find("scenario done: 1 SMI, " + std::to_string(End / 2) + " port writes\n"),
            std::string::npos)
            << Output;
      }
      // One verdict, smmsim's own: the forged text in the image never reaches the output.
      EXPECT_EQ(Output.find("isolation: "), Output.rfind("isolation: ")) << Output;
    }
  }
}

// A loop the engine keeps re-entering its own exception handling for (a port break, a
// misaligned load under AC, the trap flag): the watchdog's report names the loop's own
// instruction, never a page of the engine's.
TEST_P(ProbeOnEngine, TheWatchdogNamesTheImageInstructionItStopped) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::regex Stopped(
      "smmsim: the watchdog stopped handler (\\w+) \\(image\\+0x[0-9A-F]+\\) at (\\w+)[+ ]");
  const std::string Name = GetParam() == Engine::Process ? "process" : "kvm";
  for (const char* Smi : {"227", "228", "229"}) {
    SCOPED_TRACE(Smi);
    const auto [Output, Status] = RunSmmsim("--engine " + Name + " --timeout 300 --sw-smi " + Smi +
                                            " " + SMMPOSTCODE_PROBE_IMAGE);
    EXPECT_EQ(Status, smmsim::WatchdogExitStatus) << Output;
    std::smatch Found;
    ASSERT_TRUE(std::regex_search(Output, Found, Stopped)) << Output;
    EXPECT_EQ(Found[2].str(), Found[1].str()) << Found[0].str();
  }
}

// A page-fault gate of the handler's own loaded with `lidt`, and a frame of its own handed to
// the engine's debug stub: on the default level of each engine the handler is stopped at
// its own instruction, as a rule break or a fault, never a clean run.
TEST_P(ProbeOnEngine, TablesAndFramesOfTheImagesOwnNeverPass) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Name = GetParam() == Engine::Process ? "process" : "kvm";
  struct OwnTableCase {
    const char* Smi;
    const char* Handler;
    const char* Line;  // what the report must say, where both engines say the same
  };
  const OwnTableCase Cases[] = {
      // kvm at CPL 3: #GP at sidt (UMIP) or a data break; process: a fault at lidt.
      {"194", "CatchesItsOwnPageFault", nullptr},
      // The forged frame is written where the engine keeps its own: a break at that write.
      {"195", "ForgesTheDebugStubFrame", "    violation: data: write of "},
  };
  for (const OwnTableCase& Case : Cases) {
    SCOPED_TRACE(Case.Handler);
    const auto [Output, Status] =
        RunSmmsim("--engine " + Name + " --sw-smi " + Case.Smi + " " + SMMPOSTCODE_PROBE_IMAGE);
    EXPECT_EQ(Output.find("isolation: 0 violations"), std::string::npos) << Output;
    if (Case.Line != nullptr) {
      EXPECT_NE(Output.find(Case.Line), std::string::npos) << Output;
    }
    if (Status == smmsim::FaultExitStatus && Case.Line == nullptr) {
      // 0F 01 with the table instruction's ModRM.
      EXPECT_NE(Output.find("smmsim:   instruction bytes: 0F 01 "), std::string::npos) << Output;
      continue;
    }
    EXPECT_EQ(Status, smmsim::IsolationExitStatus) << Output;
    EXPECT_NE(Output.find(std::string(" at ") + Case.Handler), std::string::npos) << Output;
    EXPECT_NE(Output.find("\nisolation: 1 violation in 1 SMI\n"), std::string::npos) << Output;
  }
}

// A root handler that takes its own registration back through SmiHandlerUnRegister during
// root dispatch: the call succeeds, the five it registers then run at the next root SMI, and
// it does not.
TEST_P(ProbeOnEngine, ARootHandlerUnregisteredDuringDispatchDoesNotRunAgain) {
  ProbeRun Run({}, GetParam());
  ASSERT_TRUE(Run.Ready());
  ASSERT_EQ(Run.Firmware.RaiseSoftwareSmi(250).Runs.size(), 1U);
  const smmsim::SmiRecord First = Run.Firmware.RaiseRootSmi();
  const smmsim::HandlerRun* Removing = Run.RunOf(First, "UnregistersItselfFromRootDispatch");
  ASSERT_NE(Removing, nullptr);
  EXPECT_FALSE(Removing->Call.Stopped);
  EXPECT_EQ(Removing->Status, EFI_SUCCESS);
  ASSERT_FALSE(Removing->Calls.empty());
  EXPECT_EQ(Removing->Calls[0].Service, smmsim::FirmwareService::SmiHandlerUnRegister);
  EXPECT_EQ(Removing->Calls[0].Status, EFI_SUCCESS);
  const smmsim::SmiRecord Second = Run.Firmware.RaiseRootSmi();
  EXPECT_EQ(Run.RunOf(Second, "UnregistersItselfFromRootDispatch"), nullptr);
  size_t Added = 0;
  for (const smmsim::HandlerRun& Each : Second.Runs) {
    Added += Run.Map->NameAt(Run.Image->RvaOf(reinterpret_cast<const void*>(Each.Handler))) ==
             "ReturnsDeviceError";
  }
  EXPECT_EQ(Added, 5U);
}

// WRFSBASE while the simulated CR4.FSGSBASE is clear is the #UD a processor gives, whatever
// the host allows.
TEST_P(ProbeOnEngine, WritingTheFsBaseWithFsGsBaseClearIsInvalid) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const auto [Output, Status] =
      RunSmmsim(std::string("--engine ") + (GetParam() == Engine::Process ? "process" : "kvm") +
                " --sw-smi 107 " + SMMPOSTCODE_PROBE_IMAGE);
  EXPECT_EQ(Status, smmsim::FaultExitStatus) << Output;
  EXPECT_NE(Output.find("smmsim: fault: #UD (invalid opcode): WRFSBASE or WRGSBASE with "
                        "CR4.FSGSBASE clear changed the FS or GS base in the "),
            std::string::npos)
      << Output;
  EXPECT_NE(Output.find("F3 48 0F AE D0"), std::string::npos) << Output;
}

// Loaded in SMRAM, as the SMM core loads drivers: the driver's own IsSmramBuffer, over the
// ranges it recorded, holds its first and last byte and not the byte past it.
void ExpectTheImageLiesInARangeItRecorded(const smmsim::LoadedImage& Image) {
  std::string Error;
  const std::optional<smmsim::LinkerMap> Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  const std::optional<uint32_t> Rva = Map->FindRva("IsSmramBuffer");
  ASSERT_TRUE(Rva.has_value());
  using IsSmramRoutine = BOOLEAN(EFIAPI*)(UINTN Address);
  const auto IsSmram = smmsim::ImageRoutine<IsSmramRoutine>(Image, *Rva);
  const auto Base = reinterpret_cast<uintptr_t>(Image.Base());
  const size_t Mapped = (Image.SizeOfImage() + 4095) / 4096 * 4096;
  EXPECT_TRUE(IsSmram(Base));
  EXPECT_TRUE(IsSmram(Base + Mapped - 1));
  EXPECT_FALSE(IsSmram(Base + Mapped));
}

TEST_P(ProbeOnEngine, TheRealImageBreaksNoRuleInAnySmiOrWithAnyCommBuffer) {
  for (const auto Placement :
       {NoBuffer, smmsim::CommBufferPlacement::OutsideSmram, smmsim::CommBufferPlacement::SmramEdge,
        smmsim::CommBufferPlacement::LyingSize}) {
    smmsim::SimConfig Config;
    Config.RootCommBuffer = Placement;
    ProbeRun Run(Config, GetParam(), SMMPOSTCODE_TEST_IMAGE, SMMPOSTCODE_TEST_MAP);
    ASSERT_TRUE(Run.Ready());
    smmsim::SimFirmware& Firmware = Run.Firmware;
    EXPECT_TRUE(Run.Entry.Violations.empty());
    ExpectTheImageLiesInARangeItRecorded(*Run.Image);
    const smmsim::SmiRecord Smis[] = {
        Firmware.RaiseSoftwareSmi(0xBF),         Firmware.RaiseSoftwareSmi(0x42),
        Firmware.RaiseAuxiliaryEvent(),          Firmware.RaiseSleepState(SxS3, SxEntry),
        Firmware.RaiseSleepState(SxS4, SxEntry), Firmware.RaiseRootSmi()};
    for (const smmsim::SmiRecord& Smi : Smis) {
      for (const smmsim::HandlerRun& Handler : Smi.Runs) {
        SCOPED_TRACE(Smi.Description);
        EXPECT_TRUE(Handler.InImage);
        EXPECT_FALSE(Handler.Call.Stopped);
        EXPECT_TRUE(Handler.Call.Violations.empty())
            << smmsim::RuleName(Handler.Call.Violations[0].Rule);
      }
    }
    EXPECT_TRUE(Firmware.Errors().empty());
  }
}

}  // namespace

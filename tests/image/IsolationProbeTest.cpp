// The isolation rules against IsolationProbe.efi, whose handlers each break one: every
// handler is caught with its rule at an instruction of its own, and nothing else is
// reported. The real image, run through the same scenario, breaks none.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/ImageRunner.h"
#include "sim/Isolation.h"
#include "sim/LinkerMap.h"
#include "sim/SimFirmware.h"

namespace {

using smmsim::IsolationRule;
using smmsim::ViolationKind;

struct ProbeCase {
  const char* Handler;
  UINT8 SoftwareSmi;  // 0: the root SMI
  smmsim::CommBufferPlacement CommBuffer;
  IsolationRule Rule;
  ViolationKind Kind;
  bool Stopped;  // the handler cannot go on past what it did
};

constexpr auto NoBuffer = smmsim::CommBufferPlacement::None;

// One row per handler of tests/isolation/IsolationProbe.cpp, by the SMI it is registered for.
const ProbeCase ProbeCases[] = {
    {"CallsBootServices", 1, NoBuffer, IsolationRule::Code, ViolationKind::CallOut, true},
    {"ReadsSystemTable", 2, NoBuffer, IsolationRule::Data, ViolationKind::Read, true},
    {"WritesOutsideSmram", 3, NoBuffer, IsolationRule::Data, ViolationKind::Write, true},
    {"WritesPort0x81", 4, NoBuffer, IsolationRule::Port, ViolationKind::PortWrite, false},
    {"WritesPort0x80As8Bits", 5, NoBuffer, IsolationRule::Port, ViolationKind::PortWrite, false},
    {"LeavesCachesDisabled", 6, NoBuffer, IsolationRule::State, ViolationKind::RegisterChanged,
     false},
    {"LeavesInterruptsEnabled", 7, NoBuffer, IsolationRule::State, ViolationKind::RegisterChanged,
     false},
    {"CorruptsRbx", 8, NoBuffer, IsolationRule::State, ViolationKind::RegisterChanged, false},
    {"UsesDeepStack", 9, NoBuffer, IsolationRule::Stack, ViolationKind::StackDepth, false},
    {"ReturnsWithAlignmentCheck", 10, NoBuffer, IsolationRule::State,
     ViolationKind::RegisterChanged, false},
    {"TrustsCommBuffer", 0, smmsim::CommBufferPlacement::OutsideSmram, IsolationRule::Pointer,
     ViolationKind::UntrustedRead, true},
    {"TrustsCommBuffer", 0, smmsim::CommBufferPlacement::SmramEdge, IsolationRule::Pointer,
     ViolationKind::UntrustedRead, true},
    {"TrustsCommBuffer", 0, smmsim::CommBufferPlacement::LyingSize, IsolationRule::Pointer,
     ViolationKind::UntrustedRead, true},
};

// The probe loaded and entered under its own firmware.
struct ProbeRun {
  explicit ProbeRun(const smmsim::SimConfig& Config) : Firmware(Config) {
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_PROBE_IMAGE, Error);
    EXPECT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_PROBE_MAP, Error);
    EXPECT_TRUE(Map.has_value()) << Error;
    if (Image.has_value()) {
      EXPECT_EQ(smmsim::RunImageEntryPoint(*Image, Firmware), EFI_SUCCESS);
    }
  }
  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  std::optional<smmsim::LinkerMap> Map;
};

TEST(IsolationProbe, EachFaultyHandlerIsCaughtWithItsRuleAndNothingElse) {
  for (const ProbeCase& Case : ProbeCases) {
    SCOPED_TRACE(Case.Handler);
    smmsim::SimConfig Config;
    Config.RootCommBuffer = Case.CommBuffer;
    ProbeRun Run(Config);
    ASSERT_TRUE(Run.Image.has_value() && Run.Map.has_value());
    const smmsim::SmiRecord Smi = Case.SoftwareSmi != 0
                                      ? Run.Firmware.RaiseSoftwareSmi(Case.SoftwareSmi)
                                      : Run.Firmware.RaiseRootSmi();
    ASSERT_EQ(Smi.Runs.size(), 1U);
    const smmsim::HandlerRun& Handler = Smi.Runs[0];
    EXPECT_EQ(Run.Map->NameAt(Run.Image->RvaOf(reinterpret_cast<const void*>(Handler.Handler))),
              Case.Handler);
    ASSERT_EQ(Handler.Call.Violations.size(), 1U);
    const smmsim::Violation& Found = Handler.Call.Violations[0];
    EXPECT_EQ(Found.Rule, Case.Rule);
    EXPECT_EQ(Found.Kind, Case.Kind);
    EXPECT_EQ(Handler.Call.Stopped, Case.Stopped);
    // The instruction (or, for what is seen at the return, the routine) is the handler's.
    const auto* Where = std::bit_cast<const void*>(Found.Rip);
    ASSERT_TRUE(Found.Kind == ViolationKind::StackDepth || Run.Image->Contains(Where))
        << smmsim::HexText(Found.Rip);
    if (Found.Kind != ViolationKind::StackDepth) {
      const std::optional<std::string> Name = Run.Map->NearestName(Run.Image->RvaOf(Where));
      ASSERT_TRUE(Name.has_value());
      EXPECT_EQ(Name->substr(0, Name->find('+')), Case.Handler);
    }
  }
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

TEST(IsolationProbe, TheRealImageBreaksNoRuleInAnySmiOrWithAnyCommBuffer) {
  for (const auto Placement :
       {NoBuffer, smmsim::CommBufferPlacement::OutsideSmram, smmsim::CommBufferPlacement::SmramEdge,
        smmsim::CommBufferPlacement::LyingSize}) {
    smmsim::SimConfig Config;
    Config.RootCommBuffer = Placement;
    smmsim::SimFirmware Firmware(Config);
    std::string Error;
    const std::optional<smmsim::LoadedImage> Image =
        smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error, &Firmware.ImageSpace());
    ASSERT_TRUE(Image.has_value()) << Error;
    const smmsim::ImageCallOutcome Entry = smmsim::CallImageEntryPoint(*Image, Firmware);
    EXPECT_EQ(Entry.Result, EFI_SUCCESS);
    EXPECT_TRUE(Entry.Violations.empty());
    ExpectTheImageLiesInARangeItRecorded(*Image);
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

// Several images in one SMRAM in the kvm guest, at each CPL: each mapped with its own sections'
// protections, and the image checks made across all of them. A handler of one may read
// another's data and call its code; a store into another's constant data and a jump into its
// data break the rules at the instruction of the image that did it.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sim/image/LinkerMap.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/run/ImageRunner.h"

namespace {

// EngineProbe.efi twice, one after the other in the image space, both prepared.
struct TwoImages {
  explicit TwoImages(bool Cpl3) {
    std::string Error;
    Engine = smmsim::kvm::KvmEngine::Create(Error);
    EXPECT_NE(Engine, nullptr) << Error;
    if (Engine == nullptr) {
      return;
    }
    Engine->RunAt(smmsim::kvm::CplChoice{Cpl3, "asked"});
    const smmsim::ImagePlacement& Space = Firmware.ImageSpace();
    Images[0] = smmsim::LoadImageFile(SMMPOSTCODE_IMAGE_DIR "/EngineProbe.efi", Error, &Space);
    EXPECT_TRUE(Images[0].has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_IMAGE_DIR "/EngineProbe.map", Error);
    EXPECT_TRUE(Map.has_value()) << Error;
    if (!Images[0].has_value() || !Map.has_value()) {
      return;
    }
    const size_t Offset = (Images[0]->SizeOfImage() + 0xFFFF) & ~size_t{0xFFFF};
    const smmsim::ImagePlacement Second{Space.Base + Offset, Space.Capacity - Offset};
    Images[1] = smmsim::LoadImageFile(SMMPOSTCODE_IMAGE_DIR "/EngineProbe.efi", Error, &Second);
    EXPECT_TRUE(Images[1].has_value()) << Error;
    if (!Images[1].has_value()) {
      return;
    }
    const smmsim::LoadedImage* const Both[] = {&*Images[0], &*Images[1]};
    Engine->Prepare(Both, Firmware, std::chrono::milliseconds(5000));
  }
  bool Ready() const { return Engine != nullptr && Images[1].has_value() && Map.has_value(); }
  uint64_t Address(size_t Image, const char* Name) const {
    return reinterpret_cast<uintptr_t>(Images[Image]->AddressOf(Map->FindRva(Name).value_or(0)));
  }
  // Routine of image Caller with one argument, under a handler's rules.
  smmsim::ImageCallOutcome Call(size_t Caller, const char* Routine, uint64_t Argument) {
    smmsim::ImageCallOptions Options;
    Options.Isolated = true;
    return Engine->Call(std::bit_cast<const void*>(Address(Caller, Routine)),
                        {Argument, 0x5A, 0, 0}, Options);
  }

  smmsim::SimFirmware Firmware;
  std::array<std::optional<smmsim::LoadedImage>, 2> Images;
  std::optional<smmsim::LinkerMap> Map;
  std::unique_ptr<smmsim::kvm::KvmEngine> Engine;  // goes first: the guest maps the images
};

struct ImagesCase {
  const char* Name;
  size_t Caller;
  const char* Routine;
  size_t Target;  // the image whose symbol is the argument
  const char* Symbol;
  std::optional<smmsim::ViolationKind> Broken;  // at the symbol's address
  uint64_t Result = 0;
};

const ImagesCase ImagesCases[] = {
    {"a read of the other's constant", 1, "ProbeRead", 0, "ProbeConstant", std::nullopt, 0xC0C0},
    {"a read of its own constant", 0, "ProbeRead", 0, "ProbeConstant", std::nullopt, 0xC0C0},
    {"a store into the other's data", 0, "ProbeWrite", 1, "ProbeResult", std::nullopt},
    {"a store into the other's constant", 1, "ProbeWrite", 0, "ProbeConstant",
     smmsim::ViolationKind::Write},
    {"a store into the second's constant", 0, "ProbeWrite", 1, "ProbeConstant",
     smmsim::ViolationKind::Write},
    {"a call of the other's code", 1, "ProbeCall", 0, "CountingNotify", std::nullopt, EFI_SUCCESS},
    {"a jump into the other's data", 0, "ProbeCall", 1, "ProbeConstant",
     smmsim::ViolationKind::ExecuteOutside},
};

class KvmImages : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here: " << *Why;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(AtEachLevel, KvmImages, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Level) {
                           return Level.param ? "Cpl3" : "Cpl0";
                         });

TEST_P(KvmImages, TheRulesHoldAcrossEveryImage) {
  for (const ImagesCase& Case : ImagesCases) {
    SCOPED_TRACE(Case.Name);
    TwoImages Run(GetParam());
    ASSERT_TRUE(Run.Ready());
    const uint64_t Target = Run.Address(Case.Target, Case.Symbol);
    const smmsim::ImageCallOutcome Outcome = Run.Call(Case.Caller, Case.Routine, Target);
    if (!Case.Broken.has_value()) {
      EXPECT_TRUE(Outcome.Violations.empty());
      EXPECT_FALSE(Outcome.Stopped);
      EXPECT_EQ(Outcome.Result, Case.Result);
      continue;
    }
    ASSERT_EQ(Outcome.Violations.size(), 1U);
    const smmsim::Violation& Found = Outcome.Violations[0];
    EXPECT_EQ(Found.Kind, *Case.Broken);
    EXPECT_EQ(Found.Address, Target);
    if (Found.Kind == smmsim::ViolationKind::Write) {
      // The store is the caller's instruction, inside its own copy of the routine.
      const uint64_t Routine = Run.Address(Case.Caller, Case.Routine);
      EXPECT_GE(Found.Rip, Routine);
      EXPECT_LT(Found.Rip, Routine + 16);
    }
  }
}

}  // namespace

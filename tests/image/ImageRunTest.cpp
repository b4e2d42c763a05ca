// The built image loaded in the simulator: its entry against simulated firmware, its handlers
// dispatched and called directly, and its own pool routines reached through the linker map.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "driver/ServiceTables.h"
#include "sim/image/LinkerMap.h"
#include "sim/model/IoTrap.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"
#include "tests/support/DriverRegistrations.h"
#include "tests/support/PoolChecks.h"

namespace {

using drivertest::RegistrationCase;
using smmsim::SimConfig;

// The image's own routines use the Microsoft x64 convention.
using AllocateRoutine = VOID*(EFIAPI*)(UINTN Size);
using ReleaseRoutine = VOID(EFIAPI*)(VOID* Buffer);
using ReallocateRoutine = VOID*(EFIAPI*)(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
using VoidRoutine = VOID(EFIAPI*)();

// A freshly loaded image with its own simulated firmware.
class ImageRun {
 public:
  explicit ImageRun(const SimConfig& Config = {}) : Firmware(Config) {
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error);
    EXPECT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
    EXPECT_TRUE(Map.has_value()) << Error;
  }
  bool Loaded() const { return Image.has_value() && Map.has_value(); }

  // The entry, and every handler the firmware dispatches, in the process engine's child.
  EFI_STATUS Enter() {
    Prepare();
    return static_cast<EFI_STATUS>(
        Engine
            .Call(Image->AddressOf(Image->EntryPointRva()),
                  {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                   reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                  {})
            .Result);
  }
  void Prepare() {
    Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
    Engine.Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
    Firmware.SetImageCaller([this](const void* Routine, std::array<uint64_t, 4> Arguments,
                                   const smmsim::ImageCallOptions& Options) {
      return Engine.Call(Routine, Arguments, Options);
    });
  }

  std::optional<uint32_t> Rva(const char* Name) const {
    std::optional<uint32_t> Found = Map->FindRva(Name);
    EXPECT_TRUE(Found.has_value()) << Name << " is not in the map";
    return Found;
  }
  template <typename Routine>
  Routine Find(const char* Name) const {
    const std::optional<uint32_t> Found = Rva(Name);
    return Found.has_value() ? smmsim::ImageRoutine<Routine>(*Image, *Found) : nullptr;
  }

  drivertest::DriverHandlers Handlers() const {
    return {Find<EFI_SMM_HANDLER_ENTRY_POINT2>("SwSmiPostCodeHandler"),
            Find<EFI_SMM_HANDLER_ENTRY_POINT2>("AuxiliarySmiPostCodeHandler"),
            Find<EFI_SMM_HANDLER_ENTRY_POINT2>("NullSmiHandler")};
  }

  drivertest::PoolRoutines Pool() const {
    return {Find<AllocateRoutine>("AllocateSmramPool"), Find<ReleaseRoutine>("ReleasePool"),
            Find<ReallocateRoutine>("ReallocateSmramPool")};
  }

  // The image is unmapped just before the firmware goes; nothing runs in between.
  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  std::optional<smmsim::LinkerMap> Map;
  smmsim::process::ProcessEngine Engine;  // goes first: its child holds the image
};

SimConfig WithFaults(const smmsim::SimFaults& Faults) {
  SimConfig Config;
  Config.Faults = Faults;
  return Config;
}

class ImageEntryCases : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(ImageEntryCases, RegistersWhatTheFirmwareAllowsAndSettlesTheStatus) {
  const RegistrationCase& Case = GetParam();
  ImageRun Run(WithFaults(Case.Faults));
  ASSERT_TRUE(Run.Loaded());
  EXPECT_EQ(Run.Enter(), Case.EntryStatus);
  const std::optional<uint32_t> EntryStatusRva = Run.Rva("EntryStatus");
  ASSERT_TRUE(EntryStatusRva.has_value());
  EXPECT_EQ(*static_cast<const EFI_STATUS*>(Run.Image->AddressOf(*EntryStatusRva)),
            Case.EntryStatus);
  drivertest::ExpectRegistrations(Run.Firmware, Case.Registered, Run.Handlers());
  drivertest::ExpectTakenBack(Run.Firmware, Case.Registered, Case.Unregistered);
  // Every handler left in force points into the image: those the simulator reports after an
  // entry that failed.
  EXPECT_EQ(Run.Firmware.LiveRegistrationsIntoImage().size(),
            Case.Registered.size() - Case.Unregistered.size());
  drivertest::ExpectDescriptorBuffer(Run.Firmware, Case.DescriptorsReleased);
  const std::optional<uint32_t> TablesRva = Run.Rva("ServiceTables");
  ASSERT_TRUE(TablesRva.has_value());
  drivertest::ExpectSmramMap(
      Run.Firmware,
      static_cast<const DriverServiceTables*>(Run.Image->AddressOf(*TablesRva))->SmramRangeCount,
      Case.SmramMap);
  EXPECT_TRUE(Run.Firmware.Errors().empty()) << ::testing::PrintToString(Run.Firmware.Errors());
}

INSTANTIATE_TEST_SUITE_P(Image, ImageEntryCases,
                         ::testing::ValuesIn(drivertest::RegistrationCases()),
                         [](const ::testing::TestParamInfo<RegistrationCase>& Info) {
                           return drivertest::TestName(Info.param.Name);
                         });

TEST(ImageRun, EntryCallsTheFirmwareInOrder) {
  for (const drivertest::CallSequenceCase& Case : drivertest::CallSequenceCases()) {
    SCOPED_TRACE(Case.Name);
    ImageRun Run(WithFaults(Case.Faults));
    ASSERT_TRUE(Run.Loaded());
    ASSERT_EQ(Run.Enter(), EFI_SUCCESS);
    drivertest::ExpectEntryCallSequence(Run.Firmware, Case.Calls);
  }
}

TEST(ImageRun, DispatchedSmisWriteTheProgressCodes) {
  ImageRun Run;
  ASSERT_TRUE(Run.Loaded());
  ASSERT_EQ(Run.Enter(), EFI_SUCCESS);
  drivertest::ExpectDispatches(Run.Firmware);
  // The writes came from the image's own instructions.
  const smmsim::SmiRecord Smi = Run.Firmware.RaiseSoftwareSmi(0xBF);
  ASSERT_EQ(Smi.PortWriteCount(), 1U);
  const uint64_t Rip = Smi.Runs[0].PortWrites[0].Rip;
  EXPECT_LT(Rip - reinterpret_cast<uintptr_t>(Run.Image->Base()), Run.Image->SizeOfImage());
}

TEST(ImageRun, SwSmiHandlerCalledDirectlyWritesOnlyForCommandByte0xBF) {
  ImageRun Run;
  ASSERT_TRUE(Run.Loaded());
  ASSERT_EQ(Run.Enter(), EFI_SUCCESS);
  drivertest::ExpectSwContextCases(Run.Handlers().SwSmi);
}

TEST(ImageRun, ReleasePoolTakesTheSmmFreeInsideEveryRangeAndTheBootFreeOutside) {
  ImageRun Run;
  ASSERT_TRUE(Run.Loaded());
  ASSERT_EQ(Run.Enter(), EFI_SUCCESS);
  drivertest::ExpectReleaseChoosesTheFreeByRange(Run.Firmware, Run.Pool());
}

TEST(ImageRun, ReallocateSmramPoolKeepsZeroFillsAndReleases) {
  ImageRun Run;
  ASSERT_TRUE(Run.Loaded());
  ASSERT_EQ(Run.Enter(), EFI_SUCCESS);
  drivertest::ExpectReallocateKeepsZeroFillsAndReleases(Run.Firmware, Run.Pool());
}

// A fault inside the image ends the run with a report that places it in the image: here a
// jump into the image's data, which its section protection keeps from executing.
TEST(ImageRunDeathTest, FaultInTheImageIsReportedWithItsRva) {
  ImageRun Run;
  ASSERT_TRUE(Run.Loaded());
  const std::optional<uint32_t> Rva = Run.Rva("EntryStatus");
  ASSERT_TRUE(Rva.has_value());
  const auto IntoData = Run.Find<VoidRoutine>("EntryStatus");
  // The child is made in the death test's own process, which alone may trace it.
  EXPECT_EXIT(
      {
        Run.Prepare();
        Run.Engine.Call(reinterpret_cast<const void*>(IntoData), {}, {});
      },
      ::testing::ExitedWithCode(smmsim::FaultExitStatus),
      "protected page(.|\n)*image RVA " + smmsim::HexText(*Rva) +
          "\n(.|\n)*instruction bytes: [0-9A-F]{2} ");
}

}  // namespace

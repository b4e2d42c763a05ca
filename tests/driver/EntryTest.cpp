// The host build of the entry, the constructor and the handler registration, run against the
// simulated firmware in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Entry.h"
#include "driver/ServiceTables.h"
#include "driver/SmiHandlers.h"
#include "driver/SmmPool.h"
#include "sim/SimFirmware.h"
#include "tests/support/DriverRegistrations.h"

namespace {

using drivertest::RegistrationCase;
using smmsim::SimConfig;
using smmsim::SimFirmware;
using smmsim::SimProtocol;

const drivertest::DriverHandlers HostHandlers = {SwSmiPostCodeHandler, AuxiliarySmiPostCodeHandler,
                                                 NullSmiHandler};

SimConfig WithFaults(const smmsim::SimFaults& Faults) {
  SimConfig Config;
  Config.Faults = Faults;
  return Config;
}

class EntryCases : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(EntryCases, RegistersWhatTheFirmwareAllowsAndSettlesTheStatus) {
  const RegistrationCase& Case = GetParam();
  SimFirmware Firmware(WithFaults(Case.Faults));
  EXPECT_EQ(ImageEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()), Case.EntryStatus);
  EXPECT_EQ(EntryStatus, Case.EntryStatus);
  drivertest::ExpectRegistrations(Firmware, Case.Registered, HostHandlers);
  drivertest::ExpectDescriptorBuffer(Firmware, Case.DescriptorsReleased);
  if (Case.DescriptorsReleased) {
    // The destructor forgot the released ranges, so no later test reads the freed array.
    EXPECT_EQ(ServiceTables.SmramRanges, nullptr);
    EXPECT_EQ(ServiceTables.SmramRangeCount, 0U);
  }
  EXPECT_TRUE(Firmware.Errors().empty()) << ::testing::PrintToString(Firmware.Errors());
}

INSTANTIATE_TEST_SUITE_P(Driver, EntryCases, ::testing::ValuesIn(drivertest::RegistrationCases()),
                         [](const ::testing::TestParamInfo<RegistrationCase>& Info) {
                           return drivertest::TestName(Info.param.Name);
                         });

TEST(Entry, CallsTheFirmwareInOrder) {
  SimFirmware Firmware;
  ASSERT_EQ(ImageEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  drivertest::ExpectEntryCallSequence(Firmware);
}

TEST(Entry, RegisteredHandlersWriteTheirProgressCodesWhenDispatched) {
  SimFirmware Firmware;
  ASSERT_EQ(ImageEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  drivertest::ExpectDispatches(Firmware);
}

// A map that grows between the size query and the fill: the second call reports the larger
// size and, as the standard has it for a buffer too small, fills nothing.
EFI_STATUS EFIAPI GrowingSmramMap(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                  EFI_SMRAM_DESCRIPTOR* SmramMap) {
  (void)This;
  const UINTN Reported =
      SmramMap == nullptr ? 2 * sizeof(EFI_SMRAM_DESCRIPTOR) : 3 * sizeof(EFI_SMRAM_DESCRIPTOR);
  *SmramMapSize = Reported;
  return EFI_BUFFER_TOO_SMALL;
}

TEST(Constructor, CountsNoMoreRangesThanTheBufferHolds) {
  SimFirmware Firmware;
  Firmware.SmmAccess2().GetCapabilities = GrowingSmramMap;
  ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  ASSERT_NE(ServiceTables.SmramRanges, nullptr);
  EXPECT_EQ(ServiceTables.SmramRangeCount, 2U);
  ServiceTablesDestructor();
}

TEST(Constructor, RecordsTheTablesTheSmstAndTheSmramRanges) {
  SimFirmware Firmware;
  ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  EXPECT_EQ(ServiceTables.SystemTable, Firmware.SystemTable());
  EXPECT_EQ(ServiceTables.BootServices, Firmware.SystemTable()->BootServices);
  EXPECT_EQ(ServiceTables.Smst, Firmware.Smst());
  // The SMST configuration table's entry replaces the system table's runtime services.
  EXPECT_EQ(ServiceTables.RuntimeServices, Firmware.SmmRuntimeServices());
  ASSERT_EQ(ServiceTables.SmramRangeCount, Firmware.SmramDescriptors().size());
  ASSERT_NE(ServiceTables.SmramRanges, nullptr);
  EXPECT_TRUE(Firmware.Pool().Contains(ServiceTables.SmramRanges));
  for (size_t Index = 0; Index < ServiceTables.SmramRangeCount; ++Index) {
    const EFI_SMRAM_DESCRIPTOR& Got = ServiceTables.SmramRanges[Index];
    const EFI_SMRAM_DESCRIPTOR& Want = Firmware.SmramDescriptors()[Index];
    EXPECT_EQ(Got.PhysicalStart, Want.PhysicalStart);
    EXPECT_EQ(Got.CpuStart, Want.CpuStart);
    EXPECT_EQ(Got.PhysicalSize, Want.PhysicalSize);
    EXPECT_EQ(Got.RegionState, Want.RegionState);
  }
}

// The map size is learned with a zero size and a null map, then the pool buffer is filled.
TEST(Constructor, AsksForTheSmramMapSizeWithANullMapThenFillsThePoolBuffer) {
  using smmsim::FirmwareCall;
  using smmsim::FirmwareService;
  SimFirmware Firmware;
  ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  const std::vector<FirmwareCall> Capabilities =
      Firmware.Log().CallsTo(FirmwareService::GetCapabilities);
  const std::vector<FirmwareCall> Allocations =
      Firmware.Log().CallsTo(FirmwareService::SmmAllocatePool);
  ASSERT_EQ(Capabilities.size(), 2U);
  ASSERT_EQ(Allocations.size(), 1U);
  EXPECT_EQ(Capabilities[0].Arguments, "size 0, map null");
  EXPECT_EQ(Allocations[0].Arguments, "EfiRuntimeServicesData, 64");
  EXPECT_EQ(Capabilities[1].Buffer, Allocations[0].Buffer);
  EXPECT_EQ(Capabilities[1].Status, EFI_SUCCESS);
  // Both protocol lookups pass a null registration, which the log would name.
  for (const FirmwareCall& Call : Firmware.Log().CallsTo(FirmwareService::LocateProtocol)) {
    EXPECT_EQ(Call.Arguments.find("registration"), std::string::npos) << Call.Arguments;
  }
}

TEST(Constructor, KeepsTheSystemTablesRuntimeServicesWithoutTheSmstEntry) {
  SimConfig Config;
  Config.SmmRuntimeServicesEntry = false;
  SimFirmware Firmware(Config);
  ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  EXPECT_EQ(ServiceTables.RuntimeServices, Firmware.BootRuntimeServices());
}

// A failed lookup leaves its value null, and every later use copes with that.
TEST(Constructor, WithoutSmmBase2LeavesTheSmstNullAndNothingCrashes) {
  SimFirmware Firmware(WithFaults(smmsim::SimFaults().MakeAbsent(SimProtocol::SmmBase2)));
  ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  EXPECT_EQ(ServiceTables.Smst, nullptr);
  EXPECT_EQ(ServiceTables.SmramRanges, nullptr);
  EXPECT_EQ(ServiceTables.SmramRangeCount, 0U);
  EXPECT_EQ(ServiceTables.RuntimeServices, Firmware.BootRuntimeServices());
  EXPECT_EQ(RegisterSmiHandlers(), EFI_NOT_FOUND);
  EXPECT_EQ(AllocateSmramPool(8), nullptr);
  VOID* Outside = Firmware.AllocateBootPool(8);
  ReleasePool(Outside);
  EXPECT_FALSE(Firmware.IsLiveBootPoolBuffer(Outside));
  EXPECT_TRUE(Firmware.Errors().empty());
}

TEST(Constructor, WithoutSmmAccess2KnowsNoSmramRanges) {
  SimFirmware Firmware(WithFaults(smmsim::SimFaults().MakeAbsent(SimProtocol::SmmAccess2)));
  ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  EXPECT_EQ(ServiceTables.Smst, Firmware.Smst());
  EXPECT_EQ(ServiceTables.SmramRanges, nullptr);
  EXPECT_EQ(ServiceTables.SmramRangeCount, 0U);
  EXPECT_FALSE(IsSmramBuffer(Firmware.SmramDescriptors()[0].CpuStart));
  EXPECT_EQ(RegisterSmiHandlers(), EFI_SUCCESS);
}

}  // namespace

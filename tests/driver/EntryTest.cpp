// The host build of the entry, the constructor and the handler registration, run against the
// simulated firmware in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/Entry.h"
#include "driver/ServiceTables.h"
#include "driver/SmiHandlers.h"
#include "driver/SmmPool.h"
#include "sim/model/SimFirmware.h"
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
  drivertest::ExpectTakenBack(Firmware, Case.Registered, Case.Unregistered);
  drivertest::ExpectDescriptorBuffer(Firmware, Case.DescriptorsReleased);
  drivertest::ExpectSmramMap(Firmware, ServiceTables.SmramRangeCount, Case.SmramMap);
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
  for (const drivertest::CallSequenceCase& Case : drivertest::CallSequenceCases()) {
    SCOPED_TRACE(Case.Name);
    SimFirmware Firmware(WithFaults(Case.Faults));
    ASSERT_EQ(ImageEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
    drivertest::ExpectEntryCallSequence(Firmware, Case.Calls);
  }
}

TEST(Entry, RegisteredHandlersWriteTheirProgressCodesWhenDispatched) {
  SimFirmware Firmware;
  ASSERT_EQ(ImageEntryPoint(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  drivertest::ExpectDispatches(Firmware);
}

// SMM Access2 whose second call (the one with a map) returns a status and size of the case's
// choosing; a case that reports success fills the buffer with the simulator's two ranges.
struct SecondCapabilitiesCall {
  EFI_STATUS Status;
  UINTN ReportedSize;
};
SecondCapabilitiesCall SecondCall;
const std::vector<EFI_SMRAM_DESCRIPTOR>* RealRanges = nullptr;

EFI_STATUS EFIAPI ScriptedSmramMap(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                   EFI_SMRAM_DESCRIPTOR* SmramMap) {
  (void)This;
  if (SmramMap == nullptr) {
    *SmramMapSize = 2 * sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!EfiIsError(SecondCall.Status)) {
    std::copy(RealRanges->begin(), RealRanges->end(), SmramMap);
  }
  *SmramMapSize = SecondCall.ReportedSize;
  return SecondCall.Status;
}

// The pool hands out blocks that read as one range covering the whole address space, as a
// reused block may: only descriptors the firmware filled may count.
EFI_SMM_ALLOCATE_POOL RealSmmAllocatePool = nullptr;
EFI_STATUS EFIAPI HostilePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  const EFI_STATUS Status = RealSmmAllocatePool(PoolType, Size, Buffer);
  if (!EfiIsError(Status)) {
    const EFI_SMRAM_DESCRIPTOR Everything = {0, 0, ~UINT64{0}, 0};
    for (UINTN Index = 0; Index < Size / sizeof(EFI_SMRAM_DESCRIPTOR); ++Index) {
      static_cast<EFI_SMRAM_DESCRIPTOR*>(*Buffer)[Index] = Everything;
    }
  }
  return Status;
}

struct SmramMapCase {
  const char* Name;
  SecondCapabilitiesCall Second;
  UINTN Ranges;
};

TEST(Constructor, CountsOnlyTheDescriptorsTheFirmwareFilled) {
  const SmramMapCase Cases[] = {
      // The map grew between the two calls: the buffer is too small and holds nothing.
      {"map grew", {EFI_BUFFER_TOO_SMALL, 3 * sizeof(EFI_SMRAM_DESCRIPTOR)}, 0},
      {"second call fails", {EFI_DEVICE_ERROR, 2 * sizeof(EFI_SMRAM_DESCRIPTOR)}, 0},
      // A success that claims more than the buffer holds counts only what fits.
      {"success with a larger size", {EFI_SUCCESS, 3 * sizeof(EFI_SMRAM_DESCRIPTOR)}, 2},
      {"success", {EFI_SUCCESS, 2 * sizeof(EFI_SMRAM_DESCRIPTOR)}, 2},
  };
  for (const SmramMapCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimFirmware Firmware;
    Firmware.SmmAccess2().GetCapabilities = ScriptedSmramMap;
    RealRanges = &Firmware.SmramDescriptors();
    RealSmmAllocatePool = Firmware.Smst()->SmmAllocatePool;
    Firmware.Smst()->SmmAllocatePool = HostilePool;
    SecondCall = Case.Second;
    ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    EXPECT_EQ(ServiceTables.SmramRangeCount, Case.Ranges);
    VOID* Outside = Firmware.AllocateBootPool(8);
    EXPECT_FALSE(IsSmramBuffer(reinterpret_cast<UINTN>(Outside)));
    // A boot-services buffer still goes back to the boot services.
    ReleasePool(Outside);
    EXPECT_FALSE(Firmware.IsLiveBootPoolBuffer(Outside));
    ServiceTablesDestructor();
    // The map's buffer went back to the SMM pool whether it was kept or not.
    EXPECT_EQ(Firmware.Pool().LiveAllocations(), 0U);
    EXPECT_TRUE(Firmware.Errors().empty()) << ::testing::PrintToString(Firmware.Errors());
  }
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

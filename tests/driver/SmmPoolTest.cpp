// The host build's SMM pool routines over the simulated SMRAM: which free a release takes,
// reallocation, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/ServiceTables.h"
#include "driver/SmmPool.h"
#include "sim/model/SimFirmware.h"
#include "tests/support/PoolChecks.h"

namespace {

using smmsim::FirmwareService;
using smmsim::SimConfig;
using smmsim::SimFirmware;

// Simulated firmware with the driver's constructor run against it.
struct ConstructedDriver {
  // Firmware is a member and so is complete before this body runs. The constructor routine records
  // that firmware in the global ServiceTables, which the pool routines use, so a test keeps one
  // ConstructedDriver alive at a time.
  explicit ConstructedDriver(const SimConfig& Config = {}) : Firmware(Config) {
    ServiceTablesConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  }
  SimFirmware Firmware;
};

// The limit counts allocations, not bytes, and the constructor's descriptor buffer takes the
// first. A limit of 2 leaves one allocation for the test, and a limit of 1 leaves none.
SimConfig WithPoolLimit(size_t Limit) {
  SimConfig Config;
  Config.Faults.PoolAllocationLimit = Limit;
  return Config;
}

const drivertest::PoolRoutines HostPool = {AllocateSmramPool, ReleasePool, ReallocateSmramPool};

TEST(ReleasePool, TakesTheSmmFreeInsideEveryRangeAndTheBootFreeOutside) {
  ConstructedDriver Driver;
  drivertest::ExpectReleaseChoosesTheFreeByRange(Driver.Firmware, HostPool);
}

TEST(ReallocateSmramPool, KeepsTheSmallerSizeZeroFillsTheRestAndReleasesTheOld) {
  ConstructedDriver Driver;
  drivertest::ExpectReallocateKeepsZeroFillsAndReleases(Driver.Firmware, HostPool);
}

TEST(ReallocateSmramPool, LeavesTheOldBufferAloneWhenThePoolRefuses) {
  // The descriptor buffer and the old buffer use up the limit.
  ConstructedDriver Driver(WithPoolLimit(2));
  auto* Old = static_cast<UINT8*>(AllocateSmramPool(4));
  ASSERT_NE(Old, nullptr);
  const UINT8 Pattern[4] = {1, 2, 3, 4};
  std::memcpy(Old, Pattern, sizeof(Pattern));
  // Growing from 4 bytes to 8 needs a third allocation, which the limit of 2 refuses. The null
  // result leaves Old with the caller, with its size and contents unchanged.
  EXPECT_EQ(ReallocateSmramPool(4, 8, Old), nullptr);
  EXPECT_EQ(Driver.Firmware.Pool().AllocationSize(Old), 4U);
  EXPECT_EQ(std::memcmp(Old, Pattern, sizeof(Pattern)), 0);
  EXPECT_TRUE(Driver.Firmware.Log().CallsTo(FirmwareService::SmmFreePool).empty());
}

TEST(AllocateSmramPool, AsksForRuntimeServicesDataAndReturnsNullWhenThePoolRefuses) {
  {
    ConstructedDriver Driver;
    VOID* Buffer = AllocateSmramPool(24);
    ASSERT_NE(Buffer, nullptr);
    EXPECT_TRUE(IsSmramBuffer(reinterpret_cast<UINTN>(Buffer)));
    // IsSmramBuffer makes no logged firmware call, so the last entry is still the request for 24
    // bytes. It has to be read before the next allocation adds another.
    const smmsim::FirmwareCall Last = Driver.Firmware.Log().Calls().back();
    EXPECT_EQ(Last.Arguments, "EfiRuntimeServicesData, 24");
    // More than all SMRAM together.
    EXPECT_EQ(AllocateSmramPool(UINTN{1} << 20), nullptr);
  }
  {
    // Exhausted after the constructor's descriptor buffer.
    ConstructedDriver Driver(WithPoolLimit(1));
    // Non-null ranges show that the one permitted allocation went to the constructor, so the null
    // results below come from the used-up limit.
    EXPECT_NE(ServiceTables.SmramRanges, nullptr);
    EXPECT_EQ(AllocateSmramPool(8), nullptr);
    EXPECT_EQ(AllocateSmramPoolCopy(4, "abcd"), nullptr);
  }
}

TEST(AllocateSmramPoolCopy, CopiesTheSourceIntoANewSmramBuffer) {
  ConstructedDriver Driver;
  const char Source[] = "progress";
  // sizeof counts the terminator, 9 bytes for eight letters, so the string comparison below finds
  // its end inside the copy.
  auto* Copy = static_cast<char*>(AllocateSmramPoolCopy(sizeof(Source), Source));
  ASSERT_NE(Copy, nullptr);
  // On these pointers EXPECT_NE compares addresses and EXPECT_STREQ compares characters: a
  // different buffer with the same text.
  EXPECT_NE(Copy, Source);
  EXPECT_STREQ(Copy, Source);
  EXPECT_TRUE(Driver.Firmware.Pool().Contains(Copy));
}

}  // namespace

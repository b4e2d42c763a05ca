// The host build's handlers called directly, as a dispatcher would call them.
#include <gtest/gtest.h>

#include "driver/SmiHandlers.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"
#include "tests/support/DriverRegistrations.h"

namespace {

using drivertest::Write;

class SmiHandlers : public ::testing::Test {
 protected:
  // The handlers are called here with no simulated firmware around them, so the port trap has to
  // be installed by the fixture itself, before each test.
  void SetUp() override { smmsim::InstallIoTrap(); }
};

TEST_F(SmiHandlers, SwSmiHandlerWritesOnlyForCommandByte0xBF) {
  drivertest::ExpectSwContextCases(SwSmiPostCodeHandler);
}

TEST_F(SmiHandlers, AuxiliaryHandlerWritesE291TwiceOnEveryCall) {
  for (int Call = 0; Call < 3; ++Call) {
    // Mark limits the comparison to the writes of this call. With one mark taken before the loop,
    // the third pass would compare six writes with the expected two.
    const size_t Mark = smmsim::PortWriteCount();
    EXPECT_EQ(AuxiliarySmiPostCodeHandler(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(drivertest::Writes(smmsim::PortWritesSince(Mark)),
              (std::vector<Write>{drivertest::AuxiliaryWrite, drivertest::AuxiliaryWrite}));
  }
}

TEST_F(SmiHandlers, NullHandlerWritesNothing) {
  const size_t Mark = smmsim::PortWriteCount();
  // 0xBF is the command byte for which SwSmiPostCodeHandler writes, so a handler that looked at
  // its context would show itself here.
  EFI_SMM_SW_CONTEXT Context = {0, 0xBF, 0};
  UINTN Size = sizeof(Context);
  EXPECT_EQ(NullSmiHandler(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(NullSmiHandler(nullptr, nullptr, &Context, &Size), EFI_SUCCESS);
  EXPECT_TRUE(smmsim::PortWritesSince(Mark).empty());
}

}  // namespace

// A fixture for codec tests on the host pool: installed and counted from zero before each
// test, no allocation failure pending, and nothing left allocated afterwards.
#pragma once

#include <gtest/gtest.h>

#include "tools/HostPool.h"

namespace codectest {

class HostPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostpool::InstallHostPool();
    hostpool::ResetCounts();
    hostpool::FailAllocation(0);
  }
  void TearDown() override {
    hostpool::FailAllocation(0);
    EXPECT_EQ(hostpool::Counts().Live(), 0U) << "pool buffers left allocated";
  }
};

}  // namespace codectest

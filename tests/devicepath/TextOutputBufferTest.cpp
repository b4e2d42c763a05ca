// AppendFormattedText: measuring, growing and writing, and what a failed growth leaves.
#include <gtest/gtest.h>

#include <string>

#include "devicepath/DevicePathCodec.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"

namespace {

class TextOutputBufferTest : public codectest::HostPoolTest {
 protected:
  void TearDown() override {
    if (Buffer.Text != nullptr) {
      ReleasePool(Buffer.Text);
    }
    HostPoolTest::TearDown();
  }
  std::u16string Text() const { return {Buffer.Text, Buffer.Length}; }

  TextOutputBuffer Buffer = {};
};

TEST_F(TextOutputBufferTest, FirstAppendLeavesRoomForTheTextTwiceOver) {
  // 13 characters: capacity (0 + 2 + 2 * 13) * 2 = 56 bytes.
  const CHAR16* Result = AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 0x1F, 2);
  EXPECT_EQ(Result, Buffer.Text);
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2)");
  EXPECT_EQ(Buffer.Length, 13U);
  EXPECT_EQ(Buffer.Capacity, 56U);
  EXPECT_EQ(Buffer.Text[13], 0);
  EXPECT_FALSE(Buffer.AppendDropped);
}

TEST_F(TextOutputBufferTest, TwelveCharacterFirstAppendGetsFiftyTwoBytes) {
  AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 0, 0);
  EXPECT_EQ(Text(), u"Pci(0x0,0x0)");
  EXPECT_EQ(Buffer.Capacity, (0U + 2 + 2 * 12) * 2);
}

TEST_F(TextOutputBufferTest, AppendsThatFitDoNotReallocateAndLaterGrowthsDouble) {
  AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 0x1F, 2);  // 56 bytes: 27 characters of room
  const size_t Allocations = hostpool::Counts().Allocations;
  AppendFormattedText(&Buffer, u"/");
  EXPECT_EQ(hostpool::Counts().Allocations, Allocations);
  EXPECT_EQ(Buffer.Capacity, 56U);

  // 14 + 20 characters need 70 bytes: twice the old capacity (112) beats (14 + 2 + 40) * 2.
  AppendFormattedText(&Buffer, u"%a", "Pci(0x0,0x0)/Ctrl(1)");
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2)/Pci(0x0,0x0)/Ctrl(1)");
  EXPECT_EQ(Buffer.Capacity, 112U);
  EXPECT_EQ(hostpool::Counts().Allocations, Allocations + 1);
  EXPECT_EQ(hostpool::Counts().Live(), 1U) << "the old text was released";

  // A growth that twice the capacity cannot hold takes the text-twice-over size.
  const std::u16string Long(300, u'z');
  AppendFormattedText(&Buffer, u"%s", Long.c_str());
  EXPECT_EQ(Buffer.Length, 334U);
  EXPECT_EQ(Buffer.Capacity, (34U + 2 + 2 * 300) * 2);
}

TEST_F(TextOutputBufferTest, EmptyAppendToAnEmptyBufferGivesATerminatedText) {
  AppendFormattedText(&Buffer, u"");
  ASSERT_NE(Buffer.Text, nullptr);
  EXPECT_EQ(Buffer.Length, 0U);
  EXPECT_EQ(Buffer.Text[0], 0);
  EXPECT_EQ(Buffer.Capacity, 4U);
}

TEST_F(TextOutputBufferTest, FailedFirstGrowthLeavesTheBufferEmpty) {
  hostpool::FailAllocation(1);
  EXPECT_EQ(AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 1, 2), nullptr);
  EXPECT_EQ(Buffer.Text, nullptr);
  EXPECT_EQ(Buffer.Length, 0U);
  EXPECT_EQ(Buffer.Capacity, 0U);
  EXPECT_TRUE(Buffer.AppendDropped);
}

TEST_F(TextOutputBufferTest, FailedLaterGrowthKeepsTextLengthAndCapacity) {
  AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 0x1F, 2);
  CHAR16* Before = Buffer.Text;
  hostpool::FailAllocation(1);
  const std::u16string Long(40, u'q');
  EXPECT_EQ(AppendFormattedText(&Buffer, u"/%s", Long.c_str()), Before);
  EXPECT_EQ(Buffer.Text, Before);
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2)");
  EXPECT_EQ(Buffer.Text[13], 0);
  EXPECT_EQ(Buffer.Capacity, 56U);
  EXPECT_TRUE(Buffer.AppendDropped);

  // The next append that fits still works.
  AppendFormattedText(&Buffer, u",");
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2),");
}

// The free room of a long text exceeds what the engine takes as one window; the append must
// still land, and Length must count only characters that are there.
TEST_F(TextOutputBufferTest, TextsWhoseRoomExceedsTheEngineWindowStillAppend) {
  const std::u16string Long(600000, u'w');
  AppendFormattedText(&Buffer, u"%s", Long.c_str());
  ASSERT_EQ(Buffer.Length, 600000U);
  EXPECT_TRUE(Text() == Long) << "the 600,000 characters differ";
  AppendFormattedText(&Buffer, u"/%d", 7);
  EXPECT_EQ(Buffer.Length, 600002U);
  EXPECT_EQ(Text().substr(599999), u"w/7");
  EXPECT_FALSE(Buffer.AppendDropped);
}

}  // namespace

// AppendFormattedText: writing into the room the text has, growing when it does not fit, and
// what a failed growth leaves; formats planned at compile time against the engine.
#include <gtest/gtest.h>

#include <string>

#include "devicepath/DevicePathCodec.h"
#include "driver/SmmPool.h"
#include "firmware/EfiTime.h"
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

// A text that fills the free room exactly fits: it is written once, with no growth.
TEST_F(TextOutputBufferTest, TextFillingTheRoomExactlyIsNotGrown) {
  AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 0x1F, 2);  // 56 bytes: 15 characters free
  const size_t Allocations = hostpool::Counts().Allocations;
  AppendFormattedText(&Buffer, u"/%a", "Ctrl(0x123)/X");  // 14 characters and the terminator
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2)/Ctrl(0x123)/X");
  EXPECT_EQ(Buffer.Capacity, 56U);
  EXPECT_EQ(hostpool::Counts().Allocations, Allocations);

  AppendFormattedText(&Buffer, u"%c", u'!');  // now it must grow: twice 56 bytes
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2)/Ctrl(0x123)/X!");
  EXPECT_EQ(Buffer.Capacity, 112U);
}

// The text is first written into the free room; when it is cut there, the part written must
// not stay in the text when the growth fails.
TEST_F(TextOutputBufferTest, FailedGrowthOfAPlannedTextKeepsTheOldText) {
  AppendFormattedText(&Buffer, u"Pci(0x%x,0x%x)", 0x1F, 2);
  hostpool::FailAllocation(1);
  AppendFormattedText(&Buffer, u"/VenHw(%a)", "0123456789abcdefghij");
  EXPECT_EQ(Text(), u"Pci(0x1F,0x2)");
  EXPECT_EQ(Buffer.Text[13], 0);
  EXPECT_EQ(Buffer.Capacity, 56U);
  EXPECT_TRUE(Buffer.AppendDropped);
}

TEST_F(TextOutputBufferTest, HexBytesAreOneAppend) {
  const UINT8 Bytes[] = {0x52, 0x54, 0x00, 0x12, 0xAB, 0xCD};
  AppendHexBytes(&Buffer, Bytes, sizeof(Bytes));
  EXPECT_EQ(Text(), u"52540012ABCD");
  // One growth for all 12 characters: (0 + 2 + 2 * 12) * 2 bytes.
  EXPECT_EQ(Buffer.Capacity, 52U);
  EXPECT_EQ(hostpool::Counts().Allocations, 1U);

  // A failed growth drops the whole append, never a part of the bytes.
  TextOutputBuffer Other = {};
  hostpool::FailAllocation(1);
  AppendHexBytes(&Other, Bytes, sizeof(Bytes));
  EXPECT_EQ(Other.Text, nullptr);
  EXPECT_EQ(Other.Length, 0U);
  EXPECT_TRUE(Other.AppendDropped);
}

// Each literal appended as a checked literal (the direct writer where it is direct and has
// room) and through the engine reading it at run time, into a buffer with room and into an
// empty one (where the first pass has no room): the same text.
class CheckedFormatTest : public TextOutputBufferTest {
 protected:
  template <typename ByLiteralAppend, typename ByEngineAppend>
  void ExpectSameText(ByLiteralAppend Literal, ByEngineAppend Engine, const char* Format) {
    for (const bool WithRoom : {false, true}) {
      TextOutputBuffer ByLiteral = {};
      TextOutputBuffer ByEngine = {};
      if (WithRoom) {
        AppendFormattedText(&ByLiteral, u"%200a", "");
        AppendFormattedText(&ByEngine, u"%200a", "");
      }
      Literal(&ByLiteral);
      Engine(&ByEngine);
      EXPECT_EQ(std::u16string(ByLiteral.Text, ByLiteral.Length),
                std::u16string(ByEngine.Text, ByEngine.Length))
          << Format << (WithRoom ? " with room" : " into an empty buffer");
      EXPECT_EQ(ByLiteral.Capacity, ByEngine.Capacity) << Format;
      ReleasePool(ByLiteral.Text);
      ReleasePool(ByEngine.Text);
    }
  }
};

template <typename... Args>
VOID AppendByEngine(TextOutputBuffer* To, const CHAR16* Format, Args... Values) {
  const FormatSlotArray<sizeof...(Args)> Slots = PackFormatSlots(Values...);
  AppendFormattedTextFromSlots(To, Format, ViewFormatSlots(Slots));
}

// Both sides of a case from one literal.
#define EXPECT_PLAN_AS_ENGINE(Literal, ...)                                                    \
  ExpectSameText([&](TextOutputBuffer* To) { AppendFormattedText(To, Literal, __VA_ARGS__); }, \
                 [&](TextOutputBuffer* To) { AppendByEngine(To, Literal, __VA_ARGS__); },      \
                 #Literal)
#define EXPECT_PLAN_AS_ENGINE_WITHOUT_ARGUMENTS(Literal)                          \
  ExpectSameText([&](TextOutputBuffer* To) { AppendFormattedText(To, Literal); }, \
                 [&](TextOutputBuffer* To) { AppendByEngine(To, Literal); }, #Literal)

TEST_F(CheckedFormatTest, EveryKindOfDirectivePrintsAsTheEngineReadsIt) {
  const EFI_GUID Guid = {
      0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
  const EFI_TIME Time = {2024, 5, 3, 9, 7, 0, 0, 0, 0, 0, 0};
  const CHAR8* NullNarrow = nullptr;
  const CHAR16* NullWide = nullptr;
  EXPECT_PLAN_AS_ENGINE(u"Pci(0x%x,0x%x)", 0x1F, 2);
  EXPECT_PLAN_AS_ENGINE(u"%d|%u|%ld|%lu|%d", -42, -1, INT64{-9223372036854775807 - 1}, ~UINT64{0},
                        0);
  EXPECT_PLAN_AS_ENGINE(u"%x|%X|%lx|%p|%08x|%4x|%04X|%016lx", 255, 255, UINT64{1} << 40, 0x1000,
                        0x1F, 255, 255, UINT64{0xABC});
  EXPECT_PLAN_AS_ENGINE(u"%-6d|%+d|% d|%05d|%.3d|%8.3d|%,d|%0,8d|%.0d", 42, 42, 42, -42, 7, 7,
                        1234567, 5, 0);
  EXPECT_PLAN_AS_ENGINE(u"%*d|%-*d|%.*a|%*.*s|%**d|%*5d", 6, 1, 6, 2, 2, "abc", 8, 3, u"wide", 3, 7,
                        9, 4, 5);
  EXPECT_PLAN_AS_ENGINE(u"%s|%a|%.4s|%6a|%-6s|", u"wide", "narrow", NullWide, NullNarrow, u"ab");
  EXPECT_PLAN_AS_ENGINE(u"%c%c%3c|%-3c|", u'A', 0, u'B', u'C');
  EXPECT_PLAN_AS_ENGINE(u"HD(%u,%s,%g,%40g,%t,%r,%r", 1, u"GPT", &Guid, &Guid, &Time, EFI_SUCCESS,
                        EFI_NOT_FOUND);
  EXPECT_PLAN_AS_ENGINE_WITHOUT_ARGUMENTS(u"a\nb\r\nc\rd\n\re%%%i%5%");
  EXPECT_PLAN_AS_ENGINE_WITHOUT_ARGUMENTS(u"ends in a lone %");
  EXPECT_PLAN_AS_ENGINE_WITHOUT_ARGUMENTS(u"ends in a padded %-4");
  EXPECT_PLAN_AS_ENGINE_WITHOUT_ARGUMENTS(u"");
}

// Which literals the check plans for the direct writer, and the room it keeps for all but
// their texts: 8 or 16 hexadecimal digits or the width, 11 or 20 decimal characters, one
// character, and the plain characters.
TEST_F(CheckedFormatTest, DirectLiteralsKeepRoomForTheirLongestValues) {
  static_assert(WideFormatText<UINT8, UINT8>(u"Pci(0x%x,0x%x)").DirectFixed == 10 + 8 + 8);
  static_assert(WideFormatText<UINT64, INT32, UINT32>(u"%lX%d%u").DirectFixed == 16 + 11 + 11);
  static_assert(WideFormatText<UINT64, INT64, VOID*>(u"%lu%ld%p").DirectFixed == 20 + 20 + 16);
  static_assert(WideFormatText<UINT32, UINT32, UINT64>(u"%02x%12X%20lx").DirectFixed ==
                8 + 12 + 20);
  static_assert(WideFormatText<const CHAR16*, const CHAR8*, CHAR16>(u"(%s,%a,%c)").DirectFixed ==
                3 + 1 + 1);
  static_assert(WideFormatText<>(u"").DirectFixed == 0);
  static_assert(WideFormatText<const EFI_GUID*>(u"HD(%g)").DirectFixed == 4 + 36);
  static_assert(WideFormatText<>(u"\u0100/").DirectFixed == 2);
  // Anything with a field to lay out, a nested text or a line end stays with the engine.
  static_assert(WideFormatText<INT32>(u"%5d").DirectFixed == NotDirectFormat);
  static_assert(WideFormatText<UINT32>(u"%100x").DirectFixed == NotDirectFormat);
  static_assert(WideFormatText<UINT32>(u"%-4x").DirectFixed == NotDirectFormat);
  static_assert(WideFormatText<const CHAR16*>(u"%ls").DirectFixed == NotDirectFormat);
  static_assert(WideFormatText<const EFI_GUID*>(u"%40g").DirectFixed == NotDirectFormat);
  static_assert(WideFormatText<>(u"100%%").DirectFixed == NotDirectFormat);
  static_assert(WideFormatText<>(u"a\n").DirectFixed == NotDirectFormat);
  EXPECT_PLAN_AS_ENGINE(u"%5d|%100x|%-4x|%ls|100%%\n", 1, 2, 3, u"abc");
}

// With the longest number, a text that takes exactly the room the rest of a direct literal
// leaves fills the free room to its last character, the terminator's; one character more and
// the engine writes the append after a growth.
TEST_F(CheckedFormatTest, TextsTakeTheRoomTheRestLeaves) {
  for (const UINTN More : {0, 1}) {
    TextOutputBuffer Into = {};
    AppendFormattedText(&Into, u"%200a", "");
    const UINTN Window = Into.Capacity / sizeof(CHAR16) - Into.Length;
    const std::string Name(Window - 1 - (3 + 8) + More, 'n');  // u"(%x,%a)" keeps 3 + 8
    AppendFormattedText(&Into, u"(%x,%a)", 0xFFFFFFFF, Name.c_str());
    const std::u16string Expected = u"(FFFFFFFF," + std::u16string(Name.begin(), Name.end()) + u")";
    EXPECT_TRUE(std::u16string(Into.Text + 200, Into.Length - 200) == Expected) << More;
    EXPECT_EQ(Into.Length, 200 + Expected.size());
    EXPECT_EQ(Into.Length + 1 == Into.Capacity / sizeof(CHAR16), More == 0);
    ReleasePool(Into.Text);
  }
}

#undef EXPECT_PLAN_AS_ENGINE
#undef EXPECT_PLAN_AS_ENGINE_WITHOUT_ARGUMENTS

}  // namespace

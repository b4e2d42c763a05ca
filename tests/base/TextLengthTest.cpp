#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/TextLength.h"

namespace {

// Texts live in heap blocks of exactly their characters (and terminator, when Terminated), so
// under AddressSanitizer a read past the end of the block fails the test.
std::vector<CHAR16> WideBlock(std::u16string_view Text, bool Terminated = true) {
  std::vector<CHAR16> Block(Text.begin(), Text.end());
  if (Terminated) {
    Block.push_back(0);
  }
  return Block;
}

std::vector<CHAR8> NarrowBlock(std::string_view Text, bool Terminated = true) {
  std::vector<CHAR8> Block(Text.begin(), Text.end());
  if (Terminated) {
    Block.push_back(0);
  }
  return Block;
}

struct WideLengthCase {
  std::u16string Text;
  bool Terminated;
  UINTN Maximum;
  UINTN Expected;
};

TEST(BoundedWideTextLength, CountsUpToTheTerminatorOrTheMaximum) {
  const std::u16string Million(MaximumTextLength, u'a');
  const WideLengthCase Cases[] = {
      {u"", true, MaximumTextLength + 1, 0},
      {u"abc", true, MaximumTextLength + 1, 3},
      {u"abc", true, 4, 3},
      {u"abc", true, 3, 3},
      {u"abc", true, 2, 2},
      {u"abc", true, 1, 1},
      {Million, true, MaximumTextLength + 1, MaximumTextLength},
      // Unterminated: the routine must stop after Maximum characters.
      {Million + u"a", false, MaximumTextLength + 1, MaximumTextLength + 1},
      {u"ab", false, 2, 2},
  };
  for (const WideLengthCase& Case : Cases) {
    SCOPED_TRACE(testing::Message()
                 << "length " << Case.Text.size() << " maximum " << Case.Maximum);
    const std::vector<CHAR16> Block = WideBlock(Case.Text, Case.Terminated);
    EXPECT_EQ(BoundedWideTextLength(Block.data(), Case.Maximum), Case.Expected);
  }
}

TEST(BoundedWideTextLength, NullTextAndMaximumZeroExamineNothing) {
  EXPECT_EQ(BoundedWideTextLength(nullptr, MaximumTextLength + 1), 0U);
  // The pointer is one past a heap block: any read of it is an overflow.
  const std::vector<CHAR16> Block = WideBlock(u"a", false);
  EXPECT_EQ(BoundedWideTextLength(Block.data() + Block.size(), 0), 0U);
}

// Wide text inside a byte-packed record starts at an odd address. The block holds one byte
// before the text and nothing after it, so a read past the text is an overflow.
TEST(BoundedUnalignedWideTextLength, CountsTextAtAnOddAddressUpToItsEnd) {
  struct OddCase {
    std::vector<UINT8> Bytes;  // after the one leading byte, low byte first
    UINTN Maximum;
    UINTN Expected;
  };
  const OddCase Cases[] = {
      {{'a', 0, 0x41, 0x01, 'c', 0, 0, 0}, MaximumTextLength + 1, 3},
      // 0x0100 and 0x0001 are characters, not terminators: only two zero bytes together end it.
      {{0x00, 0x01, 0x01, 0x00, 0, 0}, MaximumTextLength + 1, 2},
      {{'a', 0, 'b', 0}, 2, 2},
      {{0, 0}, MaximumTextLength + 1, 0},
  };
  for (const OddCase& Case : Cases) {
    std::vector<UINT8> Block = {0xFF};
    Block.insert(Block.end(), Case.Bytes.begin(), Case.Bytes.end());
    EXPECT_EQ(BoundedUnalignedWideTextLength(UnalignedWideText(Block.data() + 1), Case.Maximum),
              Case.Expected);
  }
}

struct NarrowLengthCase {
  std::string Text;
  bool Terminated;
  UINTN Expected;
};

TEST(BoundedNarrowTextLength, GivesOneMillionAndOneForLongerTexts) {
  const std::string Million(MaximumTextLength, 'a');
  const NarrowLengthCase Cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {Million, true, MaximumTextLength},
      {Million + "a", true, MaximumTextLength + 1},
      {Million + Million, true, MaximumTextLength + 1},
      // Unterminated: the routine must stop after 1,000,001 characters.
      {Million + "a", false, MaximumTextLength + 1},
  };
  for (const NarrowLengthCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << "length " << Case.Text.size());
    const std::vector<CHAR8> Block = NarrowBlock(Case.Text, Case.Terminated);
    EXPECT_EQ(BoundedNarrowTextLength(Block.data()), Case.Expected);
  }
  EXPECT_EQ(BoundedNarrowTextLength(nullptr), 0U);
}

}  // namespace

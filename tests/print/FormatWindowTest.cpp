/*
 * Checks how a formatted text is cut to the size of its buffer and which calls the engine turns
 * down. A table of formats runs through ExpectWindowCase once for narrow and once for wide output,
 * then through a measuring call with a null buffer, so one row pins both the cut text and the full
 * length. The tests of refused and measuring calls call FormatToBuffer directly and fill their
 * buffers with 0x5A first, so that a stray write shows as a changed byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/TextLength.h"
#include "tests/print/FormatTestSupport.h"

namespace {

const CHAR16 WideHello[] = u"hello";

// A buffer of Size characters cuts the text at Size - 1 and terminates it; the result counts
// what was written. MeasureOnly counts the whole text regardless.
struct WindowCase {
  const char* Format;
  SlotList Slots;
  UINTN Size;
  const char* Written;
  // Length without the terminator, independent of Size: "%+05d" with 42 is "+0042", so a Size of 3
  // keeps "+0" while Measured is 5.
  UINTN Measured;
};

// A newline becomes "\r\n" and counts as two, and the cut may fall inside the pair: "ab\n"
// measures 4 and a Size of 4 keeps "ab\r". The all-ones rows come from 2^63 + 2^63, and from a
// sign added to 2^64 - 1 digits.
const WindowCase WindowCases[] = {
    {"abc", {}, 1, "", 3},
    {"abcdef", {}, 4, "abc", 6},
    {"abcdef", {}, 7, "abcdef", 6},
    {"abcdef", {}, 6, "abcde", 6},
    {"%5d", {12345}, 3, "12", 5},
    {"ab%dcd", {7}, 3, "ab", 5},
    {"%10d", {1}, 5, "    ", 10},
    {"%-6d|", {1}, 4, "1  ", 7},
    {"%,d", {1234567}, 4, "1,2", 9},
    {"%+05d", {42}, 3, "+0", 5},
    {"ab\n", {}, 4, "ab\r", 4},
    {"%s!", {SlotOf(WideHello)}, 4, "hel", 6},
    {"%.4s", {0}, 3, "<n", 4},
    {"x%g", {0}, 6, "x<nul", 12},
    // Widths and precisions far beyond any buffer: written up to the window, measured whole
    // (an engine that padded character by character would not finish).
    {"%*d", {1ULL << 62, 1}, 8, "       ", 1ULL << 62},
    {"%.*d", {1ULL << 62, 1}, 8, "0000000", 1ULL << 62},
    {"%*s", {1ULL << 62, SlotOf(WideHello)}, 4, "   ", 1ULL << 62},
    {"%99999999999d", {1}, 4, "   ", 99999999999ULL},
    // A measured count that would pass 2^64 stays at all ones instead of wrapping round.
    {"%*d%*d", {1ULL << 63, 1, 1ULL << 63, 1}, 4, "   ", ~0ULL},
    {"%+.*d", {~0ULL, 1}, 4, "+00", ~0ULL},
};

template <typename OutputChar>
VOID ExpectWindowCase(const WindowCase& Case, UINTN OutputFlag) {
  std::basic_string<OutputChar> Text;
  UINTN Result = 0;
  // A failed ASSERT leaves just this helper, so the caller still runs the other width and the
  // measuring call for the same row.
  ASSERT_TRUE(
      FormatIntoFenced<OutputChar>(Case.Size, OutputFlag, Case.Format, Case.Slots, &Text, &Result))
      << Case.Format;
  std::basic_string<OutputChar> Expected;
  // Written is plain ASCII, so the cast gives the same character in either output width and one
  // literal serves both.
  for (const char* Character = Case.Written; *Character != 0; ++Character) {
    Expected.push_back(static_cast<OutputChar>(*Character));
  }
  EXPECT_EQ(Text, Expected) << Case.Format << " size " << Case.Size;
  EXPECT_EQ(Result, Expected.size()) << Case.Format;
}

TEST(FormatWindow, CutsAtSizeMinusOneAndMeasuresTheWholeText) {
  for (const WindowCase& Case : WindowCases) {
    ExpectWindowCase<CHAR8>(Case, 0);
    ExpectWindowCase<CHAR16>(Case, WideOutput);
    // A null buffer with size 0 is accepted here because MeasureOnly is set; RefusedCalls holds
    // the same kinds of arguments without it.
    EXPECT_EQ(FormatToBuffer(nullptr, 0, MeasureOnly, Case.Format, ViewSlots(Case.Slots)),
              Case.Measured)
        << Case.Format;
  }
}

// Calls the engine refuses: the result is 0 and the buffer keeps every byte it had.
struct RefusedCall {
  const char* Name;
  UINTN Size;
  UINTN Flags;
  bool PassBuffer;
  bool PassFormat;
};

const RefusedCall RefusedCalls[] = {
    {"null buffer with a size", 8, 0, false, true},
    {"null buffer with a size, wide output", 8, WideOutput, false, true},
    {"size 0 without MeasureOnly", 0, 0, true, true},
    {"null format", 8, 0, true, false},
    {"null format while measuring", 0, MeasureOnly, false, false},
    {"size above the longest text", MaximumTextLength + 1, 0, true, true},
    {"size above the longest text while measuring", MaximumTextLength + 1, MeasureOnly, false,
     true},
};

TEST(FormatValidation, RefusedCallsReturnZeroAndLeaveTheBufferUntouched) {
  for (const RefusedCall& Call : RefusedCalls) {
    std::vector<CHAR8> Buffer(16, 0x5A);
    const std::vector<CHAR8> Before = Buffer;
    VOID* Target = Call.PassBuffer ? Buffer.data() : nullptr;
    // The size is never used to touch the buffer when the call is refused.
    EXPECT_EQ(FormatToBuffer(Target, Call.Size, Call.Flags, Call.PassFormat ? "abc" : nullptr,
                             {nullptr, 0}),
              0U)
        << Call.Name;
    EXPECT_EQ(Buffer, Before) << Call.Name;
  }
}

TEST(FormatValidation, FormatsLongerThanTheLongestTextAreRefused) {
  // The limit is inclusive for a format: exactly MaximumTextLength characters are still measured
  // in full. A buffer of that size then holds one character less, since its last place goes to the
  // terminator.
  std::string Narrow(MaximumTextLength, 'a');
  std::u16string Wide(MaximumTextLength, u'a');
  EXPECT_EQ(FormatToBuffer(nullptr, 0, MeasureOnly, Narrow.c_str(), {nullptr, 0}),
            MaximumTextLength);
  EXPECT_EQ(FormatToBuffer(nullptr, 0, MeasureOnly | WideFormat, Wide.c_str(), {nullptr, 0}),
            MaximumTextLength);
  std::vector<CHAR8> Buffer(MaximumTextLength, 0x5A);
  EXPECT_EQ(FormatToBuffer(Buffer.data(), MaximumTextLength, 0, Narrow.c_str(), {nullptr, 0}),
            MaximumTextLength - 1);
  EXPECT_EQ(Buffer[MaximumTextLength - 1], 0);

  // One more character puts both formats past the limit. They are refused outright, not cut to the
  // 16 characters that would fit, and measuring them gives 0 as well.
  Narrow.push_back('a');
  Wide.push_back(u'a');
  Buffer.assign(16, 0x5A);
  EXPECT_EQ(FormatToBuffer(Buffer.data(), 16, 0, Narrow.c_str(), {nullptr, 0}), 0U);
  EXPECT_EQ(FormatToBuffer(Buffer.data(), 16, WideFormat, Wide.c_str(), {nullptr, 0}), 0U);
  EXPECT_EQ(FormatToBuffer(nullptr, 0, MeasureOnly, Narrow.c_str(), {nullptr, 0}), 0U);
  EXPECT_EQ(Buffer, std::vector<CHAR8>(16, 0x5A));
}

TEST(FormatValidation, MeasureOnlyNeverWritesAGivenBuffer) {
  std::vector<CHAR8> Buffer(4, 0x5A);
  // The size of 4 does not limit the count: all 6 characters are measured.
  EXPECT_EQ(FormatToBuffer(Buffer.data(), 4, MeasureOnly, "abcdef", {nullptr, 0}), 6U);
  EXPECT_EQ(Buffer, std::vector<CHAR8>(4, 0x5A));
}

TEST(FormatValidation, BitsBesideTheThreeCallerFlagsAreIgnored) {
  CHAR8 Buffer[16];
  const UINT64 Slot = 5;
  // With these bits set, the count and the text must be those of a plain narrow call.
  const UINTN DirectiveBits = 0x0001 | 0x0020 | 0x0200 | 0x1000 | 0x4000 | 0x8000;
  EXPECT_EQ(FormatToBuffer(Buffer, sizeof(Buffer), DirectiveBits, "[%d]", {&Slot, 1}), 3U);
  EXPECT_STREQ(Buffer, "[5]");
}

}  // namespace

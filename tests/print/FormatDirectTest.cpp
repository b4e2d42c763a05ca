// Literal formats through the wrappers, where a direct literal is written by the writer its
// compile-time check planned, against the engine reading the same literal at run time: the
// same text and result in every window from 1 to past the whole text, into both output widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print/Format.h"
#include "tests/print/FormatTestSupport.h"

namespace {

constexpr UINTN Fence = 0x7E;

template <typename OutputChar, typename FormatChar, typename... Args>
::testing::AssertionResult SameInEveryWindow(UINTN Flags, CheckedFormat<FormatChar, Args...> Format,
                                             Args... Values) {
  const SlotList Slots = {ToFormatSlot(Values)...};
  const UINTN FormatFlag = sizeof(FormatChar) == sizeof(CHAR16) ? WideFormat : 0;
  const UINTN Length =
      FormatToBuffer(nullptr, 0, Flags | FormatFlag | MeasureOnly, Format.Text, ViewSlots(Slots));
  for (UINTN Size = 1; Size <= Length + 64; Size += Size <= Length + 2 ? 1 : 61) {
    std::vector<OutputChar> Engine(Size + 4, Fence);
    std::vector<OutputChar> Direct(Size + 4, Fence);
    const UINTN EngineResult =
        FormatToBuffer(Engine.data(), Size, Flags | FormatFlag, Format.Text, ViewSlots(Slots));
    const UINTN Result = FormatWithFlags(Direct.data(), Size, Flags, Format, Values...);
    if (Result != EngineResult || Direct != Engine) {
      return ::testing::AssertionFailure() << "differs from the engine in a window of " << Size;
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename... Args>
::testing::AssertionResult SameAsEngine(WideFormatText<Args...> Format, Args... Values) {
  ::testing::AssertionResult Wide = SameInEveryWindow<CHAR16>(WideOutput, Format, Values...);
  if (!Wide) {
    return Wide << " (wide output)";
  }
  ::testing::AssertionResult Narrow = SameInEveryWindow<CHAR8>(0, Format, Values...);
  return Narrow ? Narrow : Narrow << " (narrow output)";
}

template <typename... Args>
::testing::AssertionResult SameAsEngineNarrow(NarrowFormatText<Args...> Format, Args... Values) {
  ::testing::AssertionResult Wide = SameInEveryWindow<CHAR16>(WideOutput, Format, Values...);
  if (!Wide) {
    return Wide << " (wide output)";
  }
  ::testing::AssertionResult Narrow = SameInEveryWindow<CHAR8>(0, Format, Values...);
  return Narrow ? Narrow : Narrow << " (narrow output)";
}

TEST(DirectLiterals, WriteWhatTheEngineWrites) {
  const CHAR16* NullWide = nullptr;
  const CHAR8* NullNarrow = nullptr;
  EXPECT_TRUE(SameAsEngine(u"Pci(0x%x,0x%x)", 0x1F, 2));
  // Decimal lengths around each short path and the 32-bit limit, and both extremes.
  EXPECT_TRUE(SameAsEngine(u"%u|%u|%u|%u|%u|%u|%u", 0, 9, 10, 99, 100, 999, 1000));
  EXPECT_TRUE(SameAsEngine(u"%u|%lu|%lu|%lu", 0xFFFFFFFFU, UINT64{0x100000000},
                           UINT64{9999999999999999999U}, ~UINT64{0}));
  EXPECT_TRUE(SameAsEngine(u"%d|%d|%ld|%ld|%d", -42, -2147483647 - 1,
                           INT64{-9223372036854775807 - 1}, INT64{-1000}, 0x7FFFFFFF));
  // Hexadecimal: 32-bit truncation, padding with zeros and spaces, a width below the digits.
  EXPECT_TRUE(SameAsEngine(u"%x|%X|%lx|%p|%08x|%4x|%04X|%016lx|%2x|%0x|%99X", UINT64{0x123456789},
                           255, UINT64{1} << 40, 0x1000, 0x1F, 255, 255, UINT64{0xABC}, 0x12345, 0,
                           1));
  EXPECT_TRUE(SameAsEngine(u"(%s,%a,%c%c)", u"wide", "narrow", u'A', u'\0'));
  // Wide characters from 0x100 up, in the literal and in a text: narrow output keeps 8 bits.
  EXPECT_TRUE(SameAsEngine(u"\u0141%s|%c", u"\u0100\u00E9", u'\u2603'));
  // A null text is the engine's to write, with its placeholder; a null GUID has its own.
  EXPECT_TRUE(SameAsEngine(u"%s|%a", NullWide, NullNarrow));
  const EFI_GUID Guid = {
      0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
  const EFI_GUID* NullGuid = nullptr;
  EXPECT_TRUE(SameAsEngine(u"HD(%g,%g)", &Guid, NullGuid));
  EXPECT_TRUE(SameAsEngine(u""));
  EXPECT_TRUE(SameAsEngineNarrow("Pci(0x%x,0x%x)", 0x1F, 2));
  EXPECT_TRUE(SameAsEngineNarrow("\xE9%d,%s,%a", -7, u"wide", "narrow"));
}

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/print/FormatTestSupport.h"

namespace {

const CHAR8 NarrowAbc[] = "abc";
const CHAR16 WideAbc[] = u"abc";
const CHAR16 WideAb[] = u"ab";
// Exactly three characters, no terminator: a precision must keep the read inside them.
const std::array<CHAR8, 3> UnterminatedNarrow = {'x', 'y', 'z'};
const std::array<CHAR16, 2> UnterminatedWide = {u'p', u'q'};
// Device-path nodes are byte-packed, so a wide text inside one may start at an odd address:
// u"abc" one byte into an even block, low byte first.
alignas(2) const UINT8 OddWideAbcBytes[] = {0, 'a', 0, 'b', 0, 'c', 0, 0, 0};
const UINT8* const OddWideAbc = OddWideAbcBytes + 1;

struct TextCase {
  const char* Format;
  SlotList Slots;
  const char* Expected;
};

const TextCase TextCases[] = {
    // %a narrow text.
    {"%a", {SlotOf(NarrowAbc)}, "abc"},
    {"%5a", {SlotOf(NarrowAbc)}, "  abc"},
    {"%-5a|", {SlotOf(NarrowAbc)}, "abc  |"},
    {"%.5a", {SlotOf("ab")}, "   ab"},
    {"%.1a", {SlotOf(NarrowAbc)}, "a"},
    {"%.0a", {SlotOf(NarrowAbc)}, ""},
    {"%2a", {SlotOf(NarrowAbc)}, "abc"},
    {"%a", {SlotOf("")}, ""},
    {"%.3a", {SlotOf(UnterminatedNarrow.data())}, "xyz"},
    {"%6.3a", {SlotOf(UnterminatedNarrow.data())}, "   xyz"},
    // %s and %S wide text.
    {"%s", {SlotOf(WideAbc)}, "abc"},
    {"%S", {SlotOf(WideAbc)}, "abc"},
    {"%.5s", {SlotOf(WideAb)}, "   ab"},
    {"%.1s", {SlotOf(WideAbc)}, "a"},
    {"%-4s|", {SlotOf(WideAb)}, "ab  |"},
    {"%*s", {4, SlotOf(WideAb)}, "  ab"},
    {"%.*s", {2, SlotOf(WideAbc)}, "ab"},
    {"%.2s", {SlotOf(UnterminatedWide.data())}, "pq"},
    {"%s", {SlotOf(OddWideAbc)}, "abc"},
    {"%.2s", {SlotOf(OddWideAbc)}, "ab"},
    {"%-5s|", {SlotOf(OddWideAbc)}, "abc  |"},
    // Null pointers give the placeholder, cut by a precision like any text.
    {"%a", {0}, "<null string>"},
    {"%s", {0}, "<null string>"},
    {"%S", {0}, "<null string>"},
    {"%.4s", {0}, "<nul"},
    {"%15a", {0}, "  <null string>"},
    {"%.20s", {0}, "       <null string>"},
    // %c takes the low 16 bits; a zero character is an empty text padded to one space.
    {"%c", {0x41}, "A"},
    {"%c", {0}, " "},
    {"%c|", {0x10041}, "A|"},
    {"%3c", {0x41}, "  A"},
    {"%-3c|", {0x41}, "A  |"},
    {"%.0c|", {0x41}, "|"},
    {"%.3c", {0x41}, "  A"},
    // Characters without a conversion of their own print themselves, through the field.
    {"%%", {}, "%"},
    {"%i%o%e", {}, "ioe"},
    {"%5%", {}, "    %"},
    {"%-3i|", {}, "i  |"},
    {"%.0i|", {}, "|"},
    {"%lz", {}, "z"},
    {"100%% done", {}, "100% done"},
    // The format ends inside a directive: an empty text that only a width pads.
    {"ab%", {}, "ab"},
    {"ab%-+ ", {}, "ab"},
    {"ab%.3", {}, "ab"},
    {"ab%4", {}, "ab    "},
    {"ab%-*", {3}, "ab   "},
};

TEST(FormatTexts, EachCaseInEveryFormatAndOutputWidth) {
  for (const TextCase& Case : TextCases) {
    EXPECT_TRUE(FormatsAs(Case.Format, Case.Slots, Case.Expected)) << Case.Format;
  }
}

// Characters that do not fit 8 bits, and bytes of 0x80 and above, between the widths: narrow
// into wide is zero-extended, wide into narrow keeps the low 8 bits.
struct WidthConversionCase {
  const char* Name;
  UINTN Flags;
  const VOID* Format;
  SlotList Slots;
  std::u16string Expected;  // in output characters, zero-extended for narrow output
};

const CHAR16 WideFormatWithSmile[] = u"[\u263A]";
const CHAR16 WideLStroke[] = u"\u0141\u00E9";
const CHAR8 NarrowHighBytes[] = "\xE9\x80";
const CHAR16 WideFormatS[] = u"%s";
const CHAR8 NarrowFormatS[] = "%s";
const CHAR8 NarrowFormatA[] = "%a";
const CHAR16 WideFormatA[] = u"%a";
const CHAR8 NarrowFormatC[] = "%c";
// U+0141 U+00E9 and the wide format [U+263A], each one byte into an even block.
alignas(2) const UINT8 OddWideLStrokeBytes[] = {0, 0x41, 0x01, 0xE9, 0x00, 0, 0};
alignas(2) const UINT8 OddWideFormatBytes[] = {0, '[', 0, 0x3A, 0x26, ']', 0, 0, 0};

const WidthConversionCase WidthConversionCases[] = {
    {"wide format into narrow output", WideFormat, WideFormatWithSmile, {}, u"[\u003A]"},
    {"wide format into wide output", WideFormat | WideOutput, WideFormatWithSmile, {}, u"[\u263A]"},
    {"narrow high bytes of the format", WideOutput, NarrowHighBytes, {}, u"\u00E9\u0080"},
    {"narrow high bytes into narrow output", 0, NarrowHighBytes, {}, u"\u00E9\u0080"},
    {"%s into narrow output", 0, NarrowFormatS, {SlotOf(WideLStroke)}, u"\u0041\u00E9"},
    {"%s into wide output",
     WideFormat | WideOutput,
     WideFormatS,
     {SlotOf(WideLStroke)},
     u"\u0141\u00E9"},
    {"%a into wide output", WideOutput, NarrowFormatA, {SlotOf(NarrowHighBytes)}, u"\u00E9\u0080"},
    {"%a from a wide format",
     WideFormat | WideOutput,
     WideFormatA,
     {SlotOf(NarrowHighBytes)},
     u"\u00E9\u0080"},
    {"%c into wide output", WideOutput, NarrowFormatC, {0x263A}, u"\u263A"},
    {"%s at an odd address into wide output",
     WideFormat | WideOutput,
     WideFormatS,
     {SlotOf(OddWideLStrokeBytes + 1)},
     u"\u0141\u00E9"},
    {"%s at an odd address into narrow output",
     0,
     NarrowFormatS,
     {SlotOf(OddWideLStrokeBytes + 1)},
     u"\u0041\u00E9"},
    {"wide format at an odd address",
     WideFormat | WideOutput,
     OddWideFormatBytes + 1,
     {},
     u"[\u263A]"},
    {"%c into narrow output", 0, NarrowFormatC, {0x263A}, u"\u003A"},
};

TEST(FormatTexts, CharactersBetweenNarrowAndWideKeepTheirLowBitsOrZeroExtend) {
  for (const WidthConversionCase& Case : WidthConversionCases) {
    std::u16string Text;
    UINTN Result = 0;
    if ((Case.Flags & WideOutput) != 0) {
      ASSERT_TRUE(FormatIntoFenced<CHAR16>(32, Case.Flags, Case.Format, Case.Slots, &Text, &Result))
          << Case.Name;
    } else {
      std::string Narrow;
      ASSERT_TRUE(
          FormatIntoFenced<CHAR8>(32, Case.Flags, Case.Format, Case.Slots, &Narrow, &Result))
          << Case.Name;
      for (CHAR8 Character : Narrow) {
        Text.push_back(static_cast<CHAR16>(static_cast<UINT8>(Character)));
      }
    }
    EXPECT_EQ(Text, Case.Expected) << Case.Name;
    EXPECT_EQ(Result, Case.Expected.size()) << Case.Name;
  }
}

}  // namespace

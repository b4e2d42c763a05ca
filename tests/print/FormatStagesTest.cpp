/*
 * Checks the stages of formatting one by one: scanning a directive, turning arguments into 64-bit
 * slots, handing the slots out, and sorting argument types into kinds. The scanner and the cursor
 * are tied together, because a star in a directive takes its width or precision from the same
 * slots as the values. The last test goes through the variadic entry points and checks the text
 * written as well as the count returned.
 */
#include <gtest/gtest.h>

#include "print/FormatDirective.h"
#include "tests/print/FormatTestSupport.h"

namespace {

// The directive scanner alone: what it records and where it stops.
struct ScanCase {
  const char* Text;  // after the "%"
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  UINTN StarCount;
  // 0 when the text ends before a conversion, as in "5"; the terminator is then not counted in
  // Consumed.
  CHAR16 Conversion;
  UINTN Consumed;
};

// A leading 0 is the zero padding flag, but after the point it is only a digit: "8.05d" has
// precision 5 and no DirectiveZeroPad. In "7-0d" the later 0 also replaces the width 7.
const ScanCase ScanCases[] = {
    {"d", 0, 0, 0, 0, u'd', 1},
    {"-+ ,ld",
     DirectiveLeftJustify | DirectivePlusSign | DirectiveSpaceSign | DirectiveGroupDigits |
         DirectiveLongArgument,
     0, 0, 0, u'd', 6},
    {"012x", DirectiveZeroPad | DirectiveWidthGiven, 12, 0, 0, u'x', 4},
    {"8.05d", DirectiveWidthGiven | DirectivePrecisionGiven, 8, 5, 0, u'd', 5},
    {"7-0d", DirectiveLeftJustify | DirectiveZeroPad | DirectiveWidthGiven, 0, 0, 0, u'd', 4},
    {"*.*s", DirectiveWidthGiven | DirectivePrecisionGiven, 7, 9, 2, u's', 4},
    {".d", DirectivePrecisionGiven, 0, 0, 0, u'd', 2},
    {"5", DirectiveWidthGiven, 5, 0, 0, 0, 1},
    {"\n\rx", 0, 0, 0, 0, u'\n', 2},
    {"\r\nx", 0, 0, 0, 0, u'\n', 2},
    {"\rx", 0, 0, 0, 0, u'\r', 1},
};

TEST(FormatStages, ScanDirectiveRecordsFlagsWidthPrecisionAndStars) {
  const UINT64 Slots[] = {7, 9};
  for (const ScanCase& Case : ScanCases) {
    // A new cursor for each case, since stars advance it: "*.*s" takes 7 as width and 9 as
    // precision.
    FormatArgumentCursor Cursor = {{Slots, 2}, 0};
    FormatDirective Directive = {};
    const CHAR8* End = ScanDirective(Case.Text, MeasureOnly, &Cursor, &Directive);
    // The caller's flags must survive the scan beside those of the directive.
    EXPECT_EQ(Directive.Flags, MeasureOnly | Case.Flags) << Case.Text;
    EXPECT_EQ(Directive.Width, Case.Width) << Case.Text;
    EXPECT_EQ(Directive.Precision, Case.Precision) << Case.Text;
    EXPECT_EQ(Directive.StarCount, Case.StarCount) << Case.Text;
    // Only stars take slots here; the slot of the value itself is left for the conversion.
    EXPECT_EQ(Cursor.Next, Case.StarCount) << Case.Text;
    EXPECT_EQ(Directive.Conversion, Case.Conversion) << Case.Text;
    EXPECT_EQ(static_cast<UINTN>(End - Case.Text), Case.Consumed) << Case.Text;
  }
}

TEST(FormatArguments, SlotsExtendByTypeAndTheCursorReadsZeroPastTheEnd) {
  enum class Small : UINT8 { Value = 0xF0 };
  // Signed types extend their sign through all 64 bits, while unsigned ones, and an enum over
  // UINT8, fill with zeros.
  EXPECT_EQ(ToFormatSlot(static_cast<INT32>(-1)), ~0ULL);
  EXPECT_EQ(ToFormatSlot(static_cast<INT8>(-2)), ~1ULL);
  EXPECT_EQ(ToFormatSlot(static_cast<UINT32>(0xFFFFFFFF)), 0xFFFFFFFFULL);
  EXPECT_EQ(ToFormatSlot(static_cast<CHAR16>(0xFFFF)), 0xFFFFULL);
  EXPECT_EQ(ToFormatSlot(true), 1ULL);
  EXPECT_EQ(ToFormatSlot(Small::Value), 0xF0ULL);
  EXPECT_EQ(ToFormatSlot(nullptr), 0ULL);
  const CHAR8* Text = "x";
  EXPECT_EQ(ToFormatSlot(Text), reinterpret_cast<UINTN>(Text));

  const UINT64 Slots[] = {11, 22};
  FormatArgumentCursor Cursor = {{Slots, 2}, 0};
  EXPECT_EQ(TakeNextSlot(&Cursor), 11ULL);
  EXPECT_EQ(TakeNextSlot(&Cursor), 22ULL);
  EXPECT_EQ(TakeNextSlot(&Cursor), 0ULL);
  // Reading past the end does not move the cursor.
  EXPECT_EQ(Cursor.Next, 2U);
  // A null slot pointer reads as 0 even with a count of 5.
  FormatArgumentCursor NoSlots = {{nullptr, 5}, 0};
  EXPECT_EQ(TakeNextSlot(&NoSlots), 0ULL);
}

// The checks are made at compile time, so a wrong kind stops the build and the body does nothing
// when run.
TEST(FormatArguments, KindsOfArgumentsForTheLiteralFormatCheck) {
  static_assert(FormatSlotKindOf<INT8>() == FormatSlotKind::Integer);
  static_assert(FormatSlotKindOf<CHAR16>() == FormatSlotKind::Integer);
  static_assert(FormatSlotKindOf<const CHAR8*>() == FormatSlotKind::NarrowText);
  static_assert(FormatSlotKindOf<UINT8*>() == FormatSlotKind::NarrowText);
  static_assert(FormatSlotKindOf<const CHAR16*>() == FormatSlotKind::WideText);
  static_assert(FormatSlotKindOf<const EFI_GUID*>() == FormatSlotKind::GuidPointer);
  static_assert(FormatSlotKindOf<EFI_TIME*>() == FormatSlotKind::TimePointer);
  static_assert(FormatSlotKindOf<const VOID*>() == FormatSlotKind::OtherPointer);
  static_assert(FormatSlotKindOf<decltype(nullptr)>() == FormatSlotKind::NullPointer);
}

// The variadic entry points: the literal's character type decides WideFormat, and
// FormatWideText's size is in bytes.
TEST(FormatEntryPoints, FormatWithFlagsAndFormatWideText) {
  CHAR8 Narrow[16];
  // WideFormat is passed with a narrow literal on purpose: the flag must give way to the literal's
  // type.
  EXPECT_EQ(FormatWithFlags(Narrow, sizeof(Narrow), WideFormat, "Pci(0x%x,0x%x)", 0x1F, 7), 13U);
  EXPECT_STREQ(Narrow, "Pci(0x1F,0x7)");
  EXPECT_EQ(FormatWithFlags(Narrow, sizeof(Narrow), 0, u"%a|%s", "n", u"w"), 3U);
  EXPECT_STREQ(Narrow, "n|w");
  EXPECT_EQ(FormatWithFlags(nullptr, 0, MeasureOnly, "%d", 12345), 5U);

  CHAR16 Wide[11];
  const UINT32 Hid = 0x0A0341D0;
  const UINT16 Id = static_cast<UINT16>(Hid & 0xFFFF);
  // Id is 0x41D0, whose three 5-bit groups are 0x10, 0x0E and 0x10; adding 0x40 gives "P", "N",
  // "P". The upper half of Hid, 0x0A03, gives the four digits.
  EXPECT_EQ(FormatWideText(Wide, 22, u"%c%c%c%04X", ((Id >> 10) & 0x1F) + 0x40,
                           ((Id >> 5) & 0x1F) + 0x40, (Id & 0x1F) + 0x40, Hid >> 16),
            7U);
  EXPECT_EQ(std::u16string(Wide), u"PNP0A03");
  // 7 bytes hold three whole CHAR16, so two characters and the terminator fit.
  EXPECT_EQ(FormatWideText(Wide, 7, u"%s", u"PNP0A03"), 2U);
  EXPECT_EQ(std::u16string(Wide), u"PN");
  Wide[0] = u'?';
  // One byte cannot hold even the terminator, so the buffer must stay untouched, which the "?"
  // shows.
  EXPECT_EQ(FormatWideText(Wide, 1, u"abc"), 0U);
  EXPECT_EQ(Wide[0], u'?');
}

}  // namespace

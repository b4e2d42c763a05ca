/*
 * Checks that a "\n", alone or paired with a "\r" on either side, comes out as one "\r\n", while a
 * lone "\r" stays as it is, both in plain text and as a conversion.
 */
#include <gtest/gtest.h>

#include "tests/print/FormatTestSupport.h"

namespace {

struct LineEndCase {
  const char* Format;
  const char* Expected;
};

// Pairs are taken from the left: "\n\r\n" is "\n\r" and then "\n", so it gives two line ends.
const LineEndCase LineEndCases[] = {
    {"a\nb", "a\r\nb"},
    {"a\n\rb", "a\r\nb"},
    {"a\r\nb", "a\r\nb"},
    {"a\rb", "a\rb"},
    {"\n\n", "\r\n\r\n"},
    {"\r\r", "\r\r"},
    {"\n\r\n", "\r\n\r\n"},
    {"\r\n\r", "\r\n\r"},
    {"\n", "\r\n"},
    {"\r", "\r"},
    // As a conversion, with the directive's field.
    {"%\n", "\r\n"},
    {"%\n\r|", "\r\n|"},
    {"%\r\n|", "\r\n|"},
    {"%\r|", "\r|"},
    {"%5\n", "   \r\n"},
    {"%-4\r|", "\r   |"},
    {"%.1\n", "\r"},
};

TEST(FormatLineEnds, EachCaseInEveryFormatAndOutputWidth) {
  for (const LineEndCase& Case : LineEndCases) {
    // PrintToString escapes the control characters, which would otherwise break up the failure
    // message.
    EXPECT_TRUE(FormatsAs(Case.Format, {}, Case.Expected)) << ::testing::PrintToString(Case.Format);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include "tests/print/FormatTestSupport.h"

namespace {

constexpr UINT64 Negative(INT64 Value) { return static_cast<UINT64>(Value); }
constexpr UINT64 MostNegative64 = 0x8000000000000000ULL;
constexpr UINT64 AllOnes = ~0ULL;

struct NumberCase {
  const char* Format;
  SlotList Slots;
  const char* Expected;
};

const NumberCase NumberCases[] = {
    // Width, "-", zero padding and precision.
    {"%5d", {42}, "   42"},
    {"%-5d|", {42}, "42   |"},
    {"%05d", {Negative(-42)}, "-0042"},
    {"%010d", {Negative(-42)}, "-000000042"},
    {"%.3d", {7}, "007"},
    {"%.3d", {Negative(-7)}, "-007"},
    {"%8.3d", {7}, "     007"},
    {"%-05d|", {42}, "42   |"},
    {"%05.1d", {42}, "   42"},
    {"%2d", {12345}, "12345"},
    {"%d", {0}, "0"},
    {"%.0d", {0}, ""},
    {"%5.0d", {0}, "     "},
    {"%+.0d", {0}, "+"},
    {"%.0d", {3}, "3"},
    // A later width or precision replaces an earlier one.
    {"%3*d", {6, 1}, "     1"},
    {"%*3d", {6, 1}, "  1"},
    {"%.5.2d", {1}, "01"},
    {"%5-0d|", {42}, "42|"},
    {"%*0d|", {5, 42}, "42|"},
    {"%*05d", {9, 42}, "00042"},
    // Signs.
    {"%+d", {42}, "+42"},
    {"% d", {42}, " 42"},
    {"%+ d", {42}, "+42"},
    {"% +d", {42}, "+42"},
    {"%+d", {Negative(-5)}, "-5"},
    {"% d", {Negative(-5)}, "-5"},
    {"%+05d", {42}, "+0042"},
    {"%u", {Negative(-1)}, "4294967295"},
    {"%+u", {1}, "1"},
    {"% u", {1}, " 1"},
    {"%+x", {255}, "+FF"},
    {"% x", {255}, " FF"},
    {"%+4X", {255}, "+0FF"},
    // Grouping: zero padding and precision are dropped, a "," never leads.
    {"%,d", {1234567}, "1,234,567"},
    {"%,d", {123}, "123"},
    {"%,d", {1000}, "1,000"},
    {"%,d", {123456}, "123,456"},
    {"%,d", {Negative(-1234)}, "-1,234"},
    {"%,d", {0}, "0"},
    {"%,.0d", {0}, "0"},
    {"%0,8d", {5}, "       5"},
    {"%,10d", {1234}, "     1,234"},
    {"%-,7d|", {1234}, "1,234  |"},
    {"%,u", {Negative(-1)}, "4,294,967,295"},
    {"%,x", {0x12345}, "12345"},
    {"%,ld", {MostNegative64}, "-9,223,372,036,854,775,808"},
    // Hexadecimal, always upper case; %X and %p pad with zeros to a width.
    {"%x", {255}, "FF"},
    {"%4x", {255}, "  FF"},
    {"%4X", {255}, "00FF"},
    {"%-4X|", {255}, "FF  |"},
    {"%X", {0xABC}, "ABC"},
    {"%08x", {0x1F}, "0000001F"},
    {"%.4x", {0x1F}, "001F"},
    {"%p", {0x1000}, "1000"},
    {"%8p", {0x1000}, "00001000"},
    {"%-8p|", {0x1000}, "1000    |"},
    {"%+ p", {0x10}, "10"},
    {"%p", {0xFEDCBA9876543210ULL}, "FEDCBA9876543210"},
    // 32-bit slots take the low half; "l", "L" and "ll" take all 64 bits.
    {"%x", {Negative(-1)}, "FFFFFFFF"},
    {"%x", {0x123456789ULL}, "23456789"},
    {"%d", {0x100000005ULL}, "5"},
    {"%d", {0xFFFFFFFFULL}, "-1"},
    {"%d", {0x80000000ULL}, "-2147483648"},
    {"%u", {0x1FFFFFFFFULL}, "4294967295"},
    {"%ld", {0xFFFFFFFFULL}, "4294967295"},
    {"%lx", {1ULL << 40}, "10000000000"},
    {"%Lx", {AllOnes}, "FFFFFFFFFFFFFFFF"},
    {"%llx", {AllOnes}, "FFFFFFFFFFFFFFFF"},
    {"%lu", {AllOnes}, "18446744073709551615"},
    {"%ld", {AllOnes}, "-1"},
    {"%ld", {MostNegative64}, "-9223372036854775808"},
    {"%+ld", {0x7FFFFFFFFFFFFFFFULL}, "+9223372036854775807"},
    {"%025ld", {MostNegative64}, "-000009223372036854775808"},
    // Stars take their slots first, in order, then the value; a star reads all 64 bits.
    {"%*d", {5, 42}, "   42"},
    {"%-*d|", {5, 42}, "42   |"},
    {"%0*d", {5, 42}, "00042"},
    {"%.*d", {3, 7}, "007"},
    {"%*.*d", {8, 3, 7}, "     007"},
    {"%*d|%d", {3, 1, 2}, "  1|2"},
    // Directives that find no slot left read 0.
    {"%d %d", {1}, "1 0"},
    {"%*d", {3}, "  0"},
    {"%x%s", {}, "0<null string>"},
};

TEST(FormatNumbers, EachCaseInEveryFormatAndOutputWidth) {
  for (const NumberCase& Case : NumberCases) {
    EXPECT_TRUE(FormatsAs(Case.Format, Case.Slots, Case.Expected)) << Case.Format;
  }
}

}  // namespace

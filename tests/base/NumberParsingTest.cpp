#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/NumberParsing.h"
#include "base/TextLength.h"

namespace {

constexpr UINTN AllOnes = ~static_cast<UINTN>(0);

// Wide copy of an ASCII text in a heap block of exactly its characters and terminator, so
// under AddressSanitizer a read past the terminator fails the test.
std::vector<CHAR16> Wide(std::string_view Text, bool Terminated = true) {
  std::vector<CHAR16> Block(Text.begin(), Text.end());
  // Without a terminator the block ends right after its last character, so a reader that goes one
  // character too far leaves the block.
  if (Terminated) {
    Block.push_back(0);
  }
  return Block;
}

using ParseRoutine = EFI_STATUS (*)(const CHAR16*, const CHAR16**, UINTN*);

struct Routine {
  const char* Name;
  ParseRoutine Parse;
};

const Routine BothRoutines[] = {{"ParseDecimalText", ParseDecimalText},
                                {"ParseHexText", ParseHexText}};

// EndOffset is the number of characters from the start of the text to the reported end. On
// overflow Value and EndOffset are still checked, because the readers write both.
struct NumberCase {
  const char* Text;
  EFI_STATUS Status;
  UINTN Value;
  size_t EndOffset;
};

// Runs one case with and without an end pointer.
void ExpectReading(ParseRoutine Parse, const NumberCase& Case) {
  SCOPED_TRACE(testing::Message() << "text \"" << Case.Text << "\"");
  const std::vector<CHAR16> Text = Wide(Case.Text);
  const CHAR16* End = nullptr;
  // A start value that no case expects shows that the reader really stores its result, even when
  // that result is 0.
  UINTN Value = 12345;
  EXPECT_EQ(Parse(Text.data(), &End, &Value), Case.Status);
  EXPECT_EQ(Value, Case.Value);
  EXPECT_EQ(End - Text.data(), static_cast<ptrdiff_t>(Case.EndOffset));
  Value = 12345;
  EXPECT_EQ(Parse(Text.data(), nullptr, &Value), Case.Status);
  EXPECT_EQ(Value, Case.Value);
}

// A text without digits succeeds with the value 0, so the end position is what tells it from a
// real zero: "-1" ends at 0, "000" at 3. For "  007" two blanks, two zeros and the 7 are passed,
// which gives 7 and the end 5. In decimal "0x10" is a zero followed by other text.
TEST(ParseDecimalText, ReadsBlanksZerosDigitsAndStopsAtTheRest) {
  const NumberCase Cases[] = {
      {"  007", EFI_SUCCESS, 7, 5},
      {"\t 42", EFI_SUCCESS, 42, 4},
      {"12ab", EFI_SUCCESS, 12, 2},
      {"1 2", EFI_SUCCESS, 1, 1},
      {"-1", EFI_SUCCESS, 0, 0},
      {"+1", EFI_SUCCESS, 0, 0},
      {"\n5", EFI_SUCCESS, 0, 0},  // only space and tab are blanks
      {"", EFI_SUCCESS, 0, 0},
      {"  ", EFI_SUCCESS, 0, 2},
      {"000", EFI_SUCCESS, 0, 3},
      {"0x10", EFI_SUCCESS, 0, 1},
      {"12345678901234567890", EFI_SUCCESS, 12345678901234567890ULL, 20},
  };
  for (const NumberCase& Case : Cases) {
    ExpectReading(ParseDecimalText, Case);
  }
}

TEST(ParseDecimalText, OverflowGivesAllOnesWithTheEndAtTheOverflowingDigit) {
  const NumberCase Cases[] = {
      {"18446744073709551615", EFI_SUCCESS, AllOnes, 20},
      {"18446744073709551616", EFI_UNSUPPORTED, AllOnes, 19},
      {"99999999999999999999", EFI_UNSUPPORTED, AllOnes, 19},
      {"184467440737095516150", EFI_UNSUPPORTED, AllOnes, 20},
      // Leading zeros are skipped, so they do not bring overflow nearer.
      {"  000018446744073709551615x", EFI_SUCCESS, AllOnes, 26},
      {"0018446744073709551616", EFI_UNSUPPORTED, AllOnes, 21},
      // Nineteen digits never overflow; a twentieth is tested, ending the text or not.
      {"9999999999999999999", EFI_SUCCESS, 9999999999999999999ULL, 19},
      {"18446744073709551615 ", EFI_SUCCESS, AllOnes, 20},
  };
  for (const NumberCase& Case : Cases) {
    ExpectReading(ParseDecimalText, Case);
  }
}

// An x that does not follow a zero gives 0 with the end back at the start of the text, even after
// a skipped blank: " x1F" ends at 0, though " \t" ends at 2. After a zero the prefix is consumed
// even if no digit follows, so "0x" ends at 2.
TEST(ParseHexText, PrefixIsOptionalAndOnlyFollowsAZero) {
  const NumberCase Cases[] = {
      {"0x1F", EFI_SUCCESS, 31, 4},     {"0X1f", EFI_SUCCESS, 31, 4},
      {"1F", EFI_SUCCESS, 31, 2},       {"000x1F", EFI_SUCCESS, 31, 6},
      {"\t 0x1fg", EFI_SUCCESS, 31, 6}, {"abcdefABCDEF", EFI_SUCCESS, 0xABCDEFABCDEFULL, 12},
      {"x1F", EFI_SUCCESS, 0, 0},       {" x1F", EFI_SUCCESS, 0, 0},
      {"X1F", EFI_SUCCESS, 0, 0},       {"0x", EFI_SUCCESS, 0, 2},
      {"0xx5", EFI_SUCCESS, 0, 2},      {"0x 5", EFI_SUCCESS, 0, 2},
      {"0x-1", EFI_SUCCESS, 0, 2},      {"-1", EFI_SUCCESS, 0, 0},
      {"0g", EFI_SUCCESS, 0, 1},        {"", EFI_SUCCESS, 0, 0},
      {" \t", EFI_SUCCESS, 0, 2},
  };
  for (const NumberCase& Case : Cases) {
    ExpectReading(ParseHexText, Case);
    EXPECT_EQ(HexTextToValue(Wide(Case.Text).data()), Case.Value) << Case.Text;
  }
}

TEST(ParseHexText, SixteenDigitsFitAndTheSeventeenthOverflows) {
  const NumberCase Cases[] = {
      {"FFFFFFFFFFFFFFFF", EFI_SUCCESS, AllOnes, 16},
      {"0xffffffffffffffff", EFI_SUCCESS, AllOnes, 18},
      {"FFFFFFFFFFFFFFFFF", EFI_UNSUPPORTED, AllOnes, 16},
      {"10000000000000000", EFI_UNSUPPORTED, AllOnes, 16},
      {"0x10000000000000000", EFI_UNSUPPORTED, AllOnes, 18},
      // Zeros before or after the prefix do not count as digits.
      {"000FFFFFFFFFFFFFFFF", EFI_SUCCESS, AllOnes, 19},
      {"0x00000000000000000000001", EFI_SUCCESS, 1, 25},
      {"0000000000000000000000000000000000000000FFFFFFFFFFFFFFFF", EFI_SUCCESS, AllOnes, 56},
      {"0000000000000000000000000000000000000000FFFFFFFFFFFFFFFFF", EFI_UNSUPPORTED, AllOnes, 56},
      {"0x0000000000000000000000000000000000000000000000000000000000000000001", EFI_SUCCESS, 1, 69},
      {"0x1 ", EFI_SUCCESS, 1, 3},
      // Digits are read two at a time: an odd count ends at a terminator or a non-digit.
      {"ABC", EFI_SUCCESS, 0xABC, 3},
      {"0x123456789abcdefg", EFI_SUCCESS, 0x123456789ABCDEFULL, 17},
  };
  for (const NumberCase& Case : Cases) {
    ExpectReading(ParseHexText, Case);
    EXPECT_EQ(HexTextToValue(Wide(Case.Text).data()), Case.Value) << Case.Text;
  }
}

TEST(HexDigitValue, GivesTheValueOfEveryHexDigitInEitherCase) {
  const std::u16string Digits = u"0123456789abcdefABCDEF";
  for (size_t Index = 0; Index < Digits.size(); ++Index) {
    // The capitals start at index 16, and 16 - 6 gives 10 for the A.
    const UINTN Expected = Index < 16 ? Index : Index - 6;
    EXPECT_EQ(HexDigitValue(Digits[Index]), Expected) << "digit " << Index;
  }
}

// A text of Length characters: Head, a run of Filler, Tail; and a terminator when Terminated.
struct LongText {
  const char* Name;
  std::string Head;
  std::string Tail;
  char Filler;
  bool Terminated;
  size_t Length;
  EFI_STATUS Status;
  UINTN Value;
  size_t EndOffset;
};

std::vector<CHAR16> Build(const LongText& Case) {
  std::string Text = Case.Head;
  // Length must be at least the sizes of Head and Tail together, because the subtraction is
  // unsigned and would wrap. With the Tail "7" and a Length of Limit, Limit - 1 fillers are added.
  Text.append(Case.Length - Case.Head.size() - Case.Tail.size(), Case.Filler);
  Text += Case.Tail;
  return Wide(Text, Case.Terminated);
}

// The limit counts the whole text, not just the number; unterminated blocks one character over
// the limit show that no routine reads past the limit.
TEST(NumberParsingLimit, OneMillionCharactersAreReadAndOneMoreIsRefusedUntouched) {
  const size_t Limit = MaximumTextLength;
  // In the refused cases the last two numbers are placeholders that are not compared. "a number
  // then filler" ends at 1 and yet fails once the filler grows by one character, which shows that
  // the text behind the number is measured too.
  const LongText Cases[] = {
      {"a million digits", "", "7", '0', true, Limit, EFI_SUCCESS, 7, Limit},
      {"a number then filler", "7", "", 'z', true, Limit, EFI_SUCCESS, 7, 1},
      {"blanks then a digit", "", "7", ' ', true, Limit, EFI_SUCCESS, 7, Limit},
      {"one digit too many", "", "7", '0', true, Limit + 1, EFI_INVALID_PARAMETER, 0, 0},
      {"filler too long", "7", "", 'z', true, Limit + 1, EFI_INVALID_PARAMETER, 0, 0},
      {"far too long", "7", "", 'z', true, 3 * Limit, EFI_INVALID_PARAMETER, 0, 0},
      {"unterminated zeros", "", "", '0', false, Limit + 1, EFI_INVALID_PARAMETER, 0, 0},
      {"unterminated blanks", "", "", ' ', false, Limit + 1, EFI_INVALID_PARAMETER, 0, 0},
      {"unterminated after prefix", "0x", "", '0', false, Limit + 1, EFI_INVALID_PARAMETER, 0, 0},
      {"unterminated filler", "7", "", 'z', false, Limit + 1, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const LongText& Case : Cases) {
    const std::vector<CHAR16> Text = Build(Case);
    for (const Routine& Each : BothRoutines) {
      SCOPED_TRACE(testing::Message() << Each.Name << ", " << Case.Name);
      const CHAR16 Sentinel = 0;
      // End starts at an address outside the text, so finding it unchanged proves that the reader
      // stored nothing there.
      const CHAR16* End = &Sentinel;
      UINTN Value = 12345;
      EXPECT_EQ(Each.Parse(Text.data(), &End, &Value), Case.Status);
      if (Case.Status == EFI_INVALID_PARAMETER) {
        EXPECT_EQ(Value, 12345U);
        EXPECT_EQ(End, &Sentinel);
      } else {
        EXPECT_EQ(Value, Case.Value);
        EXPECT_EQ(End - Text.data(), static_cast<ptrdiff_t>(Case.EndOffset));
      }
    }
    if (Case.Status == EFI_INVALID_PARAMETER) {
      // A text over the limit gives 0 here, not the all-ones value that an overflow gives.
      EXPECT_EQ(HexTextToValue(Text.data()), 0U) << Case.Name;
    }
  }
}

TEST(NumberParsingLimit, NullArgumentsAreRefusedWithNothingWritten) {
  const std::vector<CHAR16> Text = Wide("42");
  for (const Routine& Each : BothRoutines) {
    SCOPED_TRACE(Each.Name);
    const CHAR16 Sentinel = 0;
    const CHAR16* End = &Sentinel;
    UINTN Value = 12345;
    EXPECT_EQ(Each.Parse(nullptr, &End, &Value), EFI_INVALID_PARAMETER);
    // A null Value must be noticed before End is written, so End is checked after this call as
    // well.
    EXPECT_EQ(Each.Parse(Text.data(), &End, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Value, 12345U);
    EXPECT_EQ(End, &Sentinel);
  }
  EXPECT_EQ(HexTextToValue(nullptr), 0U);
}

}  // namespace

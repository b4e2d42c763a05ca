// Node creation, the argument tokenizer, number arguments and the unaligned field types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devicepath/DevicePathCodec.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"

namespace {

using codectest::HostPoolTest;

// Checks the helpers that node parsers and printers build on: creating a node, splitting and
// reading arguments, storing fields at odd offsets, and finding texts inside a node. Tests that
// allocate use the pool fixture, and nodes they receive are released by the test, while the other
// tests work on local memory. BytesOf copies a node's bytes, so the caller must pass a Size that
// the allocation really covers. NumberCase is shared by the two number readers, and NodeTextCase
// by the narrow and the wide text reader.
std::vector<uint8_t> BytesOf(const EFI_DEVICE_PATH_PROTOCOL* Node, size_t Size) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Node);
  return {Bytes, Bytes + Size};
}

using NewDeviceNodeTest = HostPoolTest;

TEST_F(NewDeviceNodeTest, RefusesLengthsBelowFourAndZeroFillsTheRest) {
  EXPECT_EQ(NewDeviceNode(1, 2, 3), nullptr);
  EXPECT_EQ(NewDeviceNode(1, 2, 0), nullptr);
  // The length has to be checked before the pool is used. A node shorter than its own 4-byte
  // header could not even hold the length field.
  EXPECT_EQ(hostpool::Counts().Allocations, 0U) << "a refused length must not allocate";

  EFI_DEVICE_PATH_PROTOCOL* Header = NewDeviceNode(0x7F, 0xFF, 4);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(BytesOf(Header, 4), (std::vector<uint8_t>{0x7F, 0xFF, 0x04, 0x00}));
  ReleasePool(Header);

  // A length with two different bytes shows their order: 0x1234 must be stored as 34 12.
  EFI_DEVICE_PATH_PROTOCOL* Long = NewDeviceNode(3, 0x0B, 0x1234);
  ASSERT_NE(Long, nullptr);
  const std::vector<uint8_t> Bytes = BytesOf(Long, 0x1234);
  EXPECT_EQ(Bytes[2], 0x34);
  EXPECT_EQ(Bytes[3], 0x12);
  EXPECT_EQ(std::count(Bytes.begin() + 4, Bytes.end(), 0), 0x1234 - 4);
  ReleasePool(Long);
}

TEST_F(NewDeviceNodeTest, ExhaustedPoolGivesNull) {
  hostpool::FailAllocation(1);
  EXPECT_EQ(NewDeviceNode(1, 1, 6), nullptr);
}

TEST(TakeNextArgument, SplitsAtEveryCommaAndThenReturnsTheSameEmptyText) {
  std::u16string Text = u"1,,2";
  // The splitter writes into the text through this pointer, so Text must be a modifiable buffer
  // and must not be resized while Cursor is in use.
  CHAR16* Cursor = Text.data();
  EXPECT_EQ(std::u16string(TakeNextArgument(&Cursor)), u"1");
  EXPECT_EQ(std::u16string(TakeNextArgument(&Cursor)), u"");
  EXPECT_EQ(std::u16string(TakeNextArgument(&Cursor)), u"2");
  // Once the text is used up, the cursor stays at the final terminator. Further calls return that
  // same address, so a parser can ask for more arguments than the text has and gets empty ones.
  const CHAR16* End = TakeNextArgument(&Cursor);
  EXPECT_EQ(*End, 0);
  EXPECT_EQ(TakeNextArgument(&Cursor), End);
  EXPECT_EQ(TakeNextArgument(&Cursor), End);
  // The commas became terminators in place.
  EXPECT_EQ(Text, (std::u16string{u'1', 0, 0, u'2'}));
}

TEST(TakeNextArgument, TextWithoutCommasAndMissingTextsGiveEmptyArguments) {
  std::u16string Text = u"(a b)";
  CHAR16* Cursor = Text.data();
  EXPECT_EQ(std::u16string(TakeNextArgument(&Cursor)), u"(a b)");
  EXPECT_EQ(std::u16string(TakeNextArgument(&Cursor)), u"");

  // A null cursor gives a readable empty text rather than a null pointer, so callers can look at
  // the first character without a check.
  CHAR16* Null = nullptr;
  ASSERT_NE(TakeNextArgument(&Null), nullptr);
  EXPECT_EQ(*TakeNextArgument(&Null), 0);
  ASSERT_NE(TakeNextArgument(nullptr), nullptr);
}

TEST(ArgumentIsKeyword, MatchesTheWholeArgumentCaseIncluded) {
  struct KeywordCase {
    const char16_t* Argument;
    bool Matches;
  };
  const KeywordCase Cases[] = {
      {u"Static", true},   {u"static", false},  {u"Stat", false},
      {u"Static ", false}, {u" Static", false}, {u"", false},
  };
  for (const KeywordCase& Case : Cases) {
    EXPECT_EQ(ArgumentIsKeyword(Case.Argument, "Static"), Case.Matches) << std::string(
        Case.Argument, Case.Argument + std::char_traits<char16_t>::length(Case.Argument));
  }
  EXPECT_TRUE(ArgumentIsKeyword(u"", ""));
  // A null argument matches no keyword, whereas an empty argument does match an empty keyword.
  EXPECT_FALSE(ArgumentIsKeyword(nullptr, "Static"));
}

struct NumberCase {
  const char16_t* Text;
  UINT64 Expected;
};

// Spaces are skipped first, then zeros, and an x right after a zero selects hexadecimal. Reading
// stops at the first character that is no digit, so "12abc" is 12. Values from 2^64 up are held at
// the largest UINT64 instead of wrapping: 18446744073709551616 would otherwise become 0.
TEST(ParseNumberArgument, ChoosesHexOrDecimalByTheCharacterAfterSpacesAndZeros) {
  const NumberCase Cases[] = {
      {u"0x1F", 31},
      {u"0X1f", 31},
      {u"010", 10},  // leading zeros are not octal
      {u"", 0},
      {u"42", 42},
      {u"   42", 42},
      {u"  0x10", 16},
      {u"x1F", 0},     // an x that no 0 precedes
      {u"\t0x1F", 0},  // only spaces are looked past, so this is decimal
      {u"12abc", 12},
      {u"abc", 0},
      {u"4294967296", 4294967296},
      {u"18446744073709551615", ~UINT64{0}},
      {u"18446744073709551616", ~UINT64{0}},
      {u"0x10000000000000000", ~UINT64{0}},
  };
  for (const NumberCase& Case : Cases) {
    const std::u16string Text = Case.Text;
    EXPECT_EQ(ParseNumberArgument(Text.c_str()), Case.Expected)
        << std::string(Text.begin(), Text.end());
  }
  EXPECT_EQ(ParseNumberArgument(nullptr), 0U);
}

TEST(ParseNumberArgument64, StoresTheSameChoiceThroughThePointer) {
  const NumberCase Cases[] = {
      {u"0x123456789ABCDEF0", 0x123456789ABCDEF0},
      {u"0xFFFFFFFFFFFFFFFF", ~UINT64{0}},
      {u"0x1FFFFFFFFFFFFFFFF", ~UINT64{0}},
      {u"18446744073709551615", ~UINT64{0}},
      {u"99999999999999999999", ~UINT64{0}},
      {u" 007", 7},
      {u"", 0},
  };
  for (const NumberCase& Case : Cases) {
    const std::u16string Text = Case.Text;
    // The preset value shows that the function really stores a result: for the empty text a 0 must
    // replace 0x5555.
    UINT64 Value = 0x5555;
    ParseNumberArgument64(Text.c_str(), &Value);
    EXPECT_EQ(Value, Case.Expected) << std::string(Text.begin(), Text.end());
  }
  ParseNumberArgument64(u"5", nullptr);  // no destination: nothing happens
}

// A long number within the bound is held at the maximum, but a text past the bound gives 0. Both
// readers must agree on this, for decimal and for hexadecimal digits.
TEST(NumberArguments, TextsOverTheLengthBoundReadAsZero) {
  const std::u16string Decimal(1000001, u'1');
  const std::u16string Hex = u"0x" + std::u16string(1000001, u'1');
  EXPECT_EQ(ParseNumberArgument(Decimal.c_str()), 0U);
  EXPECT_EQ(ParseNumberArgument(Hex.c_str()), 0U);
  UINT64 Value = 0x5555;
  ParseNumberArgument64(Decimal.c_str(), &Value);
  EXPECT_EQ(Value, 0U);
  // Set again because the previous call left 0, which could not be told from a call that stored
  // nothing.
  Value = 0x5555;
  ParseNumberArgument64(Hex.c_str(), &Value);
  EXPECT_EQ(Value, 0U);
}

// A layout of every field type at odd offsets, as nodes place them.
struct OddLayout {
  // This single byte pushes the fields after it to the odd offsets 1, 3, 7, 15 and 23.
  UINT8 Lead;
  ULittle16 Word;
  ULittle32 Double;
  ULittle64 Quad;
  UBig64 BigQuad;
  GuidField Guid;
};
// 1 + 2 + 4 + 8 + 8 + 16 = 39, so the compiler has added no padding. With ordinary integer types
// it would align the fields, and the layout would no longer match the bytes of a node.
static_assert(sizeof(OddLayout) == 39);
static_assert(__builtin_offsetof(OddLayout, Word) == 1);
static_assert(__builtin_offsetof(OddLayout, Double) == 3);
static_assert(__builtin_offsetof(OddLayout, Quad) == 7);
static_assert(__builtin_offsetof(OddLayout, BigQuad) == 15);
static_assert(__builtin_offsetof(OddLayout, Guid) == 23);

TEST(FieldTypes, StoreLittleAndBigEndianBytesAtAnyOffset) {
  OddLayout Fields = {};
  Fields.Word = 0x1234;
  Fields.Double = 0x89ABCDEF;
  // Quad and BigQuad get the same number, so their stored bytes differ by byte order alone.
  Fields.Quad = 0x0102030405060708;
  Fields.BigQuad = 0x0102030405060708;
  const EFI_GUID Guid = {
      0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  Fields.Guid.Set(Guid);

  uint8_t Bytes[sizeof(OddLayout)];
  std::memcpy(Bytes, &Fields, sizeof(Bytes));
  const std::vector<uint8_t> Expected = {
      0x00,                                            // Lead
      0x34, 0x12,                                      // Word
      0xEF, 0xCD, 0xAB, 0x89,                          // Double
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // Quad
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // BigQuad
      0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,  // Guid: three little-endian groups
      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,  // then eight bytes in order
  };
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + sizeof(Bytes)), Expected);

  EXPECT_EQ(Fields.Word.Get(), 0x1234);
  EXPECT_EQ(Fields.Double.Get(), 0x89ABCDEFU);
  EXPECT_EQ(Fields.Quad.Get(), 0x0102030405060708U);
  EXPECT_EQ(Fields.BigQuad.Get(), 0x0102030405060708U);
  EXPECT_TRUE(EfiGuidEquals(Fields.Guid.Get(), Guid));
}

struct NodeTextCase {
  const char* Name;
  std::vector<uint8_t> Node;
  UINTN Offset;
  bool Terminated;
  // Counted in characters without the terminator, and compared only when Terminated is true.
  UINTN Length;
};

// Reader is NodeNarrowText or NodeWideText.
template <typename Character, size_t Count>
void ExpectNodeTexts(const NodeTextCase (&Cases)[Count],
                     BOOLEAN (*Reader)(DeviceNodeView, UINTN, const Character**, UINTN*)) {
  for (const NodeTextCase& Case : Cases) {
    const DeviceNodeView View = {Case.Node.data(), Case.Node.size()};
    const Character* Text = nullptr;
    // Starts at a value that no case expects, so a reader that finds an empty text must really
    // store 0.
    UINTN Length = 99;
    EXPECT_EQ(Reader(View, Case.Offset, &Text, &Length), Case.Terminated) << Case.Name;
    if (Case.Terminated) {
      EXPECT_EQ(Length, Case.Length) << Case.Name;
      // The text returned points into the node and is not a copy, so it is valid only as long as
      // the node's bytes are.
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(Text), Case.Node.data() + Case.Offset);
    }
  }
}

// An offset of 9 in a node of 4 bytes must be refused before a remaining size is computed, since 4
// - 9 would wrap to a huge unsigned number. In the wide cases characters are taken in pairs from
// the offset on. For 'a' 0 | 0 'b' | 0 the two zeros in the middle belong to different characters,
// and the single byte left over cannot be a terminator.
TEST(NodeView, TextsCountOnlyWhenTheirZeroLiesInsideTheNode) {
  const NodeTextCase Narrow[] = {
      {"terminated", {1, 1, 7, 0, 'a', 'b', 0}, 4, true, 2},
      {"empty", {1, 1, 5, 0, 0}, 4, true, 0},
      {"no zero before the end", {1, 1, 6, 0, 'a', 'b'}, 4, false, 0},
      {"offset at the end", {1, 1, 4, 0}, 4, false, 0},
      {"offset past the end", {1, 1, 4, 0}, 9, false, 0},
  };
  ExpectNodeTexts(Narrow, NodeNarrowText);
  const NodeTextCase Wide[] = {
      {"terminated at an odd offset", {1, 1, 9, 0, 0, 'a', 0, 0, 0}, 5, true, 1},
      {"a zero byte pair across two characters is no terminator",
       {1, 1, 9, 0, 'a', 0, 0, 'b', 0},
       4,
       false,
       0},
      {"half a character at the end", {1, 1, 7, 0, 'a', 0, 0}, 4, false, 0},
  };
  ExpectNodeTexts(Wide, NodeWideText);
}

}  // namespace

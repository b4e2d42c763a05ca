/*
 * Runs tables of texts through the IPv4, IPv6, GUID and hex-byte readers and checks both the
 * returned status and the bytes left in the destination. A table case widens its text into a heap
 * block, fills the destination with a marker byte, calls the reader and compares the result with
 * bytes spelled in hexadecimal. Refusals are compared the same way, so a reader that stores part
 * of a result before it meets the fault fails here. Null arguments are checked last, by status
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/AddressParsing.h"
#include "base/TextLength.h"

namespace {

// Every destination starts filled with this byte; a failure must leave it so.
constexpr UINT8 Untouched = 0xA5;

// Wide copy of an ASCII text in a heap block of exactly its characters and terminator, so
// under AddressSanitizer a read past the terminator fails the test.
std::vector<CHAR16> Wide(std::string_view Text) {
  // Each char is converted on its own, so the text has to be ASCII: where char is signed, the byte
  // 0xE9 would become the wide character 0xFFE9.
  std::vector<CHAR16> Block(Text.begin(), Text.end());
  Block.push_back(0);
  return Block;
}

// Bytes from hexadecimal pairs; an empty text stands for Count untouched bytes.
std::vector<UINT8> Bytes(std::string_view Hex, size_t Count) {
  // Count matters in this branch alone. A Count of 0, as for the zero-sized buffers below, gives
  // an empty vector.
  if (Hex.empty()) {
    return std::vector<UINT8>(Count, Untouched);
  }
  std::vector<UINT8> Result;
  // Index + 1 must still lie inside the text, so a lone last digit would be dropped instead of
  // read as a byte. "C0A8010A" gives C0, A8, 01 and 0A.
  for (size_t Index = 0; Index + 1 < Hex.size(); Index += 2) {
    Result.push_back(
        static_cast<UINT8>(std::stoul(std::string(Hex.substr(Index, 2)), nullptr, 16)));
  }
  return Result;
}

// A case's expected bytes: empty means the destination stays untouched.
struct AddressCase {
  const char* Text;
  EFI_STATUS Status;
  // Two digits for each byte of the destination. It has to cover the whole destination, because
  // vectors of different lengths compare unequal.
  const char* Expected;
};

using AddressRoutine = EFI_STATUS (*)(const CHAR16*, UINT8*);

// Size is the destination length in bytes, 4 for IPv4 and 16 for IPv6; it sizes both the real
// destination and the untouched one that a refusal is compared with.
void ExpectAddresses(AddressRoutine Parse, size_t Size, const std::vector<AddressCase>& Cases) {
  for (const AddressCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << Case.Text << "\"");
    std::vector<UINT8> Address(Size, Untouched);
    // The wide copy is a temporary that lives until the end of this statement, so its pointer is
    // valid for the whole call.
    EXPECT_EQ(Parse(Wide(Case.Text).data(), Address.data()), Case.Status);
    EXPECT_EQ(Address, Bytes(Case.Expected, Size));
  }
}

// Leading zeros do not mean octal: "010" is ten, stored as 0A. After the fourth number a slash
// with digits is checked against 32 and then dropped, and this repeats for "/24/8". A slash
// without a digit, or other text after the fourth number, ends the reading with success.
TEST(ParseIpv4AddressText, ReadsFourNumbersAndDropsPrefixLengths) {
  ExpectAddresses(ParseIpv4AddressText, 4,
                  {
                      {"192.168.001.010", EFI_SUCCESS, "C0A8010A"},
                      {"0.0.0.0", EFI_SUCCESS, "00000000"},
                      {"255.255.255.255/32", EFI_SUCCESS, "FFFFFFFF"},
                      {"1.2.3.4/24", EFI_SUCCESS, "01020304"},
                      {"1.2.3.4/24/8", EFI_SUCCESS, "01020304"},
                      {"1.2.3.4/", EFI_SUCCESS, "01020304"},
                      {"1.2.3.4/x", EFI_SUCCESS, "01020304"},
                      {"1.2.3.4.5", EFI_SUCCESS, "01020304"},
                      {"1.2.3.4x", EFI_SUCCESS, "01020304"},
                  });
}

// The limits are 255 for a number and 32 for each prefix length, so the second prefix of "/24/33"
// still spoils the address. A blank before a number is refused, although the decimal reader itself
// skips blanks. "0x1" fails because the number read is 0 and the next character is x, not a dot.
TEST(ParseIpv4AddressText, RefusesOtherFormsWithTheAddressUntouched) {
  ExpectAddresses(ParseIpv4AddressText, 4,
                  {
                      {"1.2.3.4/33", EFI_UNSUPPORTED, ""},
                      {"1.2.3.4/24/33", EFI_UNSUPPORTED, ""},
                      {"1.2.3.256", EFI_UNSUPPORTED, ""},
                      {"1.2.3.99999999999999999999", EFI_UNSUPPORTED, ""},
                      {"1.2.3", EFI_UNSUPPORTED, ""},
                      {"1.2.3.", EFI_UNSUPPORTED, ""},
                      {"1..3.4", EFI_UNSUPPORTED, ""},
                      {" 1.2.3.4", EFI_UNSUPPORTED, ""},
                      {"1.2.3. 4", EFI_UNSUPPORTED, ""},
                      {"1.2.3.-4", EFI_UNSUPPORTED, ""},
                      {"1 .2.3.4", EFI_UNSUPPORTED, ""},
                      {"0x1.2.3.4", EFI_UNSUPPORTED, ""},
                      {"", EFI_UNSUPPORTED, ""},
                  });
}

TEST(ParseIpv6AddressText, ReadsGroupsAndOneDoubleColon) {
  ExpectAddresses(ParseIpv6AddressText, 16,
                  {
                      {"::", EFI_SUCCESS, "00000000000000000000000000000000"},
                      {"::1", EFI_SUCCESS, "00000000000000000000000000000001"},
                      {"1::", EFI_SUCCESS, "00010000000000000000000000000000"},
                      {"fe80::1:2", EFI_SUCCESS, "FE800000000000000000000000010002"},
                      {"1:2:3:4:5:6:7:8", EFI_SUCCESS, "00010002000300040005000600070008"},
                      {"FFFF:0:0:0:0:0:0:abcd", EFI_SUCCESS, "FFFF000000000000000000000000ABCD"},
                      {"1:2:3:4:5:6:7::", EFI_SUCCESS, "00010002000300040005000600070000"},
                      {"::2:3:4:5:6:7:8", EFI_SUCCESS, "00000002000300040005000600070008"},
                      {"0x12::", EFI_SUCCESS, "00120000000000000000000000000000"},
                      {"1:2:3:4:5:6:7:8:9", EFI_SUCCESS, "00010002000300040005000600070008"},
                      {"::ffff:1.2.3.4", EFI_SUCCESS, "000000000000000000000000FFFF0001"},
                  });
}

TEST(ParseIpv6AddressText, DropsAPrefixLengthUpTo128) {
  ExpectAddresses(ParseIpv6AddressText, 16,
                  {
                      {"1::/64", EFI_SUCCESS, "00010000000000000000000000000000"},
                      {"::/0", EFI_SUCCESS, "00000000000000000000000000000000"},
                      {"1::2/128", EFI_SUCCESS, "00010000000000000000000000000002"},
                      {"1:2:3:4:5:6:7:8/64", EFI_SUCCESS, "00010002000300040005000600070008"},
                      {"1::/129", EFI_UNSUPPORTED, ""},
                      {"1::/99999999999999999999", EFI_UNSUPPORTED, ""},
                      {"1::/", EFI_UNSUPPORTED, ""},
                      {"1::/a", EFI_UNSUPPORTED, ""},
                      {"1:/64", EFI_UNSUPPORTED, ""},
                      {"/64", EFI_UNSUPPORTED, ""},
                  });
}

// Eight groups together with a double colon are refused, since no group is left for the colons to
// stand for. A group may have at most four characters, counting leading zeros and a 0x prefix:
// "0x12" fits, while "0x123" and "00001" have five.
TEST(ParseIpv6AddressText, RefusesOtherFormsWithTheAddressUntouched) {
  ExpectAddresses(ParseIpv6AddressText, 16,
                  {
                      {"1:2", EFI_UNSUPPORTED, ""},
                      {"1::2:3:4:5:6:7:8", EFI_UNSUPPORTED, ""},
                      {"::1:2:3:4:5:6:7:8", EFI_UNSUPPORTED, ""},
                      {"1::2::3", EFI_UNSUPPORTED, ""},
                      {":1::", EFI_UNSUPPORTED, ""},
                      {"1abcd::", EFI_UNSUPPORTED, ""},
                      {"00001::", EFI_UNSUPPORTED, ""},
                      {"0x123::", EFI_UNSUPPORTED, ""},
                      {" ::1", EFI_UNSUPPORTED, ""},
                      {"g::", EFI_UNSUPPORTED, ""},
                      {"", EFI_UNSUPPORTED, ""},
                  });
}

// A group whose text runs on for more than a million characters is refused by the number
// reader without an end position; the address reader must refuse it, not use a stale end.
TEST(ParseIpv6AddressText, RefusesAGroupTheNumberReaderRefuses) {
  // The text is MaximumTextLength + 4 characters long, and counted from the 2 it is still one
  // character over the limit, so neither group starts within reach of the terminator.
  const std::string Long = "1::2" + std::string(MaximumTextLength, 'z');
  std::vector<UINT8> Address(16, Untouched);
  EXPECT_EQ(ParseIpv6AddressText(Wide(Long).data(), Address.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(Address, Bytes("", 16));
}

constexpr const char* SampleGuid = "18A3C6DC-5EEA-48C8-A1C1-B53389F98999";
// The first three fields are stored with the low byte first and the last eight bytes in text
// order: 18A3C6DC becomes DC C6 A3 18, 5EEA becomes EA 5E, and A1C1 stays A1 C1.
constexpr const char* SampleGuidBytes = "DCC6A318EA5EC848A1C1B53389F98999";

// Compares the GUID as raw bytes, so a field stored in the wrong byte order fails as surely as a
// wrong digit.
void ExpectGuid(const std::string& Text, EFI_STATUS Status, const char* Expected) {
  SCOPED_TRACE(testing::Message() << "text \"" << Text << "\"");
  std::vector<UINT8> Guid(sizeof(EFI_GUID), Untouched);
  EXPECT_EQ(ParseGuidText(Wide(Text).data(), reinterpret_cast<EFI_GUID*>(Guid.data())), Status);
  EXPECT_EQ(Guid, Bytes(Expected, sizeof(EFI_GUID)));
}

// The reader takes 36 characters and looks no further, so a closing brace or even another digit
// after them changes nothing.
TEST(ParseGuidText, ReadsTheFixedFormInEitherCaseAndIgnoresTrailingText) {
  const std::string Sample = SampleGuid;
  ExpectGuid(Sample, EFI_SUCCESS, SampleGuidBytes);
  ExpectGuid("18a3c6dc-5eea-48c8-a1c1-b53389f98999", EFI_SUCCESS, SampleGuidBytes);
  ExpectGuid(Sample + "}", EFI_SUCCESS, SampleGuidBytes);
  ExpectGuid(Sample + "0", EFI_SUCCESS, SampleGuidBytes);
  ExpectGuid("00000001-0002-0003-0405-060708090A0B", EFI_SUCCESS,
             "01000000020003000405060708090A0B");
}

TEST(ParseGuidText, RefusesEveryOtherFormWithTheGuidUntouched) {
  const std::string Sample = SampleGuid;
  ExpectGuid("{" + Sample + "}", EFI_UNSUPPORTED, "");
  ExpectGuid(" " + Sample, EFI_UNSUPPORTED, "");
  // Each dash one place earlier, one place later, or replaced.
  for (const size_t Dash : {8, 13, 18, 23}) {
    // For the dash at 8 this gives "18A3C6D-C5EEA-...": the length and the set of characters stay
    // the same, and only the position of the dash is wrong.
    std::string Earlier = Sample;
    std::swap(Earlier[Dash - 1], Earlier[Dash]);
    ExpectGuid(Earlier, EFI_UNSUPPORTED, "");
    std::string Later = Sample;
    std::swap(Later[Dash], Later[Dash + 1]);
    ExpectGuid(Later, EFI_UNSUPPORTED, "");
    std::string Replaced = Sample;
    Replaced[Dash] = '_';
    ExpectGuid(Replaced, EFI_UNSUPPORTED, "");
  }
  // A non-digit in each group, a 0x prefix inside a group, and every shorter text.
  for (const size_t Position : {0, 12, 17, 22, 35}) {
    // The positions are the first character of the text and the last digit of each later group, so
    // both halves of a digit pair get checked.
    std::string Bad = Sample;
    Bad[Position] = 'g';
    ExpectGuid(Bad, EFI_UNSUPPORTED, "");
  }
  ExpectGuid("0x A3C6DC-5EEA-48C8-A1C1-B53389F98999", EFI_UNSUPPORTED, "");
  // Lengths 0 to 35. At 35 the last pair has its first digit and then the terminator, which must
  // count as a non-digit and stop the reader at the end of the block.
  for (size_t Length = 0; Length < Sample.size(); ++Length) {
    ExpectGuid(Sample.substr(0, Length), EFI_UNSUPPORTED, "");
  }
}

// DigitCount is in characters and BufferSize in bytes, so a case that fits has a DigitCount of at
// most twice its BufferSize.
struct HexBytesCase {
  const char* Text;
  UINTN DigitCount;
  UINTN BufferSize;
  EFI_STATUS Status;
  // The whole buffer afterwards; empty means untouched.
  const char* Expected;
};

// The table also fixes the order of the checks. An odd or too large digit count wins over a small
// buffer, as in 5 digits for 1 byte, and a small buffer wins over a bad digit, as in "0A1g" for 1
// byte. Text after the counted digits is ignored, and bytes of the buffer beyond the result keep
// their marker: 2 digits into 2 bytes leave 0A A5.
TEST(ParseHexBytesText, ReadsDigitPairsOrRefusesWithTheBufferUntouched) {
  const HexBytesCase Cases[] = {
      {"0A1b", 4, 2, EFI_SUCCESS, "0A1B"},
      {"0A1b", 2, 2, EFI_SUCCESS, "0AA5"},
      {"0A1B2C", 4, 3, EFI_SUCCESS, "0A1BA5"},
      {"0A1b", 0, 2, EFI_SUCCESS, ""},
      {"", 0, 0, EFI_SUCCESS, ""},
      {"0A1b", 3, 2, EFI_INVALID_PARAMETER, ""},
      {"0A1b", 5, 1, EFI_INVALID_PARAMETER, ""},
      {"0A1b", MaximumTextLength + 2, MaximumTextLength, EFI_INVALID_PARAMETER, ""},
      {"0A1b", 4, 1, EFI_BUFFER_TOO_SMALL, ""},
      {"0A1g", 4, 1, EFI_BUFFER_TOO_SMALL, ""},
      {"0A1b", 2, 0, EFI_BUFFER_TOO_SMALL, ""},
      {"0A1g", 4, 2, EFI_UNSUPPORTED, ""},
      {"g0A1", 4, 2, EFI_UNSUPPORTED, ""},
      {"0A", 4, 2, EFI_UNSUPPORTED, ""},
      {"0A 1B", 4, 2, EFI_UNSUPPORTED, ""},
  };
  for (const HexBytesCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << Case.Text << "\" digits " << Case.DigitCount
                                    << " size " << Case.BufferSize);
    // One spare byte past the stated size catches a write beyond it.
    std::vector<UINT8> Buffer(Case.BufferSize + 1, Untouched);
    EXPECT_EQ(
        ParseHexBytesText(Wide(Case.Text).data(), Case.DigitCount, Buffer.data(), Case.BufferSize),
        Case.Status);
    // With an empty Expected this is BufferSize marker bytes, and the spare byte is then added in
    // both cases, so one comparison covers success and refusal.
    std::vector<UINT8> Expected = Bytes(Case.Expected, Case.BufferSize);
    Expected.push_back(Untouched);
    EXPECT_EQ(Buffer, Expected);
  }
}

// The largest digit count is itself allowed. The buffer starts at zero, so each FF found
// afterwards was written by the call.
TEST(ParseHexBytesText, ReadsAMillionDigits) {
  const std::string Text(MaximumTextLength, 'f');
  std::vector<UINT8> Buffer(MaximumTextLength / 2, 0);
  EXPECT_EQ(ParseHexBytesText(Wide(Text).data(), MaximumTextLength, Buffer.data(), Buffer.size()),
            EFI_SUCCESS);
  EXPECT_EQ(Buffer, std::vector<UINT8>(MaximumTextLength / 2, 0xFF));
}

TEST(AddressParsing, NullArgumentsAreInvalid) {
  const std::vector<CHAR16> Text = Wide("1.2.3.4");
  UINT8 Bytes[16] = {};
  EFI_GUID Guid = {};
  EXPECT_EQ(ParseIpv4AddressText(nullptr, Bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv4AddressText(Text.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv6AddressText(nullptr, Bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv6AddressText(Text.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseGuidText(nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseGuidText(Text.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseHexBytesText(nullptr, 2, Bytes, sizeof(Bytes)), EFI_INVALID_PARAMETER);
  // A null buffer is refused even when there is nothing to store, whereas zero digits into a real
  // buffer of size 0 succeed.
  EXPECT_EQ(ParseHexBytesText(Text.data(), 0, nullptr, 0), EFI_INVALID_PARAMETER);
}

}  // namespace

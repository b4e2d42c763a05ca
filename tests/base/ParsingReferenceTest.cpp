// The number and address readers against straightforward references written here from the
// documented behaviour: each reference checks the length bound before every number it reads,
// as a plain reader would, while the routines check it once per text. Both must give the same
// status, value, end position and destination bytes on every text: a table of chosen texts,
// texts around the 1,000,000-character bound, and random texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/AddressParsing.h"
#include "base/NumberParsing.h"

namespace {

// Written out instead of taken from the readers' header, so a changed limit there would show up as
// a disagreement near the bound.
constexpr UINTN Bound = 1000000;
constexpr UINTN AllOnes = ~static_cast<UINTN>(0);
constexpr UINT8 Untouched = 0xA5;

using Text = std::vector<CHAR16>;

// A heap block of exactly the characters and the terminator, so under AddressSanitizer a read
// past the terminator fails the test.
Text Terminated(const std::u16string& Characters) {
  Text Block(Characters.begin(), Characters.end());
  Block.push_back(0);
  return Block;
}

// For failure messages: at most 60 characters, with a question mark for whatever is not printable
// ASCII. The block includes its terminator, so a size of 61 is a text of 60 characters and is
// shown in full without the count.
std::string Printable(const Text& Characters) {
  std::string Result;
  for (size_t Index = 0; Index + 1 < Characters.size() && Index < 60; ++Index) {
    const CHAR16 Character = Characters[Index];
    Result += Character >= 0x20 && Character < 0x7F ? static_cast<char>(Character) : '?';
  }
  if (Characters.size() > 61) {
    Result += "... (" + std::to_string(Characters.size() - 1) + " characters)";
  }
  return Result;
}

// ---- References ----

bool RefIsDecimal(CHAR16 Character) { return Character >= u'0' && Character <= u'9'; }

bool RefIsHex(CHAR16 Character) {
  return RefIsDecimal(Character) || (Character >= u'a' && Character <= u'f') ||
         (Character >= u'A' && Character <= u'F');
}

UINTN RefDigit(CHAR16 Character) {
  if (RefIsDecimal(Character)) {
    return Character - u'0';
  }
  // Valid for characters that pass RefIsHex. Setting the bit 0x20 folds capitals into small
  // letters: A is 0x41, becomes 0x61 and gives 10.
  return (Character | 0x20) - u'a' + 10;
}

// True when a terminator lies at one of the indexes 0 to Bound.
bool RefWithinBound(const CHAR16* Characters) {
  // The last index is included, so a text of exactly Bound characters passes. The scan stops at
  // the terminator and does not run past the end of a shorter block.
  for (UINTN Index = 0; Index <= Bound; ++Index) {
    if (Characters[Index] == 0) {
      return true;
    }
  }
  return false;
}

EFI_STATUS RefParseNumber(const CHAR16* Characters, const CHAR16** End, UINTN* Value, UINTN Base) {
  // This check comes before the first write, so a refused call leaves both End and Value as the
  // caller set them.
  if (Characters == nullptr || Value == nullptr || !RefWithinBound(Characters)) {
    return EFI_INVALID_PARAMETER;
  }
  if (End != nullptr) {
    *End = Characters;
  }
  const CHAR16* Cursor = Characters;
  while (*Cursor == u' ' || *Cursor == u'\t') {
    ++Cursor;
  }
  while (*Cursor == u'0') {
    ++Cursor;
  }
  if (Base == 16 && (*Cursor == u'x' || *Cursor == u'X')) {
    // The first test keeps Cursor[-1] from reading before the text. The second refuses an x after
    // a blank; End still points to the start of the text, where it was set above.
    if (Cursor == Characters || Cursor[-1] != u'0') {
      *Value = 0;
      return EFI_SUCCESS;
    }
    ++Cursor;
  }
  UINTN Number = 0;
  while (Base == 16 ? RefIsHex(*Cursor) : RefIsDecimal(*Cursor)) {
    const UINTN Digit = RefDigit(*Cursor);
    // Tests for overflow before multiplying, because the product would wrap. In base 10 with
    // Number 1844674407370955161, the digit 5 gives the limit 1844674407370955161 and fits, while
    // the digit 6 gives 1844674407370955160 and overflows.
    if (Number > (AllOnes - Digit) / Base) {
      *Value = AllOnes;
      // Cursor has not moved past the digit yet, so the end is the overflowing digit itself.
      if (End != nullptr) {
        *End = Cursor;
      }
      return EFI_UNSUPPORTED;
    }
    Number = Number * Base + Digit;
    ++Cursor;
  }
  if (End != nullptr) {
    *End = Cursor;
  }
  *Value = Number;
  return EFI_SUCCESS;
}

EFI_STATUS RefDecimal(const CHAR16* Characters, const CHAR16** End, UINTN* Value) {
  return RefParseNumber(Characters, End, Value, 10);
}

EFI_STATUS RefHex(const CHAR16* Characters, const CHAR16** End, UINTN* Value) {
  return RefParseNumber(Characters, End, Value, 16);
}

bool RefLimitedDecimal(const CHAR16*& Cursor, UINTN Largest, UINTN& Number) {
  const CHAR16* End = Cursor;
  // The digit is tested first because RefDecimal would skip blanks and would also succeed on a
  // text without digits. The length bound is measured from Cursor, not from the start of the
  // address.
  if (!RefIsDecimal(*Cursor) || RefDecimal(Cursor, &End, &Number) != EFI_SUCCESS ||
      Number > Largest) {
    return false;
  }
  // Cursor moves on success alone; Number may have been written even when the result is false.
  Cursor = End;
  return true;
}

EFI_STATUS RefIpv4(const CHAR16* Characters, UINT8* Address) {
  if (Characters == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The bytes are collected here and copied out at the very end, so each refusal on the way leaves
  // Address untouched.
  UINT8 Work[4];
  const CHAR16* Cursor = Characters;
  for (UINTN Index = 0; Index < 4; ++Index) {
    UINTN Number = 0;
    if (!RefLimitedDecimal(Cursor, 255, Number)) {
      return EFI_UNSUPPORTED;
    }
    Work[Index] = static_cast<UINT8>(Number);
    // For the fourth number the index test fails first and Cursor stays put, so the loop below
    // sees the character right after that number. After the others the increment steps over the
    // dot.
    if (Index < 3 && *Cursor++ != u'.') {
      return EFI_UNSUPPORTED;
    }
  }
  // Each slash with digits is checked and dropped in turn: "/24/8" goes round twice. A slash
  // without a digit ends the loop, and the text behind it is ignored.
  while (*Cursor == u'/') {
    ++Cursor;
    if (!RefIsDecimal(*Cursor)) {
      break;
    }
    UINTN PrefixLength = 0;
    if (!RefLimitedDecimal(Cursor, 32, PrefixLength)) {
      return EFI_UNSUPPORTED;
    }
  }
  std::copy(Work, Work + 4, Address);
  return EFI_SUCCESS;
}

EFI_STATUS RefIpv6(const CHAR16* Characters, UINT8* Address) {
  if (Characters == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Work[16];
  // Filled counts bytes, two for a group. DoubleColonAt holds the value of Filled where the double
  // colon stood, and 16 means that none was seen. Prefix is set once a slash has been passed.
  UINTN Filled = 0;
  UINTN DoubleColonAt = 16;
  bool Prefix = false;
  const CHAR16* Cursor = Characters;
  for (;;) {
    if (!RefIsHex(*Cursor)) {
      // A round that starts without a digit must be at a double colon. That is refused after a
      // slash, after an earlier double colon, or when all eight groups are present; a terminator
      // is refused here too.
      if (*Cursor != u':' || Prefix || DoubleColonAt != 16 || Filled == 16) {
        return EFI_UNSUPPORTED;
      }
      ++Cursor;
      DoubleColonAt = Filled;
      // After a group, its first colon was consumed at the end of the previous round, so one colon
      // is left: in "1::2" DoubleColonAt becomes 2. At the start of the text both colons are still
      // ahead, and the second is checked and passed here.
      if (Filled == 0 && *Cursor++ != u':') {
        return EFI_UNSUPPORTED;
      }
      // Other text after the double colon ends the address, as in "1::". A slash goes on instead,
      // skips the group below and starts the prefix.
      if (!RefIsHex(*Cursor) && *Cursor != u'/') {
        break;
      }
    }
    if (RefIsHex(*Cursor)) {
      const CHAR16* End = Cursor;
      UINTN Number = 0;
      if (Prefix) {
        // The letters a to f pass the digit test above but not the decimal reader, which then
        // stops where it began; End == Cursor catches that for "1::/a".
        if (RefDecimal(Cursor, &End, &Number) != EFI_SUCCESS || End == Cursor || Number > 128) {
          return EFI_UNSUPPORTED;
        }
        break;
      }
      // The length includes a 0x prefix and leading zeros, so "0x12" passes and "0x123" does not.
      // Four characters also keep the number within 16 bits for the two bytes stored next.
      if (RefHex(Cursor, &End, &Number) != EFI_SUCCESS || End - Cursor > 4) {
        return EFI_UNSUPPORTED;
      }
      Work[Filled++] = static_cast<UINT8>(Number >> 8);
      Work[Filled++] = static_cast<UINT8>(Number);
      Cursor = End;
    }
    if (*Cursor == u'/') {
      Prefix = true;
      ++Cursor;
    } else if (*Cursor == u':' && Filled < 16) {
      // A colon is consumed only while groups are still missing. After the eighth group it ends
      // the reading like other text does, so "1:2:3:4:5:6:7:8:9" gives the first eight groups.
      ++Cursor;
    } else {
      break;
    }
  }
  // Exactly one of the two may hold: all 16 bytes given, or a double colon seen. "1:2" has neither
  // and "1::2:3:4:5:6:7:8" has both, and both are refused.
  if ((Filled == 16) != (DoubleColonAt == 16)) {
    return EFI_UNSUPPORTED;
  }
  // Splits the bytes around the double colon. For "1::2" Filled is 4 and Before is 2, so bytes 0
  // and 1 stay in front, bytes 2 and 3 move to 14 and 15, and the zeros between remain. Without a
  // double colon Before is 16 and the second copy is empty.
  const UINTN Before = std::min(DoubleColonAt, Filled);
  UINT8 Result[16] = {};
  std::copy(Work, Work + Before, Result);
  std::copy(Work + Before, Work + Filled, Result + 16 - (Filled - Before));
  std::copy(Result, Result + 16, Address);
  return EFI_SUCCESS;
}

EFI_STATUS RefGuid(const CHAR16* Characters, EFI_GUID* Guid) {
  if (Characters == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The bytes in text order; the first three fields are then reversed.
  UINT8 Bytes[16];
  size_t Filled = 0;
  // No length is measured first. The terminator is neither a dash nor a digit, so a short text is
  // refused where it ends.
  for (size_t Position = 0; Position < 36;) {
    if (Position == 8 || Position == 13 || Position == 18 || Position == 23) {
      if (Characters[Position] != u'-') {
        return EFI_UNSUPPORTED;
      }
      ++Position;
      continue;
    }
    // The second character is looked at only if the first is a digit, which keeps the read inside
    // the block when the first is the terminator.
    if (!RefIsHex(Characters[Position]) || !RefIsHex(Characters[Position + 1])) {
      return EFI_UNSUPPORTED;
    }
    Bytes[Filled++] = static_cast<UINT8>(RefDigit(Characters[Position]) << 4 |
                                         RefDigit(Characters[Position + 1]));
    Position += 2;
  }
  // Each entry is the text byte that goes to that place: the first four take bytes 3, 2, 1, 0, so
  // 18A3C6DC is stored as DC C6 A3 18, and the last eight keep their order.
  const UINT8 Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  auto* Out = reinterpret_cast<UINT8*>(Guid);
  for (size_t Index = 0; Index < 16; ++Index) {
    Out[Index] = Bytes[Order[Index]];
  }
  return EFI_SUCCESS;
}

// ---- Comparison ----

void ExpectNumbersAgree(const Text& Characters) {
  struct Pair {
    const char* Name;
    EFI_STATUS (*Routine)(const CHAR16*, const CHAR16**, UINTN*);
    EFI_STATUS (*Reference)(const CHAR16*, const CHAR16**, UINTN*);
  };
  for (const Pair& Each : {Pair{"ParseDecimalText", ParseDecimalText, RefDecimal},
                           Pair{"ParseHexText", ParseHexText, RefHex}}) {
    // Both end pointers start at the same address, so if the routine leaves End alone and the
    // reference does not, or the other way round, the offsets differ unless the end happens to be
    // 1.
    const CHAR16* Sentinel = Characters.data() + 1;
    const CHAR16* End = Sentinel;
    const CHAR16* RefEnd = Sentinel;
    UINTN Value = 0x5A5A;
    UINTN RefValue = 0x5A5A;
    // A differing status leaves this function at once, skipping the remaining checks for the text;
    // the caller still goes on to the address readers.
    ASSERT_EQ(Each.Routine(Characters.data(), &End, &Value),
              Each.Reference(Characters.data(), &RefEnd, &RefValue))
        << Each.Name << " on \"" << Printable(Characters) << "\"";
    EXPECT_EQ(Value, RefValue) << Each.Name << " on \"" << Printable(Characters) << "\"";
    EXPECT_EQ(End - Characters.data(), RefEnd - Characters.data())
        << Each.Name << " on \"" << Printable(Characters) << "\"";
  }
  // Starts at 0 because RefHex leaves it alone for a text over the bound, and HexTextToValue is
  // expected to give 0 there. On overflow both give all ones.
  UINTN RefValue = 0;
  RefHex(Characters.data(), nullptr, &RefValue);
  EXPECT_EQ(HexTextToValue(Characters.data()), RefValue) << "\"" << Printable(Characters) << "\"";
}

// Size is passed explicitly because the IPv4 and IPv6 readers both take a UINT8 pointer, which
// does not tell how many bytes they fill.
template <size_t Size, typename Destination>
void ExpectDestinationsAgree(const char* Name, EFI_STATUS (*Routine)(const CHAR16*, Destination*),
                             EFI_STATUS (*Reference)(const CHAR16*, Destination*),
                             const Text& Characters) {
  std::vector<UINT8> Ours(Size, Untouched);
  std::vector<UINT8> Theirs(Size, Untouched);
  EXPECT_EQ(Routine(Characters.data(), reinterpret_cast<Destination*>(Ours.data())),
            Reference(Characters.data(), reinterpret_cast<Destination*>(Theirs.data())))
      << Name << " on \"" << Printable(Characters) << "\"";
  EXPECT_EQ(Ours, Theirs) << Name << " on \"" << Printable(Characters) << "\"";
}

void ExpectAllAgree(const Text& Characters) {
  ExpectNumbersAgree(Characters);
  ExpectDestinationsAgree<4>("ParseIpv4AddressText", ParseIpv4AddressText, RefIpv4, Characters);
  ExpectDestinationsAgree<16>("ParseIpv6AddressText", ParseIpv6AddressText, RefIpv6, Characters);
  ExpectDestinationsAgree<16>("ParseGuidText", ParseGuidText, RefGuid, Characters);
}

TEST(ParsingReference, ChosenTextsReadAsTheReferenceReadsThem) {
  // The last three texts hold characters beyond ASCII. U+0661 and U+0130 have the low bytes 0x61
  // and 0x30, an a and a 0, so a reader that cut characters down to 8 bits would take them for
  // digits.
  const char16_t* const Texts[] = {
      u"",
      u"0",
      u"7",
      u"  007",
      u"\t\t12ab",
      u"-1",
      u"+1",
      u"0x10",
      u"0X1f",
      u"000x1F",
      u"x1F",
      u" x1F",
      u"0x",
      u"0xx5",
      u"00x0",
      u"18446744073709551615",
      u"18446744073709551616",
      u"000000000000000000000000018446744073709551615",
      u"FFFFFFFFFFFFFFFF",
      u"FFFFFFFFFFFFFFFFF",
      u"0x0000FFFFFFFFFFFFFFFF",
      u"1.2.3.4",
      u"192.168.001.010",
      u"1.2.3.4/24/8",
      u"1.2.3.4/33",
      u"1.2.3.256",
      u"1.2.3",
      u"1.2.3.",
      u"1.2.3.4/",
      u"1.2.3.4.5",
      u"00000000000000000001.2.3.4",
      u"1.2.3.99999999999999999999",
      u"::",
      u"::1",
      u"1::",
      u"fe80::1:2",
      u"1:2:3:4:5:6:7:8",
      u"1:2:3:4:5:6:7:8:9",
      u"::ffff:1.2.3.4",
      u"1:2",
      u"1::2:3:4:5:6:7:8",
      u"1::2::3",
      u":1::",
      u"1abcd::",
      u"00001::",
      u"0x12::",
      u"0x123::",
      u"0X0::",
      u"00x1::",
      u"0xx::",
      u"1::/64",
      u"::/0",
      u"1::/129",
      u"1::/",
      u"1::/a",
      u"::/00000000000000000000128",
      u"1:2:3:4:5:6:7:8/64",
      u"::1/",
      u"::/",
      u"18A3C6DC-5EEA-48C8-A1C1-B53389F98999",
      u"18a3c6dc-5eea-48c8-a1c1-b53389f98999}",
      u"{18A3C6DC-5EEA-48C8-A1C1-B53389F98999}",
      u"18A3C6DC-5EEA-48C8-A1C1-B53389F9899",
      u"18A3C6DC5-EEA-48C8-A1C1-B53389F98999",
      u"18A3C6DC-5EEA-48C8-A1C1-B53389F9899g",
      u"\u0661.2.3.4",
      u"1\uff10::",
      u"\u0130",
  };
  for (const char16_t* Each : Texts) {
    ExpectAllAgree(Terminated(Each));
  }
}

// Texts whose terminator lies just inside or just outside the bound, counted from the start
// and from where the first number starts (after "::" it starts two characters in); a run of
// zeros that reaches the bound inside one number; and a GUID, which is never measured.
TEST(ParsingReference, TextsAroundTheLengthBoundReadAsTheReferenceReadsThem) {
  const struct {
    const char16_t* Start;
    char16_t Filler;
  } Cases[] = {
      {u"1.2.3.4", u'z'},
      {u"::", u'z'},
      {u"::1", u'z'},
      {u"::/64", u'z'},
      {u"1:2:3:4:5:6:7:8", u'z'},
      {u"00", u'0'},
      {u"12", u'7'},
      {u"18A3C6DC-5EEA-48C8-A1C1-B53389F98999", u'z'},
  };
  for (const auto& Case : Cases) {
    // The range reaches Bound + 3 because a number inside the text is measured from its own start.
    // In "::1" the group starts at index 2, so its reader accepts a length of Bound + 2 and
    // refuses Bound + 3; behind "::/" the number starts at 3, and Bound + 3 still passes.
    for (UINTN Length = Bound - 1; Length <= Bound + 3; ++Length) {
      std::u16string Characters = Case.Start;
      Characters.resize(Length, Case.Filler);
      ExpectAllAgree(Terminated(Characters));
    }
  }
}

TEST(ParsingReference, RandomTextsReadAsTheReferenceReadsThem) {
  // Mostly the characters the readers give a meaning to, now and then one they do not.
  const std::u16string Alphabet = u"0000111789aAfFgxX:::..//-- \t\u0660\uff11";
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 Random(20261225);
  std::uniform_int_distribution<size_t> Pick(0, Alphabet.size() - 1);
  std::uniform_int_distribution<size_t> Length(0, 44);
  // Every fourth text is a GUID with one character changed and its end cut at random, which
  // free texts would hardly ever come near.
  const std::u16string Guid = u"18A3C6DC-5EEA-48C8-A1C1-B53389F98999";
  std::uniform_int_distribution<size_t> GuidPosition(0, Guid.size());
  for (int Round = 0; Round < 100000; ++Round) {
    std::u16string Characters;
    if (Round % 4 == 0) {
      Characters = Guid;
      // GuidPosition can give 36, one past the last character; the remainder turns that into 0 and
      // keeps the index inside the GUID.
      Characters[GuidPosition(Random) % Guid.size()] = Alphabet[Pick(Random)];
      // Dividing 0 to 36 by 8 cuts between 0 and 4 characters, and none for the draws 0 to 7, so
      // part of these texts keep their full length.
      Characters.resize(Guid.size() - GuidPosition(Random) / 8);
    } else {
      // The length is drawn once, when the loop starts, and a draw of 0 gives an empty text.
      for (size_t Count = Length(Random); Count > 0; --Count) {
        Characters += Alphabet[Pick(Random)];
      }
    }
    ExpectAllAgree(Terminated(Characters));
    // Stops after the first text that disagrees, so the output is not flooded by the remaining
    // rounds.
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace

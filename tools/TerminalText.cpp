/*
 * Rewrites text so that controls, characters that reorder their surroundings and broken UTF-8 show
 * as visible codes. ForEachCharacter cuts the text into characters and stray bytes, and
 * PrintableText and JsonString each hand it a visitor that chooses the spelling; both ask
 * IsEscapedCharacter.
 */
#include "tools/TerminalText.h"

#include "tools/DevicePathStrings.h"

namespace devpath {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& Out, char32_t Value, int Digits) {
  // Writes the highest digit first: 0x1B with 2 digits gives "1B". Higher digits would be dropped,
  // but the escaped characters all lie below 0x10000, so four are enough.
  for (int Shift = 4 * (Digits - 1); Shift >= 0; Shift -= 4) {
    Out += HexDigits[(Value >> Shift) & 0xF];
  }
}

bool IsBidirectionalControl(char32_t Code) {
  return (Code >= 0x202A && Code <= 0x202E) || (Code >= 0x2066 && Code <= 0x2069) ||
         Code == 0x200E || Code == 0x200F || Code == 0x061C;
}

// Calls Visit(Code, Bytes) for each character of Text, and Visit(Byte, {}) with an empty
// view for each byte that does not start a valid UTF-8 sequence.
template <typename Visitor>
void ForEachCharacter(std::string_view Text, Visitor Visit) {
  for (size_t Index = 0; Index < Text.size();) {
    const Utf8Character Character = DecodeUtf8At(Text, Index);
    if (Character.Length == 0) {
      Visit(static_cast<char32_t>(static_cast<unsigned char>(Text[Index])), std::string_view());
      // Moving on by one byte lets decoding resume at the very next byte.
      ++Index;
    } else {
      Visit(Character.Code, Text.substr(Index, Character.Length));
      Index += Character.Length;
    }
  }
}

}  // namespace

bool IsEscapedCharacter(char32_t Code) {
  return Code < 0x20 || (Code >= 0x7F && Code < 0xA0) || IsBidirectionalControl(Code);
}

std::string PrintableText(std::string_view Text, bool Quoted) {
  std::string Out = Quoted ? "\"" : "";
  ForEachCharacter(Text, [&](char32_t Code, std::string_view Bytes) {
    // The empty view is tested first because Code is then a byte, not a character: a stray byte E9
    // becomes \xE9, while the character U+00E9 passes as it is.
    if (Bytes.empty() || Code < 0x20 || Code == 0x7F) {
      Out += "\\x";
      AppendHex(Out, Code, 2);
    } else if (IsEscapedCharacter(Code)) {
      Out += "\\u";
      AppendHex(Out, Code, 4);
    } else if (Quoted && (Code == '"' || Code == '\\')) {
      Out += '\\';
      Out += static_cast<char>(Code);
    } else {
      Out += Bytes;
    }
  });
  return Quoted ? Out + "\"" : Out;
}

std::string JsonString(std::string_view Text) {
  std::string Out = "\"";
  ForEachCharacter(Text, [&](char32_t Code, std::string_view Bytes) {
    if (Bytes.empty()) {
      // JSON strings have no escape for a raw byte, so its value is lost here.
      Out += "\\uFFFD";
    } else if (IsEscapedCharacter(Code)) {
      Out += "\\u";
      AppendHex(Out, Code, 4);
    } else if (Code == '"' || Code == '\\') {
      Out += '\\';
      Out += static_cast<char>(Code);
    } else {
      Out += Bytes;
    }
  });
  return Out + "\"";
}

}  // namespace devpath

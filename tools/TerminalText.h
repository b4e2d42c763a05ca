// The one escaping rule for text that reaches a terminal: every message escapes what it
// echoes (input text, file names) and every listing escapes what it shows, through these.
//   \xHH    an ASCII control (U+0000-U+001F, DEL) or a byte that is not part of valid UTF-8
//   \uHHHH  a C1 control (U+0080-U+009F) or a bidirectional control: the embeddings and
//           overrides U+202A-U+202E, the isolates U+2066-U+2069 and the marks U+200E,
//           U+200F and U+061C (invisible, and they reorder the text around them)
// Everything else passes as it is, so the result is valid UTF-8 with no control in it.
#pragma once

#include <string>
#include <string_view>

namespace devpath {

// Whether the rule above writes Code as an escape.
bool IsEscapedCharacter(char32_t Code);

// Text (any bytes) escaped by the rule above. Quoted: inside double quotes, with " and \ also
// escaped as \" and \\, so the quoted text reads back unambiguously.
std::string PrintableText(std::string_view Text, bool Quoted);

// A JSON string literal of Text: quotes, backslashes and the characters of the rule above
// escaped as \uXXXX; a byte that is not valid UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view Text);

}  // namespace devpath

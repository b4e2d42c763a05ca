// The one escaping rule for terminal text: which characters and bytes are escaped and how, in
// plain, quoted and JSON form.
#include <gtest/gtest.h>

#include <string>

#include "tools/TerminalText.h"

namespace {

// Text is a std::string so that a case can hold a zero character; a plain literal would end there,
// which is why that case passes its length of 3.
struct EscapeCase {
  const char* Name;
  std::string Text;
  const char* Plain;
  const char* Quoted;
  const char* Json;
};

TEST(TerminalText, EscapesControlsBidirectionalControlsAndInvalidBytes) {
  // Some literals are split, as in "\xC2\x9B" "2J", because a hex escape takes in every hex digit
  // after it. In the expected texts, backslashes of the input are doubled only in the quoted and
  // JSON forms. A bad sequence is escaped byte by byte: the 8 bytes FF E2 80 C0 AF ED A0 80 give 8
  // escapes.
  const EscapeCase Cases[] = {
      {"plain ASCII and a path", "\\EFI\\BOOT", "\\EFI\\BOOT", "\"\\\\EFI\\\\BOOT\"",
       "\"\\\\EFI\\\\BOOT\""},
      {"quote", "a\"b", "a\"b", "\"a\\\"b\"", "\"a\\\"b\""},
      {"escape sequence and bell", "\x1B]0;t\x07", "\\x1B]0;t\\x07", "\"\\x1B]0;t\\x07\"",
       "\"\\u001B]0;t\\u0007\""},
      {"line end and tab keep the line whole", "a\nb\tc\r", "a\\x0Ab\\x09c\\x0D",
       "\"a\\x0Ab\\x09c\\x0D\"", "\"a\\u000Ab\\u0009c\\u000D\""},
      {"zero character", std::string("a\0b", 3), "a\\x00b", "\"a\\x00b\"", "\"a\\u0000b\""},
      {"DEL", "\x7F", "\\x7F", "\"\\x7F\"", "\"\\u007F\""},
      {"C1 controls (CSI, NEL) as characters",
       "\xC2\x9B"
       "2J\xC2\x85",
       "\\u009B2J\\u0085", "\"\\u009B2J\\u0085\"", "\"\\u009B2J\\u0085\""},
      {"right-to-left override",
       "a\xE2\x80\xAE"
       "cba",
       "a\\u202Ecba", "\"a\\u202Ecba\"", "\"a\\u202Ecba\""},
      {"embeddings, overrides and pop", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\u202A\\u202B\\u202C\\u202D", "\"\\u202A\\u202B\\u202C\\u202D\"",
       "\"\\u202A\\u202B\\u202C\\u202D\""},
      {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\\u2066\\u2067\\u2068\\u2069", "\"\\u2066\\u2067\\u2068\\u2069\"",
       "\"\\u2066\\u2067\\u2068\\u2069\""},
      {"marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200E\\u200F\\u061C",
       "\"\\u200E\\u200F\\u061C\"", "\"\\u200E\\u200F\\u061C\""},
      {"neighbours of the escaped ranges pass", "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5",
       "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5",
       "\"\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\"",
       "\"\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\""},
      {"letters beyond ASCII and beyond the BMP pass", "\xC3\xA9\xF0\x9F\x98\x80",
       "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a lone 8-bit CSI byte",
       "a\x9B"
       "2J",
       "a\\x9B2J", "\"a\\x9B2J\"", "\"a\\uFFFD2J\""},
      {"bad lead, cut sequence, overlong, surrogate", "\xFF\xE2\x80\xC0\xAF\xED\xA0\x80",
       "\\xFF\\xE2\\x80\\xC0\\xAF\\xED\\xA0\\x80", "\"\\xFF\\xE2\\x80\\xC0\\xAF\\xED\\xA0\\x80\"",
       "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},
      {"cut sequence at the end", "ab\xE2\x80", "ab\\xE2\\x80", "\"ab\\xE2\\x80\"",
       "\"ab\\uFFFD\\uFFFD\""},
      {"empty", "", "", "\"\"", "\"\""},
  };
  // All three forms are checked from the same input, so a change to the shared rule that reaches
  // only one of them shows up under the case's name.
  for (const EscapeCase& Case : Cases) {
    EXPECT_EQ(devpath::PrintableText(Case.Text, false), Case.Plain) << Case.Name;
    EXPECT_EQ(devpath::PrintableText(Case.Text, true), Case.Quoted) << Case.Name;
    EXPECT_EQ(devpath::JsonString(Case.Text), Case.Json) << Case.Name;
  }
}

}  // namespace

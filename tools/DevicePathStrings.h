// The codec for host C++ code (the devpath command, tests, fuzzers, benchmarks): whole paths
// and single nodes between byte vectors and UTF-8 or UTF-16 strings. Memory comes from the
// host pool (tools/HostPool.h), which these install when they run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devpath {

std::string Utf8FromWide(std::u16string_view Text);
// The character that starts at Text[Index]: its code point and its length in bytes, or a
// length of 0 when the bytes there are not valid UTF-8 (a bad lead or continuation byte, a
// cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
struct Utf8Character {
  char32_t Code = 0;
  size_t Length = 0;
};
Utf8Character DecodeUtf8At(std::string_view Text, size_t Index);
// Nothing when Text is not valid UTF-8.
std::optional<std::u16string> WideFromUtf8(std::string_view Text);

// A conversion's result: Ok with the value, or the one-line reason it was refused.
template <typename T>
struct Converted {
  bool Ok = false;
  T Value{};
  std::string Error;
};

Converted<std::u16string> PathToWideText(std::span<const uint8_t> Path, bool DisplayOnly = false,
                                         bool AllowShortcuts = false);
// The same into a result the caller keeps, whose text's storage is reused: a caller converting
// many paths allocates only when a text outgrows the last.
void PathToWideText(std::span<const uint8_t> Path, bool DisplayOnly, bool AllowShortcuts,
                    Converted<std::u16string>& Result);
Converted<std::string> PathToText(std::span<const uint8_t> Path, bool DisplayOnly = false,
                                  bool AllowShortcuts = false);
// The bytes end with the end-of-entire-path node.
Converted<std::vector<uint8_t>> PathFromWideText(std::u16string_view Text);
Converted<std::vector<uint8_t>> PathFromText(std::string_view Utf8);

// One node through its printer (or the generic one), copied first into a heap block of
// exactly its Length bytes, so a read past Length shows under AddressSanitizer. The node's
// Length must be at least 4 and at most Node.size().
std::u16string NodeToWideText(std::span<const uint8_t> Node, bool DisplayOnly = false,
                              bool AllowShortcuts = false);
std::string NodeToText(std::span<const uint8_t> Node, bool DisplayOnly = false,
                       bool AllowShortcuts = false);

// One node text, Keyword(parameters), through its keyword's parser: the node's bytes, or
// nothing when the keyword is unknown, the text is not of that form or the parser made no
// node.
std::optional<std::vector<uint8_t>> NodeFromWideText(std::u16string_view Text);
std::optional<std::vector<uint8_t>> NodeFromText(std::string_view Utf8);

}  // namespace devpath

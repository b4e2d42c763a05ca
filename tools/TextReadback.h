// Whether a path text reads back as typed. The node parsers read what they can and report no
// syntax errors (Pci(zz,1) is Pci(0x0,0x1)), so after a text parses, each node is printed
// again and compared with the node as typed, argument by argument in a canonical form:
//   - blanks (spaces, tabs) around an argument do not count;
//   - a number is its value: 31, 0x1F, 0x01f and 0X1f are equal (leading zeros are not octal);
//   - hexadecimal digits compare without case in GUIDs, MAC addresses and hex data;
//   - IPv4 octets compare by value (010.0.0.1 is 10.0.0.1), IPv6 addresses as 16 bytes
//     (2001:db8::1 is 2001:0DB8:0000:...:0001);
//   - an argument left out at the end equals what the keyword prints when it is not given
//     (IPv4(10.0.0.1) is IPv4(10.0.0.1,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)), and empty
//     arguments typed past the printed ones do not count;
//   - everything else (keywords, file paths, names) compares exactly, case included.
// A node printed under another keyword (Acpi(PNP0A03,0) as PciRoot(0x0)) is not compared: the
// two spellings name the same bytes. Two file-path nodes in a row are reported too: a
// file path separates its folders with "\", and "/" separates nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devpath {

// A node that does not read back as typed: its index (counted from 0 as the codec counts
// nodes), the character where the first differing argument starts (from 0), its text as
// typed and the text it became.
struct ReadbackMismatch {
  size_t NodeIndex = 0;
  size_t Position = 0;
  std::string Typed;
  std::string Became;
  std::string Why;  // empty, or a hint such as the file-path separator
};

// Typed is valid UTF-8 text that parsed to Path (its bytes, end node included).
std::vector<ReadbackMismatch> CompareReadback(std::string_view Typed,
                                              std::span<const uint8_t> Path);

// "node 1 at character 9: "Pci(zz,1)" reads back as "Pci(0x0,0x1)"", texts escaped.
std::string ReadbackMessage(const ReadbackMismatch& Mismatch);

// A path text read for from-text: the path, or the one-line reason it was refused (Error) and
// the caret lines that show where (when they fit); Warnings, one line each, for the nodes
// that parsed but do not read back as typed. With Strict such a node refuses the text.
struct TypedTextResult {
  bool Ok = false;
  std::vector<uint8_t> Path;
  std::string Error;
  std::string Caret;
  std::vector<std::string> Warnings;
};

TypedTextResult PathFromTypedText(std::string_view Text, bool Strict);

// Why the text to-text prints for Path (a path that converts) would not read back to its
// bytes, naming the node and its byte: the first node whose text, parsed alone, is not that
// node; an end node that carries data; bytes after the end of the path. Nothing when the
// text reads back. Each node is judged alone: a text splits only at "/" and "," outside
// parentheses, so nodes that each read back make a path that does.
std::optional<std::string> PrintedTextLoss(std::span<const uint8_t> Path, bool DisplayOnly,
                                           bool AllowShortcuts);

// The character (from 0) of the first byte of Text that is not valid UTF-8, if any.
std::optional<size_t> FirstInvalidUtf8Character(std::string_view Text);

// The caret lines under hex text that to-text refused: at the first character that is no
// hexadecimal digit or blank, or the digit without a pair; or, when the hex read as Bytes
// (non-null) but they are no device path, at the first digit of the faulty node.
std::string HexCaretLines(std::string_view Hex, const std::vector<uint8_t>* Bytes);

// Two lines that show Position (a character, from 0) in Text: the text indented by two
// spaces, and a caret under the character. Empty when the text does not fit a terminal line
// of 80 columns or holds anything but printable ASCII (whose columns could not be known).
std::string CaretLines(std::string_view Text, size_t Position);

}  // namespace devpath

/*
 * Checks that a device path typed as text became the bytes its author meant, and that a path's
 * bytes survive being printed. PathFromTypedText rejects invalid UTF-8 and NULs, has the codec
 * parse the text, then passes text and bytes to CompareReadback. That walks both in step, prints
 * each node back and compares typed with printed arguments in a canonical form, so spelling
 * differences don't count. Mismatches become warnings, or a refusal when Strict is set.
 * PrintedTextLoss makes the opposite trip, from bytes to text and back, and CaretLines and
 * HexCaretLines mark the place of an error under the input.
 */
#include "tools/TextReadback.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "tools/DevicePathStrings.h"
#include "tools/HostPool.h"
#include "tools/TerminalText.h"

namespace devpath {

namespace {

// One node of a path text: [Start, Start + Text.size()) in bytes of the whole text.
struct TypedNode {
  // A view into the caller's text, so that text must outlive the nodes.
  std::string_view Text;
  size_t Start = 0;
  size_t Index = 0;    // as the codec counts nodes: every node text, empty ones included
  char Separator = 0;  // "/", "," or 0 at the end
};

// The node texts, split at "/" and "," outside parentheses as the parser splits them, each
// with the separator after it; an empty one (an empty instance) makes no node, and each ","
// makes an end-of-instance node.
std::vector<TypedNode> SplitNodes(std::string_view Text) {
  std::vector<TypedNode> Nodes;
  // Parenthesis depth, so that separators inside arguments don't split. A stray ")" at depth 0 is
  // ignored, because Depth is unsigned and would wrap, after which no later separator would match.
  size_t Depth = 0;
  size_t Start = 0;
  // The loop runs one step past the text so that the last node is closed too, with separator 0.
  // "A/B,C" gives A at 0 with "/", B at 2 with ",", and C at 4 with 0; an empty text gives one
  // empty node.
  for (size_t Index = 0; Index <= Text.size(); ++Index) {
    const char Character = Index < Text.size() ? Text[Index] : '\0';
    Depth += Character == '(' ? 1 : 0;
    Depth -= Character == ')' && Depth > 0 ? 1 : 0;
    if (Index == Text.size() || (Depth == 0 && (Character == '/' || Character == ','))) {
      Nodes.push_back({Text.substr(Start, Index - Start), Start, Nodes.size(), Character});
      Start = Index + 1;
    }
  }
  return Nodes;
}

// Keyword(arguments) split at every comma (the tokenizer has no quoting), with each
// argument's byte offset in the node text. A text without "(" is a file path: no keyword.
struct NodeParts {
  // The views point into the string that was split, which must stay alive and unchanged while the
  // parts are in use. Arguments and Offsets grow together, one offset per argument.
  std::string_view Keyword;
  bool HasParameters = false;
  std::vector<std::string_view> Arguments;
  std::vector<size_t> Offsets;
};

NodeParts SplitArguments(std::string_view Node) {
  NodeParts Parts;
  const size_t Open = Node.find('(');
  // Node.back() is reached only after a "(" was found, so Node is not empty there. A text without
  // a closing ")" at its end is kept whole as one argument at offset 0.
  if (Open == std::string_view::npos || Node.back() != ')') {
    Parts.Arguments.push_back(Node);
    Parts.Offsets.push_back(0);
    return Parts;
  }
  Parts.Keyword = Node.substr(0, Open);
  Parts.HasParameters = true;
  // Drops the keyword, the "(" and the final ")". For "Key(1,0)" Open is 3, so 8 - 3 - 2 = 3 bytes
  // remain, "1,0", and the arguments get offsets 4 and 6.
  const std::string_view Parameters = Node.substr(Open + 1, Node.size() - Open - 2);
  size_t Start = 0;
  // Going one step past the end closes the last argument, so "Key()" yields one empty argument,
  // not none. CompareReadback relies on there being at least one when it computes Offsets.size() -
  // 1.
  for (size_t Index = 0; Index <= Parameters.size(); ++Index) {
    if (Index == Parameters.size() || Parameters[Index] == ',') {
      Parts.Arguments.push_back(Parameters.substr(Start, Index - Start));
      Parts.Offsets.push_back(Open + 1 + Start);
      Start = Index + 1;
    }
  }
  return Parts;
}

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) {
    Text.remove_prefix(1);
  }
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) {
    Text.remove_suffix(1);
  }
  return Text;
}

// False for an empty text, so callers needn't test for missing digits. The cast to unsigned char
// matters because the ctype functions are undefined for negative values other than EOF.
bool AllOf(std::string_view Text, int (*Test)(int)) {
  for (const char Character : Text) {
    if (Test(static_cast<unsigned char>(Character)) == 0) {
      return false;
    }
  }
  return !Text.empty();
}

// The value of a decimal or 0x-prefixed hexadecimal number that fits 64 bits.
std::optional<uint64_t> NumberValue(std::string_view Text) {
  // The size must exceed 2, so a bare "0x" is not taken as hexadecimal; it then fails the decimal
  // test on its "x" and is no number.
  const bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string_view Digits = Hex ? Text.substr(2) : Text;
  if (!AllOf(Digits, Hex ? isxdigit : isdigit)) {
    return std::nullopt;
  }
  const uint64_t Base = Hex ? 16 : 10;
  uint64_t Value = 0;
  for (const char Digit : Digits) {
    const uint64_t DigitValue = std::isdigit(static_cast<unsigned char>(Digit)) != 0
                                    ? static_cast<uint64_t>(Digit - '0')
                                    : static_cast<uint64_t>(std::tolower(Digit) - 'a' + 10);
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap unnoticed.
    // With Value 1844674407370955161 in base 10, a next digit of 5 gives exactly UINT64_MAX and
    // passes, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (Value > (UINT64_MAX - DigitValue) / Base) {
      return std::nullopt;
    }
    Value = Value * Base + DigitValue;
  }
  return Value;
}

// Dotted decimal octets by value; nothing when a part is not a decimal number.
std::optional<std::string> DottedCanonical(std::string_view Text) {
  std::string Canonical;
  size_t Start = 0;
  for (size_t Index = 0; Index <= Text.size(); ++Index) {
    if (Index == Text.size() || Text[Index] == '.') {
      const std::string_view Part = Text.substr(Start, Index - Start);
      const std::optional<uint64_t> Value = AllOf(Part, isdigit) ? NumberValue(Part) : std::nullopt;
      if (!Value.has_value()) {
        return std::nullopt;
      }
      Canonical += (Start == 0 ? "" : ".") + std::to_string(*Value);
      Start = Index + 1;
    }
  }
  return Canonical;
}

// An IPv6 address as 8 groups of 4 lower-case digits; nothing when it is not one.
std::optional<std::string> Ipv6Canonical(std::string_view Text) {
  // Groups before a "::" collect in Head and those after it in Tail, because the number of zero
  // groups between them is known only once the whole text is read.
  std::vector<std::string_view> Head;
  std::vector<std::string_view> Tail;
  bool Gap = false;
  size_t Start = 0;
  for (size_t Index = 0; Index <= Text.size(); ++Index) {
    if (Index < Text.size() && Text[Index] != ':') {
      continue;
    }
    const std::string_view Group = Text.substr(Start, Index - Start);
    const bool DoubleColon = Index + 1 < Text.size() && Text[Index + 1] == ':';
    if (!Group.empty()) {
      if (Group.size() > 4 || !AllOf(Group, isxdigit)) {
        return std::nullopt;
      }
      (Gap ? Tail : Head).push_back(Group);
    } else if (Index != 0 && Index != Text.size() && !Gap) {
      return std::nullopt;
    }
    // A second "::" is refused, as the zeros could then be shared out in more than one way. The
    // extra step of Index passes over the second colon, so it does not end an empty group of its
    // own.
    if (DoubleColon) {
      if (Gap) {
        return std::nullopt;
      }
      Gap = true;
      ++Index;
    }
    Start = Index + 1;
  }
  if (Head.size() + Tail.size() > 8 || (!Gap && Head.size() != 8)) {
    return std::nullopt;
  }
  std::vector<std::string_view> Groups = Head;
  // The check above ensures that 8 - Tail.size() is no smaller than Head.size(), so resize only
  // adds "0" groups and drops none. "fe80::1" has one group on each side: Head grows to 7 and the
  // tail makes 8, giving fe80, six groups of 0000, then 0001.
  Groups.resize(8 - Tail.size(), "0");
  Groups.insert(Groups.end(), Tail.begin(), Tail.end());
  std::string Canonical;
  for (const std::string_view Group : Groups) {
    std::string Digits(4 - Group.size(), '0');
    for (const char Digit : Group) {
      Digits += static_cast<char>(std::tolower(static_cast<unsigned char>(Digit)));
    }
    Canonical += (Canonical.empty() ? "" : ":") + Digits;
  }
  return Canonical;
}

// Covers hexadecimal data and GUIDs, where only letter case may differ. An empty text passes as
// well, so a blank argument has the empty string as its canonical form.
bool IsHexSpelling(std::string_view Text) {
  for (const char Character : Text) {
    if (std::isxdigit(static_cast<unsigned char>(Character)) == 0 && Character != '-') {
      return false;
    }
  }
  return true;
}

// The canonical form of one argument (the rules in the header).
std::string CanonicalArgument(std::string_view Argument) {
  const std::string_view Text = TrimBlanks(Argument);
  // Numbers are tried first, so "16", "0x10" and "0X10" all become "#16". Digits with letters but
  // no prefix, such as "1F", fail here and are lower-cased further down; whatever fits no rule
  // must match byte for byte.
  if (const std::optional<uint64_t> Value = NumberValue(Text)) {
    return "#" + std::to_string(*Value);
  }
  if (Text.find('.') != std::string_view::npos) {
    if (const std::optional<std::string> Dotted = DottedCanonical(Text)) {
      return *Dotted;
    }
  }
  if (Text.find(':') != std::string_view::npos) {
    if (const std::optional<std::string> Address = Ipv6Canonical(Text)) {
      return *Address;
    }
  }
  if (IsHexSpelling(Text)) {
    std::string Lower;
    for (const char Character : Text) {
      Lower += static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
    }
    return Lower;
  }
  return std::string(Text);
}

bool SameArgument(std::string_view Left, std::string_view Right) {
  return CanonicalArgument(Left) == CanonicalArgument(Right);
}

// What the keyword prints for its arguments when none is given, split like the others.
NodeParts DefaultArguments(std::string_view Keyword, std::string& Storage) {
  // Parses the keyword with empty parentheses and prints the node that results. The returned views
  // point into Storage, which is why the caller supplies the string and must keep it as long as
  // the parts. If the keyword doesn't parse that way, the parts are empty.
  const std::optional<std::vector<uint8_t>> Node = NodeFromText(std::string(Keyword) + "()");
  Storage = Node.has_value() ? NodeToText(*Node) : "";
  return Storage.empty() ? NodeParts{} : SplitArguments(Storage);
}

// The index of the first typed argument that differs from the printed one, the number of
// typed arguments when a printed one left out differs from its default, or nothing.
std::optional<size_t> FirstDifference(const NodeParts& Typed, const NodeParts& Printed) {
  const size_t Shared = std::min(Typed.Arguments.size(), Printed.Arguments.size());
  for (size_t Index = 0; Index < Shared; ++Index) {
    if (!SameArgument(Typed.Arguments[Index], Printed.Arguments[Index])) {
      return Index;
    }
  }
  // Typed arguments beyond the printed ones are lost input unless they are blank, so a trailing
  // comma alone does not count as a difference.
  for (size_t Index = Shared; Index < Typed.Arguments.size(); ++Index) {
    if (!TrimBlanks(Typed.Arguments[Index]).empty()) {
      return Index;
    }
  }
  // Here fewer arguments were typed than print, and the rest must equal the defaults. If Key()
  // prints as Key(0,0), then "Key(1)" printed as Key(1,0) is no difference, but Key(1,7) returns
  // 1, the typed count, which callers take as "at the closing parenthesis". A printed argument
  // without a default counts as different.
  if (Printed.Arguments.size() > Shared) {
    std::string Storage;
    const NodeParts Defaults = DefaultArguments(Printed.Keyword, Storage);
    for (size_t Index = Shared; Index < Printed.Arguments.size(); ++Index) {
      if (Index >= Defaults.Arguments.size() ||
          !SameArgument(Defaults.Arguments[Index], Printed.Arguments[Index])) {
        return Shared;
      }
    }
  }
  return std::nullopt;
}

// The node length is stored little-endian in bytes 2 and 3 of the header and includes the 4 header
// bytes: 0x0C, 0x00 means 12. At least 4 bytes must remain at Offset.
size_t NodeLength(std::span<const uint8_t> Path, size_t Offset) {
  return Path[Offset + 2] | static_cast<size_t>(Path[Offset + 3]) << 8;
}

bool IsFilePath(std::span<const uint8_t> Node) { return Node[0] == 0x04 && Node[1] == 0x04; }

// The name of a file-path node up to its zero, as UTF-8.
std::string FilePathName(std::span<const uint8_t> Node) {
  std::u16string Name;
  // The name starts after the 4-byte header as little-endian 16-bit units. A name without a
  // terminating zero ends with the node, and an odd last byte is not read.
  for (size_t Offset = 4; Offset + 1 < Node.size(); Offset += 2) {
    const auto Character = static_cast<char16_t>(Node[Offset] | Node[Offset + 1] << 8);
    if (Character == 0) {
      break;
    }
    Name += Character;
  }
  return Utf8FromWide(Name);
}

// The generic form Keyword (Path, HardwarePath, ...) gives Node, or nothing when Keyword is
// no generic form of a node of its type.
std::optional<std::string> GenericNodeText(std::string_view Keyword,
                                           std::span<const uint8_t> Node) {
  constexpr std::pair<std::string_view, uint8_t> Typed[] = {
      {"HardwarePath", 1}, {"AcpiPath", 2}, {"Msg", 3}, {"MediaPath", 4}, {"BbsPath", 5}};
  char Head[32];
  if (Keyword == "Path") {
    std::snprintf(Head, sizeof(Head), "Path(0x%X,0x%X,", Node[0], Node[1]);
  } else {
    const auto* Found = std::find_if(std::begin(Typed), std::end(Typed),
                                     [&](const auto& Each) { return Each.first == Keyword; });
    // A typed keyword fits only a node of its own type. For a type 1 node with subtype 4 and data
    // 01 02, HardwarePath gives "HardwarePath(0x4,0102)" and AcpiPath gives nothing. Keywords
    // outside the table stop here too, so only these short names are ever written into Head.
    if (Found == std::end(Typed) || Found->second != Node[0]) {
      return std::nullopt;
    }
    std::snprintf(Head, sizeof(Head), "%.*s(0x%X,", static_cast<int>(Keyword.size()),
                  Keyword.data(), Node[1]);
  }
  std::string Text = Head;
  for (size_t Index = 4; Index < Node.size(); ++Index) {
    char Digits[3];
    std::snprintf(Digits, sizeof(Digits), "%02X", Node[Index]);
    Text += Digits;
  }
  return Text + ")";
}

// Whether Printed, parsed alone, is Node again.
bool ReadsBackTo(const std::string& Printed, std::span<const uint8_t> Node) {
  const Converted<std::vector<uint8_t>> Back = PathFromText(Printed);
  std::vector<uint8_t> Expected(Node.begin(), Node.end());
  // PathFromText yields a whole path, so the expected bytes need the end-of-path node (type 0x7F,
  // subtype 0xFF, length 4) behind the single node.
  Expected.insert(Expected.end(), {0x7F, 0xFF, 4, 0});
  return Back.Ok && Back.Value == Expected;
}

// Character positions of byte offsets that only grow, counted on from the last one, so a
// text of many nodes that differ is still read once.
class CharacterCursor {
 public:
  explicit CharacterCursor(std::string_view Text) : Text_(Text) {}
  size_t At(size_t Offset) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter moves the position
    // by one. The cursor doesn't go back: for an offset before the last one it returns the count
    // already reached.
    for (; Byte_ < Offset && Byte_ < Text_.size(); ++Byte_) {
      Characters_ += (static_cast<unsigned char>(Text_[Byte_]) & 0xC0) != 0x80 ? 1 : 0;
    }
    return Characters_;
  }

 private:
  std::string_view Text_;
  size_t Byte_ = 0;
  size_t Characters_ = 0;
};

}  // namespace

std::vector<ReadbackMismatch> CompareReadback(std::string_view Typed,
                                              std::span<const uint8_t> Path) {
  std::vector<ReadbackMismatch> Mismatches;
  const std::vector<TypedNode> Nodes = SplitNodes(Typed);
  CharacterCursor Cursor(Typed);
  size_t Offset = 0;
  bool AfterFilePath = false;
  // Each node text made one node and each "," an end-of-instance node, in text order.
  for (const TypedNode& Text : Nodes) {
    // An empty node text has no bytes of its own, but a "," after it still produced an
    // end-of-instance node, which must be stepped over to keep text and bytes aligned.
    if (Text.Text.empty() || Path.size() - Offset < 4) {
      Offset += Text.Separator == ',' && Path.size() - Offset >= 4 ? NodeLength(Path, Offset) : 0;
      AfterFilePath = false;
      continue;
    }
    const size_t Length = NodeLength(Path, Offset);
    // A length below 4 or beyond the remaining bytes means text and path have parted, and
    // comparing further would pair the wrong nodes. Mismatches found so far are still returned.
    if (Length < 4 || Length > Path.size() - Offset) {
      break;  // not the path this text parsed to
    }
    const std::span<const uint8_t> Node = Path.subspan(Offset, Length);
    Offset += Length;
    const std::string Printed = NodeToText(Node);
    const NodeParts TypedParts = SplitArguments(Text.Text);
    const NodeParts PrintedParts = SplitArguments(Printed);
    const bool TypedFileKeyword = TypedParts.Keyword == "File";
    ReadbackMismatch Mismatch{Text.Index, 0, std::string(Text.Text), Printed, ""};
    // An end node typed as a node: the text that prints stops there, or drops its data.
    const bool EndOfPath = Node[0] == 0x7F && Node[1] == 0xFF;
    // A bare 4-byte end-of-instance node is not reported, since it has no data to lose. Both end
    // cases are tested before the others, so such a node is explained by its reason and its
    // arguments are not compared.
    const bool EndWithData = Node[0] == 0x7F && Node[1] == 0x01 && Node.size() != 4;
    if (EndOfPath || EndWithData) {
      Mismatch.Why = EndOfPath ? "is an end node: the path ends there, and nothing typed after it "
                                 "is part of it"
                               : "is an end-of-instance node with data, which no text shows";
      Mismatch.Position = Cursor.At(Text.Start);
      Mismatches.push_back(Mismatch);
    } else if (IsFilePath(Node) && AfterFilePath) {
      Mismatch.Why =
          "is a second file-path node: a file path separates its folders with \"\\\" "
          "(\\EFI\\BOOT), \"/\" separates nodes";
      Mismatch.Position = Cursor.At(Text.Start);
      Mismatches.push_back(Mismatch);
    } else if (IsFilePath(Node) && TypedFileKeyword) {
      // The whole text inside File(...) is the name, commas included.
      const std::string_view TypedName = Text.Text.substr(5, Text.Text.size() - 6);
      // The name lies between the 5 bytes of "File(" and the final ")": "File(a,b)" has 9 bytes,
      // of which 3 are the name "a,b". It is compared exactly, without the canonical form, because
      // in a file name "0x10" and "16" are different names.
      if (TypedName != FilePathName(Node)) {
        Mismatch.Position = Cursor.At(Text.Start + TypedParts.Offsets[0]);
        Mismatches.push_back(Mismatch);
      }
    } else if (TypedParts.Keyword == PrintedParts.Keyword &&
               TypedParts.HasParameters == PrintedParts.HasParameters) {
      if (const std::optional<size_t> Differs = FirstDifference(TypedParts, PrintedParts)) {
        // FirstDifference may return the number of typed arguments, which has no offset. The mark
        // then goes to the last byte of the node text, the closing parenthesis, where the missing
        // argument would be typed; the clamp only keeps the index within Offsets.
        const size_t Argument = std::min(*Differs, TypedParts.Offsets.size() - 1);
        const size_t At = *Differs < TypedParts.Offsets.size() ? TypedParts.Offsets[Argument]
                                                               : Text.Text.size() - 1;
        Mismatch.Position = Cursor.At(Text.Start + At);
        Mismatches.push_back(Mismatch);
      }
    } else {
      // Printed under another keyword: typed as a generic form it must give these bytes, and
      // what prints must read back to them, or the text names bytes no text shows again.
      const std::optional<std::string> Generic = GenericNodeText(TypedParts.Keyword, Node);
      std::optional<size_t> Differs;
      if (Generic.has_value()) {
        Differs = FirstDifference(TypedParts, SplitArguments(*Generic));
      }
      Mismatch.Position = Cursor.At(Text.Start);
      if (Differs.has_value()) {
        const size_t Argument = std::min(*Differs, TypedParts.Offsets.size() - 1);
        Mismatch.Position = Cursor.At(Text.Start + (*Differs < TypedParts.Offsets.size()
                                                        ? TypedParts.Offsets[Argument]
                                                        : Text.Text.size() - 1));
        // Shows the generic form, not the printed keyword, so that the reader can compare it
        // argument by argument with what was typed.
        Mismatch.Became = *Generic;
        Mismatches.push_back(Mismatch);
      } else if (!ReadsBackTo(Printed, Node)) {
        Mismatch.Why = "prints as " + PrintableText(Printed, true) +
                       ", which does not read back to its bytes; no text shows this node exactly";
        Mismatches.push_back(Mismatch);
      }
    }
    // Only a "/" links two file-path nodes. In "EFI/BOOT" the second node is reported, while after
    // a "," a new instance begins and may start with a file path of its own.
    AfterFilePath = IsFilePath(Node) && Text.Separator == '/';
    if (Text.Separator == ',' && Path.size() - Offset >= 4) {
      Offset += NodeLength(Path, Offset);
    }
  }
  return Mismatches;
}

std::string ReadbackMessage(const ReadbackMismatch& Mismatch) {
  const std::string Lead = "node " + std::to_string(Mismatch.NodeIndex) + " at character " +
                           std::to_string(Mismatch.Position) + ": " +
                           PrintableText(Mismatch.Typed, true);
  // Why, when set, replaces the "reads back as" wording. The typed and printed texts go through
  // PrintableText, so control characters in the input reach the terminal as escapes.
  return Lead + (Mismatch.Why.empty() ? " reads back as " + PrintableText(Mismatch.Became, true)
                                      : " " + Mismatch.Why);
}

std::optional<std::string> PrintedTextLoss(std::span<const uint8_t> Path, bool DisplayOnly,
                                           bool AllowShortcuts) {
  constexpr uint8_t EndType = 0x7F;
  constexpr uint8_t EndOfPath = 0xFF;
  constexpr uint8_t EndOfInstance = 0x01;
  constexpr size_t Longest = 60;  // characters of a node's text quoted in the message
  size_t Index = 0;
  // Path must consist of whole nodes with lengths of at least 4, because the walk advances by the
  // stored length. It stops at the first end-of-path node, or when fewer than 4 bytes remain.
  for (size_t Offset = 0; Path.size() - Offset >= 4; ++Index) {
    const size_t Length = NodeLength(Path, Offset);
    const std::span<const uint8_t> Node = Path.subspan(Offset, Length);
    const std::string Where =
        "node " + std::to_string(Index) + " at byte " + std::to_string(Offset);
    const bool End = Node[0] == EndType && (Node[1] == EndOfPath || Node[1] == EndOfInstance);
    if (End && Length != 4) {
      return Where + ": the " + std::to_string(Length - 4) +
             " data bytes of an end node do not print";
    }
    if (End && Node[1] == EndOfPath) {
      const size_t After = Path.size() - Offset - Length;
      if (After != 0) {
        return std::to_string(After) + (After == 1 ? " byte" : " bytes") + " after the end node " +
               "at byte " + std::to_string(Offset) + " do not print";
      }
      return std::nullopt;
    }
    if (!End) {
      // Prints with the caller's own DisplayOnly and AllowShortcuts, so the verdict is about the
      // text the user would see: a node may survive in one form and lose bytes in another.
      const std::string Text = NodeToText(Node, DisplayOnly, AllowShortcuts);
      const Converted<std::vector<uint8_t>> Back = PathFromText(Text);
      std::vector<uint8_t> Expected(Node.begin(), Node.end());
      Expected.insert(Expected.end(), {EndType, EndOfPath, 4, 0});
      if (!Back.Ok || Back.Value != Expected) {
        // The cut is made before escaping and may split a UTF-8 sequence, whose leftover bytes
        // PrintableText then writes as \xHH.
        const std::string Shown = Text.size() > Longest ? Text.substr(0, Longest) + "..." : Text;
        return Where + ": " + PrintableText(Shown, true) +
               " does not read back to the node's bytes; no text shows this node exactly";
      }
    }
    Offset += Length;
  }
  return std::nullopt;
}

std::optional<size_t> FirstInvalidUtf8Character(std::string_view Text) {
  size_t Characters = 0;
  for (size_t Index = 0; Index < Text.size(); ++Characters) {
    const Utf8Character Character = DecodeUtf8At(Text, Index);
    // A length of 0 marks a byte that starts no valid sequence. Returning here is also what keeps
    // the loop from standing still, as Index would not advance.
    if (Character.Length == 0) {
      return Characters;
    }
    Index += Character.Length;
  }
  return std::nullopt;
}

TypedTextResult PathFromTypedText(std::string_view Text, bool Strict) {
  TypedTextResult Result;
  // Each refusal goes through here, so Error and Caret are set together. Ok is set only at the
  // very end of the function, after all checks.
  const auto Refuse = [&](std::string Error, size_t Position) {
    Result.Error = std::move(Error);
    Result.Caret = CaretLines(Text, Position);
    return Result;
  };
  if (const std::optional<size_t> Invalid = FirstInvalidUtf8Character(Text)) {
    return Refuse("the text is not valid UTF-8 at character " + std::to_string(*Invalid), *Invalid);
  }
  // The codec reads a zero-terminated text: a NUL would end it early, silently.
  if (const size_t Nul = Text.find('\0'); Nul != std::string_view::npos) {
    // Converts the byte offset of the NUL into a character position by leaving out continuation
    // bytes, which is exact because the text has already passed the UTF-8 check.
    const size_t Position = static_cast<size_t>(
        std::count_if(Text.begin(), Text.begin() + static_cast<std::ptrdiff_t>(Nul),
                      [](char Byte) { return (static_cast<unsigned char>(Byte) & 0xC0) != 0x80; }));
    return Refuse(
        "a NUL character at character " + std::to_string(Position) + ": a path text holds none",
        Position);
  }
  // Wide is dereferenced below without a test; that depends on the UTF-8 check having come first.
  const std::optional<std::u16string> Wide = WideFromUtf8(Text);
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  UINTN Size = 0;
  DevicePathFault Fault = {};
  // The pool has to be in place before the codec runs, because the path it returns is given back
  // with ReleasePool.
  hostpool::InstallHostPool();
  if (EfiIsError(DevicePathFromText(reinterpret_cast<const CHAR16*>(Wide->c_str()), &Path, &Size,
                                    &Fault))) {
    std::string Error = Fault.Message;
    if (Fault.AtNode && Fault.Offset == 0 && Text.starts_with('/')) {
      Error += " (a file path separates its folders with \\, as in \\EFI\\BOOT\\BOOTX64.EFI)";
    }
    // A fault that belongs to no node gets a position past the end, for which CaretLines returns
    // an empty string, so the message appears without a caret.
    return Refuse(Error, Fault.AtNode ? Fault.Offset : Text.size() + 1);
  }
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Path);
  // The bytes are copied into the result before the pool buffer they came from is released.
  Result.Path.assign(Bytes, Bytes + Size);
  ReleasePool(Path);
  const std::vector<ReadbackMismatch> Mismatches = CompareReadback(Text, Result.Path);
  // Strict turns the first mismatch in text order into the error and clears the path, so a refused
  // text hands no bytes to the caller.
  if (Strict && !Mismatches.empty()) {
    Result.Path.clear();
    return Refuse(ReadbackMessage(Mismatches.front()), Mismatches.front().Position);
  }
  // A text of thousands of such nodes gets the first few lines and a count, not a flood.
  constexpr size_t MostWarnings = 20;
  for (size_t Index = 0; Index < Mismatches.size() && Index < MostWarnings; ++Index) {
    Result.Warnings.push_back("warning: " + ReadbackMessage(Mismatches[Index]));
  }
  // With 25 mismatches the caller gets 20 lines and then "and 5 more"; with exactly 20 there is no
  // closing line.
  if (Mismatches.size() > MostWarnings) {
    Result.Warnings.push_back("warning: and " + std::to_string(Mismatches.size() - MostWarnings) +
                              " more nodes that do not read back as typed");
  }
  Result.Ok = true;
  return Result;
}

namespace {

bool IsBlank(char Character) { return std::isspace(static_cast<unsigned char>(Character)) != 0; }
bool IsHexDigit(char Character) {
  return std::isxdigit(static_cast<unsigned char>(Character)) != 0;
}

// The byte where the node that DevicePathToText refuses starts.
std::optional<size_t> PathFaultOffset(std::span<const uint8_t> Path) {
  hostpool::InstallHostPool();
  TextOutputBuffer Text = {};
  DevicePathFault Fault = {};
  const EFI_STATUS Status = DevicePathToText(Path.data(), Path.size(), false, false, &Text, &Fault);
  // Only the fault position is wanted, so any text that was produced is released, whether or not
  // the conversion succeeded.
  if (Text.Text != nullptr) {
    ReleasePool(Text.Text);
  }
  return EfiIsError(Status) && Fault.AtNode ? std::optional<size_t>(Fault.Offset) : std::nullopt;
}

}  // namespace

std::string HexCaretLines(std::string_view Hex, const std::vector<uint8_t>* Bytes) {
  // Bytes is null when the hex did not decode, and otherwise holds the decoded path, whose faulty
  // node is then looked up. Without a fault tied to a node there is no byte to mark, and only a
  // non-hex character can still produce a caret.
  const std::optional<size_t> FaultyByte =
      Bytes != nullptr ? PathFaultOffset(*Bytes) : std::nullopt;
  size_t Digits = 0;
  std::optional<size_t> LastDigit;
  for (size_t Index = 0; Index < Hex.size(); ++Index) {
    if (IsBlank(Hex[Index])) {
      continue;
    }
    // Two digits make a byte and blanks are not counted. For "04 04 02 00" with a fault at byte 2,
    // Digits reaches 4 at index 6, the first digit of "02". The test comes before the digit is
    // counted, so the caret lands on the byte's first digit.
    if (!IsHexDigit(Hex[Index]) || (FaultyByte.has_value() && Digits == 2 * *FaultyByte)) {
      return CaretLines(Hex, Index);  // CaretLines shows printable ASCII only: bytes = columns
    }
    LastDigit = Index;
    ++Digits;
  }
  // With nothing decoded and no bad character found, the caret goes under the last digit, where an
  // unpaired one would be.
  return Bytes == nullptr && LastDigit.has_value() ? CaretLines(Hex, *LastDigit) : "";
}

std::string CaretLines(std::string_view Text, size_t Position) {
  constexpr size_t Columns = 80;
  constexpr size_t Indent = 2;
  // Text and indent must fit one 80-column row, so 78 characters is the limit; a wrapped line
  // would put the caret under the wrong one. Position may equal the size, which marks the spot
  // just after the text.
  if (Text.size() + Indent > Columns || Position > Text.size()) {
    return "";
  }
  for (const char Character : Text) {
    // Restricting the text to printable ASCII makes bytes, characters and columns the same, so
    // callers may pass any of these as Position. Bytes from 0x80 up are refused whether char is
    // signed (negative, below 0x20) or unsigned (above 0x7E).
    if (Character < 0x20 || Character > 0x7E) {
      return "";
    }
  }
  return std::string(Indent, ' ') + std::string(Text) + "\n" + std::string(Indent + Position, ' ') +
         "^\n";
}

}  // namespace devpath

/*
 * Turns the text of a linker map into three tables, by decorated name, by plain name and by RVA,
 * which the lookups then read without changing them. Load reads the file and passes its text to
 * Parse, which walks it once, line by line, and takes symbol lines after a symbol heading has been
 * seen. Lookups by name answer when all entries of the name agree on one address; lookups by
 * address join the names found there. Failures come back as an empty optional with the reason in
 * Error.
 */
#include "sim/image/LinkerMap.h"

#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "sim/image/PeImage.h"

namespace smmsim {

namespace {

// The tokens are views into Line, so the text behind it must outlive them. A run of blanks
// separates once and gives no empty token; a line of blanks gives an empty vector.
std::vector<std::string_view> SplitBlanks(std::string_view Line) {
  std::vector<std::string_view> Tokens;
  size_t Position = 0;
  while (Position < Line.size()) {
    while (Position < Line.size() && (Line[Position] == ' ' || Line[Position] == '\t')) {
      ++Position;
    }
    const size_t Start = Position;
    while (Position < Line.size() && Line[Position] != ' ' && Line[Position] != '\t') {
      ++Position;
    }
    if (Position > Start) {
      Tokens.push_back(Line.substr(Start, Position - Start));
    }
  }
  return Tokens;
}

// A whole token of 1 to 16 hexadecimal digits.
std::optional<uint64_t> ParseHex(std::string_view Token) {
  uint64_t Value = 0;
  if (Token.empty() || Token.size() > 16) {
    return std::nullopt;
  }
  // from_chars stops at the first character that is no hex digit, so "0x10" ends at the "x" and
  // "12G" at the "G"; the pointer test below refuses both. The limit of 16 digits keeps the value
  // within 64 bits.
  const auto Result = std::from_chars(Token.data(), Token.data() + Token.size(), Value, 16);
  if (Result.ec != std::errc() || Result.ptr != Token.data() + Token.size()) {
    return std::nullopt;
  }
  return Value;
}

// "SSSS:OOOOOOOO", the section number and the offset inside it.
struct SectionOffset {
  uint64_t Section = 0;
  uint64_t Offset = 0;
};

// "0001:00000010" gives section 1, offset 0x10. A missing number on either side fails, because
// ParseHex refuses an empty token, and so does a second colon.
std::optional<SectionOffset> ParseSectionOffset(std::string_view Token) {
  const size_t Colon = Token.find(':');
  if (Colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<uint64_t> Section = ParseHex(Token.substr(0, Colon));
  const std::optional<uint64_t> Offset = ParseHex(Token.substr(Colon + 1));
  if (!Section || !Offset) {
    return std::nullopt;
  }
  return SectionOffset{*Section, *Offset};
}

// The name a C++ symbol is looked up by: "?Name@@..." and "?Name@Scope@@..." give "Name";
// extern "C" names stand as they are. Operators, special members and templates ("??...",
// "?$...") have no plain name.
// A symbol name from the file as it is printed.
std::string PrintableName(std::string_view Name) {
  std::string Printed;
  for (const char Byte : Name) {
    Printed += PrintableNameByte(static_cast<uint8_t>(Byte));
  }
  return Printed;
}

// Returns a view into Decorated. For "?ParseHexText@@..." the first "@" is at index 13, so the 12
// characters from index 1 are the name; an "@" right after the "?" leaves no name.
std::optional<std::string_view> PlainName(std::string_view Decorated) {
  if (Decorated.empty() || Decorated[0] != '?') {
    return Decorated;
  }
  if (Decorated.size() < 2 || Decorated[1] == '?' || Decorated[1] == '$') {
    return std::nullopt;
  }
  const size_t At = Decorated.find('@', 1);
  if (At == std::string_view::npos || At == 1) {
    return std::nullopt;
  }
  return Decorated.substr(1, At - 1);
}

// The one RVA of a name, or nothing when absent or listed at different addresses.
template <typename Range>
std::optional<uint32_t> UniqueRva(Range Found) {
  // Found is the iterator pair of an equal_range. A name listed twice at one address still has an
  // answer; a second address makes it ambiguous.
  if (Found.first == Found.second) {
    return std::nullopt;
  }
  const uint32_t Rva = Found.first->second;
  for (auto Entry = Found.first; Entry != Found.second; ++Entry) {
    if (Entry->second != Rva) {
      return std::nullopt;
    }
  }
  return Rva;
}

constexpr std::string_view PreferredBaseText = "Preferred load address is";
constexpr std::string_view PublicsText = "Publics by Value";
constexpr std::string_view StaticsText = "Static symbols";
constexpr std::string_view EntryPointText = "entry point at";

}  // namespace

// One pass collects the symbols and the start of each section they name; the entry point is
// resolved after it. Lines that match no known form are skipped, but a symbol line with a bad
// address fails the whole parse.
std::optional<LinkerMap> LinkerMap::Parse(std::string_view Text, std::string& Error) {
  LinkerMap Map;
  // Addresses are made relative to the base known when their line is read, so the base line has to
  // come before the symbols; until then the base counts as 0.
  uint64_t PreferredBase = 0;
  bool InSymbols = false;
  std::optional<SectionOffset> Entry;
  // Section number to its RVA, learnt from the symbols listed in it.
  std::map<uint64_t, uint64_t> SectionRva;
  size_t LineNumber = 0;
  while (!Text.empty()) {
    const size_t End = Text.find('\n');
    std::string_view Line = Text.substr(0, End);
    // A last line without a newline is taken whole by the substr above, and the emptied Text then
    // ends the loop.
    Text = End == std::string_view::npos ? std::string_view() : Text.substr(End + 1);
    ++LineNumber;
    if (!Line.empty() && Line.back() == '\r') {
      Line.remove_suffix(1);
    }
    const std::vector<std::string_view> Tokens = SplitBlanks(Line);
    if (Tokens.empty()) {
      continue;
    }
    if (const size_t At = Line.find(PreferredBaseText); At != std::string_view::npos) {
      const std::vector<std::string_view> Rest =
          SplitBlanks(Line.substr(At + PreferredBaseText.size()));
      PreferredBase = Rest.empty() ? 0 : ParseHex(Rest[0]).value_or(0);
      continue;
    }
    if (Line.find(PublicsText) != std::string_view::npos ||
        Line.find(StaticsText) != std::string_view::npos) {
      InSymbols = true;
      continue;
    }
    if (const size_t At = Line.find(EntryPointText); At != std::string_view::npos) {
      const std::vector<std::string_view> Rest =
          SplitBlanks(Line.substr(At + EntryPointText.size()));
      Entry = Rest.empty() ? std::nullopt : ParseSectionOffset(Rest[0]);
      continue;
    }
    // A symbol line: section:offset, decorated name, RVA plus preferred base, object.
    const std::optional<SectionOffset> Place = ParseSectionOffset(Tokens[0]);
    // Column headings and other prose fall out here because their first token is no section:offset
    // pair. Section 0 marks absolute symbols, whose values are not addresses in the image.
    if (!InSymbols || Tokens.size() < 3 || !Place || Place->Section == 0) {
      continue;
    }
    const std::optional<uint64_t> Address = ParseHex(Tokens[2]);
    // This wraps when the address lies below the base, which the test below refuses before Rva is
    // used. With base 0x180000000, address 0x180001010 and offset 0x10, Rva is 0x1010 and the
    // section starts at 0x1000; an Rva smaller than the offset would put that start below zero.
    const uint64_t Rva = Address ? *Address - PreferredBase : 0;
    if (!Address || *Address < PreferredBase || Rva > std::numeric_limits<uint32_t>::max() ||
        Rva < Place->Offset) {
      Error = "map line " + std::to_string(LineNumber) + ": address of " +
              PrintableName(Tokens[1]) + " is not an RVA of the image";
      return std::nullopt;
    }
    const std::string Decorated(Tokens[1]);
    Map.ByDecoratedName_.emplace(Decorated, static_cast<uint32_t>(Rva));
    const std::optional<std::string_view> Plain = PlainName(Decorated);
    if (Plain) {
      Map.ByPlainName_.emplace(std::string(*Plain), static_cast<uint32_t>(Rva));
    }
    Map.ByRva_.emplace(static_cast<uint32_t>(Rva), PrintableName(Plain.value_or(Decorated)));
    // emplace keeps the value already there, so the first symbol listed in a section decides its
    // start.
    SectionRva.emplace(Place->Section, Rva - Place->Offset);
  }
  if (Map.ByDecoratedName_.empty()) {
    Error = "linker map holds no symbols";
    return std::nullopt;
  }
  // The map gives the entry point as section:offset, and section starts are known once the symbols
  // have been read, so this waits for the loop's end. With section 1 at 0x1000, "0001:00000010"
  // becomes 0x1010. A section without a listed symbol leaves the entry point RVA empty, which is
  // no error.
  if (Entry) {
    const auto Section = SectionRva.find(Entry->Section);
    if (Section != SectionRva.end() &&
        Section->second + Entry->Offset <= std::numeric_limits<uint32_t>::max()) {
      Map.EntryPointRva_ = static_cast<uint32_t>(Section->second + Entry->Offset);
    }
  }
  return Map;
}

// Text is a view into Bytes; Parse copies the names it keeps into strings, so the map outlives the
// buffer. The path is put before Parse's errors here, while ReadWholeFile already names it in its
// own.
std::optional<LinkerMap> LinkerMap::Load(const std::string& Path, std::string& Error) {
  const std::optional<std::vector<uint8_t>> Bytes = ReadWholeFile(Path, Error);
  if (!Bytes) {
    return std::nullopt;
  }
  const std::string_view Text(reinterpret_cast<const char*>(Bytes->data()), Bytes->size());
  std::optional<LinkerMap> Map = Parse(Text, Error);
  if (!Map) {
    Error = Path + ": " + Error;
  }
  return Map;
}

// The tables compare with std::less<>, so a string_view is looked up without building a string.
std::optional<uint32_t> LinkerMap::FindRva(std::string_view Name) const {
  return UniqueRva(ByPlainName_.equal_range(Name));
}

std::optional<std::string> LinkerMap::NameAt(uint32_t Rva) const {
  const auto [First, Last] = ByRva_.equal_range(Rva);
  std::optional<std::string> Names;
  for (auto Entry = First; Entry != Last; ++Entry) {
    if (!Names) {
      Names = Entry->second;
      continue;
    }
    // A name listed twice (as public and static) is named once.
    bool Seen = false;
    // Compares with the earlier entries at this address rather than with the joined text, where a
    // name could also match as part of a longer one.
    for (auto Earlier = First; Earlier != Entry; ++Earlier) {
      Seen = Seen || Earlier->second == Entry->second;
    }
    if (!Seen) {
      *Names += "/" + Entry->second;
    }
  }
  return Names;
}

// With symbols at 0x1000 and 0x1040, RVA 0x1014 finds 0x1040 as the first one above, steps back to
// 0x1000 and appends "+0x14". An address past the last symbol is named from that symbol, however
// far off it is.
std::optional<std::string> LinkerMap::NearestName(uint32_t Rva) const {
  auto After = ByRva_.upper_bound(Rva);
  if (After == ByRva_.begin()) {
    return std::nullopt;
  }
  const uint32_t Start = std::prev(After)->first;
  // prev lands on one entry of possibly several at this address; NameAt gathers them all.
  std::string Name = NameAt(Start).value_or("?");
  if (Rva != Start) {
    char Offset[24];
    std::snprintf(Offset, sizeof(Offset), "+0x%X", Rva - Start);
    Name += Offset;
  }
  return Name;
}

std::optional<uint32_t> LinkerMap::FindRvaByDecoratedName(std::string_view Decorated) const {
  return UniqueRva(ByDecoratedName_.equal_range(Decorated));
}

}  // namespace smmsim

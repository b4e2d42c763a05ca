// The image carries every text-scanning and parsing routine, even those nothing in it calls
// yet: each must appear as a code symbol in the image's linker map.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct MapSymbol {
  std::string Section;  // "0001" in "0001:00001e90"
  std::string Name;     // as the map spells it, decorated
};

struct MapContents {
  std::map<std::string, std::string> SectionOfClass;  // ".text" -> "0001"
  std::vector<MapSymbol> Symbols;
};

bool IsHex(const std::string& Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// "0001:00001e90": section number, colon, offset.
bool IsSectionAddress(const std::string& Token) {
  return Token.size() == 13 && Token[4] == ':' && IsHex(Token.substr(0, 4)) &&
         IsHex(Token.substr(5));
}

// "0000275dH": a section length.
bool IsSectionLength(const std::string& Token) {
  return Token.size() == 9 && Token.back() == 'H' && IsHex(Token.substr(0, 8));
}

// Reads the two parts of an lld-link map that matter here: section lines
// ("0001:00000000 0000275dH .text CODE") and symbol lines
// ("0001:00001e90 ParseHexText 0000000000002e90 Object.obj").
MapContents ReadMap(const std::string& Text) {
  MapContents Contents;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    std::vector<std::string> Tokens;
    for (std::string Token; Fields >> Token;) {
      Tokens.push_back(Token);
    }
    if (Tokens.size() < 3 || !IsSectionAddress(Tokens[0])) {
      continue;
    }
    const std::string Section = Tokens[0].substr(0, 4);
    if (Tokens.size() == 4 && IsSectionLength(Tokens[1])) {
      Contents.SectionOfClass.emplace(Tokens[2], Section);
    } else {
      Contents.Symbols.push_back({Section, Tokens[1]});
    }
  }
  return Contents;
}

TEST(ImageCarriesParsers, EveryRoutineIsACodeSymbolOfTheImage) {
  const std::string Path = SMMPOSTCODE_TEST_MAP;
  std::ifstream File(Path);
  ASSERT_TRUE(File) << "cannot read the image map " << Path
                    << "; build the image first (cmake --preset image && cmake --build "
                       "--preset image)";
  std::stringstream Text;
  Text << File.rdbuf();
  const MapContents Map = ReadMap(Text.str());
  ASSERT_EQ(Map.SectionOfClass.count(".text"), 1U) << "no .text section in " << Path;
  const std::string CodeSection = Map.SectionOfClass.at(".text");

  const char* const Routines[] = {
      "HexDigitValue", "BoundedWideTextLength", "BoundedNarrowTextLength", "ParseDecimalText",
      "ParseHexText",  "HexTextToValue",        "ParseIpv4AddressText",    "ParseIpv6AddressText",
      "ParseGuidText", "ParseHexBytesText",
  };
  for (const char* Routine : Routines) {
    // The routines have C linkage, so the map lists them under their plain names.
    size_t Found = 0;
    for (const MapSymbol& Symbol : Map.Symbols) {
      if (Symbol.Name == Routine) {
        ++Found;
        EXPECT_EQ(Symbol.Section, CodeSection) << Symbol.Name << " is not in .text";
      }
    }
    EXPECT_EQ(Found, 1U) << Routine << " should appear once in " << Path;
  }
}

}  // namespace

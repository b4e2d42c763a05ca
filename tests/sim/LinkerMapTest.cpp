#include <gtest/gtest.h>

#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

#include "sim/image/LinkerMap.h"

namespace {

using smmsim::LinkerMap;

// Place is section:offset and Rva the expected address, so Rva minus offset is the start of the
// section: 0x1010 - 0x10 and 0x11a0 - 0x1a0 both give 0x1000. A new row has to keep that
// difference the same within its section.
struct MapSymbol {
  const char* Place;
  const char* Name;
  uint32_t Rva;
};

// Public symbols in the shape lld-link writes them: overloads, a member, a constructor, data,
// an extern "C" routine.
const MapSymbol Publics[] = {
    {"0001:00000010", "CaptureExitContext", 0x1010},
    {"0001:000001a0", "?CopyBytes@@YAPEAXPEAXPEBX_K@Z", 0x11a0},
    {"0001:00000300", "?Print@@YAXH@Z", 0x1300},
    {"0001:00000340", "?Print@@YAXN@Z", 0x1340},
    {"0001:00000400", "?Append@TextOutputBuffer@@QEAAXXZ", 0x1400},
    {"0001:00000500", "??0TextOutputBuffer@@QEAA@XZ", 0x1500},
    {"0003:00000000", "?EntryStatus@@3_KA", 0x5000},
};
const MapSymbol Statics[] = {
    {"0001:00001fa0", "?ExitEntryRoutine@?A0xA4C98F77@@YAX_K@Z", 0x2fa0},
};

std::string Address16(uint64_t Value) {
  std::ostringstream Text;
  Text << std::hex << std::setw(16) << std::setfill('0') << Value;
  return Text.str();
}

// The width is a minimum: CaptureExitContext is padded to 26 columns, but the 30 characters of the
// decorated CopyBytes push its address to the right. A parser of these lines cannot rely on fixed
// columns.
std::string SymbolLine(const MapSymbol& Symbol, uint64_t Base) {
  std::ostringstream Line;
  Line << " " << Symbol.Place << "       " << std::left << std::setw(26) << Symbol.Name << " "
       << Address16(Base + Symbol.Rva) << "     Object.cpp.obj\n";
  return Line.str();
}

std::string MapText(uint64_t Base) {
  const std::string BaseLine = " Preferred load address is " + Address16(Base) + "\n\n";
  std::string Text = std::string(" SmmPostCode\n\n Timestamp is 00000000 (Repro mode)\n\n") +
                     BaseLine +
                     " Start         Length     Name                   Class\n"
                     " 0001:00000000 0000275dH .text                   CODE\n"
                     " 0003:00000000 00000008H .data                   DATA\n\n"
                     "  Address         Publics by Value              Rva+Base               "
                     "Lib:Object\n\n";
  for (const MapSymbol& Symbol : Publics) {
    Text += SymbolLine(Symbol, Base);
  }
  // The entry point line gives section and offset only, with no RVA column. The expected 0x2f40 is
  // 0x1000, the start of section 1 as its symbols show it, plus 0x1f40.
  Text += "\n entry point at         0001:00001f40\n\n Static symbols\n\n";
  for (const MapSymbol& Symbol : Statics) {
    Text += SymbolLine(Symbol, Base);
  }
  return Text;
}

struct Lookup {
  const char* Name;
  std::optional<uint32_t> Rva;
};

const Lookup PlainLookups[] = {
    {"CaptureExitContext", 0x1010},
    {"CopyBytes", 0x11a0},
    {"Print", std::nullopt},  // two overloads at different addresses
    {"Append", 0x1400},
    {"TextOutputBuffer", std::nullopt},  // a constructor has no plain name
    {"EntryStatus", 0x5000},
    {"ExitEntryRoutine", 0x2fa0},  // static, in an anonymous namespace
    {".text", std::nullopt},       // a section line, not a symbol
    {"Copy", std::nullopt},
    {"", std::nullopt},
};

// The parameter is the load address that MapText prints and adds to the symbol addresses; the
// expected RVAs are the same for both values.
class LinkerMapParse : public testing::TestWithParam<uint64_t> {};

TEST_P(LinkerMapParse, FindsSymbolsByPlainAndDecoratedNameAndTheEntryPoint) {
  std::string Error;
  const std::optional<LinkerMap> Map = LinkerMap::Parse(MapText(GetParam()), Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  // Seven publics and one static make eight: the two Print overloads count separately, and the
  // section and entry point lines do not count.
  EXPECT_EQ(Map->SymbolCount(), std::size(Publics) + std::size(Statics));
  for (const Lookup& Case : PlainLookups) {
    EXPECT_EQ(Map->FindRva(Case.Name), Case.Rva) << Case.Name;
  }
  // The decorated name tells the Print overloads apart, 0x1300 and 0x1340, where the plain name is
  // ambiguous.
  for (const MapSymbol& Symbol : Publics) {
    EXPECT_EQ(Map->FindRvaByDecoratedName(Symbol.Name), Symbol.Rva) << Symbol.Name;
  }
  EXPECT_EQ(Map->FindRvaByDecoratedName("?Print@@"), std::nullopt);
  EXPECT_EQ(Map->EntryPointRva(), 0x2f40U);
}

// The third column is the RVA plus the preferred load address.
INSTANTIATE_TEST_SUITE_P(PreferredBases, LinkerMapParse, testing::Values(0ULL, 0x140000000ULL));

struct ReverseLookup {
  uint32_t Rva;
  std::optional<std::string> Name;
};

TEST_P(LinkerMapParse, NamesTheSymbolThatStartsAtAnRva) {
  std::string Error;
  const std::optional<LinkerMap> Map = LinkerMap::Parse(MapText(GetParam()), Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  // An address is not ambiguous the way a name is: 0x1340 is named Print although FindRva finds
  // nothing for that name.
  const ReverseLookup Cases[] = {
      {0x1010, "CaptureExitContext"},
      {0x11a0, "CopyBytes"},  // the plain name of a C++ routine
      {0x1340, "Print"},
      {0x1500, "??0TextOutputBuffer@@QEAA@XZ"},  // no plain name: as the map spells it
      {0x5000, "EntryStatus"},
      {0x2fa0, "ExitEntryRoutine"},
      {0x1011, std::nullopt},  // inside a routine, not at its start
      {0x2f40, std::nullopt},  // the entry point line names no symbol
      {0, std::nullopt},
  };
  for (const ReverseLookup& Case : Cases) {
    EXPECT_EQ(Map->NameAt(Case.Rva), Case.Name) << std::hex << Case.Rva;
  }
}

TEST(LinkerMap, NamesEverySymbolFoldedOntoOneAddressOnce) {
  // Three lines share one address, and the static line repeats the first name. The expected answer
  // joins the distinct names with a slash in map order, the C++ one in its plain form.
  const std::string Text =
      " Address Publics by Value\n"
      " 0001:00000010 SwSmiHandler 0000000000001010 A.obj\n"
      " 0001:00000010 ?OtherHandler@@YAXXZ 0000000000001010 B.obj\n"
      " Static symbols\n"
      " 0001:00000010 SwSmiHandler 0000000000001010 A.obj\n";
  std::string Error;
  const std::optional<LinkerMap> Map = LinkerMap::Parse(Text, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  EXPECT_EQ(Map->NameAt(0x1010), "SwSmiHandler/OtherHandler");
}

// A map is a file from outside: a name holding ESC, BEL or a C1 control byte must not reach
// the terminal, in a name printed for an address or in an error.
TEST(LinkerMap, NamesAndErrorsComeBackPrintable) {
  // A control byte turns into one question mark and the printable rest of an escape sequence
  // stays, so ESC followed by [2J reads ?[2J.
  const std::string Text =
      " Address Publics by Value\n"
      " 0001:00000010 Evil\x1b[2J\x07Name\x9b 0000000000001010 A.obj\n"
      " 0001:00000020 ?Quiet\x1b@@YAXXZ 0000000000001020 A.obj\n";
  std::string Error;
  const std::optional<LinkerMap> Map = LinkerMap::Parse(Text, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  EXPECT_EQ(Map->NameAt(0x1010), "Evil?[2J?Name?");
  EXPECT_EQ(Map->NearestName(0x1014), "Evil?[2J?Name?+0x4");
  EXPECT_EQ(Map->NameAt(0x1020), "Quiet?");
  // Found by the name the map spells.
  EXPECT_EQ(Map->FindRva("Evil\x1b[2J\x07Name\x9b"), 0x1010U);

  // Offset 0x2000 is larger than address 0x1010, which would put the section start below zero, so
  // the line is refused and its name ends up in the error.
  const std::string Outside =
      " Address Publics by Value\n 0001:00002000 Bad\x1b]0;x\x07 0000000000001010 A.obj\n";
  EXPECT_FALSE(LinkerMap::Parse(Outside, Error).has_value());
  EXPECT_EQ(Error, "map line 2: address of Bad?]0;x? is not an RVA of the image");
}

TEST(LinkerMap, ReadsMapsWithWindowsLineEnds) {
  std::string Text;
  for (const char Character : MapText(0)) {
    if (Character == '\n') {
      Text += '\r';
    }
    Text += Character;
  }
  std::string Error;
  const std::optional<LinkerMap> Map = LinkerMap::Parse(Text, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  EXPECT_EQ(Map->FindRva("ExitEntryRoutine"), 0x2fa0U);
  // The offset is the last field of the entry point line, so a carriage return left in place would
  // cling to it.
  EXPECT_EQ(Map->EntryPointRva(), 0x2f40U);
}

TEST(LinkerMap, RefusesMapsWithoutSymbolsOrWithAddressesOutsideTheImage) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"empty", "", "linker map holds no symbols"},
      {"segments only", " Start Length Name Class\n 0001:00000000 0000275dH .text CODE\n",
       "linker map holds no symbols"},
      {"address below the load address",
       " Preferred load address is 0000000140000000\n Address Publics by Value\n"
       " 0001:00000010 Routine 0000000000001010 Object.obj\n",
       "map line 3: address of Routine is not an RVA of the image"},
      {"RVA past 4 GiB",
       " Address Publics by Value\n 0001:00000010 Routine 0000000100001010 Object.obj\n",
       "map line 2: address of Routine is not an RVA of the image"},
      {"address before its section offset",
       " Address Publics by Value\n 0001:00002000 Routine 0000000000001010 Object.obj\n",
       "map line 2: address of Routine is not an RVA of the image"},
  };
  for (const auto& Case : Cases) {
    std::string Error;
    EXPECT_FALSE(LinkerMap::Parse(Case.Text, Error).has_value()) << Case.Name;
    EXPECT_EQ(Error, Case.Expected) << Case.Name;
  }
}

TEST(LinkerMap, LoadNamesTheFileItCannotRead) {
  std::string Error;
  EXPECT_FALSE(LinkerMap::Load("/nonexistent/SmmPostCode.map", Error).has_value());
  EXPECT_EQ(Error, "cannot open /nonexistent/SmmPostCode.map: No such file or directory");
}

// The built image's map: its entry point line and its ImageEntryPoint symbol agree.
TEST(LinkerMap, ReadsTheImageMap) {
  std::string Error;
  const std::optional<LinkerMap> Map = LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
  ASSERT_TRUE(Map.has_value()) << Error;
  // Needed before the comparison below: two empty optionals compare equal, so a map with neither
  // the entry point nor the symbol would pass it.
  ASSERT_TRUE(Map->EntryPointRva().has_value());
  EXPECT_EQ(Map->FindRva("ImageEntryPoint"), Map->EntryPointRva());
  EXPECT_TRUE(Map->FindRva("RegisterSmiHandlers").has_value());
}

}  // namespace

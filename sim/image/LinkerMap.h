// Reads the image's lld-link map so the simulator and tests can find routines and tables of
// the loaded image by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace smmsim {

class LinkerMap {
 public:
  // Parses the text of a map file; returns nothing and sets Error when it holds no symbols or
  // a symbol line whose address is not an RVA of the image.
  static std::optional<LinkerMap> Parse(std::string_view Text, std::string& Error);
  static std::optional<LinkerMap> Load(const std::string& Path, std::string& Error);

  // RVA of a symbol by its plain name: an extern "C" name ("ImageEntryPoint") or the
  // unqualified name of a C++ routine or variable ("ParseHexText" for "?ParseHexText@@...").
  // Returns nothing when absent or when the plain name is ambiguous.
  std::optional<uint32_t> FindRva(std::string_view Name) const;
  // RVA by the exact symbol as the map spells it (decorated names included).
  std::optional<uint32_t> FindRvaByDecoratedName(std::string_view Decorated) const;
  std::optional<uint32_t> EntryPointRva() const { return EntryPointRva_; }
  // The name of the symbol that starts at Rva: its plain name where it has one, else the
  // decorated name. Symbols sharing an address (folded identical routines) are all named,
  // joined by "/", in map order. Nothing when no symbol starts there. Names come back
  // printable: a byte that is no visible ASCII character reads "?".
  std::optional<std::string> NameAt(uint32_t Rva) const;
  // The symbol at or before Rva that lies nearest it, with Rva's offset from its start:
  // "Routine+0x14" names an instruction inside a routine. Nothing when no symbol lies below.
  std::optional<std::string> NearestName(uint32_t Rva) const;
  // Symbol lines read from the map (public and static symbols).
  size_t SymbolCount() const { return ByDecoratedName_.size(); }

 private:
  // Multimaps: a name listed twice at different addresses is ambiguous, not the first one.
  std::multimap<std::string, uint32_t, std::less<>> ByDecoratedName_;
  std::multimap<std::string, uint32_t, std::less<>> ByPlainName_;
  // Names as they are printed; equal addresses keep the map's order.
  std::multimap<uint32_t, std::string> ByRva_;
  std::optional<uint32_t> EntryPointRva_;
};

}  // namespace smmsim

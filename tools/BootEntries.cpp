/*
 * Turns a folder of UEFI variable files into a BootEntryList and renders that list as text or
 * JSON. ReadBootEntries first indexes the folder by file name in a VariableFiles, then reads the
 * order variables, the single-number variables and the option files through that index. A variable
 * that cannot be read or decoded becomes a fault or a damaged entry, and the rest is still read.
 * The writers work from the finished list alone and open no files. Kinds are passed around as
 * indexes into OptionKinds, and several places rely on index 0 being Boot.
 */
#include "tools/BootEntries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "tools/InputFiles.h"
#include "tools/LoadOptionOutput.h"

namespace devpath {

namespace {

// Has to stay in lower case: GlobalVariableName lowers only the file name's letters before
// comparing.
constexpr std::string_view GlobalVariableGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The size message in DecodeOptionNumbers spells this value out as "from byte 4".
constexpr size_t AttributePrefixSize = 4;

// Four upper-case digits, the form OptionNumber accepts. The largest value, FFFF, and the closing
// zero take 5 of the 8 characters.
std::string NumberText(uint16_t Number) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "%04X", Number);
  return Text;
}

// The variable's name, e.g. "BootOrder", when FileName is Name-GUID of the global GUID.
std::optional<std::string> GlobalVariableName(std::string_view FileName) {
  // At least one character has to stand before the dash, which also keeps the subtraction below
  // from wrapping. "BootOrder-" and the 36-character GUID make 46 characters, so Dash is 46 - 36 -
  // 1 = 9.
  if (FileName.size() <= GlobalVariableGuid.size() + 1) {
    return std::nullopt;
  }
  const size_t Dash = FileName.size() - GlobalVariableGuid.size() - 1;
  const std::string_view Guid = FileName.substr(Dash + 1);
  const bool SameGuid =
      FileName[Dash] == '-' &&
      std::equal(Guid.begin(), Guid.end(), GlobalVariableGuid.begin(), [](char Left, char Right) {
        return std::tolower(static_cast<unsigned char>(Left)) == Right;
      });
  if (!SameGuid) {
    return std::nullopt;
  }
  return std::string(FileName.substr(0, Dash));
}

// The data of a variable holding 2-byte option numbers: BootOrder (Count 0: any number of
// them) or BootCurrent and BootNext (Count 1).
Converted<std::vector<uint16_t>> DecodeOptionNumbers(const std::vector<uint8_t>& File,
                                                     size_t Count) {
  Converted<std::vector<uint16_t>> Result;
  if (File.size() < AttributePrefixSize) {
    Result.Error = ShortPrefixMessage(File.size());
    return Result;
  }
  const size_t DataSize = File.size() - AttributePrefixSize;
  // With Count 0 an empty data part is accepted and gives an empty list, which callers can tell
  // from an absent variable. The even size is also what keeps File[Offset + 1] inside the file in
  // the loop below.
  if (Count == 0 ? DataSize % 2 != 0 : DataSize != 2 * Count) {
    Result.Error = std::to_string(DataSize) + " bytes of data from byte 4, " +
                   (Count == 0 ? "not a whole number of 2-byte option numbers"
                               : "not one 2-byte option number");
    return Result;
  }
  for (size_t Offset = AttributePrefixSize; Offset < File.size(); Offset += 2) {
    // The low byte comes first: the bytes 34 12 give 0x1234.
    Result.Value.push_back(static_cast<uint16_t>(File[Offset] | (File[Offset + 1] << 8)));
  }
  Result.Ok = true;
  return Result;
}

}  // namespace

Converted<std::vector<uint8_t>> ReadVariableFile(const std::string& Path, uint64_t Limit) {
  Converted<std::vector<uint8_t>> Result;
  const auto Fail = [&Result](std::string Error) {
    Result.Error = std::move(Error);
    return Result;
  };
  const OpenedRegularFile Opened = OpenRegularFile(Path);
  switch (Opened.Problem) {
    case OpenedRegularFile::Failure::None:
      break;
    case OpenedRegularFile::Failure::NotRegular:
      return Fail("is " + FileTypeName(Opened.Mode) + ", not a variable file");
    case OpenedRegularFile::Failure::Changed:
      return Fail("changed while it was read, not a variable file");
    case OpenedRegularFile::Failure::CannotStat:
    case OpenedRegularFile::Failure::CannotOpen:
      return Fail(std::string("cannot read: ") + std::strerror(Opened.Error));
  }
  // The descriptor is open from here on and is closed by this function on the refusing path as
  // well as after reading.
  if (Opened.Size > Limit) {
    close(Opened.Descriptor);
    return Fail(std::to_string(Opened.Size) + " bytes, more than the " + std::to_string(Limit) +
                " a variable can hold");
  }
  // st_size is only a hint (0 for /proc files, stale for a file being written): read to the end.
  const bool Read = ReadToEnd(Opened.Descriptor, static_cast<size_t>(Limit),
                              static_cast<size_t>(Opened.Size), Result.Value);
  // Saved before close, which may overwrite errno and with it the reason the read failed.
  const int Error = errno;
  close(Opened.Descriptor);
  if (!Read) {
    return Fail(std::string("cannot read: ") + std::strerror(Error));
  }
  // The check on Opened.Size cannot catch a file that reported too small a size or grew since, so
  // the bytes actually read are measured too.
  if (Result.Value.size() > Limit) {
    return Fail("more than the " + std::to_string(Limit) + " bytes a variable can hold");
  }
  Result.Ok = true;
  return Result;
}

// The name without its GUID has to be Kind plus exactly four characters, so "BootOrder" fails on
// length. "BootNext" has the right length for Boot and is refused only at its N, which is no
// hexadecimal digit.
std::optional<uint16_t> OptionNumber(std::string_view FileName, std::string_view Kind) {
  const std::optional<std::string> Name = GlobalVariableName(FileName);
  if (!Name.has_value() || Name->size() != Kind.size() + 4 || !Name->starts_with(Kind)) {
    return std::nullopt;
  }
  uint16_t Number = 0;
  for (const char Digit : Name->substr(Kind.size())) {
    const bool Decimal = Digit >= '0' && Digit <= '9';
    if (!Decimal && !(Digit >= 'A' && Digit <= 'F')) {
      return std::nullopt;
    }
    // Each digit shifts the earlier ones up by four bits: "00A1" goes 0, 0, 10, 161. Four digits
    // fill the 16 bits exactly, so nothing is shifted out.
    Number = static_cast<uint16_t>((Number << 4) | (Decimal ? Digit - '0' : Digit - 'A' + 10));
  }
  return Number;
}

std::optional<uint16_t> BootOptionNumber(std::string_view FileName) {
  return OptionNumber(FileName, "Boot");
}

// A missing entry does not count as damage; only recorded faults and damaged option files do.
bool BootEntryList::AnyDamage() const {
  return !Faults.empty() || std::any_of(Entries.begin(), Entries.end(), [](const BootEntry& Entry) {
    return Entry.Status == BootEntryStatus::Damaged;
  });
}

// There are two levels of absence: a null pointer means the variable was never read, an empty
// optional that it was absent or damaged. The pointer leads into Orders and must not outlive the
// list.
const std::optional<std::vector<uint16_t>>* BootEntryList::OrderOf(const OptionKind& Kind) const {
  const auto Found = Orders.find(Kind.OrderVariable == nullptr ? "" : Kind.OrderVariable);
  return Found == Orders.end() ? nullptr : &Found->second;
}

namespace {

// The files of one folder that matter here: option files by kind and number (the first name
// when two match), and the variables of option numbers by name.
struct VariableFiles {
  // The map sorts by kind and then number, which is what gives AddEntriesOfKind its unlisted
  // entries in number order.
  std::map<std::pair<size_t, uint16_t>, std::string> Options;  // (kind index, number)
  std::map<std::string, std::string> Numbers;
};

bool IsNumberVariable(const std::string& Name) {
  if (Name == "BootCurrent" || Name == "BootNext" || Name == "Timeout") {
    return true;
  }
  return std::any_of(OptionKinds.begin(), OptionKinds.end(), [&Name](const OptionKind& Kind) {
    return Kind.OrderVariable != nullptr && Name == Kind.OrderVariable;
  });
}

// Only names are looked at here; the files are opened later. An error partway through fails the
// whole listing, so a partial index is never taken for a complete one.
std::optional<std::string> ListVariableFiles(const std::string& Folder, size_t KindCount,
                                             VariableFiles& Files) {
  std::error_code Code;
  std::filesystem::directory_iterator Iterator(Folder, Code);
  for (; !Code && Iterator != std::filesystem::directory_iterator(); Iterator.increment(Code)) {
    const std::string FileName = Iterator->path().filename().string();
    const std::string Path = Iterator->path().string();
    for (size_t Kind = 0; Kind < KindCount; ++Kind) {
      if (const std::optional<uint16_t> Number = OptionNumber(FileName, OptionKinds[Kind].Name)) {
        auto [Place, Added] = Files.Options.emplace(std::pair{Kind, *Number}, Path);
        // The GUID is matched in either case, so two files can stand for one option. Directory
        // order is unspecified; keeping the smallest path makes the choice the same on each run.
        if (!Added && Path < Place->second) {
          Place->second = Path;
        }
      }
    }
    if (const std::optional<std::string> Name = GlobalVariableName(FileName);
        Name.has_value() && IsNumberVariable(*Name)) {
      Files.Numbers[*Name] = Path;
    }
  }
  if (!Code) {
    return std::nullopt;
  }
  std::string Error = "cannot list " + Folder + ": " + Code.message();
  if (Code == std::errc::no_such_file_or_directory && Folder == DefaultVariableFolder) {
    Error += " (efivarfs is not mounted, or the machine did not start through UEFI)";
  }
  return Error;
}

// The numbers a variable holds (Count 0: any number of them), nothing when it is absent;
// damage is recorded in List.Faults.
std::optional<std::vector<uint16_t>> ReadNumbers(const VariableFiles& Files,
                                                 const std::string& Name, size_t Count,
                                                 BootEntryList& List) {
  const auto File = Files.Numbers.find(Name);
  if (File == Files.Numbers.end()) {
    return std::nullopt;
  }
  const Converted<std::vector<uint8_t>> Bytes = ReadVariableFile(File->second, LargestVariableFile);
  Converted<std::vector<uint16_t>> Decoded;
  if (Bytes.Ok) {
    Decoded = DecodeOptionNumbers(Bytes.Value, Count);
  }
  if (!Bytes.Ok || !Decoded.Ok) {
    List.Faults.push_back({Name, Bytes.Ok ? Decoded.Error : Bytes.Error});
    // Absent and damaged both come back as nothing; this set is how AddEntriesOfKind and
    // VariableLine tell them apart.
    List.DamagedVariables.insert(Name);
    return std::nullopt;
  }
  return std::move(Decoded.Value);
}

// InOrder is the caller's knowledge and is stored as given. A number without a file yields a
// Missing entry, while a failed read and a failed decode both yield Damaged, with the error of
// whichever step failed.
BootEntry ReadEntry(const VariableFiles& Files, size_t Kind, uint16_t Number,
                    std::optional<bool> InOrder) {
  BootEntry Entry;
  Entry.Kind = Kind;
  Entry.Number = Number;
  Entry.InOrder = InOrder;
  const auto File = Files.Options.find({Kind, Number});
  if (File == Files.Options.end()) {
    Entry.Status = BootEntryStatus::Missing;
    return Entry;
  }
  const Converted<std::vector<uint8_t>> Bytes = ReadVariableFile(File->second, LargestVariableFile);
  Converted<LoadOption> Option;
  if (Bytes.Ok) {
    Option = DecodeLoadOption(Bytes.Value, true);
  }
  Entry.Status = Bytes.Ok && Option.Ok ? BootEntryStatus::Decoded : BootEntryStatus::Damaged;
  Entry.Error = Bytes.Ok ? Option.Error : Bytes.Error;
  Entry.Option = std::move(Option.Value);
  return Entry;
}

// The entries of one kind: those its order variable lists first (a number listed twice once,
// where the firmware first tries it), then the others by number. With the order variable
// damaged, no entry can say whether it is listed.
void AddEntriesOfKind(const VariableFiles& Files, size_t Kind, BootEntryList& List) {
  const OptionKind& Of = OptionKinds[Kind];
  std::optional<std::vector<uint16_t>> Order;
  bool OrderDamaged = false;
  if (Of.OrderVariable != nullptr) {
    Order = ReadNumbers(Files, Of.OrderVariable, 0, List);
    OrderDamaged = List.DamagedVariables.count(Of.OrderVariable) != 0;
    // Stored even when nothing was read, so that OrderOf finds the key and the writers show the
    // variable as absent or damaged instead of leaving it out.
    List.Orders[Of.OrderVariable] = Order;
  }
  std::set<uint16_t> Listed;
  for (const uint16_t Number : Order.value_or(std::vector<uint16_t>{})) {
    // With BootOrder 0003,0001,0003 and files for 0000, 0001 and 0003, this loop adds 0003 and
    // 0001, and the loop over the files then adds 0000.
    if (Listed.insert(Number).second) {
      List.Entries.push_back(ReadEntry(Files, Kind, Number, true));
    }
  }
  // An absent order variable still gives false, since it lists no entry; only a damaged one, or a
  // kind that has none, leaves the question open.
  const std::optional<bool> Unlisted =
      Of.OrderVariable == nullptr || OrderDamaged ? std::nullopt : std::optional(false);
  for (const auto& [Key, Path] : Files.Options) {
    if (Key.first == Kind && Listed.count(Key.second) == 0) {
      List.Entries.push_back(ReadEntry(Files, Kind, Key.second, Unlisted));
    }
  }
}

std::string NumbersText(const std::vector<uint16_t>& Numbers) {
  std::string Text;
  for (const uint16_t Number : Numbers) {
    Text += (Text.empty() ? "" : ",") + NumberText(Number);
  }
  return Text;
}

// "BootOrder: 0001,0004", "(none)" when absent, "damaged" when it could not be read.
std::string VariableLine(const BootEntryList& List, const std::string& Name,
                         const std::optional<std::string>& Value) {
  // "See above" holds because WriteBootEntries prints the faults before the header.
  const std::string Shown = Value.has_value()                        ? *Value
                            : List.DamagedVariables.count(Name) != 0 ? "damaged (see above)"
                                                                     : "(none)";
  return Name + ": " + Shown + "\n";
}

// A BootCurrent or BootNext naming an entry that has no variable says so: the firmware
// would find nothing to start (or has started something it no longer lists).
std::optional<std::string> EntryNumberText(const BootEntryList& List,
                                           const std::optional<uint16_t>& Number) {
  if (!Number.has_value()) {
    return std::nullopt;
  }
  // A damaged entry still counts as existing, since its file is there. For a BootNext of 0007 with
  // no such file the text is "0007 (no Boot0007 variable)".
  const bool Exists =
      std::any_of(List.Entries.begin(), List.Entries.end(), [&Number](const BootEntry& Entry) {
        return Entry.Kind == 0 && Entry.Number == *Number &&
               Entry.Status != BootEntryStatus::Missing;
      });
  return NumberText(*Number) + (Exists ? "" : " (no Boot" + NumberText(*Number) + " variable)");
}

// BootCurrent, BootNext, Timeout and BootOrder first, as users of boot managers look for
// them; then the other kinds' order variables that were read.
void WriteHeader(std::ostream& Out, const BootEntryList& List) {
  constexpr uint16_t WaitIndefinitely = 0xFFFF;
  Out << VariableLine(List, "BootCurrent", EntryNumberText(List, List.BootCurrent));
  Out << VariableLine(List, "BootNext", EntryNumberText(List, List.BootNext));
  Out << VariableLine(List, "Timeout",
                      !List.Timeout.has_value() ? std::nullopt
                      : *List.Timeout == WaitIndefinitely
                          ? std::optional("wait indefinitely")
                          : std::optional(std::to_string(*List.Timeout) + " seconds"));
  for (const OptionKind& Kind : OptionKinds) {
    const std::optional<std::vector<uint16_t>>* Order = List.OrderOf(Kind);
    // This also skips PlatformRecovery, whose null OrderVariable must not reach VariableLine as a
    // name.
    if (Order == nullptr) {
      continue;
    }
    Out << VariableLine(List, Kind.OrderVariable,
                        Order->has_value() ? std::optional(NumbersText(**Order)) : std::nullopt);
  }
}

std::string OptionalNumberJson(const std::optional<uint16_t>& Number) {
  return Number.has_value() ? std::to_string(*Number) : "null";
}

// An absent or damaged variable gives null, an empty one []. Numbers are written in decimal, so
// Boot0010 appears as 16.
std::string NumbersJson(const std::optional<std::vector<uint16_t>>& Numbers) {
  if (!Numbers.has_value()) {
    return "null";
  }
  std::string Json = "[";
  for (size_t Index = 0; Index < Numbers->size(); ++Index) {
    Json += (Index == 0 ? "" : ",") + std::to_string((*Numbers)[Index]);
  }
  return Json + "]";
}

}  // namespace

std::string BootEntry::Name() const { return OptionKinds[Kind].Name + NumberText(Number); }

Converted<BootEntryList> ReadBootEntries(const std::string& Folder, bool AllKinds) {
  Converted<BootEntryList> Result;
  BootEntryList& List = Result.Value;
  // Without AllKinds only index 0, Boot, is indexed and read.
  const size_t KindCount = AllKinds ? OptionKinds.size() : 1;
  VariableFiles Files;
  if (const std::optional<std::string> Error = ListVariableFiles(Folder, KindCount, Files)) {
    Result.Error = *Error;
    return Result;
  }
  // BootOrder with the boot entries, BootCurrent, BootNext, Timeout, then the other kinds
  // with their order variables: faults are listed in that order.
  AddEntriesOfKind(Files, 0, List);
  // front() has an element to return: with Count 1, ReadNumbers gives either exactly one number or
  // nothing.
  const auto ReadOne = [&](const std::string& Name) {
    const std::optional<std::vector<uint16_t>> Numbers = ReadNumbers(Files, Name, 1, List);
    return Numbers.has_value() ? std::optional(Numbers->front()) : std::nullopt;
  };
  List.BootCurrent = ReadOne("BootCurrent");
  List.BootNext = ReadOne("BootNext");
  List.Timeout = ReadOne("Timeout");
  for (size_t Kind = 1; Kind < KindCount; ++Kind) {
    AddEntriesOfKind(Files, Kind, List);
  }
  Result.Ok = true;
  return Result;
}

// Damaged and missing entries return early because their Option holds nothing to show. A decoded
// one reads as its name, "*" when active, the marks that apply, the description and the device
// paths.
std::string EntryLine(const BootEntryList& List, const BootEntry& Entry) {
  const std::string Name = Entry.Name();
  const OptionKind& Kind = OptionKinds[Entry.Kind];
  if (Entry.Status == BootEntryStatus::Damaged) {
    return Name + "  damaged: " + PrintableText(Entry.Error, false);
  }
  if (Entry.Status == BootEntryStatus::Missing) {
    // OrderVariable is not null here: ReadBootEntries creates missing entries only from numbers
    // that an order variable listed.
    return Name + "  missing: in " + Kind.OrderVariable + ", but there is no " + Name + " variable";
  }
  const LoadOption& Option = Entry.Option;
  // Numbers repeat across kinds, so without this test Driver0001 would be marked current whenever
  // Boot0001 is.
  const bool Boot = Entry.Kind == 0;
  std::string Line = Name + ((Option.Attributes & LoadOptionActive) != 0 ? "*" : " ");
  if (Boot && List.BootCurrent == Entry.Number) {
    Line += " [current]";
  }
  if (Boot && List.BootNext == Entry.Number) {
    Line += " [next]";
  }
  // Compares an optional with false, so an entry whose listing is unknown gets no mark. A kind
  // without an order variable is such a case, which keeps its null name out of the text.
  if (Entry.InOrder == false) {
    Line += std::string(" [not in ") + Kind.OrderVariable + "]";
  }
  std::string Paths;
  for (const DevicePathInstance& Instance : Option.DevicePaths) {
    Paths += (Paths.empty() ? "" : ",") + Instance.Text;
  }
  return Line + " " + PrintableText(Utf8FromWide(Option.Description), true) + " " +
         (Option.DevicePaths.empty() ? "(no device path)" : PrintableText(Paths, false));
}

void WriteBootEntry(std::ostream& Out, const BootEntryList& List, const BootEntry& Entry,
                    bool Verbose) {
  Out << EntryLine(List, Entry) << "\n";
  // Only a decoded entry has an Option worth detailing; for the others the line above already says
  // what is wrong.
  if (Verbose && Entry.Status == BootEntryStatus::Decoded) {
    WriteLoadOptionDetails(Out, Entry.Option, "    ", false);
  }
}

void WriteBootEntries(std::ostream& Out, const BootEntryList& List, bool Verbose) {
  for (const BootVariableFault& Fault : List.Faults) {
    Out << Fault.Variable << " damaged: " << PrintableText(Fault.Error, false) << "\n";
  }
  WriteHeader(Out, List);
  for (const BootEntry& Entry : List.Entries) {
    WriteBootEntry(Out, List, Entry, Verbose);
  }
}

// Returns the first match in list order. The pointer leads into List.Entries, so it is good only
// while that vector stays unchanged.
const BootEntry* FindBootEntry(const BootEntryList& List, std::string_view Asked) {
  // Four characters are taken as a bare number and match Boot entries only: "0003" finds Boot0003
  // but not Driver0003. Any other length has to match a whole name.
  const bool NumberOnly = Asked.size() == 4;
  for (const BootEntry& Entry : List.Entries) {
    const std::string Name = Entry.Name();
    const bool Same = std::equal(Name.end() - static_cast<std::ptrdiff_t>(Asked.size()), Name.end(),
                                 Asked.begin(), Asked.end(), [](char Left, char Right) {
                                   return std::toupper(static_cast<unsigned char>(Left)) ==
                                          std::toupper(static_cast<unsigned char>(Right));
                                 });
    if (Asked.size() <= Name.size() && Same && (!NumberOnly || Entry.Kind == 0) &&
        (NumberOnly || Asked.size() == Name.size())) {
      return &Entry;
    }
  }
  return nullptr;
}

std::string BootEntryJson(const BootEntryList& List, const BootEntry& Entry) {
  const char* Status = Entry.Status == BootEntryStatus::Decoded   ? "ok"
                       : Entry.Status == BootEntryStatus::Damaged ? "damaged"
                                                                  : "missing";
  const OptionKind& Kind = OptionKinds[Entry.Kind];
  std::string Json = "{\"number\":" + std::to_string(Entry.Number) + ",\"name\":\"" + Entry.Name() +
                     "\",\"kind\":\"" + Kind.Name + "\",\"status\":\"" + Status + "\"";
  if (Kind.OrderVariable != nullptr) {
    // The key is built from the variable's name, such as "inBootOrder". Its value is null when a
    // damaged order variable leaves the answer unknown, and the member is left out for a kind that
    // has no order variable.
    Json += std::string(",\"in") + Kind.OrderVariable +
            "\":" + (Entry.InOrder.has_value() ? (*Entry.InOrder ? "true" : "false") : "null");
  }
  // BootCurrent and BootNext hold Boot numbers, so other kinds do not get these members at all.
  if (Entry.Kind == 0) {
    Json += std::string(",\"current\":") + (List.BootCurrent == Entry.Number ? "true" : "false") +
            ",\"next\":" + (List.BootNext == Entry.Number ? "true" : "false");
  }
  if (Entry.Status == BootEntryStatus::Decoded) {
    Json += "," + LoadOptionJsonMembers(Entry.Option);
  } else if (Entry.Status == BootEntryStatus::Damaged) {
    Json += ",\"error\":" + JsonString(Entry.Error);
  }
  return Json + "}";
}

// The object is written piece by piece, and the commas depend on BootOrder coming first: it is
// written without one, and what follows brings its own. ReadBootEntries meets this by storing
// BootOrder in Orders even when the variable is absent.
void WriteBootEntriesJson(std::ostream& Out, const BootEntryList& List) {
  Out << "{";
  for (const OptionKind& Kind : OptionKinds) {
    if (const std::optional<std::vector<uint16_t>>* Order = List.OrderOf(Kind)) {
      std::string Key = Kind.OrderVariable;
      // Lowers the first letter only: "BootOrder" becomes "bootOrder".
      Key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Key[0])));
      Out << (Kind.Name == OptionKinds[0].Name ? "" : ",") << "\"" << Key
          << "\":" << NumbersJson(*Order);
    }
  }
  Out << ",\"bootCurrent\":" << OptionalNumberJson(List.BootCurrent)
      << ",\"bootNext\":" << OptionalNumberJson(List.BootNext)
      << ",\"timeout\":" << OptionalNumberJson(List.Timeout) << ",\"faults\":[";
  for (size_t Index = 0; Index < List.Faults.size(); ++Index) {
    Out << (Index == 0 ? "" : ",") << "{\"variable\":" << JsonString(List.Faults[Index].Variable)
        << ",\"error\":" << JsonString(List.Faults[Index].Error) << "}";
  }
  Out << "],\"entries\":[";
  for (size_t Index = 0; Index < List.Entries.size(); ++Index) {
    Out << (Index == 0 ? "\n" : ",\n") << BootEntryJson(List, List.Entries[Index]);
  }
  Out << "\n]}\n";
}

// Works from the file name alone, without a BootEntryList. The kind names all begin differently,
// so at most one of them matches and the loop needs no break.
std::string LoadOptionJson(const std::string& FileName, const LoadOption& Option) {
  std::optional<uint16_t> Number;
  std::string Name = "null";
  for (const OptionKind& Kind : OptionKinds) {
    if (const std::optional<uint16_t> Found = OptionNumber(FileName, Kind.Name)) {
      Number = Found;
      // The quotes are part of the value, so that the default stays a bare null in the JSON.
      Name = std::string("\"") + Kind.Name + NumberText(*Found) + "\"";
    }
  }
  return "{\"number\":" + OptionalNumberJson(Number) + ",\"name\":" + Name + ",\"status\":\"ok\"," +
         LoadOptionJsonMembers(Option) + "}";
}

}  // namespace devpath

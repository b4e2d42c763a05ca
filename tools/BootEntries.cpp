#include "tools/BootEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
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

constexpr std::string_view GlobalVariableGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr size_t AttributePrefixSize = 4;

std::string NumberText(uint16_t Number) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "%04X", Number);
  return Text;
}

// The variable's name, e.g. "BootOrder", when FileName is Name-GUID of the global GUID.
std::optional<std::string> GlobalVariableName(std::string_view FileName) {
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
  if (Count == 0 ? DataSize % 2 != 0 : DataSize != 2 * Count) {
    Result.Error = std::to_string(DataSize) + " bytes of data from byte 4, " +
                   (Count == 0 ? "not a whole number of 2-byte option numbers"
                               : "not one 2-byte option number");
    return Result;
  }
  for (size_t Offset = AttributePrefixSize; Offset < File.size(); Offset += 2) {
    Result.Value.push_back(static_cast<uint16_t>(File[Offset] | (File[Offset + 1] << 8)));
  }
  Result.Ok = true;
  return Result;
}

std::string OptionalNumberJson(const std::optional<uint16_t>& Number) {
  return Number.has_value() ? std::to_string(*Number) : "null";
}

std::string EntryJson(const BootEntryList& List, const BootEntry& Entry) {
  const char* Status = Entry.Status == BootEntryStatus::Decoded   ? "ok"
                       : Entry.Status == BootEntryStatus::Damaged ? "damaged"
                                                                  : "missing";
  std::string Json = "{\"number\":" + std::to_string(Entry.Number) + ",\"name\":\"Boot" +
                     NumberText(Entry.Number) + "\",\"status\":\"" + Status +
                     "\",\"inBootOrder\":" + (Entry.InBootOrder ? "true" : "false") +
                     ",\"current\":" + (List.BootCurrent == Entry.Number ? "true" : "false") +
                     ",\"next\":" + (List.BootNext == Entry.Number ? "true" : "false");
  if (Entry.Status == BootEntryStatus::Decoded) {
    Json += "," + LoadOptionJsonMembers(Entry.Option);
  } else if (Entry.Status == BootEntryStatus::Damaged) {
    Json += ",\"error\":" + JsonString(Entry.Error);
  }
  return Json + "}";
}

}  // namespace

Converted<std::vector<uint8_t>> ReadVariableFile(const std::string& Path, uint64_t Limit) {
  Converted<std::vector<uint8_t>> Result;
  const auto Fail = [&Result](std::string Error) {
    Result.Error = std::move(Error);
    return Result;
  };
  struct stat Status = {};
  if (stat(Path.c_str(), &Status) != 0) {
    return Fail(std::string("cannot read: ") + std::strerror(errno));
  }
  if (!S_ISREG(Status.st_mode)) {
    return Fail("is " + FileTypeName(Status.st_mode) + ", not a variable file");
  }
  if (static_cast<uint64_t>(Status.st_size) > Limit) {
    return Fail(std::to_string(Status.st_size) + " bytes, more than the " + std::to_string(Limit) +
                " a variable can hold");
  }
  // Non-blocking, so a file swapped for a FIFO since stat still cannot hang the open.
  const int File = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (File < 0) {
    return Fail(std::string("cannot read: ") + std::strerror(errno));
  }
  struct stat Opened = {};
  if (fstat(File, &Opened) != 0 || !S_ISREG(Opened.st_mode)) {
    close(File);
    return Fail("changed while it was read, not a variable file");
  }
  // Reads to the end rather than trusting st_size, and stops one byte past Limit.
  Result.Value.resize(static_cast<size_t>(Limit) + 1);
  size_t Filled = 0;
  while (Filled < Result.Value.size()) {
    const ssize_t Read = read(File, Result.Value.data() + Filled, Result.Value.size() - Filled);
    if (Read < 0 && errno == EINTR) {
      continue;
    }
    if (Read < 0) {
      const int Error = errno;
      close(File);
      return Fail(std::string("cannot read: ") + std::strerror(Error));
    }
    if (Read == 0) {
      break;
    }
    Filled += static_cast<size_t>(Read);
  }
  close(File);
  if (Filled > Limit) {
    return Fail("more than the " + std::to_string(Limit) + " bytes a variable can hold");
  }
  Result.Value.resize(Filled);
  Result.Value.shrink_to_fit();
  Result.Ok = true;
  return Result;
}

std::optional<uint16_t> BootOptionNumber(std::string_view FileName) {
  const std::optional<std::string> Name = GlobalVariableName(FileName);
  if (!Name.has_value() || Name->size() != 8 || Name->compare(0, 4, "Boot") != 0) {
    return std::nullopt;
  }
  uint16_t Number = 0;
  for (const char Digit : Name->substr(4)) {
    const bool Decimal = Digit >= '0' && Digit <= '9';
    if (!Decimal && !(Digit >= 'A' && Digit <= 'F')) {
      return std::nullopt;
    }
    Number = static_cast<uint16_t>((Number << 4) | (Decimal ? Digit - '0' : Digit - 'A' + 10));
  }
  return Number;
}

bool BootEntryList::AnyDamage() const {
  return !Faults.empty() || std::any_of(Entries.begin(), Entries.end(), [](const BootEntry& Entry) {
    return Entry.Status == BootEntryStatus::Damaged;
  });
}

Converted<BootEntryList> ReadBootEntries(const std::string& Folder) {
  Converted<BootEntryList> Result;
  BootEntryList& List = Result.Value;
  std::map<uint16_t, std::string> OptionFiles;  // by number; the first name when two match
  std::map<std::string, std::string> NumberFiles;
  std::error_code Code;
  std::filesystem::directory_iterator Iterator(Folder, Code);
  for (; !Code && Iterator != std::filesystem::directory_iterator(); Iterator.increment(Code)) {
    const std::string FileName = Iterator->path().filename().string();
    if (const std::optional<uint16_t> Number = BootOptionNumber(FileName)) {
      auto [Place, Added] = OptionFiles.emplace(*Number, Iterator->path().string());
      if (!Added && Iterator->path().string() < Place->second) {
        Place->second = Iterator->path().string();
      }
    } else if (const std::optional<std::string> Name = GlobalVariableName(FileName);
               Name == "BootOrder" || Name == "BootCurrent" || Name == "BootNext") {
      NumberFiles[*Name] = Iterator->path().string();
    }
  }
  if (Code) {
    Result.Error = "cannot list " + Folder + ": " + Code.message();
    if (Code == std::errc::no_such_file_or_directory && Folder == DefaultVariableFolder) {
      Result.Error += " (efivarfs is not mounted, or the machine did not start through UEFI)";
    }
    return Result;
  }

  const auto ReadNumbers = [&](const std::string& Name, size_t Count) {
    std::optional<std::vector<uint16_t>> Numbers;
    const auto File = NumberFiles.find(Name);
    if (File == NumberFiles.end()) {
      return Numbers;
    }
    const Converted<std::vector<uint8_t>> Bytes =
        ReadVariableFile(File->second, LargestVariableFile);
    if (!Bytes.Ok) {
      List.Faults.push_back({Name, Bytes.Error});
      return Numbers;
    }
    Converted<std::vector<uint16_t>> Decoded = DecodeOptionNumbers(Bytes.Value, Count);
    if (!Decoded.Ok) {
      List.Faults.push_back({Name, Decoded.Error});
      return Numbers;
    }
    Numbers = std::move(Decoded.Value);
    return Numbers;
  };
  List.BootOrder = ReadNumbers("BootOrder", 0);
  if (const auto Current = ReadNumbers("BootCurrent", 1)) {
    List.BootCurrent = Current->front();
  }
  if (const auto Next = ReadNumbers("BootNext", 1)) {
    List.BootNext = Next->front();
  }

  const auto AddEntry = [&](uint16_t Number, bool InBootOrder) {
    BootEntry Entry;
    Entry.Number = Number;
    Entry.InBootOrder = InBootOrder;
    const auto File = OptionFiles.find(Number);
    if (File == OptionFiles.end()) {
      Entry.Status = BootEntryStatus::Missing;
      List.Entries.push_back(std::move(Entry));
      return;
    }
    const Converted<std::vector<uint8_t>> Bytes =
        ReadVariableFile(File->second, LargestVariableFile);
    Converted<LoadOption> Option;
    if (Bytes.Ok) {
      Option = DecodeLoadOption(Bytes.Value, true);
    }
    Entry.Status = Bytes.Ok && Option.Ok ? BootEntryStatus::Decoded : BootEntryStatus::Damaged;
    Entry.Error = Bytes.Ok ? Option.Error : Bytes.Error;
    Entry.Option = std::move(Option.Value);
    List.Entries.push_back(std::move(Entry));
  };
  std::set<uint16_t> Listed;
  for (const uint16_t Number : List.BootOrder.value_or(std::vector<uint16_t>{})) {
    // A number listed twice is shown once, where the firmware first tries it.
    if (Listed.insert(Number).second) {
      AddEntry(Number, true);
    }
  }
  for (const auto& [Number, Path] : OptionFiles) {
    if (Listed.count(Number) == 0) {
      AddEntry(Number, false);
    }
  }
  Result.Ok = true;
  return Result;
}

void WriteBootEntries(std::ostream& Out, const BootEntryList& List, bool Verbose) {
  for (const BootVariableFault& Fault : List.Faults) {
    Out << Fault.Variable << " damaged: " << PrintableText(Fault.Error, false) << "\n";
  }
  if (Verbose) {
    std::string Order;
    for (const uint16_t Number : List.BootOrder.value_or(std::vector<uint16_t>{})) {
      Order += (Order.empty() ? "" : ",") + NumberText(Number);
    }
    Out << "BootOrder: " << (List.BootOrder.has_value() ? Order : "(none)") << "\n";
    Out << "BootCurrent: "
        << (List.BootCurrent.has_value() ? NumberText(*List.BootCurrent) : "(none)") << "\n";
    Out << "BootNext: " << (List.BootNext.has_value() ? NumberText(*List.BootNext) : "(none)")
        << "\n";
  }
  for (const BootEntry& Entry : List.Entries) {
    Out << "Boot" << NumberText(Entry.Number);
    if (Entry.Status == BootEntryStatus::Damaged) {
      Out << "  damaged: " << PrintableText(Entry.Error, false) << "\n";
      continue;
    }
    if (Entry.Status == BootEntryStatus::Missing) {
      Out << "  missing: in BootOrder, but there is no Boot" << NumberText(Entry.Number)
          << " variable\n";
      continue;
    }
    const LoadOption& Option = Entry.Option;
    Out << ((Option.Attributes & LoadOptionActive) != 0 ? "*" : " ");
    if (List.BootCurrent == Entry.Number) {
      Out << " [current]";
    }
    if (List.BootNext == Entry.Number) {
      Out << " [next]";
    }
    if (!Entry.InBootOrder) {
      Out << " [not in BootOrder]";
    }
    Out << " " << PrintableText(Utf8FromWide(Option.Description), true) << " ";
    std::string Paths;
    for (const DevicePathInstance& Instance : Option.DevicePaths) {
      Paths += (Paths.empty() ? "" : ",") + Instance.Text;
    }
    Out << (Option.DevicePaths.empty() ? "(no device path)" : PrintableText(Paths, false)) << "\n";
    if (Verbose) {
      WriteLoadOptionDetails(Out, Option, "    ", false);
    }
  }
}

void WriteBootEntriesJson(std::ostream& Out, const BootEntryList& List) {
  Out << "{\"bootOrder\":";
  if (List.BootOrder.has_value()) {
    Out << "[";
    for (size_t Index = 0; Index < List.BootOrder->size(); ++Index) {
      Out << (Index == 0 ? "" : ",") << (*List.BootOrder)[Index];
    }
    Out << "]";
  } else {
    Out << "null";
  }
  Out << ",\"bootCurrent\":" << OptionalNumberJson(List.BootCurrent)
      << ",\"bootNext\":" << OptionalNumberJson(List.BootNext) << ",\"faults\":[";
  for (size_t Index = 0; Index < List.Faults.size(); ++Index) {
    Out << (Index == 0 ? "" : ",") << "{\"variable\":" << JsonString(List.Faults[Index].Variable)
        << ",\"error\":" << JsonString(List.Faults[Index].Error) << "}";
  }
  Out << "],\"entries\":[";
  for (size_t Index = 0; Index < List.Entries.size(); ++Index) {
    Out << (Index == 0 ? "\n" : ",\n") << EntryJson(List, List.Entries[Index]);
  }
  Out << "\n]}\n";
}

std::string LoadOptionJson(std::optional<uint16_t> Number, const LoadOption& Option) {
  return "{\"number\":" + OptionalNumberJson(Number) + "," + LoadOptionJsonMembers(Option) + "}";
}

}  // namespace devpath

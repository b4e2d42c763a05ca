// devpath: UEFI device paths between their bytes and their text, and UEFI load options
// decoded. Exit status 0 on success, 1 for input that is not a valid path, text or load
// option (one line on standard error says what and where), 2 for a usage error.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/BootEntries.h"
#include "tools/DevicePathStrings.h"
#include "tools/LoadOption.h"
#include "tools/LoadOptionOutput.h"

namespace {

constexpr int Success = 0;
constexpr int BadInput = 1;
constexpr int UsageError = 2;

// Device paths and load options are small; a larger file is not one of them.
constexpr std::uintmax_t LargestInputFile = std::uintmax_t{16} << 20;

int Refuse(const std::string& Message) {
  std::cerr << "devpath: " << Message << "\n";
  return BadInput;
}

std::optional<std::vector<uint8_t>> ReadInput(const std::string& Path, std::string& Error) {
  std::vector<uint8_t> Bytes;
  if (Path == "-") {
    Bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return Bytes;
  }
  std::error_code Code;
  if (std::filesystem::is_directory(Path, Code)) {
    Error = Path + ": is a directory";
    return std::nullopt;
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::uintmax_t Size = std::filesystem::file_size(Path, Code);
  if (!Code && Size > LargestInputFile) {
    Error = Path + ": " + std::to_string(Size) + " bytes, more than any device path or load option";
    return std::nullopt;
  }
  Bytes.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
  if (File.bad()) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return Bytes;
}

// Hexadecimal digits of either case, blanks (spaces, tabs, line ends) anywhere between them.
std::optional<std::vector<uint8_t>> BytesFromHex(const std::vector<std::string>& Words,
                                                 std::string& Error) {
  std::string Digits;
  size_t Position = 0;
  for (const std::string& Word : Words) {
    for (const char Character : Word) {
      ++Position;
      if (std::isspace(static_cast<unsigned char>(Character)) != 0) {
        continue;
      }
      if (std::isxdigit(static_cast<unsigned char>(Character)) == 0) {
        Error = std::string("not a hexadecimal digit: '") + Character + "' at character " +
                std::to_string(Position) + " of the hex text";
        return std::nullopt;
      }
      Digits += Character;
    }
    ++Position;  // the blank between two arguments
  }
  if (Digits.size() % 2 != 0) {
    Error = "the hex text has an odd number of digits (" + std::to_string(Digits.size()) + ")";
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes;
  for (size_t Index = 0; Index < Digits.size(); Index += 2) {
    Bytes.push_back(static_cast<uint8_t>(std::stoi(Digits.substr(Index, 2), nullptr, 16)));
  }
  return Bytes;
}

// Writes beside the target and renames over it, so a failed write leaves no half file.
bool WriteFileWhole(const std::string& Path, const std::vector<uint8_t>& Bytes,
                    std::string& Error) {
  const std::string Temporary = Path + ".devpath-partial";
  {
    std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char*>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
    File.close();
    if (!File) {
      Error = "cannot write " + Path + ": " + std::strerror(errno);
      std::remove(Temporary.c_str());
      return false;
    }
  }
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) {
    Error = "cannot write " + Path + ": " + std::strerror(errno);
    std::remove(Temporary.c_str());
    return false;
  }
  return true;
}

struct ToTextOptions {
  bool DisplayOnly = false;
  bool Shortcuts = false;
  std::string File;
  std::vector<std::string> Hex;
};

int RunToText(const ToTextOptions& Options) {
  std::string Error;
  const std::optional<std::vector<uint8_t>> Bytes =
      Options.File.empty() ? BytesFromHex(Options.Hex, Error) : ReadInput(Options.File, Error);
  if (!Bytes.has_value()) {
    return Refuse(Error);
  }
  const devpath::Converted<std::string> Text =
      devpath::PathToText(*Bytes, Options.DisplayOnly, Options.Shortcuts);
  if (!Text.Ok) {
    return Refuse(Text.Error);
  }
  std::cout << Text.Value << "\n";
  return Success;
}

int RunFromText(const std::string& Text, const std::string& Out) {
  const devpath::Converted<std::vector<uint8_t>> Path = devpath::PathFromText(Text);
  if (!Path.Ok) {
    return Refuse(Path.Error);
  }
  if (Out.empty()) {
    std::cout << devpath::HexText(Path.Value) << "\n";
    return Success;
  }
  std::string Error;
  return WriteFileWhole(Out, Path.Value, Error) ? Success : Refuse(Error);
}

// A file named as efivarfs names variables carries the attribute prefix; any other file is
// read as a bare load option first, and with a prefix when that fails.
int RunLoadOption(const std::string& Path, bool Json) {
  std::string Error;
  const std::optional<std::vector<uint8_t>> Bytes = ReadInput(Path, Error);
  if (!Bytes.has_value()) {
    return Refuse(Error);
  }
  const std::string FileName = std::filesystem::path(Path).filename().string();
  const bool Efivarfs = devpath::IsEfivarfsName(FileName);
  devpath::Converted<devpath::LoadOption> Option = devpath::DecodeLoadOption(*Bytes, Efivarfs);
  if (!Option.Ok && !Efivarfs) {
    devpath::Converted<devpath::LoadOption> Prefixed = devpath::DecodeLoadOption(*Bytes, true);
    if (Prefixed.Ok) {
      Option = std::move(Prefixed);
    }
  }
  if (!Option.Ok) {
    return Refuse(Path + ": " + Option.Error);
  }
  if (Json) {
    std::cout << devpath::LoadOptionJson(devpath::BootOptionNumber(FileName), Option.Value) << "\n";
  } else {
    devpath::WriteLoadOptionDetails(std::cout, Option.Value, "", true);
  }
  return Success;
}

struct BootEntriesOptions {
  std::string Folder = devpath::DefaultVariableFolder;
  bool Verbose = false;
  bool Json = false;
};

// Every entry that can be read prints; the status says whether any could not.
int RunBootEntries(const BootEntriesOptions& Options) {
  const devpath::Converted<devpath::BootEntryList> List = devpath::ReadBootEntries(Options.Folder);
  if (!List.Ok) {
    return Refuse(List.Error);
  }
  if (Options.Json) {
    devpath::WriteBootEntriesJson(std::cout, List.Value);
  } else if (List.Value.Entries.empty() && List.Value.Faults.empty()) {
    std::cout << "no boot entries in " << Options.Folder << "\n";
  } else {
    devpath::WriteBootEntries(std::cout, List.Value, Options.Verbose);
  }
  return List.Value.AnyDamage() ? BadInput : Success;
}

constexpr const char* Description =
    "UEFI device paths between their bytes and their text, and UEFI load options decoded.\n"
    "Exit status: 0 on success; 1 when the input is not a valid device path, path text or\n"
    "load option (one line on standard error says what is wrong and where); 2 for a usage\n"
    "error.";

constexpr const char* Footer =
    "Examples:\n"
    "  devpath from-text 'PciRoot(0x0)/Pci(0x1F,0x2)'\n"
    "  devpath to-text 02010c00d041030a00000000 01010600021f 7fff0400\n"
    "  devpath load-option /sys/firmware/efi/efivars/Boot0001-8be4df61-93ca-11d2-aa0d-"
    "00e098032b8c\n"
    "A load-option FILE named as efivarfs names variables (Name-GUID) is read with its\n"
    "4-byte attribute prefix; any other file as a bare load option, or with the prefix when\n"
    "it does not decode bare. Nothing is ever written to a variable.\n"
    "  devpath boot-entries          (the machine's boot entries; boot-entries --help)";

constexpr const char* BootEntriesFooter =
    "Reads BootOrder, BootCurrent, BootNext and every Boot#### of the global-variable GUID\n"
    "8BE4DF61-93CA-11D2-AA0D-00E098032B8C from DIR. Reads only: never writes a variable.\n"
    "One line an entry, those in BootOrder first, then the others by number:\n"
    "  Boot0001* [current] \"Linux\" HD(1,GPT,...)/...\n"
    "Boot####, * when active, [current], [next], [not in BootOrder], the description in\n"
    "quotes and the device path (instances separated by ','). In descriptions and paths an\n"
    "ASCII control prints as \\xHH, a C1 or bidirectional control as \\uHHHH, a lone UTF-16\n"
    "surrogate as U+FFFD. A damaged\n"
    "entry prints one line saying why and where (byte offsets count from the file's start):\n"
    "  Boot0003  damaged: FilePathListLength 40 at byte 8 runs past the end (...)\n"
    "Exit status 1 when any entry or BootOrder, BootCurrent or BootNext was damaged or the\n"
    "folder cannot be listed, 0 otherwise, 2 for a usage error.\n"
    "--json keys. Top level: bootOrder (numbers, or null), bootCurrent, bootNext (a number\n"
    "or null), faults ([{variable, error}] for BootOrder, BootCurrent, BootNext), entries.\n"
    "Each entry: number, name (Boot####), status (ok, damaged or missing), inBootOrder,\n"
    "current, next; when damaged: error; when ok: variableAttributes (the 4-byte prefix),\n"
    "attributes {value, active, forceReconnect, hidden, category (boot, app or the bits in\n"
    "hex)}, description, devicePaths [{text, hex (the instance's nodes without the end node\n"
    "that closes it), partition (null, or {number, format, signatureType, signature, start,\n"
    "size} of its hard-drive node)}], optionalData (hex).";

int RunDevpath(int ArgumentCount, char** Arguments) {
  CLI::App App(Description, "devpath");
  App.footer(Footer);
  App.require_subcommand(0, 1);

  ToTextOptions ToText;
  CLI::App* ToTextCommand = App.add_subcommand(
      "to-text",
      "Print the text of the device path whose bytes are given in hex (blanks allowed, either "
      "case; the end node may be left out)");
  ToTextCommand->add_flag("--display-only", ToText.DisplayOnly,
                          "the shorter display form where a node has one");
  ToTextCommand->add_flag("--shortcuts", ToText.Shortcuts,
                          "allow shortcut forms (known vendor GUIDs by name)");
  CLI::Option* FileOption =
      ToTextCommand->add_option("--file", ToText.File, "read raw bytes from FILE (- for stdin)");
  CLI::Option* HexOption = ToTextCommand->add_option("HEX", ToText.Hex, "the path's bytes");
  FileOption->excludes(HexOption);
  HexOption->excludes(FileOption);

  std::string Text;
  std::string Out;
  CLI::App* FromTextCommand = App.add_subcommand(
      "from-text", "Print the bytes of a device path text, end node included, as lower-case hex");
  FromTextCommand->add_option("TEXT", Text, "the path text, e.g. PciRoot(0x0)/Pci(0x1F,0x2)")
      ->required();
  FromTextCommand->add_option("--out", Out, "write the raw bytes to FILE instead");

  std::string OptionFile;
  CLI::App* LoadOptionCommand = App.add_subcommand(
      "load-option",
      "Decode a UEFI load option: bare, or an efivarfs Boot#### file with its 4-byte attribute "
      "prefix. Prints the attributes, the description, each device-path instance and the "
      "optional data in hex");
  LoadOptionCommand->add_option("FILE", OptionFile, "the load option (- for stdin)")->required();
  bool OptionJson = false;
  LoadOptionCommand->add_flag("--json", OptionJson,
                              "one JSON object: number (from a Boot#### file name, else null) "
                              "and the keys of an ok entry of boot-entries --json");

  BootEntriesOptions Entries;
  CLI::App* BootEntriesCommand = App.add_subcommand(
      "boot-entries",
      "List the machine's boot entries from efivarfs (reads only, never writes a variable)");
  BootEntriesCommand->footer(BootEntriesFooter);
  BootEntriesCommand
      ->add_option("DIR", Entries.Folder, "the efivarfs folder, or a folder of its files")
      ->capture_default_str();
  CLI::Option* VerboseOption = BootEntriesCommand->add_flag(
      "--verbose", Entries.Verbose,
      "also BootOrder, BootCurrent and BootNext, and under each entry its attributes, each "
      "device path with its partition, and the optional data in hex");
  CLI::Option* JsonOption =
      BootEntriesCommand->add_flag("--json", Entries.Json, "one JSON object (keys below)");
  VerboseOption->excludes(JsonOption);

  try {
    App.parse(ArgumentCount, Arguments);
  } catch (const CLI::CallForHelp& Help) {
    return App.exit(Help);
  } catch (const CLI::ParseError& Error) {
    std::cerr << "devpath: " << Error.what() << "\n"
              << "Run 'devpath --help' for the commands and their options.\n";
    return UsageError;
  }
  if (!ToTextCommand->parsed() && !FromTextCommand->parsed() && !LoadOptionCommand->parsed() &&
      !BootEntriesCommand->parsed()) {
    std::cerr << "devpath: a command is required: to-text, from-text, load-option or "
                 "boot-entries\n"
              << "Run 'devpath --help' for the commands and their options.\n";
    return UsageError;
  }
  if (ToTextCommand->parsed()) {
    if (ToText.File.empty() && ToText.Hex.empty()) {
      std::cerr << "devpath: to-text needs the path's bytes in hex, or --file FILE\n";
      return UsageError;
    }
    return RunToText(ToText);
  }
  if (FromTextCommand->parsed()) {
    return RunFromText(Text, Out);
  }
  if (BootEntriesCommand->parsed()) {
    return RunBootEntries(Entries);
  }
  return RunLoadOption(OptionFile, OptionJson);
}

}  // namespace

// What no command path catches (memory running out, say) still ends in one line.
int main(int ArgumentCount, char** Arguments) {
  try {
    return RunDevpath(ArgumentCount, Arguments);
  } catch (const std::exception& Error) {
    std::cerr << "devpath: " << Error.what() << "\n";
  } catch (...) {
    std::cerr << "devpath: unexpected failure\n";
  }
  return BadInput;
}

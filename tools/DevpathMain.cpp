// devpath: UEFI device paths between their bytes and their text, and UEFI load options
// decoded. Exit status 0 on success, 1 for input that is not a valid path, text or load
// option, or output that could not be written (one line on standard error says what and
// where), 2 for a usage error.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/NumberReading.h"
#include "tools/BootEditCommand.h"
#include "tools/BootEntries.h"
#include "tools/DevicePathStrings.h"
#include "tools/InputFiles.h"
#include "tools/LoadOption.h"
#include "tools/LoadOptionOutput.h"
#include "tools/OutputFiles.h"
#include "tools/TerminalText.h"
#include "tools/TextReadback.h"

namespace {

// The command's exit statuses, as scripts see them. BadInput also covers output that could not be
// written and exceptions that reach main.
constexpr int Success = 0;
constexpr int BadInput = 1;
constexpr int UsageError = 2;

// A path's bytes, its hex or its text: far more than any real path (a load option's path
// list is under 64 KiB), room for texts of several MB.
constexpr size_t LargestPathInput = size_t{16} << 20;
// A load option is a variable's contents; boot-entries holds variable files to the same.
constexpr size_t LargestLoadOption = size_t{1} << 20;

// Every message passes through the one escaping rule: what it echoes (input text, file
// names) cannot reach the terminal raw.
int Refuse(const std::string& Message) {
  // The status is returned so that a caller can end with a single return statement. Callers that
  // still have caret lines to show ignore it and return BadInput themselves.
  std::cerr << "devpath: " << devpath::PrintableText(Message, false) << "\n";
  return BadInput;
}

// The caret lines under the input, on a terminal only: scripts and logs keep one line.
void ShowCaret(const std::string& Lines) {
  // Standard error is tested, not standard output, because the caret belongs to the message: with
  // the output piped away and messages still on the screen, it is shown.
  if (isatty(STDERR_FILENO) == 1) {
    std::cerr << Lines;
  }
}

// For a command line that cannot be carried out as given. It differs from Refuse in the pointer to
// the help and in the status, 2 instead of 1.
int UsageRefusal(const std::string& Message) {
  std::cerr << "devpath: " << devpath::PrintableText(Message, false) << "\n"
            << "Run 'devpath --help' for the commands and their options.\n";
  return UsageError;
}

// Copies byte for byte and decodes nothing. It serves both text read from a file, whose encoding
// is checked later, and raw path bytes on their way to standard output, zeros included.
std::string TextOf(const std::vector<uint8_t>& Bytes) { return {Bytes.begin(), Bytes.end()}; }

// The character position of Hex[Index], counting characters from 0: UTF-8 continuation bytes
// are no characters of their own.
size_t CharacterPosition(std::string_view Hex, size_t Index) {
  size_t Position = 0;
  // Counting starts at 1, so the character at index 0 has position 0. For the bytes C3 A9 30 67
  // and index 3, A9 adds nothing and 30 and 67 add one each, giving 2. Index must lie inside Hex.
  for (size_t At = 1; At <= Index; ++At) {
    Position += (static_cast<unsigned char>(Hex[At]) & 0xC0) == 0x80 ? 0 : 1;
  }
  return Position;
}

// Hexadecimal digits of either case, blanks (spaces, tabs, line ends) anywhere between them.
// Positions count characters of Hex from 0. One pass through the codec's digit table, each
// pair of digits stored as its byte once its second digit is read; positions are counted
// only for a refusal.
std::optional<std::vector<uint8_t>> BytesFromHex(std::string_view Hex, std::string& Error) {
  // Each byte takes two digits, so half the text's length is the most that can be stored, and the
  // writes through To need no check of their own. Blanks make the real count smaller, and the
  // resize at the end cuts off the rest.
  std::vector<uint8_t> Bytes(Hex.size() / 2);
  uint8_t* To = Bytes.data();
  size_t DigitCount = 0;
  size_t LastDigit = 0;
  UINTN High = 0;
  for (size_t Index = 0; Index < Hex.size(); ++Index) {
    const auto Character = static_cast<unsigned char>(Hex[Index]);
    const UINTN Digit = number_reading::HexDigitOrNone(Character);
    if (Digit == number_reading::NotHexDigit) {
      // The blanks of isspace in the C locale.
      if (Character == ' ' || (Character >= '\t' && Character <= '\r')) {
        continue;
      }
      // The message quotes the whole offending character, so a multi-byte one is not cut in half.
      // A byte that is not valid UTF-8 decodes to length 0 and is quoted as a single byte.
      const size_t Length = std::max<size_t>(devpath::DecodeUtf8At(Hex, Index).Length, 1);
      Error = "not a hexadecimal digit: '" + std::string(Hex.substr(Index, Length)) +
              "' at character " + std::to_string(CharacterPosition(Hex, Index)) +
              " of the hex text";
      return std::nullopt;
    }
    // The parity of the digit count, not of the index, tells a high digit from a low one. A blank
    // skipped above touches neither High nor the count, so "7 f" still gives the byte 7F.
    if (DigitCount++ % 2 == 0) {
      High = Digit;
    } else {
      *To++ = static_cast<uint8_t>(High << 4 | Digit);
    }
    // Remembered for the odd-count refusal, which points at the last digit and not at blanks that
    // may follow it.
    LastDigit = Index;
  }
  if (DigitCount % 2 != 0) {
    Error = "the hex text has an odd number of digits (" + std::to_string(DigitCount) +
            "): the last, at character " + std::to_string(CharacterPosition(Hex, LastDigit)) +
            ", has no pair";
    return std::nullopt;
  }
  Bytes.resize(static_cast<size_t>(To - Bytes.data()));
  return Bytes;
}

// Exact text into a pipe or a file, so it reads back; escaped on a terminal, so a control or
// a bidirectional override in a file-path or URI node cannot act on the screen.
struct ToTextOptions {
  // Raw and Escape are never both set, since RunDevpath makes their options exclude each other.
  // With neither, the choice falls to whether standard output is a terminal. An empty File means
  // the option was not given.
  bool DisplayOnly = false;
  bool Shortcuts = false;
  bool Raw = false;
  bool Escape = false;
  bool Strict = false;
  std::string File;
  std::vector<std::string> Hex;
};

// Hex is the hex text from the arguments, for the caret lines of a refusal.
std::optional<std::vector<uint8_t>> ToTextInput(const ToTextOptions& Options, std::string& Error,
                                                std::string& Hex) {
  // The three sources are tried in a fixed order: raw bytes from --file, hex text from standard
  // input, then hex from the arguments. Hex is filled in the last case alone and otherwise stays
  // as the caller passed it, which is empty.
  if (!Options.File.empty()) {
    devpath::Converted<std::vector<uint8_t>> Read =
        devpath::ReadWholeInput(Options.File, LargestPathInput, "a device path");
    Error = Read.Error;
    return Read.Ok ? std::optional(std::move(Read.Value)) : std::nullopt;
  }
  // A dash counts as standard input only when it stands alone. RunDevpath refuses it beside other
  // words before this is reached.
  if (Options.Hex.size() == 1 && Options.Hex[0] == "-") {
    const devpath::Converted<std::vector<uint8_t>> Read =
        devpath::ReadWholeInput("-", LargestPathInput, "a device path's hex text");
    Error = Read.Error;
    // This is a view into Read's own storage, so Read has to stay alive until BytesFromHex has
    // returned its separate vector.
    const std::string_view Text(reinterpret_cast<const char*>(Read.Value.data()),
                                Read.Value.size());
    // Error was set from the read above. After a read that succeeded, BytesFromHex replaces it if
    // the digits themselves are refused.
    return Read.Ok ? BytesFromHex(Text, Error) : std::nullopt;
  }
  // The words are joined by one blank each, and positions in messages count in this joined text:
  // for the words 0201 and zz, the first z is character 5. A byte may even be split across two
  // words, as blanks between digits are skipped.
  for (const std::string& Word : Options.Hex) {
    Hex += (Hex.empty() ? "" : " ") + Word;
  }
  return BytesFromHex(Hex, Error);
}

// Runs in stages that each may refuse: read the bytes, convert them, then check for loss when
// --strict is given. Out is filled only after all of them, so a refused path puts no partial text
// on standard output.
int RunToText(const ToTextOptions& Options, std::string& Out) {
  std::string Error;
  std::string Hex;
  const std::optional<std::vector<uint8_t>> Bytes = ToTextInput(Options, Error, Hex);
  if (!Bytes.has_value()) {
    Refuse(Error);
    ShowCaret(devpath::HexCaretLines(Hex, nullptr));
    return BadInput;
  }
  const devpath::Converted<std::string> Text =
      devpath::PathToText(*Bytes, Options.DisplayOnly, Options.Shortcuts);
  if (!Text.Ok) {
    // Only --file brings in raw bytes, which might be some other kind of file altogether, so only
    // then is the hint about their contents asked for.
    Refuse(Text.Error + (Options.File.empty() ? "" : devpath::NotADevicePathHint(*Bytes)));
    ShowCaret(devpath::HexCaretLines(Hex, &*Bytes));
    return BadInput;
  }
  // This comes after the conversion because a path can convert without fault and still print a
  // text that drops or blurs some of its bytes. The check is given the same two flags, since the
  // printed form depends on them.
  if (Options.Strict) {
    if (const std::optional<std::string> Loss =
            devpath::PrintedTextLoss(*Bytes, Options.DisplayOnly, Options.Shortcuts)) {
      return Refuse(*Loss);
    }
  }
  // --escape decides first, then --raw, and without either the kind of standard output does:
  // escaped on a terminal, exact in a pipe or a file.
  const bool Escaped = Options.Escape || (!Options.Raw && isatty(STDOUT_FILENO) == 1);
  // The line end is added after the escaping, so it stays a real line end and is not treated as a
  // control character of the text.
  Out = (Escaped ? devpath::PrintableText(Text.Value, false) : Text.Value) + "\n";
  return Success;
}

// For File and Out an empty string means the option was not given, which holds because NamedFile
// turns away an empty name. An empty Text has no such meaning, so RunDevpath looks at the option's
// count instead.
struct FromTextOptions {
  std::string Text;
  std::string File;
  std::string Out;
  bool Strict = false;
};

// The text from the argument, or from --file or standard input without its final line end.
std::optional<std::string> FromTextInput(const FromTextOptions& Options, std::string& Error) {
  // A TEXT argument is returned exactly as typed, a line end at its end included. The trimming
  // below applies only to text that was read from a file or standard input.
  if (Options.File.empty() && Options.Text != "-") {
    return Options.Text;
  }
  const devpath::Converted<std::vector<uint8_t>> Read = devpath::ReadWholeInput(
      Options.File.empty() ? "-" : Options.File, LargestPathInput, "a device path text");
  if (!Read.Ok) {
    Error = Read.Error;
    return std::nullopt;
  }
  std::string Text = TextOf(Read.Value);
  // At most one line end goes: "a\r\n" becomes "a", while "a\n\n" keeps its first line end. A
  // carriage return with no line feed after it is part of the text and stays.
  if (Text.ends_with('\n')) {
    Text.pop_back();
    if (Text.ends_with('\r')) {
      Text.pop_back();
    }
  }
  return Text;
}

// Reads the text, has it converted and compared with what was typed, then sends the bytes to one
// of three places. Hex and raw output go through Out and are written by main, while a named file
// is written here and leaves Out empty.
int RunFromText(const FromTextOptions& Options, std::string& Out) {
  std::string Error;
  const std::optional<std::string> Text = FromTextInput(Options, Error);
  if (!Text.has_value()) {
    return Refuse(Error);
  }
  const devpath::TypedTextResult Path = devpath::PathFromTypedText(*Text, Options.Strict);
  // Warnings are printed before the result is looked at, so those found on the way to a refusal
  // are still seen. On their own they leave the exit status at 0.
  for (const std::string& Warning : Path.Warnings) {
    std::cerr << "devpath: " << Warning << "\n";
  }
  if (!Path.Ok) {
    Refuse(Path.Error);
    ShowCaret(Path.Caret);
    return BadInput;
  }
  if (Options.Out.empty()) {
    Out = devpath::HexText(Path.Path) + "\n";
    return Success;
  }
  // Raw bytes, with no line end added: one more byte would no longer be the path.
  if (Options.Out == "-") {
    Out = TextOf(Path.Path);
    return Success;
  }
  // WriteWholeFile reports through its string: empty for success, otherwise the reason, which
  // becomes the refusal.
  const std::string Written = devpath::WriteWholeFile(Options.Out, Path.Path);
  return Written.empty() ? Success : Refuse(Written);
}

// How load-option reads its FILE: by its name, or as a flag says.
enum class OptionReading { ByName, Efivarfs, Bare };

// Whether the other reading of a file that did not decode gives a load option with a path,
// for a hint. A prefix must look like a boot variable's (non-volatile, boot-service and
// runtime access, no bit above the known ones), so that the first bytes of a damaged bare
// option are not offered as one.
std::string OtherReadingHint(const std::vector<uint8_t>& Bytes, bool TriedPrefix) {
  // TriedPrefix is the reading that failed, so its negation decodes the same bytes the other way.
  const devpath::Converted<devpath::LoadOption> Other =
      devpath::DecodeLoadOption(Bytes, !TriedPrefix);
  // Decoding alone is weak evidence, so a result without a first path that holds some bytes is not
  // offered.
  if (!Other.Ok || Other.Value.DevicePaths.empty() ||
      Other.Value.DevicePaths.front().Bytes.empty()) {
    return "";
  }
  if (TriedPrefix) {
    return "; read as a bare load option it decodes: devpath load-option --bare FILE";
  }
  const uint32_t Prefix = *Other.Value.VariableAttributes;
  // The low three bits must all be set and nothing may stand above bit 7: 0x07 and 0x27 pass, 0x03
  // lacks the runtime bit, and 0x107 has a bit too high.
  if ((Prefix & 0x7) != 0x7 || Prefix > 0xFF) {
    return "";
  }
  return "; read after a 4-byte attribute prefix, as efivarfs shows a variable, it decodes: "
         "devpath load-option --efivarfs FILE";
}

// One reading only, never a second try: a file named as efivarfs names variables carries the
// attribute prefix, any other file (and standard input) is a bare load option, unless a flag
// says which. A file that does not decode as that is damaged.
int RunLoadOption(const std::string& Path, OptionReading Reading, bool Json, std::string& Out) {
  const devpath::Converted<std::vector<uint8_t>> Bytes =
      devpath::ReadWholeInput(Path, LargestLoadOption, "a load option");
  if (!Bytes.Ok) {
    return Refuse(Bytes.Error);
  }
  // Only the last part of the path is matched against the efivarfs form, so a copied variable file
  // is recognised in whatever folder it lies. Standard input has no name and gets an empty one.
  const std::string FileName =
      Path == "-" ? std::string() : std::filesystem::path(Path).filename().string();
  // A flag settles the reading before the name is looked at. With --bare both halves are false,
  // even for a file named as a variable.
  const bool Prefixed = Reading == OptionReading::Efivarfs ||
                        (Reading == OptionReading::ByName && devpath::IsEfivarfsName(FileName));
  const devpath::Converted<devpath::LoadOption> Option =
      devpath::DecodeLoadOption(Bytes.Value, Prefixed);
  if (!Option.Ok) {
    // The hint drawn from the file's name and contents comes first. Only when there is none are
    // the bytes decoded the other way, and that result goes no further than the message: the
    // command still ends with status 1.
    std::string Hint = devpath::NotALoadOptionHint(FileName, Bytes.Value);
    if (Hint.empty()) {
      Hint = OtherReadingHint(Bytes.Value, Prefixed);
    }
    return Refuse(devpath::InputName(Path) + ": " + Option.Error + Hint);
  }
  // Both forms are gathered in a string stream and handed over through Out, so that main writes
  // standard output in one place and sees a failed write.
  std::ostringstream Text;
  if (Json) {
    Text << devpath::LoadOptionJson(FileName, Option.Value) << "\n";
  } else {
    devpath::WriteLoadOptionDetails(Text, Option.Value, "", true);
  }
  Out = Text.str();
  return Success;
}

// One set of options serves both listing and changing. An empty Entry means the whole list, and
// Edit is looked at first: if it asks for a change, the listing fields are not used.
struct BootEntriesOptions {
  std::string Folder = devpath::DefaultVariableFolder;
  bool Verbose = false;
  bool Json = false;
  bool AllKinds = false;
  std::string Entry;
  devpath::BootEditOptions Edit;
};

// Every entry that can be read prints; the status says whether any could not.
int RunBootEntries(const BootEntriesOptions& Options, std::string& Out) {
  // A change takes over the whole run. Its messages are printed as they come and its status is
  // passed on unaltered, so 0, 1 and 2 keep the meaning RunBootEdit gives them.
  if (devpath::AsksForChange(Options.Edit)) {
    const devpath::BootEditOutcome Edited = devpath::RunBootEditOn(Options.Folder, Options.Edit);
    std::cerr << Edited.Err;
    Out = Edited.Out;
    return Edited.Status;
  }
  // A bare number such as 0003 has four characters and needs no more than the default kinds.
  // Anything longer is a whole name such as Driver0001, which would not be found unless the other
  // kinds were read too, so it works without --all.
  const devpath::Converted<devpath::BootEntryList> List =
      devpath::ReadBootEntries(Options.Folder, Options.AllKinds || Options.Entry.size() > 4);
  if (!List.Ok) {
    return Refuse(List.Error);
  }
  std::ostringstream Text;
  if (!Options.Entry.empty()) {
    const devpath::BootEntry* Entry = devpath::FindBootEntry(List.Value, Options.Entry);
    if (Entry == nullptr) {
      return Refuse("no entry " + Options.Entry + " in " + Options.Folder);
    }
    if (Options.Json) {
      Text << devpath::BootEntryJson(List.Value, *Entry) << "\n";
    } else {
      devpath::WriteBootEntry(Text, List.Value, *Entry, Options.Verbose);
    }
    Out = Text.str();
    // The status speaks for this entry alone: damage in some other entry does not make --entry
    // fail. A damaged or missing entry is still printed, and the status then tells a script that
    // it did not decode.
    return Entry->Status == devpath::BootEntryStatus::Decoded ? Success : BadInput;
  }
  if (Options.Json) {
    // JSON is tested before emptiness, so a folder without entries still gives a script a JSON
    // object and not the sentence below.
    devpath::WriteBootEntriesJson(Text, List.Value);
  } else if (List.Value.Entries.empty() && List.Value.Faults.empty()) {
    // Said only when there are no faults either. An empty list with a fault, such as an unreadable
    // order variable, goes to the full listing, where the fault can be shown.
    Text << "no boot entries in " << devpath::PrintableText(Options.Folder, false) << "\n";
  } else {
    devpath::WriteBootEntries(Text, List.Value, Options.Verbose);
  }
  Out = Text.str();
  // The list has already been put in Out, so damage changes the status but does not hold back the
  // entries that could be read.
  return List.Value.AnyDamage() ? BadInput : Success;
}

constexpr const char* Description =
    "UEFI device paths between their bytes and their text, and UEFI load options decoded.\n"
    "Exit status: 0 on success; 1 when the input is not a valid device path, path text or\n"
    "load option, or the output cannot be written (one line on standard error says what is\n"
    "wrong and where); 2 for a usage error.";

// The 16 MiB and 1 MiB here repeat LargestPathInput and LargestLoadOption by hand, so a change to
// either constant has to be made in this text as well.
constexpr const char* Footer =
    "Examples:\n"
    "  devpath from-text 'PciRoot(0x0)/Pci(0x1F,0x2)'\n"
    "  devpath to-text 02010c00d041030a00000000 01010600021f 7fff0400\n"
    "  devpath load-option /sys/firmware/efi/efivars/Boot0001-8be4df61-93ca-11d2-aa0d-"
    "00e098032b8c\n"
    "  devpath boot-entries          (the machine's boot entries; boot-entries --help)\n"
    "Input: - stands for standard input wherever a FILE or the text is read. A named FILE\n"
    "must be a regular file. A path's bytes, hex or text may hold up to 16 MiB, a load option\n"
    "1 MiB (the most a variable holds); past that the input is refused unread.\n"
    "Messages escape what they echo: an ASCII control as \\xHH, a C1 or bidirectional\n"
    "control as \\uHHHH, a byte that is not UTF-8 as \\xHH.\n"
    "The manual: docs/devpath.md.";

// Puts into words what BytesFromHex, ToTextInput and RunToText do, such as positions from 0, the
// lone dash and the terminal rule. Nothing ties the two together, so they have to be changed as a
// pair.
constexpr const char* ToTextFooter =
    "Positions in messages count from 0: characters of the hex text, bytes of the path; on\n"
    "a terminal a caret line under the hex text shows the place.\n"
    "HEX - reads the hex text from standard input; --file FILE reads raw bytes (- for\n"
    "standard input). The text is printed exactly into a pipe or a file, so it reads back\n"
    "with from-text; on a terminal an ASCII control prints as \\xHH, a C1 or bidirectional\n"
    "control as \\uHHHH. --raw prints exact text on a terminal too, --escape escapes into a\n"
    "pipe too.\n"
    "Every node prints in a form that reads back to its bytes where its text allows one (a\n"
    "file name holding ( ) , or / as File(...), say). --strict refuses, naming the node, a\n"
    "path whose text would not read back: a file name whose parentheses do not pair up, a\n"
    "node whose text drops some of its bytes, an end node with data, bytes after the end.";

// The rule about one line end is FromTextInput's, and it covers the file and standard input but
// not a TEXT argument.
constexpr const char* FromTextFooter =
    "The text comes from TEXT, from --file FILE, or from standard input with TEXT - (so a\n"
    "file-path node named - is read from a file or standard input). One line end at the end\n"
    "of a file or of standard input is not part of the text.\n"
    "Positions in messages count from 0: characters of a text, bytes of a path; on a\n"
    "terminal a caret line under the text shows the place.\n"
    "Each node is printed again and compared with the node as typed, argument by argument:\n"
    "blanks around an argument, number bases and leading zeros (31 = 0x1F = 0x01f), the case\n"
    "of hex digits in GUIDs, MACs and hex data, IPv4 octets by value, IPv6 addresses as\n"
    "bytes, and arguments left out at the end that print their default do not count;\n"
    "keywords, file paths and names compare exactly. A node that differs is a warning, an\n"
    "error with --strict. File(\\EFI\\...) is read as the file path \\EFI\\...\n"
    "--out FILE writes the raw bytes to a new file or over a regular file (which keeps its\n"
    "mode), through a file beside it renamed over it, so it is never half-written; a\n"
    "symbolic link, directory, FIFO or device is refused. --out - writes them to standard\n"
    "output.";

// The reading rule stated here is carried out by RunLoadOption, with the flags turned into an
// OptionReading in RunDevpath.
constexpr const char* LoadOptionFooter =
    "A FILE named as efivarfs names variables (Name-GUID) is read with its 4-byte attribute\n"
    "prefix; any other file, and standard input (-), as a bare load option. --efivarfs or\n"
    "--bare chooses the reading whatever the name. A file that does not decode as read is\n"
    "damaged (exit status 1); it is never read a second way.\n"
    "FilePathList may pack several device paths, each closed by its end node: each prints,\n"
    "numbered on from the instances of the first (the one firmware boots), with its list\n"
    "entry; bytes of the list after the last whole device path print in hex with their\n"
    "offset. Nothing is ever written to a variable.";

// The backup folder is spelled out here and also held in DefaultBackupFolder, and the exit
// statuses are those RunBootEntries returns. Scripts may rely on the JSON keys listed, so the
// writers of the JSON and this list have to agree.
constexpr const char* BootEntriesFooter =
    "Reads BootOrder, BootCurrent, BootNext, Timeout and every Boot#### of the global-variable\n"
    "GUID 8BE4DF61-93CA-11D2-AA0D-00E098032B8C from DIR; with --all also DriverOrder,\n"
    "SysPrepOrder, Driver####, SysPrep#### and PlatformRecovery####. The listing starts with\n"
    "BootCurrent, BootNext, Timeout and BootOrder (a BootCurrent or BootNext naming no\n"
    "variable is flagged; Timeout 65535 is \"wait indefinitely\"), then one line an entry,\n"
    "those in the order variable first, then the others by number\n"
    "(platform-recovery entries, which have none, by number):\n"
    "  Boot0001* [current] \"Linux\" HD(1,GPT,...)/...\n"
    "Boot####, * when active, [current], [next], [not in BootOrder], the description in\n"
    "quotes and the device path (instances separated by ','). In descriptions and paths an\n"
    "ASCII control prints as \\xHH, a C1 or bidirectional control as \\uHHHH, a lone UTF-16\n"
    "surrogate as U+FFFD. A damaged variable says so. --verbose adds, under each entry,\n"
    "the variable attributes by name, the option attributes, each device\n"
    "path with its partition, and the optional data in hex (and as text when it is printable\n"
    "UCS-2, as a boot loader's command line is). --entry 0003 prints Boot0003 alone.\n"
    "A damaged entry prints one line saying why and where; every byte offset, a device\n"
    "path's nodes included, counts from 0 at the file's start:\n"
    "  Boot0003  damaged: FilePathListLength 40 at byte 8 runs past the end (...)\n"
    "Exit status 1 when any entry or variable read was damaged, the --entry is damaged,\n"
    "missing or absent, or the folder cannot be listed; 0 otherwise; 2 for a usage error.\n"
    "--json keys. Top level: bootOrder (numbers, or null when absent or damaged), with --all\n"
    "driverOrder and sysPrepOrder, bootCurrent, bootNext, timeout (a number or null), faults\n"
    "([{variable, error}] for the variables), entries. Each entry: number, name (Boot####),\n"
    "kind (Boot, Driver, SysPrep, PlatformRecovery), status (ok, damaged or missing),\n"
    "inBootOrder / inDriverOrder / inSysPrepOrder (null when that variable is damaged),\n"
    "current, next (boot entries); when damaged: error; when ok: variableAttributes (the\n"
    "4-byte prefix), attributes {value, active, forceReconnect, hidden, category (boot, app or\n"
    "the bits in hex)}, description, devicePaths [{text, hex (the instance's nodes without\n"
    "the end node that closes it), partition (null, or {number, format, signatureType,\n"
    "signature, start, size} of its hard-drive node; format and signatureType MBR, GPT, none\n"
    "or hex), list (the device path of FilePathList it belongs to, from 0)}], pathListTail\n"
    "(hex: bytes of the list after its last whole device path), optionalData (hex),\n"
    "optionalDataText (a string, or null).\n"
    "Changes, one at a time: --create, --delete, --order, --next/--no-next,\n"
    "--timeout/--no-timeout, --activate/--deactivate, --restore. A path is read back through\n"
    "the codec before it is written (a node that does not read back as typed is refused);\n"
    "--disk reads the disk's GPT (CRC32s checked, the backup header when the primary fails)\n"
    "or MBR. A new entry is written before the order that names it, an entry removed after\n"
    "the order that named it, so an interruption never leaves the order naming a missing\n"
    "entry; a step that fails takes back the steps before it (exit 1, one line). On efivarfs\n"
    "--create and --delete always keep a backup in /var/backups/devpath (or --backup FILE);\n"
    "--restore FILE puts it back. --dry-run prints each variable it would write and writes\n"
    "nothing.";

// An empty FILE would read as no option given: the path text would be empty, the bytes
// would go to standard output.
CLI::Validator NamedFile() {
  // A CLI11 validator returns an empty string to accept a value and the error text to refuse it.
  // The refusal is thrown while parsing, so it reaches the user as a usage error. The second,
  // empty string is the description, which leaves the help text without an extra note.
  return {[](const std::string& Name) {
            return Name.empty() ? std::string("an empty file name names no file") : std::string();
          },
          ""};
}

// An empty --entry would read as none given and list every entry.
CLI::Validator NamedEntry() {
  // RunBootEntries takes an empty Entry to mean the full list, so the mistake has to be caught
  // here, where a value that was given can still be told from none.
  return {[](const std::string& Name) {
            return Name.empty() ? std::string("an empty name names no entry") : std::string();
          },
          ""};
}

// The names of App's commands, for the message about one it does not have.
std::vector<std::string> CommandNames(CLI::App& App) {
  std::vector<std::string> Names;
  // Called without a filter, get_subcommands gives only the commands that were parsed. A filter
  // that accepts everything gives all that were added, which is what is needed before parsing.
  for (const CLI::App* Command : App.get_subcommands([](CLI::App*) { return true; })) {
    Names.push_back(Command->get_name());
  }
  return Names;
}

// Joins the names for a message, in the form "to-text, from-text, load-option, boot-entries". It
// is built from App itself, so a newly added command appears without a change here.
std::string CommandList(CLI::App& App) {
  std::string List;
  for (const std::string& Name : CommandNames(App)) {
    List += (List.empty() ? "" : ", ") + Name;
  }
  return List;
}

// Declares the commands, parses the arguments and runs the one command chosen. CLI11 keeps
// references to the option variables and fills them in parse, so they are locals of this function
// and live as long as App. The text for standard output is left in Out, and the exit status is
// returned.
int RunDevpath(int ArgumentCount, char** Arguments, std::string& Out) {
  CLI::App App(Description, "devpath");
  // Zero commands are allowed so that parsing succeeds without one and the last line of this
  // function can answer with the list of commands.
  App.require_subcommand(0, 1);
  // The two strings are joined by the compiler, so DEVPATH_VERSION must be defined as a string
  // literal when this is built.
  App.set_version_flag("--version", "devpath " DEVPATH_VERSION);

  ToTextOptions ToText;
  CLI::App* ToTextCommand = App.add_subcommand(
      "to-text",
      "Print the text of the device path whose bytes are given in hex (blanks allowed, either "
      "case; the end node may be left out)");
  ToTextCommand->footer(ToTextFooter);
  ToTextCommand->add_flag("--display-only", ToText.DisplayOnly,
                          "the shorter display form where a node has one");
  ToTextCommand->add_flag("--shortcuts", ToText.Shortcuts,
                          "allow shortcut forms (known vendor GUIDs by name)");
  CLI::Option* RawOption =
      ToTextCommand->add_flag("--raw", ToText.Raw, "exact text even on a terminal");
  CLI::Option* EscapeOption = ToTextCommand->add_flag(
      "--escape", ToText.Escape, "controls escaped even into a pipe or a file");
  RawOption->excludes(EscapeOption);
  ToTextCommand->add_flag("--strict", ToText.Strict,
                          "refuse a path whose text would not read back to the same bytes, "
                          "naming the node");
  CLI::Option* FileOption =
      ToTextCommand
          ->add_option("--file", ToText.File, "read raw bytes from FILE (- for standard input)")
          ->type_name("FILE")
          ->check(NamedFile());
  // Being bound to a vector, HEX takes several words, so a path can be typed with blanks and no
  // quotes. The empty type name keeps a type label out of the help.
  CLI::Option* HexOption =
      ToTextCommand->add_option("HEX", ToText.Hex, "the path's bytes (- for standard input)")
          ->type_name("");
  FileOption->excludes(HexOption);

  FromTextOptions FromText;
  CLI::App* FromTextCommand = App.add_subcommand(
      "from-text", "Print the bytes of a device path text, end node included, as lower-case hex");
  FromTextCommand->footer(FromTextFooter);
  // TEXT has no check for emptiness, unlike the file options: an empty text is passed on for the
  // codec to judge.
  CLI::Option* TextOption =
      FromTextCommand
          ->add_option("TEXT", FromText.Text,
                       "the path text, e.g. PciRoot(0x0)/Pci(0x1F,0x2) (- for standard input)")
          ->type_name("");
  CLI::Option* TextFileOption =
      FromTextCommand
          ->add_option("--file", FromText.File, "read the text from FILE (- for standard input)")
          ->type_name("FILE")
          ->check(NamedFile());
  TextFileOption->excludes(TextOption);
  FromTextCommand
      ->add_option("--out", FromText.Out,
                   "write the raw bytes to FILE instead (- for standard output)")
      ->type_name("FILE")
      ->check(NamedFile());
  FromTextCommand->add_flag("--strict", FromText.Strict,
                            "refuse a node that does not read back as typed (default: a warning)");

  std::string OptionFile;
  CLI::App* LoadOptionCommand = App.add_subcommand(
      "load-option",
      "Decode a UEFI load option: bare, or an efivarfs Boot#### file with its 4-byte attribute "
      "prefix. Prints the attributes, the description, each device-path instance and the "
      "optional data in hex");
  LoadOptionCommand->footer(LoadOptionFooter);
  LoadOptionCommand->add_option("FILE", OptionFile, "the load option (- for standard input)")
      ->type_name("")
      ->required();
  bool OptionEfivarfs = false;
  bool OptionBare = false;
  CLI::Option* EfivarfsOption = LoadOptionCommand->add_flag(
      "--efivarfs", OptionEfivarfs,
      "read FILE with the 4-byte attribute prefix of an efivarfs file, whatever its name");
  CLI::Option* BareOption = LoadOptionCommand->add_flag(
      "--bare", OptionBare, "read FILE as a bare load option, whatever its name");
  // Because the two exclude each other, at most one of the flags is set when they are turned into
  // a single OptionReading below.
  EfivarfsOption->excludes(BareOption);
  bool OptionJson = false;
  LoadOptionCommand->add_flag("--json", OptionJson,
                              "one JSON object: number and name (from a Boot#### file name, "
                              "else null), status ok, and the keys of an ok entry of "
                              "boot-entries --json but its order flags (inBootOrder, current, "
                              "next: one file says nothing of the order variables)");

  BootEntriesOptions Entries;
  CLI::App* BootEntriesCommand = App.add_subcommand(
      "boot-entries",
      "List the machine's boot entries from efivarfs, or change them (--create, --delete, "
      "--order, --next, --timeout, --activate, --deactivate, --restore)");
  BootEntriesCommand->footer(BootEntriesFooter);
  // DIR may be left out. Its default is already in Entries.Folder, and capture_default_str has the
  // help show it.
  BootEntriesCommand
      ->add_option("DIR", Entries.Folder, "the efivarfs folder, or a folder of its files")
      ->type_name("")
      ->capture_default_str();
  CLI::Option* VerboseOption = BootEntriesCommand->add_flag(
      "--verbose", Entries.Verbose,
      "under each entry its attributes, each device path with its partition, and the optional "
      "data");
  CLI::Option* JsonOption =
      BootEntriesCommand->add_flag("--json", Entries.Json, "one JSON object (keys below)");
  BootEntriesCommand->add_flag("--all", Entries.AllKinds,
                               "also Driver####, SysPrep#### and PlatformRecovery#### entries, "
                               "with DriverOrder and SysPrepOrder");
  BootEntriesCommand
      ->add_option("--entry", Entries.Entry,
                   "only this entry: 0003 for Boot0003, or a whole name such as Driver0001")
      ->type_name("NAME")
      ->check(NamedEntry());
  VerboseOption->excludes(JsonOption);
  // The options for changes belong to this same command and fill Entries.Edit, by which
  // RunBootEntries later decides between listing and changing.
  devpath::AddBootEditOptions(*BootEntriesCommand, Entries.Edit);
  // After the commands: they would take it over as their own footer.
  App.footer(Footer);

  // The list is taken once all commands have been added. An earlier call would leave some out, and
  // those would then be refused as unknown below.
  const std::vector<std::string> Commands = CommandNames(App);
  // Checked before parsing so that the message can name the commands there are. An argument that
  // starts with a dash is left to the parser, which knows --help and --version. An empty first
  // argument does not start with one, so it is reported as an unknown command.
  if (ArgumentCount > 1 && Arguments[1][0] != '-' &&
      std::find(Commands.begin(), Commands.end(), Arguments[1]) == Commands.end()) {
    return UsageRefusal("unknown command \"" + std::string(Arguments[1]) + "\"; the commands are " +
                        CommandList(App));
  }
  try {
    App.parse(ArgumentCount, Arguments);
  } catch (const CLI::ParseError& Error) {
    // CLI11 reports help and version by throwing too, with exit code 0. Their text is caught in a
    // stream and passed on through Out, so a failed write of it is noticed like any other.
    if (Error.get_exit_code() == 0) {  // --help or --version
      std::ostringstream Help;
      App.exit(Error, Help, std::cerr);
      Out = Help.str();
      return Success;
    }
    return UsageRefusal(Error.what());
  }
  if (ToTextCommand->parsed()) {
    // With neither source given, ToTextInput would go on to read an empty hex text, so the
    // omission is caught here as a usage error.
    if (ToText.File.empty() && ToText.Hex.empty()) {
      return UsageRefusal("to-text needs the path's bytes in hex, - or --file FILE");
    }
    // Among several words a dash would be joined into the hex text and refused as a bad digit,
    // which would hide the real mistake.
    if (ToText.Hex.size() > 1 &&
        std::find(ToText.Hex.begin(), ToText.Hex.end(), "-") != ToText.Hex.end()) {
      return UsageRefusal("to-text takes - (hex from standard input) alone, without other HEX");
    }
    return RunToText(ToText, Out);
  }
  if (FromTextCommand->parsed()) {
    // The count tells whether an option was given at all. Testing for an empty string would also
    // refuse a TEXT that was given and happens to be empty.
    if (TextOption->count() == 0 && TextFileOption->count() == 0) {
      return UsageRefusal("from-text needs the path text, - or --file FILE");
    }
    return RunFromText(FromText, Out);
  }
  if (LoadOptionCommand->parsed()) {
    const OptionReading Reading = OptionEfivarfs ? OptionReading::Efivarfs
                                  : OptionBare   ? OptionReading::Bare
                                                 : OptionReading::ByName;
    return RunLoadOption(OptionFile, Reading, OptionJson, Out);
  }
  if (BootEntriesCommand->parsed()) {
    // The last argument says whether a listing option was used, so that the check can weigh it
    // against a requested change. It runs for plain listings as well, and an empty answer means
    // the command line may proceed.
    const std::string Problem = devpath::BootEditUsageProblem(
        *BootEntriesCommand, Entries.Edit,
        Entries.Verbose || Entries.Json || BootEntriesCommand->get_option("--entry")->count() != 0);
    if (!Problem.empty()) {
      return UsageRefusal(Problem);
    }
    return RunBootEntries(Entries, Out);
  }
  // Reached when parsing succeeded without a command, as when devpath is run with no arguments.
  return UsageRefusal("a command is required: " + CommandList(App));
}

}  // namespace

// Output is gathered and written at the end, so a failed write of standard output (a full
// disk, a closed pipe) is seen and reported. What no command path catches (memory running
// out, say) still ends in one line.
int main(int ArgumentCount, char** Arguments) {
  try {
    std::string Out;
    const int Status = RunDevpath(ArgumentCount, Arguments, Out);
    // Written whatever the status is, because a listing with damaged entries has both output to
    // show and status 1.
    const std::string Written = devpath::WriteStandardOutput(Out);
    // A failed write replaces the command's own status with 1, so a run that otherwise succeeded
    // does not report success for output nobody received.
    return Written.empty() ? Status : Refuse(Written);
  } catch (const std::bad_alloc&) {
    // A fixed text, with no string put together for it, as building one could itself need memory
    // that is not there.
    std::cerr << "devpath: out of memory\n";
  } catch (const std::exception& Error) {
    std::cerr << "devpath: " << devpath::PrintableText(Error.what(), false) << "\n";
  } catch (...) {
    std::cerr << "devpath: unexpected failure\n";
  }
  // The three handlers above end here, so an exception gives the same status as refused input.
  return BadInput;
}

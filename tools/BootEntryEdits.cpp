/*
 * Turns one requested change to the firmware's boot variables into a list of steps and carries it
 * out as a unit. RunBootEdit picks a single planner from the options; the planner reads the
 * present values from the VariableStore, checks the request and builds Step records that pair the
 * old value with the new one. Planners write nothing themselves: they hand their steps to Apply,
 * which drops those without effect, sorts them, checks sizes, prints a dry run or saves a backup,
 * and then writes. If a write fails, the old values in the steps are used to take back the earlier
 * ones. PlanRestore reads the text that BackupText produces, so the two have to agree on the
 * format.
 */
#include "tools/BootEntryEdits.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "tools/BootEntries.h"
#include "tools/InputFiles.h"
#include "tools/LoadOption.h"
#include "tools/LoadOptionOutput.h"
#include "tools/OutputFiles.h"
#include "tools/PartitionTable.h"
#include "tools/TerminalText.h"
#include "tools/TextReadback.h"

namespace devpath {

namespace {

constexpr int Refused = 1;
constexpr int Usage = 2;
// Bounds only the read of the optional data file, at 1 MiB; the finished variable still has to
// pass the LargestVariableFile check in Apply.
constexpr size_t LargestOptionalData = size_t{1} << 20;
constexpr size_t LargestBackup = size_t{16} << 20;
// The all-ones Timeout value, which Describe prints as words because it is not a count of 65535
// seconds.
constexpr uint16_t WaitIndefinitely = 0xFFFF;
// Type and subtype of a file path node; PlanCreate compares the node after the partition's node
// with this pair.
constexpr uint8_t MediaPathType = 0x04;
constexpr uint8_t FilePathSubType = 0x04;
// PlanRestore compares the first line of a backup with this text exactly, so changing one
// character makes backups already written unreadable.
constexpr const char* BackupHeader =
    "# devpath boot variable backup; put it back with devpath boot-entries [DIR] --restore FILE";

// Upper-case digits padded to four, the way option variables are named: 10 gives 000A, so Boot
// plus this text is the variable's name. A 16-bit number needs at most four digits, which leaves
// room in the buffer for the terminator.
std::string NumberText(uint16_t Number) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "%04X", Number);
  return Text;
}

// Four hexadecimal digits, either case: how an option number is given.
std::optional<uint16_t> ParseOptionNumber(std::string_view Text) {
  // Exactly four digits also means that the shifts below cannot push a digit out of the 16-bit
  // result.
  if (Text.size() != 4) {
    return std::nullopt;
  }
  uint16_t Number = 0;
  for (const char Digit : Text) {
    const int Value = std::isdigit(static_cast<unsigned char>(Digit)) != 0 ? Digit - '0'
                      : Digit >= 'a' && Digit <= 'f'                       ? Digit - 'a' + 10
                      : Digit >= 'A' && Digit <= 'F'                       ? Digit - 'A' + 10
                                                                           : -1;
    if (Value < 0) {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up four bits: 1a2B goes through 0x1, 0x1A and 0x1A2 to
    // 0x1A2B.
    Number = static_cast<uint16_t>((Number << 4) | Value);
  }
  return Number;
}

// Lays the numbers out as the variables store them, 16 bits each with the low byte first: 0001 and
// 001A become 01 00 1A 00. Besides the orders, this encodes BootNext and Timeout, which are a
// single such number.
std::vector<uint8_t> NumbersData(const std::vector<uint16_t>& Numbers) {
  std::vector<uint8_t> Data;
  for (const uint16_t Number : Numbers) {
    Data.push_back(static_cast<uint8_t>(Number));
    Data.push_back(static_cast<uint8_t>(Number >> 8));
  }
  return Data;
}

// The reverse of NumbersData. A trailing odd byte is dropped without notice, so the callers check
// the size before they rely on the result.
std::vector<uint16_t> DataNumbers(const std::vector<uint8_t>& Data) {
  std::vector<uint16_t> Numbers;
  for (size_t Offset = 0; Offset + 1 < Data.size(); Offset += 2) {
    Numbers.push_back(static_cast<uint16_t>(Data[Offset] | (Data[Offset + 1] << 8)));
  }
  return Numbers;
}

std::string NumbersText(const std::vector<uint16_t>& Numbers) {
  std::string Text;
  for (const uint16_t Number : Numbers) {
    Text += (Text.empty() ? "" : ",") + NumberText(Number);
  }
  return Text.empty() ? "(empty)" : Text;
}

// The kind of load option Name is (its index in OptionKinds), when it is one.
std::optional<size_t> OptionKindOf(const std::string& Name) {
  for (size_t Kind = 0; Kind < OptionKinds.size(); ++Kind) {
    // OptionNumber works on file names, so the bare variable name is first given its full file
    // name. Callers in this code use only whether a kind was found, not which one.
    if (OptionNumber(GlobalVariableFile(Name), OptionKinds[Kind].Name).has_value()) {
      return Kind;
    }
  }
  return std::nullopt;
}

bool IsNumbersVariable(const std::string& Name) {
  // BootNext and BootCurrent hold one number rather than a list, and print correctly as a list of
  // one.
  return Name == "BootOrder" || Name == "DriverOrder" || Name == "SysPrepOrder" ||
         Name == "BootNext" || Name == "BootCurrent";
}

// The variables a change writes, so the only ones a backup may put back.
bool IsRestorable(const std::string& Name) {
  return OptionKindOf(Name).has_value() || Name == "BootOrder" || Name == "DriverOrder" ||
         Name == "SysPrepOrder" || Name == "BootNext" || Name == "Timeout";
}

// What a variable holds, as the listing shows it.
std::string Describe(const std::string& Name, const StoredVariable& Variable) {
  if (OptionKindOf(Name).has_value()) {
    // Data that does not decode still gets a line with the reason, so a damaged entry can be shown
    // before it is deleted or overwritten.
    const Converted<LoadOption> Option = DecodeLoadOption(Variable.Data, false);
    if (!Option.Ok) {
      return Name + " (damaged: " + PrintableText(Option.Error, false) + ")";
    }
    std::string Paths;
    // A path may hold several instances; their texts are joined with commas into one field.
    for (const DevicePathInstance& Instance : Option.Value.DevicePaths) {
      Paths += (Paths.empty() ? "" : ",") + Instance.Text;
    }
    // An active entry gets a star and an inactive one two spaces, so the descriptions line up.
    return Name + ((Option.Value.Attributes & LoadOptionActive) != 0 ? "* " : "  ") +
           PrintableText(Utf8FromWide(Option.Value.Description), true) + " " +
           PrintableText(Paths, false);
  }
  // An order with an odd number of bytes is not decoded, since DataNumbers would hide the extra
  // byte; it falls through to the plain byte count at the end.
  if (IsNumbersVariable(Name) && Variable.Data.size() % 2 == 0) {
    return Name + ": " + NumbersText(DataNumbers(Variable.Data));
  }
  // The size test also guarantees that front() has an element. Data 05 00 prints as 5 seconds, FF
  // FF as wait indefinitely, and any other size as a byte count.
  if (Name == "Timeout" && Variable.Data.size() == 2) {
    const uint16_t Seconds = DataNumbers(Variable.Data).front();
    return Name + ": " +
           (Seconds == WaitIndefinitely ? "wait indefinitely"
                                        : std::to_string(Seconds) + " seconds");
  }
  return Name + ": " + std::to_string(Variable.Data.size()) + " bytes";
}

// Two absent variables are the same, but an absent one differs from one that exists with no data.
// Attributes count too, so a restore that only changes attributes is still a step.
bool SameVariable(const std::optional<StoredVariable>& Left,
                  const std::optional<StoredVariable>& Right) {
  if (Left.has_value() != Right.has_value()) {
    return false;
  }
  return !Left.has_value() || (Left->Attributes == Right->Attributes && Left->Data == Right->Data);
}

// One variable's change: what it held before (nothing: absent) and what it will hold
// (nothing: removed).
struct Step {
  // The bare name, such as BootOrder; GlobalVariableFile turns it into the store's file name when
  // it is used.
  std::string Name;
  std::optional<StoredVariable> Old;
  std::optional<StoredVariable> New;
};

// New entries first, then the order and the other variables, removed entries last: at every
// point between two steps no order variable names a missing entry.
int StepRank(const Step& Of) {
  if (!OptionKindOf(Of.Name).has_value()) {
    return 1;
  }
  // Creating Boot0003 therefore writes Boot0003 and then BootOrder, while deleting it rewrites
  // BootOrder before Boot0003 goes. A restore can hold both kinds of step at once.
  return Of.New.has_value() ? 0 : 2;
}

// A refusal: one line, nothing changed.
BootEditOutcome Refuse(int Status, const std::string& Message) {
  // Apply also words a failed write with this, and there the message itself says whether the
  // earlier steps were put back.
  return {Status, "", "devpath: " + PrintableText(Message, false) + "\n"};
}

// The store reports errors as text and not as an errno value, so the cause is recognised by
// searching for the system's own wording. An error worded otherwise simply gets no hint.
bool Mentions(const std::string& Error, int Number) {
  return Error.find(std::strerror(Number)) != std::string::npos;
}

// What makes a write fail on a real machine, said in words a user can act on.
std::string FailureHint(const std::string& Error) {
  if (Mentions(Error, EACCES) || Mentions(Error, EPERM)) {
    return " (changing boot variables needs root)";
  }
  if (Mentions(Error, EROFS)) {
    return " (efivarfs is mounted read-only: mount -o remount,rw /sys/firmware/efi/efivars)";
  }
  if (Mentions(Error, ENOSPC)) {
    return " (the firmware's variable store is full)";
  }
  if (Mentions(Error, EIO)) {
    return " (the firmware refused the variable)";
  }
  return "";
}

// Saves the old values only, one line per step: the file name, then either the word absent or the
// attributes and the data in hex. PlanRestore accepts attributes only as 0x with eight digits and
// data only as lower-case hex, so a change of format here needs the same change there.
std::string BackupText(const std::vector<Step>& Steps) {
  std::string Text = std::string(BackupHeader) + "\n";
  for (const Step& Each : Steps) {
    Text += GlobalVariableFile(Each.Name) + " ";
    // Recording absence is what lets a restore remove a variable that the change created.
    if (!Each.Old.has_value()) {
      Text += "absent\n";
      continue;
    }
    // The dash stands for empty data, so the line still has a third field and is not mistaken for
    // one cut short.
    Text += Hex32(Each.Old->Attributes) + " " +
            (Each.Old->Data.empty() ? std::string("-") : HexText(Each.Old->Data)) + "\n";
  }
  return Text;
}

// A new file in Folder named after the time and the process, so no backup overwrites another.
std::string NewBackupPath(const std::string& Folder, std::string& Error) {
  std::error_code Code;
  std::filesystem::create_directories(Folder, Code);
  // The error code decides, not the return value, because create_directories returns false for a
  // folder that is already there.
  if (Code) {
    Error = "cannot make the backup folder " + Folder + ": " + Code.message();
    return "";
  }
  // Replaces the folder's mode with access for its owner alone, also when the folder existed
  // before this call.
  std::filesystem::permissions(Folder, std::filesystem::perms::owner_all, Code);
  const std::time_t Now = std::time(nullptr);
  std::tm Utc = {};
  gmtime_r(&Now, &Utc);
  char Stamp[32];
  std::strftime(Stamp, sizeof(Stamp), "%Y%m%dT%H%M%SZ", &Utc);
  const std::string Base = Folder + "/boot-variables-" + Stamp + "-" + std::to_string(getpid());
  std::string Path = Base + ".txt";
  // Tries the plain name, then -1, -2 and so on, which matters when one process makes two backups
  // within a second. A lookup that fails counts as not existing and ends the loop.
  for (int Again = 1; std::filesystem::exists(Path, Code); ++Again) {
    Path = Base + "-" + std::to_string(Again) + ".txt";  // never over an earlier backup
  }
  return Path;
}

// Applies one step; an empty string, or why it failed (the variable left as it was).
std::string ApplyStep(VariableStore& Store, const std::string& Name,
                      const std::optional<StoredVariable>& Value) {
  const std::string File = GlobalVariableFile(Name);
  // Nothing means remove, so the same call carries a step out when given New and takes it back
  // when given Old.
  return Value.has_value() ? Store.Write(File, *Value) : Store.Remove(File);
}

// The steps that change something, in the safe order; backs the old values up first, then
// writes. A failed step takes back the ones before it, latest first.
BootEditOutcome Apply(VariableStore& Store, std::vector<Step> Steps, const BootEditOptions& Options,
                      bool AlwaysBackUp, const std::string& BackupFolder, std::string Err) {
  // Dropping these first keeps unchanged variables out of the dry run, the backup and the firmware
  // writes. It also guarantees that a step left over has a value on at least one side.
  std::erase_if(Steps, [](const Step& Each) { return SameVariable(Each.Old, Each.New); });
  // The sort is stable, so steps of equal rank keep the planner's order, or the order of the lines
  // in a backup.
  std::stable_sort(Steps.begin(), Steps.end(), [](const Step& Left, const Step& Right) {
    return StepRank(Left) < StepRank(Right);
  });
  // Planned whole: a variable larger than the listing reads is refused before any write.
  for (const Step& Each : Steps) {
    // The limit applies to the whole stored file, attributes included, and not to the data alone.
    if (Each.New.has_value() && VariableFileBytes(*Each.New).size() > LargestVariableFile) {
      return Refuse(Refused, Each.Name + " would be " +
                                 std::to_string(VariableFileBytes(*Each.New).size()) +
                                 " bytes with its attributes, more than the " +
                                 std::to_string(LargestVariableFile) + " a variable can hold");
    }
  }
  BootEditOutcome Outcome;
  Outcome.Err = std::move(Err);
  // Comes before the backup, so a request that is already fulfilled leaves no backup file behind.
  // Warnings passed in Err are still reported.
  if (Steps.empty()) {
    Outcome.Out = "nothing to change\n";
    return Outcome;
  }
  if (Options.DryRun) {
    for (const Step& Each : Steps) {
      const std::string File = GlobalVariableFile(Each.Name);
      // Old can be dereferenced in this branch, because a step with neither an old nor a new value
      // was erased above.
      if (!Each.New.has_value()) {
        Outcome.Out +=
            "would remove " + File + ", which holds:\n    " + Describe(Each.Name, *Each.Old) + "\n";
        continue;
      }
      Outcome.Out += "would write " + File + ": attributes " + Hex32(Each.New->Attributes) + " (" +
                     DescribeVariableAttributes(Each.New->Attributes) + "), " +
                     std::to_string(Each.New->Data.size()) + " bytes of data\n" + "    " +
                     (Each.New->Data.empty() ? std::string("(none)") : HexText(Each.New->Data)) +
                     "\n    " + Describe(Each.Name, *Each.New) + "\n";
    }
    return Outcome;
  }
  std::string BackupFile = Options.Backup;
  // A backup named by the user wins; one is made up only when the planner asks for it. Create and
  // delete ask when the store is efivarfs, while the other changes save one only if --backup was
  // given.
  if (BackupFile.empty() && AlwaysBackUp) {
    std::string Error;
    BackupFile = NewBackupPath(BackupFolder, Error);
    if (BackupFile.empty()) {
      return Refuse(Refused, Error + "; nothing was changed");
    }
  }
  if (!BackupFile.empty()) {
    // A file made in efivarfs would be a variable: the backup goes anywhere else.
    std::error_code Code;
    // A bare file name has an empty parent path; making it absolute first turns that into the
    // current folder, which can then be compared.
    const std::filesystem::path Parent = std::filesystem::absolute(BackupFile, Code).parent_path();
    // Compares the folders themselves and not their spelling, so a symbolic link or a path with
    // dots in it is recognised as well.
    if (std::filesystem::equivalent(Parent, Store.Folder(), Code)) {
      return Refuse(Usage, "--backup " + BackupFile + " is in the variable folder " +
                               Store.Folder() + "; put it anywhere else");
    }
    if (BackupFile == "-") {
      return Refuse(Usage, "--backup -: a backup goes to a file, not to standard output");
    }
    // The backup is written in full before the first variable is touched, so failing to write it
    // can still end the run with nothing changed.
    const std::string Text = BackupText(Steps);
    const std::string Error = WriteNewFile(
        BackupFile, std::span(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
    if (!Error.empty()) {
      return Refuse(Refused, Error + "; nothing was changed");
    }
    Outcome.Out += "backup: " + PrintableText(BackupFile, false) + "\n";
  }
  for (size_t Index = 0; Index < Steps.size(); ++Index) {
    const Step& Each = Steps[Index];
    const std::string Error = ApplyStep(Store, Each.Name, Each.New);
    if (Error.empty()) {
      Outcome.Out += Each.New.has_value() ? "wrote " + Describe(Each.Name, *Each.New) + "\n"
                                          : "removed " + Each.Name + "\n";
      continue;
    }
    std::string Message = std::string("cannot ") + (Each.New.has_value() ? "write " : "remove ") +
                          Each.Name + " in " + Store.Folder() + ": " + Error + FailureHint(Error);
    std::string NotUndone;
    // Starts with the step before the failed one: if step 2 fails, step 1 is taken back and then
    // step 0. Going backwards keeps the ordering rule of StepRank during the undo, so an order
    // stops naming a new entry before that entry is removed.
    for (size_t Back = Index; Back > 0; --Back) {
      const Step& Earlier = Steps[Back - 1];
      // A failed undo does not stop the loop; the remaining steps are still tried and the failures
      // are gathered for the message.
      if (const std::string Undo = ApplyStep(Store, Earlier.Name, Earlier.Old); !Undo.empty()) {
        NotUndone += (NotUndone.empty() ? "" : ", ") + Earlier.Name + " (" + Undo + ")";
      }
    }
    // The backup is mentioned only when something could not be put back, which is when the user
    // needs it.
    Message += NotUndone.empty() ? "; nothing was changed"
                                 : "; could not be put back: " + NotUndone +
                                       (BackupFile.empty() ? "" : "; the backup is " + BackupFile);
    // Refuse starts from an empty outcome, so the lines about finished writes are dropped, and the
    // earlier warnings have to be put in front again.
    BootEditOutcome Failed = Refuse(Refused, Message);
    Failed.Err = Outcome.Err + Failed.Err;
    return Failed;
  }
  return Outcome;
}

// A variable as the store holds it, or the one-line reason it cannot be read.
struct ReadResult {
  bool Ok = false;
  // Nothing here means absent only when Ok is true; a failed read leaves it empty too, so Ok has
  // to be checked first.
  std::optional<StoredVariable> Value;
  std::string Error;
};

ReadResult ReadNamed(VariableStore& Store, const std::string& Name) {
  Converted<std::optional<StoredVariable>> Read = Store.Read(GlobalVariableFile(Name));
  if (!Read.Ok) {
    return {false, std::nullopt,
            "cannot read " + Name + " in " + Store.Folder() + ": " + Read.Error};
  }
  return {true, std::move(Read.Value), ""};
}

// The numbers an order variable holds (none when absent); false with Error when it cannot be
// read or is damaged, since an edit of a damaged order could only lose what it meant.
bool ReadOrder(VariableStore& Store, const std::string& Name, ReadResult& Read,
               std::vector<uint16_t>& Numbers) {
  // The raw value stays in Read for the caller, who needs it as the step's old value and for its
  // attributes.
  Read = ReadNamed(Store, Name);
  if (!Read.Ok) {
    return false;
  }
  // For example, 5 bytes would be two numbers and a stray byte, and rewriting the order from the
  // two would lose the rest.
  if (Read.Value.has_value() && Read.Value->Data.size() % 2 != 0) {
    Read.Ok = false;
    Read.Error = Name + " is damaged (" + std::to_string(Read.Value->Data.size()) +
                 " bytes of data, not a whole number of option numbers); put it right first";
    return false;
  }
  Numbers = Read.Value.has_value() ? DataNumbers(Read.Value->Data) : std::vector<uint16_t>{};
  return true;
}

// An existing variable keeps its attributes, because UEFI refuses a write that gives an existing
// variable different ones. The defaults apply only to a variable that is being created.
StoredVariable WithData(const std::optional<StoredVariable>& Old, std::vector<uint8_t> Data) {
  return {Old.has_value() ? Old->Attributes : BootVariableAttributes, std::move(Data)};
}

// The option numbers of Kind that have a variable.
bool ExistingOptions(VariableStore& Store, const char* Kind, std::set<uint16_t>& Numbers,
                     std::string& Error) {
  const Converted<std::vector<std::string>> Files = Store.Files();
  if (!Files.Ok) {
    Error = Files.Error;
    return false;
  }
  for (const std::string& File : Files.Value) {
    // Files that are not options of this kind give no number and are passed over, so the set ends
    // up with just the numbers in use for Kind.
    if (const std::optional<uint16_t> Number = OptionNumber(File, Kind)) {
      Numbers.insert(*Number);
    }
  }
  return true;
}

// The prefix of an option variable's name and the order variable that lists its numbers. They are
// kept together so that a driver entry cannot end up in BootOrder.
struct Kind {
  const char* Name;
  const char* Order;
};

Kind KindOf(const BootEditOptions& Options) {
  return Options.Driver ? Kind{"Driver", "DriverOrder"} : Kind{"Boot", "BootOrder"};
}

// The path text of a create: as typed, or the partition's node printed by the codec and the
// loader's file after it.
bool CreatePathText(const BootEditOptions& Options, std::string& Text, std::vector<uint8_t>& Node,
                    BootEditOutcome& Outcome) {
  // Node stays empty for a typed path, and PlanCreate takes that as the sign to skip its check for
  // one partition and one file.
  if (Options.Path.has_value()) {
    Text = *Options.Path;
    return true;
  }
  if (!Options.Loader.starts_with('\\')) {
    Outcome = Refuse(Usage,
                     "--loader names the loader's file as the firmware does, from the "
                     "partition's root with \\: \\EFI\\debian\\shimx64.efi");
    return false;
  }
  // These would make the text more nodes or instances than the one file the loader is.
  if (const size_t At = Options.Loader.find_first_of("/,()"); At != std::string::npos) {
    Outcome = Refuse(Refused, "--loader: \"" + Options.Loader.substr(At, 1) + "\" at character " +
                                  std::to_string(At) +
                                  " cannot be part of one file name in a path's text");
    return false;
  }
  const DiskPartitionResult Found =
      FindDiskPartition(Options.Disk, Options.Partition, Options.SectorSize);
  for (const std::string& Warning : Found.Warnings) {
    Outcome.Err += "devpath: warning: " + PrintableText(Warning, false) + "\n";
  }
  if (!Found.Ok) {
    Outcome = Refuse(Refused, Found.Error);
    return false;
  }
  // The loader follows the slash as bare text, which is meant to be parsed as a file path node.
  // PlanCreate verifies that on the resulting bytes instead of relying on it.
  Text = NodeToText(Found.Node) + "/" + Options.Loader;
  Node = Found.Node;
  return true;
}

// Low byte first, closed by a 16-bit zero: ab becomes 61 00 62 00 00 00, and an empty text is just
// the two zero bytes. The description in a load option needs this terminator because no length is
// stored for it.
std::vector<uint8_t> Utf16Bytes(const std::u16string& Text) {
  std::vector<uint8_t> Bytes;
  for (const char16_t Unit : Text) {
    Bytes.push_back(static_cast<uint8_t>(Unit));
    Bytes.push_back(static_cast<uint8_t>(Unit >> 8));
  }
  Bytes.insert(Bytes.end(), {0, 0});
  return Bytes;
}

// Builds the path, then the optional data, then chooses a number and a place in the order, and
// only after that puts the entry's bytes together. The result is two steps, the entry and its
// order variable, which Apply treats as one change.
BootEditOutcome PlanCreate(VariableStore& Store, const BootEditOptions& Options,
                           const std::string& BackupFolder) {
  const Kind Of = KindOf(Options);
  if (Options.Label.empty()) {
    return Refuse(Usage, "--create needs --label TEXT, the entry's description");
  }
  // True when both a path and a disk are given or when neither is, so exactly one source of the
  // path gets through.
  if (Options.Path.has_value() == !Options.Disk.empty()) {
    return Refuse(Usage, "--create needs --path TEXT or --disk DEVICE --part N --loader FILE");
  }
  const std::optional<std::u16string> Label = WideFromUtf8(Options.Label);
  if (!Label.has_value()) {
    return Refuse(Refused, "--label is not valid UTF-8");
  }
  BootEditOutcome Outcome;
  std::string Text;
  std::vector<uint8_t> Node;
  if (!CreatePathText(Options, Text, Node, Outcome)) {
    return Outcome;
  }
  // The strict read-back: a node that would not print back as typed is refused by name.
  const TypedTextResult Path = PathFromTypedText(Text, true);
  if (!Path.Ok) {
    const std::string Named = Options.Path.has_value() ? "--path" : "the path " + Text;
    BootEditOutcome Failed = Refuse(Refused, Named + ": " + Path.Error);
    // Keeps the warnings from reading the partition table in front of the refusal.
    Failed.Err = Outcome.Err + Failed.Err;
    return Failed;
  }
  constexpr size_t EndNodeSize = 4;
  // A path always closes with a 4-byte end node, so anything this short has nothing in front of
  // it.
  if (Path.Path.size() <= EndNodeSize) {
    return Refuse(Refused, "the path holds no node");
  }
  // From a disk: the partition's node as read, then one file-path node, then the end.
  const size_t File = Node.size();
  // Suppose the partition's node takes 42 bytes and the whole path 100. The file node then starts
  // at byte 42, its length is in bytes 44 and 45, and it must be 54, because 42 + 54 is where the
  // 4-byte end node begins. The size test comes first so that the comparison and the indexing stay
  // inside the path.
  const bool OneFile =
      Node.empty() ||
      (Path.Path.size() > File + 2 * EndNodeSize &&
       std::equal(Node.begin(), Node.end(), Path.Path.begin()) &&
       Path.Path[File] == MediaPathType && Path.Path[File + 1] == FilePathSubType &&
       File + (Path.Path[File + 2] | (Path.Path[File + 3] << 8)) == Path.Path.size() - EndNodeSize);
  if (!OneFile) {
    return Refuse(Refused, "the path " + Text + " is not the partition's node and one file");
  }
  // The load option stores the path's length in 16 bits; a longer path would have its length cut
  // off when the header is built below.
  if (Path.Path.size() > 0xFFFF) {
    return Refuse(Refused, "the path is " + std::to_string(Path.Path.size()) +
                               " bytes, more than a load option's 65535");
  }
  std::vector<uint8_t> Optional;
  // Text given directly takes precedence over a file. It is stored as UTF-16 with a terminator,
  // while the bytes of a file are taken unchanged.
  if (Options.OptionalData.has_value()) {
    const std::optional<std::u16string> Wide = WideFromUtf8(*Options.OptionalData);
    if (!Wide.has_value()) {
      return Refuse(Refused, "--optional-data is not valid UTF-8");
    }
    Optional = Utf16Bytes(*Wide);
  } else if (!Options.OptionalDataFile.empty()) {
    const Converted<std::vector<uint8_t>> Read =
        ReadWholeInput(Options.OptionalDataFile, LargestOptionalData, "optional data");
    if (!Read.Ok) {
      return Refuse(Refused, Read.Error);
    }
    Optional = Read.Value;
  }

  ReadResult OrderRead;
  std::vector<uint16_t> Order;
  if (!ReadOrder(Store, Of.Order, OrderRead, Order)) {
    return Refuse(Refused, OrderRead.Error);
  }
  std::set<uint16_t> Existing;
  std::string Error;
  if (!ExistingOptions(Store, Of.Name, Existing, Error)) {
    return Refuse(Refused, Error);
  }
  uint16_t Number = 0;
  if (!Options.Number.empty()) {
    const std::optional<uint16_t> Given = ParseOptionNumber(Options.Number);
    if (!Given.has_value()) {
      return Refuse(Usage, "--number " + Options.Number +
                               ": an option number is four hexadecimal digits, as 0003");
    }
    Number = *Given;
    if (Existing.count(Number) != 0) {
      return Refuse(Refused, std::string(Of.Name) + NumberText(Number) + " exists already in " +
                                 Store.Folder());
    }
  } else {
    // The first number with no variable that the order does not name either: a number the
    // order names already would put the new entry at that old place.
    const std::set<uint16_t> Listed(Order.begin(), Order.end());
    // Wider than an option number so that it can reach 0x10000 and end the search; a 16-bit
    // counter would wrap to 0 and loop forever. With entries 0000 and 0001 and an order that also
    // names 0002, the result is 0003.
    uint32_t Free = 0;
    while (Free <= 0xFFFF && (Existing.count(static_cast<uint16_t>(Free)) != 0 ||
                              Listed.count(static_cast<uint16_t>(Free)) != 0)) {
      ++Free;
    }
    if (Free > 0xFFFF) {
      return Refuse(Refused, std::string("every ") + Of.Name + "#### number is taken");
    }
    Number = static_cast<uint16_t>(Free);
  }
  // A given number the order names already (with no entry) moves to --at, never twice.
  std::vector<uint16_t> NewOrder = Order;
  std::erase(NewOrder, Number);
  // Without --at the new entry goes first. The place is counted in the order after Number has been
  // taken out of it.
  const size_t At = Options.At.value_or(0);
  // A place equal to the size is allowed and appends: with two entries left, 2 puts the new one
  // last and 3 is refused.
  if (At > NewOrder.size()) {
    return Refuse(Refused, "--at " + std::to_string(At) + " is past the end of " + Of.Order + " (" +
                               std::to_string(NewOrder.size()) + " entries; 0 is first)");
  }

  // The fixed head of a load option: four bytes of attributes, then the path's length, both low
  // byte first. A path of 300 bytes gives 2C 01. Description, path and optional data have to
  // follow in just this order, since a reader finds each by where the one before it ends.
  std::vector<uint8_t> Data = {
      static_cast<uint8_t>(LoadOptionActive),     0, 0, 0, static_cast<uint8_t>(Path.Path.size()),
      static_cast<uint8_t>(Path.Path.size() >> 8)};
  const std::vector<uint8_t> Description = Utf16Bytes(*Label);
  Data.insert(Data.end(), Description.begin(), Description.end());
  Data.insert(Data.end(), Path.Path.begin(), Path.Path.end());
  Data.insert(Data.end(), Optional.begin(), Optional.end());
  // Reads the finished bytes back with the decoder the listing uses, while nothing has been
  // written yet.
  if (const Converted<LoadOption> Check = DecodeLoadOption(Data, false); !Check.Ok) {
    return Refuse(Refused, "the new entry does not decode: " + Check.Error);
  }
  // With 0001,0002 in the order, placing 0005 at 1 gives 0001,0005,0002.
  NewOrder.insert(NewOrder.begin() + static_cast<std::ptrdiff_t>(At), Number);
  const std::string Name = Of.Name + NumberText(Number);
  // The entry's old value is nothing, since its number was checked against the existing ones
  // above; undoing or restoring this change therefore removes it.
  std::vector<Step> Steps = {
      {Name, std::nullopt, StoredVariable{BootVariableAttributes, std::move(Data)}},
      {Of.Order, OrderRead.Value, WithData(OrderRead.Value, NumbersData(NewOrder))}};
  return Apply(Store, std::move(Steps), Options, Store.IsEfivarfs(), BackupFolder, Outcome.Err);
}

// The option number an argument names, or a usage refusal.
bool NumberArgument(const std::string& Option, const std::string& Text, uint16_t& Number,
                    BootEditOutcome& Outcome) {
  const std::optional<uint16_t> Parsed = ParseOptionNumber(Text);
  if (!Parsed.has_value()) {
    Outcome = Refuse(
        Usage, Option + " " + Text + ": an option number is four hexadecimal digits, as 0003");
    return false;
  }
  Number = *Parsed;
  return true;
}

// Removes the entry and also what points to it, in the order variable and in BootNext. An entry
// that is missing is not refused at once, because a leftover reference to it can still be cleaned
// up.
BootEditOutcome PlanDelete(VariableStore& Store, const BootEditOptions& Options,
                           const std::string& BackupFolder) {
  const Kind Of = KindOf(Options);
  BootEditOutcome Outcome;
  uint16_t Number = 0;
  if (!NumberArgument("--delete", Options.Delete, Number, Outcome)) {
    return Outcome;
  }
  const std::string Name = Of.Name + NumberText(Number);
  const ReadResult Entry = ReadNamed(Store, Name);
  ReadResult OrderRead;
  std::vector<uint16_t> Order;
  if (!Entry.Ok) {
    return Refuse(Refused, Entry.Error);
  }
  if (!ReadOrder(Store, Of.Order, OrderRead, Order)) {
    return Refuse(Refused, OrderRead.Error);
  }
  std::vector<Step> Steps;
  std::vector<uint16_t> NewOrder = Order;
  // Takes out all occurrences, so an order that names the number twice is cleaned too; the change
  // in size then tells whether it was listed.
  std::erase(NewOrder, Number);
  const bool Listed = NewOrder.size() != Order.size();
  if (Listed) {
    Steps.push_back({Of.Order, OrderRead.Value, WithData(OrderRead.Value, NumbersData(NewOrder))});
  }
  bool Next = false;
  std::string Warning;
  if (!Options.Driver) {
    // Allowed (the loader running is in memory already), but said: a mistyped number is likelier.
    const ReadResult Current = ReadNamed(Store, "BootCurrent");
    // Failing to read BootCurrent only costs the warning, as that variable is not changed.
    // BootNext below may be changed, so failing to read it refuses the delete.
    if (Current.Ok && Current.Value.has_value() && Current.Value->Data == NumbersData({Number})) {
      Warning = "devpath: warning: " + Name + " is BootCurrent, the entry this boot started from\n";
    }
    const ReadResult NextRead = ReadNamed(Store, "BootNext");
    if (!NextRead.Ok) {
      return Refuse(Refused, NextRead.Error);
    }
    // Compares the whole data, so BootNext is removed only if it holds exactly this one number.
    Next = NextRead.Value.has_value() && NextRead.Value->Data == NumbersData({Number});
    if (Next) {
      Steps.push_back({"BootNext", NextRead.Value, std::nullopt});
    }
  }
  // Refused only when there is neither an entry nor a reference to it, which most likely means a
  // wrong number.
  if (!Entry.Value.has_value() && !Listed && !Next) {
    return Refuse(Refused, "no " + Name + " in " + Store.Folder());
  }
  if (Entry.Value.has_value()) {
    // Pushed last, though the position does not matter: Apply sorts removed entries to the end.
    Steps.push_back({Name, Entry.Value, std::nullopt});
  }
  return Apply(Store, std::move(Steps), Options, Store.IsEfivarfs(), BackupFolder, Warning);
}

// Replaces the whole order with the list given. An entry left out of the list keeps its variable
// and only loses its place in the order.
BootEditOutcome PlanOrder(VariableStore& Store, const BootEditOptions& Options,
                          const std::string& BackupFolder) {
  const Kind Of = KindOf(Options);
  BootEditOutcome Outcome;
  std::vector<uint16_t> Numbers;
  std::set<uint16_t> Seen;
  std::string_view Rest = Options.Order;
  while (true) {
    const size_t Comma = Rest.find(',');
    uint16_t Number = 0;
    // Catches a leading, doubled or trailing comma: 0001, leaves an empty rest after the comma is
    // removed, and the next round refuses it. Without a comma, substr takes everything that
    // remains.
    if (Rest.substr(0, Comma).empty()) {
      return Refuse(Usage, "--order " + Options.Order +
                               ": an empty option number; the numbers are four hexadecimal "
                               "digits between commas, as 0001,0003");
    }
    if (!NumberArgument("--order", std::string(Rest.substr(0, Comma)), Number, Outcome)) {
      return Outcome;
    }
    if (!Seen.insert(Number).second) {
      return Refuse(Refused, "--order names " + NumberText(Number) + " twice");
    }
    Numbers.push_back(Number);
    if (Comma == std::string_view::npos) {
      break;
    }
    Rest.remove_prefix(Comma + 1);
  }
  std::set<uint16_t> Existing;
  std::string Error;
  if (!ExistingOptions(Store, Of.Name, Existing, Error)) {
    return Refuse(Refused, Error);
  }
  for (const uint16_t Number : Numbers) {
    // Keeps the rule that an order written here names only entries that have a variable.
    if (Existing.count(Number) == 0) {
      return Refuse(Refused,
                    std::string("no ") + Of.Name + NumberText(Number) + " in " + Store.Folder());
    }
  }
  const ReadResult OrderRead = ReadNamed(Store, Of.Order);
  if (!OrderRead.Ok) {
    return Refuse(Refused, OrderRead.Error);
  }
  return Apply(Store,
               {{Of.Order, OrderRead.Value, WithData(OrderRead.Value, NumbersData(Numbers))}},
               Options, false, BackupFolder, "");
}

// BootNext or Timeout set to Data, or removed when Data is nothing.
BootEditOutcome PlanSetting(VariableStore& Store, const BootEditOptions& Options,
                            const std::string& Name, std::optional<std::vector<uint8_t>> Data,
                            const std::string& BackupFolder) {
  const ReadResult Read = ReadNamed(Store, Name);
  if (!Read.Ok) {
    return Refuse(Refused, Read.Error);
  }
  std::optional<StoredVariable> New;
  // When Data is nothing, New stays empty and the step is a removal. If the variable is absent as
  // well, Apply finds nothing to change.
  if (Data.has_value()) {
    New = WithData(Read.Value, std::move(*Data));
  }
  return Apply(Store, {{Name, Read.Value, New}}, Options, false, BackupFolder, "");
}

BootEditOutcome PlanNext(VariableStore& Store, const BootEditOptions& Options,
                         const std::string& BackupFolder) {
  if (Options.NoNext) {
    return PlanSetting(Store, Options, "BootNext", std::nullopt, BackupFolder);
  }
  BootEditOutcome Outcome;
  uint16_t Number = 0;
  if (!NumberArgument("--next", Options.Next, Number, Outcome)) {
    return Outcome;
  }
  // Uses the Boot prefix whatever Options.Driver says, because BootNext can only name a Boot
  // entry.
  const std::string Name = "Boot" + NumberText(Number);
  const ReadResult Entry = ReadNamed(Store, Name);
  if (!Entry.Ok) {
    return Refuse(Refused, Entry.Error);
  }
  if (!Entry.Value.has_value()) {
    return Refuse(Refused, "no " + Name + " in " + Store.Folder());
  }
  return PlanSetting(Store, Options, "BootNext", NumbersData({Number}), BackupFolder);
}

// Flips one flag inside the entry's own data; the order and the rest of the entry stay as they
// are.
BootEditOutcome PlanActive(VariableStore& Store, const BootEditOptions& Options, bool Active,
                           const std::string& BackupFolder) {
  const Kind Of = KindOf(Options);
  BootEditOutcome Outcome;
  uint16_t Number = 0;
  if (!NumberArgument(Active ? "--activate" : "--deactivate",
                      Active ? Options.Activate : Options.Deactivate, Number, Outcome)) {
    return Outcome;
  }
  const std::string Name = Of.Name + NumberText(Number);
  const ReadResult Entry = ReadNamed(Store, Name);
  if (!Entry.Ok) {
    return Refuse(Refused, Entry.Error);
  }
  if (!Entry.Value.has_value()) {
    return Refuse(Refused, "no " + Name + " in " + Store.Folder());
  }
  // Data that decodes as a load option begins with its attributes, so the first byte changed below
  // is known to exist.
  if (const Converted<LoadOption> Option = DecodeLoadOption(Entry.Value->Data, false); !Option.Ok) {
    return Refuse(Refused, Name + " is damaged: " + Option.Error);
  }
  StoredVariable New = *Entry.Value;
  // The flag sits in the low byte, which is stored first, and the other bits are kept: 0x09
  // becomes 0x08 when deactivated. These are the load option's attributes, not those of the
  // variable in New.Attributes. An entry already in the wanted state ends as nothing to change.
  New.Data[0] = static_cast<uint8_t>(Active ? New.Data[0] | LoadOptionActive
                                            : New.Data[0] & ~LoadOptionActive);
  return Apply(Store, {{Name, Entry.Value, New}}, Options, false, BackupFolder, "");
}

// Parses a backup whole before anything is put back: a line it cannot read refuses it all.
BootEditOutcome PlanRestore(VariableStore& Store, const BootEditOptions& Options,
                            const std::string& BackupFolder) {
  const Converted<std::vector<uint8_t>> Read =
      ReadWholeInput(Options.Restore, LargestBackup, "a backup");
  if (!Read.Ok) {
    return Refuse(Refused, Read.Error);
  }
  const std::string Text(Read.Value.begin(), Read.Value.end());
  const std::string Where = InputName(Options.Restore);
  // The newline is part of the comparison, so a header followed by other text on the same line is
  // not accepted.
  if (!Text.starts_with(std::string(BackupHeader) + "\n")) {
    return Refuse(
        Refused, Where + ": not a devpath backup (its first line is not \"" + BackupHeader + "\")");
  }
  std::vector<Step> Steps;
  std::set<std::string> Seen;
  size_t LineNumber = 1;
  size_t Start = Text.find('\n') + 1;
  while (Start < Text.size()) {
    ++LineNumber;
    const size_t End = Text.find('\n', Start);
    // The last line may lack its newline. An empty line has no space in it and is refused below
    // like other malformed lines.
    const std::string Line =
        Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    Start = End == std::string::npos ? Text.size() : End + 1;
    const auto Bad = [&](const std::string& Why) {
      std::string Message = Where + ": line " + std::to_string(LineNumber) + ": ";
      return Refuse(Refused, Message.append(Why));
    };
    const size_t Space = Line.find(' ');
    const std::string File = Line.substr(0, Space);
    const std::string Suffix = std::string("-") + GlobalVariableGuidText;
    // The equal-size test rejects a line that has the suffix but no name before it.
    if (Space == std::string::npos || !File.ends_with(Suffix) || File.size() == Suffix.size() ||
        File.find('/') != std::string::npos || !IsEfivarfsName(File)) {
      return Bad("not a boot variable's file name and value");
    }
    const std::string Name = File.substr(0, File.size() - Suffix.size());
    if (Name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
      return Bad("not a boot variable's file name and value");
    }
    // Only what a change of devpath writes comes back: a hand-made line cannot reach PK or
    // another global variable, nor BootCurrent, which the firmware alone sets.
    if (!IsRestorable(Name)) {
      return Bad(Name +
                 " is no variable devpath changes (boot and driver options, their orders, "
                 "BootNext, Timeout)");
    }
    // Two lines for one variable would both carry the same old value, and the later one would
    // silently decide the result.
    if (!Seen.insert(Name).second) {
      return Bad(Name + " is listed twice");
    }
    const std::string Value = Line.substr(Space + 1);
    std::optional<StoredVariable> Stored;
    if (Value != "absent") {
      const size_t Second = Value.find(' ');
      const std::string Attributes = Value.substr(0, Second);
      // If the data field is missing, this is empty and fails the hex test, so empty data has to
      // be written as a dash.
      const std::string Data = Second == std::string::npos ? "" : Value.substr(Second + 1);
      StoredVariable Variable;
      char* Stop = nullptr;
      const unsigned long long Parsed = std::strtoull(Attributes.c_str(), &Stop, 16);
      const bool HexData =
          Data == "-" || (!Data.empty() && Data.size() % 2 == 0 &&
                          Data.find_first_not_of("0123456789abcdef") == std::string::npos);
      // Ten characters are 0x and eight digits, so the parsed value fits the 32-bit attributes. A
      // character that is not hex leaves Stop short of the end.
      if (!Attributes.starts_with("0x") || Attributes.size() != 10 || *Stop != '\0' || !HexData) {
        return Bad("the value is neither \"absent\" nor attributes 0xXXXXXXXX and hex data");
      }
      Variable.Attributes = static_cast<uint32_t>(Parsed);
      // Takes two digits per byte, so 0300 becomes 03 00. The even length and the digits were
      // checked above, so stoul has no reason to throw.
      for (size_t Digit = 0; Data != "-" && Digit < Data.size(); Digit += 2) {
        Variable.Data.push_back(
            static_cast<uint8_t>(std::stoul(Data.substr(Digit, 2), nullptr, 16)));
      }
      Stored = std::move(Variable);
    }
    // The present value becomes the step's old value. That lets a failed restore be undone, lets
    // --backup save the state before it, and drops lines that already match.
    const ReadResult Current = ReadNamed(Store, Name);
    if (!Current.Ok) {
      return Refuse(Refused, Current.Error);
    }
    Steps.push_back({Name, Current.Value, std::move(Stored)});
  }
  return Apply(Store, std::move(Steps), Options, false, BackupFolder, "");
}

}  // namespace

// Has to name the same options as the branches of RunBootEdit: one missing here would not be
// recognised as a change, and one missing there would end in the usage refusal.
bool AsksForChange(const BootEditOptions& Options) {
  return Options.Create || !Options.Delete.empty() || !Options.Order.empty() ||
         !Options.Next.empty() || Options.NoNext || Options.Timeout.has_value() ||
         Options.NoTimeout || !Options.Activate.empty() || !Options.Deactivate.empty() ||
         !Options.Restore.empty();
}

// Carries out one change per call: the first branch that matches wins, so with both a create and a
// delete in Options only the create is done.
BootEditOutcome RunBootEdit(VariableStore& Store, const BootEditOptions& Options,
                            const std::string& BackupFolder) {
  // A folder that cannot be listed holds no variables to change: nothing is read as absent.
  if (const Converted<std::vector<std::string>> Files = Store.Files(); !Files.Ok) {
    return Refuse(Refused, Files.Error);
  }
  if (Options.Create) {
    return PlanCreate(Store, Options, BackupFolder);
  }
  if (!Options.Delete.empty()) {
    return PlanDelete(Store, Options, BackupFolder);
  }
  if (!Options.Order.empty()) {
    return PlanOrder(Store, Options, BackupFolder);
  }
  if (!Options.Next.empty() || Options.NoNext) {
    return PlanNext(Store, Options, BackupFolder);
  }
  if (Options.Timeout.has_value() || Options.NoTimeout) {
    std::optional<std::vector<uint8_t>> Data;
    // A given timeout wins over NoTimeout; with only the latter, Data stays empty and PlanSetting
    // removes the variable. A timeout of 5 is stored as 05 00.
    if (Options.Timeout.has_value()) {
      Data = NumbersData({*Options.Timeout});
    }
    return PlanSetting(Store, Options, "Timeout", Data, BackupFolder);
  }
  if (!Options.Activate.empty() || !Options.Deactivate.empty()) {
    // If both are given, the entry named by Activate is the one that is changed.
    return PlanActive(Store, Options, !Options.Activate.empty(), BackupFolder);
  }
  if (!Options.Restore.empty()) {
    return PlanRestore(Store, Options, BackupFolder);
  }
  return Refuse(Usage, "no change asked for");
}

}  // namespace devpath

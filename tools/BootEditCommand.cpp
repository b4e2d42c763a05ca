/*
 * Declares the command-line options that change boot variables, checks that the ones given fit
 * together, and hands the filled-in options on to the edit. CLI11 fills BootEditOptions while it
 * parses; BootEditUsageProblem then looks at both the parsed counts and the filled members, so it
 * needs a command that AddBootEditOptions has set up and that has been parsed. RunBootEditOn picks
 * the variable store for the folder and does not repeat the usage check. Option names are spelled
 * out at registration and again in the tables and checks, so a rename has to reach both.
 */
#include "tools/BootEditCommand.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace devpath {

namespace {

// BootEditUsageProblem allows one of these per run. The order here decides which two are named
// when several are given: --delete followed by --create is still reported as "--create and
// --delete".
constexpr std::array<const char*, 10> Actions = {
    "--create",  "--delete",     "--order",    "--next",       "--no-next",
    "--timeout", "--no-timeout", "--activate", "--deactivate", "--restore"};
constexpr std::array<const char*, 10> CreateOnly = {
    "--label",  "--path",        "--disk",          "--part",
    "--loader", "--sector-size", "--optional-data", "--optional-data-file",
    "--number", "--at"};
// The message for a misplaced --driver spells these names out too, so the two lists change
// together.
constexpr std::array<const char*, 5> DriverActions = {"--create", "--delete", "--order",
                                                      "--activate", "--deactivate"};

// How often the option was given, 0 when it was not. CLI11's get_option throws for a name that was
// never registered, so Name has to match a registered one exactly.
size_t Given(const CLI::App& Command, const char* Name) {
  return Command.get_option(Name)->count();
}

}  // namespace

// The registered options keep references to Options, through add_option as well as through the
// lambdas, so Options has to outlive the parsing of Command.
void AddBootEditOptions(CLI::App& Command, BootEditOptions& Options) {
  Command.add_flag("--create", Options.Create,
                   "create an entry (--label, and --path or --disk/--part/--loader), first in "
                   "BootOrder or at --at INDEX");
  Command.add_option("--label", Options.Label, "the new entry's description")->type_name("TEXT");
  Command
      .add_option_function<std::string>(
          "--path", [&Options](const std::string& Text) { Options.Path = Text; },
          "the new entry's device path as text, read back before it is written")
      ->type_name("TEXT");
  Command
      .add_option("--disk", Options.Disk,
                  "a disk or disk image whose partition table names "
                  "the partition of the new entry")
      ->type_name("DEVICE");
  Command.add_option("--part", Options.Partition, "the partition's number on --disk, from 1")
      ->type_name("N");
  Command
      .add_option("--loader", Options.Loader, "the loader's file on the partition, as \\EFI\\...")
      ->type_name("FILE");
  Command
      .add_option_function<uint32_t>(
          "--sector-size", [&Options](const uint32_t& Size) { Options.SectorSize = Size; },
          "the disk's sector size (default: the device's, 512 for a file)")
      ->check(CLI::IsMember({512, 1024, 2048, 4096}))
      ->type_name("BYTES");
  Command
      .add_option_function<std::string>(
          "--optional-data", [&Options](const std::string& Text) { Options.OptionalData = Text; },
          "optional data as UCS-2 text with its zero (a loader's command line)")
      ->type_name("TEXT");
  Command.add_option("--optional-data-file", Options.OptionalDataFile, "optional data, raw bytes")
      ->type_name("FILE");
  Command
      .add_option("--number", Options.Number, "the new entry's number (default: the first free)")
      ->type_name("XXXX");
  Command
      .add_option_function<size_t>(
          "--at", [&Options](const size_t& At) { Options.At = At; },
          "the new entry's place in the order, 0 first (default 0)")
      ->check(CLI::Range(0, 65535))
      ->type_name("INDEX");
  Command
      .add_option("--delete", Options.Delete,
                  "delete Boot#### and take it out of BootOrder "
                  "and BootNext")
      ->type_name("XXXX");
  Command.add_option("--order", Options.Order, "set BootOrder; every entry must exist, once")
      ->type_name("XXXX,...");
  Command.add_option("--next", Options.Next, "set BootNext")->type_name("XXXX");
  Command.add_flag("--no-next", Options.NoNext, "remove BootNext");
  // The value is parsed as 32 bits and range-checked before the lambda narrows it, so 70000 is
  // refused instead of wrapping to 4464.
  Command
      .add_option_function<uint32_t>(
          "--timeout",
          [&Options](const uint32_t& Seconds) { Options.Timeout = static_cast<uint16_t>(Seconds); },
          "set Timeout (65535: wait indefinitely)")
      ->check(CLI::Range(0, 65535))
      ->type_name("SECONDS");
  Command.add_flag("--no-timeout", Options.NoTimeout, "remove Timeout");
  Command.add_option("--activate", Options.Activate, "mark the entry active")->type_name("XXXX");
  Command.add_option("--deactivate", Options.Deactivate, "mark the entry inactive")
      ->type_name("XXXX");
  Command.add_flag("--driver", Options.Driver,
                   "--create, --delete, --order, --activate, --deactivate act on Driver#### and "
                   "DriverOrder");
  Command.add_flag("--dry-run", Options.DryRun,
                   "print each variable the change would write (name, attributes, bytes in hex, "
                   "decoded) and write nothing");
  Command
      .add_option("--backup", Options.Backup,
                  "keep every variable the change touches in FILE "
                  "first")
      ->type_name("FILE");
  Command.add_option("--restore", Options.Restore, "put the variables of a backup back")
      ->type_name("FILE");
}

// The first problem found is returned, and later checks lean on earlier ones: once the first has
// passed, at most one action was given, and Action is that one or null.
std::string BootEditUsageProblem(const CLI::App& Command, const BootEditOptions& Options,
                                 bool Listing) {
  std::vector<const char*> Asked;
  for (const char* Action : Actions) {
    if (Given(Command, Action) != 0) {
      Asked.push_back(Action);
    }
  }
  if (Asked.size() > 1) {
    return std::string(Asked[0]) + " and " + Asked[1] + " are two changes; make one at a time";
  }
  const char* Action = Asked.empty() ? nullptr : Asked[0];
  for (const char* Valued :
       {"--delete", "--order", "--next", "--activate", "--deactivate", "--restore", "--label",
        "--path", "--disk", "--loader", "--number", "--backup", "--optional-data-file"}) {
    // An option that was not given has no results and passes. --optional-data is not in the list,
    // so an empty text for it is not refused here.
    const std::vector<std::string>& Results = Command.get_option(Valued)->results();
    if (!Results.empty() && Results.back().empty()) {
      return std::string(Valued) + " needs a value; an empty one names nothing";
    }
  }
  for (const char* Option : CreateOnly) {
    if (Given(Command, Option) != 0 && (Action == nullptr || std::string(Action) != "--create")) {
      return std::string(Option) + " goes with --create";
    }
  }
  for (const char* Option : {"--dry-run", "--backup", "--driver"}) {
    if (Given(Command, Option) != 0 && Action == nullptr) {
      return std::string(Option) + " goes with a change (--create, --delete, --order, ...)";
    }
  }
  if (Options.Driver) {
    bool Fits = false;
    for (const char* Allowed : DriverActions) {
      // Action is not null here, because --driver without a change was turned away by the loop
      // above.
      Fits = Fits || std::string(Allowed) == Action;
    }
    if (!Fits) {
      return std::string(
                 "--driver goes with --create, --delete, --order, --activate or "
                 "--deactivate, not ") +
             Action;
    }
  }
  if (Action != nullptr && Listing) {
    return std::string(Action) + " changes variables; --verbose, --json and --entry list them";
  }
  if (Options.Create) {
    const bool Path = Given(Command, "--path") != 0;
    const bool Disk = Given(Command, "--disk") != 0;
    // Equal means both or neither were given; the new entry takes its device path from exactly one
    // source.
    if (Path == Disk) {
      return "--create needs either --path TEXT or --disk DEVICE --part N --loader FILE";
    }
    if (Disk && (Given(Command, "--part") == 0 || Given(Command, "--loader") == 0)) {
      return "--disk needs --part N and --loader \\EFI\\...";
    }
    if (Path && (Given(Command, "--part") != 0 || Given(Command, "--loader") != 0 ||
                 Given(Command, "--sector-size") != 0)) {
      return "--part, --loader and --sector-size go with --disk, not --path";
    }
    if (Given(Command, "--label") == 0) {
      return "--create needs --label TEXT";
    }
    if (Given(Command, "--optional-data") != 0 && Given(Command, "--optional-data-file") != 0) {
      return "--optional-data and --optional-data-file are two sources; give one";
    }
  }
  return "";
}

BootEditOutcome RunBootEditOn(const std::string& Folder, const BootEditOptions& Options) {
  // Only the efivarfs store is handed the immutable-flag helper. The store is owned here and lives
  // until the edit has returned.
  const std::unique_ptr<VariableStore> Store =
      IsEfivarfsFolder(Folder) ? EfivarfsStore(Folder, KernelImmutableFlag()) : FolderStore(Folder);
  return RunBootEdit(*Store, Options, DefaultBackupFolder);
}

}  // namespace devpath

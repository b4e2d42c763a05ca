// smmsim: loads an SMM driver image into the simulator, runs its entry point against the
// simulated firmware and raises a scenario of SMIs, printing what the image did.
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/EventLog.h"
#include "sim/ImageRunner.h"
#include "sim/IoTrap.h"
#include "sim/Isolation.h"
#include "sim/LinkerMap.h"
#include "sim/SimCpu.h"
#include "sim/SimFirmware.h"

namespace {

using smmsim::HexText;
using smmsim::SimDispatcher;
using smmsim::SimProtocol;
using smmsim::StatusName;

constexpr int ExitSuccess = 0;
constexpr int ExitLoadFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitFirmwareMisuse = 4;
constexpr int ExitEntryWarning = 6;
static_assert(smmsim::FaultExitStatus == 3);
static_assert(smmsim::IsolationExitStatus == 5);
static_assert(smmsim::WatchdogExitStatus == 7);
constexpr uint64_t DefaultTimeoutMilliseconds = 5000;

// The literal is raw, so quotes and line breaks stand as typed, but a closing parenthesis directly
// followed by a double quote would end it early. It is printed with fputs, not as a format string,
// so a percent sign needs no doubling.
constexpr const char* UsageText =
    R"(usage: smmsim [options] IMAGE.efi

Loads IMAGE.efi (a PE32+ SMM driver) into the SMM simulator, calls its entry point with the
simulated firmware tables, then raises a scenario of SMIs and prints the port writes each
one caused, together with the privileged processor instructions the simulator emulated for
it (moves of CR0 and CR4, WBINVD, RDMSR, WRMSR, CLI, STI, INCSSP), in the order they ran.

  --map FILE              the image's linker map, to print routines by name; by default
                          IMAGE.map beside the image is read when it exists

Scenario (default: software SMI 0xBF, software SMI 0x42, the second dispatcher's event, S3
entry, S4 entry, a root SMI). Any of these options replaces the default; the SMIs are raised
in the order the options are given:
  --sw-smi VALUE          software SMI with command value VALUE (0 to 0xFF)
  --aux                   the second dispatcher's event
  --s3, --s4              S3 or S4 sleep-state entry
  --root                  a root SMI
  --scenario LIST         comma-separated steps: sw=VALUE, aux, s3, s4, root;
                          "none" raises no SMI

Faults:
  --absent PROTOCOL       the protocol is absent: smm-base2, smm-access2, sw-dispatch,
                          sx-dispatch, aux-dispatch (repeatable)
  --fail-register DISPATCHER[=STATUS]
                          registrations with DISPATCHER (sw, sx or aux) return STATUS
  --fail-root-register[=STATUS]
                          SmiHandlerRegister returns STATUS
  --no-root-register      the SMST has no SmiHandlerRegister (a null member)
  --null-interface PROTOCOL
                          a lookup finds PROTOCOL (one of those --absent names) and hands
                          back a null interface with EFI_SUCCESS (repeatable)
  --locate-status PROTOCOL=STATUS
                          a lookup that finds PROTOCOL returns STATUS with the interface:
                          a warning (EFI_WARN_STALE_DATA) or an error (repeatable)
  --pool-limit N          SmmAllocatePool fails once N allocations have succeeded
  --fail-allocation N     only the Nth call of SmmAllocatePool (from 1) fails
  --fail-allocation-size BYTES
                          every SmmAllocatePool of BYTES bytes fails

STATUS is a status name (EFI_ACCESS_DENIED) or a number (0x800000000000000F); where it may
be left out it defaults to EFI_OUT_OF_RESOURCES.

Isolation (while an SMI handler of the image runs; the entry point runs before SMM is
locked, so only the calling convention is checked at its return; no system call from image
code ever reaches the kernel, in the entry or a handler, whatever --isolation says):
  --isolation on|off      check the isolation rules (default on): only the image's code
                          runs, memory outside the image, SMRAM, its stack and the buffers
                          its dispatcher passed is not touched, only a 16-bit out to port
                          0x80 reaches a port, the processor state comes back unchanged
  --stack-limit BYTES     stack a handler may use (default 4096)
  --comm-buffer PLACE     hands root handlers a communication buffer they must not trust:
                          outside (64 bytes outside SMRAM), smram-edge (64 bytes whose
                          second half lies in SMRAM) or lying-size (64 bytes whose size
                          says 1 MiB); any use of it is reported with what was read
  --timeout MILLISECONDS  the watchdog stops an entry or handler that runs longer
                          (default 5000; 0 switches it off)

  -h, --help              print this text

Exit status: 0 the image loaded, its entry returned EFI_SUCCESS, the scenario ran and no
rule was broken; 1 the file could not be loaded, its map could not be read or belongs to
another image, or the entry returned an error status; 2 bad arguments; 3 a fault the
simulator does not emulate, or an instruction its processor refuses (an MSR it does not
hold), ended the run (the report on standard error gives its address, RVA and instruction
bytes); 4 the firmware saw misuse (a double free, a pointer it cannot use); 5 the image
broke an isolation rule or the calling convention; 6 the entry returned a warning status;
7 the watchdog stopped the image.
)";

enum class StepKind : uint8_t { SoftwareSmi, Auxiliary, S3Entry, S4Entry, Root };

struct ScenarioStep {
  StepKind Kind = StepKind::Root;
  UINT8 Value = 0;
};

struct Options {
  smmsim::SimConfig Config;
  uint64_t TimeoutMilliseconds = DefaultTimeoutMilliseconds;
  std::optional<std::vector<ScenarioStep>> Scenario;
  std::string ImagePath;
  std::optional<std::string> MapPath;
  bool Help = false;
};

// Thrown while arguments are read and caught by this exact type in main. It does not derive from
// std::exception, so a handler for that class would not see it.
struct UsageError {
  std::string Message;
};

const std::vector<ScenarioStep> DefaultScenario = {
    {StepKind::SoftwareSmi, 0xBF}, {StepKind::SoftwareSmi, 0x42}, {StepKind::Auxiliary, 0},
    {StepKind::S3Entry, 0},        {StepKind::S4Entry, 0},        {StepKind::Root, 0},
};

// Reads one step word, both for --scenario items and for the options --aux, --s3, --s4 and --root.
// An unknown word gives no value instead of an exception, which lets the caller word the message.
std::optional<ScenarioStep> ParseStep(std::string_view Text) {
  if (Text == "aux") {
    return ScenarioStep{StepKind::Auxiliary, 0};
  }
  if (Text == "s3") {
    return ScenarioStep{StepKind::S3Entry, 0};
  }
  if (Text == "s4") {
    return ScenarioStep{StepKind::S4Entry, 0};
  }
  if (Text == "root") {
    return ScenarioStep{StepKind::Root, 0};
  }
  // Asking for three characters of a shorter text just yields the shorter text, so no length check
  // is needed first.
  if (Text.substr(0, 3) == "sw=") {
    const std::optional<uint64_t> Value = smmsim::ParseNumber(Text.substr(3));
    // The range test has to come before the narrowing cast: 0x142 would otherwise become 0x42 and
    // raise a different SMI. A value that is too large falls through to the "unknown step" result.
    if (Value.has_value() && *Value <= 0xFF) {
      return ScenarioStep{StepKind::SoftwareSmi, static_cast<UINT8>(*Value)};
    }
  }
  return std::nullopt;
}

// Option serves only the error text, since --absent, --null-interface and --locate-status share
// this function and the message should name the one the user typed.
SimProtocol ParseProtocol(std::string_view Text, std::string_view Option) {
  if (Text == "smm-base2") {
    return SimProtocol::SmmBase2;
  }
  if (Text == "smm-access2") {
    return SimProtocol::SmmAccess2;
  }
  if (Text == "sw-dispatch") {
    return SimProtocol::SwDispatch;
  }
  if (Text == "sx-dispatch") {
    return SimProtocol::SxDispatch;
  }
  if (Text == "aux-dispatch") {
    return SimProtocol::AuxiliaryDispatch;
  }
  throw UsageError{std::string(Option) + ": unknown protocol \"" + std::string(Text) + "\""};
}

// Gives no value for an unknown name; unlike ParseProtocol it leaves the error to its caller.
std::optional<SimDispatcher> ParseDispatcher(std::string_view Text) {
  if (Text == "sw") {
    return SimDispatcher::Software;
  }
  if (Text == "sx") {
    return SimDispatcher::SleepState;
  }
  if (Text == "aux") {
    return SimDispatcher::Auxiliary;
  }
  return std::nullopt;
}

// An empty text stands for a status that was left out and gives the default. Callers therefore
// have to reject a bare trailing "=" themselves before they get here, as SplitAtStatus and the
// --fail-root-register branch do.
EFI_STATUS ParseFaultStatus(std::string_view Text, std::string_view Option) {
  if (Text.empty()) {
    return EFI_OUT_OF_RESOURCES;
  }
  const std::optional<EFI_STATUS> Status = smmsim::ParseStatus(Text);
  if (!Status.has_value()) {
    throw UsageError{std::string(Option) + ": \"" + std::string(Text) +
                     "\" is not a status name or number"};
  }
  return *Status;
}

// "NAME=STATUS" as the name and the status text; "NAME" alone gives an empty status.
std::pair<std::string_view, std::string_view> SplitAtStatus(std::string_view Text,
                                                            std::string_view Option) {
  // Splits at the first "=", so "sw=EFI_ACCESS_DENIED" gives "sw" and "EFI_ACCESS_DENIED". Both
  // views point into the caller's text, which here is the argument array and lives as long as the
  // process.
  const size_t Equals = Text.find('=');
  if (Equals == std::string_view::npos) {
    return {Text, std::string_view()};
  }
  // For "sw=" the sign is at 2 and the size is 3. Letting it pass would return an empty status,
  // which ParseFaultStatus would take for an omitted one and turn into the default.
  if (Equals + 1 == Text.size()) {
    throw UsageError{std::string(Option) + ": empty status after \"=\""};
  }
  return {Text.substr(0, Equals), Text.substr(Equals + 1)};
}

// Creating the list on the first step is what replaces the default scenario; later steps are
// appended, which keeps the order of the command line.
void AddStep(Options& Parsed, ScenarioStep Step) {
  if (!Parsed.Scenario.has_value()) {
    Parsed.Scenario.emplace();
  }
  Parsed.Scenario->push_back(Step);
}

// Reads the arguments; throws UsageError naming what is wrong.
Options ParseArguments(int Count, char** Arguments) {
  Options Parsed;
  for (int Index = 1; Index < Count; ++Index) {
    std::string_view Argument = Arguments[Index];
    std::string_view Name = Argument;
    std::optional<std::string_view> Inline;
    if (Argument.substr(0, 2) == "--") {
      if (const size_t Equals = Argument.find('='); Equals != std::string_view::npos) {
        Name = Argument.substr(0, Equals);
        Inline = Argument.substr(Equals + 1);
      }
    }
    const auto Value = [&]() -> std::string_view {
      if (Inline.has_value()) {
        return *Inline;
      }
      if (Index + 1 >= Count) {
        throw UsageError{std::string(Name) + " needs a value"};
      }
      return Arguments[++Index];
    };
    const auto NoValue = [&]() {
      if (Inline.has_value()) {
        throw UsageError{std::string(Name) + " takes no value"};
      }
    };

    if (Name == "-h" || Name == "--help") {
      Parsed.Help = true;
    } else if (Name == "--sw-smi") {
      const std::string_view Text = Value();
      const std::optional<uint64_t> Number = smmsim::ParseNumber(Text);
      if (!Number.has_value() || *Number > 0xFF) {
        throw UsageError{"--sw-smi: \"" + std::string(Text) + "\" is not a value from 0 to 0xFF"};
      }
      AddStep(Parsed, ScenarioStep{StepKind::SoftwareSmi, static_cast<UINT8>(*Number)});
    } else if (Name == "--aux" || Name == "--s3" || Name == "--s4" || Name == "--root") {
      NoValue();
      AddStep(Parsed, *ParseStep(Name.substr(2)));
    } else if (Name == "--scenario") {
      std::string_view List = Value();
      Parsed.Scenario.emplace();
      while (List != "none" && !List.empty()) {
        const size_t Comma = List.find(',');
        const std::string_view Item = List.substr(0, Comma);
        const std::optional<ScenarioStep> Step = ParseStep(Item);
        if (!Step.has_value()) {
          throw UsageError{"--scenario: unknown step \"" + std::string(Item) + "\""};
        }
        Parsed.Scenario->push_back(*Step);
        List = Comma == std::string_view::npos ? std::string_view() : List.substr(Comma + 1);
        if (Comma != std::string_view::npos && List.empty()) {
          throw UsageError{"--scenario: empty step at the end of the list"};
        }
      }
    } else if (Name == "--absent") {
      Parsed.Config.Faults.MakeAbsent(ParseProtocol(Value(), Name));
    } else if (Name == "--null-interface") {
      Parsed.Config.Faults.LocateAsNull(ParseProtocol(Value(), Name));
    } else if (Name == "--locate-status") {
      const std::string_view Text = Value();
      const auto [Which, Status] = SplitAtStatus(Text, Name);
      const SimProtocol Protocol = ParseProtocol(Which, Name);
      if (Status.empty()) {
        throw UsageError{"--locate-status: \"" + std::string(Text) + "\" needs =STATUS"};
      }
      Parsed.Config.Faults.LocateWithStatus(Protocol, ParseFaultStatus(Status, Name));
    } else if (Name == "--no-root-register") {
      NoValue();
      Parsed.Config.Faults.WithoutSmiHandlerRegister();
    } else if (Name == "--fail-register") {
      const auto [Which, Status] = SplitAtStatus(Value(), Name);
      const std::optional<SimDispatcher> Dispatcher = ParseDispatcher(Which);
      if (!Dispatcher.has_value()) {
        throw UsageError{"--fail-register: unknown dispatcher \"" + std::string(Which) + "\""};
      }
      Parsed.Config.Faults.FailRegister(*Dispatcher, ParseFaultStatus(Status, Name));
    } else if (Name == "--fail-root-register") {
      if (Inline.has_value() && Inline->empty()) {
        throw UsageError{"--fail-root-register: empty status after \"=\""};
      }
      Parsed.Config.Faults.SmiHandlerRegisterStatus =
          ParseFaultStatus(Inline.value_or(std::string_view()), Name);
    } else if (Name == "--pool-limit") {
      const std::string_view Text = Value();
      const std::optional<uint64_t> Limit = smmsim::ParseNumber(Text);
      if (!Limit.has_value()) {
        throw UsageError{"--pool-limit: \"" + std::string(Text) + "\" is not a number"};
      }
      Parsed.Config.Faults.PoolAllocationLimit = static_cast<size_t>(*Limit);
    } else if (Name == "--fail-allocation" || Name == "--fail-allocation-size" ||
               Name == "--stack-limit" || Name == "--timeout") {
      const std::string_view Text = Value();
      const std::optional<uint64_t> Number = smmsim::ParseNumber(Text);
      if (!Number.has_value() || (Name == "--fail-allocation" && *Number == 0)) {
        throw UsageError{std::string(Name) + ": \"" + std::string(Text) + "\" is not " +
                         (Name == "--fail-allocation" ? "a number from 1" : "a number")};
      }
      if (Name == "--fail-allocation") {
        Parsed.Config.Faults.FailAllocationNumber = static_cast<size_t>(*Number);
      } else if (Name == "--fail-allocation-size") {
        Parsed.Config.Faults.FailAllocationSize = *Number;
      } else if (Name == "--stack-limit") {
        Parsed.Config.HandlerStackLimit = static_cast<size_t>(*Number);
      } else {
        Parsed.TimeoutMilliseconds = *Number;
      }
    } else if (Name == "--comm-buffer") {
      const std::string_view Text = Value();
      if (Text == "outside") {
        Parsed.Config.RootCommBuffer = smmsim::CommBufferPlacement::OutsideSmram;
      } else if (Text == "smram-edge") {
        Parsed.Config.RootCommBuffer = smmsim::CommBufferPlacement::SmramEdge;
      } else if (Text == "lying-size") {
        Parsed.Config.RootCommBuffer = smmsim::CommBufferPlacement::LyingSize;
      } else {
        throw UsageError{"--comm-buffer: \"" + std::string(Text) +
                         "\" is not outside, smram-edge or lying-size"};
      }
    } else if (Name == "--isolation") {
      const std::string_view Text = Value();
      if (Text != "on" && Text != "off") {
        throw UsageError{"--isolation: \"" + std::string(Text) + "\" is not on or off"};
      }
      Parsed.Config.Isolation = Text == "on";
    } else if (Name == "--map") {
      const std::string_view Text = Value();
      if (Text.empty()) {
        throw UsageError{"--map: empty file name"};
      }
      Parsed.MapPath = std::string(Text);
    } else if (Argument.size() > 1 && Argument[0] == '-') {
      throw UsageError{"unknown option " + std::string(Argument)};
    } else if (!Parsed.ImagePath.empty()) {
      throw UsageError{"more than one image file given"};
    } else {
      Parsed.ImagePath = std::string(Argument);
    }
  }
  if (!Parsed.Help && Parsed.ImagePath.empty()) {
    throw UsageError{"no image file given"};
  }
  return Parsed;
}

void PrintLine(const std::string& Text) { std::printf("%s\n", Text.c_str()); }

std::string ProtectionText(uint32_t Characteristics) {
  std::string Text;
  Text += (Characteristics & 0x40000000U) != 0 ? 'r' : '-';
  Text += (Characteristics & 0x80000000U) != 0 ? 'w' : '-';
  Text += (Characteristics & 0x20000000U) != 0 ? 'x' : '-';
  return Text;
}

void PrintImage(const std::string& Path, const smmsim::LoadedImage& Image) {
  PrintLine("loaded " + Path + ": " + std::to_string(Image.FileSize()) + " bytes, SizeOfImage " +
            HexText(Image.SizeOfImage()) + ", entry point RVA " + HexText(Image.EntryPointRva()));
  for (const smmsim::PeSection& Section : Image.Sections()) {
    char Line[160];
    std::snprintf(Line, sizeof(Line), "  section %-8s RVA %-8s size %-8s %s", Section.Name.c_str(),
                  HexText(Section.VirtualAddress).c_str(), HexText(Section.VirtualSize).c_str(),
                  ProtectionText(Section.Characteristics).c_str());
    PrintLine(Line);
  }
  PrintLine("  relocations applied: " + std::to_string(Image.RelocationsApplied()));
}

void PrintTrapRecords(const std::vector<smmsim::PortWrite>& Writes,
                      const std::vector<smmsim::ProcessorEvent>& Events,
                      const std::string& Indent) {
  for (const std::string& Line : smmsim::TrapRecordLines(Writes, Events)) {
    PrintLine(Indent + Line);
  }
}

// The image's map, when one is named or lies beside the image.
struct ImageSymbols {
  std::optional<smmsim::LinkerMap> Map;
  std::string Path;
};

// IMAGE.map for IMAGE.efi: the last extension of the file name replaced, or added.
std::string MapBesideImage(const std::string& ImagePath) {
  const size_t Slash = ImagePath.find_last_of('/');
  const size_t NameStart = Slash == std::string::npos ? 0 : Slash + 1;
  const size_t Dot = ImagePath.find_last_of('.');
  const bool HasExtension = Dot != std::string::npos && Dot > NameStart;
  return (HasExtension ? ImagePath.substr(0, Dot) : ImagePath) + ".map";
}

// Reads the map the options name, or the one beside the image when it exists. A map that is
// named or found but cannot be read, or that gives another entry point, is an error.
std::optional<ImageSymbols> LoadSymbols(const Options& Parsed, const smmsim::LoadedImage& Image,
                                        std::string& Error) {
  ImageSymbols Symbols;
  Symbols.Path = Parsed.MapPath.value_or(MapBesideImage(Parsed.ImagePath));
  std::error_code Ignored;
  if (!Parsed.MapPath.has_value() && !std::filesystem::exists(Symbols.Path, Ignored)) {
    return Symbols;
  }
  Symbols.Map = smmsim::LinkerMap::Load(Symbols.Path, Error);
  if (!Symbols.Map.has_value()) {
    return std::nullopt;
  }
  const std::optional<uint32_t> Entry = Symbols.Map->EntryPointRva();
  if (Entry.has_value() && *Entry != Image.EntryPointRva()) {
    Error = Symbols.Path + " is not the map of " + Parsed.ImagePath + ": its entry point is RVA " +
            HexText(*Entry) + ", the image's " + HexText(Image.EntryPointRva());
    return std::nullopt;
  }
  return Symbols;
}

std::string StepText(const ScenarioStep& Step) {
  switch (Step.Kind) {
    case StepKind::SoftwareSmi:
      return "software SMI " + HexText(Step.Value);
    case StepKind::Auxiliary:
      return "second dispatcher event";
    case StepKind::S3Entry:
      return "S3 entry";
    case StepKind::S4Entry:
      return "S4 entry";
    case StepKind::Root:
      return "root SMI";
  }
  return "unknown step";
}

smmsim::SmiRecord RaiseSmi(smmsim::SimFirmware& Firmware, const ScenarioStep& Step) {
  switch (Step.Kind) {
    case StepKind::SoftwareSmi:
      return Firmware.RaiseSoftwareSmi(Step.Value);
    case StepKind::Auxiliary:
      return Firmware.RaiseAuxiliaryEvent();
    case StepKind::S3Entry:
      return Firmware.RaiseSleepState(SxS3, SxEntry);
    case StepKind::S4Entry:
      return Firmware.RaiseSleepState(SxS4, SxEntry);
    case StepKind::Root:
      return Firmware.RaiseRootSmi();
  }
  return {};
}

// How an address is named in a violation or a watchdog report: inside the image by the
// nearest routine of the map, elsewhere as the firmware describes it.
smmsim::AddressNamer ReportNamer(const smmsim::SimFirmware& Firmware,
                                 const smmsim::LoadedImage& Image, const ImageSymbols& Symbols) {
  return [&Firmware, &Image, &Symbols](uint64_t Address) {
    const auto* Pointer = std::bit_cast<const VOID*>(Address);
    if (!Image.Contains(Pointer)) {
      return Firmware.DescribeAddress(Pointer);
    }
    const std::string Where = "image+" + HexText(Image.RvaOf(Pointer));
    const std::optional<std::string> Name =
        Symbols.Map.has_value() ? Symbols.Map->NearestName(Image.RvaOf(Pointer)) : std::nullopt;
    return Name.has_value() ? *Name + " (" + Where + ")" : Where;
  };
}

// What the run found besides what it printed: rule breaks, and whether the watchdog ended it.
struct Findings {
  size_t EntryViolations = 0;
  size_t SmiViolations = 0;
  bool TimedOut = false;
};

// Prints what a call through the thunk broke, under it; true when the watchdog stopped it.
bool PrintCallFindings(const smmsim::ImageCallOutcome& Call, const std::string& What,
                       const std::string& Indent, const smmsim::AddressNamer& Name,
                       size_t& Violations) {
  for (const smmsim::Violation& Found : Call.Violations) {
    PrintLine(Indent + "violation: " + smmsim::FormatViolation(Found, Name));
  }
  Violations += Call.Violations.size();
  if (Call.TimedOut) {
    std::fprintf(stderr, "smmsim: the watchdog stopped %s at %s\n", What.c_str(),
                 Name(Call.StoppedAt).c_str());
    return true;
  }
  if (Call.Stopped) {
    PrintLine(Indent + "stopped at that violation");
  }
  return false;
}

// Raises one SMI and prints what each handler did; false when the watchdog stopped one.
bool RaiseStep(smmsim::SimFirmware& Firmware, const ScenarioStep& Step, size_t Number,
               const smmsim::AddressNamer& Name, size_t& PortWrites, Findings& Found) {
  // Printed and flushed first: should a handler fault, the report follows its SMI.
  PrintLine("SMI " + std::to_string(Number) + ": " + StepText(Step));
  std::fflush(stdout);
  const smmsim::SmiRecord Smi = RaiseSmi(Firmware, Step);
  if (Smi.Runs.empty()) {
    PrintLine("  no handler registered");
  }
  for (const smmsim::HandlerRun& Run : Smi.Runs) {
    const std::string Handler =
        Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Run.Handler));
    PrintLine("  handler " + Handler + " (handle " +
              std::to_string(Firmware.HandleNumber(Run.Handle)) + ") -> " +
              (Run.Call.Stopped ? std::string("stopped") : StatusName(Run.Status)));
    for (const smmsim::FirmwareCall& Call : Run.Calls) {
      PrintLine("    call " + smmsim::FormatCall(Call));
    }
    PrintTrapRecords(Run.PortWrites, Run.ProcessorEvents, "    ");
    PortWrites += Run.PortWrites.size();
    if (Run.InImage && Firmware.Config().Isolation) {
      PrintLine("    stack: " + std::to_string(Run.Call.StackUsed) + " bytes");
    }
    if (PrintCallFindings(Run.Call, "handler " + Handler, "    ", Name, Found.SmiViolations)) {
      return false;
    }
  }
  return true;
}

// "1 SMI", "6 SMIs".
std::string CountText(size_t Count, const std::string& Noun) {
  return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

// Runs the scenario; false when the watchdog stopped a handler.
bool RunScenario(const Options& Parsed, smmsim::SimFirmware& Firmware,
                 const smmsim::AddressNamer& Name, Findings& Found) {
  size_t PortWrites = 0;
  const std::vector<ScenarioStep>& Steps = Parsed.Scenario.value_or(DefaultScenario);
  for (size_t Index = 0; Index < Steps.size(); ++Index) {
    if (!RaiseStep(Firmware, Steps[Index], Index + 1, Name, PortWrites, Found)) {
      return false;
    }
  }
  PrintLine("scenario done: " + CountText(Steps.size(), "SMI") + ", " +
            CountText(PortWrites, "port write"));
  PrintLine(Parsed.Config.Isolation ? "isolation: " + CountText(Found.SmiViolations, "violation") +
                                          " in " + CountText(Steps.size(), "SMI")
                                    : std::string("isolation: off"));
  return true;
}

// The entry point and what it did; false when the watchdog stopped it.
bool RunEntry(const smmsim::LoadedImage& Image, smmsim::SimFirmware& Firmware,
              const smmsim::AddressNamer& Name, EFI_STATUS& EntryStatus, Findings& Found) {
  PrintLine("entry point " + Firmware.DescribeAddress(Image.AddressOf(Image.EntryPointRva())) +
            ", called with the image handle and system table:");
  std::fflush(stdout);
  const size_t FirstWrite = smmsim::PortWriteCount();
  const size_t FirstEvent = smmsim::ProcessorEventCount();
  const smmsim::ImageCallOutcome Entry = smmsim::CallImageEntryPoint(Image, Firmware);
  for (const smmsim::FirmwareCall& Call : Firmware.Log().Calls()) {
    PrintLine("  " + smmsim::FormatCall(Call));
  }
  PrintTrapRecords(smmsim::PortWritesSince(FirstWrite), smmsim::ProcessorEventsSince(FirstEvent),
                   "  ");
  if (PrintCallFindings(Entry, "the entry point", "  ", Name, Found.EntryViolations)) {
    Found.TimedOut = true;
    return false;
  }
  EntryStatus = Entry.Result;
  PrintLine("entry returned " + StatusName(EntryStatus));
  return true;
}

// The exit status for what the run found, the most serious first.
int ExitStatusFor(EFI_STATUS EntryStatus, const Findings& Found,
                  const smmsim::SimFirmware& Firmware) {
  if (Found.TimedOut) {
    return smmsim::WatchdogExitStatus;
  }
  if (EfiIsError(EntryStatus)) {
    return ExitLoadFailed;
  }
  if (Found.EntryViolations + Found.SmiViolations != 0) {
    return smmsim::IsolationExitStatus;
  }
  if (!Firmware.Errors().empty()) {
    return ExitFirmwareMisuse;
  }
  return EntryStatus != EFI_SUCCESS ? ExitEntryWarning : ExitSuccess;
}

std::string DispatcherName(smmsim::SmiKind Kind) {
  switch (Kind) {
    case smmsim::SmiKind::Software:
      return "software SMI dispatcher";
    case smmsim::SmiKind::SleepState:
      return "sleep-state dispatcher";
    case smmsim::SmiKind::Auxiliary:
      return "second dispatcher";
    case smmsim::SmiKind::Root:
      return "SMST";
  }
  return "unknown dispatcher";
}

// The SMM core discards an image whose entry failed; a handler still registered then points
// into freed SMRAM, and the next SMI for it would jump there.
void PrintHandlersLeftBehind(const smmsim::SimFirmware& Firmware) {
  const std::vector<smmsim::HandlerRegistration> Left = Firmware.LiveRegistrationsIntoImage();
  for (const smmsim::HandlerRegistration& Registration : Left) {
    PrintLine("  left registered with the " + DispatcherName(Registration.Kind) + ": handler " +
              Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Registration.Handler)) +
              " (handle " + std::to_string(Firmware.HandleNumber(Registration.Handle)) + ")");
  }
  if (!Left.empty()) {
    std::fprintf(stderr, "smmsim: %s left registered, pointing into the image whose entry failed\n",
                 CountText(Left.size(), "handler").c_str());
  }
}

int Run(const Options& Parsed) {
  // The firmware first: the image is loaded into its SMRAM, and must go before it.
  smmsim::SimFirmware Firmware(Parsed.Config);
  std::string Error;
  std::optional<smmsim::LoadedImage> Image =
      smmsim::LoadImageFile(Parsed.ImagePath, Error, &Firmware.ImageSpace());
  if (!Image.has_value()) {
    std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
    return ExitLoadFailed;
  }
  const std::optional<ImageSymbols> Symbols = LoadSymbols(Parsed, *Image, Error);
  if (!Symbols.has_value()) {
    std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
    return ExitLoadFailed;
  }
  PrintImage(Parsed.ImagePath, *Image);
  if (Symbols->Map.has_value()) {
    PrintLine("  map " + Symbols->Path + ": " + std::to_string(Symbols->Map->SymbolCount()) +
              " symbols");
  }

  if (Symbols->Map.has_value()) {
    Firmware.SetImageSymbolNamer([&Map = *Symbols->Map](uint32_t Rva) { return Map.NameAt(Rva); });
  }
  Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
  smmsim::SetImageCallTimeout(std::chrono::milliseconds(Parsed.TimeoutMilliseconds));
  const smmsim::AddressNamer Name = ReportNamer(Firmware, *Image, *Symbols);

  Findings Found;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  if (RunEntry(*Image, Firmware, Name, EntryStatus, Found)) {
    if (EfiIsError(EntryStatus)) {
      std::fprintf(stderr,
                   "smmsim: the entry point returned %s: the image failed to load, so no SMI is "
                   "raised\n",
                   StatusName(EntryStatus).c_str());
      PrintHandlersLeftBehind(Firmware);
    } else {
      Found.TimedOut = !RunScenario(Parsed, Firmware, Name, Found);
    }
  }
  for (const std::string& Misuse : Firmware.Errors()) {
    std::fprintf(stderr, "smmsim: firmware misuse: %s\n", Misuse.c_str());
  }
  if (Found.EntryViolations + Found.SmiViolations != 0) {
    std::fprintf(stderr, "smmsim: the image broke %s\n",
                 CountText(Found.EntryViolations + Found.SmiViolations, "rule").c_str());
  }
  if (!EfiIsError(EntryStatus) && EntryStatus != EFI_SUCCESS) {
    std::fprintf(stderr, "smmsim: the entry point returned the warning %s\n",
                 StatusName(EntryStatus).c_str());
  }
  return ExitStatusFor(EntryStatus, Found, Firmware);
}

}  // namespace

int main(int Count, char** Arguments) {
  // Line by line, so nothing printed is lost when a fault ends the run from the trap.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options Parsed;
  try {
    Parsed = ParseArguments(Count, Arguments);
  } catch (const UsageError& Problem) {
    std::fprintf(stderr,
                 "smmsim: %s\nusage: smmsim [options] IMAGE.efi (smmsim --help lists them)\n",
                 Problem.Message.c_str());
    return ExitUsage;
  }
  if (Parsed.Help) {
    std::fputs(UsageText, stdout);
    return ExitSuccess;
  }
  return Run(Parsed);
}

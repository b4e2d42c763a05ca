#include "sim/run/ScenarioRunner.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "sim/model/IoTrap.h"
#include "sim/run/ImageRunner.h"
#include "sim/run/JsonReport.h"
#include "sim/run/ReportPrinter.h"

namespace smmsim {

namespace {

// What the run found besides what it printed: rule breaks, and whether the watchdog ended it.
struct Findings {
  size_t EntryViolations = 0;
  size_t SmiViolations = 0;
  bool TimedOut = false;
  std::string StoppedWhat;  // what the watchdog stopped, and where
  std::string StoppedAt;
};

// IMAGE.map for IMAGE.efi: the last extension of the file name replaced, or added.
std::string MapBesideImage(const std::string& ImagePath) {
  const size_t Slash = ImagePath.find_last_of('/');
  const size_t NameStart = Slash == std::string::npos ? 0 : Slash + 1;
  const size_t Dot = ImagePath.find_last_of('.');
  const bool HasExtension = Dot != std::string::npos && Dot > NameStart;
  return (HasExtension ? ImagePath.substr(0, Dot) : ImagePath) + ".map";
}

// Reads the map the request names, or the one beside the image when it exists. A map that is
// named or found but cannot be read, or that gives another entry point, is an error.
std::optional<ImageSymbols> LoadSymbols(const RunRequest& Request, const LoadedImage& Image,
                                        std::string& Error) {
  ImageSymbols Symbols;
  Symbols.Path = Request.MapPath.value_or(MapBesideImage(Request.ImagePath));
  std::error_code Ignored;
  if (!Request.MapPath.has_value() && !std::filesystem::exists(Symbols.Path, Ignored)) {
    return Symbols;
  }
  Symbols.Map = LinkerMap::Load(Symbols.Path, Error);
  if (!Symbols.Map.has_value()) {
    return std::nullopt;
  }
  const std::optional<uint32_t> Entry = Symbols.Map->EntryPointRva();
  if (Entry.has_value() && *Entry != Image.EntryPointRva()) {
    Error = Symbols.Path + " is not the map of " + Request.ImagePath + ": its entry point is RVA " +
            HexText(*Entry) + ", the image's " + HexText(Image.EntryPointRva());
    return std::nullopt;
  }
  return Symbols;
}

// The SMI's record, and SmiManage's status for a communicate call.
std::pair<SmiRecord, std::optional<EFI_STATUS>> RaiseSmi(SimFirmware& Firmware,
                                                         const ScenarioStep& Step) {
  switch (Step.Kind) {
    case StepKind::SoftwareSmi:
      return {Firmware.RaiseSoftwareSmi(Step.Value), std::nullopt};
    case StepKind::Auxiliary:
      return {Firmware.RaiseAuxiliaryEvent(), std::nullopt};
    case StepKind::S3Entry:
      return {Firmware.RaiseSleepState(SxS3, SxEntry), std::nullopt};
    case StepKind::S4Entry:
      return {Firmware.RaiseSleepState(SxS4, SxEntry), std::nullopt};
    case StepKind::Root:
      return {Firmware.RaiseRootSmi(), std::nullopt};
    case StepKind::PeriodicTimer:
      return {Firmware.RaisePeriodicTimer(), std::nullopt};
    case StepKind::IoTrap:
      return {Firmware.RaiseIoTrap(Step.Port, Step.WriteData), std::nullopt};
    case StepKind::PowerButton:
      return {Firmware.RaisePowerButton(), std::nullopt};
    case StepKind::StandbyButton:
      return {Firmware.RaiseStandbyButton(), std::nullopt};
    case StepKind::Gpi:
      return {Firmware.RaiseGpi(Step.Gpi), std::nullopt};
    case StepKind::Usb:
      return {Firmware.RaiseUsb(), std::nullopt};
    case StepKind::Communicate: {
      CommunicateResult Result = Firmware.Communicate(Step.Guid, Step.Message);
      return {std::move(Result.Smi), Result.Status};
    }
  }
  return {};
}

// Raises one SMI and prints what each handler did; false when the watchdog stopped one.
bool RaiseStep(SimFirmware& Firmware, const ScenarioStep& Step, size_t Number,
               const AddressNamer& Name, TrapTally& Tally, Findings& Found, JsonReport& Json) {
  // Printed and flushed first: should a handler fault, the report follows its SMI.
  PrintSmiStart(Number, StepText(Step));
  Json.SmiStart(Number, StepText(Step));
  const auto [Smi, ManageStatus] = RaiseSmi(Firmware, Step);
  if (Smi.Runs.empty()) {
    PrintNoHandler();
  }
  for (const HandlerRun& Run : Smi.Runs) {
    PrintHandlerRun(Firmware, Run, Name);
    Json.Handler(Firmware, Run, Name);
    Tally.PortWrites += Run.Tally.PortWrites;
    Tally.PortReads += Run.Tally.PortReads;
    PrintCallFindings(Run.Call, HandlerText(Firmware, Run), "    ", Name);
    Found.SmiViolations += Run.Call.Violations.size() + Run.Call.ViolationsCut;
    if (Run.Call.TimedOut) {
      Found.StoppedWhat = HandlerText(Firmware, Run);
      Found.StoppedAt = Name(Run.Call.StoppedAt);
      return false;
    }
  }
  if (ManageStatus.has_value()) {
    PrintManageStatus(*ManageStatus);
    Json.Communicate(Firmware, Step.Guid, Step.Message.size(), *ManageStatus);
  }
  return true;
}

// Runs the scenario; false when the watchdog stopped a handler.
bool RunSteps(const RunRequest& Request, SimFirmware& Firmware, const AddressNamer& Name,
              Findings& Found, JsonReport& Json) {
  TrapTally Tally;
  const std::vector<ScenarioStep>& Steps = Request.Steps;
  for (size_t Index = 0; Index < Steps.size(); ++Index) {
    if (!RaiseStep(Firmware, Steps[Index], Index + 1, Name, Tally, Found, Json)) {
      return false;
    }
  }
  PrintScenarioSummary(Steps.size(), Tally, Request.Config.Isolation, Found.SmiViolations);
  Json.Summary(Steps.size(), Tally, Request.Config.Isolation, Found.SmiViolations);
  return true;
}

// The entry point and what it did; false when the watchdog stopped it.
bool RunEntry(const LoadedImage& Image, SimFirmware& Firmware, ImageEngine& Engine,
              const AddressNamer& Name, EFI_STATUS& EntryStatus, Findings& Found,
              JsonReport& Json) {
  PrintEntryStart(Firmware, Image);
  Json.EntryStart(Firmware.DescribeAddress(Image.AddressOf(Image.EntryPointRva())));
  const size_t FirstWrite = PortWriteCount();
  const size_t FirstEvent = Firmware.Cpu().EventCount();
  const TrapTally FirstTally = TrapTallyNow(Firmware.Cpu());
  const ImageCallOutcome Entry =
      Engine.Call(Image.AddressOf(Image.EntryPointRva()),
                  {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                   reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                  ImageCallOptions{});
  // Notifies the entry's installs fired, which an engine runs once the entry returns.
  const std::vector<ImageCallOutcome> Notifies =
      Entry.TimedOut ? std::vector<ImageCallOutcome>{}
                     : Firmware.RunPendingNotifies(ImageCallOptions{});
  const std::vector<PortWrite> Writes = PortWritesSince(FirstWrite);
  const std::vector<ProcessorEvent> Events = Firmware.Cpu().EventsSince(FirstEvent);
  const TrapTally Tally = TrapTallySince(FirstTally, Firmware.Cpu());
  PrintEntryRecords(Firmware.Log(), Writes, Events, Tally);
  Json.EntryRecords(Firmware.Log(), Writes, Events, Tally);
  PrintCallFindings(Entry, "the entry point", "  ", Name);
  // The document lists the notifies' findings with the entry's, as it does for a handler's.
  ImageCallOutcome Listed = Entry;
  for (const ImageCallOutcome& Notify : Notifies) {
    Listed.Violations.insert(Listed.Violations.end(), Notify.Violations.begin(),
                             Notify.Violations.end());
    Listed.ViolationsCut += Notify.ViolationsCut;
  }
  Json.EntryFindings(Listed, Name);
  Found.EntryViolations += Entry.Violations.size() + Entry.ViolationsCut;
  for (const ImageCallOutcome& Notify : Notifies) {
    PrintCallFindings(Notify, "a protocol notify", "  ", Name);
    Found.EntryViolations += Notify.Violations.size() + Notify.ViolationsCut;
    Found.TimedOut = Found.TimedOut || Notify.TimedOut;
  }
  if (Entry.TimedOut || Found.TimedOut) {
    Found.TimedOut = true;
    Found.StoppedWhat = "the entry point";
    Found.StoppedAt = Name(Entry.StoppedAt);
    Json.EntryEnded(std::nullopt);
    return false;
  }
  EntryStatus = Entry.Result;
  if (Entry.Stopped) {
    PrintEntryStopped();
    Json.EntryEnded(std::nullopt);
  } else {
    PrintEntryStatus(EntryStatus);
    Json.EntryEnded(EntryStatus);
  }
  return true;
}

// The exit status for what the run found, the most serious first.
int ExitStatusFor(EFI_STATUS EntryStatus, const Findings& Found, const SimFirmware& Firmware) {
  if (Found.TimedOut) {
    return WatchdogExitStatus;
  }
  if (EfiIsError(EntryStatus)) {
    return ExitLoadFailed;
  }
  if (Found.EntryViolations + Found.SmiViolations != 0) {
    return IsolationExitStatus;
  }
  if (!Firmware.Errors().empty()) {
    return ExitFirmwareMisuse;
  }
  return EntryStatus != EFI_SUCCESS ? ExitEntryWarning : ExitSuccess;
}

}  // namespace

const std::vector<ScenarioStep>& DefaultScenario() {
  static const std::vector<ScenarioStep> Steps = {
      {StepKind::SoftwareSmi, 0xBF}, {StepKind::SoftwareSmi, 0x42}, {StepKind::Auxiliary, 0},
      {StepKind::S3Entry, 0},        {StepKind::S4Entry, 0},        {StepKind::Root, 0},
  };
  return Steps;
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
    case StepKind::PeriodicTimer:
      return "periodic timer SMI";
    case StepKind::IoTrap:
      return "IO trap SMI " + HexText(Step.Port) + ", write of " + HexText(Step.WriteData);
    case StepKind::PowerButton:
      return "power button SMI";
    case StepKind::StandbyButton:
      return "standby button SMI";
    case StepKind::Gpi:
      return "GPI SMI " + std::to_string(Step.Gpi);
    case StepKind::Usb:
      return "USB SMI";
    case StepKind::Communicate:
      return CommunicateText(Step.Guid, Step.Message.size());
  }
  return "unknown step";
}

namespace {

// How the run ended, for the JSON document.
nlohmann::ordered_json EndedFor(int Status, EFI_STATUS EntryStatus, const Findings& Found) {
  if (Found.TimedOut) {
    return {{"reason", "watchdog"}, {"stopped", Found.StoppedWhat}, {"at", Found.StoppedAt}};
  }
  if (Status == ExitLoadFailed && EfiIsError(EntryStatus)) {
    return {{"reason", "entry failed"}, {"status", StatusName(EntryStatus)}};
  }
  return {{"reason", "completed"}};
}

int RunScenario(const RunRequest& Request, ImageEngine& Engine, JsonReport& Json) {
  // The firmware first: the image is loaded into its SMRAM, and must go before it.
  SimFirmware Firmware(Request.Config);
  // OS memory the firmware could not lay out where it was asked to is a bad argument.
  if (!Firmware.OsMemoryError().empty()) {
    std::fprintf(stderr, "smmsim: %s\n", Firmware.OsMemoryError().c_str());
    Json.End(ExitUsage, {{"reason", "bad OS memory"}, {"error", Firmware.OsMemoryError()}});
    return ExitUsage;
  }
  std::string Error;
  std::optional<LoadedImage> Image =
      LoadImageFile(Request.ImagePath, Error, &Firmware.ImageSpace());
  if (!Image.has_value()) {
    std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
    Json.End(ExitLoadFailed, {{"reason", "load failed"}, {"error", Error}});
    return ExitLoadFailed;
  }
  const std::optional<ImageSymbols> Symbols = LoadSymbols(Request, *Image, Error);
  if (!Symbols.has_value()) {
    std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
    Json.End(ExitLoadFailed, {{"reason", "load failed"}, {"error", Error}});
    return ExitLoadFailed;
  }
  if (Symbols->Map.has_value()) {
    Firmware.SetImageSymbolNamer([&Map = *Symbols->Map](uint32_t Rva) { return Map.NameAt(Rva); });
  }
  Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
  Firmware.SetImageCaller([&Engine](const void* Routine, std::array<uint64_t, 4> Arguments,
                                    const ImageCallOptions& Options) {
    return Engine.Call(Routine, Arguments, Options);
  });
  // Prepared first: an engine that chooses how to run the image chooses here.
  Engine.Prepare(*Image, Firmware, Request.Timeout);
  PrintLine("engine: " + Engine.Description());
  Json.Engine(Engine.Description());
  PrintProcessors(Firmware);
  Json.Processors(Firmware);
  PrintImage(Request.ImagePath, *Image, *Symbols);
  Json.Image(Request.ImagePath, *Image, *Symbols);
  const AddressNamer Name = ReportNamer(Firmware, *Image, *Symbols);
  Engine.NameAddresses(Name);
  Json.NameAddresses(Name);
  // The namer reaches the firmware and the image, which end with this call.
  struct ForgetNames {
    JsonReport& Report;
    ~ForgetNames() { Report.NameAddresses(nullptr); }
  } Forget{Json};

  Findings Found;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  if (RunEntry(*Image, Firmware, Engine, Name, EntryStatus, Found, Json)) {
    if (EfiIsError(EntryStatus)) {
      const std::vector<std::string> LeftBehind = HandlersLeftBehind(Firmware);
      PrintEntryFailed(LeftBehind, EntryStatus);
      Json.EntryLeftRegistered(LeftBehind);
    } else {
      Found.TimedOut = !RunSteps(Request, Firmware, Name, Found, Json);
    }
  }
  PrintNotOffered(Firmware);
  const size_t Violations = Found.EntryViolations + Found.SmiViolations;
  PrintClosingLines(Firmware, Violations, EntryStatus);
  Json.Closing(Firmware, Violations);
  const int Status = ExitStatusFor(EntryStatus, Found, Firmware);
  Json.End(Status, EndedFor(Status, EntryStatus, Found));
  return Status;
}

}  // namespace

int RunImageScenario(const RunRequest& Request, ImageEngine& Engine,
                     const std::optional<std::string>& JsonPath) {
  JsonReport Json(JsonPath);
  if (JsonPath.has_value()) {
    WriteJsonReportAtFault(&Json);
  }
  const int Status = RunScenario(Request, Engine, Json);
  if (!JsonPath.has_value()) {
    return Status;
  }
  WriteJsonReportAtFault(nullptr);
  std::string Error;
  if (!Json.Write(Error)) {
    std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
    return ExitUsage;
  }
  return Status;
}

}  // namespace smmsim

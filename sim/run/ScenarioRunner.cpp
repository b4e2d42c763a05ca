#include "sim/run/ScenarioRunner.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "firmware/MmGuids.h"

#include "sim/model/IoTrap.h"
#include "sim/run/ImageRunner.h"
#include "sim/run/JsonReport.h"
#include "sim/run/ReportPrinter.h"

namespace smmsim {

namespace {

// What the run found besides what it printed: rule breaks, and whether the watchdog ended it.
struct Findings {
  size_t EntryViolations = 0;  // the entries', the notifies' they fired and the signals'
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

// The names addresses in each image print with: "image" for a lone image; among several the
// file's stem, printable, with "#2", "#3" after a stem that came before.
std::vector<std::string> ImageNames(const std::vector<std::string>& Paths) {
  if (Paths.size() == 1) {
    return {"image"};
  }
  std::vector<std::string> Names;
  for (const std::string& Path : Paths) {
    const std::string Map = MapBesideImage(Path);
    const size_t Slash = Map.find_last_of('/');
    std::string Stem = Map.substr(Slash == std::string::npos ? 0 : Slash + 1);
    Stem.resize(Stem.size() - 4);  // ".map"
    for (char& Byte : Stem) {
      Byte = PrintableNameByte(static_cast<uint8_t>(Byte));
    }
    const size_t Earlier = static_cast<size_t>(
        std::count_if(Names.begin(), Names.end(), [&Stem](const std::string& Name) {
          return Name == Stem || Name.rfind(Stem + "#", 0) == 0;
        }));
    Names.push_back(Earlier == 0 ? Stem : Stem + "#" + std::to_string(Earlier + 1));
  }
  return Names;
}

// Reads the map named, or the one beside the image when it exists. A map that is named or
// found but cannot be read, or that gives another entry point, is an error.
std::optional<ImageSymbols> LoadSymbols(const std::string& ImagePath,
                                        const std::optional<std::string>& MapPath,
                                        const LoadedImage& Image, std::string& Error) {
  ImageSymbols Symbols;
  Symbols.Path = MapPath.value_or(MapBesideImage(ImagePath));
  std::error_code Ignored;
  if (!MapPath.has_value() && !std::filesystem::exists(Symbols.Path, Ignored)) {
    return Symbols;
  }
  Symbols.Map = LinkerMap::Load(Symbols.Path, Error);
  if (!Symbols.Map.has_value()) {
    return std::nullopt;
  }
  const std::optional<uint32_t> Entry = Symbols.Map->EntryPointRva();
  if (Entry.has_value() && *Entry != Image.EntryPointRva()) {
    Error = Symbols.Path + " is not the map of " + ImagePath + ": its entry point is RVA " +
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

// The entry point of the image at Index and what it did; false when the watchdog stopped it.
bool RunEntry(size_t Index, const LoadedImage& Image, SimFirmware& Firmware, ImageEngine& Engine,
              const AddressNamer& Name, EFI_STATUS& EntryStatus, Findings& Found,
              JsonReport& Json) {
  PrintEntryStart(Firmware, Image);
  Json.EntryStart(Index, Firmware.DescribeAddress(Image.AddressOf(Image.EntryPointRva())));
  const size_t FirstWrite = PortWriteCount();
  const size_t FirstEvent = Firmware.Cpu().EventCount();
  const size_t FirstCall = Firmware.Log().Size();
  const size_t FirstCut = Firmware.Log().Cut();
  const TrapTally FirstTally = TrapTallyNow(Firmware.Cpu());
  const ImageCallOutcome Entry =
      Engine.Call(Image.AddressOf(Image.EntryPointRva()),
                  {reinterpret_cast<uintptr_t>(Firmware.ImageHandle(Index)),
                   reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                  ImageCallOptions{});
  // Notifies the entry's installs fired, which an engine runs once the entry returns.
  const std::vector<ImageCallOutcome> Notifies =
      Entry.TimedOut ? std::vector<ImageCallOutcome>{}
                     : Firmware.RunPendingNotifies(ImageCallOptions{});
  const std::vector<PortWrite> Writes = PortWritesSince(FirstWrite);
  const std::vector<ProcessorEvent> Events = Firmware.Cpu().EventsSince(FirstEvent);
  const TrapTally Tally = TrapTallySince(FirstTally, Firmware.Cpu());
  const std::span<const FirmwareCall> Calls =
      std::span<const FirmwareCall>(Firmware.Log().Calls()).subspan(FirstCall);
  const size_t Cut = Firmware.Log().Cut() - FirstCut;
  PrintEntryRecords(Calls, Cut, Writes, Events, Tally);
  Json.EntryRecords(Calls, Cut, Writes, Events, Tally);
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

// After the last entry: end of DXE, then ready to lock, each notify they fire run under a
// handler's rules; false when the watchdog stopped one.
bool RunSignals(SimFirmware& Firmware, const AddressNamer& Name, Findings& Found,
                JsonReport& Json) {
  for (const EFI_GUID* Protocol : {&EfiSmmEndOfDxeProtocolGuid, &EfiSmmReadyToLockProtocolGuid}) {
    const SimFirmware::SignalRecord Signal = Firmware.SignalProtocol(*Protocol);
    PrintSignal(Firmware, Signal);
    Json.Signal(Firmware, Signal, Name);
    for (const HandlerRun& Run : Signal.Notifies) {
      PrintHandlerRun(Firmware, Run, Name);
      PrintCallFindings(Run.Call, HandlerText(Firmware, Run), "    ", Name);
      Found.EntryViolations += Run.Call.Violations.size() + Run.Call.ViolationsCut;
      if (Run.Call.TimedOut) {
        Found.TimedOut = true;
        Found.StoppedWhat = HandlerText(Firmware, Run);
        Found.StoppedAt = Name(Run.Call.StoppedAt);
        return false;
      }
    }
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

// The status the exit status and the closing lines go by: the first error an entry returned,
// else the first warning, else EFI_SUCCESS.
EFI_STATUS WorstOf(const std::vector<EFI_STATUS>& Statuses) {
  const auto Error = std::find_if(Statuses.begin(), Statuses.end(), EfiIsError);
  if (Error != Statuses.end()) {
    return *Error;
  }
  const auto Warning = std::find_if(Statuses.begin(), Statuses.end(),
                                    [](EFI_STATUS Status) { return Status != EFI_SUCCESS; });
  return Warning != Statuses.end() ? *Warning : EFI_SUCCESS;
}

int RunScenario(const RunRequest& Request, ImageEngine& Engine, JsonReport& Json) {
  // The firmware first: the images are loaded into its SMRAM, and must go before it.
  SimFirmware Firmware(Request.Config);
  // OS memory the firmware could not lay out where it was asked to is a bad argument.
  if (!Firmware.OsMemoryError().empty()) {
    std::fprintf(stderr, "smmsim: %s\n", Firmware.OsMemoryError().c_str());
    Json.End(ExitUsage, {{"reason", "bad OS memory"}, {"error", Firmware.OsMemoryError()}});
    return ExitUsage;
  }
  std::vector<std::string> Paths = {Request.ImagePath};
  Paths.insert(Paths.end(), Request.MoreImagePaths.begin(), Request.MoreImagePaths.end());
  const std::vector<std::string> Names = ImageNames(Paths);
  // Deques: the namers and the report hold the images and maps where they were made.
  std::deque<LoadedImage> Images;
  std::deque<ImageSymbols> Symbols;
  std::vector<ReportImage> Named;
  for (size_t Index = 0; Index < Paths.size(); ++Index) {
    std::string Error;
    const ImagePlacement Placement = Firmware.NextImagePlacement();
    std::optional<LoadedImage> Image = LoadImageFile(Paths[Index], Error, &Placement);
    std::optional<ImageSymbols> Map;
    if (Image.has_value()) {
      Map = LoadSymbols(Paths[Index], Index == 0 ? Request.MapPath : std::nullopt, *Image, Error);
    }
    if (!Map.has_value()) {
      std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
      Json.End(ExitLoadFailed, {{"reason", "load failed"}, {"error", Error}});
      return ExitLoadFailed;
    }
    Images.push_back(std::move(*Image));
    Symbols.push_back(std::move(*Map));
    SimFirmware::ImageSymbolNamer Namer;
    if (Symbols.back().Map.has_value()) {
      Namer = [&Map = *Symbols.back().Map](uint32_t Rva) { return Map.NameAt(Rva); };
    }
    Firmware.AddImage(Images.back().Base(), Images.back().SizeOfImage(), Names[Index],
                      std::move(Namer));
    Named.push_back(ReportImage{&Images.back(), &Symbols.back(), Names[Index]});
  }
  Firmware.SetImageCaller([&Engine](const void* Routine, std::array<uint64_t, 4> Arguments,
                                    const ImageCallOptions& Options) {
    return Engine.Call(Routine, Arguments, Options);
  });
  std::vector<const LoadedImage*> Loaded;
  Loaded.reserve(Images.size());
  for (const LoadedImage& Image : Images) {
    Loaded.push_back(&Image);
  }
  // Prepared first: an engine that chooses how to run the images chooses here.
  Engine.Prepare(Loaded, Firmware, Request.Timeout);
  PrintLine("engine: " + Engine.Description());
  Json.Engine(Engine.Description());
  PrintProcessors(Firmware);
  Json.Processors(Firmware);
  for (size_t Index = 0; Index < Images.size(); ++Index) {
    PrintImage(Paths[Index], Images[Index], Symbols[Index]);
    Json.Image(Paths[Index], Images[Index], Symbols[Index]);
  }
  const AddressNamer Name = ReportNamer(Firmware, Named);
  Engine.NameAddresses(Name);
  Json.NameAddresses(Name);
  // The namer reaches the firmware and the images, which end with this call.
  struct ForgetNames {
    JsonReport& Report;
    ~ForgetNames() { Report.NameAddresses(nullptr); }
  } Forget{Json};

  Findings Found;
  std::vector<EFI_STATUS> Statuses;
  std::optional<size_t> FirstFailed;
  bool Watchdog = false;
  for (size_t Index = 0; Index < Images.size() && !Watchdog; ++Index) {
    EFI_STATUS Status = EFI_SUCCESS;
    Watchdog = !RunEntry(Index, Images[Index], Firmware, Engine, Name, Status, Found, Json);
    if (Watchdog) {
      break;
    }
    Statuses.push_back(Status);
    if (EfiIsError(Status)) {
      // The SMM core discards the image and goes on with the next; what it left registered
      // points into freed SMRAM.
      const LeftBehind Left = LeftBehindIn(Firmware, Index);
      PrintEntryFailed(Left, Status, Images.size() > 1 ? &Names[Index] : nullptr);
      Json.EntryLeftBehind(Left);
      Firmware.UnloadImage(Index);
      FirstFailed = FirstFailed.value_or(Index);
    }
  }
  const bool AnyLoaded = std::any_of(Statuses.begin(), Statuses.end(),
                                     [](EFI_STATUS Status) { return !EfiIsError(Status); });
  if (!Watchdog && AnyLoaded) {
    Found.TimedOut =
        !RunSignals(Firmware, Name, Found, Json) || !RunSteps(Request, Firmware, Name, Found, Json);
  } else if (!Watchdog && Images.size() > 1) {
    PrintNoImageLoaded();
  }
  const EFI_STATUS EntryStatus = WorstOf(Statuses);
  PrintNotOffered(Firmware);
  const size_t Violations = Found.EntryViolations + Found.SmiViolations;
  PrintClosingLines(Firmware, Violations, EntryStatus);
  Json.Closing(Firmware, Violations);
  const int Status = ExitStatusFor(EntryStatus, Found, Firmware);
  nlohmann::ordered_json Ended = EndedFor(Status, EntryStatus, Found);
  if (FirstFailed.has_value() && Images.size() > 1 && Ended["reason"] == "entry failed") {
    Ended["image"] = Names[*FirstFailed];
  }
  Json.End(Status, std::move(Ended));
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

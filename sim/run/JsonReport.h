// The report of a run as one JSON document (smmsim --json FILE): the runner hands it the same
// records it hands the text report, at the same points, so both say the same in the same
// order. The document is written whole at the end of the run, or by the fault hook when a
// fault ends the process; docs/smmsim-report.schema.json describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/image/PeImage.h"
#include "sim/model/EventLog.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "sim/model/SimFirmware.h"
#include "sim/rules/Violation.h"
#include "sim/run/ReportPrinter.h"

namespace smmsim {

class JsonReport {
 public:
  // Path is the file the document goes to, "-" for standard output; without one nothing is
  // recorded (a run without --json builds no document).
  explicit JsonReport(std::optional<std::string> Path);
  ~JsonReport();
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  void Engine(const std::string& Description);
  // The processors and the one that raised the SMIs.
  void Processors(const SimFirmware& Firmware);
  // How a fault's place is named in the document's end; null forgets it (the run is over).
  void NameAddresses(AddressNamer Name) { Name_ = std::move(Name); }
  const AddressNamer& Namer() const { return Name_; }
  void Image(const std::string& Path, const LoadedImage& Loaded, const ImageSymbols& Symbols);
  // The entry of the image at Index (in the order Image was called) starts; what follows up
  // to the next EntryStart is its.
  void EntryStart(size_t Index, const std::string& Routine);
  void EntryRecords(std::span<const FirmwareCall> Calls, size_t Cut,
                    const std::vector<PortWrite>& Writes, const std::vector<ProcessorEvent>& Events,
                    const TrapTally& Tally);
  void EntryFindings(const ImageCallOutcome& Call, const AddressNamer& Name);
  // The status the entry returned; none when it was stopped before it returned.
  void EntryEnded(std::optional<EFI_STATUS> Status);
  // What the failed entry left behind: handlers and notifies registered, protocols installed.
  void EntryLeftBehind(const LeftBehind& Left);
  // A phase the simulator signalled after the last entry, with the notifies it ran.
  void Signal(const SimFirmware& Firmware, const SimFirmware::SignalRecord& Record,
              const AddressNamer& Name);
  void SmiStart(size_t Number, const std::string& What);
  void Handler(const SimFirmware& Firmware, const HandlerRun& Run, const AddressNamer& Name);
  // A communicate call's header, its message as the last handler left it and SmiManage's
  // status, after its handlers.
  void Communicate(const SimFirmware& Firmware, const EFI_GUID& HandlerType, size_t MessageLength,
                   EFI_STATUS Status);
  void Summary(size_t Smis, const TrapTally& Tally, bool Isolation, size_t Violations);
  void Closing(const SimFirmware& Firmware, size_t Violations);
  // How the run ended: Reason with its details, and the exit status.
  void End(int ExitStatus, nlohmann::ordered_json Ended);

  // Writes the document where the constructor said; false with Error set when it cannot.
  bool Write(std::string& Error) const;
  const nlohmann::ordered_json& Document() const { return Document_; }

 private:
  nlohmann::ordered_json& CurrentEntry();
  bool On_ = false;
  size_t CurrentImage_ = 0;
  std::string Path_;
  AddressNamer Name_;
  nlohmann::ordered_json Document_;
};

// Makes Report the document a fault report completes and writes before the run ends (null:
// none); the fault's first line becomes its "ended" reason.
void WriteJsonReportAtFault(JsonReport* Report);

// Why FILE cannot take the document (a directory, a FIFO, a symlink, something that is no
// regular file, a directory that is not there); none when it can.
std::optional<std::string> JsonTargetProblem(const std::string& Path);

// Writes Text to Path whole: a temporary file beside it, renamed over it; "-" is standard
// output. False with Error set when it cannot.
bool WriteFileWhole(const std::string& Path, const std::string& Text, std::string& Error);

}  // namespace smmsim

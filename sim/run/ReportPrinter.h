// The report of a run as smmsim prints it: the image and its sections, what the entry point
// did, each SMI with what its handlers did, and the closing lines on standard error. The
// scenario runner calls it as the run goes, whichever engine runs the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/image/LinkerMap.h"
#include "sim/image/PeImage.h"
#include "sim/model/EventLog.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "sim/model/SimFirmware.h"

namespace smmsim {

// The image's map, when one is named or lies beside the image.
struct ImageSymbols {
  std::optional<LinkerMap> Map;
  std::string Path;
};

// "1 SMI", "6 SMIs".
std::string CountText(size_t Count, const std::string& Noun);

// One line on standard output, unless the text report is off (the JSON document alone goes
// there); what goes to standard error is printed either way.
void PrintLine(const std::string& Text);
void SetTextReport(bool On);

// "processors: 4, SMIs raised on CPU 2", only when there are several.
void PrintProcessors(const SimFirmware& Firmware);

// "r-x": how a section is mapped.
std::string ProtectionText(uint32_t Characteristics);

// "loaded PATH: ...", one line per section, the relocations and the map when there is one.
void PrintImage(const std::string& Path, const LoadedImage& Image, const ImageSymbols& Symbols);

// An image of the run as the report names it: "image" for a lone one, else its file's stem.
struct ReportImage {
  const LoadedImage* Image = nullptr;
  const ImageSymbols* Symbols = nullptr;
  std::string Name;
};

// How an address is named in a violation or a watchdog report: inside an image by the
// nearest routine of its map, elsewhere as the firmware describes it.
AddressNamer ReportNamer(const SimFirmware& Firmware, std::vector<ReportImage> Images);

// Port accesses and emulated instructions, merged into the order they ran, one per line,
// after a line saying how many of the Tally the trap's rings no longer held.
void PrintTrapRecords(const std::vector<PortWrite>& Writes,
                      const std::vector<ProcessorEvent>& Events, const TrapTally& Tally,
                      const std::string& Indent);
// "call log cut at N entries: ..." when Cut calls were not kept.
void PrintCallsCut(size_t Cut, const std::string& Indent);

// What a call through the thunk broke, under it; the watchdog's stop goes to standard error
// naming What, a stop at a violation to standard output.
void PrintCallFindings(const ImageCallOutcome& Call, const std::string& What,
                       const std::string& Indent, const AddressNamer& Name);

// "entry point ...:" before the entry runs, flushed so a fault report follows it.
void PrintEntryStart(const SimFirmware& Firmware, const LoadedImage& Image);
// The firmware calls the entry made (Cut more not kept) and what the trap recorded while it
// ran.
void PrintEntryRecords(std::span<const FirmwareCall> Calls, size_t Cut,
                       const std::vector<PortWrite>& Writes,
                       const std::vector<ProcessorEvent>& Events, const TrapTally& Tally);
void PrintEntryStatus(EFI_STATUS Status);
// An entry stopped at a violation returned nothing; the run goes on with what it registered.
void PrintEntryStopped();
// What still points into the image at Index after its entry failed: handlers ("software SMI
// dispatcher: handler NAME (handle N)"), protocol notifies ("SMM database: notify NAME for
// PROTOCOL (notify registration N)") and protocols installed with an interface in it
// ("PROTOCOL on protocol handle N, interface NAME").
struct LeftBehind {
  std::vector<std::string> Handlers;
  std::vector<std::string> Notifies;
  std::vector<std::string> Protocols;
};
LeftBehind LeftBehindIn(const SimFirmware& Firmware, size_t Index = 0);
// The entry failed, and what it left behind is named. A lone image (no ImageName): no SMI is
// raised. Among several the SMM core unloads the image and goes on with the next.
void PrintEntryFailed(const LeftBehind& Left, EFI_STATUS Status,
                      const std::string* ImageName = nullptr);
// Every entry of several images failed: no SMI is raised.
void PrintNoImageLoaded();

// "SMI N: WHAT", flushed so a fault report follows it.
void PrintSmiStart(size_t Number, const std::string& What);
void PrintNoHandler();
// A handler's line with its status, its calls and records, its save-state writes, its accesses
// to OS memory, the message a communicate handler left, and the stack it used. Name names the
// instructions of the accesses (by default as the firmware describes addresses).
void PrintHandlerRun(const SimFirmware& Firmware, const HandlerRun& Run,
                     const AddressNamer& Name = {});
// "os: write of os+0x18 (8 bytes) at Handler+0x12 (image+0x1012)".
std::string FormatOsAccess(const OsAccess& Access, const SimFirmware& Firmware,
                           const AddressNamer& Name);
// A message in hex, 16 bytes a line, each line led by its offset ("+0x10  4F 4B ...").
std::vector<std::string> MessageLines(const std::vector<uint8_t>& Message);
// The heading of a communicate handler's message: "message, 16 bytes:", with the size it left
// in *CommBufferSize when that differs.
std::string MessageHeading(const HandlerRun& Run);
// "bytes 48 65 6C": a message in one string, as the JSON document gives it.
std::string MessageHex(const std::vector<uint8_t>& Message);
// What SmiManage returned for a communicate call, after its handlers.
void PrintManageStatus(EFI_STATUS Status);
// "handler image+0x..." as the run names it in a watchdog report; "notify ..." for a notify.
std::string HandlerText(const SimFirmware& Firmware, const HandlerRun& Run);
// "protocol handle 7" for a notify's run, "handle 3" for a handler's.
std::string RunHandleText(const SimFirmware& Firmware, const HandlerRun& Run);
// "handler NAME (handle N) -> STATUS", or "... -> not called: its image was unloaded".
std::string RunLine(const SimFirmware& Firmware, const HandlerRun& Run);

// "end of DXE: EFI_SMM_END_OF_DXE_PROTOCOL installed on protocol handle 6" and the notifies it
// ran, each as a handler's run; nothing when it fired none (a driver that waits for neither
// signal reads the report it always did).
void PrintSignal(const SimFirmware& Firmware, const SimFirmware::SignalRecord& Signal);
// What a signal is called in the report: "end of DXE", "ready to lock".
std::string SignalText(const EFI_GUID& Protocol);

// "scenario done: ..." and the isolation verdict.
void PrintScenarioSummary(size_t Smis, const TrapTally& Tally, bool Isolation, size_t Violations);
// "isolation: 0 violations in 6 SMIs", or "isolation: off".
std::string VerdictText(size_t Smis, bool Isolation, size_t Violations);

// The protocols lookups asked for that nothing offered, with their names where known, after
// the scenario; nothing when every lookup was served.
void PrintNotOffered(const SimFirmware& Firmware);

// The closing lines on standard error: firmware misuse, broken rules, an entry's warning.
void PrintClosingLines(const SimFirmware& Firmware, size_t Violations, EFI_STATUS EntryStatus);

}  // namespace smmsim

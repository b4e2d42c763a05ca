/*
 * Builds one JSON document piece by piece while a run goes on and writes it out at the end. The
 * recording methods do nothing when no path was given, so callers need not test for that. Order
 * matters: an image is added before its entry starts, and an SMI is started before its handlers or
 * communicate result are recorded, because those go into the latest SMI. A file-wide pointer names
 * the report that the fault hook finishes if a fault cuts the run short. Both endings use the same
 * whole-file writer.
 */
#include "sim/run/JsonReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace smmsim {

namespace {

using Json = nlohmann::ordered_json;

Json CallJson(const FirmwareCall& Call) {
  Json Item;
  Item["service"] = std::string(ServiceName(Call.Service));
  Item["arguments"] = Call.Arguments;
  Item["status"] = StatusName(Call.Status);
  // An empty outcome leaves the key out, so a reader of the document has to test for it.
  if (!Call.Outcome.empty()) {
    Item["outcome"] = Call.Outcome;
  }
  Item["text"] = FormatCall(Call);
  return Item;
}

Json CallsJson(std::span<const FirmwareCall> Calls) {
  Json List = Json::array();
  for (const FirmwareCall& Call : Calls) {
    List.push_back(CallJson(Call));
  }
  return List;
}

// Port accesses and emulated instructions merged into the order they ran, as the text lists
// them.
Json RecordsJson(const std::vector<PortWrite>& Writes, const std::vector<ProcessorEvent>& Events) {
  Json List = Json::array();
  size_t Write = 0;
  size_t Event = 0;
  while (Write < Writes.size() || Event < Events.size()) {
    // Once the events run out, the port list is taken without touching Events[Event], which would
    // be past the end; the second test guards Writes the same way. With port sequences 1 and 4 and
    // event sequences 2 and 3 the list comes out 1, 2, 3, 4. On equal numbers the event goes
    // first, because the comparison is strict. Both inputs have to be in rising order already.
    const bool PortFirst =
        Event == Events.size() ||
        (Write < Writes.size() && Writes[Write].Sequence < Events[Event].Sequence);
    Json Item;
    if (PortFirst) {
      const PortWrite& Access = Writes[Write++];
      Item["kind"] = Access.IsRead ? "in" : "out";
      Item["port"] = HexText(Access.Port);
      Item["width"] = Access.Width;
      Item["value"] = HexText(Access.Value);
      Item["text"] = FormatPortWrite(Access);
    } else {
      Item["kind"] = "instruction";
      Item["text"] = FormatProcessorEvent(Events[Event++]);
    }
    List.push_back(std::move(Item));
  }
  return List;
}

// Counts the records that were tallied but are not in the two lists: a tally of 10 with 6 kept
// gives 4. The comparison comes first because the values are unsigned, and a plain subtraction
// would wrap to a huge number if more were kept than tallied.
size_t RecordsCut(const std::vector<PortWrite>& Writes, const std::vector<ProcessorEvent>& Events,
                  const TrapTally& Tally) {
  const size_t Kept = Writes.size() + Events.size();
  return Tally.Total() > Kept ? Tally.Total() - Kept : 0;
}

// Shared by image entries and handler runs, so both carry the same three keys. The violations list
// is written even when it is empty.
void AddFindings(Json& Into, const ImageCallOutcome& Call, const AddressNamer& Name) {
  Json List = Json::array();
  for (const Violation& Found : Call.Violations) {
    List.push_back({{"rule", RuleName(Found.Rule)}, {"text", FormatViolation(Found, Name)}});
  }
  Into["violations"] = std::move(List);
  Into["violationsCut"] = Call.ViolationsCut;
  Into["stopped"] = Call.Stopped;
}

// Borrowed, not owned: the destructor of JsonReport clears it when it points at the object going
// away.
JsonReport* FaultReport = nullptr;

void WriteAtFault(const char* Fault, uint64_t Rip) {
  // Takes the pointer and leaves null behind, so a second fault while this one is being reported
  // finds no report and returns instead of starting over.
  JsonReport* Report = std::exchange(FaultReport, nullptr);
  if (Report == nullptr) {
    return;
  }
  Json Ended{{"reason", "fault"}, {"fault", Fault}};
  // The namer may have been reset once the run was over; the document then gives the fault without
  // its place.
  if (Report->Namer()) {
    Ended["at"] = Report->Namer()(Rip);
  }
  // Has to come before Write, so that the file holds the exit status and reason along with what
  // was recorded up to the fault.
  Report->End(FaultExitStatus, std::move(Ended));
  std::string Error;
  if (!Report->Write(Error)) {
    std::fprintf(stderr, "smmsim: %s\n", Error.c_str());
  }
}

}  // namespace

JsonReport::JsonReport(std::optional<std::string> Path)
    : On_(Path.has_value()), Path_(std::move(Path).value_or("")) {
  // ordered_json keeps keys in the order they are first set, so these three lead the document
  // whatever is recorded later. A run that ends early still has both arrays, empty if need be.
  Document_["engine"] = nullptr;
  Document_["images"] = Json::array();
  Document_["smis"] = Json::array();
}

JsonReport::~JsonReport() {
  // Only the registered report unhooks itself; destroying another one leaves the registration
  // alone. Without this the hook would follow a pointer to a dead object.
  if (FaultReport == this) {
    WriteJsonReportAtFault(nullptr);
  }
}

void JsonReport::Engine(const std::string& Description) {
  if (On_) {
    Document_["engine"] = Description;
  }
}

void JsonReport::Processors(const SimFirmware& Firmware) {
  if (On_) {
    Document_["processors"] = {{"count", Firmware.CpuCount()},
                               {"smiCpu", Firmware.Config().SmiCpu}};
  }
}

void JsonReport::Image(const std::string& Path, const LoadedImage& Loaded,
                       const ImageSymbols& Symbols) {
  if (!On_) {
    return;
  }
  Json Item;
  Item["path"] = Path;
  Item["fileSize"] = Loaded.FileSize();
  Item["sizeOfImage"] = HexText(Loaded.SizeOfImage());
  Item["entryPointRva"] = HexText(Loaded.EntryPointRva());
  Json Sections = Json::array();
  for (const PeSection& Section : Loaded.Sections()) {
    Sections.push_back({{"name", Section.Name},
                        {"rva", HexText(Section.VirtualAddress)},
                        {"size", HexText(Section.VirtualSize)},
                        {"protection", ProtectionText(Section.Characteristics)}});
  }
  Item["sections"] = std::move(Sections);
  Item["relocationsApplied"] = Loaded.RelocationsApplied();
  // The map key is present only for an image that has a symbol map.
  if (Symbols.Map.has_value()) {
    Item["map"] = {{"path", Symbols.Path}, {"symbols", Symbols.Map->SymbolCount()}};
  }
  // The position in this array is the index that EntryStart takes later.
  Document_["images"].push_back(std::move(Item));
}

// The non-const operator[] creates the entry key on first use, so no method has to set it up. It
// would also pad the array with nulls for an index past its end, which is why Image must already
// have been called for the current index.
Json& JsonReport::CurrentEntry() { return Document_["images"][CurrentImage_]["entry"]; }

void JsonReport::EntryStart(size_t Index, const std::string& Routine) {
  if (On_) {
    CurrentImage_ = Index;
    CurrentEntry()["routine"] = Routine;
  }
}

void JsonReport::EntryRecords(std::span<const FirmwareCall> Calls, size_t Cut,
                              const std::vector<PortWrite>& Writes,
                              const std::vector<ProcessorEvent>& Events, const TrapTally& Tally) {
  if (!On_) {
    return;
  }
  Json& Entry = CurrentEntry();
  // These assignments replace what the keys held, so a second call for the same entry would keep
  // only the later lists.
  Entry["calls"] = CallsJson(Calls);
  Entry["callsCut"] = Cut;
  Entry["records"] = RecordsJson(Writes, Events);
  Entry["recordsCut"] = RecordsCut(Writes, Events, Tally);
}

void JsonReport::EntryFindings(const ImageCallOutcome& Call, const AddressNamer& Name) {
  if (!On_) {
    return;
  }
  AddFindings(CurrentEntry(), Call, Name);
}

void JsonReport::EntryEnded(std::optional<EFI_STATUS> Status) {
  if (!On_) {
    return;
  }
  Json& Entry = CurrentEntry();
  // A null status says the entry was stopped. That differs from a missing key, which is what a
  // fault inside the entry leaves.
  Entry["status"] = Status.has_value() ? Json(StatusName(*Status)) : Json(nullptr);
}

void JsonReport::EntryLeftBehind(const LeftBehind& Left) {
  if (!On_) {
    return;
  }
  // Handlers and notifies share one list, handlers first. It is written even when empty, while
  // leftInstalled appears only when there is a protocol to name.
  std::vector<std::string> Registered = Left.Handlers;
  Registered.insert(Registered.end(), Left.Notifies.begin(), Left.Notifies.end());
  CurrentEntry()["leftRegistered"] = Registered;
  if (!Left.Protocols.empty()) {
    CurrentEntry()["leftInstalled"] = Left.Protocols;
  }
}

void JsonReport::SmiStart(size_t Number, const std::string& What) {
  if (!On_) {
    return;
  }
  // Handler and Communicate write into this newest element. An SMI that runs no handler keeps the
  // empty list.
  Document_["smis"].push_back({{"number", Number}, {"what", What}, {"handlers", Json::array()}});
}

namespace {

// A handler's run, or a notify's: what the text prints under its line.
Json RunJson(const SimFirmware& Firmware, const HandlerRun& Run, const AddressNamer& Name) {
  Json Item;
  // Run.Handle is numbered by one of two tables: a notify's by the SMM protocol database, a
  // handler's by the firmware. A set Notify pointer decides which, and the key name changes with
  // it.
  if (Run.Notify != nullptr) {
    Item["notify"] = Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Run.Notify));
    Item["protocolHandle"] = Firmware.SmmProtocols().HandleNumber(Run.Handle);
  } else {
    Item["handler"] = Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Run.Handler));
    Item["handle"] = Firmware.HandleNumber(Run.Handle);
  }
  // A run that did not happen has nothing more to report, so the object ends here without calls,
  // records or findings.
  if (Run.ImageUnloaded) {
    Item["result"] = "not called: its image was unloaded";
    return Item;
  }
  // A stopped run did not return normally, so its Status is not shown; RunLine makes the same
  // choice for the text.
  Item["result"] = Run.Call.Stopped ? std::string("stopped") : StatusName(Run.Status);
  if (!Run.Context.empty()) {
    Item["context"] = Run.Context;
  }
  Item["calls"] = CallsJson(Run.Calls);
  Item["callsCut"] = Run.CallsCut;
  Item["records"] = RecordsJson(Run.PortWrites, Run.ProcessorEvents);
  Item["recordsCut"] = RecordsCut(Run.PortWrites, Run.ProcessorEvents, Run.Tally);
  Json Writes = Json::array();
  for (const SaveStateWrite& Write : Run.SaveStateWrites) {
    Writes.push_back({{"cpu", Write.Cpu},
                      {"register", SaveStateRegisterText(Write.Register)},
                      {"width", Write.Width},
                      {"value", SaveStateValueText(Write.Value, Write.Width)},
                      {"text", FormatSaveStateWrite(Write)}});
  }
  Item["saveStateWrites"] = std::move(Writes);
  Item["saveStateWritesCut"] = Run.SaveStateWritesCut;
  // The text prints the stack only for a handler of the image under the rules.
  if (Run.InImage && Firmware.Config().Isolation) {
    Item["stackBytes"] = Run.Call.StackUsed;
  }
  Json Accesses = Json::array();
  for (const OsAccess& Access : Run.OsAccesses) {
    Json Each{{"access", Access.Write ? "write" : "read"},
              {"address", Name(Access.Address)},
              {"size", Access.Size}};
    // A zero Rip leaves the key out, as FormatOsAccess leaves out the place in the text.
    if (Access.Rip != 0) {
      Each["at"] = Name(Access.Rip);
    }
    Each["text"] = FormatOsAccess(Access, Firmware, Name);
    Accesses.push_back(std::move(Each));
  }
  Item["osAccesses"] = std::move(Accesses);
  Item["osAccessesCut"] = Run.OsAccessesCut;
  if (Run.Message.has_value()) {
    Item["message"] = {{"bytes", MessageHex(*Run.Message)}, {"sizeLeft", Run.SizeLeft}};
  }
  AddFindings(Item, Run.Call, Name);
  return Item;
}

}  // namespace

void JsonReport::Handler(const SimFirmware& Firmware, const HandlerRun& Run,
                         const AddressNamer& Name) {
  if (On_) {
    // Needs an earlier SmiStart, since back() on an empty array is undefined.
    Document_["smis"].back()["handlers"].push_back(RunJson(Firmware, Run, Name));
  }
}

void JsonReport::Signal(const SimFirmware& Firmware, const SimFirmware::SignalRecord& Record,
                        const AddressNamer& Name) {
  if (!On_) {
    return;
  }
  Json Notifies = Json::array();
  for (const HandlerRun& Run : Record.Notifies) {
    Notifies.push_back(RunJson(Firmware, Run, Name));
  }
  // The key is created by the first signal, so a run without signals has no such key. A signal
  // that ran no notify is still added here with an empty list, though PrintSignal prints nothing
  // for it.
  if (!Document_.contains("signals")) {
    Document_["signals"] = Json::array();
  }
  Document_["signals"].push_back(
      {{"what", SignalText(Record.Protocol)},
       {"protocol", ProtocolName(Record.Protocol)},
       {"protocolHandle", Firmware.SmmProtocols().HandleNumber(Record.Handle)},
       {"notifies", std::move(Notifies)}});
}

void JsonReport::Communicate(const SimFirmware& Firmware, const EFI_GUID& HandlerType,
                             size_t MessageLength, EFI_STATUS Status) {
  if (!On_) {
    return;
  }
  const std::span<uint8_t> Region = Firmware.CommunicationRegion();
  UINTN LengthLeft = 0;
  std::vector<uint8_t> Left;
  // If the region cannot hold the header and the message, nothing is read from it: the length left
  // is reported as 0 and the message as an empty string.
  if (Region.size() >= CommunicateHeaderSize + MessageLength) {
    // Reads the length field as it stands in the region now, which may differ from MessageLength
    // if a handler changed it. Copying the bytes avoids assuming that the region is aligned for a
    // UINTN.
    std::memcpy(&LengthLeft,
                Region.data() + __builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength),
                sizeof(LengthLeft));
    Left.assign(Region.data() + CommunicateHeaderSize,
                Region.data() + CommunicateHeaderSize + MessageLength);
  }
  Document_["smis"].back()["communicate"] = {{"guid", GuidText(HandlerType)},
                                             {"messageLength", MessageLength},
                                             {"message", MessageHex(Left)},
                                             {"messageLengthLeft", LengthLeft},
                                             {"status", StatusName(Status)}};
}

void JsonReport::Summary(size_t Smis, const TrapTally& Tally, bool Isolation, size_t Violations) {
  if (!On_) {
    return;
  }
  Document_["summary"] = {
      {"smis", Smis}, {"portWrites", Tally.PortWrites}, {"portReads", Tally.PortReads}};
  // The violation count is given only when the rules were checked, so an unchecked run does not
  // look like one with no violations.
  Document_["isolation"] =
      Isolation ? Json{{"checked", true}, {"violations", Violations}} : Json{{"checked", false}};
  Document_["isolation"]["verdict"] = VerdictText(Smis, Isolation, Violations);
}

void JsonReport::Closing(const SimFirmware& Firmware, size_t Violations) {
  if (!On_) {
    return;
  }
  // The protocols asked for and never offered, as the text's closing list names them.
  Json NotOffered = Json::array();
  for (const EFI_GUID& Each : Firmware.NotOfferedProtocols()) {
    Json Entry = {{"guid", GuidText(Each)}};
    // A GUID without a known name gets an object with the guid key alone.
    if (const std::string_view Name = KnownProtocolName(Each); !Name.empty()) {
      Entry["name"] = std::string(Name);
    }
    NotOffered.push_back(std::move(Entry));
  }
  Document_["notOffered"] = std::move(NotOffered);
  Document_["misuse"] = Firmware.Errors();
  Document_["misuseCut"] = Firmware.ErrorsCut();
  Document_["rulesBroken"] = Violations;
}

void JsonReport::End(int ExitStatus, Json Ended) {
  if (!On_) {
    return;
  }
  // Both keys are overwritten by a later call, so the last End before Write decides how the run is
  // said to have ended.
  Document_["exitStatus"] = ExitStatus;
  Document_["ended"] = std::move(Ended);
}

bool JsonReport::Write(std::string& Error) const {
  return WriteFileWhole(Path_, Document_.dump(2) + "\n", Error);
}

void WriteJsonReportAtFault(JsonReport* Report) {
  // Passing null clears the pointer and removes the hook together, so neither is left without the
  // other.
  FaultReport = Report;
  SetFaultExitHook(Report != nullptr ? &WriteAtFault : nullptr);
}

std::optional<std::string> JsonTargetProblem(const std::string& Path) {
  if (Path == "-") {
    return std::nullopt;
  }
  if (Path.empty()) {
    return std::string("empty file name");
  }
  struct stat Status {};
  // lstat looks at the link itself, where stat would follow it and hide that the path is a
  // symlink. A file that does not exist yet is fine, hence the ENOENT test below.
  if (lstat(Path.c_str(), &Status) == 0) {
    if (S_ISLNK(Status.st_mode)) {
      return Path + " is a symbolic link";
    }
    if (S_ISDIR(Status.st_mode)) {
      return Path + " is a directory";
    }
    if (S_ISFIFO(Status.st_mode)) {
      return Path + " is a FIFO";
    }
    if (!S_ISREG(Status.st_mode)) {
      return Path + " is not a regular file";
    }
  } else if (errno != ENOENT) {
    return Path + ": " + std::strerror(errno);
  }
  const size_t Slash = Path.find_last_of('/');
  // Keeps the slash: out/run.json gives out/, /run.json gives / and a bare run.json gives the
  // current directory. Write and search permission are both needed there to create the temporary
  // file and rename it.
  const std::string Directory = Slash == std::string::npos ? "." : Path.substr(0, Slash + 1);
  if (access(Directory.c_str(), W_OK | X_OK) != 0) {
    return "cannot write in the directory of " + Path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

bool WriteFileWhole(const std::string& Path, const std::string& Text, std::string& Error) {
  const auto WriteAll = [&Text](int Descriptor) {
    // write may take only part of the text, so the loop goes on from Done. An interrupted call is
    // repeated; another error, or a write of nothing, ends it as a failure.
    for (size_t Done = 0; Done < Text.size();) {
      const ssize_t Wrote = write(Descriptor, Text.data() + Done, Text.size() - Done);
      if (Wrote < 0 && errno == EINTR) {
        continue;
      }
      if (Wrote <= 0) {
        return false;
      }
      Done += static_cast<size_t>(Wrote);
    }
    return true;
  };
  if (Path == "-") {
    // write bypasses the stdio buffer, so text printed earlier is pushed out first to keep its
    // place before the document.
    std::fflush(stdout);
    if (!WriteAll(STDOUT_FILENO)) {
      Error = "--json -: cannot write to standard output: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  // Checked again here: the run may have taken long enough for the place to change.
  if (const std::optional<std::string> Problem = JsonTargetProblem(Path); Problem.has_value()) {
    Error = "--json: " + *Problem;
    return false;
  }
  const size_t Slash = Path.find_last_of('/');
  const std::string Directory = Slash == std::string::npos ? "" : Path.substr(0, Slash + 1);
  const std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  // The temporary file is in the target's directory because rename cannot cross file systems. For
  // out/run.json the template is out/.run.json.XXXXXX, and mkstemp fills in the last six
  // characters in place.
  std::string Temporary = Directory + "." + Name + ".XXXXXX";
  const int Descriptor = mkstemp(Temporary.data());
  if (Descriptor < 0) {
    Error = "--json: cannot create a temporary file beside " + Path + ": " + std::strerror(errno);
    return false;
  }
  // umask can be read only by setting it, so it is set to 0 and put straight back. mkstemp creates
  // the file for its owner alone; the fchmod below gives it the usual mode, so a mask of 022
  // yields 0644.
  const mode_t Mask = umask(0);
  umask(Mask);
  // The chain stops at the first step that fails. fsync comes before the rename, so the new name
  // does not appear before the contents have been handed to the disk.
  const bool Written =
      fchmod(Descriptor, 0666 & ~Mask) == 0 && WriteAll(Descriptor) && fsync(Descriptor) == 0;
  // close may change errno, so the value from a failed step above is saved first.
  const int Saved = errno;
  const bool Closed = close(Descriptor) == 0;
  // Until the rename succeeds an existing file at Path is untouched. On failure the temporary file
  // is removed, and errno is used directly only when the rename itself was what failed.
  if (!Written || !Closed || rename(Temporary.c_str(), Path.c_str()) != 0) {
    Error =
        "--json: cannot write " + Path + ": " + std::strerror(Written && Closed ? errno : Saved);
    unlink(Temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace smmsim

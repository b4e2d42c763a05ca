/*
 * Turns the records of a run into the lines of the text report. Ordinary lines go to standard
 * output through one function that a file-wide switch can silence, while failures and misuse go
 * straight to standard error and are not affected by the switch. The functions that return strings
 * have no such output and are partly shared with the JSON report, so a change of wording there
 * shows up in both. The printing functions keep no state between calls; the order of the report is
 * the order in which the runner calls them.
 */
#include "sim/run/ReportPrinter.h"

#include <bit>
#include <cstdio>

#include "firmware/MmGuids.h"
#include "sim/model/IoTrap.h"
#include "sim/rules/TrapRing.h"

namespace smmsim {

namespace {

// Off when the JSON document alone goes to standard output.
bool TextReport = true;

}  // namespace

// Maps the read, write and execute bits of a PE section to letters, with a dash for a bit that is
// clear. For example, 0x60000020 has the read and execute bits set and gives r-x; the other bits
// are ignored.
std::string ProtectionText(uint32_t Characteristics) {
  std::string Text;
  Text += (Characteristics & 0x40000000U) != 0 ? 'r' : '-';
  Text += (Characteristics & 0x80000000U) != 0 ? 'w' : '-';
  Text += (Characteristics & 0x20000000U) != 0 ? 'x' : '-';
  return Text;
}

namespace {

std::string DispatcherName(SmiKind Kind) {
  // There is no default label, so a compiler that checks switches over enums can point out a new
  // kind without a case. The return after the switch covers a value outside the enum.
  switch (Kind) {
    case SmiKind::Software:
      return "software SMI dispatcher";
    case SmiKind::SleepState:
      return "sleep-state dispatcher";
    case SmiKind::Auxiliary:
      return "second dispatcher";
    case SmiKind::Root:
      return "SMST";
    case SmiKind::PeriodicTimer:
      return "periodic timer dispatcher";
    case SmiKind::Usb:
      return "USB dispatcher";
    case SmiKind::Gpi:
      return "GPI dispatcher";
    case SmiKind::StandbyButton:
      return "standby button dispatcher";
    case SmiKind::PowerButton:
      return "power button dispatcher";
    case SmiKind::IoTrap:
      return "IO trap dispatcher";
  }
  return "unknown dispatcher";
}

// The SMM core discards an image whose entry failed; a handler or notify still registered
// then points into freed SMRAM, and the next call of it would jump there; a protocol left
// installed hands out an interface there.
void PrintLeftBehind(const LeftBehind& Left) {
  for (const std::string& Handler : Left.Handlers) {
    PrintLine("  left registered with the " + Handler);
  }
  for (const std::string& Notify : Left.Notifies) {
    PrintLine("  left registered with the " + Notify);
  }
  for (const std::string& Protocol : Left.Protocols) {
    PrintLine("  left installed in the SMM database: " + Protocol);
  }
  // The names above go through PrintLine, but these counts go to standard error, so they are seen
  // even when the text report is off.
  if (!Left.Handlers.empty()) {
    std::fprintf(stderr, "smmsim: %s left registered, pointing into the image whose entry failed\n",
                 CountText(Left.Handlers.size(), "handler").c_str());
  }
  if (!Left.Notifies.empty()) {
    std::fprintf(stderr, "smmsim: %s left registered, pointing into the image whose entry failed\n",
                 CountText(Left.Notifies.size(), "protocol notify").c_str());
  }
  if (!Left.Protocols.empty()) {
    std::fprintf(stderr,
                 "smmsim: %s left installed, with interfaces in the image whose entry failed\n",
                 CountText(Left.Protocols.size(), "protocol").c_str());
  }
}

}  // namespace

// Collects what still points into the image at Index, as finished text, so that PrintEntryFailed
// and JsonReport::EntryLeftBehind show the same descriptions. Handlers are looked up by image
// index, notifies and protocols by the address range of the image.
LeftBehind LeftBehindIn(const SimFirmware& Firmware, size_t Index) {
  LeftBehind Left;
  for (const HandlerRegistration& Registration : Firmware.LiveRegistrationsIntoImage(Index)) {
    Left.Handlers.push_back(
        DispatcherName(Registration.Kind) + ": handler " +
        Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Registration.Handler)) +
        " (handle " + std::to_string(Firmware.HandleNumber(Registration.Handle)) + ")");
  }
  // Guards the indexing below. With an index past the loaded images the result holds only what the
  // handler lookup gave.
  if (Index >= Firmware.Images().size()) {
    return Left;
  }
  const SimFirmware::SimImage& Image = Firmware.Images()[Index];
  const ProtocolDatabase& Database = Firmware.SmmProtocols();
  // Picks notifies whose function lies in the image, whichever protocol they wait for.
  for (const ProtocolDatabase::Registered& Notify : Database.NotifiesInto(Image.Base, Image.Size)) {
    Left.Notifies.push_back(
        "SMM database: notify " +
        Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Notify.Function)) + " for " +
        ProtocolName(Notify.Protocol) + " (notify registration " +
        std::to_string(Database.RegistrationNumber(Notify.Registration)) + ")");
  }
  // Here it is the interface pointer that has to lie in the image; the protocol handle is only
  // part of the description.
  for (const ProtocolDatabase::Installed& Each : Database.InstalledInto(Image.Base, Image.Size)) {
    Left.Protocols.push_back(ProtocolName(Each.Protocol) + " on protocol handle " +
                             std::to_string(Database.HandleNumber(Each.Handle)) + ", interface " +
                             Firmware.DescribeAddress(Each.Interface));
  }
  return Left;
}

// Affects later PrintLine calls only; lines already printed stay, and messages on standard error
// go on.
void SetTextReport(bool On) { TextReport = On; }

// Adds a plain s unless the count is 1: 0 gives "0 SMIs", 1 gives "1 SMI", 3 gives "3 SMIs". The
// noun must therefore be one that forms its plural that way, and its last word must be the one
// counted, as in "port write".
std::string CountText(size_t Count, const std::string& Noun) {
  return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

void PrintLine(const std::string& Text) {
  if (TextReport) {
    // The text is an argument and not the format, so a percent sign in a path or name is printed
    // as it is.
    std::printf("%s\n", Text.c_str());
  }
}

void PrintProcessors(const SimFirmware& Firmware) {
  // A run with a single processor prints no line, while the JSON report records the count in that
  // case too.
  if (Firmware.CpuCount() > 1) {
    PrintLine("processors: " + std::to_string(Firmware.CpuCount()) + ", SMIs raised on CPU " +
              std::to_string(Firmware.Config().SmiCpu));
  }
}

void PrintImage(const std::string& Path, const LoadedImage& Image, const ImageSymbols& Symbols) {
  PrintLine("loaded " + Path + ": " + std::to_string(Image.FileSize()) + " bytes, SizeOfImage " +
            HexText(Image.SizeOfImage()) + ", entry point RVA " + HexText(Image.EntryPointRva()));
  for (const PeSection& Section : Image.Sections()) {
    char Line[160];
    // The widths are minimums that line up the columns; a longer field pushes the rest to the
    // right. snprintf cuts a line that would not fit the buffer at 159 characters.
    std::snprintf(Line, sizeof(Line), "  section %-8s RVA %-8s size %-8s %s", Section.Name.c_str(),
                  HexText(Section.VirtualAddress).c_str(), HexText(Section.VirtualSize).c_str(),
                  ProtectionText(Section.Characteristics).c_str());
    PrintLine(Line);
  }
  PrintLine("  relocations applied: " + std::to_string(Image.RelocationsApplied()));
  if (Symbols.Map.has_value()) {
    PrintLine("  map " + Symbols.Path + ": " + std::to_string(Symbols.Map->SymbolCount()) +
              " symbols");
  }
}

// Builds the function that both reports use to name addresses. The list of images is moved into
// it, but Firmware is captured by reference and the images and symbols are reached through
// pointers, so they have to live as long as the function is called. That includes a copy given to
// JsonReport::NameAddresses for use at a fault.
AddressNamer ReportNamer(const SimFirmware& Firmware, std::vector<ReportImage> Images) {
  return [&Firmware, Images = std::move(Images)](uint64_t Address) {
    const auto* Pointer = std::bit_cast<const VOID*>(Address);
    for (const ReportImage& Each : Images) {
      // The first image that contains the address names it. An address in none of them falls
      // through to the firmware's own description after the loop.
      if (!Each.Image->Contains(Pointer)) {
        continue;
      }
      const uint32_t Rva = Each.Image->RvaOf(Pointer);
      const std::string Where = Each.Name + "+" + HexText(Rva);
      const std::optional<std::string> Name =
          Each.Symbols->Map.has_value() ? Each.Symbols->Map->NearestName(Rva) : std::nullopt;
      // With a symbol the result reads "symbol (image+RVA)"; without a map, or when the map has no
      // name for the RVA, only "image+RVA" is left.
      return Name.has_value() ? *Name + " (" + Where + ")" : Where;
    }
    return Firmware.DescribeAddress(Pointer);
  };
}

void PrintTrapRecords(const std::vector<PortWrite>& Writes,
                      const std::vector<ProcessorEvent>& Events, const TrapTally& Tally,
                      const std::string& Indent) {
  const size_t Kept = Writes.size() + Events.size();
  // Printed before the records because the trap keeps the last ones, so what is missing came
  // earlier. With a tally of 300 and 256 kept, the line says 44 of 300 records. The comparison
  // also keeps the unsigned subtraction from wrapping.
  if (Tally.Total() > Kept) {
    PrintLine(Indent + "event log cut: " + std::to_string(Tally.Total() - Kept) + " of " +
              CountText(Tally.Total(), "record") + " not kept (the trap keeps the last " +
              std::to_string(TrapRecordLimit) + " of each kind)");
  }
  for (const std::string& Line : TrapRecordLines(Writes, Events)) {
    PrintLine(Indent + Line);
  }
}

void PrintCallFindings(const ImageCallOutcome& Call, const std::string& What,
                       const std::string& Indent, const AddressNamer& Name) {
  // As with the trap records, the violations dropped are the first ones, so the notice stands
  // above the list.
  if (Call.ViolationsCut != 0) {
    PrintLine(Indent + "violation log cut: the first " +
              CountText(Call.ViolationsCut, "violation") + " not kept (the last " +
              std::to_string(ViolationRecordLimit) + " follow)");
  }
  for (const Violation& Found : Call.Violations) {
    PrintLine(Indent + "violation: " + FormatViolation(Found, Name));
  }
  // Tested before Stopped, so a run ended by the watchdog is not also said to have stopped at a
  // violation. The line below refers to the last violation printed above it, so it has to follow
  // the loop.
  if (Call.TimedOut) {
    std::fprintf(stderr, "smmsim: the watchdog stopped %s at %s\n", What.c_str(),
                 Name(Call.StoppedAt).c_str());
  } else if (Call.Stopped) {
    PrintLine(Indent + "stopped at that violation");
  }
}

void PrintEntryStart(const SimFirmware& Firmware, const LoadedImage& Image) {
  PrintLine("entry point " + Firmware.DescribeAddress(Image.AddressOf(Image.EntryPointRva())) +
            ", called with the image handle and system table:");
  // Pushes the line out before the entry runs. Left in the buffer, it could be lost if the process
  // ended abruptly inside the image.
  std::fflush(stdout);
}

void PrintCallsCut(size_t Cut, const std::string& Indent) {
  // The call log keeps the first entries, so callers print this after the calls, where the missing
  // ones would have been.
  if (Cut != 0) {
    PrintLine(Indent + "call log cut at " + std::to_string(CallLogLimit) +
              " entries: " + CountText(Cut, "later call") + " not kept");
  }
}

void PrintEntryRecords(std::span<const FirmwareCall> Calls, size_t Cut,
                       const std::vector<PortWrite>& Writes,
                       const std::vector<ProcessorEvent>& Events, const TrapTally& Tally) {
  for (const FirmwareCall& Call : Calls) {
    PrintLine("  " + FormatCall(Call));
  }
  PrintCallsCut(Cut, "  ");
  PrintTrapRecords(Writes, Events, Tally, "  ");
}

void PrintEntryStatus(EFI_STATUS Status) { PrintLine("entry returned " + StatusName(Status)); }

void PrintEntryStopped() {
  PrintLine("entry stopped before it returned; the scenario runs with the handlers it registered");
}

void PrintEntryFailed(const LeftBehind& Left, EFI_STATUS Status, const std::string* ImageName) {
  // A null name selects the wording for a run that cannot go on, since no SMI follows. With a
  // name, the message says only that this image is unloaded.
  if (ImageName == nullptr) {
    std::fprintf(stderr,
                 "smmsim: the entry point returned %s: the image failed to load, so no SMI is "
                 "raised\n",
                 StatusName(Status).c_str());
  } else {
    std::fprintf(stderr,
                 "smmsim: the entry point of %s returned %s: the image failed to load, and the "
                 "SMM core unloads it\n",
                 ImageName->c_str(), StatusName(Status).c_str());
  }
  // Follows the message so that the lines about what was left have their cause above them on
  // standard error.
  PrintLeftBehind(Left);
}

void PrintNoImageLoaded() {
  std::fprintf(stderr, "smmsim: every entry point failed, so no SMI is raised\n");
}

void PrintSmiStart(size_t Number, const std::string& What) {
  PrintLine("SMI " + std::to_string(Number) + ": " + What);
  // Flushed for the same reason as in PrintEntryStart: handler code runs next, and this line tells
  // which SMI was being handled.
  std::fflush(stdout);
}

void PrintNoHandler() { PrintLine("  no handler registered"); }

std::string HandlerText(const SimFirmware& Firmware, const HandlerRun& Run) {
  // A set Notify pointer marks the run as a protocol notify; Handler is read only when it is null.
  // RunHandleText and RunJson use the same test.
  if (Run.Notify != nullptr) {
    return "notify " + Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Run.Notify));
  }
  return "handler " + Firmware.DescribeAddress(reinterpret_cast<const VOID*>(Run.Handler));
}

std::string RunHandleText(const SimFirmware& Firmware, const HandlerRun& Run) {
  if (Run.Notify != nullptr) {
    // Protocol handles and SMI handler handles are numbered separately, so equal numbers in the
    // two forms do not mean the same handle.
    return "protocol handle " + std::to_string(Firmware.SmmProtocols().HandleNumber(Run.Handle));
  }
  return "handle " + std::to_string(Firmware.HandleNumber(Run.Handle));
}

std::string RunLine(const SimFirmware& Firmware, const HandlerRun& Run) {
  // The order of the tests matters: a handler that was not called has no result, and one that was
  // stopped has no returned status to show, so Status is used only when neither applies. RunJson
  // decides in the same order and has to be changed along with this.
  const std::string Result = Run.ImageUnloaded  ? std::string("not called: its image was unloaded")
                             : Run.Call.Stopped ? std::string("stopped")
                                                : StatusName(Run.Status);
  return HandlerText(Firmware, Run) + " (" + RunHandleText(Firmware, Run) + ") -> " + Result;
}

std::string SignalText(const EFI_GUID& Protocol) {
  // Two protocols stand for phases of the boot and get the phase as their text; another one is
  // shown by its protocol name.
  if (EfiGuidEquals(Protocol, EfiSmmEndOfDxeProtocolGuid)) {
    return "end of DXE";
  }
  if (EfiGuidEquals(Protocol, EfiSmmReadyToLockProtocolGuid)) {
    return "ready to lock";
  }
  return ProtocolName(Protocol);
}

void PrintSignal(const SimFirmware& Firmware, const SimFirmware::SignalRecord& Signal) {
  // A signal that ran no notify adds no heading, as there would be nothing to list under it.
  if (Signal.Notifies.empty()) {
    return;
  }
  PrintLine(SignalText(Signal.Protocol) + ": " + ProtocolName(Signal.Protocol) +
            " installed on protocol handle " +
            std::to_string(Firmware.SmmProtocols().HandleNumber(Signal.Handle)));
}

std::string FormatOsAccess(const OsAccess& Access, const SimFirmware& Firmware,
                           const AddressNamer& Name) {
  const auto Describe = [&](uint64_t Address) {
    // Name may be empty, and then the firmware describes the address without image symbols.
    return Name ? Name(Address) : Firmware.DescribeAddress(std::bit_cast<const VOID*>(Address));
  };
  std::string Text =
      std::string("os: ") + (Access.Write ? "write" : "read") + " of " + Describe(Access.Address);
  // A size of 0 leaves out the byte count and a Rip of 0 leaves out the place. With both present
  // the line reads "os: write of A (8 bytes) at B".
  if (Access.Size != 0) {
    Text += " (" + CountText(Access.Size, "byte") + ")";
  }
  return Access.Rip != 0 ? Text + " at " + Describe(Access.Rip) : Text;
}

// Splits the message into rows of 16 bytes, with the offset in front. A message of 20 bytes gives
// two rows, the second starting at offset 16 and holding 4 bytes; an empty message gives no rows.
std::vector<std::string> MessageLines(const std::vector<uint8_t>& Message) {
  constexpr size_t PerLine = 16;
  std::vector<std::string> Lines;
  for (size_t Start = 0; Start < Message.size(); Start += PerLine) {
    char Offset[16];
    std::snprintf(Offset, sizeof(Offset), "%-8s", ("+" + HexText(Start)).c_str());
    std::string Line = Offset;
    // Both limits are needed: the first ends a short last row at the end of the message, the
    // second ends a full row.
    for (size_t Index = Start; Index < Message.size() && Index < Start + PerLine; ++Index) {
      char Byte[4];
      std::snprintf(Byte, sizeof(Byte), "%02X", Message[Index]);
      Line += (Index == Start ? "" : " ") + std::string(Byte);
    }
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

// Gives the whole message on one line for the JSON report: the bytes 10 and 255 become "0A FF",
// and no bytes become an empty string.
std::string MessageHex(const std::vector<uint8_t>& Message) {
  std::string Text;
  for (const uint8_t Byte : Message) {
    char Digits[4];
    std::snprintf(Digits, sizeof(Digits), "%02X", Byte);
    Text += (Text.empty() ? "" : " ") + std::string(Digits);
  }
  return Text;
}

std::string MessageHeading(const HandlerRun& Run) {
  const size_t Length = Run.Message.has_value() ? Run.Message->size() : 0;
  std::string Text = "message, " + CountText(Length, "byte");
  // The size is mentioned only when it differs from the number of bytes shown. With 16 bytes and a
  // size of 4 the heading is "message, 16 bytes, *CommBufferSize left at 4:". The colon is dropped
  // for an empty message, since no rows follow.
  if (Run.SizeLeft != Length) {
    Text += ", *CommBufferSize left at " + std::to_string(Run.SizeLeft);
  }
  return Text + (Length != 0 ? ":" : "");
}

void PrintManageStatus(EFI_STATUS Status) { PrintLine("  SmiManage -> " + StatusName(Status)); }

void PrintHandlerRun(const SimFirmware& Firmware, const HandlerRun& Run, const AddressNamer& Name) {
  PrintLine("  " + RunLine(Firmware, Run));
  // A run that did not happen has only its result line.
  if (Run.ImageUnloaded) {
    return;
  }
  if (!Run.Context.empty()) {
    PrintLine("    context: " + Run.Context);
  }
  for (const FirmwareCall& Call : Run.Calls) {
    PrintLine("    call " + FormatCall(Call));
  }
  PrintCallsCut(Run.CallsCut, "    ");
  PrintTrapRecords(Run.PortWrites, Run.ProcessorEvents, Run.Tally, "    ");
  for (const SaveStateWrite& Write : Run.SaveStateWrites) {
    PrintLine("    save state " + FormatSaveStateWrite(Write));
  }
  // The first writes are the ones kept, so the notice follows the list; the same holds for the OS
  // accesses below.
  if (Run.SaveStateWritesCut != 0) {
    PrintLine("    save-state writes cut: " + CountText(Run.SaveStateWritesCut, "later write") +
              " not listed (the first " + std::to_string(SaveStateWriteRecordLimit) + " are)");
  }
  for (const OsAccess& Access : Run.OsAccesses) {
    PrintLine("    " + FormatOsAccess(Access, Firmware, Name));
  }
  if (Run.OsAccessesCut != 0) {
    PrintLine("    os accesses cut: " + std::to_string(Run.OsAccessesCut) +
              " more not kept (a handler keeps its first " + std::to_string(OsAccessRecordLimit) +
              ")");
  }
  if (Run.Message.has_value()) {
    PrintLine("    " + MessageHeading(Run));
    for (const std::string& Line : MessageLines(*Run.Message)) {
      PrintLine("      " + Line);
    }
  }
  // RunJson has the same condition for its stackBytes key; change both together to keep the two
  // reports in step.
  if (Run.InImage && Firmware.Config().Isolation) {
    PrintLine("    stack: " + std::to_string(Run.Call.StackUsed) + " bytes");
  }
}

void PrintScenarioSummary(size_t Smis, const TrapTally& Tally, bool Isolation, size_t Violations) {
  // Port reads are mentioned only when there were some, so two SMIs with one write give "scenario
  // done: 2 SMIs, 1 port write".
  PrintLine("scenario done: " + CountText(Smis, "SMI") + ", " +
            CountText(Tally.PortWrites, "port write") +
            (Tally.PortReads != 0 ? ", " + CountText(Tally.PortReads, "port read") : ""));
  PrintLine(VerdictText(Smis, Isolation, Violations));
}

// Also becomes the verdict in the JSON summary. With the rules on, one violation in two SMIs gives
// "isolation: 1 violation in 2 SMIs"; with them off the counts are ignored.
std::string VerdictText(size_t Smis, bool Isolation, size_t Violations) {
  return Isolation
             ? "isolation: " + CountText(Violations, "violation") + " in " + CountText(Smis, "SMI")
             : std::string("isolation: off");
}

void PrintNotOffered(const SimFirmware& Firmware) {
  const std::vector<EFI_GUID> Missing = Firmware.NotOfferedProtocols();
  if (Missing.empty()) {
    return;
  }
  PrintLine("not offered by the simulator: " + CountText(Missing.size(), "protocol"));
  for (const EFI_GUID& Each : Missing) {
    const std::string_view Name = KnownProtocolName(Each);
    // A protocol without a known name is listed by its GUID alone.
    PrintLine("  " + GuidText(Each) + (Name.empty() ? "" : "  " + std::string(Name)));
  }
}

void PrintClosingLines(const SimFirmware& Firmware, size_t Violations, EFI_STATUS EntryStatus) {
  for (const std::string& Misuse : Firmware.Errors()) {
    std::fprintf(stderr, "smmsim: firmware misuse: %s\n", Misuse.c_str());
  }
  // The list above is limited, so this line gives the number of misuses it leaves out.
  if (Firmware.ErrorsCut() != 0) {
    std::fprintf(stderr, "smmsim: firmware misuse: %zu more not listed\n", Firmware.ErrorsCut());
  }
  if (Violations != 0) {
    std::fprintf(stderr, "smmsim: the image broke %s\n", CountText(Violations, "rule").c_str());
  }
  // In UEFI a warning is a status that is neither success nor an error, which is what the two
  // tests single out. An error is not reported here; PrintEntryFailed has the wording for that.
  if (!EfiIsError(EntryStatus) && EntryStatus != EFI_SUCCESS) {
    std::fprintf(stderr, "smmsim: the entry point returned the warning %s\n",
                 StatusName(EntryStatus).c_str());
  }
}

}  // namespace smmsim

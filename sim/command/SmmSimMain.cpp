// smmsim: loads an SMM driver image into the simulator, runs its entry point against the
// simulated firmware and raises a scenario of SMIs, printing what the image did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/command/AutoEngine.h"
#include "sim/kvm/CplChoice.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/Communicate.h"
#include "sim/model/EventLog.h"
#include "sim/model/SaveState.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/rules/TrapRing.h"
#include "sim/run/JsonReport.h"
#include "sim/run/ReportPrinter.h"
#include "sim/run/ScenarioRunner.h"

namespace {

using smmsim::ExitSuccess;
using smmsim::ExitUsage;
using smmsim::ScenarioStep;
using smmsim::SimDispatcher;
using smmsim::SimProtocol;
using smmsim::StepKind;

// The help text repeats this 5000 as plain text and neither static_assert below covers it, so both
// places have to change together.
constexpr uint64_t DefaultTimeoutMilliseconds = 5000;

// The one place the version is written; the changes of each version are in CHANGELOG.md.
constexpr const char* Version = "smmsim 0.5\n";

// Printed as it stands by --help. The option and step names in it are matched by hand against
// ParseArguments, ParseStep, ParseProtocol and ParseDispatcher, so a new name has to be added in
// both places. As a raw string it ends at the first closing parenthesis followed directly by a
// double quote, so that pair cannot appear inside the text.
constexpr const char* UsageText =
    R"(usage: smmsim [options] IMAGE.efi [IMAGE.efi ...]

Loads IMAGE.efi (a PE32+ SMM driver) into the SMM simulator, calls its entry point with the
simulated firmware tables, then raises a scenario of SMIs and prints the port writes each
one caused, together with the privileged processor instructions the simulator emulated for
it (moves of CR0 and CR4, WBINVD, RDMSR, WRMSR, CLI, STI, INCSSP), in the order they ran.
Several images (at most 64) are loaded one after another into SMRAM and share its protocol
database; their entries run in the order given, each with an image handle of its own (an
entry that fails: that image is unloaded and the next entry runs). After the last entry the
end-of-DXE and then the ready-to-lock protocols are installed, and the notifies drivers
registered for them run under the handlers' rules; then the scenario.

  --map FILE              the image's linker map, to print routines by name; by default
                          IMAGE.map beside each image is read when it exists; with one
                          image only
  --json FILE             also write the whole report as one JSON document to FILE, whole
                          (a temporary file beside it, then renamed), even when a fault or
                          the watchdog ends the run; "-": the document alone on standard
                          output, instead of the text report

Scenario (default: software SMI 0xBF, software SMI 0x42, the second dispatcher's event, S3
entry, S4 entry, a root SMI). Any of these options replaces the default; the SMIs are raised
in the order the options are given:
  --sw-smi VALUE          software SMI with command value VALUE (0 to 0xFF)
  --aux                   the second dispatcher's event
  --s3, --s4              S3 or S4 sleep-state entry
  --root                  a root SMI
  --periodic-timer        a periodic-timer SMI: every registration's period has run out
                          (rounded up to whole ticks of its rate)
  --io-trap PORT[:VALUE]  a write of VALUE (default 0) to PORT (0 to 0xFFFF), for the
                          write and read-write traps whose range holds PORT
  --power-button          a press of the power button (its entry phase)
  --standby-button        a press of the standby button (its entry phase)
  --gpi NUMBER            general-purpose input NUMBER (0 to 15) became active
  --usb                   a USB SMI, for every USB registration
  --communicate GUID[=FILE]
                          a communicate call: a header for handler type GUID (registry
                          form, 8-4-4-4-12 hex digits) and FILE's bytes as its message (no
                          FILE: an empty message) at the start of OS memory, in its
                          communication region (the first 64 KiB), and the handlers
                          registered for GUID called with it; FILE holds at most 65512
                          bytes (the region less the 24-byte header; less with smaller
                          OS memory). A handler's accesses past the message break the
                          pointer rule; what it leaves in the message is printed in hex
  --scenario LIST         comma-separated steps: sw=VALUE, aux, s3, s4, root, ptimer,
                          iotrap=PORT[:VALUE], power, standby, gpi=NUMBER, usb,
                          comm=GUID[=FILE] (a FILE without commas); "none" raises no SMI

Faults:
  --absent PROTOCOL       the protocol is absent: smm-base2, smm-access2, sw-dispatch,
                          sx-dispatch, aux-dispatch, mm-cpu (repeatable)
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

Processors:
  --save-state CPU:REGISTER=VALUE
                          what the MM CPU protocol's ReadSaveState gives for REGISTER of
                          CPU's interrupted context in every SMI (repeatable; unset
                          registers read 0): rax ... r15, rip, rflags, cr0, cr3, cr4, es, cs,
                          ss, ds, fs, gs, ldtr_sel, tr_sel, gdtbase, idtbase, ldtbase,
                          gdtlimit, idtlimit, ldtlimit, ldtinfo, dr6, dr7, fcw, fsw, ftw,
                          opcode, fp_eip, fp_cs, dataoffset, fp_ds, mm0 ... mm7, xmm0 ...
                          xmm15, lma (32 or 64, default 64), processor_id (default the
                          CPU's number); VALUE decimal or 0x hex, at most the register's
                          width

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
  --os-memory BASE,SIZE   the memory of the system the SMI interrupted, at BASE exactly
                          (default 0x10000000,0x100000; page-aligned, at most 256 MiB, free
                          in smmsim's address space): handlers may read and write it, each
                          access listed under the handler as os+0x...; executing it breaks
                          the code rule
  --timeout MILLISECONDS  the watchdog stops an entry or handler that runs longer
                          (default 5000; 0 switches it off)

Processors:
  --cpus N                the platform's processors, 1 to 64 (default 1): the SMST's
                          NumberOfCpus, and the CPUs SmmStartupThisAp may run a procedure on
  --smi-cpu K             the CPU that raised the SMIs and runs the handlers, 0 to N-1
                          (default 0): the SMST's CurrentlyExecutingCpu

Bounds, so that an image calling services or registering handlers in a loop cannot make a
run grow without end: the call log keeps the first 10000 firmware calls ("call log cut at
10000 entries" says how many more were made); the firmware takes at most 1024 handler
registrations (later ones return EFI_OUT_OF_RESOURCES); the trap keeps the last 4096 port
accesses and the last 4096 emulated instructions ("event log cut" says how many it lost),
and a call into the image lists its last 256 violations ("violation log cut"); the counts
in the summary and the verdict stay exact. The first 100 misuse lines are listed.

Engine (how the image runs):
  --engine kvm|process|auto
                          kvm: in a KVM guest (at CPL 0, or CPL 3 where the kernel only
                          emulates CPL 0 code) whose page tables map only what the phase
                          allows, so every access outside SMRAM is a page fault with its
                          address and every port and MSR access an exit; process: in a
                          child process smmsim supervises, which holds only the image, SMRAM,
                          its stack, the tables' copies and a stub page; auto (the default):
                          kvm when /dev/kvm can run the guest, process otherwise. The
                          report's first line names the engine.
  --cpl 0|3|auto          the CPL the kvm engine runs the image at; auto (the default): CPL 3,
                          where the image cannot load descriptor tables or page tables of its
                          own; at CPL 0 it is the guest's supervisor, so a hostile image can
                          take over the guest's exception handling and hide what it breaks

  -h, --help              print this text
  --version               print the version

Exit status: 0 the images loaded, their entries returned EFI_SUCCESS, the scenario ran and
no rule was broken; 1 a file could not be loaded, its map could not be read or belongs to
another image, or an entry returned an error status (the other images and the scenario
still run); 2 bad arguments; 3 a fault the
simulator does not emulate, or an instruction its processor refuses (an MSR it does not
hold), ended the run (the report on standard error gives its address, RVA and instruction
bytes); 4 the firmware saw misuse (a double free, a pointer it cannot use); 5 the image
broke an isolation rule or the calling convention; 6 the entry returned a warning status;
7 the watchdog stopped the image; 8 the simulator ran out of memory.

The manual: docs/smmsim.md.
)";

// The help text is a literal and cannot follow these constants by itself. Changing one of them
// stops the build here until the text and this check are brought in line.
static_assert(smmsim::CallLogLimit == 10000 && smmsim::RegistrationLimit == 1024 &&
                  smmsim::TrapRecordLimit == 4096 && smmsim::MisuseListLimit == 100 &&
                  smmsim::ViolationRecordLimit == 256 && smmsim::NumberOfGpis == 16,
              "the help text states the bounds");
// The 65512 in the help text is the 64 KiB region less the 24-byte header: 65536 - 24. It holds
// for the default OS memory size; Run computes the limit again from the size actually given.
static_assert(smmsim::CommunicateMessageLimit(smmsim::DefaultOsMemorySize) == 65512 &&
                  smmsim::CommunicationRegionLimit == size_t{64} * 1024 &&
                  smmsim::CommunicateHeaderSize == 24 &&
                  smmsim::DefaultOsMemoryBase == 0x10000000 &&
                  smmsim::DefaultOsMemorySize == 0x100000,
              "the help text states the communication region and OS memory");

// An allocation the simulator cannot make ends the run with a status of its own, not as a
// crash that would be blamed on the image.
[[noreturn]] void ReportOutOfMemory() {
  // Flushed first because _exit below does not write out stdio buffers; without this the part of
  // the report still buffered would be lost.
  std::fflush(stdout);
  // A constant array, so that printing the message needs no allocation at a moment when
  // allocations fail.
  constexpr char Message[] =
      "smmsim: out of memory: the simulator cannot allocate what the run "
      "needs; the run stops here\n";
  // write goes straight to the descriptor, without stdio buffers. The size is reduced by one to
  // leave out the terminating null. Nothing useful can be done if the write fails, so its result
  // is only stored to satisfy a warning about unused results.
  const ssize_t Ignored = write(STDERR_FILENO, Message, sizeof(Message) - 1);
  (void)Ignored;
  // A new-handler that returns is called again by operator new as long as the allocation fails, so
  // this one has to end the process. _exit also skips static destructors and atexit handlers,
  // which might allocate in their turn.
  _exit(smmsim::ExitOutOfMemory);
}

// A communicate step's message file, read once every option is known.
struct MessageFile {
  // Index into Options::Scenario of the step that gets the bytes. It stays valid because steps are
  // only appended, and because --scenario, which empties the list, clears the message files as
  // well.
  size_t Step;
  std::string Path;
};

// Filled by ParseArguments and only read by Run. When Help or Version is set, the checks across
// options have been skipped and ImagePaths may be empty, so such a value must not reach Run.
struct Options {
  smmsim::SimConfig Config;
  uint64_t TimeoutMilliseconds = DefaultTimeoutMilliseconds;
  // Unset means that no scenario option was given and Run takes the default scenario. Set but
  // empty is a different case: "--scenario none" leaves it so, and no SMI is raised.
  std::optional<std::vector<ScenarioStep>> Scenario;
  std::vector<std::string> ImagePaths;
  // Set only together with a single image; ParseArguments refuses it with several.
  std::optional<std::string> MapPath;
  // "-" stands for standard output and switches the text report off. An unset optional compares
  // unequal to "-", so without --json the text report stays on.
  std::optional<std::string> JsonPath;
  std::vector<MessageFile> MessageFiles;
  // One of kvm, process and auto, as ParseArguments lets nothing else in. Run tests for the first
  // two and treats what remains as auto, so a new engine name needs a branch there too.
  std::string Engine = "auto";
  smmsim::kvm::CplOption Cpl = smmsim::kvm::CplOption::Auto;
  bool Help = false;
  bool Version = false;
};

// Thrown by the parsing functions and caught in main, which adds the "smmsim: " prefix and a usage
// line and returns ExitUsage. It does not derive from std::exception, so a handler for that type
// would not catch it.
struct UsageError {
  std::string Message;
};

// "GUID[=FILE]" of --communicate or comm=: the step, with the file noted for reading later.
ScenarioStep ParseCommunicate(std::string_view Text, std::string_view Option,
                              std::vector<MessageFile>& Files, size_t StepIndex) {
  // Only the first "=" separates, since a GUID holds none; a file name may therefore contain more
  // of them. "GUID=a=b.bin" names the file a=b.bin. Without any "=", find gives npos and substr
  // below takes the whole text as the GUID.
  const size_t Equals = Text.find('=');
  const std::string_view GuidText = Text.substr(0, Equals);
  const std::optional<EFI_GUID> Guid = smmsim::ParseRegistryGuid(GuidText);
  if (!Guid.has_value()) {
    throw UsageError{std::string(Option) + ": \"" + std::string(GuidText) +
                     "\" is not a GUID in registry form (8-4-4-4-12 hexadecimal digits)"};
  }
  if (Equals != std::string_view::npos) {
    // "GUID=" is refused instead of being read as an empty message, which is asked for by leaving
    // out the "=" altogether.
    if (Equals + 1 == Text.size()) {
      throw UsageError{std::string(Option) + ": empty file name after \"=\""};
    }
    // Only the path is kept here. StepIndex has to be the position at which the caller then
    // appends the returned step; appending another step in between would give the bytes to the
    // wrong one.
    Files.push_back({StepIndex, std::string(Text.substr(Equals + 1))});
  }
  ScenarioStep Step;
  Step.Kind = StepKind::Communicate;
  Step.Guid = *Guid;
  return Step;
}

// The bytes of a message file: a regular file of at most Limit bytes; none with Error naming
// what is wrong.
std::optional<std::vector<uint8_t>> ReadMessageFile(const std::string& Path, size_t Limit,
                                                    std::string& Error) {
  // Not blocking on a FIFO: only a regular file is read.
  const int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Each failure is turned into text right where it happens, before another call such as close can
  // change errno.
  if (File < 0) {
    Error = Path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // fstat looks at the opened descriptor and not at the path, so the file that is checked is the
  // one that is read, even if the name is given to another file meanwhile.
  struct stat Status {};
  std::vector<uint8_t> Bytes;
  if (fstat(File, &Status) != 0 || !S_ISREG(Status.st_mode)) {
    Error = Path + " is not a regular file";
  } else {
    // One byte more than fits says the file is too large, whatever its size claims.
    Bytes.resize(Limit + 1);
    // read may deliver fewer bytes than asked for, so the loop collects until the end of the file
    // or until the buffer is full. With a limit of 65512 the buffer holds 65513 bytes, and a huge
    // file costs no more reading than that.
    size_t Done = 0;
    while (Done < Bytes.size()) {
      const ssize_t Got = read(File, Bytes.data() + Done, Bytes.size() - Done);
      // A signal that interrupted the call before any data arrived is no error; the same read is
      // tried again.
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0) {
        Error = Path + ": " + std::strerror(errno);
        break;
      }
      // Zero bytes mean the end of the file. An empty file ends here at once and yields an empty
      // vector, which the caller can tell from the nullopt of a failure.
      if (Got == 0) {
        break;
      }
      Done += static_cast<size_t>(Got);
    }
    // Cuts the buffer back to what was read, so that the zero bytes resize had put behind it do
    // not become part of the message.
    Bytes.resize(Done);
    if (Error.empty() && Done > Limit) {
      Error = Path + " is larger than the " + std::to_string(Limit) +
              " bytes a message may hold (the communication region less its header)";
    }
  }
  // Errors found after opening do not return early but only set Error, so this one close serves
  // them and the success path alike.
  close(File);
  if (!Error.empty()) {
    return std::nullopt;
  }
  return Bytes;
}

// "PORT" or "PORT:VALUE": a write of VALUE (0 when left out) to an I/O port.
ScenarioStep ParseIoTrap(std::string_view Text, const std::string& What) {
  // "0x80:0x12" splits at index 4 into port 0x80 and value 0x12. Without a colon, find gives npos
  // and the whole text is the port.
  const size_t Colon = Text.find(':');
  const std::string_view PortText = Text.substr(0, Colon);
  const std::optional<uint64_t> Port = smmsim::ParseNumber(PortText);
  // The range check comes before the cast to UINT16 below, which would otherwise cut 0x10080 down
  // to port 0x80 without a word.
  if (!Port.has_value() || *Port > 0xFFFF) {
    throw UsageError{What + ": \"" + std::string(PortText) + "\" is not a port from 0 to 0xFFFF"};
  }
  // The second member carries the command value of a software SMI; steps of other kinds set it to
  // 0 and use members of their own, here Port and WriteData.
  ScenarioStep Step{StepKind::IoTrap, 0};
  Step.Port = static_cast<UINT16>(*Port);
  if (Colon != std::string_view::npos) {
    const std::string_view ValueText = Text.substr(Colon + 1);
    const std::optional<uint64_t> Value = smmsim::ParseNumber(ValueText);
    // WriteData is 32 bits wide, so a larger number is refused here and not truncated by the cast.
    if (!Value.has_value() || *Value > 0xFFFFFFFF) {
      throw UsageError{What + ": \"" + std::string(ValueText) +
                       "\" is not a value from 0 to 0xFFFFFFFF"};
    }
    Step.WriteData = static_cast<UINT32>(*Value);
  }
  return Step;
}

// Shared by --gpi and the gpi= step; What is the name that opens the error message. Both the check
// and the upper bound in the message come from NumberOfGpis, which a static_assert above ties to
// the 16 inputs of the help text.
ScenarioStep ParseGpi(std::string_view Text, const std::string& What) {
  const std::optional<uint64_t> Number = smmsim::ParseNumber(Text);
  if (!Number.has_value() || *Number >= smmsim::NumberOfGpis) {
    throw UsageError{What + ": \"" + std::string(Text) + "\" is not an input from 0 to " +
                     std::to_string(smmsim::NumberOfGpis - 1)};
  }
  ScenarioStep Step{StepKind::Gpi, 0};
  Step.Gpi = *Number;
  return Step;
}

// A step of --scenario; a step that names a port or an input it cannot take throws.
std::optional<ScenarioStep> ParseStep(std::string_view Text) {
  // Gives nullopt for a text it does not know, and the caller words the error. The comm= step is
  // missing here on purpose: it needs the list of message files and the index of the step, so
  // ParseArguments handles it before calling this function.
  if (Text == "ptimer") {
    return ScenarioStep{StepKind::PeriodicTimer, 0};
  }
  if (Text == "power") {
    return ScenarioStep{StepKind::PowerButton, 0};
  }
  if (Text == "standby") {
    return ScenarioStep{StepKind::StandbyButton, 0};
  }
  if (Text == "usb") {
    return ScenarioStep{StepKind::Usb, 0};
  }
  // substr shortens the count when the text is shorter than the prefix, so a short step such as
  // "s3" simply compares unequal. From here on ParseIoTrap reports bad input itself by throwing.
  if (Text.substr(0, 7) == "iotrap=") {
    return ParseIoTrap(Text.substr(7), "--scenario: iotrap");
  }
  if (Text.substr(0, 4) == "gpi=") {
    return ParseGpi(Text.substr(4), "--scenario: gpi");
  }
  // ParseArguments also passes the flags --aux, --s3, --s4 and --root through here without their
  // dashes and uses the result unchecked. Renaming one of these four steps would therefore break
  // the flag as well.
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
  if (Text.substr(0, 3) == "sw=") {
    // A command value that is no number or exceeds 0xFF falls through to the nullopt at the end.
    // "sw=0x100" is thus reported as an unknown step, while a bad iotrap= or gpi= gets a message
    // about its range.
    const std::optional<uint64_t> Value = smmsim::ParseNumber(Text.substr(3));
    if (Value.has_value() && *Value <= 0xFF) {
      return ScenarioStep{StepKind::SoftwareSmi, static_cast<UINT8>(*Value)};
    }
  }
  return std::nullopt;
}

// Turns a name shared by --absent, --null-interface and --locate-status into the protocol it
// stands for. It never returns on an unknown name; Option is only there to say in the message
// which option was wrong.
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
  if (Text == "mm-cpu") {
    return SimProtocol::MmCpu;
  }
  throw UsageError{std::string(Option) + ": unknown protocol \"" + std::string(Text) + "\""};
}

// Unlike ParseProtocol this returns nullopt for an unknown name, and --fail-register, its caller,
// throws the error.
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

EFI_STATUS ParseFaultStatus(std::string_view Text, std::string_view Option) {
  // Empty text stands for a status that was left out. An option that insists on a status has to
  // test for empty text before calling, as --locate-status does.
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
  // "sw=EFI_ACCESS_DENIED" gives "sw" and "EFI_ACCESS_DENIED". Both parts are views into Text, so
  // they last only as long as the characters behind it.
  const size_t Equals = Text.find('=');
  if (Equals == std::string_view::npos) {
    return {Text, std::string_view()};
  }
  // "sw=" is refused, so an empty second part tells the caller for certain that there was no "=".
  if (Equals + 1 == Text.size()) {
    throw UsageError{std::string(Option) + ": empty status after \"=\""};
  }
  return {Text.substr(0, Equals), Text.substr(Equals + 1)};
}

// Decimal digits, or hex digits after 0x: a number, however large.
bool IsNumberText(std::string_view Text) {
  // The prefix counts only with something behind it. A bare "0x" is therefore read as decimal
  // digits and fails at the "x".
  const bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string_view Digits = Hex ? Text.substr(2) : Text;
  if (Digits.empty()) {
    return false;
  }
  for (const char Character : Digits) {
    const bool Decimal = Character >= '0' && Character <= '9';
    const bool Letter =
        (Character >= 'a' && Character <= 'f') || (Character >= 'A' && Character <= 'F');
    // Letters are digits only after the 0x prefix: "0xff" passes and "ff" does not. The value is
    // never computed, so a number of any length can be recognised without overflow.
    if (!Decimal && !(Hex && Letter)) {
      return false;
    }
  }
  return true;
}

// "CPU:REGISTER=VALUE" as a setting; the CPU is checked against --cpus once every option is
// read.
smmsim::SaveStateSetting ParseSaveState(std::string_view Text) {
  const size_t Colon = Text.find(':');
  const size_t Equals = Text.find('=');
  // With both signs present their order still matters: "rax=1:2" has its "=" before the colon, and
  // the length computed for Name below would wrap around.
  if (Colon == std::string_view::npos || Equals == std::string_view::npos || Equals < Colon) {
    throw UsageError{"--save-state: \"" + std::string(Text) + "\" is not CPU:REGISTER=VALUE"};
  }
  const std::string_view CpuText = Text.substr(0, Colon);
  // For "0:rax=0x10" the colon is at 1 and the "=" at 5, so the name starts at 2 and has 5 - 1 - 1
  // = 3 characters, "rax".
  const std::string_view Name = Text.substr(Colon + 1, Equals - Colon - 1);
  const std::string_view ValueText = Text.substr(Equals + 1);
  const std::optional<uint64_t> Cpu = smmsim::ParseNumber(CpuText);
  if (!Cpu.has_value()) {
    throw UsageError{"--save-state: \"" + std::string(CpuText) + "\" is not a CPU number"};
  }
  // The register is looked up before the value is parsed, because its width decides how large the
  // value may be.
  const std::optional<smmsim::SaveStateRegisterInfo> Register = smmsim::FindSaveStateRegister(Name);
  if (!Register.has_value()) {
    throw UsageError{"--save-state: unknown register \"" + std::string(Name) + "\""};
  }
  if (Register->Register == EFI_SMM_SAVE_STATE_REGISTER_IO) {
    throw UsageError{
        "--save-state: io is the record of the I/O instruction that raised the SMI, not a "
        "value to set"};
  }
  const std::optional<smmsim::SaveStateValue> Value =
      smmsim::ParseSaveStateValue(ValueText, Register->Width);
  if (!Value.has_value()) {
    // ParseSaveStateValue fails in the same way for a malformed text and for a number that does
    // not fit. Checking the form alone tells the two apart, so the message can name the real
    // problem.
    const bool Number = IsNumberText(ValueText);
    throw UsageError{"--save-state: \"" + std::string(ValueText) + "\" is " +
                     (Number ? "too wide for " + std::string(Name) + " (" +
                                   std::to_string(Register->Width) + " bytes)"
                             : std::string("not a number"))};
  }
  if (Register->Register == EFI_SMM_SAVE_STATE_REGISTER_LMA &&
      (*Value)[0] != EFI_SMM_SAVE_STATE_REGISTER_LMA_32BIT &&
      (*Value)[0] != EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT) {
    throw UsageError{"--save-state: lma is 32 or 64, not " + std::string(ValueText)};
  }
  return smmsim::SaveStateSetting{static_cast<size_t>(*Cpu), Register->Register, *Value};
}

// The first step option creates the list, which is what replaces the default scenario. Later ones
// append, also behind the steps of an earlier --scenario: "--scenario s3 --aux" raises S3 entry
// and then the second dispatcher's event.
void AddStep(Options& Parsed, const ScenarioStep& Step) {
  if (!Parsed.Scenario.has_value()) {
    Parsed.Scenario.emplace();
  }
  Parsed.Scenario->push_back(Step);
}

// Reads the arguments; throws UsageError naming what is wrong.
Options ParseArguments(int Count, char** Arguments) {
  // One pass from left to right handles each argument by itself; rules that involve several
  // options wait until after the loop. For an option with a single value the last one given wins,
  // while steps, save-state settings and images accumulate.
  Options Parsed;
  for (int Index = 1; Index < Count; ++Index) {
    std::string_view Argument = Arguments[Index];
    std::string_view Name = Argument;
    std::optional<std::string_view> Inline;
    // Only arguments with two dashes are split, so an image path that contains "=" stays whole.
    // The cut is at the first "=", which leaves any further one in the value:
    // "--fail-register=sw=EFI_ACCESS_DENIED" has the value "sw=EFI_ACCESS_DENIED".
    if (Argument.substr(0, 2) == "--") {
      if (const size_t Equals = Argument.find('='); Equals != std::string_view::npos) {
        Name = Argument.substr(0, Equals);
        Inline = Argument.substr(Equals + 1);
      }
    }
    // Gives the text after "=" or else takes the next argument and moves Index past it. A branch
    // must therefore call it just once and keep the result, since a second call could swallow the
    // following argument. The view points into the argument array and needs no copy while parsing.
    const auto Value = [&]() -> std::string_view {
      if (Inline.has_value()) {
        return *Inline;
      }
      if (Index + 1 >= Count) {
        throw UsageError{std::string(Name) + " needs a value"};
      }
      return Arguments[++Index];
    };
    // For options that are plain switches: "--aux=1" is an error and not a silent --aux.
    const auto NoValue = [&]() {
      if (Inline.has_value()) {
        throw UsageError{std::string(Name) + " takes no value"};
      }
    };

    if (Name == "-h" || Name == "--help") {
      // Parsing goes on after this, so a bad argument elsewhere on the line is still reported in
      // place of the help.
      Parsed.Help = true;
    } else if (Name == "--version") {
      NoValue();
      Parsed.Version = true;
    } else if (Name == "--sw-smi") {
      const std::string_view Text = Value();
      const std::optional<uint64_t> Number = smmsim::ParseNumber(Text);
      if (!Number.has_value() || *Number > 0xFF) {
        throw UsageError{"--sw-smi: \"" + std::string(Text) + "\" is not a value from 0 to 0xFF"};
      }
      AddStep(Parsed, ScenarioStep{StepKind::SoftwareSmi, static_cast<UINT8>(*Number)});
    } else if (Name == "--aux" || Name == "--s3" || Name == "--s4" || Name == "--root") {
      NoValue();
      // ParseStep knows all four names once the two dashes are cut off, which is why its result is
      // used without a test. A flag added to this condition needs a step of the same name there.
      AddStep(Parsed, *ParseStep(Name.substr(2)));
    } else if (Name == "--periodic-timer" || Name == "--power-button" ||
               Name == "--standby-button" || Name == "--usb") {
      NoValue();
      // The standby button is what is left when no other name matches. A flag added to the
      // condition above needs an arm of its own, or it would raise a standby-button SMI.
      const StepKind Kind = Name == "--periodic-timer" ? StepKind::PeriodicTimer
                            : Name == "--power-button" ? StepKind::PowerButton
                            : Name == "--usb"          ? StepKind::Usb
                                                       : StepKind::StandbyButton;
      AddStep(Parsed, ScenarioStep{Kind, 0});
    } else if (Name == "--io-trap") {
      AddStep(Parsed, ParseIoTrap(Value(), "--io-trap"));
    } else if (Name == "--gpi") {
      AddStep(Parsed, ParseGpi(Value(), "--gpi"));
    } else if (Name == "--scenario") {
      std::string_view List = Value();
      // Unlike the single-step options, this one starts the list afresh and drops the steps
      // collected so far.
      Parsed.Scenario.emplace();
      // The recorded files refer to steps by index. Kept beyond the old list, they would put their
      // bytes into unrelated new steps or point past the end.
      Parsed.MessageFiles.clear();
      // Both "none" and an empty value skip the loop and leave a list that is set but empty, so
      // Run does not fall back to the default scenario.
      while (List != "none" && !List.empty()) {
        // "sw=0x42,s3" has its comma at 7: the first round takes "sw=0x42" and leaves "s3". The
        // second finds no comma, takes all of "s3" and empties the list, which ends the loop.
        const size_t Comma = List.find(',');
        const std::string_view Item = List.substr(0, Comma);
        // The size passed for comm= is read before the push_back below, so it is the index this
        // very step is about to get.
        const std::optional<ScenarioStep> Step =
            Item.substr(0, 5) == "comm="
                ? ParseCommunicate(Item.substr(5), "--scenario: comm", Parsed.MessageFiles,
                                   Parsed.Scenario->size())
                : ParseStep(Item);
        if (!Step.has_value()) {
          throw UsageError{"--scenario: unknown step \"" + std::string(Item) + "\""};
        }
        Parsed.Scenario->push_back(*Step);
        List = Comma == std::string_view::npos ? std::string_view() : List.substr(Comma + 1);
        // After "aux," nothing is left and the loop would end as if the comma were not there, so
        // this case is caught here. An empty step in the middle, as in "aux,,s3", reaches
        // ParseStep as empty text and is refused as unknown.
        if (Comma != std::string_view::npos && List.empty()) {
          throw UsageError{"--scenario: empty step at the end of the list"};
        }
      }
    } else if (Name == "--communicate") {
      const std::string_view Text = Value();
      // Taken before AddStep appends, so it is the index of the new step; with no list yet, that
      // is 0.
      const size_t At = Parsed.Scenario.has_value() ? Parsed.Scenario->size() : 0;
      AddStep(Parsed, ParseCommunicate(Text, Name, Parsed.MessageFiles, At));
    } else if (Name == "--os-memory") {
      const std::string_view Text = Value();
      const size_t Comma = Text.find(',');
      const std::optional<uint64_t> Base = smmsim::ParseNumber(Text.substr(0, Comma));
      // Without a comma there is no size to parse. Base has then been parsed from the whole text,
      // and the missing size alone leads to the error below.
      const std::optional<uint64_t> Size = Comma == std::string_view::npos
                                               ? std::nullopt
                                               : smmsim::ParseNumber(Text.substr(Comma + 1));
      if (!Base.has_value() || !Size.has_value()) {
        throw UsageError{"--os-memory: \"" + std::string(Text) +
                         "\" is not BASE,SIZE (two numbers, e.g. 0x10000000,0x100000)"};
      }
      Parsed.Config.Os = {*Base, static_cast<size_t>(*Size)};
    } else if (Name == "--save-state") {
      Parsed.Config.SaveState.push_back(ParseSaveState(Value()));
    } else if (Name == "--absent") {
      Parsed.Config.Faults.MakeAbsent(ParseProtocol(Value(), Name));
    } else if (Name == "--null-interface") {
      Parsed.Config.Faults.LocateAsNull(ParseProtocol(Value(), Name));
    } else if (Name == "--locate-status") {
      const std::string_view Text = Value();
      const auto [Which, Status] = SplitAtStatus(Text, Name);
      const SimProtocol Protocol = ParseProtocol(Which, Name);
      // Has to be tested here, because ParseFaultStatus would turn the empty text into
      // EFI_OUT_OF_RESOURCES, whereas this option has no default.
      if (Status.empty()) {
        throw UsageError{"--locate-status: \"" + std::string(Text) + "\" needs =STATUS"};
      }
      Parsed.Config.Faults.LocateWithStatus(Protocol, ParseFaultStatus(Status, Name));
    } else if (Name == "--no-root-register") {
      NoValue();
      Parsed.Config.Faults.WithoutSmiHandlerRegister();
    } else if (Name == "--fail-register") {
      // "--fail-register sw" gives an empty status, which ParseFaultStatus replaces by its
      // default; an unknown dispatcher is reported before the status is looked at.
      const auto [Which, Status] = SplitAtStatus(Value(), Name);
      const std::optional<SimDispatcher> Dispatcher = ParseDispatcher(Which);
      if (!Dispatcher.has_value()) {
        throw UsageError{"--fail-register: unknown dispatcher \"" + std::string(Which) + "\""};
      }
      Parsed.Config.Faults.FailRegister(*Dispatcher, ParseFaultStatus(Status, Name));
    } else if (Name == "--fail-root-register") {
      // Value() is not used for this option, since its status may be left out: it would take the
      // next argument, perhaps the image path, as the status. A status can therefore only be given
      // with "=", and none at all selects the default.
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
      // Calls are counted from 1, so 0 could name none of them and is refused for
      // --fail-allocation. The other three options accept 0, which for --timeout means no
      // watchdog.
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
    } else if (Name == "--engine") {
      const std::string_view Text = Value();
      if (Text != "kvm" && Text != "process" && Text != "auto") {
        throw UsageError{"--engine: \"" + std::string(Text) + "\" is not kvm, process or auto"};
      }
      Parsed.Engine = std::string(Text);
    } else if (Name == "--cpl") {
      const std::string_view Text = Value();
      if (Text != "0" && Text != "3" && Text != "auto") {
        throw UsageError{"--cpl: \"" + std::string(Text) + "\" is not 0, 3 or auto"};
      }
      Parsed.Cpl = Text == "0"   ? smmsim::kvm::CplOption::Zero
                   : Text == "3" ? smmsim::kvm::CplOption::Three
                                 : smmsim::kvm::CplOption::Auto;
    } else if (Name == "--cpus" || Name == "--smi-cpu") {
      const std::string_view Text = Value();
      const std::optional<uint64_t> Number = smmsim::ParseNumber(Text);
      const bool Cpus = Name == "--cpus";
      // --cpus can be checked against its fixed bounds at once. For --smi-cpu only the form is
      // checked here, as its upper bound depends on another option. The assignment below picks its
      // target with a conditional expression, which works because both members have the same type.
      if (!Number.has_value() || (Cpus && (*Number == 0 || *Number > smmsim::MaximumCpuCount))) {
        throw UsageError{
            std::string(Name) + ": \"" + std::string(Text) + "\" is not " +
            (Cpus ? "a processor count from 1 to " + std::to_string(smmsim::MaximumCpuCount)
                  : std::string("a CPU number"))};
      }
      (Cpus ? Parsed.Config.CpuCount : Parsed.Config.SmiCpu) = static_cast<size_t>(*Number);
    } else if (Name == "--json") {
      const std::string Text(Value());
      // Asked during parsing, so a target that cannot be used ends the run before any image is
      // loaded and not after the whole scenario.
      if (const std::optional<std::string> Problem = smmsim::JsonTargetProblem(Text);
          Problem.has_value()) {
        throw UsageError{"--json: " + *Problem};
      }
      Parsed.JsonPath = Text;
    } else if (Name == "--map") {
      const std::string_view Text = Value();
      if (Text.empty()) {
        throw UsageError{"--map: empty file name"};
      }
      Parsed.MapPath = std::string(Text);
    } else if (Argument.size() > 1 && Argument[0] == '-') {
      // Reached by whatever starts with a dash and matched no branch above, including a bare "--",
      // which does not end the options here. A single "-" is too short for this test and counts as
      // an image path.
      throw UsageError{"unknown option " + std::string(Argument)};
    } else if (Parsed.ImagePaths.size() == smmsim::ImageLimit) {
      throw UsageError{"more than " + std::to_string(smmsim::ImageLimit) + " image files given"};
    } else {
      // The order on the command line is kept, with the first image going to RunRequest::ImagePath
      // and the others to MoreImagePaths.
      Parsed.ImagePaths.emplace_back(Argument);
    }
  }
  // Leaves before the checks below, so that --help and --version work without an image.
  if (Parsed.Help || Parsed.Version) {
    return Parsed;
  }
  if (Parsed.ImagePaths.empty()) {
    throw UsageError{"no image file given"};
  }
  // Each of several images has the map beside it; which one a --map would name is anyone's
  // guess, so it is refused.
  if (Parsed.MapPath.has_value() && Parsed.ImagePaths.size() > 1) {
    throw UsageError{"--map: takes one image; with several each reads the .map beside it"};
  }
  // Checked once every option is read: --smi-cpu may come before --cpus.
  if (Parsed.Config.SmiCpu >= Parsed.Config.CpuCount) {
    // "--cpus 2 --smi-cpu 2" gives "no CPU 2 among 2 processors (CPUs 0 to 1)"; a single processor
    // gets a wording of its own.
    const size_t Cpus = Parsed.Config.CpuCount;
    throw UsageError{"--smi-cpu: no CPU " + std::to_string(Parsed.Config.SmiCpu) + " among " +
                     (Cpus == 1 ? std::string("1 processor (CPU 0)")
                                : std::to_string(Cpus) + " processors (CPUs 0 to " +
                                      std::to_string(Cpus - 1) + ")")};
  }
  for (const smmsim::SaveStateSetting& Setting : Parsed.Config.SaveState) {
    // ParseSaveState accepts any CPU number, since --cpus may follow it on the line; this is where
    // the number is held against the final count. That count is at least 1, as --cpus refuses 0,
    // so the highest CPU in the message cannot wrap around.
    if (Setting.Cpu >= Parsed.Config.CpuCount) {
      throw UsageError{"--save-state: no CPU " + std::to_string(Setting.Cpu) +
                       " (the CPUs are 0 to " + std::to_string(Parsed.Config.CpuCount - 1) + ")"};
    }
  }
  return Parsed;
}

// Turns the parsed options into a RunRequest, picks the engine and returns the exit status for
// main to pass on. It relies on what ParseArguments has checked, above all that there is at least
// one image.
int Run(const Options& Parsed) {
  smmsim::RunRequest Request;
  // A copy, because Parsed is const and the message bytes are still to be put into the steps.
  // Message files exist only when scenario options were given, so their indexes never refer to the
  // default scenario.
  std::vector<ScenarioStep> Steps = Parsed.Scenario.value_or(smmsim::DefaultScenario());
  // Read now that OS memory's size, which bounds them, is known.
  for (const MessageFile& File : Parsed.MessageFiles) {
    std::string Error;
    std::optional<std::vector<uint8_t>> Bytes =
        ReadMessageFile(File.Path, smmsim::CommunicateMessageLimit(Parsed.Config.Os.Size), Error);
    // A file that cannot be read, is not regular or is too large ends the run as a usage error,
    // before an engine is created or an image loaded.
    if (!Bytes.has_value()) {
      std::fprintf(stderr, "smmsim: --communicate: %s\n", Error.c_str());
      return smmsim::ExitUsage;
    }
    Steps[File.Step].Message = std::move(*Bytes);
  }
  Request.Config = Parsed.Config;
  Request.Timeout = std::chrono::milliseconds(Parsed.TimeoutMilliseconds);
  Request.Steps = std::move(Steps);
  // front() needs a list that is not empty, which ParseArguments guarantees for every run that
  // gets here.
  Request.ImagePath = Parsed.ImagePaths.front();
  Request.MoreImagePaths.assign(Parsed.ImagePaths.begin() + 1, Parsed.ImagePaths.end());
  Request.MapPath = Parsed.MapPath;
  // With "-" the document alone goes to standard output.
  smmsim::SetTextReport(Parsed.JsonPath != "-");
  if (Parsed.Engine == "kvm") {
    std::string Why;
    // Chosen before this process holds a VM: the choice may fork.
    const smmsim::kvm::CplChoice Cpl = smmsim::kvm::ChooseCpl(Parsed.Cpl, Request);
    std::unique_ptr<smmsim::kvm::KvmEngine> Kvm = smmsim::kvm::KvmEngine::Create(Why);
    // An engine asked for by name is not replaced by another: without a usable guest the run stops
    // with the reason in Why. Falling back to the process engine is left to --engine auto.
    if (Kvm == nullptr) {
      std::fprintf(stderr, "smmsim: --engine kvm: %s\n", Why.c_str());
      return smmsim::ExitUsage;
    }
    // Set before RunImageScenario takes over the engine, in the same order as AutoEngine::Prepare:
    // first the CPL, then the images.
    Kvm->RunAt(Cpl);
    return smmsim::RunImageScenario(Request, *Kvm, Parsed.JsonPath);
  }
  // This engine has no CPL to choose, so --cpl is accepted but has no effect here, and ChooseCpl
  // is not called.
  if (Parsed.Engine == "process") {
    smmsim::process::ProcessEngine Engine;
    return smmsim::RunImageScenario(Request, Engine, Parsed.JsonPath);
  }
  // Where KVM is missing the choice is moot: the process engine runs the image.
  smmsim::AutoEngine Engine(smmsim::kvm::ChooseCpl(Parsed.Cpl, Request));
  // No VM has been created yet at this point: AutoEngine tries that in its Prepare and switches to
  // the process engine if it fails, so a machine without KVM is no usage error here.
  return smmsim::RunImageScenario(Request, Engine, Parsed.JsonPath);
}

}  // namespace

int main(int Count, char** Arguments) {
  // Line by line, so nothing printed is lost when a fault ends the run from the trap.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Installed before the arguments are parsed, so that a failed allocation there already ends with
  // ExitOutOfMemory and not with an uncaught std::bad_alloc.
  std::set_new_handler(ReportOutOfMemory);
  Options Parsed;
  try {
    Parsed = ParseArguments(Count, Arguments);
  } catch (const UsageError& Problem) {
    // Errors go to standard error, which leaves standard output to the report or, with "--json -",
    // to the document.
    std::fprintf(stderr,
                 "smmsim: %s\nusage: smmsim [options] IMAGE.efi [IMAGE.efi ...] (smmsim --help "
                 "lists them)\n",
                 Problem.Message.c_str());
    return ExitUsage;
  }
  // Tested before Version, so the help text wins when both are asked for; neither case loads an
  // image.
  if (Parsed.Help) {
    std::fputs(UsageText, stdout);
    return ExitSuccess;
  }
  if (Parsed.Version) {
    std::fputs(Version, stdout);
    return ExitSuccess;
  }
  return Run(Parsed);
}

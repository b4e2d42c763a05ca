// The smmsim command run as a subprocess on the built image, on damaged files and on bad
// arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/image/LinkerMap.h"
#include "tests/sim/JsonReportCheck.h"
#include "tests/support/RunCommand.h"

namespace {

using commandtest::CommandResult;
using commandtest::ReadFile;

// The documents of this process's runs, validated against the schema all at once at its end
// (one validator start instead of one per run).
std::vector<std::string>& Documents() {
  static std::vector<std::string> Paths;
  return Paths;
}

class SchemaCheckOfEveryRun : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(jsoncheck::SchemaErrors(Documents()), "");
    for (const std::string& Path : Documents()) {
      unlink(Path.c_str());
    }
  }
};
const ::testing::Environment* const SchemaCheck =
    ::testing::AddGlobalTestEnvironment(new SchemaCheckOfEveryRun);

// Every run also writes its JSON document, which must agree with its text report; a run that
// ends in a usage error, the help or the version writes none.
CommandResult RunSmmSim(const std::vector<std::string>& Arguments) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    return commandtest::RunCommand(SMMPOSTCODE_SMMSIM, Arguments);
  }
  const std::string Document = ::testing::TempDir() + "smmsim-report-" + std::to_string(getpid()) +
                               "-" + std::to_string(Documents().size()) + ".json";
  unlink(Document.c_str());
  std::vector<std::string> WithJson = {"--json", Document};
  WithJson.insert(WithJson.end(), Arguments.begin(), Arguments.end());
  CommandResult Result = commandtest::RunCommand(SMMPOSTCODE_SMMSIM, WithJson);
  const std::optional<nlohmann::json> Written = jsoncheck::ReadDocument(Document);
  const bool NoReport = Result.ExitStatus == 2 || Result.ExitStatus == 8 ||
                        Result.Out.rfind("usage: ", 0) == 0 || Result.Out.rfind("smmsim ", 0) == 0;
  if (NoReport) {
    EXPECT_FALSE(Written.has_value()) << Document;
  } else if (!Written.has_value()) {
    ADD_FAILURE() << "no JSON document from a run that exited " << Result.ExitStatus;
  } else {
    EXPECT_EQ(jsoncheck::DisagreementWithText(*Written, Result.Out, Result.ExitStatus), "")
        << Result.Out;
    Documents().push_back(Document);
  }
  return Result;
}

size_t Occurrences(const std::string& Text, const std::string& Needle) {
  size_t Count = 0;
  for (size_t At = Text.find(Needle); At != std::string::npos; At = Text.find(Needle, At + 1)) {
    ++Count;
  }
  return Count;
}

bool CommandBuilt() { return std::string(SMMPOSTCODE_SMMSIM).size() != 0; }

// The probe image's handlers from software SMI 40 on (tests/isolation/IsolationProbe.cpp).
constexpr const char* MisalignedPointers = "40";
constexpr const char* WritesProgressCodes5001Times = "41";
constexpr const char* ReadsPort0x80 = "42";
constexpr const char* CallsServices12000Times = "43";
constexpr const char* RegistersHandlers1100Times = "44";
constexpr const char* ReturnsWithRspMoved = "45";
constexpr const char* ReadsPort0x60ThreeHundredTimes = "46";

std::vector<std::string> ProbeArguments(std::vector<std::string> Options) {
  Options.insert(Options.end(), {"--map", SMMPOSTCODE_PROBE_MAP, SMMPOSTCODE_PROBE_IMAGE});
  return Options;
}

struct RunCase {
  const char* Name;
  std::vector<std::string> Options;
  int ExitStatus;
  size_t SwSmiCodes;                     // times "0xB2BF" is printed
  size_t AuxiliaryCodes;                 // times "0xE291" is printed
  std::vector<std::string> OutLines;     // each must appear in the output
  const char* Err;                       // must appear in the error output; null: it is empty
  std::vector<std::string> NotOut = {};  // none may appear in the output
};

TEST(SmmSimCommand, RunsTheImageWithEachScenarioAndFault) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const RunCase Cases[] = {
      {"default scenario",
       {},
       0,
       1,
       2,
       {"section .text", "relocations applied: ", "entry returned EFI_SUCCESS",
        std::string("  map ") + SMMPOSTCODE_TEST_MAP + ": ",
        "entry point ImageEntryPoint (image+0x",
        "SMI 1: software SMI 0xBF\n  handler SwSmiPostCodeHandler (image+0x",
        "  handler AuxiliarySmiPostCodeHandler (image+0x", "  handler NullSmiHandler (image+0x",
        "    out 0x80 <- 0xB2BF (16-bit)\n    stack: ",
        "SMI 2: software SMI 0x42\n  no handler registered\n", "SMI 3: second dispatcher event\n",
        "    out 0x80 <- 0xE291 (16-bit)\n", "SMI 4: S3 entry\n", "SMI 5: S4 entry\n",
        "SMI 6: root SMI\n",
        "scenario done: 6 SMIs, 3 port writes\nisolation: 0 violations in 6 SMIs\n"},
       nullptr},
      {"sleep-state dispatcher absent",
       {"--absent", "sx-dispatch"},
       0,
       1,
       0,
       {"SmmLocateProtocol(EFI_SMM_SX_DISPATCH2_PROTOCOL) -> EFI_NOT_FOUND\n",
        "SMI 3: second dispatcher event\n  no handler registered\n"},
       nullptr},
      {"software registration fails",
       {"--fail-register", "sw"},
       0,
       0,
       2,
       {"SwDispatch2.Register(", ") -> EFI_OUT_OF_RESOURCES: failure switched on\n"},
       nullptr},
      {"root registration fails",
       {"--fail-root-register"},
       1,
       0,
       0,
       {"root) -> EFI_OUT_OF_RESOURCES", "SmmFreePool(smram+0x10) -> EFI_SUCCESS\n",
        // The failed entry takes back what it can, last first; the second dispatcher's
        // handler stays and is reported.
        "  SxDispatch2.UnRegister(handle 4) -> EFI_SUCCESS\n"
        "  SxDispatch2.UnRegister(handle 3) -> EFI_SUCCESS\n"
        "  SwDispatch2.UnRegister(handle 1) -> EFI_SUCCESS\n",
        "entry returned EFI_OUT_OF_RESOURCES\n  left registered with the second dispatcher: "
        "handler AuxiliarySmiPostCodeHandler (image+0x"},
       "the entry point returned EFI_OUT_OF_RESOURCES: the image failed to load, so no SMI is "
       "raised\nsmmsim: 1 handler left registered, pointing into the image whose entry failed\n"},
      {"root registration fails with a chosen status",
       {"--fail-root-register=EFI_ACCESS_DENIED"},
       1,
       0,
       0,
       {"entry returned EFI_ACCESS_DENIED\n"},
       "EFI_ACCESS_DENIED"},
      {"SMM Base2 absent",
       {"--absent", "smm-base2"},
       1,
       0,
       0,
       {"LocateProtocol(EFI_SMM_BASE2_PROTOCOL) -> EFI_NOT_FOUND\n",
        "entry returned EFI_NOT_FOUND\n"},
       "the image failed to load"},
      {"pool exhausted",
       {"--pool-limit", "0"},
       0,
       1,
       2,
       {"SmmAllocatePool(EfiRuntimeServicesData, 96) -> EFI_OUT_OF_RESOURCES"},
       nullptr},
      {"chosen SMIs in order",
       {"--sw-smi", "0xBF", "--aux", "--sw-smi=191", "--root"},
       0,
       2,
       2,
       {"SMI 1: software SMI 0xBF\n", "SMI 2: second dispatcher event\n",
        "SMI 3: software SMI 0xBF\n", "SMI 4: root SMI\n",
        "scenario done: 4 SMIs, 4 port writes\n"},
       nullptr},
      {"the child dispatchers' SMIs, which reach none of its handlers",
       {"--periodic-timer", "--io-trap", "0xB2:0xBF", "--power-button", "--scenario",
        "standby,gpi=15,usb,iotrap=65535"},
       0,
       0,
       0,
       {"SMI 1: standby button SMI\n  no handler registered\n", "SMI 2: GPI SMI 15\n",
        "SMI 3: USB SMI\n", "SMI 4: IO trap SMI 0xFFFF, write of 0x0\n  no handler registered\n",
        "scenario done: 4 SMIs, 0 port writes\n"},
       nullptr,
       {"periodic timer SMI"}},
      {"the child dispatchers' options in order",
       {"--periodic-timer", "--io-trap", "0xB2:0xBF", "--power-button", "--gpi", "0", "--usb"},
       0,
       0,
       0,
       {"SMI 1: periodic timer SMI\n  no handler registered\n",
        "SMI 2: IO trap SMI 0xB2, write of 0xBF\n  no handler registered\n",
        "SMI 3: power button SMI\n", "SMI 4: GPI SMI 0\n", "SMI 5: USB SMI\n"},
       nullptr},
      {"scenario list",
       {"--scenario", "sw=0x42,s3,s4"},
       0,
       0,
       0,
       {"SMI 2: S3 entry\n", "scenario done: 3 SMIs, 0 port writes\n"},
       nullptr},
      {"no SMI",
       {"--scenario", "none"},
       0,
       0,
       0,
       {"scenario done: 0 SMIs, 0 port writes\n"},
       nullptr},
      // A warning is no error: the SMM core keeps the image, but the run does not say 0.
      {"entry returns a warning",
       {"--fail-root-register=EFI_WARN_STALE_DATA"},
       6,
       1,
       2,
       {"entry returned EFI_WARN_STALE_DATA\n", "isolation: 0 violations in 6 SMIs\n"},
       "smmsim: the entry point returned the warning EFI_WARN_STALE_DATA\n"},
      {"first allocation fails",
       {"--fail-allocation", "1"},
       0,
       1,
       2,
       // Three descriptors of 32 bytes: the two pool ranges and the image's own.
       {"SmmAllocatePool(EfiRuntimeServicesData, 96) -> EFI_OUT_OF_RESOURCES: allocation 1 made "
        "to fail\n"},
       nullptr},
      {"second allocation fails (there is none)",
       {"--fail-allocation", "2"},
       0,
       1,
       2,
       {"SmmAllocatePool(EfiRuntimeServicesData, 96) -> EFI_SUCCESS: smram+0x10\n"},
       nullptr},
      {"allocations of one size fail",
       {"--fail-allocation-size", "96"},
       0,
       1,
       2,
       {"-> EFI_OUT_OF_RESOURCES: allocations of 96 bytes made to fail\n"},
       nullptr},
      {"isolation off",
       {"--isolation", "off"},
       0,
       1,
       2,
       {"scenario done: 6 SMIs, 3 port writes\nisolation: off\n"},
       nullptr},
      // Without an SMST nothing can be allocated, located or registered.
      {"SMM Base2 located as a null interface",
       {"--null-interface", "smm-base2"},
       1,
       0,
       0,
       {"LocateProtocol(EFI_SMM_BASE2_PROTOCOL) -> EFI_SUCCESS: null interface\n",
        "entry returned EFI_NOT_FOUND\n"},
       "the image failed to load",
       {"GetSmstLocation", "SmmAllocatePool", "SmmLocateProtocol", "Register("}},
      // No SMRAM map can be asked for; the handlers are registered all the same.
      {"SMM Access2 located as a null interface",
       {"--null-interface=smm-access2"},
       0,
       1,
       2,
       {"LocateProtocol(EFI_SMM_ACCESS2_PROTOCOL) -> EFI_SUCCESS: null interface\n",
        "entry returned EFI_SUCCESS\n"},
       nullptr,
       {"GetCapabilities", "SmmAllocatePool"}},
      // As with the dispatcher absent: only the software and root handlers.
      {"sleep-state dispatcher located as a null interface",
       {"--null-interface", "sx-dispatch"},
       0,
       1,
       0,
       {"SmmLocateProtocol(EFI_SMM_SX_DISPATCH2_PROTOCOL) -> EFI_SUCCESS: null interface\n"
        "  SmiHandlerRegister(",
        "SMI 3: second dispatcher event\n  no handler registered\n",
        "SMI 4: S3 entry\n  no handler registered\n"},
       nullptr,
       {"AUXILIARY_DISPATCH_PROTOCOL", "SxDispatch2.Register"}},
      // A warning is no error: the interface is used as usual.
      {"a dispatcher lookup returns a warning",
       {"--locate-status", "sw-dispatch=EFI_WARN_STALE_DATA"},
       0,
       1,
       2,
       {"SmmLocateProtocol(EFI_SMM_SW_DISPATCH2_PROTOCOL) -> EFI_WARN_STALE_DATA\n"
        "  SwDispatch2.Register(handler SwSmiPostCodeHandler (image+0x"},
       nullptr},
      {"the SMM Base2 lookup returns a warning",
       {"--locate-status=smm-base2=EFI_WARN_STALE_DATA"},
       0,
       1,
       2,
       {"LocateProtocol(EFI_SMM_BASE2_PROTOCOL) -> EFI_WARN_STALE_DATA\n"
        "  SmmBase2.GetSmstLocation() -> EFI_SUCCESS: SMST\n"},
       nullptr},
      // An error skips what depends on the lookup, even with an interface handed back.
      {"a dispatcher lookup returns an error with its interface",
       {"--locate-status", "sx-dispatch=EFI_DEVICE_ERROR"},
       0,
       1,
       0,
       {"SmmLocateProtocol(EFI_SMM_SX_DISPATCH2_PROTOCOL) -> EFI_DEVICE_ERROR\n"
        "  SmiHandlerRegister(",
        "SMI 4: S3 entry\n  no handler registered\n"},
       nullptr,
       {"AUXILIARY_DISPATCH_PROTOCOL", "SxDispatch2.Register"}},
      // The root handler cannot be registered: the entry fails and takes back what it can.
      {"SmiHandlerRegister missing",
       {"--no-root-register"},
       1,
       0,
       0,
       {"  SxDispatch2.Register(handler NullSmiHandler (image+0x",
        "  SxDispatch2.UnRegister(handle 4) -> EFI_SUCCESS\n"
        "  SxDispatch2.UnRegister(handle 3) -> EFI_SUCCESS\n"
        "  SwDispatch2.UnRegister(handle 1) -> EFI_SUCCESS\n"
        "  SmmFreePool(smram+0x10) -> EFI_SUCCESS\n"
        "entry returned EFI_NOT_FOUND\n"},
       "the entry point returned EFI_NOT_FOUND: the image failed to load, so no SMI is raised\n"
       "smmsim: 1 handler left registered, pointing into the image whose entry failed\n",
       {"SmiHandlerRegister("}},
  };
  for (const RunCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Arguments = Case.Options;
    Arguments.push_back(SMMPOSTCODE_TEST_IMAGE);
    const CommandResult Result = RunSmmSim(Arguments);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Result.Out << Result.Err;
    EXPECT_EQ(Occurrences(Result.Out, "0xB2BF"), Case.SwSmiCodes) << Result.Out;
    EXPECT_EQ(Occurrences(Result.Out, "0xE291"), Case.AuxiliaryCodes) << Result.Out;
    for (const std::string& Line : Case.OutLines) {
      EXPECT_NE(Result.Out.find(Line), std::string::npos) << Line << "\nnot in\n" << Result.Out;
    }
    for (const std::string& Line : Case.NotOut) {
      EXPECT_EQ(Result.Out.find(Line), std::string::npos) << Line << "\nin\n" << Result.Out;
    }
    if (Case.Err == nullptr) {
      EXPECT_EQ(Result.Err, "");
    } else {
      EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Result.Err;
    }
  }
}

struct UsageCase {
  std::vector<std::string> Arguments;
  const char* Message;
};

TEST(SmmSimCommand, BadArgumentsPrintTheProblemAndTheUsageAndExit2) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Image = SMMPOSTCODE_TEST_IMAGE;
  const UsageCase Cases[] = {
      {{}, "no image file given"},
      {{"--bogus", Image}, "unknown option --bogus"},
      {{"--map", SMMPOSTCODE_TEST_MAP, Image, Image},
       "--map: takes one image; with several each reads the .map beside it"},
      {std::vector<std::string>(65, Image), "more than 64 image files given"},
      {{"--sw-smi", "0x100", Image}, "--sw-smi: \"0x100\" is not a value from 0 to 0xFF"},
      {{"--sw-smi", "EFI_SUCCESS", Image},
       "--sw-smi: \"EFI_SUCCESS\" is not a value from 0 to 0xFF"},
      {{Image, "--sw-smi"}, "--sw-smi needs a value"},
      {{"--aux=1", Image}, "--aux takes no value"},
      {{"--absent", "smm-base3", Image}, "--absent: unknown protocol \"smm-base3\""},
      {{"--fail-register", "smi", Image}, "--fail-register: unknown dispatcher \"smi\""},
      {{"--fail-register", "sw=EFI_NOPE", Image},
       "--fail-register: \"EFI_NOPE\" is not a status name or number"},
      {{"--fail-register", "sw=", Image}, "--fail-register: empty status after \"=\""},
      {{"--fail-root-register=", Image}, "--fail-root-register: empty status after \"=\""},
      {{"--no-root-register=1", Image}, "--no-root-register takes no value"},
      {{"--null-interface", "smm-base3", Image},
       "--null-interface: unknown protocol \"smm-base3\""},
      {{Image, "--null-interface"}, "--null-interface needs a value"},
      {{"--locate-status", "sw-dispatch", Image}, "--locate-status: \"sw-dispatch\" needs =STATUS"},
      {{"--locate-status", "sw-dispatch=", Image}, "--locate-status: empty status after \"=\""},
      {{"--locate-status", "sw-dispatch=EFI_NOPE", Image},
       "--locate-status: \"EFI_NOPE\" is not a status name or number"},
      {{"--locate-status", "smi=EFI_WARN_STALE_DATA", Image},
       "--locate-status: unknown protocol \"smi\""},
      {{"--pool-limit", "many", Image}, "--pool-limit: \"many\" is not a number"},
      {{"--scenario", "sw=1,,root", Image}, "--scenario: unknown step \"\""},
      {{"--scenario", "s3,", Image}, "--scenario: empty step at the end of the list"},
      {{"--scenario", "s5", Image}, "--scenario: unknown step \"s5\""},
      {{"--io-trap", "0x10000", Image}, "--io-trap: \"0x10000\" is not a port from 0 to 0xFFFF"},
      {{"--io-trap", "0x80:0x100000000", Image},
       "--io-trap: \"0x100000000\" is not a value from 0 to 0xFFFFFFFF"},
      {{"--io-trap", "0x80:", Image}, "--io-trap: \"\" is not a value from 0 to 0xFFFFFFFF"},
      {{Image, "--io-trap"}, "--io-trap needs a value"},
      {{"--scenario", "iotrap=port", Image},
       "--scenario: iotrap: \"port\" is not a port from 0 to 0xFFFF"},
      {{"--gpi", "16", Image}, "--gpi: \"16\" is not an input from 0 to 15"},
      {{"--gpi", "-1", Image}, "--gpi: \"-1\" is not an input from 0 to 15"},
      {{"--scenario", "ptimer,gpi=", Image}, "--scenario: gpi: \"\" is not an input from 0 to 15"},
      {{"--periodic-timer=1", Image}, "--periodic-timer takes no value"},
      {{"--scenario", "ptimer=1", Image}, "--scenario: unknown step \"ptimer=1\""},
      {{Image, "--map"}, "--map needs a value"},
      {{"--map=", Image}, "--map: empty file name"},
      {{"--isolation", "maybe", Image}, "--isolation: \"maybe\" is not on or off"},
      {{"--timeout", "soon", Image}, "--timeout: \"soon\" is not a number"},
      {{"--stack-limit", "-1", Image}, "--stack-limit: \"-1\" is not a number"},
      {{"--fail-allocation", "0", Image}, "--fail-allocation: \"0\" is not a number from 1"},
      {{"--fail-allocation-size", "x", Image}, "--fail-allocation-size: \"x\" is not a number"},
      {{"--cpus", "0", Image}, "--cpus: \"0\" is not a processor count from 1 to 64"},
      {{"--cpus", "65", Image}, "--cpus: \"65\" is not a processor count from 1 to 64"},
      {{"--cpus", "four", Image}, "--cpus: \"four\" is not a processor count from 1 to 64"},
      {{"--smi-cpu", "-1", Image}, "--smi-cpu: \"-1\" is not a CPU number"},
      // Checked against the count however the two are ordered.
      {{"--smi-cpu", "4", "--cpus", "4", Image},
       "--smi-cpu: no CPU 4 among 4 processors (CPUs 0 to 3)"},
      {{"--smi-cpu", "1", Image}, "--smi-cpu: no CPU 1 among 1 processor (CPU 0)"},
      {{"--save-state", "0:eax=1", Image}, "--save-state: unknown register \"eax\""},
      {{"--save-state", "0:RAX=1", Image}, "--save-state: unknown register \"RAX\""},
      {{"--save-state", "1:rax=1", Image}, "--save-state: no CPU 1 (the CPUs are 0 to 0)"},
      {{"--save-state", "4:rax=1", "--cpus", "4", Image},
       "--save-state: no CPU 4 (the CPUs are 0 to 3)"},
      {{"--save-state", "0:cs=0x100000000", Image},
       "--save-state: \"0x100000000\" is too wide for cs (4 bytes)"},
      {{"--save-state", "0:fcw=65536", Image},
       "--save-state: \"65536\" is too wide for fcw (2 bytes)"},
      {{"--save-state", "0:rax=0x10000000000000000", Image},
       "--save-state: \"0x10000000000000000\" is too wide for rax (8 bytes)"},
      {{"--save-state", "0:xmm0=0x100000000000000000000000000000000", Image},
       "--save-state: \"0x100000000000000000000000000000000\" is too wide for xmm0 (16 bytes)"},
      {{"--save-state", "0:rip=ten", Image}, "--save-state: \"ten\" is not a number"},
      {{"--save-state", "0:lma=48", Image}, "--save-state: lma is 32 or 64, not 48"},
      {{"--save-state", "0:io=1", Image},
       "--save-state: io is the record of the I/O instruction that raised the SMI, not a value "
       "to set"},
      {{"--save-state", "rax=1", Image}, "--save-state: \"rax=1\" is not CPU:REGISTER=VALUE"},
      {{"--save-state", "x:rax=1", Image}, "--save-state: \"x\" is not a CPU number"},
      {{"--absent", "mm-cpus", Image}, "--absent: unknown protocol \"mm-cpus\""},
  };
  for (const UsageCase& Case : Cases) {
    SCOPED_TRACE(Case.Message);
    const CommandResult Result = RunSmmSim(Case.Arguments);
    EXPECT_EQ(Result.ExitStatus, 2);
    EXPECT_NE(Result.Err.find(std::string("smmsim: ") + Case.Message), std::string::npos)
        << Result.Err;
    EXPECT_NE(Result.Err.find("usage: smmsim [options] IMAGE.efi"), std::string::npos);
    EXPECT_EQ(Result.Out, "");
  }
}

TEST(SmmSimCommand, HelpDocumentsEveryOption) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const CommandResult Result = RunSmmSim({"--help"});
  EXPECT_EQ(Result.ExitStatus, 0);
  for (const char* Option : {"--sw-smi",
                             "--aux",
                             "--s3",
                             "--s4",
                             "--root",
                             "--periodic-timer",
                             "--io-trap",
                             "--power-button",
                             "--standby-button",
                             "--gpi",
                             "--usb",
                             "--scenario",
                             "--absent",
                             "--fail-register",
                             "--fail-root-register",
                             "--no-root-register",
                             "--null-interface",
                             "--locate-status",
                             "--pool-limit",
                             "--fail-allocation",
                             "--fail-allocation-size",
                             "--isolation",
                             "--stack-limit",
                             "--timeout",
                             "--cpus",
                             "--smi-cpu",
                             "--map",
                             "--save-state",
                             "Exit status"}) {
    EXPECT_NE(Result.Out.find(Option), std::string::npos) << Option;
  }
}

struct FileCase {
  const char* Name;
  std::string Path;
  const char* Message;
};

TEST(SmmSimCommand, AFileThatIsNoImageIsRefusedWithOneMessageAndExit1) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Garbage = ::testing::TempDir() + "smmsim-garbage.efi";
  std::ofstream(Garbage, std::ios::binary) << std::string(200, 'x');
  const std::string Truncated = ::testing::TempDir() + "smmsim-truncated.efi";
  std::ofstream(Truncated, std::ios::binary) << ReadFile(SMMPOSTCODE_TEST_IMAGE).substr(0, 1024);
  const FileCase Cases[] = {
      {"missing file", "/nonexistent/SmmPostCode.efi", "cannot open /nonexistent/SmmPostCode.efi"},
      {"directory", "/", "/ is not a regular file"},
      {"garbage", Garbage, "missing DOS signature"},
      {"truncated image", Truncated, "lies outside the file"},
  };
  for (const FileCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const CommandResult Result = RunSmmSim({Case.Path});
    EXPECT_EQ(Result.ExitStatus, 1) << "signal " << Result.Signal;
    EXPECT_EQ(Occurrences(Result.Err, "\n"), 1U) << Result.Err;
    EXPECT_NE(Result.Err.find(std::string("smmsim: ")), std::string::npos);
    EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
  unlink(Garbage.c_str());
  unlink(Truncated.c_str());
}

struct MapCase {
  const char* Name;
  std::vector<std::string> Arguments;
  int ExitStatus;
  const char* Out;  // must appear in the output; null: the output is empty
  const char* Err;  // must appear in the error output; null: it is empty
};

TEST(SmmSimCommand, NamesHandlersFromTheMapBesideTheImageOrTheOneNamed) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Image = SMMPOSTCODE_TEST_IMAGE;
  // The image alone in a folder of its own, so no map lies beside it.
  const std::string Folder = ::testing::TempDir() + "smmsim-map-" + std::to_string(getpid());
  mkdir(Folder.c_str(), 0700);
  const std::string Alone = Folder + "/SmmPostCode.efi";
  std::ofstream(Alone, std::ios::binary) << ReadFile(Image);
  const std::string OtherMap = Folder + "/other.map";
  std::ofstream(OtherMap) << " Address Publics by Value\n"
                             " 0001:00000010 Routine 0000000000001010 Object.obj\n"
                             " entry point at 0001:00000010\n";
  const std::string Garbage = Folder + "/garbage.map";
  std::ofstream(Garbage) << "not a map\n";
  const MapCase Cases[] = {
      {"map beside the image", {Image}, 0, "handler SwSmiPostCodeHandler (image+0x", nullptr},
      {"map named",
       {"--map", SMMPOSTCODE_TEST_MAP, Alone},
       0,
       "SMI 1: software SMI 0xBF\n  handler SwSmiPostCodeHandler (image+0x",
       nullptr},
      {"no map", {Alone}, 0, "SMI 1: software SMI 0xBF\n  handler image+0x", nullptr},
      {"named map missing", {"--map", Folder + "/missing.map", Image}, 1, nullptr, "cannot open"},
      {"named map of another image",
       {"--map", OtherMap, Image},
       1,
       nullptr,
       "other.map is not the map of " SMMPOSTCODE_TEST_IMAGE
       ": its entry point is RVA 0x1010, the image's 0x"},
      {"named map unreadable",
       {"--map", Garbage, Image},
       1,
       nullptr,
       "garbage.map: linker map holds no symbols"},
  };
  for (const MapCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const CommandResult Result = RunSmmSim(Case.Arguments);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Result.Err;
    if (Case.Out == nullptr) {
      EXPECT_EQ(Result.Out, "");
    } else {
      EXPECT_NE(Result.Out.find(Case.Out), std::string::npos) << Result.Out;
      EXPECT_EQ(Occurrences(Result.Out, "0xB2BF"), 1U);
      EXPECT_EQ(Occurrences(Result.Out, "0xE291"), 2U);
    }
    if (Case.Err == nullptr) {
      EXPECT_EQ(Result.Err, "");
    } else {
      EXPECT_EQ(Occurrences(Result.Err, "\n"), 1U) << Result.Err;
      EXPECT_NE(Result.Err.find(std::string("smmsim: ")), std::string::npos);
      EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Result.Err;
    }
  }
  unlink(Alone.c_str());
  unlink(OtherMap.c_str());
  unlink(Garbage.c_str());
  rmdir(Folder.c_str());
}

// The real image with Code written over the routine at Rva; the map is the real one.
std::string PatchedImage(const std::string& Name, uint32_t Rva, const std::vector<uint8_t>& Code) {
  std::string File = ReadFile(SMMPOSTCODE_TEST_IMAGE);
  const auto Get = [&File](size_t Offset) {
    uint32_t Value = 0;
    for (size_t Index = 4; Index > 0; --Index) {
      Value = (Value << 8) | static_cast<uint8_t>(File.at(Offset + Index - 1));
    }
    return Value;
  };
  const size_t Coff = Get(0x3C) + 4;
  const size_t Sections = Coff + 20 + (Get(Coff + 16) & 0xFFFF);
  for (size_t Index = 0; Index < (Get(Coff + 2) & 0xFFFF); ++Index) {
    const size_t Header = Sections + Index * 40;
    const uint32_t Start = Get(Header + 12);
    if (Rva >= Start && Rva - Start < Get(Header + 8)) {
      for (size_t Byte = 0; Byte < Code.size(); ++Byte) {
        File.at(Get(Header + 20) + Rva - Start + Byte) = static_cast<char>(Code[Byte]);
      }
    }
  }
  std::string Path = ::testing::TempDir() + Name + "-" + std::to_string(getpid()) + ".efi";
  std::ofstream(Path, std::ios::binary) << File;
  return Path;
}

uint32_t RvaOf(const char* Symbol) {
  std::string Error;
  const std::optional<smmsim::LinkerMap> Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
  EXPECT_TRUE(Map.has_value()) << Error;
  const std::optional<uint32_t> Rva = Map.has_value() ? Map->FindRva(Symbol) : std::nullopt;
  EXPECT_TRUE(Rva.has_value()) << Symbol;
  return Rva.value_or(0);
}

struct DamagedRunCase {
  const char* Name;
  const char* Routine;
  std::vector<uint8_t> Code;
  std::vector<std::string> Options;
  int ExitStatus;
  const char* Out;  // must appear in the output
  const char* Err;  // must appear in the error output; null: it is empty
};

// Reproducers of runs that once died without a word: each now ends in a report and its
// documented status.
TEST(SmmSimCommand, AnImageThatBreaksTheConventionOrHangsEndsInAReport) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const DamagedRunCase Cases[] = {
      // pushfq; or qword ptr [rsp], 0x40000; popfq; xor eax, eax; ret
      {"handler returns with AC set",
       "SwSmiPostCodeHandler",
       {0x9C, 0x48, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D, 0x31, 0xC0, 0xC3},
       {},
       5,
       "    violation: state: RFLAGS was 0x0 at entry and 0x40000 at the return of "
       "SwSmiPostCodeHandler (image+0x",
       "smmsim: the image broke 1 rule\n"},
      // std; xor eax, eax; ret
      {"handler returns with DF set",
       "SwSmiPostCodeHandler",
       {0xFD, 0x31, 0xC0, 0xC3},
       {},
       5,
       "    violation: state: RFLAGS was 0x0 at entry and 0x400 at the return of ",
       "smmsim: the image broke 1 rule\n"},
      // xor ebx, ebx; xor eax, eax; ret
      {"entry returns with RBX changed",
       "ImageEntryPoint",
       {0x31, 0xDB, 0x31, 0xC0, 0xC3},
       {},
       5,
       "  violation: state: RBX was 0x",
       "smmsim: the image broke 1 rule\n"},
      // jmp $
      {"entry never returns",
       "ImageEntryPoint",
       {0xEB, 0xFE},
       {"--timeout", "200"},
       7,
       "",
       "smmsim: the watchdog stopped the entry point at ImageEntryPoint (image+0x"},
      {"handler never returns",
       "NullSmiHandler",
       {0xEB, 0xFE},
       {"--timeout", "200", "--root"},
       7,
       "SMI 1: root SMI\n",
       "smmsim: the watchdog stopped handler NullSmiHandler (image+0x"},
      // A fault report names addresses as offsets, as the rest of the report does.
      // jmp rdx: into the system table
      {"entry jumps into the system table",
       "ImageEntryPoint",
       {0xFF, 0xE2},
       {},
       3,
       "",
       "smmsim:   at RIP boot tables+0x0 (outside the loaded image)\n"
       "smmsim:   address accessed: boot tables+0x0 (fetching the instruction itself)\n"},
      // mov rax, [rdx + 0x10000000]
      {"entry reads far past the system table",
       "ImageEntryPoint",
       {0x48, 0x8B, 0x82, 0x00, 0x00, 0x00, 0x10},
       {},
       3,
       "",
       "smmsim:   address accessed: outside every area the simulator lays out\n"},
  };
  // Each on the process engine and on the default one (kvm where this machine has it).
  for (const DamagedRunCase& Case : Cases) {
    for (const char* Engine : {"process", "auto"}) {
      SCOPED_TRACE(std::string(Case.Name) + " on " + Engine);
      const std::string Image = PatchedImage("smmsim-damaged", RvaOf(Case.Routine), Case.Code);
      std::vector<std::string> Arguments = {"--engine", Engine};
      Arguments.insert(Arguments.end(), Case.Options.begin(), Case.Options.end());
      Arguments.insert(Arguments.end(), {"--map", SMMPOSTCODE_TEST_MAP, Image});
      const CommandResult Result = RunSmmSim(Arguments);
      EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << "signal " << Result.Signal << "\n"
                                                    << Result.Out << Result.Err;
      EXPECT_NE(Result.Out.find(Case.Out), std::string::npos) << Result.Out;
      EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Result.Err;
      unlink(Image.c_str());
    }
  }
}

// A notify that the entry's install fires and that breaks a rule: the break is in the text,
// in the JSON document (which RunSmmSim holds to the text) and in the exit status.
TEST(SmmSimCommand, ABrokenRuleOfANotifyTheEntryFiredIsReportedEverywhere) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  for (const char* Engine : {"process", "auto"}) {
    SCOPED_TRACE(Engine);
    const CommandResult Result =
        RunSmmSim({"--engine", Engine, "--scenario", "none", SMMPOSTCODE_NOTIFY_PROBE});
    EXPECT_EQ(Result.ExitStatus, 5) << Result.Out << Result.Err;
    EXPECT_NE(Result.Out.find("  violation: state: RBX was "), std::string::npos) << Result.Out;
    EXPECT_NE(Result.Err.find("smmsim: the image broke 1 rule\n"), std::string::npos) << Result.Err;
    ASSERT_FALSE(Documents().empty());
    const std::optional<nlohmann::json> Written = jsoncheck::ReadDocument(Documents().back());
    ASSERT_TRUE(Written.has_value());
    size_t Listed = 0;
    for (const nlohmann::json& Image : (*Written)["images"]) {
      const nlohmann::json& Entry = Image["entry"];
      Listed += Entry["violations"].size() + Entry["violationsCut"].get<size_t>();
    }
    EXPECT_EQ(Listed, 1U) << Written->dump(1);
    EXPECT_EQ((*Written)["rulesBroken"], 1) << Written->dump(1);
  }
}

// The entry point replaced by a loop on services, as a damaged byte or two can make it: the
// logs are cut at their bounds, not grown to gigabytes of report. (The loops end, so the
// test waits for no watchdog.)
TEST(SmmSimCommand, AMutatedEntryThatLoopsOnServicesMeetsTheBounds) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  // push rbx; push rsi; sub rsp, 0x28; mov rbx, [rdx+0x60] (boot services); mov esi, 12000;
  // loop: xor ecx, ecx; call [rbx+0x48] (FreePool(NULL)); dec esi; jnz loop;
  // add rsp, 0x28; pop rsi; pop rbx; xor eax, eax; ret
  const std::vector<uint8_t> FreesNull12000Times = {
      0x53, 0x56, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x5A, 0x60, 0xBE,
      0xE0, 0x2E, 0x00, 0x00, 0x31, 0xC9, 0xFF, 0x53, 0x48, 0xFF, 0xCE,
      0x75, 0xF7, 0x48, 0x83, 0xC4, 0x28, 0x5E, 0x5B, 0x31, 0xC0, 0xC3};
  // push rbx; push rsi; sub rsp, 0x48; LocateProtocol(SMM Base2 GUID, NULL, [rsp+0x30]);
  // GetSmstLocation(that, [rsp+0x38]); mov rbx, SMST; mov esi, 1100;
  // loop: SmiHandlerRegister(this code, NULL, [rsp+0x40]); dec esi; jnz loop;
  // add rsp, 0x48; pop rsi; pop rbx; xor eax, eax; ret; then the GUID,
  // F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191 in memory order.
  const std::vector<uint8_t> Registers1100Times = {
      0x53, 0x56, 0x48, 0x83, 0xEC, 0x48, 0x48, 0x8B, 0x42, 0x60, 0x48, 0x8D, 0x0D, 0x45, 0x00,
      0x00, 0x00, 0x31, 0xD2, 0x4C, 0x8D, 0x44, 0x24, 0x30, 0xFF, 0x90, 0x40, 0x01, 0x00, 0x00,
      0x48, 0x8B, 0x4C, 0x24, 0x30, 0x48, 0x8D, 0x54, 0x24, 0x38, 0xFF, 0x51, 0x08, 0x48, 0x8B,
      0x5C, 0x24, 0x38, 0xBE, 0x4C, 0x04, 0x00, 0x00, 0x48, 0x8D, 0x0D, 0xC4, 0xFF, 0xFF, 0xFF,
      0x31, 0xD2, 0x4C, 0x8D, 0x44, 0x24, 0x40, 0xFF, 0x93, 0xE0, 0x00, 0x00, 0x00, 0xFF, 0xCE,
      0x75, 0xE8, 0x48, 0x83, 0xC4, 0x48, 0x5E, 0x5B, 0x31, 0xC0, 0xC3, 0xB7, 0xBF, 0xCC, 0xF4,
      0xE0, 0xF6, 0xFD, 0x47, 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91};
  const struct {
    const char* Name;
    std::vector<uint8_t> Code;
    std::vector<std::string> OutLines;
    const char* Counted;
    size_t Count;
    int ExitStatus;
    const char* Err;  // null: the error output is empty
  } Cases[] = {
      {"FreePool(NULL) 12000 times",
       FreesNull12000Times,
       {"  FreePool(null) -> EFI_INVALID_PARAMETER: not a live boot-services pool buffer\n"
        "  call log cut at 10000 entries: 2000 later calls not kept\nentry returned EFI_SUCCESS\n"},
       "  FreePool(null) -> ",
       10000,
       4,
       "smmsim: firmware misuse: 11900 more not listed\n"},
      {"SmiHandlerRegister 1100 times",
       Registers1100Times,
       {"  SmiHandlerRegister(handler ImageEntryPoint (image+0x", "-> EFI_SUCCESS: handle 1024\n",
        ", root) -> EFI_OUT_OF_RESOURCES: registration limit of 1024 reached\n"},
       "-> EFI_OUT_OF_RESOURCES: registration limit of 1024 reached\n",
       1100 - 1024,
       0,
       nullptr},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Image = PatchedImage("smmsim-looping", RvaOf("ImageEntryPoint"), Case.Code);
    // The process engine's (about 14 µs a call, a quarter of the kvm engine's bridge here),
    // with a watchdog no loaded sanitizer build meets: the bounds are what is tested.
    const CommandResult Result =
        RunSmmSim({"--engine", "process", "--timeout", "60000", "--scenario", "none", "--map",
                   SMMPOSTCODE_TEST_MAP, Image});
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << "signal " << Result.Signal;
    for (const std::string& Line : Case.OutLines) {
      EXPECT_NE(Result.Out.find(Line), std::string::npos) << Line;
    }
    EXPECT_EQ(Occurrences(Result.Out, Case.Counted), Case.Count);
    if (Case.Err == nullptr) {
      EXPECT_EQ(Result.Err, "");
    } else {
      // The misuse list keeps its first 100 lines and counts the rest.
      EXPECT_EQ(Occurrences(Result.Err, "smmsim: firmware misuse: FreePool(null): "), 100U);
      EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Result.Err.substr(0, 400);
    }
    unlink(Image.c_str());
  }
}

// Host addresses differ from run to run; a report gives offsets into the areas it names, so
// two runs of the same image print the same, whatever rules it breaks.
TEST(SmmSimCommand, TwoRunsOfAnImageThatBreaksRulesPrintTheSameReport) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  for (const std::vector<std::string>& Options :
       {std::vector<std::string>{"--scenario", "sw=1,sw=2,sw=3,sw=4,sw=6,sw=8,sw=9,sw=45"},
        {"--root", "--comm-buffer", "lying-size"},
        {"--root", "--comm-buffer", "smram-edge"},
        // The dispatch handle the handler reads and jumps to is the simulator's own memory.
        {"--sw-smi", "60", "--sw-smi", "61"},
        {"--engine", "process", "--sw-smi", "60", "--sw-smi", "61"}}) {
    SCOPED_TRACE(Options[1]);
    const CommandResult First = RunSmmSim(ProbeArguments(Options));
    const CommandResult Second = RunSmmSim(ProbeArguments(Options));
    EXPECT_EQ(First.ExitStatus, 5);
    EXPECT_EQ(First.Out, Second.Out);
    EXPECT_EQ(First.Err, Second.Err);
  }
  for (const char* Engine : {"auto", "process"}) {
    const CommandResult Handle = RunSmmSim(ProbeArguments({"--engine", Engine, "--sw-smi", "61"}));
    EXPECT_NE(Handle.Out.find("violation: code: execution left the image's code for handle 28\n"),
              std::string::npos)
        << Handle.Out;
  }
  // ClearsFsThenReadsSystemTable: the fault is handled and the run goes on, on every engine.
  for (const char* Engine : {"auto", "process"}) {
    const CommandResult ClearedFs =
        RunSmmSim(ProbeArguments({"--engine", Engine, "--sw-smi", "65", "--sw-smi", "1"}));
    EXPECT_EQ(ClearedFs.ExitStatus, 5) << ClearedFs.Err;
    EXPECT_NE(ClearedFs.Out.find("violation: data: read of system table+0x"), std::string::npos)
        << ClearedFs.Out;
    EXPECT_NE(ClearedFs.Out.find("isolation: "), std::string::npos) << ClearedFs.Out;
  }
  const CommandResult Moved = RunSmmSim(ProbeArguments({"--sw-smi", ReturnsWithRspMoved}));
  EXPECT_NE(Moved.Out.find("    violation: state: RSP was stack+0x"), std::string::npos)
      << Moved.Out;
}

// A FIFO given as the image or found as its map would block the run forever.
TEST(SmmSimCommand, AFifoAsTheImageOrItsMapIsRefused) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Folder = ::testing::TempDir() + "smmsim-fifo-" + std::to_string(getpid());
  mkdir(Folder.c_str(), 0700);
  const std::string FifoImage = Folder + "/Fifo.efi";
  ASSERT_EQ(mkfifo(FifoImage.c_str(), 0600), 0);
  const std::string Image = Folder + "/SmmPostCode.efi";
  std::ofstream(Image, std::ios::binary) << ReadFile(SMMPOSTCODE_TEST_IMAGE);
  const std::string FifoMap = Folder + "/SmmPostCode.map";
  ASSERT_EQ(mkfifo(FifoMap.c_str(), 0600), 0);
  for (const auto& [Path, Message] : {std::pair{FifoImage, FifoImage + " is not a regular file"},
                                      std::pair{Image, FifoMap + " is not a regular file"}}) {
    SCOPED_TRACE(Path);
    const CommandResult Result = RunSmmSim({Path});
    EXPECT_EQ(Result.ExitStatus, 1);
    EXPECT_EQ(Result.Err, "smmsim: " + Message + "\n");
  }
  unlink(FifoImage.c_str());
  unlink(FifoMap.c_str());
  unlink(Image.c_str());
  rmdir(Folder.c_str());
}

struct BoundCase {
  const char* Name;
  std::vector<std::string> Options;
  int ExitStatus;
  std::vector<std::string> OutLines;  // each must appear in the output
  const char* Counted;                // a text whose occurrences are counted
  size_t Count;
};

// The logs a run keeps are bounded (the limits --help states): what is cut is said in one
// line, and the summary counts what happened, not what was kept.
TEST(SmmSimCommand, ARunThatOutgrowsItsLogsSaysWhatWasCutAndCountsRight) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const BoundCase Cases[] = {
      // 5001 writes of 0 to 5000: the ring keeps the last 4096, from 905 (0x389) on.
      {"more port writes than the trap keeps, then a read",
       {"--sw-smi", WritesProgressCodes5001Times, "--sw-smi", ReadsPort0x80},
       5,
       {"    event log cut: 905 of 5001 records not kept (the trap keeps the last 4096 of each "
        "kind)\n    out 0x80 <- 0x389 (16-bit)\n",
        "    out 0x80 <- 0x1388 (16-bit)\n    stack: ", "    in 0x80 -> 0xFFFF (16-bit)\n",
        "scenario done: 2 SMIs, 5001 port writes, 1 port read\n"},
       "    out 0x80 <- ",
       4096},
      {"a handler calling a service 12000 times",
       {"--sw-smi", CallsServices12000Times},
       0,
       {"    call log cut at 10000 entries: "},
       // Every call kept, the entry's and the handler's, and the handler's own line.
       ") -> EFI_",
       10000 + 1},
      // The entry registered some; the handler gets the rest of the 1024.
      {"a handler registering 1100 handlers",
       {"--sw-smi", RegistersHandlers1100Times},
       0,
       {"EFI_SUCCESS: handle 1024\n",
        "    call SmiHandlerRegister(handler ReturnsSuccess (image+0x",
        ", root) -> EFI_OUT_OF_RESOURCES: registration limit of 1024 reached\n"},
       "-> EFI_SUCCESS: handle ",
       1024},
      // InswFromPort0x60 (software SMI 19): a string input is a read, not a write.
      {"a string port input",
       {"--sw-smi", "19"},
       5,
       {"    in 0x60 -> 0xFFFF (16-bit)\n", "scenario done: 1 SMI, 0 port writes, 1 port read\n"},
       "    in 0x60 -> ",
       1},
      {"more violations than the record keeps",
       {"--sw-smi", ReadsPort0x60ThreeHundredTimes},
       5,
       {"    violation log cut: the first 44 violations not kept (the last 256 follow)\n",
        "scenario done: 1 SMI, 0 port writes, 300 port reads\nisolation: 300 violations in 1 "
        "SMI\n"},
       "    violation: port: 8-bit in from port 0x60 at ",
       256},
  };
  for (const BoundCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The process engine's, as above: thousands of service calls and port accesses, each a
    // stop of its child; the watchdog's default would be near on a loaded sanitizer build,
    // and the bounds, not the time, are what is tested.
    std::vector<std::string> Options = {"--engine", "process", "--timeout", "60000"};
    Options.insert(Options.end(), Case.Options.begin(), Case.Options.end());
    const CommandResult Result = RunSmmSim(ProbeArguments(Options));
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << "signal " << Result.Signal << "\n"
                                                  << Result.Err;
    for (const std::string& Line : Case.OutLines) {
      EXPECT_NE(Result.Out.find(Line), std::string::npos) << Line;
    }
    EXPECT_EQ(Occurrences(Result.Out, Case.Counted), Case.Count);
    EXPECT_LE(Occurrences(Result.Out, " log cut"), 1U);
  }
}

TEST(SmmSimCommand, HelpStatesTheBoundsOfARun) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const CommandResult Result = RunSmmSim({"--help"});
  for (const char* Bound : {"first 10000 firmware calls", "at most 1024 handler\nregistrations",
                            "last 4096 port\naccesses", "last 256 violations",
                            "first 100 misuse lines", "8 the simulator ran out of memory"}) {
    EXPECT_NE(Result.Out.find(Bound), std::string::npos) << Bound;
  }
}

// With its address space capped, the simulator cannot hold a 64 MiB image file in memory:
// it says so and ends with its own status, not as a crash blamed on the image.
TEST(SmmSimCommand, AnOutOfMemoryIsNamedAsSuch) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator reserves more than any cap this test could set";
#endif
#endif
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::string Large = ::testing::TempDir() + "smmsim-large-" + std::to_string(getpid());
  { std::ofstream Create(Large, std::ios::binary); }
  ASSERT_EQ(truncate(Large.c_str(), (off_t{64} << 20) - 1), 0);
  const CommandResult Result = commandtest::RunCommand(
      "/bin/sh", {"-c", std::string("ulimit -v 100000; exec ") + SMMPOSTCODE_SMMSIM + " " + Large});
  EXPECT_EQ(Result.ExitStatus, 8) << "signal " << Result.Signal << "\n" << Result.Err;
  EXPECT_EQ(Result.Err,
            "smmsim: out of memory: the simulator cannot allocate what the run needs; the run "
            "stops here\n");
  unlink(Large.c_str());
}

// A pointer handed to a service may be misaligned; the services read and write through it as
// the image asked. The probe checks what came back (an allocated buffer it frees, handles it
// unregisters, the software-SMI value written into its context).
TEST(SmmSimCommand, MisalignedPointersHandedToServicesAreServed) {
  if (!CommandBuilt()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const CommandResult Result = RunSmmSim(ProbeArguments({"--sw-smi", MisalignedPointers}));
  EXPECT_EQ(Result.ExitStatus, 0) << Result.Out << Result.Err;
  for (const char* Line :
       {"  SmmAccess2.GetCapabilities(size 0, map null) -> EFI_BUFFER_TOO_SMALL: needs 96 bytes\n",
        "handler HandsMisalignedPointers (image+0x",
        "    call SmmLocateProtocol(EFI_SMM_SX_DISPATCH2_PROTOCOL) -> EFI_SUCCESS\n",
        "    call SmmAllocatePool(EfiRuntimeServicesData, 16) -> EFI_SUCCESS: smram+0x",
        "    call SmiHandlerRegister(handler ReturnsSuccess (image+0x",
        "), type EFI_SMM_SW_DISPATCH2_PROTOCOL) -> EFI_SUCCESS: handle ",
        "isolation: 0 violations in 1 SMI\n"}) {
    EXPECT_NE(Result.Out.find(Line), std::string::npos) << Line << "\nnot in\n" << Result.Out;
  }
  EXPECT_EQ(Result.Err, "");
}

}  // namespace

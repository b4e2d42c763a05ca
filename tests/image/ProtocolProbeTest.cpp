// ProtocolProbe.efi on both engines: its entry installs, finds and uninstalls protocols of its
// own, is notified of one, and asks for one the simulator does not offer; smmsim's report
// names that one at its end.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/MmGuids.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"

namespace {

using smmsim::FirmwareService;

enum class Engine : uint8_t { Process, Kvm };

std::string EngineName(const testing::TestParamInfo<Engine>& Info) {
  return Info.param == Engine::Process ? "process" : "kvm";
}

// The probe loaded into SMRAM and entered under a firmware of its own, with the notifies the
// entry fired run after it, as smmsim runs them.
struct ProbeRun {
  explicit ProbeRun(Engine Kind) {
    OfferedHandles = Firmware.SmmProtocols().Handles().size();
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_PROTOCOL_PROBE, Error, &Firmware.ImageSpace());
    EXPECT_TRUE(Image.has_value()) << Error;
    if (Kind == Engine::Process) {
      Runner = std::make_unique<smmsim::process::ProcessEngine>();
    } else {
      Runner = smmsim::kvm::KvmEngine::Create(Error);
    }
    EXPECT_NE(Runner, nullptr) << Error;
    if (!Image.has_value() || Runner == nullptr) {
      return;
    }
    Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
    Runner->Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
    Firmware.SetImageCaller([this](const void* Routine, std::array<uint64_t, 4> Arguments,
                                   const smmsim::ImageCallOptions& Options) {
      return Runner->Call(Routine, Arguments, Options);
    });
    Entry = Runner->Call(Image->AddressOf(Image->EntryPointRva()),
                         {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                          reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                         {});
    Notifies = Firmware.RunPendingNotifies({});
  }
  bool Ready() const { return Image.has_value() && Runner != nullptr; }

  smmsim::SimFirmware Firmware;
  size_t OfferedHandles = 0;  // the simulator's protocols' handles, before the entry's
  std::optional<smmsim::LoadedImage> Image;
  smmsim::ImageCallOutcome Entry;
  std::vector<smmsim::ImageCallOutcome> Notifies;
  std::unique_ptr<smmsim::ImageEngine> Runner;  // goes first: the child holds the image
};

class ProtocolProbe : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Kvm) {
      if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
        GTEST_SKIP() << "no kvm engine here: " << *Why;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, ProtocolProbe, testing::Values(Engine::Process, Engine::Kvm),
                         EngineName);

// The entry's own checks hold (each step returns what the services define, or the entry
// fails with that step's status), and its protocol calls are logged in order with what each
// handed back. The probe's protocols take the two handles after the simulator's.
TEST_P(ProtocolProbe, TheEntryInstallsFindsAndUninstallsItsProtocols) {
  ProbeRun Run(GetParam());
  ASSERT_TRUE(Run.Ready());
  EXPECT_EQ(Run.Entry.Result, EFI_SUCCESS) << smmsim::HexText(Run.Entry.Result);
  EXPECT_TRUE(Run.Entry.Violations.empty());
  EXPECT_TRUE(Run.Firmware.Errors().empty());
  struct Expected {
    FirmwareService Service;
    EFI_STATUS Status;
    std::string Outcome;
  };
  const std::string HandleA = "protocol handle " + std::to_string(Run.OfferedHandles + 1);
  const std::string HandleB = "protocol handle " + std::to_string(Run.OfferedHandles + 2);
  const Expected Ordered[] = {
      {FirmwareService::SmmInstallProtocolInterface, EFI_SUCCESS, HandleA},
      {FirmwareService::SmmRegisterProtocolNotify, EFI_SUCCESS, "notify registration 1"},
      {FirmwareService::SmmRegisterProtocolNotify, EFI_SUCCESS, "notify registration 2"},
      {FirmwareService::SmmInstallProtocolInterface, EFI_SUCCESS, HandleB},
      {FirmwareService::SmmLocateProtocol, EFI_SUCCESS, ""},
      {FirmwareService::SmmLocateProtocol, EFI_SUCCESS, ""},
      {FirmwareService::SmmLocateHandle, EFI_SUCCESS, HandleB},
      {FirmwareService::SmmUninstallProtocolInterface, EFI_SUCCESS, "the handle is gone"},
      {FirmwareService::SmmLocateProtocol, EFI_NOT_FOUND, ""},
      {FirmwareService::SmmLocateProtocol, EFI_NOT_FOUND, "(not offered by the simulator)"},
      {FirmwareService::SmmLocateProtocol, EFI_SUCCESS, ""},
      {FirmwareService::SwDispatchRegister, EFI_SUCCESS, "handle 1"},
      {FirmwareService::SwDispatchRegister, EFI_SUCCESS, "handle 2"},
      {FirmwareService::SwDispatchRegister, EFI_SUCCESS, "handle 3"},
  };
  // The notify runs inside the install of B on an engine that nests calls, after the entry
  // on one that cannot.
  std::vector<Expected> Calls(std::begin(Ordered), std::end(Ordered));
  const Expected Notify = {FirmwareService::ProtocolNotify, EFI_SUCCESS, ""};
  ASSERT_NE(Run.Firmware.Engine(), nullptr);
  if (Run.Firmware.Engine()->NestsCalls()) {
    Calls.insert(Calls.begin() + 4, Notify);
  } else {
    Calls.push_back(Notify);
  }
  std::vector<smmsim::FirmwareCall> Logged;
  for (const smmsim::FirmwareCall& Call : Run.Firmware.Log().Calls()) {
    if (Call.Service != FirmwareService::LocateProtocol &&
        Call.Service != FirmwareService::GetSmstLocation) {
      Logged.push_back(Call);
    }
  }
  ASSERT_EQ(Logged.size(), Calls.size());
  for (size_t Index = 0; Index < Logged.size(); ++Index) {
    SCOPED_TRACE(smmsim::FormatCall(Logged[Index]));
    EXPECT_EQ(Logged[Index].Service, Calls[Index].Service);
    EXPECT_EQ(Logged[Index].Status, Calls[Index].Status);
    EXPECT_EQ(Logged[Index].Outcome.rfind(Calls[Index].Outcome, 0), 0U);
  }
  EXPECT_EQ(smmsim::FormatCall(Logged[Run.Firmware.Engine()->NestsCalls() ? 10 : 9]),
            "SmmLocateProtocol(EFI_SMM_CONFIGURATION_PROTOCOL) -> EFI_NOT_FOUND (not offered by "
            "the simulator)");
  ASSERT_EQ(Run.Firmware.NotOfferedProtocols().size(), 1U);
  EXPECT_TRUE(
      EfiGuidEquals(Run.Firmware.NotOfferedProtocols()[0], EfiSmmConfigurationProtocolGuid));
}

// The notify ran once, with protocol B, its interface and its handle: the handler of software
// SMI 1 checks what it saw.
TEST_P(ProtocolProbe, TheNotifyRanWithTheSecondProtocolsArguments) {
  ProbeRun Run(GetParam());
  ASSERT_TRUE(Run.Ready());
  ASSERT_EQ(Run.Entry.Result, EFI_SUCCESS);
  ASSERT_EQ(Run.Notifies.size(), 1U);
  EXPECT_EQ(Run.Notifies[0].Result, EFI_SUCCESS);
  EXPECT_TRUE(Run.Notifies[0].Violations.empty());
  const smmsim::SmiRecord Smi = Run.Firmware.RaiseSoftwareSmi(1);
  ASSERT_EQ(Smi.Runs.size(), 1U);
  EXPECT_EQ(Smi.Runs[0].Status, EFI_SUCCESS) << smmsim::StatusName(Smi.Runs[0].Status);
}

// A handler's install fires the notify too: it runs within the handler's SMI (inside the
// install, or once the handler returns on an engine that cannot nest calls), its line among the
// handler's calls; the next SMI sees it ran once.
TEST_P(ProtocolProbe, AnInstallDuringAnSmiRunsItsNotifyInThatSmi) {
  ProbeRun Run(GetParam());
  ASSERT_TRUE(Run.Ready());
  ASSERT_EQ(Run.Entry.Result, EFI_SUCCESS);
  const smmsim::SmiRecord Installs = Run.Firmware.RaiseSoftwareSmi(2);
  ASSERT_EQ(Installs.Runs.size(), 1U);
  EXPECT_EQ(Installs.Runs[0].Status, EFI_SUCCESS);
  EXPECT_TRUE(Installs.Runs[0].Call.Violations.empty());
  std::vector<FirmwareService> Services;
  for (const smmsim::FirmwareCall& Call : Installs.Runs[0].Calls) {
    Services.push_back(Call.Service);
  }
  EXPECT_EQ(Services, (std::vector<FirmwareService>{FirmwareService::SmmInstallProtocolInterface,
                                                    FirmwareService::ProtocolNotify}));
  EXPECT_EQ(Run.Firmware.PendingNotifyCount(), 0U);
  const smmsim::SmiRecord Reports = Run.Firmware.RaiseSoftwareSmi(3);
  ASSERT_EQ(Reports.Runs.size(), 1U);
  EXPECT_EQ(Reports.Runs[0].Status, EFI_SUCCESS) << smmsim::StatusName(Reports.Runs[0].Status);
}

// smmsim's report ends with what the probe needed and nothing offered.
TEST(ProtocolProbeCommand, TheReportEndsWithTheProtocolsNotOffered) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  std::vector<std::string> Engines = {"process"};
  if (!smmsim::kvm::KvmUnavailableReason().has_value()) {
    Engines.emplace_back("kvm");
  }
  for (const std::string& Engine : Engines) {
    SCOPED_TRACE(Engine);
    const std::string Command = std::string(SMMPOSTCODE_SMMSIM) + " --engine " + Engine +
                                " --sw-smi 1 " + SMMPOSTCODE_PROTOCOL_PROBE;
    FILE* Pipe = popen(Command.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    std::string Output;
    char Chunk[4096];
    for (size_t Count; (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) != 0;) {
      Output.append(Chunk, Count);
    }
    const int Status = pclose(Pipe);
    ASSERT_TRUE(WIFEXITED(Status)) << Output;
    EXPECT_EQ(WEXITSTATUS(Status), 0) << Output;
    EXPECT_NE(Output.find("  SmmLocateProtocol(EFI_SMM_CONFIGURATION_PROTOCOL) -> EFI_NOT_FOUND "
                          "(not offered by the simulator)\n"),
              std::string::npos)
        << Output;
    const std::string Tail =
        "not offered by the simulator: 1 protocol\n"
        "  26EEB3DE-B689-492E-80F0-BE8BD7DA4BA7  EFI_SMM_CONFIGURATION_PROTOCOL\n";
    ASSERT_GE(Output.size(), Tail.size()) << Output;
    EXPECT_EQ(Output.substr(Output.size() - Tail.size()), Tail) << Output;
  }
}

}  // namespace

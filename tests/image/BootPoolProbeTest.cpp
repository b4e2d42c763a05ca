// BootPoolProbe.efi on both engines: its entry allocates, writes, reads and frees boot-services
// pool as an entry may; its handlers touch that pool afterwards, which is a data violation,
// and hand SmmLocateProtocol an out-pointer into the image's read-only data, which is misuse
// of the firmware.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/image/LinkerMap.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/rules/Violation.h"
#include "sim/run/ImageRunner.h"

namespace {

using smmsim::FirmwareService;
using smmsim::IsolationRule;
using smmsim::ViolationKind;

enum class Engine : uint8_t { Process, Kvm };

std::string EngineName(const testing::TestParamInfo<Engine>& Info) {
  return Info.param == Engine::Process ? "process" : "kvm";
}

// The linker map beside the image.
std::string MapPath() {
  std::string Path = SMMPOSTCODE_BOOT_POOL_PROBE;
  return Path.replace(Path.size() - 3, 3, "map");
}

// The probe loaded into SMRAM and entered under a firmware of its own.
struct PoolProbeRun {
  explicit PoolProbeRun(Engine Kind) {
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_BOOT_POOL_PROBE, Error, &Firmware.ImageSpace());
    EXPECT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(MapPath(), Error);
    EXPECT_TRUE(Map.has_value()) << Error;
    if (Kind == Engine::Process) {
      Runner = std::make_unique<smmsim::process::ProcessEngine>();
    } else {
      Runner = smmsim::kvm::KvmEngine::Create(Error);
    }
    EXPECT_NE(Runner, nullptr) << Error;
    if (!Ready()) {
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
  }
  bool Ready() const { return Image.has_value() && Map.has_value() && Runner != nullptr; }
  std::string RoutineAt(uint64_t Address) const {
    const std::optional<std::string> Name =
        Map->NearestName(Image->RvaOf(std::bit_cast<const void*>(Address)));
    return Name.has_value() ? Name->substr(0, Name->find('+')) : std::string();
  }

  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  std::optional<smmsim::LinkerMap> Map;
  smmsim::ImageCallOutcome Entry;
  std::unique_ptr<smmsim::ImageEngine> Runner;  // goes first: the child holds the image
};

class BootPoolProbe : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Kvm) {
      if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
        GTEST_SKIP() << "no kvm engine here: " << *Why;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, BootPoolProbe, testing::Values(Engine::Process, Engine::Kvm),
                         EngineName);

// The entry's own checks (each byte read back as written) hold, and the firmware saw two
// allocations and the release of the second.
TEST_P(BootPoolProbe, TheEntryUsesBootPoolAsItMay) {
  PoolProbeRun Run(GetParam());
  ASSERT_TRUE(Run.Ready());
  EXPECT_EQ(Run.Entry.Result, EFI_SUCCESS) << smmsim::HexText(Run.Entry.Result);
  EXPECT_FALSE(Run.Entry.Stopped);
  EXPECT_TRUE(Run.Entry.Violations.empty());
  EXPECT_TRUE(Run.Firmware.Errors().empty());
  const std::vector<smmsim::FirmwareCall> Allocations =
      Run.Firmware.Log().CallsTo(FirmwareService::AllocatePool);
  const std::vector<smmsim::FirmwareCall> Releases =
      Run.Firmware.Log().CallsTo(FirmwareService::FreePool);
  ASSERT_EQ(Allocations.size(), 2U);
  ASSERT_EQ(Releases.size(), 1U);
  EXPECT_EQ(smmsim::FormatCall(Allocations[0]),
            "AllocatePool(EfiBootServicesData, 64) -> EFI_SUCCESS: bootpool#1+0x0");
  EXPECT_EQ(Releases[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Releases[0].Buffer, Allocations[1].Buffer);
  EXPECT_TRUE(Run.Firmware.IsLiveBootPoolBuffer(std::bit_cast<const VOID*>(Allocations[0].Buffer)));
  EXPECT_FALSE(
      Run.Firmware.IsLiveBootPoolBuffer(std::bit_cast<const VOID*>(Allocations[1].Buffer)));
}

// What the entry could use, a handler may not: each touch of the kept buffer is a data
// violation at the handler's instruction, naming the buffer.
TEST_P(BootPoolProbe, AHandlerTouchingBootPoolIsADataViolation) {
  struct Case {
    UINT8 Smi;
    const char* Handler;
    ViolationKind Kind;
    const char* Text;
  };
  const Case Cases[] = {
      {1, "ReadsBootPool", ViolationKind::Read, "bootpool#1+0x0"},
      {2, "WritesBootPool", ViolationKind::Write, "bootpool#1+0x8"},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Handler);
    PoolProbeRun Run(GetParam());
    ASSERT_TRUE(Run.Ready());
    ASSERT_EQ(Run.Entry.Result, EFI_SUCCESS);
    const smmsim::SmiRecord Smi = Run.Firmware.RaiseSoftwareSmi(Each.Smi);
    ASSERT_EQ(Smi.Runs.size(), 1U);
    const smmsim::ImageCallOutcome& Call = Smi.Runs[0].Call;
    ASSERT_EQ(Call.Violations.size(), 1U);
    const smmsim::Violation& Found = Call.Violations[0];
    EXPECT_EQ(Found.Rule, IsolationRule::Data);
    EXPECT_EQ(Found.Kind, Each.Kind);
    EXPECT_TRUE(Call.Stopped);
    EXPECT_EQ(Run.RoutineAt(Found.Rip), Each.Handler);
    const std::string Text = smmsim::FormatViolation(Found, [&Run](uint64_t Address) {
      return Run.Firmware.DescribeAddress(std::bit_cast<const void*>(Address));
    });
    EXPECT_NE(Text.find(Each.Text), std::string::npos) << Text;
  }
}

// A service asked to write into the image's read-only data: misuse the firmware names,
// never a fault; an out-pointer is refused before anything is written, a register context the
// dispatcher writes its chosen value back into is left as it was. The constant keeps its value.
TEST_P(BootPoolProbe, AWriteIntoReadOnlyDataIsMisuse) {
  struct Case {
    UINT8 Smi;
    EFI_STATUS Status;  // what the handler returns: the status of the service it called
    const char* Misuse;
    uint64_t Constant;  // what the read-only data holds there
  };
  const Case Cases[] = {
      {3, EFI_INVALID_PARAMETER,
       "SmmLocateProtocol: interface pointer image+0x{} lies in memory the image cannot write",
       0x5A5A5A5A5A5A5A5AULL},
      {4, EFI_SUCCESS,
       "a service was to write 8 bytes at image+0x{} the image handed it, where the image itself "
       "cannot write: a pointer the firmware cannot use",
       ~uint64_t{0}},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Smi);
    PoolProbeRun Run(GetParam());
    ASSERT_TRUE(Run.Ready());
    ASSERT_EQ(Run.Entry.Result, EFI_SUCCESS);
    const smmsim::SmiRecord Smi = Run.Firmware.RaiseSoftwareSmi(Each.Smi);
    ASSERT_EQ(Smi.Runs.size(), 1U);
    EXPECT_EQ(Smi.Runs[0].Status, Each.Status) << smmsim::HexText(Smi.Runs[0].Status);
    EXPECT_TRUE(Smi.Runs[0].Call.Violations.empty());
    ASSERT_EQ(Run.Firmware.Errors().size(), 1U);
    const std::string& Misuse = Run.Firmware.Errors()[0];
    // The offset in the image, read from the line, then the line as a whole.
    const size_t At = Misuse.find("image+0x");
    ASSERT_NE(At, std::string::npos) << Misuse;
    const size_t Digits = Misuse.find_first_not_of("0123456789ABCDEF", At + 8) - (At + 8);
    const uint64_t Offset = std::stoull(Misuse.substr(At + 8, Digits), nullptr, 16);
    std::string Expected = Each.Misuse;
    Expected.replace(Expected.find("{}"), 2, Misuse.substr(At + 8, Digits));
    EXPECT_EQ(Misuse, Expected);
    ASSERT_LT(Offset, Run.Image->SizeOfImage());
    uint64_t Constant = 0;
    std::memcpy(&Constant, static_cast<const uint8_t*>(Run.Image->Base()) + Offset,
                sizeof(Constant));
    EXPECT_EQ(Constant, Each.Constant);
  }
}

// smmsim ends each run with the status of what the image did: 4 for misuse, 5 for a broken
// rule, 0 when the handler only runs.
TEST(BootPoolProbeCommand, EndsWithTheStatusOfWhatTheImageDid) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  struct Case {
    const char* Arguments;
    int Status;
    const char* Text;
  };
  const Case Cases[] = {
      {"--sw-smi 3", 4,
       "smmsim: firmware misuse: SmmLocateProtocol: interface pointer ReadOnlySlot"},
      {"--sw-smi 4", 4,
       "smmsim: firmware misuse: a service was to write 8 bytes at ReadOnlyContext"},
      {"--sw-smi 1", smmsim::IsolationExitStatus, "bootpool#1+0x0"},
      {"--scenario none", 0, "entry returned EFI_SUCCESS"},
  };
  std::vector<std::string> Engines = {"process"};
  if (!smmsim::kvm::KvmUnavailableReason().has_value()) {
    Engines.emplace_back("kvm");
  }
  for (const std::string& Engine : Engines) {
    for (const Case& Each : Cases) {
      SCOPED_TRACE(Engine + " " + Each.Arguments);
      const std::string Command = std::string(SMMPOSTCODE_SMMSIM) + " --engine " + Engine + " " +
                                  Each.Arguments + " " + SMMPOSTCODE_BOOT_POOL_PROBE + " 2>&1";
      FILE* Pipe = popen(Command.c_str(), "r");
      ASSERT_NE(Pipe, nullptr);
      std::string Output;
      char Chunk[4096];
      for (size_t Count; (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) != 0;) {
        Output.append(Chunk, Count);
      }
      const int Status = pclose(Pipe);
      ASSERT_TRUE(WIFEXITED(Status)) << Output;
      EXPECT_EQ(WEXITSTATUS(Status), Each.Status) << Output;
      EXPECT_NE(Output.find(Each.Text), std::string::npos) << Output;
    }
  }
}

}  // namespace

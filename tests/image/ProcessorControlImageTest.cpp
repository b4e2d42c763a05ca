// The image's own processor primitives, found through the linker map and run in the
// simulator, against the host build of the same sources: same results, same trapped
// instructions with the same operands, same simulated processor afterwards.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ProcessorControl.h"
#include "sim/image/LinkerMap.h"
#include "sim/inprocess/InProcessCalls.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"
#include "sim/model/SimFirmware.h"
#include "sim/run/ImageRunner.h"
#include "tests/support/AttachedProcessor.h"

namespace {

using smmsim::ProcessorEvent;

// Every primitive, from one build or the other. The host declarations are EFIAPI, so their
// pointer types are the image's.
struct Primitives {
  // Both tables are filled by position, so their lists must keep this order: two members of the
  // same type could be exchanged without a compile error. Taking each type from the host
  // declaration makes a changed signature reach both tables.
  decltype(&::QueryCpuid) QueryCpuid = nullptr;
  decltype(&::QueryCpuidSubleaf) QueryCpuidSubleaf = nullptr;
  decltype(&::ReadModelSpecificRegister) ReadModelSpecificRegister = nullptr;
  decltype(&::WriteModelSpecificRegister) WriteModelSpecificRegister = nullptr;
  decltype(&::CachesOff) CachesOff = nullptr;
  decltype(&::CachesOn) CachesOn = nullptr;
  decltype(&::SpinWaitHint) SpinWaitHint = nullptr;
  decltype(&::InterruptsEnabled) InterruptsEnabled = nullptr;
  decltype(&::AllowInterrupts) AllowInterrupts = nullptr;
  decltype(&::BlockInterrupts) BlockInterrupts = nullptr;
  decltype(&::MaskAndSet32) MaskAndSet32 = nullptr;
};

const Primitives HostPrimitives = {
    &::QueryCpuid,
    &::QueryCpuidSubleaf,
    &::ReadModelSpecificRegister,
    &::WriteModelSpecificRegister,
    &::CachesOff,
    &::CachesOn,
    &::SpinWaitHint,
    &::InterruptsEnabled,
    &::AllowInterrupts,
    &::BlockInterrupts,
    &::MaskAndSet32,
};

// The image, loaded once for the suite, and its primitives.
class ImagePrimitives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error);
    ASSERT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
    ASSERT_TRUE(Map.has_value()) << Error;
    Found = {Find<decltype(&::QueryCpuid)>("QueryCpuid"),
             Find<decltype(&::QueryCpuidSubleaf)>("QueryCpuidSubleaf"),
             Find<decltype(&::ReadModelSpecificRegister)>("ReadModelSpecificRegister"),
             Find<decltype(&::WriteModelSpecificRegister)>("WriteModelSpecificRegister"),
             Find<decltype(&::CachesOff)>("CachesOff"),
             Find<decltype(&::CachesOn)>("CachesOn"),
             Find<decltype(&::SpinWaitHint)>("SpinWaitHint"),
             Find<decltype(&::InterruptsEnabled)>("InterruptsEnabled"),
             Find<decltype(&::AllowInterrupts)>("AllowInterrupts"),
             Find<decltype(&::BlockInterrupts)>("BlockInterrupts"),
             Find<decltype(&::MaskAndSet32)>("MaskAndSet32")};
  }
  static void TearDownTestSuite() {
    smmsim::SetTrapImage(nullptr, 0);
    Map.reset();
    Image.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(Image.has_value() && Map.has_value());
    smmsim::InstallIoTrap();
    smmsim::SetTrapImage(Image->Base(), Image->SizeOfImage());
  }

  smmsim::test::AttachedProcessor Cpu;  // fresh for each test, at reset state

  static bool InImageCode(uint64_t Rip) {
    // One unsigned comparison covers both ends, since an address below the base wraps to a huge
    // value. With base 0x10000 and size 0x3000, 0x12FFF is inside, while 0x13000 and 0xFFFF are
    // not.
    return Rip - reinterpret_cast<uintptr_t>(Image->Base()) < Image->SizeOfImage();
  }

  template <typename Routine>
  static Routine Find(const char* Name) {
    // A missing name is a non-fatal failure and yields null, so the lookups that follow still run
    // and one run reports every missing name.
    const std::optional<uint32_t> Rva = Map->FindRva(Name);
    EXPECT_TRUE(Rva.has_value()) << Name << " is not in the map";
    return Rva.has_value() ? smmsim::ImageRoutine<Routine>(*Image, *Rva) : nullptr;
  }

  // Static because the suite's set-up and tear-down are static and one loaded image serves all its
  // tests; optional so that tear-down can destroy both explicitly.
  static inline std::optional<smmsim::LoadedImage> Image;
  static inline std::optional<smmsim::LinkerMap> Map;
  static inline Primitives Found;
};

// What one run of a case left behind, compared field by field between the builds.
struct Outcome {
  std::vector<uint64_t> Results;
  std::vector<ProcessorEvent> Events;
  smmsim::ProcessorRegisters Cpu;
  std::optional<uint64_t> Pat;  // IA32_PAT afterwards
};

struct DifferentialCase {
  const char* Name;
  uint64_t Cr0;  // the simulated CR0 before the run
  // Takes the primitives as a parameter, so one body drives both builds and a difference can only
  // come from the routines it calls.
  std::function<std::vector<uint64_t>(const Primitives&)> Run;
};

std::vector<uint64_t> CpuidResults(const Primitives& Use, UINT32 Leaf, UINT32 Subleaf) {
  // Ecx carries the subleaf in and a result out, so it has to be set before the call.
  UINT32 Eax = 0, Ebx = 0, Ecx = Subleaf, Edx = 0;
  const UINT32 Returned = Use.QueryCpuidSubleaf(Leaf, &Eax, &Ebx, &Ecx, &Edx);
  return {Returned, Eax, Ebx, Ecx, Edx};
}

std::vector<uint64_t> MaskResults(const Primitives& Use, UINT32 Before, UINT32 Set, UINT32 Mask) {
  // The target sits between two guard words, so a store that is too wide or misplaced in one build
  // shows up in the results.
  UINT32 Word[3] = {0x11111111, Before, 0x22222222};
  Use.MaskAndSet32(&Word[1], Set, Mask);
  return {Word[0], Word[1], Word[2]};
}

// No row states an expected result: the host build's outcome is the expectation. The second column
// is the CR0 that both builds start from.
const DifferentialCase Cases[] = {
    {"QueryCpuid leaf 0", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       // Distinct starting values expose an output left unwritten by one build, which would still
       // hold 1, 2, 3 or 4.
       UINT32 Eax = 1, Ebx = 2, Ecx = 3, Edx = 4;
       const UINT32 Returned = Use.QueryCpuid(0, &Eax, &Ebx, &Ecx, &Edx);
       return {Returned, Eax, Ebx, Ecx, Edx};
     }},
    {"QueryCpuid with null pointers", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       // With nowhere to store the registers, the return value is the only result left to compare.
       return {Use.QueryCpuid(0, nullptr, nullptr, nullptr, nullptr)};
     }},
    {"QueryCpuidSubleaf 7.0", smmsim::ResetCr0,
     [](const Primitives& Use) { return CpuidResults(Use, 7, 0); }},
    {"QueryCpuidSubleaf 0xD.1", smmsim::ResetCr0,
     [](const Primitives& Use) { return CpuidResults(Use, 0xD, 1); }},
    {"ReadModelSpecificRegister IA32_PAT", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       return {Use.ReadModelSpecificRegister(0x277)};
     }},
    {"WriteModelSpecificRegister then read", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       // Braced initialisers are evaluated left to right, so the write is done before the read;
       // function arguments would not promise that order. Every byte of the value differs, so
       // swapped halves (0x11223344 and 0x55667788) would be noticed.
       return {Use.WriteModelSpecificRegister(0x277, 0x1122334455667788),
               Use.ReadModelSpecificRegister(0x277)};
     }},
    {"CachesOff", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       Use.CachesOff();
       return {};
     }},
    {"CachesOn from caches off", 0xE0050033,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       // The starting CR0, 0xE0050033, has both cache bits set: CD (bit 30) and NW (bit 29).
       Use.CachesOn();
       return {};
     }},
    {"CachesOff then CachesOn from NW alone", 0xA0050033,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       // 0xA0050033 has NW set and CD clear, a combination a real processor refuses to load into
       // CR0, so only a simulated register can start from it.
       Use.CachesOff();
       Use.CachesOn();
       return {};
     }},
    {"BlockInterrupts, AllowInterrupts, BlockInterrupts", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       // The allow in the middle gives the last block a set flag to clear, whatever the state at
       // the start.
       Use.BlockInterrupts();
       Use.AllowInterrupts();
       Use.BlockInterrupts();
       return {};
     }},
    {"AllowInterrupts then InterruptsEnabled", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       Use.AllowInterrupts();
       return {Use.InterruptsEnabled()};
     }},
    {"SpinWaitHint", smmsim::ResetCr0,
     [](const Primitives& Use) -> std::vector<uint64_t> {
       Use.SpinWaitHint();
       return {};
     }},
    {"MaskAndSet32 bit clear in mask, set in value", smmsim::ResetCr0,
     [](const Primitives& Use) { return MaskResults(Use, 0x00000000, 0x00000010, 0x00000000); }},
    {"MaskAndSet32 mixed", smmsim::ResetCr0,
     [](const Primitives& Use) { return MaskResults(Use, 0xA5A5A5A5, 0x0F000000, 0xF0F0F0F0); }},
};

// On a processor of the case's own, at reset state but for CR0.
Outcome RunCase(const DifferentialCase& Case, const Primitives& Use) {
  smmsim::test::AttachedProcessor Cpu;
  Cpu->Registers().Cr0 = Case.Cr0;
  Outcome Result;
  Result.Results = Case.Run(Use);
  Result.Events = Cpu->EventsSince(0);
  Result.Cpu = Cpu->Registers();
  Result.Pat = Cpu->Msr(0x277);
  return Result;
}

// The trapped instruction's bytes at an event's address.
std::vector<uint8_t> InstructionAt(uint64_t Rip) {
  const auto* Code = std::bit_cast<const uint8_t*>(Rip);
  // An x86 instruction is at most 15 bytes long, so this window holds any of them. The code at Rip
  // must still be mapped when this is called.
  const std::optional<smmsim::DecodedInstruction> Found =
      smmsim::DecodeTrappedInstruction(std::span<const uint8_t>(Code, 15));
  // Bytes that do not decode give an empty vector, not a failure.
  return Found.has_value() ? std::vector<uint8_t>(Found->Bytes.begin(), Found->Bytes.end())
                           : std::vector<uint8_t>{};
}

TEST_F(ImagePrimitives, EveryPrimitiveIsInTheMap) {
  // Looks the names up again instead of testing Found, so a missing one fails here by name and not
  // only in the suite's set-up.
  for (const char* Name :
       {"QueryCpuid", "QueryCpuidSubleaf", "ReadModelSpecificRegister",
        "WriteModelSpecificRegister", "CachesOff", "CachesOn", "SpinWaitHint", "InterruptsEnabled",
        "AllowInterrupts", "BlockInterrupts", "MaskAndSet32"}) {
    EXPECT_TRUE(Map->FindRva(Name).has_value()) << Name;
  }
}

TEST_F(ImagePrimitives, GiveTheHostBuildsResultsAndTrappedInstructions) {
  for (const DifferentialCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Outcome Host = RunCase(Case, HostPrimitives);
    const Outcome InImage = RunCase(Case, Found);
    EXPECT_EQ(InImage.Results, Host.Results);
    // Fatal, because the loop below indexes both lists by the host's count. It ends the whole
    // test, so later cases do not run.
    ASSERT_EQ(InImage.Events.size(), Host.Events.size());
    for (size_t Index = 0; Index < Host.Events.size(); ++Index) {
      const ProcessorEvent& Expected = Host.Events[Index];
      const ProcessorEvent& Got = InImage.Events[Index];
      SCOPED_TRACE(smmsim::FormatProcessorEvent(Expected));
      EXPECT_EQ(Got.Kind, Expected.Kind);
      EXPECT_EQ(Got.Register, Expected.Register);
      EXPECT_EQ(Got.Value, Expected.Value);
      // This pair shows that two different builds really ran: the image's event comes from inside
      // the image, the host's from outside it.
      EXPECT_TRUE(InImageCode(Got.Rip));
      EXPECT_FALSE(InImageCode(Expected.Rip));
      // The addresses differ by design, so the bytes found there are compared. This also covers
      // the operand registers: a move to CR0 from RAX and one from RCX are encoded differently.
      EXPECT_EQ(InstructionAt(Got.Rip), InstructionAt(Expected.Rip));
    }
    EXPECT_EQ(InImage.Cpu.Cr0, Host.Cpu.Cr0);
    EXPECT_EQ(InImage.Cpu.Cr4, Host.Cpu.Cr4);
    EXPECT_EQ(InImage.Cpu.InterruptFlag, Host.Cpu.InterruptFlag);
    EXPECT_EQ(InImage.Cpu.ShadowStackPointer, Host.Cpu.ShadowStackPointer);
    EXPECT_EQ(InImage.Pat, Host.Pat);
  }
}

using ImagePrimitivesDeathTest = ImagePrimitives;

TEST_F(ImagePrimitivesDeathTest, AnMsrTheFileDoesNotHoldIsReportedAtTheImagesRdmsr) {
  const std::optional<uint32_t> Rva = Map->FindRva("ReadModelSpecificRegister");
  ASSERT_TRUE(Rva.has_value());
  char Where[64];
  // The RVA expected is that of the routine's first byte: the first argument already arrives in
  // RCX, where rdmsr takes its MSR number. The newline keeps a shorter number from matching the
  // start of a longer one.
  std::snprintf(Where, sizeof(Where), "image RVA 0x%X\n", *Rva);
  // The call runs in a child process, so its exit does not end the suite, and (.|\n)* lets other
  // report lines stand in between.
  EXPECT_EXIT(Found.ReadModelSpecificRegister(0xDEAD),
              testing::ExitedWithCode(smmsim::FaultExitStatus),
              std::string("rdmsr of MSR 0xDEAD, which the simulated MSR file does not "
                          "hold\n(.|\n)*") +
                  Where);
}

// The image holds the switch at 0, so its entry (which captures and resumes an exit context)
// reads no control register, even on a processor with CET enabled.
TEST(ImageExitContext, EntryWithTheSwitchOffTrapsNoProcessorInstruction) {
  std::string Error;
  std::optional<smmsim::LoadedImage> Image = smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  {
    smmsim::SimFirmware Firmware;
    Firmware.Cpu().Registers().Cr4 |= smmsim::Cr4ControlFlowEnforcement;
    EXPECT_EQ(smmsim::RunImageEntryPoint(*Image, Firmware), EFI_SUCCESS);
    const std::vector<ProcessorEvent> Events = Firmware.Cpu().EventsSince(0);
    EXPECT_TRUE(Events.empty()) << smmsim::FormatProcessorEvent(Events.front());
  }
  smmsim::SetTrapImage(nullptr, 0);
}

}  // namespace

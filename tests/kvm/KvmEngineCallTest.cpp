// The kvm engine's calls on tiny images built here: OS memory reached in place with each
// access told to the firmware, executing it a code break, at each CPL the engine runs.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "tests/kvm/TinyImage.h"

namespace smmsim {

// Found by the lookup of the vectors' comparison and of the failure messages.
bool operator==(const OsAccess& Left, const OsAccess& Right) {
  return Left.Rip == Right.Rip && Left.Address == Right.Address && Left.Size == Right.Size &&
         Left.Write == Right.Write;
}

std::ostream& operator<<(std::ostream& Out, const OsAccess& Access) {
  return Out << std::hex << "{rip " << Access.Rip << ", " << Access.Address
             << (Access.Write ? ", write}" : ", read}");
}

}  // namespace smmsim

namespace {

using smmsim::ImageCallOptions;
using smmsim::ImageCallOutcome;
using smmsim::IsolationRule;
using smmsim::OsAccess;
using smmsim::ViolationKind;

// A firmware, a tiny image in its SMRAM and the kvm engine prepared for it, at the CPL the
// parameter names (true: CPL 3).
class KvmEngineCall : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here: " << *Why;
    }
  }
  // Loads Code (the entry at its first byte) and prepares the engine.
  void Load(std::vector<uint8_t> Code) {
    std::string Error;
    Image = smmsim::LoadPeImage(smmsim::tiny::Image({{".text", std::move(Code), smmsim::tiny::Code},
                                                     {".data", {0}, smmsim::tiny::Data}}),
                                Error, &Firmware.ImageSpace());
    ASSERT_TRUE(Image.has_value()) << Error;
    Engine = smmsim::kvm::KvmEngine::Create(Error);
    ASSERT_NE(Engine, nullptr) << Error;
    Engine->RunAt(smmsim::kvm::CplChoice{GetParam(), "asked"});
    Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
    Engine->Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
    Firmware.SetImageCaller([this](const void* Routine, std::array<uint64_t, 4> Arguments,
                                   const ImageCallOptions& Options) {
      return Engine->Call(Routine, Arguments, Options);
    });
  }
  const void* Entry() const { return Image->AddressOf(Image->EntryPointRva()); }
  ImageCallOutcome CallEntry() { return Engine->Call(Entry(), {}, {}); }
  // The entry registered as a root SMI handler and run as one.
  smmsim::HandlerRun RunAsHandler() {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Firmware.Smst()->SmiHandlerRegister(
                  reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(const_cast<void*>(Entry())),
                  nullptr, &Handle),
              EFI_SUCCESS);
    smmsim::SmiRecord Smi = Firmware.RaiseRootSmi();
    EXPECT_EQ(Smi.Runs.size(), 1U);
    return Smi.Runs.empty() ? smmsim::HandlerRun{} : Smi.Runs.front();
  }
  uint64_t Os() const { return reinterpret_cast<uintptr_t>(Firmware.Os().Base()); }

  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  std::unique_ptr<smmsim::kvm::KvmEngine> Engine;
};

// mov rax, Os; mov ecx, [rax+0x20]; mov [rax+0x30], ecx; mov eax, ecx; ret
std::vector<uint8_t> CopyWithinOs(uint64_t Os) {
  return smmsim::tiny::LoadRax(Os, {0x8B, 0x48, 0x20, 0x89, 0x48, 0x30, 0x89, 0xC8, 0xC3});
}

TEST_P(KvmEngineCall, OsMemoryIsReachedInPlaceByTheEntryAndByHandlersEachAccessTold) {
  Load(CopyWithinOs(Os()));
  const uint32_t Value = 0x12345678;
  std::memcpy(Firmware.Os().Base() + 0x20, &Value, sizeof(Value));
  const ImageCallOutcome Entry = CallEntry();
  EXPECT_EQ(Entry.Result, Value);
  EXPECT_TRUE(Entry.Violations.empty());
  uint32_t Copied = 0;
  std::memcpy(&Copied, Firmware.Os().Base() + 0x30, sizeof(Copied));
  EXPECT_EQ(Copied, Value);

  std::memset(Firmware.Os().Base() + 0x30, 0, sizeof(Copied));
  const smmsim::HandlerRun Run = RunAsHandler();
  EXPECT_EQ(Run.Status, Value);
  EXPECT_TRUE(Run.Call.Violations.empty());
  std::memcpy(&Copied, Firmware.Os().Base() + 0x30, sizeof(Copied));
  EXPECT_EQ(Copied, Value);
  const auto Code = reinterpret_cast<uintptr_t>(this->Entry());
  EXPECT_EQ(Run.OsAccesses, (std::vector<OsAccess>{{Code + 10, Os() + 0x20, 4, false},
                                                   {Code + 13, Os() + 0x30, 4, true}}));
}

// Executing OS memory breaks the code rule where it jumps, in the entry as in a handler.
TEST_P(KvmEngineCall, ExecutingOsMemoryIsACodeBreakInEveryCall) {
  // mov rax, Os + 0x100; call rax; ret
  Load(smmsim::tiny::LoadRax(Os() + 0x100, {0xFF, 0xD0, 0xC3}));
  Firmware.Os().Base()[0x100] = 0xC3;
  const ImageCallOutcome Entry = CallEntry();
  const smmsim::HandlerRun Run = RunAsHandler();
  for (const ImageCallOutcome* Call : {&Entry, &Run.Call}) {
    ASSERT_EQ(Call->Violations.size(), 1U);
    EXPECT_TRUE(Call->Stopped);
    EXPECT_EQ(Call->Violations[0].Rule, IsolationRule::Code);
    EXPECT_EQ(Call->Violations[0].Kind, ViolationKind::ExecuteOutside);
    EXPECT_EQ(Call->Violations[0].Address, Os() + 0x100);
  }
  EXPECT_TRUE(Run.OsAccesses.empty());
}

// What the SMST member the nesting test replaces does: a call into the image from inside the
// service, as a notify inside an install is made.
struct NestedCall {
  smmsim::kvm::KvmEngine* Engine = nullptr;
  const void* Routine = nullptr;
  ImageCallOptions Options;
  std::optional<ImageCallOutcome> Outcome;
  std::optional<uint64_t> Argument;  // instead of the caller's first plus one
};
NestedCall* Nesting = nullptr;

// Typed as the engine calls every service (six words in, one out), so a sanitizer that checks
// the type of indirect calls sees the one it is called through.
uint64_t EFIAPI CallsIntoTheImage(uint64_t First, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  Nesting->Outcome = Nesting->Engine->Call(
      Nesting->Routine, {Nesting->Argument.value_or(First + 1), 0, 0, 0}, Nesting->Options);
  return Nesting->Outcome->Result;
}

// A service that calls into the image: the nested call runs under its own rules below the
// caller's frame, and the caller goes on with its registers and its stack as it left them.
TEST_P(KvmEngineCall, AServiceMayCallIntoTheImageAndTheCallerGoesOn) {
  // A boot service: the boot-time tables may name any routine of the simulator's.
  constexpr size_t Offset = offsetof(EFI_BOOT_SERVICES, LocateProtocol);
  static_assert(Offset < 0x10000);
  // The caller, given the boot services: push rbx; mov ebx, 7; push 0x77; sub rsp, 0x20;
  // mov rax, [rcx+Offset];
  // mov ecx, 11; call rax; add rsp, 0x20; pop rdx; add rax, rdx; add rax, rbx; pop rbx; ret
  std::vector<uint8_t> Code = {0x53,
                               0xBB,
                               0x07,
                               0x00,
                               0x00,
                               0x00,
                               0x6A,
                               0x77,
                               0x48,
                               0x83,
                               0xEC,
                               0x20,
                               0x48,
                               0x8B,
                               0x81,
                               static_cast<uint8_t>(Offset),
                               static_cast<uint8_t>(Offset >> 8),
                               0x00,
                               0x00,
                               0xB9,
                               0x0B,
                               0x00,
                               0x00,
                               0x00,
                               0xFF,
                               0xD0,
                               0x48,
                               0x83,
                               0xC4,
                               0x20,
                               0x5A,
                               0x48,
                               0x01,
                               0xD0,
                               0x48,
                               0x01,
                               0xD8,
                               0x5B,
                               0xC3};
  // The nested routine at +0x100: push rbx; mov ebx, 99; push rbx; push rbx; add rsp, 24;
  // mov rax, rcx; ret. It returns its argument (the caller's 11 plus one) with RBX changed,
  // a break of its own.
  Code.resize(0x100, 0xCC);
  Code.insert(Code.end(), {0x53, 0xBB, 0x63, 0x00, 0x00, 0x00, 0x53, 0x53, 0x48, 0x83, 0xC4, 0x18,
                           0x48, 0x89, 0xC8, 0xC3});
  Load(Code);
  for (const bool Isolated : {false, true}) {
    SCOPED_TRACE(Isolated ? "a nested call under a handler's rules" : "a nested call as the entry");
    NestedCall Nested;
    Nested.Engine = Engine.get();
    Nested.Routine = Image->Base() + 0x1100;
    Nested.Options.Isolated = Isolated;
    Nesting = &Nested;
    EFI_BOOT_SERVICES* Services = Firmware.SystemTable()->BootServices;
    Services->LocateProtocol = reinterpret_cast<EFI_LOCATE_PROTOCOL>(CallsIntoTheImage);
    const ImageCallOutcome Caller =
        Engine->Call(Entry(), {reinterpret_cast<uintptr_t>(Services), 0, 0, 0}, {});
    Nesting = nullptr;
    ASSERT_TRUE(Nested.Outcome.has_value());
    EXPECT_EQ(Nested.Outcome->Result, 12U);
    ASSERT_EQ(Nested.Outcome->Violations.size(), 1U);
    EXPECT_EQ(Nested.Outcome->Violations[0].Kind, ViolationKind::RegisterChanged);
    EXPECT_EQ(Nested.Outcome->Violations[0].Register,
              static_cast<uint32_t>(smmsim::CheckedRegister::Rbx));
    EXPECT_EQ(Nested.Outcome->Violations[0].After, 99U);
    // Its home area, its return address and its three pushes, measured from its own frame.
    EXPECT_EQ(Nested.Outcome->StackUsed, 32 + 8 + 3 * sizeof(uint64_t));
    EXPECT_EQ(Caller.Result, 12U + 0x77 + 7);
    EXPECT_TRUE(Caller.Violations.empty())
        << smmsim::FormatViolation(Caller.Violations.front(), smmsim::AddressNamer{});
    // Its own: its return address and home area (40 bytes), two pushes, the service's home
    // area and the service call's return address, not the nested call's frame below them.
    EXPECT_EQ(Caller.StackUsed, 40 + 16 + 32 + 8U);
  }
}

// A buffer the dispatcher passed the caller and one passed its nested call are each copied
// where the other's copy is not: the caller reads its own after the nested call, and each
// goes back to its own buffer.
TEST_P(KvmEngineCall, ANestedCallsCopiesLeaveItsCallersAsTheyWere) {
  constexpr size_t Offset = offsetof(EFI_BOOT_SERVICES, LocateProtocol);
  // The caller, given the boot services and its buffer's copy: push rbx; mov rbx, rdx;
  // sub rsp, 0x20; mov rax, [rcx+Offset]; call rax; mov rax, [rbx]; add rsp, 0x20; pop rbx;
  // ret
  std::vector<uint8_t> Code = {0x53,
                               0x48,
                               0x89,
                               0xD3,
                               0x48,
                               0x83,
                               0xEC,
                               0x20,
                               0x48,
                               0x8B,
                               0x81,
                               static_cast<uint8_t>(Offset),
                               static_cast<uint8_t>(Offset >> 8),
                               0x00,
                               0x00,
                               0xFF,
                               0xD0,
                               0x48,
                               0x8B,
                               0x03,
                               0x48,
                               0x83,
                               0xC4,
                               0x20,
                               0x5B,
                               0xC3};
  // The nested routine at +0x100: mov qword [rcx], 0x5A; xor eax, eax; ret
  Code.resize(0x100, 0xCC);
  Code.insert(Code.end(), {0x48, 0xC7, 0x01, 0x5A, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xC3});
  Load(Code);
  uint64_t Callers = 0xA1A1A1A1A1A1A1A1;
  uint64_t Nesteds = 0xB2B2B2B2B2B2B2B2;
  NestedCall Nested;
  Nested.Engine = Engine.get();
  Nested.Routine = Image->Base() + 0x1100;
  Nested.Options.Isolated = true;
  Nested.Options.Passed = {{&Nesteds, sizeof(Nesteds)}};
  Nested.Argument = reinterpret_cast<uintptr_t>(&Nesteds);
  Nesting = &Nested;
  EFI_BOOT_SERVICES* Services = Firmware.SystemTable()->BootServices;
  Services->LocateProtocol = reinterpret_cast<EFI_LOCATE_PROTOCOL>(CallsIntoTheImage);
  ImageCallOptions Options;
  Options.Passed = {{&Callers, sizeof(Callers)}};
  const ImageCallOutcome Caller = Engine->Call(
      Entry(), {reinterpret_cast<uintptr_t>(Services), reinterpret_cast<uintptr_t>(&Callers), 0, 0},
      Options);
  Nesting = nullptr;
  ASSERT_TRUE(Nested.Outcome.has_value());
  EXPECT_TRUE(Nested.Outcome->Violations.empty());
  EXPECT_TRUE(Caller.Violations.empty());
  EXPECT_EQ(Caller.Result, 0xA1A1A1A1A1A1A1A1U);
  EXPECT_EQ(Callers, 0xA1A1A1A1A1A1A1A1U);
  EXPECT_EQ(Nesteds, 0x5AU);
}

// Two images in SMRAM, each with its sections' protections: code of one may call the other's
// and use its data, never write its constant data or execute anything but its code.
TEST_P(KvmEngineCall, EveryImageKeepsItsSectionsProtections) {
  const smmsim::ImagePlacement& Space = Firmware.ImageSpace();
  constexpr size_t Apart = 0x100000;
  const smmsim::ImagePlacement Second{Space.Base + Apart, Space.Capacity - Apart};
  const smmsim::ImagePlacement First{Space.Base, Apart};
  std::string Error;
  // The second: mov eax, 42; ret at +0x1000, constant data at +0x2000, data at +0x3000.
  std::optional<smmsim::LoadedImage> Callee = smmsim::LoadPeImage(
      smmsim::tiny::Image({{".text", {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3}, smmsim::tiny::Code},
                           {".rdata", {0xC3, 0, 0, 0, 0, 0, 0, 0}, smmsim::tiny::Constant},
                           {".data", {0}, smmsim::tiny::Data}}),
      Error, &Second);
  ASSERT_TRUE(Callee.has_value()) << Error;
  const auto At = [&](uint32_t Rva) { return reinterpret_cast<uintptr_t>(Callee->AddressOf(Rva)); };
  // The first's routines, 0x40 apart, each given the second's addresses.
  const std::vector<std::vector<uint8_t>> Routines = {
      smmsim::tiny::LoadRax(At(0x1000), {0xFF, 0xD0, 0xC3}),  // call it
      // mov byte [rax], 7; movzx eax, byte [rax]; ret: its data
      smmsim::tiny::LoadRax(At(0x3000), {0xC6, 0x00, 0x07, 0x0F, 0xB6, 0x00, 0xC3}),
      smmsim::tiny::LoadRax(At(0x2000), {0xC6, 0x00, 0x07, 0xC3}),  // its constant data
      smmsim::tiny::LoadRax(At(0x2000), {0xFF, 0xD0, 0xC3}),        // run its constant data
  };
  std::vector<uint8_t> Code;
  for (const std::vector<uint8_t>& Routine : Routines) {
    Code.resize(Code.size() % 0x40 == 0 ? Code.size() : (Code.size() / 0x40 + 1) * 0x40, 0xCC);
    Code.insert(Code.end(), Routine.begin(), Routine.end());
  }
  Image = smmsim::LoadPeImage(smmsim::tiny::Image({{".text", Code, smmsim::tiny::Code},
                                                   {".data", {0}, smmsim::tiny::Data}}),
                              Error, &First);
  ASSERT_TRUE(Image.has_value()) << Error;
  Engine = smmsim::kvm::KvmEngine::Create(Error);
  ASSERT_NE(Engine, nullptr) << Error;
  Engine->RunAt(smmsim::kvm::CplChoice{GetParam(), "asked"});
  Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
  const smmsim::LoadedImage* const Both[] = {&*Image, &*Callee};
  Engine->Prepare(Both, Firmware, std::chrono::milliseconds(5000));
  const auto Routine = [&](size_t Index) { return Image->Base() + 0x1000 + Index * 0x40; };
  for (const bool Isolated : {false, true}) {
    SCOPED_TRACE(Isolated ? "under a handler's rules" : "under the entry's");
    ImageCallOptions Options;
    Options.Isolated = Isolated;
    ImageCallOutcome Called = Engine->Call(Routine(0), {}, Options);
    EXPECT_EQ(Called.Result, 42U);
    EXPECT_TRUE(Called.Violations.empty());
    Called = Engine->Call(Routine(1), {}, Options);
    EXPECT_EQ(Called.Result, 7U);
    EXPECT_TRUE(Called.Violations.empty());
  }
  ImageCallOptions Handler;
  Handler.Isolated = true;
  const struct {
    size_t Routine;
    IsolationRule Rule;
    ViolationKind Kind;
  } Breaks[] = {
      {2, IsolationRule::Data, ViolationKind::Write},
      {3, IsolationRule::Code, ViolationKind::ExecuteOutside},
  };
  for (const auto& Break : Breaks) {
    SCOPED_TRACE(Break.Routine);
    const ImageCallOutcome Broken = Engine->Call(Routine(Break.Routine), {}, Handler);
    EXPECT_TRUE(Broken.Stopped);
    ASSERT_EQ(Broken.Violations.size(), 1U);
    EXPECT_EQ(Broken.Violations[0].Rule, Break.Rule);
    EXPECT_EQ(Broken.Violations[0].Kind, Break.Kind);
    EXPECT_EQ(Broken.Violations[0].Address, At(0x2000));
  }
  Engine.reset();
}

smmsim::SimFirmware* Closing = nullptr;
uint64_t PageToClose = 0;

// Typed as the engine calls every service; takes a page of SMRAM back, as SmmFreePages does.
uint64_t EFIAPI ClosesAPage(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  Closing->CloseSmramPages(PageToClose, 4096);
  return 0;
}

// SMRAM pages the firmware took back are closed to image code in every call from its start,
// and from the return of the service that took them: an access there breaks the data rule.
TEST_P(KvmEngineCall, AnSmramPageTakenBackIsClosedToTheImage) {
  constexpr size_t Offset = offsetof(EFI_BOOT_SERVICES, LocateProtocol);
  // Given the boot services and a page of SMRAM: push rbx; mov rbx, rdx; sub rsp, 0x20;
  // mov eax, [rbx]; mov rax, [rcx+Offset]; call rax; mov eax, [rbx+8]; add rsp, 0x20; pop rbx;
  // ret
  Load({0x53,
        0x48,
        0x89,
        0xD3,
        0x48,
        0x83,
        0xEC,
        0x20,
        0x8B,
        0x03,
        0x48,
        0x8B,
        0x81,
        static_cast<uint8_t>(Offset),
        static_cast<uint8_t>(Offset >> 8),
        0x00,
        0x00,
        0xFF,
        0xD0,
        0x8B,
        0x43,
        0x08,
        0x48,
        0x83,
        0xC4,
        0x20,
        0x5B,
        0xC3});
  const uint64_t Code = reinterpret_cast<uintptr_t>(Entry());
  // A page of the pool's SMRAM, the image's own range aside.
  uint64_t Pool = 0;
  for (const EFI_SMRAM_DESCRIPTOR& Range : Firmware.SmramDescriptors()) {
    if (!Image->Contains(std::bit_cast<const void*>(Range.CpuStart))) {
      Pool = Range.CpuStart;
    }
  }
  ASSERT_NE(Pool, 0U);
  EFI_BOOT_SERVICES* Services = Firmware.SystemTable()->BootServices;
  Services->LocateProtocol = reinterpret_cast<EFI_LOCATE_PROTOCOL>(ClosesAPage);
  Closing = &Firmware;
  PageToClose = Pool;
  // Open at the start, taken back by the service: the load after it breaks the rule.
  ImageCallOutcome Call =
      Engine->Call(Entry(), {reinterpret_cast<uintptr_t>(Services), Pool, 0, 0}, {});
  ASSERT_EQ(Call.Violations.size(), 1U);
  EXPECT_TRUE(Call.Stopped);
  EXPECT_EQ(Call.Violations[0].Rule, IsolationRule::Data);
  EXPECT_EQ(Call.Violations[0].Kind, ViolationKind::Read);
  EXPECT_EQ(Call.Violations[0].Address, Pool + 8);
  EXPECT_EQ(Call.Violations[0].Rip, Code + 19);
  // Closed from the next call's start, under the entry's rules and a handler's: the first load.
  for (const bool Isolated : {false, true}) {
    SCOPED_TRACE(Isolated ? "under a handler's rules" : "under the entry's");
    ImageCallOptions Options;
    Options.Isolated = Isolated;
    Call = Engine->Call(Entry(), {reinterpret_cast<uintptr_t>(Services), Pool, 0, 0}, Options);
    ASSERT_FALSE(Call.Violations.empty());
    EXPECT_EQ(Call.Violations[0].Rule, IsolationRule::Data);
    EXPECT_EQ(Call.Violations[0].Kind, ViolationKind::Read);
    EXPECT_EQ(Call.Violations[0].Address, Pool);
    EXPECT_EQ(Call.Violations[0].Rip, Code + 8);
  }
  Closing = nullptr;
}

INSTANTIATE_TEST_SUITE_P(AtEachLevel, KvmEngineCall, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Level) {
                           return Level.param ? "Cpl3" : "Cpl0";
                         });

}  // namespace

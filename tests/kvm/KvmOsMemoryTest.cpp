// OS memory in the kvm guest: the probe's loads, stores, read-modify-writes, copies, fills, MOV
// forms and port output on OS memory give the firmware each access (instruction, address, read
// or write, size: a plain MOV and a string move are carried out by the engine, which knows their
// sizes; any other instruction is stepped on the page opened for it, its size unknown) as the
// process engine gives them, and leave the bytes, the registers, the result and the verdict it
// leaves.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/kvm/KvmProbe.h"
#include "tests/sim/ProcessProbe.h"

namespace {

uint8_t Pattern(uint64_t Offset) { return static_cast<uint8_t>(Offset * 7 + 3); }
constexpr size_t PatternSize = 0x2000;
constexpr size_t MoveResultCount = 12;  // ProbeMoveResults: what the move forms loaded

struct Seen {
  uint32_t Rva;  // of the instruction
  uint64_t Offset;
  bool Write;
  size_t Size;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const Seen& Each) {
  return Out << std::hex << "{rva " << Each.Rva << (Each.Write ? ", write " : ", read ")
             << Each.Offset << "/" << Each.Size << "}";
}

// An argument that is an offset into OS memory, a plain value, or a symbol of the probe.
struct Argument {
  uint64_t Value = 0;
  bool InOs = false;
  const char* Symbol = nullptr;
};
Argument Os(uint64_t Offset) { return {Offset, true, nullptr}; }
Argument Plain(uint64_t Value) { return {Value, false, nullptr}; }
Argument Symbol(const char* Name) { return {0, false, Name}; }

struct Told {
  uint64_t Offset;
  bool Write;
  size_t Size;  // 0: not known (a stepped instruction)
};

struct Case {
  const char* Name;
  uint64_t Action;  // processprobe::Action and kvmprobe::Action alike
  std::vector<Argument> Arguments;
  std::vector<Told> Accesses;
};

const Case Cases[] = {
    {"a load", 0, {Os(0x10)}, {{0x10, false, 8}}},
    {"a store", 1, {Os(0x20), Plain(0x1122334455667788)}, {{0x20, true, 8}}},
    // A read-modify-write is one access, a write.
    {"an increment", 2, {Os(0x30)}, {{0x30, true, 0}}},
    {"a load across pages", 0, {Os(0xFFC)}, {{0xFFC, false, 8}}},
    // Stepped across a page boundary, both pages from their first byte there.
    {"an increment across pages", 2, {Os(0xFFC)}, {{0xFFC, true, 0}, {0x1000, true, 0}}},
    // Each side of a string move once, as the span it covered.
    {"a string copy inside",
     3,
     {Os(0x100), Os(0x200), Plain(3)},
     {{0x200, false, 3}, {0x100, true, 3}}},
    // Overlapping forward, as the processor copies: each byte from the one the copy wrote.
    {"an overlapping copy",
     3,
     {Os(0x601), Os(0x600), Plain(4)},
     {{0x600, false, 4}, {0x601, true, 4}}},
    {"a copy from SMRAM", 3, {Os(0x300), Symbol("ProbeConstant"), Plain(2)}, {{0x300, true, 2}}},
    {"a fill of quadwords across pages",
     8,
     {Os(0xFF0), Plain(0x0102030405060708), Plain(4)},
     {{0xFF0, true, 32}}},
    // Every MOV form the engines carry out, loads then stores.
    {"the move forms", 9, {Os(0x80)}, {}},
    {"a copy into SMRAM", 3, {Symbol("ProbeNotifyLog"), Os(0x400), Plain(2)}, {{0x400, false, 2}}},
    // The port instruction's elements are carried out by the engine, their size known.
    {"a string output", 5, {Os(0x500), Plain(2)}, {{0x500, false, 1}, {0x501, false, 1}}},
};

// What one run showed.
struct Outcome {
  std::vector<Seen> Accesses;
  std::vector<uint8_t> Os;
  std::vector<uint64_t> MoveResults;                 // what the move forms loaded
  std::vector<std::pair<uint16_t, uint32_t>> Ports;  // port, value of each port access
  uint64_t Result = 0;
  EFI_STATUS Status = 0;
  bool Stopped = false;
  size_t Violations = 0;
};

template <typename Probe, typename Action>
Outcome RunCase(Probe& Engine, const Case& Each) {
  Outcome Found;
  if (!Engine.Ready()) {
    ADD_FAILURE() << "the probe did not start";
    return Found;
  }
  uint8_t* Memory = Engine.Firmware.Os().Base();
  for (uint64_t Offset = 0; Offset < PatternSize; ++Offset) {
    Memory[Offset] = Pattern(Offset);
  }
  std::array<uint64_t, 3> Arguments{};
  for (size_t Index = 0; Index < Each.Arguments.size(); ++Index) {
    const Argument& Given = Each.Arguments[Index];
    Arguments[Index] = Given.InOs                ? Engine.Os(Given.Value)
                       : Given.Symbol != nullptr ? Engine.Address(Given.Symbol)
                                                 : Given.Value;
  }
  const smmsim::HandlerRun Run = Engine.Run(static_cast<Action>(Each.Action), Arguments);
  for (const smmsim::OsAccess& Access : Run.OsAccesses) {
    Found.Accesses.push_back({Engine.Image->RvaOf(std::bit_cast<const void*>(Access.Rip)),
                              Access.Address - Engine.Os(0), Access.Write, Access.Size});
  }
  Found.Os.assign(Memory, Memory + PatternSize);
  for (const smmsim::PortWrite& Port : Run.PortWrites) {
    Found.Ports.emplace_back(Port.Port, Port.Value);
  }
  const uint64_t* Results = &Engine.Variable("ProbeMoveResults");
  Found.MoveResults.assign(Results, Results + MoveResultCount);
  Found.Result = Engine.Variable("ProbeResult");
  Found.Status = Run.Status;
  Found.Stopped = Run.Call.Stopped;
  Found.Violations = Run.Call.Violations.size();
  return Found;
}

class KvmOsMemory : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here: " << *Why;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(AtEachLevel, KvmOsMemory, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Level) {
                           return Level.param ? "Cpl3" : "Cpl0";
                         });

TEST_P(KvmOsMemory, EachAccessIsToldAndDoneAsOnTheProcessEngine) {
  for (const bool Isolated : {false, true}) {
    for (const Case& Each : Cases) {
      SCOPED_TRACE(std::string(Each.Name) + (Isolated ? " under a handler's rules" : ""));
      Outcome Process;
      {
        processprobe::ProbeEngine Probe(processprobe::Isolation(Isolated));
        Process = RunCase<processprobe::ProbeEngine, processprobe::Action>(Probe, Each);
      }
      kvmprobe::ProbeEngine Probe(GetParam(), kvmprobe::Isolation(Isolated));
      const Outcome Kvm = RunCase<kvmprobe::ProbeEngine, kvmprobe::Action>(Probe, Each);
      ASSERT_FALSE(Process.Accesses.empty());
      std::vector<Seen> Expected;
      for (const Told& Access : Each.Accesses) {
        // The instruction is the process engine's (one instruction in each case).
        Expected.push_back(
            {Process.Accesses.front().Rva, Access.Offset, Access.Write, Access.Size});
      }
      EXPECT_EQ(Kvm.Accesses, Process.Accesses);
      EXPECT_EQ(Kvm.Ports, Process.Ports);
      if (!Each.Accesses.empty()) {
        EXPECT_EQ(Kvm.Accesses, Expected);
      }
      EXPECT_TRUE(Kvm.MoveResults == Process.MoveResults);
      EXPECT_TRUE(Kvm.Os == Process.Os);
      EXPECT_EQ(Kvm.Result, Process.Result);
      EXPECT_EQ(Kvm.Status, Process.Status);
      EXPECT_EQ(Kvm.Stopped, Process.Stopped);
      EXPECT_EQ(Kvm.Violations, Process.Violations);
    }
  }
}

// A jump into OS memory stops the call at the code rule, and the fetch is no data access.
TEST_P(KvmOsMemory, ExecutingItBreaksTheCodeRule) {
  for (const bool Isolated : {false, true}) {
    SCOPED_TRACE(Isolated ? "under a handler's rules" : "under the entry's");
    kvmprobe::ProbeEngine Probe(GetParam(), kvmprobe::Isolation(Isolated));
    ASSERT_TRUE(Probe.Ready());
    Probe.Firmware.Os().Base()[0x40] = 0xC3;  // ret, were it run
    const smmsim::HandlerRun Run = Probe.Run(kvmprobe::Action::CallAddress, {Probe.Os(0x40), 0, 0});
    EXPECT_TRUE(Run.Call.Stopped);
    ASSERT_EQ(Run.Call.Violations.size(), 1U);
    EXPECT_EQ(Run.Call.Violations[0].Rule, smmsim::IsolationRule::Code);
    EXPECT_EQ(Run.Call.Violations[0].Kind, smmsim::ViolationKind::ExecuteOutside);
    EXPECT_EQ(Run.Call.Violations[0].Address, Probe.Os(0x40));
    EXPECT_TRUE(Run.OsAccesses.empty());
  }
}

}  // namespace

// OS memory in the process engine's child: image code reads and writes it in place, each
// access reported to the firmware with the instruction and whether it wrote, its pages closed
// again after each; executing it is the code rule's break. Under a handler's rules and
// without them (the entry's) alike.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/ProcessProbe.h"

namespace {

using processprobe::Action;
using processprobe::ProbeEngine;

// The byte the test lays at each offset of OS memory before a run.
uint8_t Pattern(uint64_t Offset) { return static_cast<uint8_t>(Offset * 7 + 3); }

uint64_t PatternQword(uint64_t Offset) {
  uint64_t Value = 0;
  for (uint64_t Index = 0; Index < 8; ++Index) {
    Value |= uint64_t{Pattern(Offset + Index)} << (8 * Index);
  }
  return Value;
}

struct Access {
  uint64_t Offset;
  bool Write;
  size_t Size;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const Access& Each) {
  return Out << (Each.Write ? "write " : "read ") << std::hex << Each.Offset << "/" << Each.Size;
}

// An argument that is an offset into OS memory, or an address of the probe by name.
struct Argument {
  uint64_t Value = 0;
  bool InOs = false;
  const char* Symbol = nullptr;
};
Argument Os(uint64_t Offset) { return {Offset, true, nullptr}; }
Argument Plain(uint64_t Value) { return {Value, false, nullptr}; }
Argument Symbol(const char* Name) { return {0, false, Name}; }

struct OsCase {
  const char* Name;
  Action What;
  std::vector<Argument> Arguments;
  std::vector<Access> Accesses;
  std::optional<uint64_t> Result;                     // ProbeResult after the run
  std::vector<std::pair<uint64_t, uint8_t>> Written;  // OS bytes after the run
};

const OsCase OsCases[] = {
    {"a load", Action::Read, {Os(0x10)}, {{0x10, false, 0}}, PatternQword(0x10), {}},
    {"a store",
     Action::Write,
     {Os(0x20), Plain(0x1122334455667788)},
     {{0x20, true, 0}},
     std::nullopt,
     {{0x20, 0x88}, {0x27, 0x11}}},
    // A read-modify-write is one access, a write.
    {"an increment",
     Action::Increment,
     {Os(0x30)},
     {{0x30, true, 0}},
     std::nullopt,
     {{0x30, static_cast<uint8_t>(Pattern(0x30) + 1)}, {0x31, Pattern(0x31)}}},
    // A load across a page boundary touches both pages, each from its first byte there.
    {"a load across pages",
     Action::Read,
     {Os(0xFFC)},
     {{0xFFC, false, 0}, {0x1000, false, 0}},
     PatternQword(0xFFC),
     {}},
    // Each step of a string copy is an instruction of its own: a read, then a write.
    {"a string copy inside",
     Action::Copy,
     {Os(0x100), Os(0x200), Plain(3)},
     {{0x200, false, 0},
      {0x100, true, 0},
      {0x201, false, 0},
      {0x101, true, 0},
      {0x202, false, 0},
      {0x102, true, 0}},
     std::nullopt,
     {{0x100, Pattern(0x200)}, {0x102, Pattern(0x202)}, {0x103, Pattern(0x103)}}},
    {"a copy from SMRAM",
     Action::Copy,
     {Os(0x300), Symbol("ProbeConstant"), Plain(2)},
     {{0x300, true, 0}, {0x301, true, 0}},
     std::nullopt,
     {{0x300, 0xC0}, {0x301, 0xC0}}},
    {"a copy into SMRAM",
     Action::Copy,
     {Symbol("ProbeNotifyLog"), Os(0x400), Plain(2)},
     {{0x400, false, 0}, {0x401, false, 0}},
     std::nullopt,
     {}},
    // The port instruction's elements are carried out by the engine, their size known.
    {"a string output",
     Action::Outsb,
     {Os(0x500), Plain(2)},
     {{0x500, false, 1}, {0x501, false, 1}},
     std::nullopt,
     {}},
};

class ProcessOsMemory : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Phases, ProcessOsMemory, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "HandlerRules" : "EntryRules";
                         });

TEST_P(ProcessOsMemory, EachAccessIsReportedAndDone) {
  for (const OsCase& Case : OsCases) {
    SCOPED_TRACE(Case.Name);
    ProbeEngine Probe(processprobe::Isolation(GetParam()));
    ASSERT_TRUE(Probe.Ready());
    auto* Os = Probe.Firmware.Os().Base();
    for (uint64_t Offset = 0; Offset < 0x2000; ++Offset) {
      Os[Offset] = Pattern(Offset);
    }
    std::array<uint64_t, 3> Arguments{};
    for (size_t Index = 0; Index < Case.Arguments.size(); ++Index) {
      const Argument& Each = Case.Arguments[Index];
      Arguments[Index] = Each.InOs                ? Probe.Os(Each.Value)
                         : Each.Symbol != nullptr ? Probe.Address(Each.Symbol)
                                                  : Each.Value;
    }
    const smmsim::HandlerRun Run = Probe.Run(Case.What, Arguments);
    EXPECT_EQ(Run.Status, EFI_SUCCESS);
    EXPECT_FALSE(Run.Call.Stopped);
    if (!(GetParam() && Case.What == Action::Outsb)) {  // an 8-bit out to 0x80 breaks the port rule
      EXPECT_TRUE(Run.Call.Violations.empty())
          << smmsim::FormatViolation(Run.Call.Violations.front(), smmsim::AddressNamer{});
    }
    std::vector<Access> Seen;
    for (const smmsim::OsAccess& Each : Run.OsAccesses) {
      Seen.push_back({Each.Address - Probe.Os(0), Each.Write, Each.Size});
      EXPECT_TRUE(Probe.Image->Contains(reinterpret_cast<const void*>(Each.Rip)))
          << std::hex << Each.Rip;
    }
    EXPECT_EQ(Seen, Case.Accesses);
    if (Case.Result.has_value()) {
      EXPECT_EQ(Probe.Variable("ProbeResult"), *Case.Result);
    }
    for (const auto& [Offset, Byte] : Case.Written) {
      EXPECT_EQ(Os[Offset], Byte) << std::hex << Offset;
    }
    if (Case.What == Action::Outsb) {
      ASSERT_EQ(Run.PortWrites.size(), 2U);
      EXPECT_EQ(Run.PortWrites[0].Value, Pattern(0x500));
      EXPECT_EQ(Run.PortWrites[1].Value, Pattern(0x501));
    }
  }
}

// A jump into OS memory stops the call at the code rule, and the fetch is no data access.
TEST_P(ProcessOsMemory, ExecutingItBreaksTheCodeRule) {
  ProbeEngine Probe(processprobe::Isolation(GetParam()));
  ASSERT_TRUE(Probe.Ready());
  Probe.Firmware.Os().Base()[0x40] = 0xC3;  // ret, were it run
  const smmsim::HandlerRun Run = Probe.Run(Action::CallAddress, {Probe.Os(0x40), 0, 0});
  EXPECT_TRUE(Run.Call.Stopped);
  ASSERT_EQ(Run.Call.Violations.size(), 1U);
  EXPECT_EQ(Run.Call.Violations[0].Rule, smmsim::IsolationRule::Code);
  EXPECT_EQ(Run.Call.Violations[0].Kind, smmsim::ViolationKind::ExecuteOutside);
  EXPECT_EQ(Run.Call.Violations[0].Address, Probe.Os(0x40));
  EXPECT_TRUE(Run.OsAccesses.empty());
}

// After accesses, and between calls, the child holds every OS page closed.
TEST(ProcessOsMemoryPages, StayClosedInTheChild) {
  ProbeEngine Probe;
  ASSERT_TRUE(Probe.Ready());
  Probe.Run(Action::Copy, {Probe.Os(0x1100), Probe.Os(0x100), 2});
  std::ifstream Maps("/proc/" + std::to_string(Probe.Engine.Child()->Pid()) + "/maps");
  std::string Line;
  size_t Covered = 0;
  while (std::getline(Maps, Line)) {
    uint64_t Start = 0;
    uint64_t End = 0;
    char Dash = 0;
    std::string Permissions;
    std::istringstream Fields(Line);
    Fields >> std::hex >> Start >> Dash >> End >> Permissions;
    if (End > Probe.Os(0) && Start < Probe.Os(Probe.Firmware.Os().Size())) {
      EXPECT_EQ(Permissions.substr(0, 3), "---") << Line;
      Covered += End - Start;
    }
  }
  EXPECT_EQ(Covered, Probe.Firmware.Os().Size());
}

}  // namespace

// OS memory in the process engine's child: image code reads and writes it in place, each
// access reported to the firmware with the instruction and whether it wrote, its pages closed
// again after each; executing it is the code rule's break. Under a handler's rules and
// without them (the entry's) alike.
#include <gtest/gtest.h>

#include <bit>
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

// The bytes a quadword Value at Offset leaves, by offset.
std::vector<std::pair<uint64_t, uint8_t>> QwordBytes(uint64_t Offset, uint64_t Value) {
  std::vector<std::pair<uint64_t, uint8_t>> Bytes;
  for (uint64_t Index = 0; Index < 8; ++Index) {
    Bytes.emplace_back(Offset + Index, static_cast<uint8_t>(Value >> (8 * Index)));
  }
  return Bytes;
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
    // A plain MOV is carried out by the engine, its operand's size known.
    {"a load", Action::Read, {Os(0x10)}, {{0x10, false, 8}}, PatternQword(0x10), {}},
    {"a store",
     Action::Write,
     {Os(0x20), Plain(0x1122334455667788)},
     {{0x20, true, 8}},
     std::nullopt,
     {{0x20, 0x88}, {0x27, 0x11}}},
    // Any other instruction runs in the child, its page opened for it; a read-modify-write is
    // one access, a write, its size unknown.
    {"an increment",
     Action::Increment,
     {Os(0x30)},
     {{0x30, true, 0}},
     std::nullopt,
     {{0x30, static_cast<uint8_t>(Pattern(0x30) + 1)}, {0x31, Pattern(0x31)}}},
    {"a load across pages",
     Action::Read,
     {Os(0xFFC)},
     {{0xFFC, false, 8}},
     PatternQword(0xFFC),
     {}},
    // Across a page boundary it touches both pages, each from its first byte there.
    {"an increment across pages",
     Action::Increment,
     {Os(0xFFC)},
     {{0xFFC, true, 0}, {0x1000, true, 0}},
     std::nullopt,
     QwordBytes(0xFFC, PatternQword(0xFFC) + 1)},
    // A string move is one instruction: each side in OS memory is one access, the span it
    // covered, whatever the count (here bytes forward, with the source after the target).
    {"a string copy inside",
     Action::Copy,
     {Os(0x100), Os(0x200), Plain(3)},
     {{0x200, false, 3}, {0x100, true, 3}},
     std::nullopt,
     {{0x100, Pattern(0x200)}, {0x102, Pattern(0x202)}, {0x103, Pattern(0x103)}}},
    // Overlapping forward, as the processor copies: each byte from the one the copy wrote.
    {"an overlapping copy",
     Action::Copy,
     {Os(0x601), Os(0x600), Plain(4)},
     {{0x600, false, 4}, {0x601, true, 4}},
     std::nullopt,
     {{0x601, Pattern(0x600)}, {0x604, Pattern(0x600)}, {0x605, Pattern(0x605)}}},
    {"a copy from SMRAM",
     Action::Copy,
     {Os(0x300), Symbol("ProbeConstant"), Plain(2)},
     {{0x300, true, 2}},
     std::nullopt,
     {{0x300, 0xC0}, {0x301, 0xC0}}},
    {"a copy into SMRAM",
     Action::Copy,
     {Symbol("ProbeNotifyLog"), Os(0x400), Plain(2)},
     {{0x400, false, 2}},
     std::nullopt,
     {}},
    {"a fill of quadwords across pages",
     Action::Fill,
     {Os(0xFF0), Plain(0x0102030405060708), Plain(4)},
     {{0xFF0, true, 32}},
     std::nullopt,
     {{0xFF0, 0x08}, {0xFF7, 0x01}, {0x1008, 0x08}, {0x100F, 0x01}, {0x1010, Pattern(0x1010)}}},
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
      EXPECT_TRUE(Probe.Image->Contains(std::bit_cast<const void*>(Each.Rip)))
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

// Little-endian Size bytes of Bytes at Offset, and the same sign-extended from its top bit.
uint64_t Le(const uint8_t* Bytes, uint64_t Offset, size_t Size) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Size; ++Index) {
    Value |= uint64_t{Bytes[Offset + Index]} << (8 * Index);
  }
  return Value;
}
uint64_t Signed(const uint8_t* Bytes, uint64_t Offset, size_t Size) {
  const uint64_t Value = Le(Bytes, Offset, Size);
  if (Size == 0 || Size >= 8) {
    return Value;
  }
  const uint64_t Top = uint64_t{1} << (8 * Size - 1);
  return (Value ^ Top) - Top;
}

// Each form of MOV between a register and OS memory loads and stores as the processor does
// (widths, zero and sign extension, the upper half a 32-bit load clears, AH and the REX byte
// registers, SIB), and each is one access of its operand's size.
TEST_P(ProcessOsMemory, EachFormOfMoveLoadsAndStoresAsTheProcessorDoes) {
  ProbeEngine Probe(processprobe::Isolation(GetParam()));
  ASSERT_TRUE(Probe.Ready());
  constexpr uint64_t At = 0x800;
  uint8_t* const Os = Probe.Firmware.Os().Base() + At;
  for (uint64_t Offset = 0; Offset < 0x100; ++Offset) {
    Os[Offset] = Pattern(At + Offset);
  }
  Os[2] = 0x9C;  // negative, for the sign extensions
  Os[15] = 0xF0;
  Os[0x63] = 0x85;
  std::vector<uint8_t> Before(Os, Os + 0x100);
  const uint8_t* const B = Before.data();
  const smmsim::HandlerRun Run = Probe.Run(Action::MoveForms, {Probe.Os(At), 0, 0});
  EXPECT_EQ(Run.Status, EFI_SUCCESS);
  EXPECT_TRUE(Run.Call.Violations.empty());
  const uint64_t Loaded[] = {
      Le(B, 1, 1),    Signed(B, 2, 1),    0xFFFFFFFFFFFF0000 | Le(B, 4, 2), Le(B, 8, 4),
      Le(B, 24, 8),   Le(B, 3, 1) << 8,   0xFFFFFFFFFFFFFF00 | Le(B, 5, 1), Signed(B, 12, 4),
      Le(B, 0x60, 2), Signed(B, 0x62, 2),
  };
  const uint64_t* Results = &Probe.Variable("ProbeMoveResults");
  for (size_t Index = 0; Index < std::size(Loaded); ++Index) {
    EXPECT_EQ(Results[Index], Loaded[Index]) << "load " << Index;
  }
  const std::pair<uint64_t, std::vector<uint8_t>> Stored[] = {
      {0x40, {0x7E}},
      {0x44, {0xFE, 0xFF, 0xFF, 0xFF}},
      {0x48, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x50, {0x88, 0x77}},
      {0x52, {0x88}},
      {0x53, {0xAB}},
      {0x54, {0x34, 0x12}},
      {0x58, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
  };
  for (const auto& [Offset, Bytes] : Stored) {
    EXPECT_EQ(std::vector<uint8_t>(Os + Offset, Os + Offset + Bytes.size()), Bytes)
        << std::hex << Offset;
  }
  EXPECT_EQ(Os[0x56], B[0x56]);
  const std::vector<Access> Expected = {
      {At + 1, false, 1},    {At + 2, false, 1},    {At + 4, false, 2},   {At + 8, false, 4},
      {At + 24, false, 8},   {At + 3, false, 1},    {At + 5, false, 1},   {At + 12, false, 4},
      {At + 0x60, false, 2}, {At + 0x62, false, 2}, {At + 0x40, true, 1}, {At + 0x44, true, 4},
      {At + 0x48, true, 8},  {At + 0x50, true, 2},  {At + 0x52, true, 1}, {At + 0x58, true, 8},
      {At + 0x53, true, 1},  {At + 0x54, true, 2},
  };
  std::vector<Access> Seen;
  for (const smmsim::OsAccess& Each : Run.OsAccesses) {
    Seen.push_back({Each.Address - Probe.Os(0), Each.Write, Each.Size});
  }
  EXPECT_EQ(Seen, Expected);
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

// A string move the child could not finish stops at the element it could not reach, with the
// page fault the processor would have taken there; what it did before is done and noted (a
// copy out of OS memory read the element whose store then faulted).
TEST_P(ProcessOsMemory, AStringMoveStopsAtThePageItCannotReach) {
  struct StopCase {
    const char* Name;
    bool IntoOs;  // from SMRAM into OS memory, or the other way
    smmsim::ViolationKind Broken;
    size_t OsBytes;
  };
  const StopCase Cases[] = {
      {"a source that runs into the page", true, smmsim::ViolationKind::Read, 16},
      {"a target that runs into the page", false, smmsim::ViolationKind::Write, 17},
  };
  for (const StopCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ProbeEngine Probe(processprobe::Isolation(GetParam()));
    ASSERT_TRUE(Probe.Ready());
    const auto Pool = reinterpret_cast<uintptr_t>(Probe.Firmware.Pool().Arena());
    Probe.Firmware.CloseSmramPages(Pool + 0x2000, 0x1000);
    uint8_t* const Os = Probe.Firmware.Os().Base();
    std::memset(std::bit_cast<void*>(Pool + 0x1FF0), 0xA5, 16);
    std::memset(Os + 0x700, 0x5A, 32);
    const uint64_t Smram = Pool + 0x1FF0;
    const smmsim::HandlerRun Run = Case.IntoOs
                                       ? Probe.Run(Action::Copy, {Probe.Os(0x700), Smram, 32})
                                       : Probe.Run(Action::Copy, {Smram, Probe.Os(0x700), 32});
    EXPECT_TRUE(Run.Call.Stopped);
    ASSERT_EQ(Run.Call.Violations.size(), 1U);
    EXPECT_EQ(Run.Call.Violations[0].Kind, Case.Broken);
    EXPECT_EQ(Run.Call.Violations[0].Address, Pool + 0x2000);
    ASSERT_EQ(Run.OsAccesses.size(), 1U);
    EXPECT_EQ(Run.OsAccesses[0].Address, Probe.Os(0x700));
    EXPECT_EQ(Run.OsAccesses[0].Size, Case.OsBytes);
    EXPECT_EQ(Run.OsAccesses[0].Write, Case.IntoOs);
    const uint8_t Copied = Case.IntoOs ? 0xA5 : 0x5A;
    EXPECT_EQ(Case.IntoOs ? Os[0x70F] : *std::bit_cast<const uint8_t*>(Pool + 0x1FFF), Copied);
    EXPECT_EQ(Os[0x710], 0x5A);  // past the stop: as it was
  }
}

// After accesses, and between calls, the child holds every OS page closed.
TEST(ProcessOsMemoryPages, StayClosedInTheChild) {
  ProbeEngine Probe;
  ASSERT_TRUE(Probe.Ready());
  Probe.Run(Action::Increment, {Probe.Os(0x1100), 0, 0});
  Probe.Run(Action::Read, {Probe.Os(0x100), 0, 0});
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

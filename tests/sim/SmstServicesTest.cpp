// The SMST's pages, configuration table, processors and CPU I/O member as a driver meets them:
// what each returns for good and bad requests, what it leaves in the table the image reads,
// and what a handler that uses them finds in its run (records and rule breaks).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "firmware/MmServices.h"
#include "sim/model/EventLog.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::FirmwareService;
using smmsim::HandlerRun;
using smmsim::ImageCallOptions;
using smmsim::ImageCallOutcome;
using smmsim::SimConfig;
using smmsim::SimFirmware;

typedef EFI_STATUS(EFIAPI* FreePagesService)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

constexpr UINT64 Page = 4096;

EFI_STATUS AllocatePages(SimFirmware& Firmware, EFI_ALLOCATE_TYPE Type, UINTN Pages,
                         EFI_PHYSICAL_ADDRESS& Memory, EFI_MEMORY_TYPE MemoryType = 6) {
  return reinterpret_cast<EFI_SMM_ALLOCATE_PAGES>(Firmware.Smst()->SmmAllocatePages)(
      Type, MemoryType, Pages, &Memory);
}

EFI_STATUS FreePages(SimFirmware& Firmware, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return reinterpret_cast<FreePagesService>(Firmware.Smst()->SmmFreePages)(Memory, Pages);
}

// Whether [Start, Start + Size) lies inside one SMRAM range GetCapabilities reports.
bool InOneSmramRange(const SimFirmware& Firmware, UINT64 Start, UINT64 Size) {
  for (const EFI_SMRAM_DESCRIPTOR& Range : Firmware.SmramDescriptors()) {
    if (Start >= Range.CpuStart && Start + Size <= Range.CpuStart + Range.PhysicalSize) {
      return true;
    }
  }
  return false;
}

TEST(SmramPages, AllocatedPagesAreWholeSmramPagesAndFreedOnesCloseForGood) {
  SimFirmware Firmware;
  EFI_PHYSICAL_ADDRESS First = 0;
  ASSERT_EQ(AllocatePages(Firmware, AllocateAnyPages, 2, First), EFI_SUCCESS);
  EXPECT_EQ(First % Page, 0U);
  EXPECT_TRUE(InOneSmramRange(Firmware, First, 2 * Page));
  // The pages are filled, as pool buffers are, so code relying on zeroed memory shows.
  const auto* Bytes = std::bit_cast<const UINT8*>(First);
  EXPECT_EQ(Bytes[0], smmsim::SmramPool::AllocatedFill);
  EXPECT_EQ(Bytes[2 * Page - 1], smmsim::SmramPool::AllocatedFill);

  ASSERT_EQ(FreePages(Firmware, First, 2), EFI_SUCCESS);
  ASSERT_EQ(Firmware.ClosedSmramPages().size(), 1U);
  EXPECT_EQ(Firmware.ClosedSmramPages()[0].first, First);
  EXPECT_EQ(Firmware.ClosedSmramPages()[0].second, 2 * Page);
  EXPECT_TRUE(Firmware.Errors().empty());

  // Never handed out again, whichever way it is asked for.
  for (int Round = 0; Round < 4; ++Round) {
    EFI_PHYSICAL_ADDRESS Next = 0;
    ASSERT_EQ(AllocatePages(Firmware, AllocateAnyPages, 1, Next), EFI_SUCCESS);
    EXPECT_TRUE(Next + Page <= First || Next >= First + 2 * Page) << Round;
  }
  EFI_PHYSICAL_ADDRESS Again = First;
  EXPECT_EQ(AllocatePages(Firmware, AllocateAddress, 1, Again), EFI_NOT_FOUND);
  EXPECT_EQ(FreePages(Firmware, First, 1), EFI_NOT_FOUND);
  ASSERT_EQ(Firmware.Errors().size(), 1U);
  EXPECT_NE(Firmware.Errors()[0].find("freed already"), std::string::npos) << Firmware.Errors()[0];
}

// The pool and the pages never share a byte: pages taken, the pool filled up to exhaustion.
TEST(SmramPages, ThePoolNeverHandsOutAPageTaken) {
  SimFirmware Firmware;
  std::vector<std::pair<UINT64, UINT64>> Taken;
  for (UINTN Count : {1, 3, 2}) {
    EFI_PHYSICAL_ADDRESS Start = 0;
    ASSERT_EQ(AllocatePages(Firmware, AllocateAnyPages, Count, Start), EFI_SUCCESS);
    Taken.emplace_back(Start, Start + Count * Page);
  }
  ASSERT_EQ(FreePages(Firmware, Taken[1].first, 3), EFI_SUCCESS);
  for (;;) {
    VOID* Buffer = nullptr;
    if (Firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 200, &Buffer) != EFI_SUCCESS) {
      break;
    }
    const auto Start = reinterpret_cast<UINT64>(Buffer);
    for (const auto& [Low, High] : Taken) {
      ASSERT_TRUE(Start + 200 <= Low || Start >= High)
          << Firmware.DescribeAddress(Buffer) << " lies in pages taken";
    }
  }
  // A page is no pool buffer.
  EXPECT_EQ(Firmware.Smst()->SmmFreePool(std::bit_cast<VOID*>(Taken[0].first + 16)),
            EFI_INVALID_PARAMETER);
}

TEST(SmramPages, AnExactAddressAndAnAddressLimitAreHonoured) {
  SimFirmware Firmware;
  const EFI_SMRAM_DESCRIPTOR& Range = Firmware.SmramDescriptors().front();
  // The last page of the first range, which the pool's first-fit blocks reach last.
  EFI_PHYSICAL_ADDRESS At = Range.CpuStart + Range.PhysicalSize - Page;
  const EFI_PHYSICAL_ADDRESS Wanted = At;
  ASSERT_EQ(AllocatePages(Firmware, AllocateAddress, 1, At), EFI_SUCCESS);
  EXPECT_EQ(At, Wanted);
  EFI_PHYSICAL_ADDRESS Limit = Range.CpuStart + 5 * Page - 1;
  ASSERT_EQ(AllocatePages(Firmware, AllocateMaxAddress, 2, Limit), EFI_SUCCESS);
  EXPECT_LE(Limit + 2 * Page - 1, Range.CpuStart + 5 * Page - 1);
  EXPECT_GE(Limit, Range.CpuStart);
}

TEST(SmramPages, BadRequestsGetTheirStatusAndTakeNothing) {
  struct Case {
    const char* What;
    EFI_ALLOCATE_TYPE Type;
    EFI_MEMORY_TYPE MemoryType;
    UINTN Pages;
    INT64 Address;  // from the first range's start; -1: below all SMRAM
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"an unknown allocation type", 3, 6, 1, 0, EFI_INVALID_PARAMETER},
      {"boot-services data", AllocateAnyPages, 4, 1, 0, EFI_INVALID_PARAMETER},
      {"no pages", AllocateAnyPages, 6, 0, 0, EFI_INVALID_PARAMETER},
      {"an address inside a page", AllocateAddress, 5, 1, 0x10, EFI_INVALID_PARAMETER},
      {"an address outside SMRAM", AllocateAddress, 6, 1, -1, EFI_NOT_FOUND},
      {"a limit below SMRAM", AllocateMaxAddress, 6, 1, -1, EFI_OUT_OF_RESOURCES},
      {"more pages than SMRAM holds", AllocateAnyPages, 6, 4096, 0, EFI_OUT_OF_RESOURCES},
      {"a huge count", AllocateAnyPages, 6, ~UINTN{0}, 0, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.What);
    SimFirmware Firmware;
    const UINT64 Base = Firmware.SmramDescriptors().front().CpuStart;
    EFI_PHYSICAL_ADDRESS Memory = Each.Address < 0 ? Page : Base + Each.Address;
    EXPECT_EQ(AllocatePages(Firmware, Each.Type, Each.Pages, Memory, Each.MemoryType), Each.Status);
    EXPECT_EQ(Firmware.Pages().LivePages(), 0U);
  }
  SimFirmware Firmware;
  EXPECT_EQ(reinterpret_cast<EFI_SMM_ALLOCATE_PAGES>(Firmware.Smst()->SmmAllocatePages)(
                AllocateAnyPages, 6, 1, nullptr),
            EFI_INVALID_PARAMETER);
}

// A release is all or nothing: one page of the run that is not live frees none of it.
TEST(SmramPages, BadReleasesAreMisuseAndFreeNothing) {
  SimFirmware Firmware;
  EFI_PHYSICAL_ADDRESS Start = 0;
  ASSERT_EQ(AllocatePages(Firmware, AllocateAnyPages, 2, Start), EFI_SUCCESS);
  struct Case {
    const char* What;
    UINT64 Memory;
    UINTN Pages;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"an address inside a page", Start + 8, 1, EFI_INVALID_PARAMETER},
      {"no pages", Start, 0, EFI_INVALID_PARAMETER},
      {"one page more than allocated", Start, 3, EFI_NOT_FOUND},
      {"a page never allocated", Start - Page, 1, EFI_NOT_FOUND},
      {"a pool buffer's page", reinterpret_cast<UINT64>(Firmware.Pool().Arena()), 1, EFI_NOT_FOUND},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.What);
    EXPECT_EQ(FreePages(Firmware, Each.Memory, Each.Pages), Each.Status);
  }
  EXPECT_EQ(Firmware.Errors().size(), std::size(Cases));
  EXPECT_TRUE(Firmware.ClosedSmramPages().empty());
  EXPECT_EQ(Firmware.Pages().LivePages(), 2U);
  EXPECT_EQ(FreePages(Firmware, Start + Page, 1), EFI_SUCCESS);
  EXPECT_EQ(FreePages(Firmware, Start, 2), EFI_NOT_FOUND);
  EXPECT_TRUE(Firmware.Pages().IsLive(Start));
}

// The table the image reads through the SMST: NumberOfTableEntries entries at
// SmmConfigurationTable, in the order added.
std::vector<std::pair<EFI_GUID, VOID*>> TableOf(SimFirmware& Firmware) {
  std::vector<std::pair<EFI_GUID, VOID*>> Entries;
  const EFI_SMM_SYSTEM_TABLE2* Smst = Firmware.Smst();
  for (UINTN Index = 0; Index < Smst->NumberOfTableEntries; ++Index) {
    Entries.emplace_back(Smst->SmmConfigurationTable[Index].VendorGuid,
                         Smst->SmmConfigurationTable[Index].VendorTable);
  }
  return Entries;
}

EFI_STATUS Install(SimFirmware& Firmware, const EFI_GUID* Guid, VOID* Table) {
  return reinterpret_cast<EFI_SMM_INSTALL_CONFIGURATION_TABLE2>(
      Firmware.Smst()->SmmInstallConfigurationTable)(Firmware.Smst(), Guid, Table, 8);
}

constexpr EFI_GUID GuidA = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr EFI_GUID GuidB = {0x11, 0x12, 0x13, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST(ConfigurationTable, EntriesAreAddedReplacedAndRemoved) {
  SimConfig Config;
  Config.SmmRuntimeServicesEntry = false;
  SimFirmware Firmware(Config);
  UINT64 TableA = 1;
  UINT64 TableB = 2;
  UINT64 TableC = 3;
  EXPECT_TRUE(TableOf(Firmware).empty());
  EXPECT_EQ(Install(Firmware, &GuidA, &TableA), EFI_SUCCESS);
  EXPECT_EQ(Install(Firmware, &GuidB, &TableB), EFI_SUCCESS);
  EXPECT_EQ(Install(Firmware, &GuidA, &TableC), EFI_SUCCESS);
  std::vector<std::pair<EFI_GUID, VOID*>> Entries = TableOf(Firmware);
  ASSERT_EQ(Entries.size(), 2U);
  EXPECT_TRUE(EfiGuidEquals(Entries[0].first, GuidA));
  EXPECT_EQ(Entries[0].second, &TableC);
  EXPECT_TRUE(EfiGuidEquals(Entries[1].first, GuidB));
  EXPECT_EQ(Entries[1].second, &TableB);

  EXPECT_EQ(Install(Firmware, &GuidA, nullptr), EFI_SUCCESS);
  Entries = TableOf(Firmware);
  ASSERT_EQ(Entries.size(), 1U);
  EXPECT_TRUE(EfiGuidEquals(Entries[0].first, GuidB));
  EXPECT_EQ(Install(Firmware, &GuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Install(Firmware, nullptr, &TableA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TableOf(Firmware).size(), 1U);
}

TEST(ConfigurationTable, TheRuntimeServicesEntryComesFirstAndAFullTableRefusesMore) {
  SimFirmware Firmware;
  ASSERT_EQ(TableOf(Firmware).size(), 1U);
  EXPECT_EQ(TableOf(Firmware)[0].second, Firmware.SmmRuntimeServices());
  std::vector<EFI_GUID> Guids(smmsim::ConfigurationTableCapacity);
  UINT64 Table = 0;
  for (size_t Index = 1; Index < Guids.size(); ++Index) {
    Guids[Index] = GuidA;
    Guids[Index].Data1 = static_cast<UINT32>(Index);
    ASSERT_EQ(Install(Firmware, &Guids[Index], &Table), EFI_SUCCESS) << Index;
  }
  EFI_GUID OneMore = GuidB;
  EXPECT_EQ(Install(Firmware, &OneMore, &Table), EFI_OUT_OF_RESOURCES);
  // Replacing needs no room.
  EXPECT_EQ(Install(Firmware, &Guids[5], &OneMore), EFI_SUCCESS);
  EXPECT_EQ(TableOf(Firmware).size(), smmsim::ConfigurationTableCapacity);
}

TEST(Processors, TheSmstNamesTheCpusAndHandsOutNoLegacySaveState) {
  struct Case {
    size_t Cpus;
    size_t SmiCpu;
    UINTN NumberOfCpus;
    UINTN Executing;
  };
  // The firmware takes what a bad configuration cannot mean for the nearest it can.
  const Case Cases[] = {{1, 0, 1, 0}, {4, 2, 4, 2}, {64, 63, 64, 63}, {0, 0, 1, 0}, {3, 7, 3, 0}};
  for (const Case& Each : Cases) {
    SCOPED_TRACE(std::to_string(Each.Cpus) + " CPUs, SMI on " + std::to_string(Each.SmiCpu));
    SimConfig Config;
    Config.CpuCount = Each.Cpus;
    Config.SmiCpu = Each.SmiCpu;
    SimFirmware Firmware(Config);
    const EFI_SMM_SYSTEM_TABLE2* Smst = Firmware.Smst();
    EXPECT_EQ(Smst->NumberOfCpus, Each.NumberOfCpus);
    EXPECT_EQ(Smst->CurrentlyExecutingCpu, Each.Executing);
    EXPECT_EQ(Firmware.Cpu().Index(), Each.Executing);
    ASSERT_NE(Smst->CpuSaveStateSize, nullptr);
    ASSERT_NE(Smst->CpuSaveState, nullptr);
    for (UINTN Cpu = 0; Cpu < Smst->NumberOfCpus; ++Cpu) {
      EXPECT_EQ(Smst->CpuSaveStateSize[Cpu], 0U);
      EXPECT_EQ(Smst->CpuSaveState[Cpu], nullptr);
    }
  }
}

// Only the bootstrap processor carries the BSP flag of IA32_APIC_BASE (bit 8).
TEST(Processors, EachCpuHasItsOwnRegisters) {
  SimConfig Config;
  Config.CpuCount = 3;
  SimFirmware Firmware(Config);
  EXPECT_EQ(Firmware.CpuAt(0).Msr(0x1B), 0xFEE00900U);
  EXPECT_EQ(Firmware.CpuAt(2).Msr(0x1B), 0xFEE00800U);
  ASSERT_TRUE(Firmware.CpuAt(1).SetMsr(0x1B, 0));
  EXPECT_EQ(Firmware.CpuAt(2).Msr(0x1B), 0xFEE00800U);
}

// A root handler of the image, as an engine calls it: the caller below calls every routine in
// this process, the handler with its four arguments and a procedure with its one, and keeps
// the options each call had.
std::function<void()> HandlerBody;
std::vector<std::pair<const void*, ImageCallOptions>> Calls;
const void* ProcedureBreaking = nullptr;
const void* ProcedureTimingOut = nullptr;

EFI_STATUS EFIAPI BodyHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  HandlerBody();
  return EFI_SUCCESS;
}

HandlerRun RunInHandler(SimFirmware& Firmware, std::function<void()> Body) {
  HandlerBody = std::move(Body);
  Calls.clear();
  Firmware.SetImageCaller(
      [](const void* Routine, std::array<uint64_t, 4> Arguments, const ImageCallOptions& Options) {
        Calls.emplace_back(Routine, Options);
        ImageCallOutcome Outcome;
        if (Routine == reinterpret_cast<const void*>(BodyHandler)) {
          Outcome.Result = BodyHandler(nullptr, nullptr, nullptr, nullptr);
        } else {
          reinterpret_cast<EFI_AP_PROCEDURE>(const_cast<void*>(Routine))(
              std::bit_cast<VOID*>(Arguments[0]));
          if (Routine == ProcedureTimingOut) {
            Outcome.Stopped = true;
            Outcome.TimedOut = true;
            Outcome.StoppedAt = 0x4242;
          }
          if (Routine == ProcedureBreaking) {
            smmsim::Violation Found;
            Found.Rule = smmsim::IsolationRule::Data;
            Found.Address = 0x1234;
            Outcome.Violations.push_back(Found);
          }
        }
        return Outcome;
      });
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmiHandlerRegister(BodyHandler, nullptr, &Handle), EFI_SUCCESS);
  smmsim::SmiRecord Smi = Firmware.RaiseRootSmi();
  EXPECT_EQ(Smi.Runs.size(), 1U);
  EXPECT_EQ(Firmware.Smst()->SmiHandlerUnRegister(Handle), EFI_SUCCESS);
  return Smi.Runs.empty() ? HandlerRun{} : Smi.Runs[0];
}

EFI_STATUS StartupThisAp(SimFirmware& Firmware, EFI_AP_PROCEDURE Procedure, UINTN Cpu,
                         VOID* Argument) {
  return reinterpret_cast<EFI_SMM_STARTUP_THIS_AP>(Firmware.Smst()->SmmStartupThisAp)(
      Procedure, Cpu, Argument);
}

// What a procedure saw of the processor it ran on.
struct ProcedureSaw {
  size_t Executing = 99;
  UINTN SmstCpu = 99;
  EFI_STATUS Nested = EFI_SUCCESS;
  UINTN NestedCpu = 0;
};

void EFIAPI RecordsItsCpu(VOID* Argument) {
  auto* Saw = static_cast<ProcedureSaw*>(Argument);
  SimFirmware& Firmware = SimFirmware::Active();
  Saw->Executing = Firmware.Cpu().Index();
  Saw->SmstCpu = Firmware.Smst()->CurrentlyExecutingCpu;
  Firmware.Cpu().Record(smmsim::ProcessorEvent{smmsim::ProcessorEventKind::WriteBackInvalidate});
}

// Starts RecordsItsCpu on another CPU from a procedure: a CPU running code is busy.
void EFIAPI StartsAnother(VOID* Argument) {
  auto* Saw = static_cast<ProcedureSaw*>(Argument);
  ProcedureSaw Inner;
  Saw->Nested = StartupThisAp(SimFirmware::Active(), RecordsItsCpu, Saw->NestedCpu, &Inner);
  Saw->Executing = SimFirmware::Active().Cpu().Index();
}

TEST(StartupThisAp, RunsTheProcedureAsThatCpuUnderTheHandlerRules) {
  SimConfig Config;
  Config.CpuCount = 4;
  Config.SmiCpu = 1;
  SimFirmware Firmware(Config);
  ProcedureSaw Saw;
  EFI_STATUS Status = EFI_LOAD_ERROR;
  const HandlerRun Run = RunInHandler(Firmware, [&] {
    Firmware.Cpu().Record(smmsim::ProcessorEvent{smmsim::ProcessorEventKind::ClearInterruptFlag});
    Status = StartupThisAp(Firmware, RecordsItsCpu, 3, &Saw);
    Firmware.Cpu().Record(smmsim::ProcessorEvent{smmsim::ProcessorEventKind::SetInterruptFlag});
  });
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Saw.Executing, 3U);
  EXPECT_EQ(Saw.SmstCpu, 1U) << "the SMST names the CPU running the SMM core";
  EXPECT_EQ(Firmware.Cpu().Index(), 1U);
  ASSERT_EQ(Calls.size(), 2U);
  EXPECT_EQ(Calls[1].first, reinterpret_cast<const void*>(RecordsItsCpu));
  EXPECT_TRUE(Calls[1].second.Isolated);
  EXPECT_EQ(Calls[1].second.StackLimit, Config.HandlerStackLimit);
  // The procedure's instruction, on CPU 3, between the handler's two on CPU 1.
  ASSERT_EQ(Run.ProcessorEvents.size(), 3U);
  EXPECT_EQ(smmsim::FormatProcessorEvent(Run.ProcessorEvents[0]), "cli");
  EXPECT_EQ(smmsim::FormatProcessorEvent(Run.ProcessorEvents[1]), "wbinvd on CPU 3");
  EXPECT_EQ(smmsim::FormatProcessorEvent(Run.ProcessorEvents[2]), "sti");
  EXPECT_EQ(Run.Tally.ProcessorEvents, 3U);
  ASSERT_EQ(Run.Calls.size(), 1U);
  EXPECT_EQ(Run.Calls[0].Service, FirmwareService::SmmStartupThisAp);
  EXPECT_EQ(smmsim::FormatCall(Run.Calls[0]).substr(0, 17), "SmmStartupThisAp(");
}

TEST(StartupThisAp, RefusesTheCallingAMissingAndABusyCpu) {
  struct Case {
    const char* What;
    bool Null;
    UINTN Cpu;
    UINTN NestedCpu;  // for StartsAnother on CPU 2
    EFI_STATUS Status;
    EFI_STATUS Nested;
  };
  const Case Cases[] = {
      {"the calling CPU", false, 0, 0, EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {"a CPU past the last", false, 4, 0, EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {"a huge CPU number", false, ~UINTN{0}, 0, EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {"no procedure", true, 1, 0, EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {"from CPU 2, the waiting CPU 0", false, 2, 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"from CPU 2, itself", false, 2, 2, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"from CPU 2, the idle CPU 3", false, 2, 3, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.What);
    SimConfig Config;
    Config.CpuCount = 4;
    SimFirmware Firmware(Config);
    ProcedureSaw Saw;
    Saw.NestedCpu = Each.NestedCpu;
    EFI_STATUS Status = EFI_LOAD_ERROR;
    RunInHandler(Firmware, [&] {
      Status = StartupThisAp(Firmware, Each.Null ? nullptr : StartsAnother, Each.Cpu, &Saw);
    });
    EXPECT_EQ(Status, Each.Status);
    EXPECT_EQ(Saw.Nested, Each.Nested);
    EXPECT_EQ(Firmware.Cpu().Index(), 0U);
  }
}

// Outside an SMI the other processors run the OS: an entry cannot start one.
TEST(StartupThisAp, NeedsAnSmi) {
  SimConfig Config;
  Config.CpuCount = 2;
  SimFirmware Firmware(Config);
  ProcedureSaw Saw;
  EXPECT_EQ(StartupThisAp(Firmware, RecordsItsCpu, 1, &Saw), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Saw.Executing, 99U);
}

TEST(StartupThisAp, WhatTheProcedureBrokeIsTheHandlers) {
  SimConfig Config;
  Config.CpuCount = 2;
  SimFirmware Firmware(Config);
  ProcedureSaw Saw;
  ProcedureBreaking = reinterpret_cast<const void*>(RecordsItsCpu);
  const HandlerRun Run =
      RunInHandler(Firmware, [&] { StartupThisAp(Firmware, RecordsItsCpu, 1, &Saw); });
  ProcedureBreaking = nullptr;
  ASSERT_EQ(Run.Call.Violations.size(), 1U);
  EXPECT_EQ(Run.Call.Violations[0].Address, 0x1234U);
}

// The watchdog stopping a procedure stops the handler that waited for it, there.
TEST(StartupThisAp, AProcedureTheWatchdogStoppedStopsTheHandlerWhereItWas) {
  SimConfig Config;
  Config.CpuCount = 2;
  SimFirmware Firmware(Config);
  ProcedureSaw Saw;
  ProcedureTimingOut = reinterpret_cast<const void*>(RecordsItsCpu);
  const HandlerRun Run =
      RunInHandler(Firmware, [&] { StartupThisAp(Firmware, RecordsItsCpu, 1, &Saw); });
  ProcedureTimingOut = nullptr;
  EXPECT_TRUE(Run.Call.TimedOut);
  EXPECT_EQ(Run.Call.StoppedAt, 0x4242U);
  // The next handler run starts afresh.
  EXPECT_FALSE(RunInHandler(Firmware, [] {}).Call.TimedOut);
}

// A port access through the SMST: recorded as the trap records one, each element at the next
// port, and under the rules checked against the allowed ports.
TEST(CpuIo, PortAccessesAreRecordedAndCheckedAsTheImagesOwn) {
  struct Case {
    const char* What;
    EFI_SMM_IO_WIDTH Width;
    std::array<UINT8, 4> Bytes;  // the buffer's first bytes; the rest hold 0x06
    UINT64 Port;
    UINTN Count;
    std::vector<std::pair<uint16_t, uint32_t>> Recorded;  // port, value
    bool Write;
    bool Breaks;
  };
  const Case Cases[] = {
      {"a progress code", SMM_IO_UINT16, {0xBF, 0xB2}, 0x80, 1, {{0x80, 0xB2BF}}, true, false},
      {"a reset", SMM_IO_UINT8, {0x06}, 0xCF9, 1, {{0xCF9, 0x06}}, true, true},
      {"port 0x80 at the wrong width", SMM_IO_UINT8, {0xBF}, 0x80, 1, {{0x80, 0xBF}}, true, true},
      {"three ports",
       SMM_IO_UINT8,
       {1, 2, 3},
       0x70,
       3,
       {{0x70, 1}, {0x71, 2}, {0x72, 3}},
       true,
       true},
      {"a read", SMM_IO_UINT32, {}, 0xCFC, 1, {{0xCFC, 0xFFFFFFFF}}, false, true},
      {"no elements", SMM_IO_UINT8, {}, 0x70, 0, {}, true, false},
  };
  for (const bool Isolation : {true, false}) {
    for (const Case& Each : Cases) {
      SCOPED_TRACE(std::string(Each.What) + (Isolation ? "" : ", rules off"));
      SimConfig Config;
      Config.Isolation = Isolation;
      SimFirmware Firmware(Config);
      UINT8 Buffer[8] = {0, 0, 0, 0, 6, 6, 6, 6};
      std::memcpy(Buffer, Each.Bytes.data(), Each.Bytes.size());
      EFI_STATUS Status = EFI_LOAD_ERROR;
      const HandlerRun Run = RunInHandler(Firmware, [&] {
        EFI_SMM_CPU_IO2_PROTOCOL& Io = Firmware.Smst()->SmmIo;
        Status =
            (Each.Write ? Io.Io.Write : Io.Io.Read)(&Io, Each.Width, Each.Port, Each.Count, Buffer);
      });
      EXPECT_EQ(Status, EFI_SUCCESS);
      ASSERT_EQ(Run.PortWrites.size(), Each.Recorded.size());
      for (size_t Index = 0; Index < Each.Recorded.size(); ++Index) {
        EXPECT_EQ(Run.PortWrites[Index].Port, Each.Recorded[Index].first);
        EXPECT_EQ(Run.PortWrites[Index].Value, Each.Recorded[Index].second);
        EXPECT_EQ(Run.PortWrites[Index].IsRead, !Each.Write);
        EXPECT_EQ(Run.PortWrites[Index].Width, 8U << Each.Width);
      }
      if (!Each.Write) {
        EXPECT_EQ(Buffer[0], 0xFF);
        EXPECT_EQ(Buffer[3], 0xFF);
        EXPECT_EQ(Buffer[4], 0x06) << "read past Count elements";
      }
      // One break a call, at its first refused access.
      const bool Breaks = Isolation && Each.Breaks;
      ASSERT_EQ(Run.Call.Violations.size(), Breaks ? 1U : 0U);
      if (Breaks) {
        EXPECT_EQ(Run.Call.Violations[0].Rule, smmsim::IsolationRule::Port);
        EXPECT_EQ(Run.Call.Violations[0].Address, Each.Recorded[0].first);
        EXPECT_EQ(Run.Call.Violations[0].Kind,
                  Each.Write ? smmsim::ViolationKind::PortWrite : smmsim::ViolationKind::PortRead);
      }
    }
  }
}

TEST(CpuIo, BadRequestsAreRefusedBeforeAnyAccess) {
  struct Case {
    const char* What;
    UINT64 Address;  // a port, or for memory the pool buffer below
    UINTN Count;
    EFI_STATUS Status;
    EFI_SMM_IO_WIDTH Width;
    bool Port;
    bool NullBuffer;
  };
  const Case Cases[] = {
      {"an unknown width", 0x80, 1, EFI_INVALID_PARAMETER, 4, true, false},
      {"an 8-byte port access", 0x80, 1, EFI_INVALID_PARAMETER, SMM_IO_UINT64, true, false},
      {"no buffer", 0x80, 1, EFI_INVALID_PARAMETER, SMM_IO_UINT8, true, true},
      {"past the last port", 0xFFFF, 1, EFI_UNSUPPORTED, SMM_IO_UINT16, true, false},
      {"a port past 64 Ki", 0x10000, 1, EFI_UNSUPPORTED, SMM_IO_UINT8, true, false},
      {"a huge count", 0x80, ~UINTN{0} / 2, EFI_INVALID_PARAMETER, SMM_IO_UINT32, true, false},
      {"memory of an unknown width", 0, 1, EFI_INVALID_PARAMETER, 7, false, false},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.What);
    SimFirmware Firmware;
    UINT64 Buffer = 0;
    VOID* Target = nullptr;
    ASSERT_EQ(Firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Target), EFI_SUCCESS);
    EFI_SMM_CPU_IO2_PROTOCOL& Io = Firmware.Smst()->SmmIo;
    const size_t Before = smmsim::PortWriteCount();
    const UINT64 Address = Each.Port ? Each.Address : reinterpret_cast<UINT64>(Target);
    EXPECT_EQ((Each.Port ? Io.Io.Write : Io.Mem.Write)(&Io, Each.Width, Address, Each.Count,
                                                       Each.NullBuffer ? nullptr : &Buffer),
              Each.Status);
    EXPECT_EQ(smmsim::PortWriteCount(), Before);
  }
}

TEST(CpuIo, MemoryAccessesCopyCountElementsAndRefuseMemoryOutOfReach) {
  SimFirmware Firmware;
  VOID* Target = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &Target), EFI_SUCCESS);
  std::memset(Target, 0, 16);
  EFI_SMM_CPU_IO2_PROTOCOL& Io = Firmware.Smst()->SmmIo;
  const UINT16 Values[4] = {0x1111, 0x2222, 0x3333, 0x4444};
  const auto Address = reinterpret_cast<UINT64>(Target);
  ASSERT_EQ(Io.Mem.Write(&Io, SMM_IO_UINT16, Address + 2, 3, const_cast<UINT16*>(Values)),
            EFI_SUCCESS);
  const UINT8 Expected[10] = {0, 0, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0, 0};
  EXPECT_EQ(std::memcmp(Target, Expected, sizeof(Expected)), 0);
  UINT32 Read[2] = {};
  ASSERT_EQ(Io.Mem.Read(&Io, SMM_IO_UINT32, Address + 4, 1, Read), EFI_SUCCESS);
  EXPECT_EQ(Read[0], 0x33332222U);
  EXPECT_EQ(Read[1], 0U);

  // OS memory is the handler's to touch, each access noted as an engine notes the image's.
  ASSERT_NE(Firmware.Os().Base(), nullptr) << Firmware.OsMemoryError();
  const auto Os = reinterpret_cast<UINT64>(Firmware.Os().Base());
  UINT64 Value = 0x0123456789ABCDEF;
  EFI_STATUS Status = EFI_LOAD_ERROR;
  const HandlerRun Run = RunInHandler(
      Firmware, [&] { Status = Io.Mem.Write(&Io, SMM_IO_UINT64, Os + 0x40, 1, &Value); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(Run.OsAccesses.size(), 1U);
  EXPECT_EQ(Run.OsAccesses[0].Address, Os + 0x40);
  EXPECT_EQ(Run.OsAccesses[0].Size, 8U);
  EXPECT_TRUE(Run.OsAccesses[0].Write);
  UINT64 Stored = 0;
  std::memcpy(&Stored, std::bit_cast<const void*>(Os + 0x40), sizeof(Stored));
  EXPECT_EQ(Stored, Value);
}

}  // namespace

// What the driver's entry must register, and the cases of firmware trouble it must survive.
// Shared by the host-build driver tests and the image tests, so both builds meet one table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/model/SimFirmware.h"

namespace drivertest {

using smmsim::SimDispatcher;
using smmsim::SimFaults;
using smmsim::SimProtocol;
using smmsim::SmiKind;

// One registration the entry makes, with the context it passes.
enum class Expect : uint8_t { SwSmi, Auxiliary, S3Entry, S4Entry, Root };

struct DriverHandlers {
  EFI_SMM_HANDLER_ENTRY_POINT2 SwSmi;
  EFI_SMM_HANDLER_ENTRY_POINT2 Auxiliary;
  EFI_SMM_HANDLER_ENTRY_POINT2 Null;
};

// How the constructor fared with the SMRAM map: the GetCapabilities calls it made (the size
// query, then the fill, skipped without a buffer) and the ranges the driver holds after the
// entry (none once a failed entry released them).
struct SmramMapExpectation {
  size_t CapabilityCalls;
  UINTN Ranges;
};

struct RegistrationCase {
  const char* Name;
  SimFaults Faults;
  EFI_STATUS EntryStatus;
  std::vector<Expect> Registered;  // in order
  bool DescriptorsReleased;
  // Registrations a failed entry took back: an image the SMM core discards must leave no
  // handler behind that it could take back.
  std::vector<Expect> Unregistered = {};
  SmramMapExpectation SmramMap = {2, 2};
};

// Printed by name: gtest would otherwise dump the bytes, pointers included, into test names.
inline void PrintTo(const RegistrationCase& Case, std::ostream* Out) { *Out << Case.Name; }

inline const std::vector<Expect> AllRegistrations = {
    Expect::SwSmi, Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry, Expect::Root};

inline std::vector<RegistrationCase> RegistrationCases() {
  return {
      {"all protocols present", SimFaults(), EFI_SUCCESS, AllRegistrations, false},
      {"sleep-state dispatcher absent",
       SimFaults().MakeAbsent(SimProtocol::SxDispatch),
       EFI_SUCCESS,
       {Expect::SwSmi, Expect::Root},
       false},
      {"software dispatcher absent",
       SimFaults().MakeAbsent(SimProtocol::SwDispatch),
       EFI_SUCCESS,
       {Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry, Expect::Root},
       false},
      {"second dispatcher absent",
       SimFaults().MakeAbsent(SimProtocol::AuxiliaryDispatch),
       EFI_SUCCESS,
       {Expect::SwSmi, Expect::S3Entry, Expect::S4Entry, Expect::Root},
       false},
      {"SMM Access2 absent",
       SimFaults().MakeAbsent(SimProtocol::SmmAccess2),
       EFI_SUCCESS,
       AllRegistrations,
       false,
       {},
       {0, 0}},
      {"SMM Access2 located as a null interface",
       SimFaults().LocateAsNull(SimProtocol::SmmAccess2),
       EFI_SUCCESS,
       AllRegistrations,
       false,
       {},
       {0, 0}},
      // Without the SMST nothing can be registered, and nothing was allocated to release.
      {"SMM Base2 absent",
       SimFaults().MakeAbsent(SimProtocol::SmmBase2),
       EFI_NOT_FOUND,
       {},
       false,
       {},
       {1, 0}},
      {"SMM Base2 located as a null interface",
       SimFaults().LocateAsNull(SimProtocol::SmmBase2),
       EFI_NOT_FOUND,
       {},
       false,
       {},
       {1, 0}},
      // A located interface that is null counts as absent.
      {"software dispatcher located as a null interface",
       SimFaults().LocateAsNull(SimProtocol::SwDispatch),
       EFI_SUCCESS,
       {Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry, Expect::Root},
       false},
      {"sleep-state dispatcher located as a null interface",
       SimFaults().LocateAsNull(SimProtocol::SxDispatch),
       EFI_SUCCESS,
       {Expect::SwSmi, Expect::Root},
       false},
      {"second dispatcher located as a null interface",
       SimFaults().LocateAsNull(SimProtocol::AuxiliaryDispatch),
       EFI_SUCCESS,
       {Expect::SwSmi, Expect::S3Entry, Expect::S4Entry, Expect::Root},
       false},
      // A warning is no error: each protocol is used as usual.
      {"every lookup returns a warning",
       SimFaults()
           .LocateWithStatus(SimProtocol::SmmBase2, 5)
           .LocateWithStatus(SimProtocol::SmmAccess2, 5)
           .LocateWithStatus(SimProtocol::SwDispatch, 5)
           .LocateWithStatus(SimProtocol::SxDispatch, 5)
           .LocateWithStatus(SimProtocol::AuxiliaryDispatch, 5),
       EFI_SUCCESS, AllRegistrations, false},
      // Registration results are not examined: the entry still succeeds.
      {"software registration fails",
       SimFaults().FailRegister(SimDispatcher::Software, EFI_OUT_OF_RESOURCES),
       EFI_SUCCESS,
       {Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry, Expect::Root},
       false},
      {"sleep-state registration fails",
       SimFaults().FailRegister(SimDispatcher::SleepState, EFI_DEVICE_ERROR),
       EFI_SUCCESS,
       {Expect::SwSmi, Expect::Auxiliary, Expect::Root},
       false},
      {"second dispatcher registration fails",
       SimFaults().FailRegister(SimDispatcher::Auxiliary, EFI_ACCESS_DENIED),
       EFI_SUCCESS,
       {Expect::SwSmi, Expect::S3Entry, Expect::S4Entry, Expect::Root},
       false},
      {"SmiHandlerRegister fails with EFI_OUT_OF_RESOURCES",
       SimFaults().RootRegisterReturns(EFI_OUT_OF_RESOURCES),
       EFI_OUT_OF_RESOURCES,
       {Expect::SwSmi, Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry},
       true,
       {Expect::SwSmi, Expect::S3Entry, Expect::S4Entry},
       {2, 0}},
      {"SmiHandlerRegister fails with EFI_ACCESS_DENIED",
       SimFaults().RootRegisterReturns(EFI_ACCESS_DENIED),
       EFI_ACCESS_DENIED,
       {Expect::SwSmi, Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry},
       true,
       {Expect::SwSmi, Expect::S3Entry, Expect::S4Entry},
       {2, 0}},
      // A warning is not an error: it becomes the image's result and nothing is released.
      {"SmiHandlerRegister returns a warning", SimFaults().RootRegisterReturns(1), 1,
       AllRegistrations, false},
      // No buffer for the map: the fill is never asked for and no range is known.
      {"SMM pool exhausted from the start",
       SimFaults().LimitPool(0),
       EFI_SUCCESS,
       AllRegistrations,
       false,
       {},
       {1, 0}},
      // The root handler cannot be registered: the entry fails, as when registering fails.
      {"SmiHandlerRegister missing",
       SimFaults().WithoutSmiHandlerRegister(),
       EFI_NOT_FOUND,
       {Expect::SwSmi, Expect::Auxiliary, Expect::S3Entry, Expect::S4Entry},
       true,
       {Expect::SwSmi, Expect::S3Entry, Expect::S4Entry},
       {2, 0}},
  };
}

inline std::string ExpectName(Expect Kind) {
  switch (Kind) {
    case Expect::SwSmi:
      return "software SMI 0xBF";
    case Expect::Auxiliary:
      return "second dispatcher";
    case Expect::S3Entry:
      return "S3 entry";
    case Expect::S4Entry:
      return "S4 entry";
    case Expect::Root:
      return "root";
  }
  return "?";
}

// Each registration has the dispatcher, handler and context of the matching expectation.
inline void ExpectRegistrations(const smmsim::SimFirmware& Firmware,
                                const std::vector<Expect>& Expected,
                                const DriverHandlers& Handlers) {
  const std::vector<smmsim::HandlerRegistration>& Got = Firmware.Registrations();
  ASSERT_EQ(Got.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    const smmsim::HandlerRegistration& Registration = Got[Index];
    SCOPED_TRACE("registration " + std::to_string(Index) + ": " + ExpectName(Expected[Index]));
    switch (Expected[Index]) {
      case Expect::SwSmi:
        EXPECT_EQ(Registration.Kind, SmiKind::Software);
        EXPECT_EQ(Registration.Handler, Handlers.SwSmi);
        EXPECT_EQ(Registration.Software.SwSmiInputValue, 0xBFU);
        break;
      case Expect::Auxiliary: {
        EXPECT_EQ(Registration.Kind, SmiKind::Auxiliary);
        EXPECT_EQ(Registration.Handler, Handlers.Auxiliary);
        const std::vector<UINT8> Bytes(std::begin(Registration.Auxiliary.Bytes),
                                       std::end(Registration.Auxiliary.Bytes));
        // {5, 0, 48} as 32, 32 and 8 bits, then zeros up to the 12 bytes a dispatcher copies.
        EXPECT_EQ(Bytes, (std::vector<UINT8>{5, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0}));
        break;
      }
      case Expect::S3Entry:
      case Expect::S4Entry:
        EXPECT_EQ(Registration.Kind, SmiKind::SleepState);
        EXPECT_EQ(Registration.Handler, Handlers.Null);
        EXPECT_EQ(Registration.SleepState.Type, Expected[Index] == Expect::S3Entry ? SxS3 : SxS4);
        EXPECT_EQ(Registration.SleepState.Phase, SxEntry);
        break;
      case Expect::Root:
        EXPECT_EQ(Registration.Kind, SmiKind::Root);
        EXPECT_EQ(Registration.Handler, Handlers.Null);
        EXPECT_FALSE(Registration.HandlerType.has_value());
        break;
    }
  }
}

// Which registrations are still in force: each one the entry took back went through its
// dispatcher's UnRegister exactly once (the firmware counts a second time as misuse).
inline void ExpectTakenBack(const smmsim::SimFirmware& Firmware,
                            const std::vector<Expect>& Registered,
                            const std::vector<Expect>& Unregistered) {
  const std::vector<smmsim::HandlerRegistration>& Got = Firmware.Registrations();
  ASSERT_EQ(Got.size(), Registered.size());
  for (size_t Index = 0; Index < Registered.size(); ++Index) {
    SCOPED_TRACE("registration " + std::to_string(Index) + ": " + ExpectName(Registered[Index]));
    const bool TakenBack = std::find(Unregistered.begin(), Unregistered.end(), Registered[Index]) !=
                           Unregistered.end();
    EXPECT_EQ(Got[Index].Unregistered, TakenBack);
  }
  size_t Calls = 0;
  for (const smmsim::FirmwareCall& Call : Firmware.Log().Calls()) {
    if (Call.Service == smmsim::FirmwareService::SwDispatchUnRegister ||
        Call.Service == smmsim::FirmwareService::SxDispatchUnRegister) {
      EXPECT_EQ(Call.Status, EFI_SUCCESS) << smmsim::FormatCall(Call);
      ++Calls;
    }
  }
  EXPECT_EQ(Calls, Unregistered.size());
}

// RangeCount: the driver's SMRAM range count after the entry.
inline void ExpectSmramMap(const smmsim::SimFirmware& Firmware, UINTN RangeCount,
                           const SmramMapExpectation& Expected) {
  EXPECT_EQ(Firmware.Log().CallsTo(smmsim::FirmwareService::GetCapabilities).size(),
            Expected.CapabilityCalls);
  EXPECT_EQ(RangeCount, Expected.Ranges);
}

// The descriptor buffer is the constructor's one SMM allocation; when released, it went back
// through SmmFreePool with the address the pool gave.
inline void ExpectDescriptorBuffer(const smmsim::SimFirmware& Firmware, bool Released) {
  const std::vector<smmsim::FirmwareCall> Allocations =
      Firmware.Log().CallsTo(smmsim::FirmwareService::SmmAllocatePool);
  const std::vector<smmsim::FirmwareCall> Frees =
      Firmware.Log().CallsTo(smmsim::FirmwareService::SmmFreePool);
  if (!Released) {
    EXPECT_TRUE(Frees.empty());
    return;
  }
  ASSERT_EQ(Allocations.size(), 1U);
  EXPECT_EQ(Allocations[0].Size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  ASSERT_EQ(Frees.size(), 1U);
  EXPECT_EQ(Frees[0].Buffer, Allocations[0].Buffer);
  EXPECT_EQ(Frees[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Firmware.Pool().LiveAllocations(), 0U);
  EXPECT_TRUE(Firmware.Log().CallsTo(smmsim::FirmwareService::FreePool).empty());
}

// One firmware call of the entry: the service and, for a protocol lookup, the GUID it asks
// for in registry form, written out here rather than taken from the driver's definitions.
struct ExpectedCall {
  smmsim::FirmwareService Service;
  const char* Protocol = nullptr;
};

inline constexpr const char* SmmBase2Guid = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";
inline constexpr const char* SmmAccess2Guid = "C2702B74-800C-4131-8746-8FB5B89CE4AC";
inline constexpr const char* SwDispatch2Guid = "18A3C6DC-5EEA-48C8-A1C1-B53389F98999";
inline constexpr const char* SxDispatch2Guid = "456D2859-A84B-4E47-A2EE-3276D886997D";
inline constexpr const char* AuxiliaryDispatchGuid = "87E2A6CF-91FB-4581-90A9-6F505DDC1CB2";

struct CallSequenceCase {
  const char* Name;
  SimFaults Faults;
  std::vector<ExpectedCall> Calls;
};

inline std::vector<CallSequenceCase> CallSequenceCases() {
  using smmsim::FirmwareService;
  // The constructor's calls, then the software registration and the sleep-state lookup.
  const std::vector<ExpectedCall> UpToSleepState = {
      {FirmwareService::LocateProtocol, SmmBase2Guid},
      {FirmwareService::GetSmstLocation},
      {FirmwareService::LocateProtocol, SmmAccess2Guid},
      {FirmwareService::GetCapabilities},
      {FirmwareService::SmmAllocatePool},
      {FirmwareService::GetCapabilities},
      {FirmwareService::SmmLocateProtocol, SwDispatch2Guid},
      {FirmwareService::SwDispatchRegister},
      {FirmwareService::SmmLocateProtocol, SxDispatch2Guid},
  };
  const auto Then = [&UpToSleepState](std::vector<ExpectedCall> Rest) {
    Rest.insert(Rest.begin(), UpToSleepState.begin(), UpToSleepState.end());
    return Rest;
  };
  return {
      {"every protocol present", SimFaults(),
       Then({{FirmwareService::SmmLocateProtocol, AuxiliaryDispatchGuid},
             {FirmwareService::AuxiliaryDispatchRegister},
             {FirmwareService::SxDispatchRegister},
             {FirmwareService::SxDispatchRegister},
             {FirmwareService::SmiHandlerRegister}})},
      // Without the sleep-state dispatcher the second dispatcher is not even looked up.
      {"sleep-state dispatcher absent", SimFaults().MakeAbsent(SimProtocol::SxDispatch),
       Then({{FirmwareService::SmiHandlerRegister}})},
  };
}

// The firmware calls of the entry, in order, with the GUID of every lookup.
inline void ExpectEntryCallSequence(const smmsim::SimFirmware& Firmware,
                                    const std::vector<ExpectedCall>& Expected) {
  std::vector<std::string> Got;
  for (const smmsim::FirmwareCall& Call : Firmware.Log().Calls()) {
    Got.push_back(smmsim::FormatCall(Call));
  }
  ASSERT_EQ(Got.size(), Expected.size()) << ::testing::PrintToString(Got);
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    const smmsim::FirmwareCall& Call = Firmware.Log().Calls()[Index];
    EXPECT_EQ(Call.Service, Expected[Index].Service) << Got[Index];
    if (Expected[Index].Protocol == nullptr) {
      EXPECT_FALSE(Call.Protocol.has_value()) << Got[Index];
    } else {
      ASSERT_TRUE(Call.Protocol.has_value()) << Got[Index];
      EXPECT_EQ(smmsim::GuidText(*Call.Protocol), Expected[Index].Protocol) << Got[Index];
    }
  }
}

struct Write {
  UINT16 Port;
  UINT8 Width;
  UINT32 Value;
  bool operator==(const Write&) const = default;
};

inline std::vector<Write> Writes(const std::vector<smmsim::PortWrite>& Recorded) {
  std::vector<Write> Result;
  for (const smmsim::PortWrite& One : Recorded) {
    Result.push_back({One.Port, One.Width, One.Value});
  }
  return Result;
}

inline std::ostream& operator<<(std::ostream& Out, const Write& One) {
  return Out << "out 0x" << std::hex << One.Port << " <- 0x" << One.Value << std::dec << " ("
             << int{One.Width} << "-bit)";
}

inline const Write SwSmiWrite = {0x80, 16, 0xB2BF};
inline const Write AuxiliaryWrite = {0x80, 16, 0xE291};

// SMIs raised after a complete entry: how many handlers run and what they write.
struct DispatchCase {
  const char* Name;
  std::function<smmsim::SmiRecord(smmsim::SimFirmware&)> Raise;
  size_t Runs;
  std::vector<Write> Written;
};

inline std::vector<DispatchCase> DispatchCases() {
  using smmsim::SimFirmware;
  return {
      {"software SMI 0xBF",
       [](SimFirmware& F) { return F.RaiseSoftwareSmi(0xBF); },
       1,
       {SwSmiWrite}},
      {"software SMI 0x42", [](SimFirmware& F) { return F.RaiseSoftwareSmi(0x42); }, 0, {}},
      {"software SMI 0x00", [](SimFirmware& F) { return F.RaiseSoftwareSmi(0x00); }, 0, {}},
      {"second dispatcher event",
       [](SimFirmware& F) { return F.RaiseAuxiliaryEvent(); },
       1,
       {AuxiliaryWrite, AuxiliaryWrite}},
      {"S3 entry", [](SimFirmware& F) { return F.RaiseSleepState(SxS3, SxEntry); }, 1, {}},
      {"S4 entry", [](SimFirmware& F) { return F.RaiseSleepState(SxS4, SxEntry); }, 1, {}},
      {"S3 exit", [](SimFirmware& F) { return F.RaiseSleepState(SxS3, SxExit); }, 0, {}},
      {"S5 entry", [](SimFirmware& F) { return F.RaiseSleepState(5, SxEntry); }, 0, {}},
      {"root SMI", [](SimFirmware& F) { return F.RaiseRootSmi(); }, 1, {}},
  };
}

// Raises every case in turn on one loaded driver, and twice, so a handler that works only
// once shows up.
inline void ExpectDispatches(smmsim::SimFirmware& Firmware) {
  for (int Round = 0; Round < 2; ++Round) {
    for (const DispatchCase& Case : DispatchCases()) {
      SCOPED_TRACE(std::string(Case.Name) + ", round " + std::to_string(Round + 1));
      const smmsim::SmiRecord Smi = Case.Raise(Firmware);
      ASSERT_EQ(Smi.Runs.size(), Case.Runs);
      std::vector<Write> Written;
      for (const smmsim::HandlerRun& Run : Smi.Runs) {
        EXPECT_EQ(Run.Status, EFI_SUCCESS);
        EXPECT_TRUE(Run.Calls.empty());
        const std::vector<Write> FromRun = Writes(Run.PortWrites);
        Written.insert(Written.end(), FromRun.begin(), FromRun.end());
      }
      EXPECT_EQ(Written, Case.Written);
    }
  }
}

// The software-SMI handler called directly with the third argument the dispatcher would
// pass: only a context whose command byte (offset 8) is 0xBF gives the write.
struct SwContextCase {
  const char* Name;
  bool HasContext;
  EFI_SMM_SW_CONTEXT Context;
  std::vector<Write> Written;
  UINTN Offset = 0;  // where the context starts in an aligned buffer: 1 for an odd address
};

inline std::vector<SwContextCase> SwContextCases() {
  return {
      {"null third argument", false, {}, {}},
      {"command byte 0xBF", true, {0, 0xBF, 0}, {SwSmiWrite}},
      {"command byte 0x42", true, {0, 0x42, 0}, {}},
      {"command byte 0x00", true, {0, 0x00, 0}, {}},
      {"command byte 0xBE", true, {0, 0xBE, 0}, {}},
      // Only offset 8 counts: 0xBF in the CPU index or the data port does not.
      {"0xBF in the other fields", true, {0xBF, 0x42, 0xBF}, {}},
      {"command byte 0xBF, other fields set", true, {7, 0xBF, 0x55}, {SwSmiWrite}},
      // The buffer comes from firmware and may lie at any address.
      {"command byte 0xBF at an odd address", true, {0, 0xBF, 0}, {SwSmiWrite}, 1},
      {"command byte 0x42 at an odd address", true, {0, 0x42, 0}, {}, 1},
  };
}

inline void ExpectSwContextCases(EFI_SMM_HANDLER_ENTRY_POINT2 Handler) {
  for (const SwContextCase& Case : SwContextCases()) {
    SCOPED_TRACE(Case.Name);
    alignas(16) UINT8 Buffer[1 + sizeof(EFI_SMM_SW_CONTEXT)];
    std::memcpy(Buffer + Case.Offset, &Case.Context, sizeof(Case.Context));
    UINTN Size = sizeof(Case.Context);
    const EFI_SMM_SW_REGISTER_CONTEXT Register = {0xBF};
    const size_t Mark = smmsim::PortWriteCount();
    const EFI_STATUS Status =
        Handler(nullptr, &Register, Case.HasContext ? Buffer + Case.Offset : nullptr, &Size);
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Writes(smmsim::PortWritesSince(Mark)), Case.Written);
  }
}

// Test names from case names: letters and digits kept, everything else an underscore.
inline std::string TestName(const char* Name) {
  std::string Result;
  for (const char* Character = Name; *Character != '\0'; ++Character) {
    const bool Keep = (*Character >= 'a' && *Character <= 'z') ||
                      (*Character >= 'A' && *Character <= 'Z') ||
                      (*Character >= '0' && *Character <= '9');
    Result += Keep ? *Character : '_';
  }
  return Result;
}

}  // namespace drivertest

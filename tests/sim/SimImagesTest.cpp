// Several images in one simulated firmware: where each is placed, how addresses in each are
// named, the handle each entry gets, what an image whose entry failed leaves behind, and the
// end-of-DXE and ready-to-lock signals with the notifies they run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/SmmProtocols.h"
#include "sim/model/EventLog.h"
#include "sim/model/SimFirmware.h"
#include "sim/run/ReportPrinter.h"

namespace {

using smmsim::SimFirmware;

// Stand-ins for loaded images: only their addresses matter, nothing in them is called.
UINT8 FakeProducer[0x300];
UINT8 FakeConsumer[0x200];

std::optional<std::string> NamesRva0x20(uint32_t Rva) {
  return Rva == 0x20 ? std::optional<std::string>("ConsumerEntry") : std::nullopt;
}

TEST(SimImages, AddressesInEachImageAreNamedByItsNameAndItsOwnMap) {
  SimFirmware Firmware;
  Firmware.AddImage(FakeProducer, sizeof(FakeProducer), "Producer");
  Firmware.AddImage(FakeConsumer, sizeof(FakeConsumer), "Consumer", NamesRva0x20);
  struct Case {
    const VOID* Address;
    const char* Text;
  };
  const Case Cases[] = {
      {FakeProducer, "Producer+0x0"},
      {FakeProducer + 0x1A0, "Producer+0x1A0"},
      {FakeProducer + 0x20, "Producer+0x20"},  // the consumer's map names only the consumer
      {FakeConsumer + 0x20, "ConsumerEntry (Consumer+0x20)"},
      {FakeConsumer + 0x1FF, "Consumer+0x1FF"},
  };
  for (const Case& Each : Cases) {
    EXPECT_EQ(Firmware.DescribeAddress(Each.Address), Each.Text);
  }
  EXPECT_EQ(Firmware.DescribeAddress(FakeConsumer + sizeof(FakeConsumer)).find("Consumer"),
            std::string::npos);
  // Each entry has a handle of its own, named by its image.
  EXPECT_NE(Firmware.ImageHandle(0), Firmware.ImageHandle(1));
  EXPECT_EQ(Firmware.DescribeAddress(Firmware.ImageHandle(0)), "the image handle of Producer");
  EXPECT_EQ(Firmware.DescribeAddress(Firmware.ImageHandle(1)), "the image handle of Consumer");

  // The one-image convenience names it "image", as a lone image's report always did.
  Firmware.SetImageRange(FakeConsumer, sizeof(FakeConsumer));
  EXPECT_EQ(Firmware.DescribeAddress(FakeConsumer + 0x20), "image+0x20");
  EXPECT_EQ(Firmware.DescribeAddress(FakeProducer + 0x20).find("Producer"), std::string::npos);
  EXPECT_EQ(Firmware.DescribeAddress(Firmware.ImageHandle()), "the image handle");
}

// Images follow one another in the image space at page boundaries, and each is an SMRAM range
// GetCapabilities reports after the pool's two.
TEST(SimImages, EachImageIsPlacedAfterTheLastAndIsAnSmramRangeOfItsOwn) {
  SimFirmware Firmware;
  const smmsim::ImagePlacement First = Firmware.NextImagePlacement();
  EXPECT_EQ(First.Base, Firmware.ImageSpace().Base);
  EXPECT_EQ(First.Capacity, Firmware.ImageSpace().Capacity);
  Firmware.AddImage(First.Base, 0x1801, "A");
  const smmsim::ImagePlacement Second = Firmware.NextImagePlacement();
  EXPECT_EQ(Second.Base, First.Base + 0x2000);
  EXPECT_EQ(Second.Capacity, First.Capacity - 0x2000);
  Firmware.AddImage(Second.Base, 0x1000, "B");
  EXPECT_EQ(Firmware.NextImagePlacement().Base, First.Base + 0x3000);

  UINTN Size = 0;
  EFI_SMM_ACCESS2_PROTOCOL& Access = Firmware.SmmAccess2();
  ASSERT_EQ(Access.GetCapabilities(&Access, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 4 * sizeof(EFI_SMRAM_DESCRIPTOR));
  std::vector<EFI_SMRAM_DESCRIPTOR> Map(4);
  ASSERT_EQ(Access.GetCapabilities(&Access, &Size, Map.data()), EFI_SUCCESS);
  EXPECT_EQ(Map[2].CpuStart, reinterpret_cast<uintptr_t>(First.Base));
  EXPECT_EQ(Map[2].PhysicalSize, 0x2000U);
  EXPECT_EQ(Map[3].CpuStart, reinterpret_cast<uintptr_t>(Second.Base));
  EXPECT_EQ(Map[3].PhysicalSize, 0x1000U);
}

std::vector<EFI_HANDLE> Called;
EFI_STATUS EFIAPI HostHandler(EFI_HANDLE Handle, const VOID*, VOID*, UINTN*) {
  Called.push_back(Handle);
  return EFI_SUCCESS;
}

// An image whose entry failed is unloaded: a handler it left registered is named as left in
// it, and an SMI passes it by (its code is gone) while it still reaches the others.
TEST(SimImages, AHandlerLeftInAnUnloadedImageIsNotCalled) {
  SimFirmware Firmware;
  Firmware.AddImage(FakeProducer, sizeof(FakeProducer), "Producer");
  Firmware.AddImage(FakeConsumer, sizeof(FakeConsumer), "Consumer");
  VOID* Interface = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {0x30};
  EFI_HANDLE Left = nullptr;
  EFI_HANDLE Host = nullptr;
  ASSERT_EQ(Sw->Register(Sw, reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(FakeProducer + 0x40),
                         &Context, &Left),
            EFI_SUCCESS);
  ASSERT_EQ(Sw->Register(Sw, HostHandler, &Context, &Host), EFI_SUCCESS);
  ASSERT_EQ(Firmware.LiveRegistrationsIntoImage(0).size(), 1U);
  EXPECT_TRUE(Firmware.LiveRegistrationsIntoImage(1).empty());
  Firmware.UnloadImage(0);

  Called.clear();
  const smmsim::SmiRecord Smi = Firmware.RaiseSoftwareSmi(0x30);
  ASSERT_EQ(Smi.Runs.size(), 2U);
  EXPECT_TRUE(Smi.Runs[0].ImageUnloaded);
  EXPECT_EQ(Smi.Runs[0].Handle, Left);
  EXPECT_FALSE(Smi.Runs[1].ImageUnloaded);
  EXPECT_EQ(Called, std::vector<EFI_HANDLE>{Host});
}

// What an image whose entry failed leaves pointing into it is named: its handlers, its
// notifies and the protocols whose interfaces lie in it, and nothing of the other image.
TEST(SimImages, WhatAFailedImageLeftBehindIsNamed) {
  SimFirmware Firmware;
  Firmware.AddImage(FakeProducer, sizeof(FakeProducer), "Producer");
  Firmware.AddImage(FakeConsumer, sizeof(FakeConsumer), "Consumer");
  EFI_SMM_SYSTEM_TABLE2& Smst = *Firmware.Smst();
  const EFI_GUID Own = {
      0x4A5B6C7D, 0x1E2F, 0x4A3B, {0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}};
  EFI_HANDLE Mine = nullptr;
  EFI_HANDLE Theirs = nullptr;
  ASSERT_EQ(
      Smst.SmmInstallProtocolInterface(&Mine, &Own, EFI_NATIVE_INTERFACE, FakeProducer + 0x100),
      EFI_SUCCESS);
  ASSERT_EQ(Smst.SmmInstallProtocolInterface(&Theirs, &EfiSmmBase2ProtocolGuid,
                                             EFI_NATIVE_INTERFACE, FakeConsumer + 0x100),
            EFI_SUCCESS);
  VOID* Registration = nullptr;
  ASSERT_EQ(Smst.SmmRegisterProtocolNotify(&EfiSmmReadyToLockProtocolGuid,
                                           reinterpret_cast<EFI_SMM_NOTIFY_FN>(FakeProducer + 0x80),
                                           &Registration),
            EFI_SUCCESS);
  const smmsim::LeftBehind Left = smmsim::LeftBehindIn(Firmware, 0);
  EXPECT_TRUE(Left.Handlers.empty());
  EXPECT_EQ(Left.Notifies,
            std::vector<std::string>{"SMM database: notify Producer+0x80 for "
                                     "EFI_SMM_READY_TO_LOCK_PROTOCOL (notify registration 1)"});
  ASSERT_EQ(Left.Protocols.size(), 1U);
  EXPECT_EQ(Left.Protocols[0].find(" interface Producer+0x100"),
            Left.Protocols[0].size() - std::strlen(" interface Producer+0x100"));
  EXPECT_TRUE(smmsim::LeftBehindIn(Firmware, 1).Notifies.empty());
  EXPECT_EQ(smmsim::LeftBehindIn(Firmware, 1).Protocols.size(), 1U);
}

struct NotifySeen {
  EFI_GUID Protocol;
  VOID* Interface;
  EFI_HANDLE Handle;
};
std::vector<NotifySeen> Notified;
EFI_STATUS EFIAPI HostNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  Notified.push_back({*Protocol, Interface, Handle});
  // A call of its own, which the run lists as the notify's.
  VOID* Found = nullptr;
  return SimFirmware::Active().Smst()->SmmLocateProtocol(&EfiSmmSxDispatch2ProtocolGuid, nullptr,
                                                         &Found);
}

// The signals install their protocols with no interface on handles of their own; a notify
// runs for the one it was registered for, with the signal's arguments, its calls its own. One
// registered from an image since unloaded is passed by, and its call line says so.
TEST(SimImages, EachSignalRunsTheNotifiesRegisteredForIt) {
  SimFirmware Firmware;
  Firmware.AddImage(FakeProducer, sizeof(FakeProducer), "Producer");
  EFI_SMM_SYSTEM_TABLE2& Smst = *Firmware.Smst();
  VOID* Registration = nullptr;
  ASSERT_EQ(
      Smst.SmmRegisterProtocolNotify(&EfiSmmReadyToLockProtocolGuid, HostNotify, &Registration),
      EFI_SUCCESS);
  ASSERT_EQ(Smst.SmmRegisterProtocolNotify(&EfiSmmEndOfDxeProtocolGuid,
                                           reinterpret_cast<EFI_SMM_NOTIFY_FN>(FakeProducer + 0x80),
                                           &Registration),
            EFI_SUCCESS);
  Firmware.UnloadImage(0);

  Notified.clear();
  const SimFirmware::SignalRecord EndOfDxe = Firmware.SignalProtocol(EfiSmmEndOfDxeProtocolGuid);
  EXPECT_EQ(EndOfDxe.Status, EFI_SUCCESS);
  ASSERT_EQ(EndOfDxe.Notifies.size(), 1U);
  EXPECT_TRUE(EndOfDxe.Notifies[0].ImageUnloaded);
  EXPECT_TRUE(Notified.empty());
  const smmsim::FirmwareCall& Passed = Firmware.Log().Calls().back();
  EXPECT_EQ(Passed.Service, smmsim::FirmwareService::ProtocolNotify);
  EXPECT_EQ(smmsim::FormatCall(Passed).substr(smmsim::FormatCall(Passed).find(") -> ")),
            ") -> EFI_NOT_STARTED (not called: its image was unloaded)");

  const SimFirmware::SignalRecord Lock = Firmware.SignalProtocol(EfiSmmReadyToLockProtocolGuid);
  ASSERT_EQ(Lock.Notifies.size(), 1U);
  ASSERT_EQ(Notified.size(), 1U);
  EXPECT_TRUE(EfiGuidEquals(Notified[0].Protocol, EfiSmmReadyToLockProtocolGuid));
  EXPECT_EQ(Notified[0].Interface, nullptr);
  EXPECT_EQ(Notified[0].Handle, Lock.Handle);
  EXPECT_NE(Lock.Handle, EndOfDxe.Handle);
  const smmsim::HandlerRun& Run = Lock.Notifies[0];
  EXPECT_EQ(Run.Status, EFI_SUCCESS);
  EXPECT_EQ(Run.Notify, HostNotify);
  ASSERT_EQ(Run.Calls.size(), 1U);
  EXPECT_EQ(Run.Calls[0].Service, smmsim::FirmwareService::SmmLocateProtocol);
  VOID* Signal = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(Smst.SmmLocateProtocol(&EfiSmmReadyToLockProtocolGuid, nullptr, &Signal), EFI_SUCCESS);
  EXPECT_EQ(Signal, nullptr);
}

// Under an engine the notifies the signals fire are calls into the image under a handler's
// rules (those of the configuration), passed the GUID they are called with, and what such a
// call breaks is the notify's.
TEST(SimImages, ASignalsNotifiesRunUnderTheHandlersRules) {
  smmsim::SimConfig Config;
  Config.HandlerStackLimit = 8192;
  SimFirmware Firmware(Config);
  Firmware.AddImage(FakeProducer, sizeof(FakeProducer), "Producer");
  std::vector<smmsim::ImageCallOptions> Seen;
  Firmware.SetImageCaller([&Seen](const void*, std::array<uint64_t, 4> Arguments,
                                  const smmsim::ImageCallOptions& Options) {
    Seen.push_back(Options);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Options.Passed.back().first), Arguments[0]);
    smmsim::ImageCallOutcome Outcome;
    Outcome.Result = EFI_SUCCESS;
    Outcome.Violations.push_back(smmsim::Violation{});
    return Outcome;
  });
  VOID* Registration = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmmRegisterProtocolNotify(
                &EfiSmmEndOfDxeProtocolGuid,
                reinterpret_cast<EFI_SMM_NOTIFY_FN>(FakeProducer + 0x80), &Registration),
            EFI_SUCCESS);
  const SimFirmware::SignalRecord Signal = Firmware.SignalProtocol(EfiSmmEndOfDxeProtocolGuid);
  ASSERT_EQ(Seen.size(), 1U);
  EXPECT_TRUE(Seen[0].Isolated);
  EXPECT_EQ(Seen[0].StackLimit, 8192U);
  EXPECT_EQ(Seen[0].Passed.back().second, sizeof(EFI_GUID));
  ASSERT_EQ(Signal.Notifies.size(), 1U);
  EXPECT_TRUE(Signal.Notifies[0].InImage);
  EXPECT_EQ(Signal.Notifies[0].Call.Violations.size(), 1U);
}

UINT8 SwContextBytes[sizeof(EFI_SMM_SW_CONTEXT)];
EFI_STATUS EFIAPI KeepsSwContext(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN*) {
  std::memcpy(SwContextBytes, CommBuffer, sizeof(SwContextBytes));
  return EFI_SUCCESS;
}

// Leaves a pattern on the stack below the caller, where the dispatch's own frames go next.
__attribute__((noinline)) void DirtiesTheStack() {
  volatile UINT8 Pattern[16384];
  for (size_t Index = 0; Index < sizeof(Pattern); ++Index) {
    Pattern[Index] = 0xA5;
  }
}

// The software context's padding carries nothing of the simulator's stack into the image.
TEST(SimImages, TheSoftwareContextHoldsNoBytesOfTheSimulator) {
  SimFirmware Firmware;
  VOID* Interface = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  auto* Sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {0x31};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Sw->Register(Sw, KeepsSwContext, &Context, &Handle), EFI_SUCCESS);
  DirtiesTheStack();
  ASSERT_EQ(Firmware.RaiseSoftwareSmi(0x31).Runs.size(), 1U);
  const UINT8 Expected[sizeof(EFI_SMM_SW_CONTEXT)] = {0, 0, 0, 0, 0, 0, 0, 0, 0x31};
  EXPECT_EQ(std::memcmp(SwContextBytes, Expected, sizeof(Expected)), 0);
}

}  // namespace

namespace {

// A lookup before the image that installs the protocol ran (a consumer loaded first) says so
// in its line, but the protocol is not among those the run never found.
TEST(SimImages, AProtocolInstalledAfterItsLookupIsNotListedAsNotOffered) {
  SimFirmware Firmware;
  const EFI_GUID Later = {
      0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
  const EFI_GUID Never = {
      0x2F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
  EFI_SMM_SYSTEM_TABLE2& Smst = *Firmware.Smst();
  VOID* Interface = nullptr;
  EXPECT_EQ(Smst.SmmLocateProtocol(&Later, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Smst.SmmLocateProtocol(&Never, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.NotOfferedProtocols().size(), 2U);
  EFI_HANDLE Handle = nullptr;
  static UINT64 Word = 1;
  ASSERT_EQ(Smst.SmmInstallProtocolInterface(&Handle, &Later, EFI_NATIVE_INTERFACE, &Word),
            EFI_SUCCESS);
  const std::vector<EFI_GUID> Missing = Firmware.NotOfferedProtocols();
  ASSERT_EQ(Missing.size(), 1U);
  EXPECT_TRUE(EfiGuidEquals(Missing[0], Never));
}

}  // namespace

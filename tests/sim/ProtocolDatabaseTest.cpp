// The SMM protocol database through the SMST's protocol services, as a driver meets them:
// installs on new and existing handles, the refusals the services define, LocateHandle's
// buffer protocol, notifies and their order, and what a lookup of an unoffered protocol says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "sim/model/EventLog.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::SimFirmware;

constexpr EFI_GUID ProtocolA = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID ProtocolB = {
    0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// The two services the table keeps untyped, with the boot services' arguments.
using UninstallService = EFI_STATUS(EFIAPI*)(EFI_HANDLE, const EFI_GUID*, VOID*);
using HandleProtocolService = EFI_STATUS(EFIAPI*)(EFI_HANDLE, const EFI_GUID*, VOID**);

// One firmware and the services, called as a driver calls them.
struct Database {
  SimFirmware Firmware;
  EFI_SMM_SYSTEM_TABLE2& Smst = *Firmware.Smst();
  // The handles of the protocols the simulator offers, made before any test installs.
  const size_t OfferedHandles = Firmware.SmmProtocols().Handles().size();
  UINT64 InterfaceA = 0xA;
  UINT64 InterfaceB = 0xB;

  EFI_STATUS Install(EFI_HANDLE& Handle, const EFI_GUID& Protocol, VOID* Interface) {
    return Smst.SmmInstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, Interface);
  }
  EFI_HANDLE InstallNew(const EFI_GUID& Protocol, VOID* Interface) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Install(Handle, Protocol, Interface), EFI_SUCCESS);
    EXPECT_NE(Handle, nullptr);
    return Handle;
  }
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID& Protocol, VOID* Interface) {
    return reinterpret_cast<UninstallService>(Smst.SmmUninstallProtocolInterface)(Handle, &Protocol,
                                                                                  Interface);
  }
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, VOID** Interface) {
    return reinterpret_cast<HandleProtocolService>(Smst.SmmHandleProtocol)(Handle, &Protocol,
                                                                           Interface);
  }
  VOID* Found(EFI_HANDLE Handle, const EFI_GUID& Protocol) {
    VOID* Interface = &InterfaceA;  // overwritten on every outcome
    const EFI_STATUS Status = HandleProtocol(Handle, Protocol, &Interface);
    return Status == EFI_SUCCESS ? Interface : nullptr;
  }
  std::vector<EFI_HANDLE> Carrying(const EFI_GUID& Protocol) {
    EFI_HANDLE Buffer[16] = {};
    UINTN Size = sizeof(Buffer);
    if (Smst.SmmLocateHandle(::ByProtocol, &Protocol, nullptr, &Size, Buffer) != EFI_SUCCESS) {
      return {};
    }
    return std::vector<EFI_HANDLE>(Buffer, Buffer + Size / sizeof(EFI_HANDLE));
  }
  std::string LastCall() const { return smmsim::FormatCall(Firmware.Log().Calls().back()); }
};

TEST(ProtocolDatabase, InstallsOnANewHandleOrOnOneItAlreadyGave) {
  Database Db;
  EFI_HANDLE Handle = Db.InstallNew(ProtocolA, &Db.InterfaceA);
  // The simulator's SMM protocols hold the first handles.
  EXPECT_EQ(Db.LastCall(),
            "SmmInstallProtocolInterface(new handle, 11111111-2222-3333-4444-555555555555, "
            "native, " +
                Db.Firmware.DescribeAddress(&Db.InterfaceA) + ") -> EFI_SUCCESS: protocol handle " +
                std::to_string(Db.OfferedHandles + 1));
  EFI_HANDLE Same = Handle;
  ASSERT_EQ(Db.Install(Same, ProtocolB, &Db.InterfaceB), EFI_SUCCESS);
  EXPECT_EQ(Same, Handle);
  EXPECT_EQ(Db.Found(Handle, ProtocolA), &Db.InterfaceA);
  EXPECT_EQ(Db.Found(Handle, ProtocolB), &Db.InterfaceB);
  EXPECT_EQ(Db.Carrying(ProtocolB), std::vector<EFI_HANDLE>{Handle});
  // A signal protocol carries a null interface, and is found all the same.
  EFI_HANDLE Signal = Db.InstallNew(EfiSmmEndOfDxeProtocolGuid, nullptr);
  VOID* Interface = &Db.InterfaceA;
  EXPECT_EQ(Db.HandleProtocol(Signal, EfiSmmEndOfDxeProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);
}

// Each refusal leaves the database as it was: A still on its handle with its interface.
TEST(ProtocolDatabase, RefusesWhatTheServicesRefuse) {
  struct Case {
    const char* Name;
    std::function<EFI_STATUS(Database&, EFI_HANDLE)> Call;
    EFI_STATUS Status;
  };
  UINT8 NotAHandle = 0;
  const Case Cases[] = {
      {"a protocol the handle carries already",
       [](Database& Db, EFI_HANDLE Handle) { return Db.Install(Handle, ProtocolA, nullptr); },
       EFI_INVALID_PARAMETER},
      {"a handle the database never gave",
       [&NotAHandle](Database& Db, EFI_HANDLE) {
         EFI_HANDLE Handle = &NotAHandle;
         return Db.Install(Handle, ProtocolB, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"no handle pointer",
       [](Database& Db, EFI_HANDLE) {
         return Db.Smst.SmmInstallProtocolInterface(nullptr, &ProtocolB, EFI_NATIVE_INTERFACE,
                                                    nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"no protocol",
       [](Database& Db, EFI_HANDLE) {
         EFI_HANDLE Handle = nullptr;
         return Db.Smst.SmmInstallProtocolInterface(&Handle, nullptr, EFI_NATIVE_INTERFACE,
                                                    nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"an interface type other than native",
       [](Database& Db, EFI_HANDLE) {
         EFI_HANDLE Handle = nullptr;
         return Db.Smst.SmmInstallProtocolInterface(&Handle, &ProtocolB, 1, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"uninstall with another interface",
       [](Database& Db, EFI_HANDLE Handle) {
         return Db.Uninstall(Handle, ProtocolA, &Db.InterfaceB);
       },
       EFI_NOT_FOUND},
      {"uninstall of a protocol the handle does not carry",
       [](Database& Db, EFI_HANDLE Handle) {
         return Db.Uninstall(Handle, ProtocolB, &Db.InterfaceA);
       },
       EFI_NOT_FOUND},
      {"uninstall from a handle the database never gave",
       [&NotAHandle](Database& Db, EFI_HANDLE) {
         return Db.Uninstall(&NotAHandle, ProtocolA, &Db.InterfaceA);
       },
       EFI_INVALID_PARAMETER},
      {"HandleProtocol of a protocol the handle does not carry",
       [](Database& Db, EFI_HANDLE Handle) {
         VOID* Interface = nullptr;
         return Db.HandleProtocol(Handle, ProtocolB, &Interface);
       },
       EFI_UNSUPPORTED},
      {"HandleProtocol without an interface pointer",
       [](Database& Db, EFI_HANDLE Handle) {
         return Db.HandleProtocol(Handle, ProtocolA, nullptr);
       },
       EFI_INVALID_PARAMETER},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Name);
    Database Db;
    const EFI_HANDLE Handle = Db.InstallNew(ProtocolA, &Db.InterfaceA);
    EXPECT_EQ(Each.Call(Db, Handle), Each.Status);
    EXPECT_EQ(Db.Found(Handle, ProtocolA), &Db.InterfaceA);
    EXPECT_TRUE(Db.Carrying(ProtocolB).empty());
  }
}

// A handle whose last protocol goes is gone: no service takes it any more.
TEST(ProtocolDatabase, AHandleLeftWithoutProtocolsIsGone) {
  Database Db;
  EFI_HANDLE Handle = Db.InstallNew(ProtocolA, &Db.InterfaceA);
  ASSERT_EQ(Db.Uninstall(Handle, ProtocolA, &Db.InterfaceA), EFI_SUCCESS);
  VOID* Interface = nullptr;
  EXPECT_EQ(Db.HandleProtocol(Handle, ProtocolA, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.Install(Handle, ProtocolB, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Db.Carrying(ProtocolA).empty());
  // Looked up again it is not found, and not named as unoffered: an image offered it once.
  EXPECT_EQ(Db.Smst.SmmLocateProtocol(&ProtocolA, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Db.LastCall(),
            "SmmLocateProtocol(11111111-2222-3333-4444-555555555555) -> EFI_NOT_FOUND");
  EXPECT_TRUE(Db.Firmware.NotOfferedProtocols().empty());
}

// The size asked with is answered with the size needed, the buffer is filled only when it
// holds every handle, in the order the handles were made.
TEST(ProtocolDatabase, LocateHandleTellsTheSizeABufferNeeds) {
  Database Db;
  const EFI_HANDLE First = Db.InstallNew(ProtocolA, &Db.InterfaceA);
  const EFI_HANDLE Second = Db.InstallNew(ProtocolA, &Db.InterfaceB);
  struct Case {
    UINTN Size;
    bool WithBuffer;
    EFI_STATUS Status;
    UINTN SizeAfter;
  };
  const Case Cases[] = {
      {0, false, EFI_BUFFER_TOO_SMALL, 16},
      {8, true, EFI_BUFFER_TOO_SMALL, 16},
      {16, false, EFI_INVALID_PARAMETER, 16},
      {16, true, EFI_SUCCESS, 16},
      {24, true, EFI_SUCCESS, 16},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Size);
    EFI_HANDLE Buffer[3] = {};
    UINTN Size = Each.Size;
    EXPECT_EQ(Db.Smst.SmmLocateHandle(ByProtocol, &ProtocolA, nullptr, &Size,
                                      Each.WithBuffer ? Buffer : nullptr),
              Each.Status);
    EXPECT_EQ(Size, Each.SizeAfter);
    const std::vector<EFI_HANDLE> Expected =
        Each.Status == EFI_SUCCESS ? std::vector<EFI_HANDLE>{First, Second, nullptr}
                                   : std::vector<EFI_HANDLE>{nullptr, nullptr, nullptr};
    EXPECT_EQ(std::vector<EFI_HANDLE>(Buffer, Buffer + 3), Expected);
  }
  UINTN Size = 0;
  EXPECT_EQ(Db.Smst.SmmLocateHandle(ByProtocol, &ProtocolA, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.Smst.SmmLocateHandle(ByProtocol, nullptr, nullptr, &Size, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.Smst.SmmLocateHandle(7, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  // Every handle: the simulator's and the two above.
  EXPECT_EQ(Db.Smst.SmmLocateHandle(AllHandles, nullptr, nullptr, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, (Db.OfferedHandles + 2) * sizeof(EFI_HANDLE));
}

// What each notify saw, in the order they ran.
struct NotifyRun {
  int Which;
  EFI_GUID Protocol;
  VOID* Interface;
  EFI_HANDLE Handle;
  bool operator==(const NotifyRun& Other) const {
    return Which == Other.Which && EfiGuidEquals(Protocol, Other.Protocol) &&
           Interface == Other.Interface && Handle == Other.Handle;
  }
};
std::vector<NotifyRun> NotifyRuns;

template <int Which>
EFI_STATUS EFIAPI Notify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  NotifyRuns.push_back(NotifyRun{Which, *Protocol, Interface, Handle});
  return EFI_SUCCESS;
}

// Notifies run inside the install, in the order they were registered, only for their
// protocol and only for installs after they were registered; a cancelled one no longer runs.
TEST(ProtocolDatabase, NotifiesRunInRegistrationOrderForLaterInstallsOnly) {
  Database Db;
  NotifyRuns.clear();
  VOID* First = nullptr;
  VOID* Second = nullptr;
  VOID* ForA = nullptr;
  ASSERT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, Notify<1>, &First), EFI_SUCCESS);
  ASSERT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, Notify<2>, &Second), EFI_SUCCESS);
  ASSERT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolA, Notify<3>, &ForA), EFI_SUCCESS);
  EXPECT_NE(First, Second);
  const EFI_HANDLE One = Db.InstallNew(ProtocolB, &Db.InterfaceB);
  EXPECT_EQ(NotifyRuns, (std::vector<NotifyRun>{{1, ProtocolB, &Db.InterfaceB, One},
                                                {2, ProtocolB, &Db.InterfaceB, One}}));

  // Registered after that install: not called for it, called for the next.
  NotifyRuns.clear();
  VOID* Late = nullptr;
  ASSERT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, Notify<4>, &Late), EFI_SUCCESS);
  EXPECT_TRUE(NotifyRuns.empty());
  ASSERT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, nullptr, &Second), EFI_SUCCESS);
  const EFI_HANDLE Two = Db.InstallNew(ProtocolB, nullptr);
  EXPECT_EQ(NotifyRuns,
            (std::vector<NotifyRun>{{1, ProtocolB, nullptr, Two}, {4, ProtocolB, nullptr, Two}}));
  // The install's line comes before the lines of the notifies it ran.
  const std::vector<smmsim::FirmwareCall>& Calls = Db.Firmware.Log().Calls();
  ASSERT_GE(Calls.size(), 3U);
  EXPECT_EQ(Calls[Calls.size() - 3].Service, smmsim::FirmwareService::SmmInstallProtocolInterface);
  EXPECT_EQ(Calls[Calls.size() - 1].Service, smmsim::FirmwareService::ProtocolNotify);

  // Cancelled twice: the second finds no registration.
  EXPECT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, nullptr, &Second), EFI_NOT_FOUND);
  // Cancelled under another protocol: no such registration either.
  EXPECT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolA, nullptr, &First), EFI_NOT_FOUND);
  EXPECT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, Notify<1>, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.Smst.SmmRegisterProtocolNotify(nullptr, Notify<1>, &First), EFI_INVALID_PARAMETER);
}

// A registration hands out the handles installed since, one a call, oldest first, through
// LocateHandle and SmmLocateProtocol alike.
TEST(ProtocolDatabase, ARegistrationHandsOutTheHandlesInstalledSinceOneACall) {
  Database Db;
  Db.InstallNew(ProtocolB, &Db.InterfaceA);  // before the registration: never handed out
  VOID* Registration = nullptr;
  ASSERT_EQ(Db.Smst.SmmRegisterProtocolNotify(&ProtocolB, Notify<1>, &Registration), EFI_SUCCESS);
  const EFI_HANDLE First = Db.InstallNew(ProtocolB, &Db.InterfaceA);
  const EFI_HANDLE Second = Db.InstallNew(ProtocolB, &Db.InterfaceB);

  EFI_HANDLE Buffer[1] = {};
  UINTN Size = 0;
  EXPECT_EQ(Db.Smst.SmmLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Db.Smst.SmmLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Buffer),
            EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], First);
  VOID* Interface = nullptr;
  EXPECT_EQ(Db.Smst.SmmLocateProtocol(&ProtocolB, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Db.InterfaceB);
  EXPECT_NE(Second, nullptr);
  EXPECT_EQ(Db.Smst.SmmLocateProtocol(&ProtocolB, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Db.Smst.SmmLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(Db.Smst.SmmLocateHandle(ByRegisterNotify, nullptr, nullptr, &Size, Buffer),
            EFI_INVALID_PARAMETER);
}

// A lookup of what nothing installed says so, and the firmware lists it once; a protocol the
// simulator offers but a fault withholds is not among them.
TEST(ProtocolDatabase, ALookupOfAnUnofferedProtocolIsNamed) {
  smmsim::SimConfig Config;
  Config.Faults.MakeAbsent(smmsim::SimProtocol::SxDispatch);
  SimFirmware Firmware(Config);
  EFI_SMM_SYSTEM_TABLE2& Smst = *Firmware.Smst();
  VOID* Interface = nullptr;
  struct Case {
    std::function<EFI_STATUS()> Lookup;
    const char* Line;
  };
  const Case Cases[] = {
      {[&] {
         return Smst.SmmLocateProtocol(&EfiSmmConfigurationProtocolGuid, nullptr, &Interface);
       },
       "SmmLocateProtocol(EFI_SMM_CONFIGURATION_PROTOCOL) -> EFI_NOT_FOUND (not offered by the "
       "simulator)"},
      {[&] {
         return Smst.SmmLocateProtocol(&EfiSmmConfigurationProtocolGuid, nullptr, &Interface);
       },
       "SmmLocateProtocol(EFI_SMM_CONFIGURATION_PROTOCOL) -> EFI_NOT_FOUND (not offered by the "
       "simulator)"},
      {[&] {
         UINTN Size = 0;
         return Smst.SmmLocateHandle(ByProtocol, &ProtocolA, nullptr, &Size, nullptr);
       },
       "SmmLocateHandle(ByProtocol 11111111-2222-3333-4444-555555555555, size 0, buffer null) "
       "-> EFI_NOT_FOUND (not offered by the simulator)"},
      {[&] {
         return Firmware.SystemTable()->BootServices->LocateProtocol(
             &EfiSmmCommunicationProtocolGuid, nullptr, &Interface);
       },
       "LocateProtocol(EFI_SMM_COMMUNICATION_PROTOCOL) -> EFI_NOT_FOUND (not offered by the "
       "simulator)"},
      {[&] { return Smst.SmmLocateProtocol(&EfiSmmSxDispatch2ProtocolGuid, nullptr, &Interface); },
       "SmmLocateProtocol(EFI_SMM_SX_DISPATCH2_PROTOCOL) -> EFI_NOT_FOUND"},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Line);
    EXPECT_EQ(Each.Lookup(), EFI_NOT_FOUND);
    EXPECT_EQ(smmsim::FormatCall(Firmware.Log().Calls().back()), Each.Line);
  }
  const std::vector<EFI_GUID>& Missing = Firmware.NotOfferedProtocols();
  ASSERT_EQ(Missing.size(), 3U);
  EXPECT_TRUE(EfiGuidEquals(Missing[0], EfiSmmConfigurationProtocolGuid));
  EXPECT_TRUE(EfiGuidEquals(Missing[1], ProtocolA));
  EXPECT_TRUE(EfiGuidEquals(Missing[2], EfiSmmCommunicationProtocolGuid));
  // What the simulator offers is found where a driver looks for it.
  EXPECT_EQ(Smst.SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Smst.SmmLocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, &Interface), EFI_NOT_FOUND);
}

}  // namespace

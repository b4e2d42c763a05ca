// The child dispatchers as a driver meets them: each found in the SMM protocol database, its
// Register checking and copying the context, its events reaching the handlers whose context
// matches with what the dispatcher hands them, and UnRegister, also from inside a handler.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/MmGuids.h"
#include "firmware/MmProtocols.h"
#include "sim/model/EventLog.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::FirmwareService;
using smmsim::SimFirmware;

// A failed lookup is recorded with EXPECT_EQ, because ASSERT_ macros return without a value and
// this function returns one. The test therefore runs on, and callers must check the pointer before
// they use it. The cast from VOID* is unchecked: Protocol has to be the interface type that
// belongs to Guid.
template <typename Protocol>
Protocol* LocateSmm(SimFirmware& Firmware, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  return static_cast<Protocol*>(Interface);
}

// The six protocols of one firmware.
struct Children {
  // Each interface type is paired by hand with its GUID. A mismatched pair would still compile,
  // and calls would then go through the wrong table of function pointers.
  explicit Children(SimFirmware& Firmware)
      : Timer(LocateSmm<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL>(
            Firmware, EfiSmmPeriodicTimerDispatch2ProtocolGuid)),
        Usb(LocateSmm<EFI_SMM_USB_DISPATCH2_PROTOCOL>(Firmware, EfiSmmUsbDispatch2ProtocolGuid)),
        Gpi(LocateSmm<EFI_SMM_GPI_DISPATCH2_PROTOCOL>(Firmware, EfiSmmGpiDispatch2ProtocolGuid)),
        Standby(LocateSmm<EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL>(
            Firmware, EfiSmmStandbyButtonDispatch2ProtocolGuid)),
        Power(LocateSmm<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(
            Firmware, EfiSmmPowerButtonDispatch2ProtocolGuid)),
        IoTrap(LocateSmm<EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL>(Firmware,
                                                             EfiSmmIoTrapDispatch2ProtocolGuid)) {}
  // Tests assert this right after construction, since a failed lookup does not stop the
  // constructor and every later call dereferences one of these pointers.
  bool AllFound() const {
    return Timer != nullptr && Usb != nullptr && Gpi != nullptr && Standby != nullptr &&
           Power != nullptr && IoTrap != nullptr;
  }
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Timer;
  EFI_SMM_USB_DISPATCH2_PROTOCOL* Usb;
  EFI_SMM_GPI_DISPATCH2_PROTOCOL* Gpi;
  EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL* Standby;
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* Power;
  EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL* IoTrap;
};

// What one handler call received: the context's bytes, the dispatcher's buffer and its size.
struct Received {
  EFI_HANDLE Handle;
  // Copied while the handler runs, so that later comparisons do not depend on how long the
  // dispatcher keeps its memory. Empty when the handler was given a null context.
  std::vector<UINT8> Context;
  std::vector<UINT8> Buffer;
  // Tells a missing size pointer from a size of zero; Buffer is empty in both cases.
  bool SizeGiven;
};
// Shared by every Recording handler and every test in this file, and nothing empties it
// automatically. Clear it before raising an event, or the calls of earlier events are counted
// again.
std::vector<Received> Calls;

// A handler is not told how long its context is, so the size is fixed at registration through
// ContextSize. It must equal the size of the registered context structure: 16 for timer and USB, 8
// for IO trap and GPI, 4 for the buttons. A larger value would read past the context, and a
// smaller one would make the comparisons with the full bytes fail.
template <size_t ContextSize>
EFI_STATUS EFIAPI Recording(EFI_HANDLE Handle, const VOID* Context, VOID* CommBuffer,
                            UINTN* CommBufferSize) {
  Received Call{Handle, {}, {}, CommBufferSize != nullptr};
  if (Context != nullptr) {
    const auto* Bytes = static_cast<const UINT8*>(Context);
    Call.Context.assign(Bytes, Bytes + ContextSize);
  }
  // The size is read only when both pointers are given. A timer event is expected to leave 8 bytes
  // here and a trap event 4.
  if (CommBuffer != nullptr && CommBufferSize != nullptr) {
    const auto* Bytes = static_cast<const UINT8*>(CommBuffer);
    Call.Buffer.assign(Bytes, Bytes + *CommBufferSize);
  }
  Calls.push_back(Call);
  return EFI_SUCCESS;
}

// Keeps the order of the calls and any repeats, so one comparison with a list checks which
// handlers ran, how often and in what sequence.
std::vector<EFI_HANDLE> HandlesThatRan() {
  std::vector<EFI_HANDLE> Handles;
  Handles.reserve(Calls.size());
  for (const Received& Call : Calls) {
    Handles.push_back(Call.Handle);
  }
  return Handles;
}

// Takes the object's memory as it stands, padding included. It suits types without padding; for a
// structure with gaps the expected bytes have to be put together piece by piece, as
// UsbContextBytes does.
template <typename Value>
std::vector<UINT8> BytesOf(const Value& Object) {
  const auto* Bytes = reinterpret_cast<const UINT8*>(&Object);
  return std::vector<UINT8>(Bytes, Bytes + sizeof(Object));
}

// The USB context as the handler should see it: Type, four zero bytes, the device pointer.
std::vector<UINT8> UsbContextBytes(EFI_USB_SMI_TYPE Type, const EFI_DEVICE_PATH_PROTOCOL* Device) {
  std::vector<UINT8> Bytes = BytesOf(Type);
  // The 4-byte type is followed by padding up to the 8-byte boundary of the pointer. Padding in a
  // structure built here could hold anything, so the zeros are written explicitly. The total is 4
  // + 4 + 8 = 16 bytes, the size Recording<16> copies.
  Bytes.resize(8, 0);
  const std::vector<UINT8> Pointer = BytesOf(reinterpret_cast<uintptr_t>(Device));
  Bytes.insert(Bytes.end(), Pointer.begin(), Pointer.end());
  return Bytes;
}

// All registrations are made before the first event, so each event also has to leave the handlers
// of the other dispatchers alone. Where one event reaches several handlers, the expected order is
// the order of registration.
TEST(ChildDispatch, EachEventReachesTheHandlersWhoseContextMatches) {
  SimFirmware Firmware;
  Children Child(Firmware);
  ASSERT_TRUE(Child.AllFound());
  UINT8 DevicePath[4] = {0x7F, 0xFF, 4, 0};  // an end node: the controller is of no concern
  // The handler's context is expected to hold this same pointer, so the array behind it has to
  // outlive the USB registrations.
  auto* Device = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath);

  // Period comes first, then SmiTickInterval, both in units of 100 ns. The three cover a period
  // that is an exact multiple of its tick, one that is not, and one too large to round up within
  // 64 bits.
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Slow{6400000, 640000}, Fast{100000, 80000},
      Forever{~UINT64{0}, 640000};
  EFI_HANDLE SlowTimer = nullptr, FastTimer = nullptr, ForeverTimer = nullptr;
  ASSERT_EQ(Child.Timer->Register(Child.Timer, Recording<16>, &Slow, &SlowTimer), EFI_SUCCESS);
  ASSERT_EQ(Child.Timer->Register(Child.Timer, Recording<16>, &Fast, &FastTimer), EFI_SUCCESS);
  ASSERT_EQ(Child.Timer->Register(Child.Timer, Recording<16>, &Forever, &ForeverTimer),
            EFI_SUCCESS);
  // The traps meet and overlap on purpose. Writes covers 0x2F8 to 0x2FF, Reads shares port 0x2F8
  // with it, and Both begins right after at 0x300 and ends at 0x303. A write to 0x2F8 must
  // therefore pick by type, and one to 0x2FF or 0x300 by range.
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Writes{0x2F8, 8, WriteTrap}, Reads{0x2F8, 1, ReadTrap},
      Both{0x300, 4, ReadWriteTrap};
  EFI_HANDLE WriteHandle = nullptr, ReadHandle = nullptr, BothHandle = nullptr;
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Writes, &WriteHandle), EFI_SUCCESS);
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Reads, &ReadHandle), EFI_SUCCESS);
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Both, &BothHandle), EFI_SUCCESS);
  EFI_SMM_GPI_REGISTER_CONTEXT Gpi3{3}, Gpi15{15};
  EFI_HANDLE Gpi3Handle = nullptr, Gpi15Handle = nullptr;
  ASSERT_EQ(Child.Gpi->Register(Child.Gpi, Recording<8>, &Gpi3, &Gpi3Handle), EFI_SUCCESS);
  ASSERT_EQ(Child.Gpi->Register(Child.Gpi, Recording<8>, &Gpi15, &Gpi15Handle), EFI_SUCCESS);
  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT PowerEntry{EfiPowerButtonEntry},
      PowerExit{EfiPowerButtonExit};
  EFI_HANDLE PowerEntryHandle = nullptr, PowerExitHandle = nullptr;
  // The exit phase is registered first here, while the standby button below registers entry first.
  // Since both button events are expected to reach only the entry handler, the choice must rest on
  // the phase and not on the order of registration.
  ASSERT_EQ(Child.Power->Register(Child.Power, Recording<4>, &PowerExit, &PowerExitHandle),
            EFI_SUCCESS);
  ASSERT_EQ(Child.Power->Register(Child.Power, Recording<4>, &PowerEntry, &PowerEntryHandle),
            EFI_SUCCESS);
  EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT StandbyEntry{EfiStandbyButtonEntry},
      StandbyExit{EfiStandbyButtonExit};
  EFI_HANDLE StandbyEntryHandle = nullptr, StandbyExitHandle = nullptr;
  ASSERT_EQ(
      Child.Standby->Register(Child.Standby, Recording<4>, &StandbyEntry, &StandbyEntryHandle),
      EFI_SUCCESS);
  ASSERT_EQ(Child.Standby->Register(Child.Standby, Recording<4>, &StandbyExit, &StandbyExitHandle),
            EFI_SUCCESS);
  // The same device is registered under both types. A USB event is expected to reach both
  // handlers, each with its own type in the context.
  EFI_SMM_USB_REGISTER_CONTEXT Legacy{UsbLegacy, Device}, Wake{UsbWake, Device};
  EFI_HANDLE LegacyHandle = nullptr, WakeHandle = nullptr;
  ASSERT_EQ(Child.Usb->Register(Child.Usb, Recording<16>, &Legacy, &LegacyHandle), EFI_SUCCESS);
  ASSERT_EQ(Child.Usb->Register(Child.Usb, Recording<16>, &Wake, &WakeHandle), EFI_SUCCESS);
  // Register copied the contexts: what the driver does with its own afterwards is its own.
  Slow.Period = 1;
  // If the dispatcher read the driver's structure instead of a copy, the trap would shrink to port
  // 0x2F8 alone and the write to 0x2FF below would reach nobody.
  Writes.Length = 1;
  // Likewise, a dispatcher that followed this object would run the handler for GPI 4 and not for
  // GPI 3; both events are raised below.
  Gpi3.GpiNum = 4;
  EXPECT_TRUE(Firmware.Errors().empty());

  // Every timer registration, each told its period has passed, in whole ticks: 10 ticks of
  // 64 ms, 2 of 8 ms for 10 ms, and for a period no tick count reaches, the most there is.
  Calls.clear();
  Firmware.RaisePeriodicTimer();
  // Has to be an ASSERT: the lines below index Calls[0] to Calls[2], which exist only if three
  // handlers ran.
  ASSERT_EQ(HandlesThatRan(), (std::vector<EFI_HANDLE>{SlowTimer, FastTimer, ForeverTimer}));
  // Built afresh from the registered numbers, because Slow itself now holds a period of 1.
  EXPECT_EQ(Calls[0].Context, BytesOf(EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT{6400000, 640000}));
  EXPECT_EQ(Calls[0].Buffer, BytesOf(UINT64{6400000}));
  // 100000 / 80000 is 1.25, which rounds up to 2 ticks, and 2 x 80000 = 160000. The time reported
  // is thus never shorter than the period asked for.
  EXPECT_EQ(Calls[1].Buffer, BytesOf(UINT64{160000}));
  // The largest 64-bit value is not a multiple of 640000 and the next multiple does not fit in 64
  // bits, so the result stays at the limit instead of wrapping round to a small number.
  EXPECT_EQ(Calls[2].Buffer, BytesOf(~UINT64{0}));

  // A write reaches the write and read-write traps whose range holds the port, never a read
  // trap, with the value written.
  struct TrapCase {
    UINT16 Port;
    std::vector<EFI_HANDLE> Reached;
  };
  // The ports sit on both sides of each edge: 0x2F7 is one below the first trap, 0x2FF its last
  // port (0x2F8 + 8 - 1), 0x300 and 0x303 the ends of the next, and 0x304 one past it.
  const TrapCase Traps[] = {
      {0x2F7, {}},           {0x2F8, {WriteHandle}}, {0x2FF, {WriteHandle}},
      {0x300, {BothHandle}}, {0x303, {BothHandle}},  {0x304, {}},
  };
  for (const TrapCase& Case : Traps) {
    SCOPED_TRACE(smmsim::HexText(Case.Port));
    Calls.clear();
    Firmware.RaiseIoTrap(Case.Port, 0x1234A55A);
    EXPECT_EQ(HandlesThatRan(), Case.Reached);
    for (const Received& Call : Calls) {
      EXPECT_EQ(Call.Buffer, BytesOf(UINT32{0x1234A55A}));
    }
  }
  // The last port of the loop reached no handler, so a fresh event is needed to have a context to
  // look at. It must still show Length 8, although Writes.Length was set to 1 after registration.
  Calls.clear();
  Firmware.RaiseIoTrap(0x2F8, 7);
  ASSERT_EQ(Calls.size(), 1U);
  EXPECT_EQ(Calls[0].Context, BytesOf(EFI_SMM_IO_TRAP_REGISTER_CONTEXT{0x2F8, 8, WriteTrap}));

  // GPI, the buttons and USB hand over nothing but the registered context.
  struct EventCase {
    const char* Name;
    std::function<smmsim::SmiRecord()> Raise;
    std::vector<EFI_HANDLE> Reached;
    // Compared with the first call only, and left empty where no handler is expected. The second
    // USB handler's context is checked after the loop.
    std::vector<UINT8> FirstContext;
  };
  // The entry phase is expected as four zero bytes, hence UINT32{0} for both buttons. The lambdas
  // hold Firmware by reference and raise nothing until the loop calls them.
  const EventCase Events[] = {
      {"GPI 3", [&] { return Firmware.RaiseGpi(3); }, {Gpi3Handle}, BytesOf(UINTN{3})},
      {"GPI 4", [&] { return Firmware.RaiseGpi(4); }, {}, {}},
      {"GPI 15", [&] { return Firmware.RaiseGpi(15); }, {Gpi15Handle}, BytesOf(UINTN{15})},
      {"power button",
       [&] { return Firmware.RaisePowerButton(); },
       {PowerEntryHandle},
       BytesOf(UINT32{0})},
      {"standby button",
       [&] { return Firmware.RaiseStandbyButton(); },
       {StandbyEntryHandle},
       BytesOf(UINT32{0})},
      {"USB",
       [&] { return Firmware.RaiseUsb(); },
       {LegacyHandle, WakeHandle},
       UsbContextBytes(UsbLegacy, Device)},
  };
  for (const EventCase& Case : Events) {
    SCOPED_TRACE(Case.Name);
    Calls.clear();
    Case.Raise();
    ASSERT_EQ(HandlesThatRan(), Case.Reached);
    for (const Received& Call : Calls) {
      EXPECT_TRUE(Call.Buffer.empty());
      // An empty Buffer alone would also fit a size of zero; this requires that no size pointer
      // was passed at all.
      EXPECT_FALSE(Call.SizeGiven);
    }
    // GPI 4 reaches no handler, so there is no first call to index.
    if (!Calls.empty()) {
      EXPECT_EQ(Calls[0].Context, Case.FirstContext);
    }
  }
  Calls.clear();
  Firmware.RaiseUsb();
  ASSERT_EQ(Calls.size(), 2U);
  EXPECT_EQ(Calls[1].Context, UsbContextBytes(UsbWake, Device));
}

// A refused registration returns EFI_INVALID_PARAMETER, says why where the context is at
// fault, and registers nothing; the edge of each accepted range registers.
TEST(ChildDispatch, RegisterRefusesWhatItsDispatcherCannotServe) {
  SimFirmware Firmware;
  Children Child(Firmware);
  ASSERT_TRUE(Child.AllFound());
  UINT8 DevicePath[4] = {0x7F, 0xFF, 4, 0};
  auto* Device = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath);
  // Every registration lambda below writes through this one variable. The loop sets it back to
  // null before each case, so that a handle from an earlier success cannot pass for a new one.
  EFI_HANDLE Handle = nullptr;
  struct RegisterCase {
    const char* Name;
    std::function<EFI_STATUS()> Register;
    EFI_STATUS Status;
    // A null pointer skips the check, as in the cases that succeed. An empty string is a check of
    // its own: the call line must carry no words after the status, as when the handler, the
    // context pointer, the handle pointer or the protocol pointer is what gets refused.
    const char* Outcome;  // the call line's words after the status; "" for none
  };
  // Returns a closure that registers later. Context is copied into it because the parameter is
  // gone once this lambda returns; Child and Handle belong to the test body and are safely held by
  // reference.
  const auto Timer = [&](EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context) {
    return [&, Context]() mutable {
      return Child.Timer->Register(Child.Timer, Recording<16>, &Context, &Handle);
    };
  };
  const auto Trap = [&](EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context) {
    // Mutable, so that the closure's copy of the context can be passed as a writable object: this
    // dispatcher may write a chosen Address back into it.
    return [&, Context]() mutable {
      return Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Context, &Handle);
    };
  };
  const auto Usb = [&](EFI_SMM_USB_REGISTER_CONTEXT Context) {
    return [&, Context]() mutable {
      return Child.Usb->Register(Child.Usb, Recording<16>, &Context, &Handle);
    };
  };
  const auto Gpi = [&](UINTN Number) {
    return [&, Number] {
      EFI_SMM_GPI_REGISTER_CONTEXT Context{Number};
      return Child.Gpi->Register(Child.Gpi, Recording<8>, &Context, &Handle);
    };
  };
  const RegisterCase Cases[] = {
      {"a tick no list names", Timer({640000, 640001}), EFI_INVALID_PARAMETER,
       "SmiTickInterval is not a rate GetNextShorterInterval lists"},
      {"a period of nothing", Timer({0, 80000}), EFI_INVALID_PARAMETER, "Period 0"},
      {"the shortest tick", Timer({80000, 80000}), EFI_SUCCESS, nullptr},
      {"a null timer handler",
       [&] {
         // Period and tick are both acceptable, which leaves the null handler as the only ground
         // for refusal.
         EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context{640000, 640000};
         return Child.Timer->Register(Child.Timer, nullptr, &Context, &Handle);
       },
       EFI_INVALID_PARAMETER, ""},
      {"a null timer context",
       [&] { return Child.Timer->Register(Child.Timer, Recording<16>, nullptr, &Handle); },
       EFI_INVALID_PARAMETER, ""},
      {"a null handle pointer",
       [&] {
         EFI_SMM_GPI_REGISTER_CONTEXT Context{0};
         return Child.Gpi->Register(Child.Gpi, Recording<8>, &Context, nullptr);
       },
       EFI_INVALID_PARAMETER, ""},
      {"another dispatcher's protocol",
       [&] {
         EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context{EfiPowerButtonEntry};
         // The function is the power button's but the protocol pointer is the standby button's.
         // Handler, context and handle pointer are all valid, so the refusal can only come from
         // checking that first argument.
         return Child.Power->Register(
             reinterpret_cast<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*>(Child.Standby),
             Recording<4>, &Context, &Handle);
       },
       EFI_INVALID_PARAMETER, ""},
      {"USB type 2", Usb({2, Device}), EFI_INVALID_PARAMETER, "no such USB SMI type"},
      {"USB without a device", Usb({UsbWake, nullptr}), EFI_INVALID_PARAMETER, "no device path"},
      {"the last GPI", Gpi(15), EFI_SUCCESS, nullptr},
      {"one GPI past the last", Gpi(16), EFI_INVALID_PARAMETER,
       "GpiNum is not below NumSupportedGpis"},
      {"power button phase 2",
       [&] {
         EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context{EfiPowerButtonMax};
         return Child.Power->Register(Child.Power, Recording<4>, &Context, &Handle);
       },
       EFI_INVALID_PARAMETER, "no such phase"},
      {"standby button phase 2",
       [&] {
         EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT Context{EfiStandbyButtonMax};
         return Child.Standby->Register(Child.Standby, Recording<4>, &Context, &Handle);
       },
       EFI_INVALID_PARAMETER, "no such phase"},
      {"trap type 3", Trap({0x400, 1, IoTrapTypeMaximum}), EFI_INVALID_PARAMETER,
       "no such trap type"},
      {"a trap of no ports", Trap({0x400, 0, WriteTrap}), EFI_INVALID_PARAMETER, "Length 0"},
      {"a trap past port 0xFFFF", Trap({0xFFFF, 2, WriteTrap}), EFI_INVALID_PARAMETER,
       "the range runs past port 0xFFFF"},
      {"a trap of the last port", Trap({0xFFFF, 1, ReadTrap}), EFI_SUCCESS, nullptr},
  };
  for (const RegisterCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Accepted cases stay registered for the rest of the loop, so each count is compared with the
    // one just before its own call and not with zero.
    const size_t Before = Firmware.Registrations().size();
    Handle = nullptr;
    EXPECT_EQ(Case.Register(), Case.Status);
    EXPECT_EQ(Firmware.Registrations().size(), Before + (Case.Status == EFI_SUCCESS ? 1 : 0));
    EXPECT_EQ(Handle != nullptr, Case.Status == EFI_SUCCESS);
    if (Case.Outcome != nullptr) {
      // Reads the newest line of the call log, so no other logged firmware call may come between
      // Case.Register() and this check.
      EXPECT_EQ(Firmware.Log().Calls().back().Outcome, Case.Outcome);
    }
  }
}

// The rates come longest first (64, 32, 16 and 8 ms, in 100 ns units), each pointer handing on
// to the next, and null after the last; a pointer it never handed out is refused.
TEST(ChildDispatch, GetNextShorterIntervalListsTheRatesLongestFirst) {
  SimFirmware Firmware;
  Children Child(Firmware);
  ASSERT_NE(Child.Timer, nullptr);
  std::vector<UINT64> Rates;
  // A null pointer asks for the first rate. Each call then replaces it with a pointer to the
  // dispatcher's own next value, and that pointer has to be passed back unchanged to move on.
  UINT64* Interval = nullptr;
  // The limit of 16 rates in the condition ends the loop even if the list never returned null; the
  // comparison after it would then fail instead of the test hanging.
  do {
    ASSERT_EQ(Child.Timer->GetNextShorterInterval(Child.Timer, &Interval), EFI_SUCCESS);
    if (Interval != nullptr) {
      Rates.push_back(*Interval);
      // Each rate it lists is one a registration may tick at.
      EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context{*Interval, *Interval};
      EFI_HANDLE Handle = nullptr;
      EXPECT_EQ(Child.Timer->Register(Child.Timer, Recording<16>, &Context, &Handle), EFI_SUCCESS);
    }
  } while (Interval != nullptr && Rates.size() < 16);
  EXPECT_EQ(Rates, (std::vector<UINT64>{640000, 320000, 160000, 80000}));
  // The log also holds the Register calls made inside the loop, so it is filtered by service
  // first. Entry 0 is the call made with a null pointer, which the log shows as "first".
  EXPECT_EQ(smmsim::FormatCall(
                Firmware.Log().CallsTo(FirmwareService::PeriodicTimerGetNextShorterInterval)[0]),
            "PeriodicTimerDispatch2.GetNextShorterInterval(first) -> EFI_SUCCESS: 640000");

  // The value equals a listed rate on purpose. Only the address differs, so the refusal shows that
  // the dispatcher goes by the pointer and not by the number behind it.
  UINT64 OwnRate = 640000;
  Interval = &OwnRate;
  EXPECT_EQ(Child.Timer->GetNextShorterInterval(Child.Timer, &Interval), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Interval, &OwnRate);
  // Must be read before the next call, which becomes the newest line of the log.
  EXPECT_EQ(Firmware.Log().Calls().back().Outcome, "not a rate this dispatcher handed out");
  EXPECT_EQ(Child.Timer->GetNextShorterInterval(Child.Timer, nullptr), EFI_INVALID_PARAMETER);
}

// With Address 0 the dispatcher chooses the range, aligned to its size, clear of every trap,
// and writes it back; the range it chose is the one the trap then serves.
TEST(ChildDispatch, AnIoTrapAtAddressZeroGetsAFreeRangeWrittenBack) {
  SimFirmware Firmware;
  Children Child(Firmware);
  ASSERT_NE(Child.IoTrap, nullptr);
  // Length 0x12 takes ports 0x1000 to 0x1011, an end that is not aligned to 8, so the search has
  // to round up and not just continue at 0x1012.
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Fixed{0x1000, 0x12, WriteTrap};
  EFI_HANDLE FixedHandle = nullptr;
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Fixed, &FixedHandle), EFI_SUCCESS);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT First{0, 8, WriteTrap}, Second{0, 8, ReadWriteTrap};
  EFI_HANDLE FirstHandle = nullptr, SecondHandle = nullptr;
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &First, &FirstHandle), EFI_SUCCESS);
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Second, &SecondHandle),
            EFI_SUCCESS);
  // 0x1000 to 0x1011 is taken: the first 8-aligned ranges clear of it.
  EXPECT_EQ(First.Address, 0x1018);
  // First holds 0x1018 to 0x101F, so the next range starts at 0x1018 + 8 = 0x1020. A chosen range
  // counts as taken for the next search just like a fixed one.
  EXPECT_EQ(Second.Address, 0x1020);
  EXPECT_EQ(First.Length, 8);
  EXPECT_EQ(Firmware.Log().Calls().back().Outcome, "handle 3, Address 0x1020 chosen");
  Calls.clear();
  // The two ports lie on either side of the border between the chosen ranges: the last port of
  // First and the first port of Second. Each write must reach one handler, in this order.
  Firmware.RaiseIoTrap(0x101F, 1);
  Firmware.RaiseIoTrap(0x1020, 2);
  EXPECT_EQ(HandlesThatRan(), (std::vector<EFI_HANDLE>{FirstHandle, SecondHandle}));
  // A freed range is free again.
  ASSERT_EQ(Child.IoTrap->UnRegister(Child.IoTrap, FirstHandle), EFI_SUCCESS);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Third{0, 4, WriteTrap};
  EFI_HANDLE ThirdHandle = nullptr;
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Third, &ThirdHandle), EFI_SUCCESS);
  // The alignment follows the length asked for: 0x1012 rounded up to a multiple of 4 is 0x1014,
  // where a length of 8 gave 0x1018.
  EXPECT_EQ(Third.Address, 0x1014);
  // Ranges of 0x4000 ports start at 0x4000, 0x8000 or 0xC000: once traps cover those, none
  // is left, and nothing is written back.
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Quarter{0x4000, 0x4000, WriteTrap},
      Half{0x8000, 0x8000, ReadTrap}, Huge{0, 0x4000, WriteTrap};
  EFI_HANDLE QuarterHandle = nullptr, HalfHandle = nullptr, HugeHandle = nullptr;
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Quarter, &QuarterHandle),
            EFI_SUCCESS);
  ASSERT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Half, &HalfHandle), EFI_SUCCESS);
  // Quarter holds 0x4000 to 0x7FFF and Half 0x8000 to 0xFFFF, so every candidate start is taken.
  // The request itself is well formed, hence a status other than EFI_INVALID_PARAMETER.
  EXPECT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Huge, &HugeHandle),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Huge.Address, 0);
  EXPECT_EQ(HugeHandle, nullptr);
}

// Past the registration limit a trap at Address 0 fails before any range is written back.
TEST(ChildDispatch, AnIoTrapPastTheRegistrationLimitWritesNothingBack) {
  SimFirmware Firmware;
  Children Child(Firmware);
  ASSERT_TRUE(Child.AllFound());
  EFI_SMM_GPI_REGISTER_CONTEXT Gpi{0};
  EFI_HANDLE Handle = nullptr;
  // The same context is registered again and again, since duplicates are accepted and each one
  // takes up a place. The ASSERT inside also ends the loop if a registration is refused early.
  while (Firmware.Registrations().size() < smmsim::RegistrationLimit) {
    ASSERT_EQ(Child.Gpi->Register(Child.Gpi, Recording<8>, &Gpi, &Handle), EFI_SUCCESS);
  }
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Trap{0, 4, WriteTrap};
  // The loop left the last GPI handle here; without the reset the null check at the end would fail
  // even though the trap was refused.
  Handle = nullptr;
  EXPECT_EQ(Child.IoTrap->Register(Child.IoTrap, Recording<8>, &Trap, &Handle),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Trap.Address, 0);
  EXPECT_EQ(Handle, nullptr);
}

// Each dispatcher's UnRegister takes back its own handle, also from inside the handler it
// names: that handler runs for the SMI it is in and for none after. A handle of another
// dispatcher is misuse.
struct SelfRemoval {
  std::function<EFI_STATUS(EFI_HANDLE)> UnRegister;
  // Starts as a status the test does not expect, so a handler that never ran cannot look like a
  // successful removal.
  EFI_STATUS Status = EFI_NOT_READY;
  size_t Runs = 0;
};
// The handler has no parameter through which a test could pass its own state, so it finds it here.
// It must point to a live SelfRemoval whenever an event can reach UnRegistersItself, which
// dereferences it unchecked.
SelfRemoval* Removing = nullptr;

// Gives up its own registration while the dispatcher is still in the middle of calling it. The
// status is stored for the test to check after the event has returned.
EFI_STATUS EFIAPI UnRegistersItself(EFI_HANDLE Handle, const VOID*, VOID*, UINTN*) {
  ++Removing->Runs;
  Removing->Status = Removing->UnRegister(Handle);
  return EFI_SUCCESS;
}

TEST(ChildDispatch, AHandlerMayUnRegisterItselfAndNoLaterSmiReachesIt) {
  SimFirmware Firmware;
  Children Child(Firmware);
  ASSERT_TRUE(Child.AllFound());
  UINT8 DevicePath[4] = {0x7F, 0xFF, 4, 0};
  struct Case {
    const char* Name;
    std::function<EFI_STATUS(EFI_HANDLE*)> Register;
    std::function<EFI_STATUS(EFI_HANDLE)> UnRegister;
    std::function<smmsim::SmiRecord()> Raise;
  };
  const Case Cases[] = {
      {"periodic timer",
       [&](EFI_HANDLE* Handle) {
         // Lives only until this lambda returns, long before the event is raised, so the case
         // depends on Register having copied it.
         EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context{320000, 320000};
         return Child.Timer->Register(Child.Timer, UnRegistersItself, &Context, Handle);
       },
       [&](EFI_HANDLE Handle) { return Child.Timer->UnRegister(Child.Timer, Handle); },
       [&] { return Firmware.RaisePeriodicTimer(); }},
      {"USB",
       [&](EFI_HANDLE* Handle) {
         EFI_SMM_USB_REGISTER_CONTEXT Context{
             UsbLegacy, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath)};
         return Child.Usb->Register(Child.Usb, UnRegistersItself, &Context, Handle);
       },
       [&](EFI_HANDLE Handle) { return Child.Usb->UnRegister(Child.Usb, Handle); },
       [&] { return Firmware.RaiseUsb(); }},
      {"GPI",
       [&](EFI_HANDLE* Handle) {
         EFI_SMM_GPI_REGISTER_CONTEXT Context{7};
         return Child.Gpi->Register(Child.Gpi, UnRegistersItself, &Context, Handle);
       },
       [&](EFI_HANDLE Handle) { return Child.Gpi->UnRegister(Child.Gpi, Handle); },
       [&] { return Firmware.RaiseGpi(7); }},
      {"standby button",
       [&](EFI_HANDLE* Handle) {
         EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT Context{EfiStandbyButtonEntry};
         return Child.Standby->Register(Child.Standby, UnRegistersItself, &Context, Handle);
       },
       [&](EFI_HANDLE Handle) { return Child.Standby->UnRegister(Child.Standby, Handle); },
       [&] { return Firmware.RaiseStandbyButton(); }},
      {"power button",
       [&](EFI_HANDLE* Handle) {
         EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context{EfiPowerButtonEntry};
         return Child.Power->Register(Child.Power, UnRegistersItself, &Context, Handle);
       },
       [&](EFI_HANDLE Handle) { return Child.Power->UnRegister(Child.Power, Handle); },
       [&] { return Firmware.RaisePowerButton(); }},
      {"IO trap",
       [&](EFI_HANDLE* Handle) {
         // The trap covers 0x2000 to 0x2003, and the event below writes to the last of these
         // ports.
         EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context{0x2000, 4, WriteTrap};
         return Child.IoTrap->Register(Child.IoTrap, UnRegistersItself, &Context, Handle);
       },
       [&](EFI_HANDLE Handle) { return Child.IoTrap->UnRegister(Child.IoTrap, Handle); },
       [&] { return Firmware.RaiseIoTrap(0x2003, 0); }},
  };
  std::vector<EFI_HANDLE> Handles;
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Name);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Each.Register(&Handle), EFI_SUCCESS);
    SelfRemoval Removal{Each.UnRegister};
    Removing = &Removal;
    // The handlers of earlier cases have removed themselves by now, so exactly one run is
    // expected: removal during the call must neither suppress nor repeat it.
    EXPECT_EQ(Each.Raise().Runs.size(), 1U);
    EXPECT_EQ(Removal.Status, EFI_SUCCESS);
    EXPECT_TRUE(Each.Raise().Runs.empty());
    // Counted by the handler itself, so it confirms independently of the returned record that the
    // second event did not run it.
    EXPECT_EQ(Removal.Runs, 1U);
    // The handle went dead inside the handler. Giving it back again is refused and logs one error,
    // which the count after the loop relies on.
    EXPECT_EQ(Each.UnRegister(Handle), EFI_INVALID_PARAMETER);
    // Removal ends with this iteration, so the global pointer must not outlast it.
    Removing = nullptr;
    Handles.push_back(Handle);
  }
  EXPECT_EQ(Firmware.Errors().size(), std::size(Cases));  // each second UnRegister, once

  // A live handle of one dispatcher is refused by the others, and stays registered.
  Firmware.ClearErrors();
  EFI_SMM_GPI_REGISTER_CONTEXT Context{1};
  EFI_HANDLE GpiHandle = nullptr;
  ASSERT_EQ(Child.Gpi->Register(Child.Gpi, Recording<8>, &Context, &GpiHandle), EFI_SUCCESS);
  EXPECT_EQ(Child.IoTrap->UnRegister(Child.IoTrap, GpiHandle), EFI_INVALID_PARAMETER);
  // Stops the test before Errors()[0] is read if nothing was logged.
  ASSERT_EQ(Firmware.Errors().size(), 1U);
  EXPECT_NE(Firmware.Errors()[0].find("IoTrapDispatch2.UnRegister(handle " +
                                      std::to_string(Firmware.HandleNumber(GpiHandle)) +
                                      "): a handle of another dispatcher"),
            std::string::npos)
      << Firmware.Errors()[0];
  Calls.clear();
  // The GPI handler still runs, which shows that the refused UnRegister left the registration in
  // place.
  EXPECT_EQ(Firmware.RaiseGpi(1).Runs.size(), 1U);
}

}  // namespace

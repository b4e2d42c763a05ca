// The child dispatchers' protocols: periodic timer (Register, UnRegister and
// GetNextShorterInterval), USB, GPI, standby button, power button and IO trap (Register and
// UnRegister). Each Register checks and copies its context and hands back a handle; UnRegister
// takes it back, also from inside the handler it names.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

namespace {

// Ports below this belong to the platform's fixed devices (the legacy ISA range, the
// progress-code and SMI command ports, PCI configuration): a range the IO trap dispatcher
// chooses starts here or above.
constexpr uint32_t FirstChosenIoTrapPort = 0x1000;
// One past the last port, so range ends are exclusive. The value needs more than 16 bits, which is
// why range sums are made in uint32_t.
constexpr uint32_t PortSpaceEnd = 0x10000;

// A phase outside the two known ones comes out as its number, so a bad context can still be
// described.
std::string PhaseText(UINT32 Phase) {
  return Phase == 0 ? "phase entry" : Phase == 1 ? "phase exit" : "phase " + std::to_string(Phase);
}

std::string UsbTypeText(EFI_USB_SMI_TYPE Type) {
  return Type == UsbLegacy ? "legacy" : Type == UsbWake ? "wake" : std::to_string(Type);
}

// Takes any value, including those IoTrapRefuses turns down, because the text is made before the
// check.
std::string IoTrapTypeText(EFI_SMM_IO_TRAP_DISPATCH_TYPE Type) {
  switch (Type) {
    case WriteTrap:
      return "write";
    case ReadTrap:
      return "read";
    case ReadWriteTrap:
      return "read-write";
    default:
      return "type " + std::to_string(Type);
  }
}

// The match is exact: a rate between two listed ones is not rounded to a neighbour.
bool IsListedInterval(UINT64 Interval) {
  return std::find(std::begin(PeriodicTimerIntervals), std::end(PeriodicTimerIntervals),
                   Interval) != std::end(PeriodicTimerIntervals);
}

// Each of these constants holds what sets one dispatcher apart for the shared RegisterWithContext:
// the service to log, the SMI kind, the HandlerRegistration member for its context, a function
// that describes a context and one that checks it. The check returns null for a context it accepts
// and otherwise the reason for refusing it.
constexpr ContextDispatcher<EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT> PeriodicTimerDispatcher{
    FirmwareService::PeriodicTimerDispatchRegister,
    std::nullopt,
    SmiKind::PeriodicTimer,
    &HandlerRegistration::PeriodicTimer,
    [](const SimFirmware&, const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT& Context) {
      return "Period " + std::to_string(Context.Period) + ", SmiTickInterval " +
             std::to_string(Context.SmiTickInterval);
    },
    [](const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT& Context) -> const char* {
      if (!IsListedInterval(Context.SmiTickInterval)) {
        return "SmiTickInterval is not a rate GetNextShorterInterval lists";
      }
      // A period of 0 asks for no wait at all, which no rate can serve.
      return Context.Period == 0 ? "Period 0" : nullptr;
    }};

// Describing a device takes the firmware object, which is why the text functions of all these
// dispatchers receive one. The device path is only tested for null and described by its address;
// neither function here reads its contents.
constexpr ContextDispatcher<EFI_SMM_USB_REGISTER_CONTEXT> UsbDispatcher{
    FirmwareService::UsbDispatchRegister,
    std::nullopt,
    SmiKind::Usb,
    &HandlerRegistration::Usb,
    [](const SimFirmware& Self, const EFI_SMM_USB_REGISTER_CONTEXT& Context) {
      return "type " + UsbTypeText(Context.Type) + ", device " +
             Self.DescribeAddress(Context.Device);
    },
    [](const EFI_SMM_USB_REGISTER_CONTEXT& Context) -> const char* {
      if (Context.Type != UsbLegacy && Context.Type != UsbWake) {
        return "no such USB SMI type";
      }
      // The device path names the controller whose SMIs the handler wants; without one the
      // dispatcher has nothing to enable.
      return Context.Device == nullptr ? "no device path" : nullptr;
    }};

// Valid numbers run from 0 to NumberOfGpis - 1. InstallChildDispatchers publishes the same
// constant as NumSupportedGpis, so the limit the image reads is the one enforced here.
constexpr ContextDispatcher<EFI_SMM_GPI_REGISTER_CONTEXT> GpiDispatcher{
    FirmwareService::GpiDispatchRegister,
    std::nullopt,
    SmiKind::Gpi,
    &HandlerRegistration::Gpi,
    [](const SimFirmware&, const EFI_SMM_GPI_REGISTER_CONTEXT& Context) {
      return "GpiNum " + std::to_string(Context.GpiNum);
    },
    [](const EFI_SMM_GPI_REGISTER_CONTEXT& Context) -> const char* {
      return Context.GpiNum < NumberOfGpis ? nullptr : "GpiNum is not below NumSupportedGpis";
    }};

// EfiStandbyButtonMax is the enumeration's end marker and not a phase, so it is refused along with
// everything above it.
constexpr ContextDispatcher<EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT> StandbyButtonDispatcher{
    FirmwareService::StandbyButtonDispatchRegister,
    std::nullopt,
    SmiKind::StandbyButton,
    &HandlerRegistration::StandbyButton,
    [](const SimFirmware&, const EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT& Context) {
      return PhaseText(Context.Phase);
    },
    [](const EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT& Context) -> const char* {
      return Context.Phase < EfiStandbyButtonMax ? nullptr : "no such phase";
    }};

// Shares its phase texts with the standby button but has its own kind, context member and end
// marker, so the two dispatchers' registrations stay distinct.
constexpr ContextDispatcher<EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT> PowerButtonDispatcher{
    FirmwareService::PowerButtonDispatchRegister,
    std::nullopt,
    SmiKind::PowerButton,
    &HandlerRegistration::PowerButton,
    [](const SimFirmware&, const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT& Context) {
      return PhaseText(Context.Phase);
    },
    [](const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT& Context) -> const char* {
      return Context.Phase < EfiPowerButtonMax ? nullptr : "no such phase";
    }};

// Shows the context as the image passed it: a request for a chosen range reads Address 0 here, and
// the port picked for it appears in the call's outcome instead.
std::string IoTrapText(const EFI_SMM_IO_TRAP_REGISTER_CONTEXT& Context) {
  return "Address " + HexText(Context.Address) + ", Length " + std::to_string(Context.Length) +
         ", " + IoTrapTypeText(Context.Type);
}

// Returns null for an acceptable context, otherwise the reason. IoTrapRegister relies on the
// Length test here, since it asks FreeIoTrapRange for a range only after this has passed.
const char* IoTrapRefuses(const EFI_SMM_IO_TRAP_REGISTER_CONTEXT& Context) {
  if (Context.Type >= IoTrapTypeMaximum) {
    return "no such trap type";
  }
  if (Context.Length == 0) {
    return "Length 0";
  }
  // Address 0 asks for a range to be chosen, so there is nothing to test yet. Otherwise the end
  // may equal 0x10000: Address 0xFFF0 with Length 0x10 passes, with Length 0x11 it is refused.
  if (Context.Address != 0 && uint32_t{Context.Address} + Context.Length > PortSpaceEnd) {
    return "the range runs past port 0xFFFF";
  }
  return nullptr;
}

}  // namespace

// First fit: walks the live traps in order of address and returns the lowest suitably aligned
// start whose ports are all free, or nothing when the port space is used up. It reserves nothing
// itself; the range counts as taken once a live registration carries it. With Length 6 and one
// trap on 0x1000 to 0x1003, the alignment is 8, the start 0x1000 collides, and the result is
// 0x1008.
std::optional<UINT16> SimFirmware::FreeIoTrapRange(UINT16 Length) const {
  uint32_t Alignment = 1;
  // Ends at the smallest power of two not below Length: 6 gives 8, and 8 stays 8.
  while (Alignment < Length) {
    Alignment <<= 1;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Taken;  // [start, end) of each live trap
  for (const HandlerRegistration& Registration : Registrations_) {
    // Registrations_ can still hold entries marked Unregistered; their ports are free to hand out
    // again.
    if (!Registration.Unregistered && Registration.Kind == SmiKind::IoTrap) {
      Taken.emplace_back(Registration.IoTrap.Address,
                         uint32_t{Registration.IoTrap.Address} + Registration.IoTrap.Length);
    }
  }
  // Pairs sort by start first. The walk below depends on it: once a gap is large enough, no later
  // trap can reach into it.
  std::sort(Taken.begin(), Taken.end());
  const auto AlignUp = [Alignment](uint32_t Port) {
    // The mask works only because Alignment is a power of two: with 8, port 0x1001 becomes 0x1008
    // and 0x1008 stays.
    return (Port + Alignment - 1) & ~(Alignment - 1);
  };
  uint32_t Start = AlignUp(FirstChosenIoTrapPort);
  for (const auto& [TakenStart, TakenEnd] : Taken) {
    // The ends are exclusive, so a range may finish exactly where the next trap begins.
    if (Start + Length <= TakenStart) {
      break;
    }
    // A trap that ends at or below Start, such as one on the fixed ports, must not pull Start back
    // down.
    if (TakenEnd > Start) {
      Start = AlignUp(TakenEnd);
    }
  }
  // Also guards the cast below: Length is at least 1 here, so a Start that passes is at most
  // 0xFFFF and fits UINT16.
  if (Start + Length > PortSpaceEnd) {
    return std::nullopt;
  }
  return static_cast<UINT16>(Start);
}

// Apart from IoTrapRegister and GetNextShorterInterval, these callbacks are thin: they compare
// This with the protocol member of the active SimFirmware and pass the result to a shared helper
// along with the dispatcher's constants. A wrong This is therefore not answered here but travels
// on as a false argument.
struct SimFirmware::ChildDispatcherCallbacks : CallbackSupport {
  static EFI_STATUS EFIAPI TimerRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                         EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                         EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT* RegisterContext,
                                         EFI_HANDLE* DispatchHandle) {
    // The frame address is taken in this function and handed down, as the helper's own frame would
    // be a different one.
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, PeriodicTimerDispatcher, This == &Self.PeriodicTimerDispatch_,
                               DispatchFunction, RegisterContext, DispatchHandle,
                               __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI TimerUnRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                           EFI_HANDLE DispatchHandle) {
    // Registering and unregistering must name the same SmiKind, here the one in
    // PeriodicTimerDispatcher, for a handle to match its dispatcher.
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::PeriodicTimerDispatchUnRegister,
                      SmiKind::PeriodicTimer, This == &Self.PeriodicTimerDispatch_, DispatchHandle);
  }

  // Null in *SmiTickInterval asks for the longest rate; a rate this call handed out asks for
  // the next shorter one, null after the shortest. Any other pointer is refused.
  static EFI_STATUS EFIAPI GetNextShorterInterval(
      const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This, UINT64** SmiTickInterval) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::PeriodicTimerGetNextShorterInterval, "null");
    if (!PassableOut(Self, Call, SmiTickInterval, sizeof(UINT64*), "interval pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    // Failure is the starting point and only a found Next changes it, so a foreign This, a null
    // SmiTickInterval and an unknown pointer all end as EFI_INVALID_PARAMETER.
    Call.Status = EFI_INVALID_PARAMETER;
    if (This != &Self.PeriodicTimerDispatch_) {
      Call.Outcome = "not this dispatcher's protocol";
    } else if (SmiTickInterval != nullptr) {
      // Read once into a local, so the pointer that is looked up is also the one reported.
      UINT64* const Current = LoadUnaligned<UINT64*>(SmiTickInterval);
      std::optional<size_t> Next;
      if (Current == nullptr) {
        Call.Arguments = "first";
        // The table runs from the longest rate to the shortest, so index 0 starts the enumeration.
        Next = 0;
      } else {
        for (size_t Index = 0; Index < PeriodicTimerIntervalCount; ++Index) {
          // Compares addresses, not rates. The image's pointer is never followed, and a pointer to
          // the image's own copy of a listed rate is refused.
          if (Current == &Self.TimerIntervals_[Index]) {
            Call.Arguments = std::to_string(PeriodicTimerIntervals[Index]);
            // For the last entry this equals PeriodicTimerIntervalCount, one past the table. The
            // bounds test below turns it into null, which still counts as success and ends the
            // image's loop.
            Next = Index + 1;
          }
        }
        if (!Next.has_value()) {
          Call.Arguments = Self.DescribeAddress(Current);
          Call.Outcome = "not a rate this dispatcher handed out";
        }
      }
      if (Next.has_value()) {
        UINT64* const Result =
            *Next < PeriodicTimerIntervalCount ? &Self.TimerIntervals_[*Next] : nullptr;
        StoreUnaligned(SmiTickInterval, Result);
        Call.Status = EFI_SUCCESS;
        // The text comes from the constant table rather than from TimerIntervals_, to which the
        // image holds writable pointers.
        Call.Outcome = Result != nullptr ? std::to_string(PeriodicTimerIntervals[*Next])
                                         : std::string("none shorter");
      }
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  // The context type must agree with the one UsbDispatcher is built for; its describe and check
  // functions take that type.
  static EFI_STATUS EFIAPI UsbRegister(const EFI_SMM_USB_DISPATCH2_PROTOCOL* This,
                                       EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                       EFI_SMM_USB_REGISTER_CONTEXT* RegisterContext,
                                       EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, UsbDispatcher, This == &Self.UsbDispatch_, DispatchFunction,
                               RegisterContext, DispatchHandle, __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI UsbUnRegister(const EFI_SMM_USB_DISPATCH2_PROTOCOL* This,
                                         EFI_HANDLE DispatchHandle) {
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::UsbDispatchUnRegister, SmiKind::Usb,
                      This == &Self.UsbDispatch_, DispatchHandle);
  }

  static EFI_STATUS EFIAPI GpiRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL* This,
                                       EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                       EFI_SMM_GPI_REGISTER_CONTEXT* RegisterContext,
                                       EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, GpiDispatcher, This == &Self.GpiDispatch_, DispatchFunction,
                               RegisterContext, DispatchHandle, __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI GpiUnRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL* This,
                                         EFI_HANDLE DispatchHandle) {
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::GpiDispatchUnRegister, SmiKind::Gpi,
                      This == &Self.GpiDispatch_, DispatchHandle);
  }

  // Standby and power button have separate protocol members, so passing one button's protocol to
  // the other's function makes the This comparison false.
  static EFI_STATUS EFIAPI StandbyButtonRegister(
      const EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL* This,
      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
      EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, StandbyButtonDispatcher, This == &Self.StandbyButtonDispatch_,
                               DispatchFunction, RegisterContext, DispatchHandle,
                               __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI StandbyButtonUnRegister(
      const EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle) {
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::StandbyButtonDispatchUnRegister,
                      SmiKind::StandbyButton, This == &Self.StandbyButtonDispatch_, DispatchHandle);
  }

  static EFI_STATUS EFIAPI PowerButtonRegister(
      const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* This,
      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
      EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, PowerButtonDispatcher, This == &Self.PowerButtonDispatch_,
                               DispatchFunction, RegisterContext, DispatchHandle,
                               __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI PowerButtonUnRegister(
      const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle) {
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::PowerButtonDispatchUnRegister, SmiKind::PowerButton,
                      This == &Self.PowerButtonDispatch_, DispatchHandle);
  }

  // The context is IN OUT: with Address 0 the dispatcher chooses the range and writes it back.
  static EFI_STATUS EFIAPI IoTrapRegister(const EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL* This,
                                          EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                          EFI_SMM_IO_TRAP_REGISTER_CONTEXT* RegisterContext,
                                          EFI_HANDLE* DispatchHandle) {
    // Does by hand what the other dispatchers leave to RegisterWithContext, because this context
    // may have to be written back. The order is: check that the context can be read, copy it,
    // judge the copy, choose a range if asked to, and leave the rest to Register.
    SimFirmware& Self = Active();
    const void* const Frame = __builtin_frame_address(0);
    FirmwareCall Call = MakeCall(FirmwareService::IoTrapDispatchRegister, "");
    if (!Passable(Self, Call, RegisterContext, sizeof(*RegisterContext), "register context",
                  Frame)) {
      return Call.Status;
    }
    Call.Arguments = "handler " + Self.DescribeHandler(DispatchFunction) + ", ";
    // Collects the argument checks instead of returning at the first failure, so that Register
    // receives the call with its full text and deals with the refusal.
    bool Valid = This == &Self.IoTrapDispatch_ && DispatchFunction != nullptr &&
                 RegisterContext != nullptr && DispatchHandle != nullptr;
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::IoTrap;
    Registration.Handler = DispatchFunction;
    if (RegisterContext == nullptr) {
      Call.Arguments += "context null";
    } else {
      // Everything after this works on the copy, so the values checked are the values registered,
      // even if the image's structure changes later.
      EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context =
          LoadUnaligned<EFI_SMM_IO_TRAP_REGISTER_CONTEXT>(RegisterContext);
      Call.Arguments += IoTrapText(Context);
      if (const char* Refusal = IoTrapRefuses(Context)) {
        Call.Outcome = Refusal;
        // The copy is still stored in Registration, but with Valid false no range is chosen and
        // the image's context is not written.
        Valid = false;
      } else if (Valid && Context.Address == 0 && Self.Registrations_.size() < RegistrationLimit) {
        // Both out-pointers and the registration limit are checked before the context is
        // written, so a refused call changes nothing.
        if (!PassableOut(Self, Call, RegisterContext, sizeof(*RegisterContext), "register context",
                         Frame) ||
            !PassableOut(Self, Call, DispatchHandle, sizeof(EFI_HANDLE), "handle pointer", Frame)) {
          return Call.Status;
        }
        // The search sees only live registrations. This one is not among them yet, so it cannot
        // collide with itself.
        const std::optional<UINT16> Chosen = Self.FreeIoTrapRange(Context.Length);
        if (!Chosen.has_value()) {
          // Leaves before Register, so the call is logged here. Neither the context nor the handle
          // has been written at this point.
          Call.Status = EFI_OUT_OF_RESOURCES;
          Call.Outcome = "no free range of " + std::to_string(Context.Length) + " ports";
          Self.Log_.Record(Call);
          return Call.Status;
        }
        // Set in the copy first: the same structure then goes back to the image and into
        // Registration, so both name the same ports.
        Context.Address = *Chosen;
        StoreUnaligned(RegisterContext, Context);
        Call.Outcome = "Address " + HexText(*Chosen) + " chosen";
      }
      // Must follow the choice of a range. Copied earlier, the registration would hold Address 0,
      // and FreeIoTrapRange could hand out the same ports twice.
      Registration.IoTrap = Context;
    }
    // Call is moved from, so nothing may use it after this.
    return Register(Self, std::move(Call), Valid, EFI_SUCCESS, Registration, DispatchHandle, Frame);
  }

  static EFI_STATUS EFIAPI IoTrapUnRegister(const EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL* This,
                                            EFI_HANDLE DispatchHandle) {
    // Once the registration is marked Unregistered, FreeIoTrapRange no longer counts its ports as
    // taken.
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::IoTrapDispatchUnRegister, SmiKind::IoTrap,
                      This == &Self.IoTrapDispatch_, DispatchHandle);
  }
};

// Fills the protocol structures held in this SimFirmware. The callbacks recognise a protocol by
// the address of these members, so the object must stay where it is once the image has them.
// Unlike the boot services, these functions are installed directly, without entry-point stubs.
void SimFirmware::InstallChildDispatchers() {
  using Callbacks = ChildDispatcherCallbacks;
  PeriodicTimerDispatch_.Register = Callbacks::TimerRegister;
  PeriodicTimerDispatch_.UnRegister = Callbacks::TimerUnRegister;
  PeriodicTimerDispatch_.GetNextShorterInterval = Callbacks::GetNextShorterInterval;
  // GetNextShorterInterval hands out pointers into this copy and later recognises them by address.
  // The order must stay that of PeriodicTimerIntervals, because one index serves both tables.
  std::copy(std::begin(PeriodicTimerIntervals), std::end(PeriodicTimerIntervals), TimerIntervals_);
  UsbDispatch_.Register = Callbacks::UsbRegister;
  UsbDispatch_.UnRegister = Callbacks::UsbUnRegister;
  GpiDispatch_.Register = Callbacks::GpiRegister;
  GpiDispatch_.UnRegister = Callbacks::GpiUnRegister;
  // Tells the image how many pins there are; GpiDispatcher refuses any GpiNum from this value on.
  GpiDispatch_.NumSupportedGpis = NumberOfGpis;
  StandbyButtonDispatch_.Register = Callbacks::StandbyButtonRegister;
  StandbyButtonDispatch_.UnRegister = Callbacks::StandbyButtonUnRegister;
  PowerButtonDispatch_.Register = Callbacks::PowerButtonRegister;
  PowerButtonDispatch_.UnRegister = Callbacks::PowerButtonUnRegister;
  IoTrapDispatch_.Register = Callbacks::IoTrapRegister;
  IoTrapDispatch_.UnRegister = Callbacks::IoTrapUnRegister;
}

}  // namespace smmsim

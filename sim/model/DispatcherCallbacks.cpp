// The three dispatchers: the software-SMI and sleep-state dispatchers (Register and
// UnRegister) and the second dispatcher (Register).
#include <cstdio>
#include <optional>

#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

namespace {

// Bounds the search for a free value, the check of a requested one and the limit published in the
// protocol, so the three agree.
constexpr UINTN MaximumSwSmiValue = 0xFF;
// A software-SMI registration with this value asks the dispatcher to choose a free one.
constexpr UINTN AnySwSmiValue = ~UINTN{0};

// Two upper-case hex digits a byte with single spaces between: bytes 0x0A and 0xFF give "0A FF".
std::string ContextBytesText(const AUXILIARY_DISPATCH_REGISTER_CONTEXT& Context) {
  std::string Text;
  for (const UINT8 Byte : Context.Bytes) {
    char Digits[4];
    std::snprintf(Digits, sizeof(Digits), "%02X", Byte);
    // Text is empty only before the first byte, so no leading space appears.
    Text += Text.empty() ? "" : " ";
    Text += Digits;
  }
  return Text;
}

// Sleep types S0 to S5, phases entry and exit.
constexpr ContextDispatcher<EFI_SMM_SX_REGISTER_CONTEXT> SleepStateDispatcher{
    FirmwareService::SxDispatchRegister,
    SimDispatcher::SleepState,
    SmiKind::SleepState,
    &HandlerRegistration::SleepState,
    [](const SimFirmware&, const EFI_SMM_SX_REGISTER_CONTEXT& Context) {
      return SleepStateText(Context);
    },
    [](const EFI_SMM_SX_REGISTER_CONTEXT& Context) -> const char* {
      // Type 5 with phase SxExit is the highest pair that gives null; type 6, or a phase above
      // SxExit, gives a non-null text.
      return Context.Type <= 5 && Context.Phase <= SxExit ? nullptr : "";
    }};

// No byte pattern is turned down: the check gives null whatever the context holds.
constexpr ContextDispatcher<AUXILIARY_DISPATCH_REGISTER_CONTEXT> AuxiliaryDispatcher{
    FirmwareService::AuxiliaryDispatchRegister,
    SimDispatcher::Auxiliary,
    SmiKind::Auxiliary,
    &HandlerRegistration::Auxiliary,
    [](const SimFirmware&, const AUXILIARY_DISPATCH_REGISTER_CONTEXT& Context) {
      return "context " + ContextBytesText(Context);
    },
    [](const AUXILIARY_DISPATCH_REGISTER_CONTEXT&) -> const char* { return nullptr; }};

}  // namespace

// The image reaches these through plain function pointers, so they are static, use EFIAPI and find
// their firmware through Active(). This is only compared with the address of the firmware's own
// table, so a call through a copied table fails that test.
struct SimFirmware::DispatcherCallbacks : CallbackSupport {
  // The kind goes along with the handle because the dispatchers share one list of registrations;
  // without it a sleep-state handle could be dropped through the software dispatcher.
  static EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle) {
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::SwDispatchUnRegister, SmiKind::Software,
                      This == &Self.SwDispatch_, DispatchHandle);
  }

  static EFI_STATUS EFIAPI SxUnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle) {
    SimFirmware& Self = Active();
    return UnRegister(Self, FirmwareService::SxDispatchUnRegister, SmiKind::SleepState,
                      This == &Self.SxDispatch_, DispatchHandle);
  }

  // Does its own context handling before Register, because it may write a chosen value back into
  // the caller's context.
  static EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      EFI_SMM_SW_REGISTER_CONTEXT* RegisterContext,
                                      EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SwDispatchRegister,
                                 "handler " + Self.DescribeHandler(DispatchFunction) + ", ");
    // Has to come before the context is loaded below. On refusal the call is already logged, so it
    // must not be recorded again. The frame address is taken here because a helper would give its
    // own frame.
    if (!Passable(Self, Call, RegisterContext, sizeof(*RegisterContext), "register context",
                  __builtin_frame_address(0))) {
      return Call.Status;
    }
    // Collected rather than returned at once, so that a call with bad arguments still reaches
    // Register and is logged with its context.
    bool Valid = This == &Self.SwDispatch_ && DispatchFunction != nullptr &&
                 RegisterContext != nullptr && DispatchHandle != nullptr;
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::Software;
    Registration.Handler = DispatchFunction;
    if (RegisterContext == nullptr) {
      Call.Arguments += "context null";
    } else {
      EFI_SMM_SW_REGISTER_CONTEXT Context =
          LoadUnaligned<EFI_SMM_SW_REGISTER_CONTEXT>(RegisterContext);
      // Formatted before a free value is chosen, so the log shows what the caller asked for, not
      // what it got.
      Call.Arguments += "SwSmiInputValue " + HexText(Context.SwSmiInputValue);
      if (Valid && Context.SwSmiInputValue == AnySwSmiValue &&
          !EfiIsError(Self.RegisterFault(SimDispatcher::Software))) {
        // The lowest value no handler uses, written back as the protocol defines.
        for (UINTN Value = 1; Value <= MaximumSwSmiValue; ++Value) {
          // With 1 and 2 in use, 3 is taken. The search starts at 1, so 0 is never handed out,
          // though a caller may ask for it.
          if (Self.SoftwareHandlerCount(Value) == 0) {
            Context.SwSmiInputValue = Value;
            StoreUnaligned(RegisterContext, Context);
            break;
          }
        }
      }
      // 0xFF passes and 0x100 does not. A request for any free value still holds all ones if none
      // was found, and fails here too.
      Valid = Valid && Context.SwSmiInputValue <= MaximumSwSmiValue;
      // Taken after the choice, so the registration carries the value chosen.
      Registration.Software = Context;
    }
    return Register(Self, std::move(Call), Valid, Self.RegisterFault(SimDispatcher::Software),
                    Registration, DispatchHandle, __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                                      EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, SleepStateDispatcher, This == &Self.SxDispatch_,
                               DispatchFunction, RegisterContext, DispatchHandle,
                               __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI AuxiliaryRegister(
      const AUXILIARY_DISPATCH_PROTOCOL* This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
      const AUXILIARY_DISPATCH_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    return RegisterWithContext(Self, AuxiliaryDispatcher, This == &Self.AuxiliaryDispatch_,
                               DispatchFunction, RegisterContext, DispatchHandle,
                               __builtin_frame_address(0));
  }
};

// Fills the firmware's own tables in place. Their addresses are what the callbacks compare This
// with, so the image must be given these very objects.
void SimFirmware::InstallDispatchers() {
  SwDispatch_.Register = DispatcherCallbacks::SwRegister;
  SwDispatch_.UnRegister = DispatcherCallbacks::SwUnRegister;
  SwDispatch_.MaximumSwiValue = MaximumSwSmiValue;
  SxDispatch_.Register = DispatcherCallbacks::SxRegister;
  SxDispatch_.UnRegister = DispatcherCallbacks::SxUnRegister;
  AuxiliaryDispatch_.Register = DispatcherCallbacks::AuxiliaryRegister;
}

}  // namespace smmsim

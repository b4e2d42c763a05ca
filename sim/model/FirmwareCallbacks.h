// What the simulated firmware's callback sources share (one source per protocol group:
// BootServiceCallbacks.cpp, SmstCallbacks.cpp, DispatcherCallbacks.cpp): the check of each
// pointer the image hands the firmware, the protocol lookup and the recording of a
// registration. Included by those sources only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "firmware/SmmProtocols.h"
#include "sim/model/EventLog.h"
#include "sim/model/ImageMemory.h"
#include "sim/model/SimFirmware.h"

namespace smmsim {

inline constexpr UINT32 SystemTableRevision = (2U << 16) | 70U;
inline constexpr UINT64 RuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"

// The header of both runtime-services tables: the system table's and the SMST's entry.
inline constexpr EFI_TABLE_HEADER RuntimeServicesHeader{
    RuntimeServicesSignature, SystemTableRevision, sizeof(RuntimeServicesTable), 0, 0};

// The firmware vendor both the system table and the SMST name.
inline CHAR16 SimFirmwareVendor[] = u"SmmPostCode simulator";

inline constexpr EFI_MEMORY_TYPE EfiBootServicesCode = 3;
inline constexpr EFI_MEMORY_TYPE EfiBootServicesData = 4;
inline constexpr EFI_MEMORY_TYPE EfiRuntimeServicesCode = 5;

// "EfiRuntimeServicesData", "memory type 9": a pool type as the call log prints it.
std::string MemoryTypeName(EFI_MEMORY_TYPE Type);

// A service's entry point as the table member's type.
template <typename Routine>
Routine EntryPoint(const void* Entry) {
  return reinterpret_cast<Routine>(const_cast<void*>(Entry));
}

inline FirmwareCall MakeCall(FirmwareService Service, std::string Arguments) {
  FirmwareCall Call;
  Call.Service = Service;
  Call.Arguments = std::move(Arguments);
  return Call;
}

// A dispatcher whose Register reads its context and keeps a copy: what it is called, which
// registrations it takes, and where a registration keeps the context.
template <typename Context>
struct ContextDispatcher {
  FirmwareService Service;
  // The dispatcher whose registrations a fault may make fail; none for one no fault reaches.
  std::optional<SimDispatcher> Dispatcher;
  SmiKind Smi;
  Context HandlerRegistration::*Slot;
  std::string (*Describe)(const SimFirmware& Self, const Context& Registered);
  // Why the context is refused (EFI_INVALID_PARAMETER): null when it is taken, "" when the
  // call line gives no reason.
  const char* (*Refuses)(const Context& Registered);
};

struct SimFirmware::CallbackSupport {
  // Takes back a handle that the registration service of Kind gave and has not taken back
  // yet, recorded as a call of Service; any other handle (null included) is misuse.
  static EFI_STATUS UnRegister(SimFirmware& Self, FirmwareService Service, SmiKind Kind,
                               bool ValidThis, EFI_HANDLE DispatchHandle);

  // A pointer the image hands the firmware is used only when it lies in memory the image may
  // pass (its own sections, SMRAM, its stack), and then only through sim/ImageMemory.h; a bad
  // one is the image's fault, named by the call and the argument, and the call fails without
  // touching it.
  static bool Passable(SimFirmware& Self, FirmwareCall& Call, const void* Pointer, size_t Size,
                       const char* Argument, const void* ServiceFrame);

  // An out-pointer must also be memory the image itself may write: one into its read-only data
  // is misuse like any other, and the call fails without writing.
  static bool PassableOut(SimFirmware& Self, FirmwareCall& Call, void* Pointer, size_t Size,
                          const char* Argument, const void* ServiceFrame);

  // Either protocol lookup, recorded as a call of Service: the interface of Protocol in
  // Database (the next one installed since Registration, when one is given and Database takes
  // registrations), or EFI_NOT_FOUND.
  static EFI_STATUS Lookup(SimFirmware& Self, FirmwareService Service, const EFI_GUID* Protocol,
                           const VOID* Registration, VOID** Interface, ProtocolDatabase& Database,
                           const void* ServiceFrame);

  // "(not offered by the simulator)" on a lookup that found nothing, when neither the
  // simulator nor an image ever installed Protocol, which the report then lists.
  static void NoteWhenNotOffered(SimFirmware& Self, const ProtocolDatabase& Database,
                                 const EFI_GUID& Protocol, FirmwareCall& Call);

  // The arguments of either protocol lookup, checked and put into words.
  static bool LookupArguments(SimFirmware& Self, FirmwareCall& Call, const EFI_GUID* Protocol,
                              const VOID* Registration, VOID** Interface, const void* ServiceFrame);

  // A lookup that found Instance: it and EFI_SUCCESS, unless Instance is one the simulator
  // offers and a fault hands back a null interface or another status.
  static void Found(SimFirmware& Self, VOID* Instance, VOID** Interface, FirmwareCall& Call);

  // The simulator's protocol whose interface Instance is, if it is one.
  static std::optional<SimProtocol> OfferedAt(SimFirmware& Self, const VOID* Instance);

  // Records the call and, when Fault is not an error, the registration.
  static EFI_STATUS Register(SimFirmware& Self, FirmwareCall Call, bool Valid, EFI_STATUS Fault,
                             const HandlerRegistration& Registration, EFI_HANDLE* DispatchHandle,
                             const void* ServiceFrame);

  // Register of a dispatcher that only reads its context: the context is checked before
  // anything reads it, named, accepted or not, and copied into the registration.
  template <typename Context>
  static EFI_STATUS RegisterWithContext(SimFirmware& Self, const ContextDispatcher<Context>& Kind,
                                        bool ValidThis,
                                        EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                        const Context* RegisterContext, EFI_HANDLE* DispatchHandle,
                                        const void* ServiceFrame) {
    FirmwareCall Probe = MakeCall(Kind.Service, "");
    if (!Passable(Self, Probe, RegisterContext, sizeof(*RegisterContext), "register context",
                  ServiceFrame)) {
      return Probe.Status;
    }
    const std::optional<Context> Copied =
        RegisterContext != nullptr ? std::optional(LoadUnaligned<Context>(RegisterContext))
                                   : std::nullopt;
    FirmwareCall Call = MakeCall(
        Kind.Service,
        "handler " + Self.DescribeHandler(DispatchFunction) + ", " +
            (Copied.has_value() ? Kind.Describe(Self, *Copied) : std::string("context null")));
    const char* Refusal = Copied.has_value() ? Kind.Refuses(*Copied) : nullptr;
    if (Refusal != nullptr) {
      Call.Outcome = Refusal;
    }
    const bool Valid = ValidThis && DispatchFunction != nullptr && Copied.has_value() &&
                       DispatchHandle != nullptr && Refusal == nullptr;
    HandlerRegistration Registration;
    Registration.Kind = Kind.Smi;
    Registration.Handler = DispatchFunction;
    if (Copied.has_value()) {
      Registration.*Kind.Slot = *Copied;
    }
    const EFI_STATUS Fault =
        Kind.Dispatcher.has_value() ? Self.RegisterFault(*Kind.Dispatcher) : EFI_SUCCESS;
    return Register(Self, std::move(Call), Valid, Fault, Registration, DispatchHandle,
                    ServiceFrame);
  }
};

}  // namespace smmsim

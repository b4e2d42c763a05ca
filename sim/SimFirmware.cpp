#include "sim/SimFirmware.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "firmware/Guids.h"
#include "sim/Isolation.h"

namespace smmsim {

namespace {

// Set by the constructor and cleared by the destructor; Active() hands it to service routines,
// which get no object of their own to work with.
SimFirmware* ActiveFirmware = nullptr;

constexpr UINT64 SystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr UINT64 BootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr UINT64 RuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr UINT64 SmstSignature = 0x54534D53ULL;                     // "SMST"
constexpr UINT32 SystemTableRevision = (2U << 16) | 70U;
constexpr UINT32 SmstRevision = (1U << 16) | 70U;

// SMRAM as drivers see it once the SMM core runs them: closed, locked and cacheable.
constexpr UINT64 SmramClosed = 0x2;
constexpr UINT64 SmramLocked = 0x4;
constexpr UINT64 SmramCacheable = 0x8;

constexpr EFI_MEMORY_TYPE EfiRuntimeServicesCode = 5;
// As large as the largest image the loader accepts.
constexpr size_t ImageSpaceSize = size_t{64} * 1024 * 1024;
constexpr UINTN MaximumSwSmiValue = 0xFF;
// A software-SMI registration with this value asks the dispatcher to choose a free one.
constexpr UINTN AnySwSmiValue = ~UINTN{0};

CHAR16 FirmwareVendor[] = u"SmmPostCode simulator";

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  if (Type == EfiRuntimeServicesCode) {
    return "EfiRuntimeServicesCode";
  }
  if (Type == EfiRuntimeServicesData) {
    return "EfiRuntimeServicesData";
  }
  return "memory type " + std::to_string(Type);
}

std::string SleepStateText(const EFI_SMM_SX_REGISTER_CONTEXT& Context) {
  std::string Text = "S" + std::to_string(Context.Type);
  if (Context.Phase == SxEntry) {
    return Text + " entry";
  }
  if (Context.Phase == SxExit) {
    return Text + " exit";
  }
  return Text + " phase " + std::to_string(Context.Phase);
}

std::string ContextBytesText(const AUXILIARY_DISPATCH_REGISTER_CONTEXT& Context) {
  std::string Text;
  for (const UINT8 Byte : Context.Bytes) {
    char Digits[4];
    std::snprintf(Digits, sizeof(Digits), "%02X", Byte);
    Text += Text.empty() ? "" : " ";
    Text += Digits;
  }
  return Text;
}

// A service's entry point as the table member's type.
template <typename Routine>
Routine EntryPoint(const void* Entry) {
  return reinterpret_cast<Routine>(const_cast<void*>(Entry));
}

FirmwareCall MakeCall(FirmwareService Service, std::string Arguments) {
  FirmwareCall Call;
  Call.Service = Service;
  Call.Arguments = std::move(Arguments);
  return Call;
}

}  // namespace

// The EFIAPI entry points of the simulated tables. Each records its call in the event log.
struct SimFirmware::Callbacks {
  // A pointer the image hands the firmware is read only when it lies in memory the image may
  // pass (its own sections, SMRAM, its stack); a bad one is the image's fault, named by the
  // call and the argument, and the call fails without touching it.
  static bool Passable(SimFirmware& Self, FirmwareCall& Call, const void* Pointer, size_t Size,
                       const char* Argument, const void* ServiceFrame) {
    if (Pointer == nullptr || !InImageCall() || ImageMayPass(Pointer, Size, ServiceFrame)) {
      return true;
    }
    Call.Status = EFI_INVALID_PARAMETER;
    Call.Outcome = std::string(Argument) + " " + Self.DescribeAddress(Pointer) +
                   " lies outside the image, SMRAM and its stack";
    Self.RecordError(std::string(ServiceName(Call.Service)) + ": " + Call.Outcome);
    Self.Log_.Record(Call);
    return false;
  }

  // The arguments of either protocol lookup, checked and put into words.
  static bool LookupArguments(SimFirmware& Self, FirmwareCall& Call, const EFI_GUID* Protocol,
                              const VOID* Registration, VOID** Interface,
                              const void* ServiceFrame) {
    if (!Passable(Self, Call, Protocol, sizeof(EFI_GUID), "protocol GUID", ServiceFrame) ||
        !Passable(Self, Call, Interface, sizeof(VOID*), "interface pointer", ServiceFrame)) {
      return false;
    }
    Call.Arguments = Protocol != nullptr ? ProtocolName(*Protocol) : "null";
    if (Protocol != nullptr) {
      Call.Protocol = *Protocol;
    }
    if (Registration != nullptr) {
      Call.Arguments += ", registration " + Self.DescribeAddress(Registration);
    }
    return true;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                          VOID** Interface) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::LocateProtocol, "");
    if (!LookupArguments(Self, Call, Protocol, Registration, Interface,
                         __builtin_frame_address(0))) {
      return Call.Status;
    }
    Call.Status = EFI_NOT_FOUND;
    if (Protocol == nullptr || Interface == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (EfiGuidEquals(*Protocol, EfiSmmBase2ProtocolGuid) &&
               !Self.Absent(SimProtocol::SmmBase2)) {
      Found(Self, SimProtocol::SmmBase2, &Self.Boot_.Tables().SmmBase2, Interface, Call);
    } else if (EfiGuidEquals(*Protocol, EfiSmmAccess2ProtocolGuid) &&
               !Self.Absent(SimProtocol::SmmAccess2)) {
      Found(Self, SimProtocol::SmmAccess2, &Self.Boot_.Tables().SmmAccess2, Interface, Call);
    } else {
      *Interface = nullptr;
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  // A lookup that found Protocol: its interface and EFI_SUCCESS, unless a fault hands back a
  // null interface or another status.
  static void Found(const SimFirmware& Self, SimProtocol Protocol, VOID* Instance, VOID** Interface,
                    FirmwareCall& Call) {
    const size_t Index = static_cast<size_t>(Protocol);
    *Interface = Self.Config_.Faults.NullInterface[Index] ? nullptr : Instance;
    Call.Status = Self.Config_.Faults.LocateStatus[Index];
    if (*Interface == nullptr) {
      Call.Outcome = "null interface";
    }
  }

  static EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::FreePool, Self.DescribeAddress(Buffer));
    Call.Buffer = reinterpret_cast<uintptr_t>(Buffer);
    const auto Found = Self.BootPool_.find(Buffer);
    if (Buffer != nullptr && Found != Self.BootPool_.end()) {
      Self.Boot_.Pool().Free(Buffer);
      Self.BootPool_.erase(Found);
      Call.Status = EFI_SUCCESS;
    } else {
      Call.Status = EFI_INVALID_PARAMETER;
      Call.Outcome = Self.Pool_.Contains(Buffer) ? "an SMRAM buffer, not a boot-services one"
                                                 : "not a live boot-services pool buffer";
      Self.RecordError("FreePool(" + Call.Arguments + "): " + Call.Outcome);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This,
                                           EFI_SMM_SYSTEM_TABLE2** Smst) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::GetSmstLocation, "");
    if (!Passable(Self, Call, Smst, sizeof(VOID*), "SMST pointer", __builtin_frame_address(0))) {
      return Call.Status;
    }
    if (This != &Self.Boot_.Tables().SmmBase2 || Smst == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else {
      *Smst = &Self.Smst_;
      Call.Outcome = "SMST";
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                           UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* SmramMap) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::GetCapabilities, "");
    if (!Passable(Self, Call, SmramMapSize, sizeof(UINTN), "size pointer",
                  __builtin_frame_address(0)) ||
        (SmramMapSize != nullptr && !Passable(Self, Call, SmramMap, *SmramMapSize,
                                              "descriptor buffer", __builtin_frame_address(0)))) {
      return Call.Status;
    }
    Call.Arguments = "size " + (SmramMapSize != nullptr ? std::to_string(*SmramMapSize) : "null") +
                     ", map " + Self.DescribeAddress(SmramMap);
    Call.Buffer = reinterpret_cast<uintptr_t>(SmramMap);
    const UINTN Needed = Self.Descriptors_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
    // A size that would fit but no map to fill is refused like a missing size.
    if (This != &Self.Boot_.Tables().SmmAccess2 || SmramMapSize == nullptr ||
        (*SmramMapSize >= Needed && SmramMap == nullptr)) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (*SmramMapSize < Needed) {
      *SmramMapSize = Needed;
      Call.Status = EFI_BUFFER_TOO_SMALL;
      Call.Outcome = "needs " + std::to_string(Needed) + " bytes";
    } else {
      std::memcpy(SmramMap, Self.Descriptors_.data(), Needed);
      *SmramMapSize = Needed;
      Call.Outcome = std::to_string(Self.Descriptors_.size()) + " descriptors";
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmAllocatePool,
                                 MemoryTypeName(PoolType) + ", " + std::to_string(Size));
    Call.Size = Size;
    if (!Passable(Self, Call, Buffer, sizeof(VOID*), "buffer pointer",
                  __builtin_frame_address(0))) {
      return Call.Status;
    }
    const SimFaults& Faults = Self.Config_.Faults;
    const std::optional<size_t> Limit = Faults.PoolAllocationLimit;
    const size_t Number = ++Self.PoolRequests_;
    if (Buffer == nullptr ||
        (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData)) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (Limit.has_value() && Self.PoolAllocations_ >= *Limit) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "pool limit of " + std::to_string(*Limit) + " allocations reached";
    } else if (Faults.FailAllocationNumber == Number) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "allocation " + std::to_string(Number) + " made to fail";
    } else if (Faults.FailAllocationSize == Size) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "allocations of " + std::to_string(Size) + " bytes made to fail";
    } else if (VOID* Allocated = Self.Pool_.Allocate(Size); Allocated == nullptr) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "no free block that large";
    } else {
      ++Self.PoolAllocations_;
      *Buffer = Allocated;
      Call.Buffer = reinterpret_cast<uintptr_t>(Allocated);
      Call.Outcome = Self.DescribeAddress(Allocated);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmFreePool, Self.DescribeAddress(Buffer));
    Call.Buffer = reinterpret_cast<uintptr_t>(Buffer);
    const std::optional<size_t> Size = Self.Pool_.AllocationSize(Buffer);
    Call.Size = Size.value_or(0);
    switch (Buffer == nullptr ? PoolFreeResult::NotAllocated : Self.Pool_.Free(Buffer)) {
      case PoolFreeResult::Freed:
        Call.Status = EFI_SUCCESS;
        break;
      case PoolFreeResult::HeaderDamaged:
        Call.Status = EFI_SUCCESS;
        Call.Outcome = "its block header had been overwritten";
        break;
      case PoolFreeResult::DoubleFree:
        Call.Status = EFI_INVALID_PARAMETER;
        Call.Outcome = "double free";
        break;
      case PoolFreeResult::NotAllocated:
        Call.Status = EFI_INVALID_PARAMETER;
        Call.Outcome = "not a buffer the SMM pool gave out";
        break;
    }
    if (!Call.Outcome.empty()) {
      Self.RecordError("SmmFreePool(" + Call.Arguments + "): " + Call.Outcome);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                             VOID** Interface) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmLocateProtocol, "");
    if (!LookupArguments(Self, Call, Protocol, Registration, Interface,
                         __builtin_frame_address(0))) {
      return Call.Status;
    }
    Call.Status = EFI_NOT_FOUND;
    std::optional<SimProtocol> Which;
    VOID* Candidate = nullptr;
    if (Protocol == nullptr || Interface == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (EfiGuidEquals(*Protocol, EfiSmmSwDispatch2ProtocolGuid)) {
      Which = SimProtocol::SwDispatch;
      Candidate = &Self.SwDispatch_;
    } else if (EfiGuidEquals(*Protocol, EfiSmmSxDispatch2ProtocolGuid)) {
      Which = SimProtocol::SxDispatch;
      Candidate = &Self.SxDispatch_;
    } else if (EfiGuidEquals(*Protocol, AuxiliaryDispatchProtocolGuid)) {
      Which = SimProtocol::AuxiliaryDispatch;
      Candidate = &Self.AuxiliaryDispatch_;
    }
    if (Interface != nullptr && Protocol != nullptr) {
      *Interface = nullptr;
      if (Which.has_value() && !Self.Absent(*Which)) {
        Found(Self, *Which, Candidate, Interface, Call);
      }
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  // Records the call and, when Fault is not an error, the registration.
  static EFI_STATUS Register(SimFirmware& Self, FirmwareCall Call, bool Valid, EFI_STATUS Fault,
                             const HandlerRegistration& Registration, EFI_HANDLE* DispatchHandle,
                             const void* ServiceFrame) {
    if (!Passable(Self, Call, DispatchHandle, sizeof(EFI_HANDLE), "handle pointer", ServiceFrame)) {
      return Call.Status;
    }
    if (!Valid) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (EfiIsError(Fault)) {
      Call.Status = Fault;
      Call.Outcome = "failure switched on";
    } else {
      *DispatchHandle = Self.AddRegistration(Registration);
      Call.Status = Fault;
      Call.Outcome = "handle " + std::to_string(Self.HandleNumber(*DispatchHandle));
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  // Takes back a handle that the dispatcher of Kind gave and has not taken back yet; any other
  // handle is misuse.
  static EFI_STATUS UnRegister(SimFirmware& Self, FirmwareService Service, SmiKind Kind,
                               bool ValidThis, EFI_HANDLE DispatchHandle) {
    const size_t Number = Self.HandleNumber(DispatchHandle);
    FirmwareCall Call = MakeCall(Service, Number != 0 ? "handle " + std::to_string(Number)
                                                      : Self.DescribeAddress(DispatchHandle));
    Call.Status = EFI_INVALID_PARAMETER;
    if (!ValidThis) {
      Call.Outcome = "not this dispatcher's protocol";
    } else if (Number == 0) {
      Call.Outcome = "not a handle this firmware gave";
    } else if (Self.Registrations_[Number - 1].Kind != Kind) {
      Call.Outcome = "a handle of another dispatcher";
    } else if (Self.Registrations_[Number - 1].Unregistered) {
      Call.Outcome = "already unregistered";
    } else {
      Self.Registrations_[Number - 1].Unregistered = true;
      Call.Status = EFI_SUCCESS;
    }
    if (EfiIsError(Call.Status)) {
      Self.RecordError(std::string(ServiceName(Service)) + "(" + Call.Arguments +
                       "): " + Call.Outcome);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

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

  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                              const EFI_GUID* HandlerType,
                                              EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    FirmwareCall Probe = MakeCall(FirmwareService::SmiHandlerRegister, "");
    if (!Passable(Self, Probe, HandlerType, sizeof(EFI_GUID), "handler type GUID",
                  __builtin_frame_address(0))) {
      return Probe.Status;
    }
    FirmwareCall Call = MakeCall(
        FirmwareService::SmiHandlerRegister,
        "handler " + Self.DescribeHandler(Handler) + ", " +
            (HandlerType != nullptr ? "type " + ProtocolName(*HandlerType) : std::string("root")));
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::Root;
    Registration.Handler = Handler;
    if (HandlerType != nullptr) {
      Registration.HandlerType = *HandlerType;
    }
    return Register(Self, std::move(Call), Handler != nullptr && DispatchHandle != nullptr,
                    Self.Config_.Faults.SmiHandlerRegisterStatus, Registration, DispatchHandle,
                    __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      EFI_SMM_SW_REGISTER_CONTEXT* RegisterContext,
                                      EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SwDispatchRegister,
                                 "handler " + Self.DescribeHandler(DispatchFunction) + ", ");
    if (!Passable(Self, Call, RegisterContext, sizeof(*RegisterContext), "register context",
                  __builtin_frame_address(0))) {
      return Call.Status;
    }
    bool Valid = This == &Self.SwDispatch_ && DispatchFunction != nullptr &&
                 RegisterContext != nullptr && DispatchHandle != nullptr;
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::Software;
    Registration.Handler = DispatchFunction;
    if (RegisterContext == nullptr) {
      Call.Arguments += "context null";
    } else {
      Call.Arguments += "SwSmiInputValue " + HexText(RegisterContext->SwSmiInputValue);
      if (Valid && RegisterContext->SwSmiInputValue == AnySwSmiValue &&
          !EfiIsError(Self.RegisterFault(SimDispatcher::Software))) {
        // The lowest value no handler uses, written back as the protocol defines.
        for (UINTN Value = 1; Value <= MaximumSwSmiValue; ++Value) {
          if (Self.SoftwareHandlerCount(Value) == 0) {
            RegisterContext->SwSmiInputValue = Value;
            break;
          }
        }
      }
      Valid = Valid && RegisterContext->SwSmiInputValue <= MaximumSwSmiValue;
      Registration.Software = *RegisterContext;
    }
    return Register(Self, std::move(Call), Valid, Self.RegisterFault(SimDispatcher::Software),
                    Registration, DispatchHandle, __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                      const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                                      EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    FirmwareCall Probe = MakeCall(FirmwareService::SxDispatchRegister, "");
    if (!Passable(Self, Probe, RegisterContext, sizeof(*RegisterContext), "register context",
                  __builtin_frame_address(0))) {
      return Probe.Status;
    }
    FirmwareCall Call = MakeCall(FirmwareService::SxDispatchRegister,
                                 "handler " + Self.DescribeHandler(DispatchFunction) + ", " +
                                     (RegisterContext != nullptr ? SleepStateText(*RegisterContext)
                                                                 : std::string("context null")));
    // Sleep types S0 to S5, phases entry and exit.
    const bool Valid = This == &Self.SxDispatch_ && DispatchFunction != nullptr &&
                       RegisterContext != nullptr && DispatchHandle != nullptr &&
                       RegisterContext->Type <= 5 && RegisterContext->Phase <= SxExit;
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::SleepState;
    Registration.Handler = DispatchFunction;
    if (RegisterContext != nullptr) {
      Registration.SleepState = *RegisterContext;
    }
    return Register(Self, std::move(Call), Valid, Self.RegisterFault(SimDispatcher::SleepState),
                    Registration, DispatchHandle, __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI AuxiliaryRegister(
      const AUXILIARY_DISPATCH_PROTOCOL* This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
      const AUXILIARY_DISPATCH_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle) {
    SimFirmware& Self = Active();
    FirmwareCall Probe = MakeCall(FirmwareService::AuxiliaryDispatchRegister, "");
    if (!Passable(Self, Probe, RegisterContext, sizeof(*RegisterContext), "register context",
                  __builtin_frame_address(0))) {
      return Probe.Status;
    }
    FirmwareCall Call =
        MakeCall(FirmwareService::AuxiliaryDispatchRegister,
                 "handler " + Self.DescribeHandler(DispatchFunction) + ", context " +
                     (RegisterContext != nullptr ? ContextBytesText(*RegisterContext)
                                                 : std::string("null")));
    const bool Valid = This == &Self.AuxiliaryDispatch_ && DispatchFunction != nullptr &&
                       RegisterContext != nullptr && DispatchHandle != nullptr;
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::Auxiliary;
    Registration.Handler = DispatchFunction;
    if (RegisterContext != nullptr) {
      Registration.Auxiliary = *RegisterContext;
    }
    return Register(Self, std::move(Call), Valid, Self.RegisterFault(SimDispatcher::Auxiliary),
                    Registration, DispatchHandle, __builtin_frame_address(0));
  }
};

size_t SmiRecord::PortWriteCount() const {
  size_t Count = 0;
  for (const HandlerRun& Run : Runs) {
    Count += Run.PortWrites.size();
  }
  return Count;
}

SimFirmware::SimFirmware(SimConfig Config)
    : Config_(std::move(Config)), Pool_(Config_.SmramRangeSizes) {
  if (ActiveFirmware != nullptr) {
    std::fprintf(stderr, "smmsim: only one simulated firmware may be active at a time\n");
    std::abort();
  }
  ActiveFirmware = this;
  InstallIoTrap();

  void* Space =
      mmap(nullptr, ImageSpaceSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Space == MAP_FAILED) {
    std::fprintf(stderr, "smmsim: cannot reserve SMRAM for the image\n");
    std::exit(1);
  }
  ImageSpace_ = ImagePlacement{static_cast<uint8_t*>(Space), ImageSpaceSize};
  DescribeSmram();

  BootTables& Boot = Boot_.Tables();
  // The boot-time services are reached through entry points outside SMRAM, so a call of one
  // from an SMI is seen.
  const std::vector<const void*> Entries = Boot_.MakeEntryPoints({
      {reinterpret_cast<const void*>(&Callbacks::LocateProtocol), "LocateProtocol (boot services)"},
      {reinterpret_cast<const void*>(&Callbacks::FreePool), "FreePool (boot services)"},
      {reinterpret_cast<const void*>(&Callbacks::GetSmstLocation), "SmmBase2.GetSmstLocation"},
      {reinterpret_cast<const void*>(&Callbacks::GetCapabilities), "SmmAccess2.GetCapabilities"},
  });
  Boot.BootServices.Hdr = {BootServicesSignature, SystemTableRevision, sizeof(EFI_BOOT_SERVICES), 0,
                           0};
  Boot.BootServices.LocateProtocol = EntryPoint<EFI_LOCATE_PROTOCOL>(Entries[0]);
  Boot.BootServices.FreePool = EntryPoint<EFI_FREE_POOL>(Entries[1]);

  Boot.RuntimeServices.Hdr = {RuntimeServicesSignature, SystemTableRevision,
                              sizeof(RuntimeServicesTable), 0, 0};
  SmmRuntimeServices_.Hdr = Boot.RuntimeServices.Hdr;

  std::memcpy(Boot.FirmwareVendor, FirmwareVendor, sizeof(FirmwareVendor));
  Boot.SystemTable.Hdr = {SystemTableSignature, SystemTableRevision, sizeof(EFI_SYSTEM_TABLE), 0,
                          0};
  Boot.SystemTable.FirmwareVendor = Boot.FirmwareVendor;
  Boot.SystemTable.FirmwareRevision = 1;
  Boot.SystemTable.RuntimeServices = &Boot.RuntimeServices;
  Boot.SystemTable.BootServices = &Boot.BootServices;

  SmmConfigurationTable_[0] = {SmmRuntimeServicesTableGuid, &SmmRuntimeServices_};
  Smst_.Hdr = {SmstSignature, SmstRevision, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  Smst_.SmmFirmwareVendor = FirmwareVendor;
  Smst_.SmmFirmwareRevision = 1;
  Smst_.SmmAllocatePool = Callbacks::SmmAllocatePool;
  Smst_.SmmFreePool = Callbacks::SmmFreePool;
  Smst_.CurrentlyExecutingCpu = 0;
  Smst_.NumberOfCpus = 1;
  Smst_.NumberOfTableEntries = Config_.SmmRuntimeServicesEntry ? 1 : 0;
  Smst_.SmmConfigurationTable = SmmConfigurationTable_;
  Smst_.SmmLocateProtocol = Callbacks::SmmLocateProtocol;
  Smst_.SmiHandlerRegister =
      Config_.Faults.NoSmiHandlerRegister ? nullptr : Callbacks::SmiHandlerRegister;

  Boot.SmmBase2.GetSmstLocation = EntryPoint<EFI_SMM_GET_SMST_LOCATION2>(Entries[2]);
  Boot.SmmAccess2.GetCapabilities = EntryPoint<EFI_SMM_CAPABILITIES2>(Entries[3]);
  Boot.SmmAccess2.LockState = true;
  Boot.SmmAccess2.OpenState = false;
  SwDispatch_.Register = Callbacks::SwRegister;
  SwDispatch_.UnRegister = Callbacks::SwUnRegister;
  SwDispatch_.MaximumSwiValue = MaximumSwSmiValue;
  SxDispatch_.Register = Callbacks::SxRegister;
  SxDispatch_.UnRegister = Callbacks::SxUnRegister;
  AuxiliaryDispatch_.Register = Callbacks::AuxiliaryRegister;
}

SimFirmware::~SimFirmware() {
  if (ImageBase_ != nullptr) {
    SetTrapImage(nullptr, 0);
    SetIsolationImage(nullptr, 0);
  }
  SetIsolationSmram({});
  munmap(ImageSpace_.Base, ImageSpace_.Capacity);
  ActiveFirmware = nullptr;
}

SimFirmware& SimFirmware::Active() {
  if (ActiveFirmware == nullptr) {
    std::fprintf(stderr, "smmsim: a firmware service was called with no simulator active\n");
    std::abort();
  }
  return *ActiveFirmware;
}

// Returns a buffer or ends the process, never null. Each buffer takes the next serial, which
// reports print instead of its address; if the pool hands out an address again, the new serial and
// size replace the old entry.
VOID* SimFirmware::AllocateBootPool(size_t Size) {
  VOID* Buffer = Boot_.Pool().Allocate(Size);
  if (Buffer == nullptr) {
    std::fprintf(stderr, "smmsim: the boot-services pool is exhausted\n");
    std::abort();
  }
  BootPool_[Buffer] = BootPoolBuffer{++BootPoolSerial_, Size};
  return Buffer;
}

// Matches the exact start of a buffer; a pointer into its middle is not found.
bool SimFirmware::IsLiveBootPoolBuffer(const VOID* Buffer) const {
  return BootPool_.find(Buffer) != BootPool_.end();
}

// Includes registrations already marked unregistered, and returns copies, which later changes do
// not touch.
std::vector<HandlerRegistration> SimFirmware::RegistrationsOf(SmiKind Kind) const {
  std::vector<HandlerRegistration> Found;
  for (const HandlerRegistration& Registration : Registrations_) {
    if (Registration.Kind == Kind) {
      Found.push_back(Registration);
    }
  }
  return Found;
}

// Keeps registrations not yet unregistered whose handler address lies inside the image range. With
// no image set the result is empty.
std::vector<HandlerRegistration> SimFirmware::LiveRegistrationsIntoImage() const {
  std::vector<HandlerRegistration> Found;
  const auto Image = reinterpret_cast<uintptr_t>(ImageBase_);
  for (const HandlerRegistration& Registration : Registrations_) {
    const auto Handler = reinterpret_cast<uintptr_t>(Registration.Handler);
    if (!Registration.Unregistered && ImageBase_ != nullptr && Handler >= Image &&
        Handler - Image < ImageSize_) {
      Found.push_back(Registration);
    }
  }
  return Found;
}

size_t SimFirmware::SoftwareHandlerCount(UINTN Value) const {
  size_t Count = 0;
  for (const HandlerRegistration& Registration : Registrations_) {
    Count += !Registration.Unregistered && Registration.Kind == SmiKind::Software &&
                     Registration.Software.SwSmiInputValue == Value
                 ? 1
                 : 0;
  }
  return Count;
}

// Tells the trap, the isolation and the SMRAM description about the image together, so that they
// agree on it. A null base withdraws the image and forces the size to 0. DescribeSmram comes last
// because it reads the fields set here.
void SimFirmware::SetImageRange(const VOID* Base, size_t Size) {
  ImageBase_ = Base;
  ImageSize_ = Base != nullptr ? Size : 0;
  SetTrapImage(Base, ImageSize_);
  SetIsolationImage(Base, ImageSize_);
  DescribeSmram();
}

void SimFirmware::DescribeSmram() {
  std::vector<std::pair<const void*, size_t>> Smram;
  for (const SmramRange& Range : Pool_.Ranges()) {
    Smram.emplace_back(Range.Base, Range.Size);
  }
  const auto Image = reinterpret_cast<uintptr_t>(ImageBase_);
  const auto Space = reinterpret_cast<uintptr_t>(ImageSpace_.Base);
  if (ImageBase_ != nullptr && Image - Space < ImageSpace_.Capacity) {
    Smram.emplace_back(ImageBase_, (ImageSize_ + 4095) / 4096 * 4096);
  }
  Descriptors_.clear();
  for (const auto& [Base, Size] : Smram) {
    const auto Start = reinterpret_cast<uintptr_t>(Base);
    Descriptors_.push_back(
        EFI_SMRAM_DESCRIPTOR{Start, Start, Size, SmramClosed | SmramLocked | SmramCacheable});
  }
  SetIsolationSmram(Smram);
}

std::string SimFirmware::DescribeAddress(const VOID* Address) const {
  if (Address == nullptr) {
    return "null";
  }
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  const auto Image = reinterpret_cast<uintptr_t>(ImageBase_);
  if (ImageBase_ != nullptr && Value >= Image && Value - Image < ImageSize_) {
    std::string Where = "image+" + HexText(Value - Image);
    if (ImageSymbolNamer_) {
      if (const std::optional<std::string> Name =
              ImageSymbolNamer_(static_cast<uint32_t>(Value - Image))) {
        return *Name + " (" + Where + ")";
      }
    }
    return Where;
  }
  if (const std::optional<uint64_t> Offset = Pool_.ArenaOffset(Address)) {
    return "smram+" + HexText(*Offset);
  }
  if (std::optional<std::string> Boot = Boot_.Describe(Address)) {
    return *Boot;
  }
  auto After = BootPool_.upper_bound(Address);
  if (After != BootPool_.begin()) {
    const auto& [Start, Buffer] = *std::prev(After);
    const uintptr_t Offset = Value - reinterpret_cast<uintptr_t>(Start);
    if (Offset <= Buffer.Size) {
      return "bootpool#" + std::to_string(Buffer.Serial) + "+" + HexText(Offset);
    }
  }
  return HexText(Value);
}

std::string SimFirmware::DescribeHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler) const {
  return DescribeAddress(reinterpret_cast<const VOID*>(Handler));
}

// Stores the registration under a new handle, replacing any handle it came with. The handle's
// number is its position plus one, which HandleNumber and DescribeAddress work out again from the
// index; entries must keep their places, so a registration is marked unregistered rather than
// erased.
EFI_HANDLE SimFirmware::AddRegistration(HandlerRegistration Registration) {
  // Each handle is an object of its own that never moves; it prints as its number.
  HandleObjects_.push_back(Registrations_.size() + 1);
  Registration.Handle = &HandleObjects_.back();
  Registrations_.push_back(Registration);
  return Registrations_.back().Handle;
}

// Returns 0 for an unknown handle, which no registration can have because numbering starts at 1.
size_t SimFirmware::HandleNumber(EFI_HANDLE Handle) const {
  for (size_t Index = 0; Index < Registrations_.size(); ++Index) {
    if (Registrations_[Index].Handle == Handle) {
      return Index + 1;
    }
  }
  return 0;
}

HandlerRun SimFirmware::RunHandler(const HandlerRegistration& Registration, const VOID* Context,
                                   size_t ContextSize, VOID* CommBuffer, UINTN* CommBufferSize) {
  InstallIoTrap();
  HandlerRun Run;
  Run.Handle = Registration.Handle;
  Run.Handler = Registration.Handler;
  const size_t FirstWrite = PortWriteCount();
  const size_t FirstEvent = ProcessorEventCount();
  const size_t FirstCall = Log_.Size();
  const auto Handler = reinterpret_cast<uintptr_t>(Registration.Handler);
  const auto Image = reinterpret_cast<uintptr_t>(ImageBase_);
  Run.InImage = ImageBase_ != nullptr && Handler - Image < ImageSize_;
  if (Run.InImage) {
    ImageCallOptions Options;
    Options.Isolated = Config_.Isolation;
    Options.StackLimit = Config_.HandlerStackLimit;
    const UINTN CommBytes =
        CommBuffer != nullptr && CommBufferSize != nullptr ? *CommBufferSize : 0;
    Options.Passed = {{Context, Context != nullptr ? ContextSize : 0},
                      {CommBufferSize, CommBufferSize != nullptr ? sizeof(UINTN) : 0}};
    if (Registration.Kind == SmiKind::Root) {
      Options.Untrusted = {CommBuffer, CommBytes};
    } else {
      // The software dispatcher's own context, built in SMRAM.
      Options.Passed.emplace_back(CommBuffer, CommBytes);
    }
    Run.Call = CallImage(
        reinterpret_cast<const VOID*>(Registration.Handler),
        {reinterpret_cast<uintptr_t>(Registration.Handle), reinterpret_cast<uintptr_t>(Context),
         reinterpret_cast<uintptr_t>(CommBuffer), reinterpret_cast<uintptr_t>(CommBufferSize)},
        Options);
    Run.Status = Run.Call.Result;
  } else {
    Run.Status = Registration.Handler(Registration.Handle, Context, CommBuffer, CommBufferSize);
  }
  Run.PortWrites = PortWritesSince(FirstWrite);
  Run.ProcessorEvents = ProcessorEventsSince(FirstEvent);
  Run.Calls.assign(Log_.Calls().begin() + static_cast<std::ptrdiff_t>(FirstCall),
                   Log_.Calls().end());
  return Run;
}

SmiRecord& SimFirmware::Record(SmiRecord Smi) {
  History_.push_back(std::move(Smi));
  return History_.back();
}

// Handlers may register more handlers while they run, so the walk covers the registrations
// that existed when the SMI arrived, by index, each on a copy.
template <typename Matches, typename Dispatch>
SmiRecord SimFirmware::DispatchToMatching(SmiRecord Smi, Matches IsMatch, Dispatch Run) {
  // Fixed before the first handler runs: with three registrations, a fourth added by the first
  // handler waits for the next SMI.
  const size_t Count = Registrations_.size();
  for (size_t Index = 0; Index < Count; ++Index) {
    // Copied at its turn, not before the walk, so a registration marked unregistered by an earlier
    // handler of the same SMI is skipped.
    const HandlerRegistration Registration = Registrations_[Index];
    if (!Registration.Unregistered && IsMatch(Registration)) {
      Smi.Runs.push_back(Run(Registration));
    }
  }
  // The history keeps the record and the caller gets a copy of it.
  return Record(std::move(Smi));
}

// Runs the live software handlers registered for exactly this value. The command is one byte, so a
// registration for 0x1BF is not reached by 0xBF.
SmiRecord SimFirmware::RaiseSoftwareSmi(UINT8 CommandValue) {
  return DispatchToMatching(
      SmiRecord{SmiKind::Software, "software SMI " + HexText(CommandValue), {}},
      [CommandValue](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::Software &&
               Registration.Software.SwSmiInputValue == CommandValue;
      },
      [this, CommandValue](const HandlerRegistration& Registration) {
        // Context, command data and size are built anew for each handler, so what one writes there
        // reaches neither the next handler nor the stored registration.
        EFI_SMM_SW_REGISTER_CONTEXT Context = Registration.Software;
        EFI_SMM_SW_CONTEXT SwContext{Smst_.CurrentlyExecutingCpu, CommandValue, 0};
        UINTN Size = sizeof(SwContext);
        return RunHandler(Registration, &Context, sizeof(Context), &SwContext, &Size);
      });
}

// Type and phase must both match: S3 entry does not run a handler registered for S3 exit. Such
// handlers get no communication buffer.
SmiRecord SimFirmware::RaiseSleepState(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase) {
  const EFI_SMM_SX_REGISTER_CONTEXT Event{Type, Phase};
  return DispatchToMatching(
      SmiRecord{SmiKind::SleepState, SleepStateText(Event), {}},
      [Event](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::SleepState &&
               Registration.SleepState.Type == Event.Type &&
               Registration.SleepState.Phase == Event.Phase;
      },
      [this](const HandlerRegistration& Registration) {
        EFI_SMM_SX_REGISTER_CONTEXT Context = Registration.SleepState;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

SmiRecord SimFirmware::RaiseAuxiliaryEvent() {
  return DispatchToMatching(
      SmiRecord{SmiKind::Auxiliary, "second dispatcher event", {}},
      [](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::Auxiliary;
      },
      [this](const HandlerRegistration& Registration) {
        AUXILIARY_DISPATCH_REGISTER_CONTEXT Context = Registration.Auxiliary;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

std::pair<VOID*, UINTN> SimFirmware::UntrustedCommBuffer() {
  constexpr UINTN Real = 64;
  switch (Config_.RootCommBuffer) {
    case CommBufferPlacement::SmramEdge:
      // The page before the second range is the gap no range covers.
      return {Pool_.Ranges().back().Base - Real / 2, Real};
    case CommBufferPlacement::LyingSize:
      return {Boot_.CommunicationPage(), UINTN{1} << 20};
    default:
      return {Boot_.CommunicationPage(), Real};
  }
}

SmiRecord SimFirmware::RaiseRootSmi() {
  return DispatchToMatching(
      SmiRecord{SmiKind::Root, "root SMI", {}},
      [](const HandlerRegistration& Registration) {
        // Root handlers registered for a particular handler type are passed over; those without
        // one run.
        return Registration.Kind == SmiKind::Root && !Registration.HandlerType.has_value();
      },
      [this](const HandlerRegistration& Registration) {
        if (Config_.RootCommBuffer == CommBufferPlacement::None) {
          // With no buffer the size pointer is null as well, so a handler sees both missing
          // together.
          return RunHandler(Registration, nullptr, 0, nullptr, nullptr);
        }
        const auto [Buffer, Claimed] = UntrustedCommBuffer();
        // A fresh copy per handler: a size changed by one is not what the next one sees.
        UINTN Size = Claimed;
        return RunHandler(Registration, nullptr, 0, Buffer, &Size);
      });
}

}  // namespace smmsim

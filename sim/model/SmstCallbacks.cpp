// The SMST's services: the SMM pool, SmmLocateProtocol for the dispatchers and
// SmiHandlerRegister for root and typed handlers.
#include <optional>
#include <string>

#include "firmware/Guids.h"
#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

namespace {

constexpr UINT64 SmstSignature = 0x54534D53ULL;  // "SMST"
constexpr UINT32 SmstRevision = (1U << 16) | 70U;

}  // namespace

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  switch (Type) {
    case EfiBootServicesCode:
      return "EfiBootServicesCode";
    case EfiBootServicesData:
      return "EfiBootServicesData";
    case EfiRuntimeServicesCode:
      return "EfiRuntimeServicesCode";
    case EfiRuntimeServicesData:
      return "EfiRuntimeServicesData";
    default:
      return "memory type " + std::to_string(Type);
  }
}

struct SimFirmware::SmstCallbacks : CallbackSupport {
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmAllocatePool,
                                 MemoryTypeName(PoolType) + ", " + std::to_string(Size));
    Call.Size = Size;
    if (!PassableOut(Self, Call, Buffer, sizeof(VOID*), "buffer pointer",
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
      StoreUnaligned(Buffer, Allocated);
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
    return Lookup(Self, FirmwareService::SmmLocateProtocol, Protocol, Registration, Interface,
                  {{&EfiSmmSwDispatch2ProtocolGuid, SimProtocol::SwDispatch, &Self.SwDispatch_},
                   {&EfiSmmSxDispatch2ProtocolGuid, SimProtocol::SxDispatch, &Self.SxDispatch_},
                   {&AuxiliaryDispatchProtocolGuid, SimProtocol::AuxiliaryDispatch,
                    &Self.AuxiliaryDispatch_}},
                  __builtin_frame_address(0));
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
    HandlerRegistration Registration;
    Registration.Kind = SmiKind::Root;
    Registration.Handler = Handler;
    if (HandlerType != nullptr) {
      Registration.HandlerType = LoadUnaligned<EFI_GUID>(HandlerType);
    }
    FirmwareCall Call = MakeCall(FirmwareService::SmiHandlerRegister,
                                 "handler " + Self.DescribeHandler(Handler) + ", " +
                                     (Registration.HandlerType.has_value()
                                          ? "type " + ProtocolName(*Registration.HandlerType)
                                          : std::string("root")));
    return Register(Self, std::move(Call), Handler != nullptr && DispatchHandle != nullptr,
                    Self.Config_.Faults.SmiHandlerRegisterStatus, Registration, DispatchHandle,
                    __builtin_frame_address(0));
  }
};

void SimFirmware::InstallSmst() {
  SmmRuntimeServices_.Hdr = RuntimeServicesHeader;
  SmmConfigurationTable_[0] = {SmmRuntimeServicesTableGuid, &SmmRuntimeServices_};
  Smst_.Hdr = {SmstSignature, SmstRevision, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  Smst_.SmmFirmwareVendor = SimFirmwareVendor;
  Smst_.SmmFirmwareRevision = 1;
  Smst_.SmmAllocatePool = SmstCallbacks::SmmAllocatePool;
  Smst_.SmmFreePool = SmstCallbacks::SmmFreePool;
  Smst_.CurrentlyExecutingCpu = 0;
  Smst_.NumberOfCpus = 1;
  Smst_.NumberOfTableEntries = Config_.SmmRuntimeServicesEntry ? 1 : 0;
  Smst_.SmmConfigurationTable = SmmConfigurationTable_;
  Smst_.SmmLocateProtocol = SmstCallbacks::SmmLocateProtocol;
  Smst_.SmiHandlerRegister =
      Config_.Faults.NoSmiHandlerRegister ? nullptr : SmstCallbacks::SmiHandlerRegister;
}

}  // namespace smmsim

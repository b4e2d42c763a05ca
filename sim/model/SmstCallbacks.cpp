// The SMST's services: the SMM pool and SMRAM pages, the configuration table, the processors
// (SmmStartupThisAp, and the CPU fields), the protocol services on the SMM protocol database
// (install, uninstall, HandleProtocol, notifies, LocateHandle, SmmLocateProtocol), and
// SmiHandlerRegister and SmiHandlerUnRegister for root and typed handlers. The CPU I/O member
// is CpuIoCallbacks.cpp's.
#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "firmware/Guids.h"
#include "firmware/MmServices.h"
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

// "AllocateAnyPages", "AllocateMaxAddress 0x7FFFF", "AllocateAddress smram+0x3000".
std::string AllocateTypeText(const SimFirmware& Self, EFI_ALLOCATE_TYPE Type, uint64_t Address) {
  switch (Type) {
    case AllocateAnyPages:
      return "AllocateAnyPages";
    case AllocateMaxAddress:
      return "AllocateMaxAddress " + HexText(Address);
    case AllocateAddress:
      return "AllocateAddress " + Self.DescribeAddress(std::bit_cast<const VOID*>(Address));
    default:
      return "allocate type " + std::to_string(Type);
  }
}

struct SimFirmware::SmstCallbacks : CallbackSupport {
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                            UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmAllocatePages, "");
    if (!PassableOut(Self, Call, Memory, sizeof(EFI_PHYSICAL_ADDRESS), "address pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    // Read once: the address the image asked with is the one checked and used.
    const uint64_t Given = Memory != nullptr ? LoadUnaligned<uint64_t>(Memory) : 0;
    Call.Arguments = AllocateTypeText(Self, Type, Given) + ", " + MemoryTypeName(MemoryType) +
                     ", " + std::to_string(Pages);
    Call.Status = EFI_INVALID_PARAMETER;
    uint64_t Start = 0;
    if (Memory == nullptr || Type > AllocateAddress ||
        (MemoryType != EfiRuntimeServicesCode && MemoryType != EfiRuntimeServicesData)) {
      Self.Log_.Record(Call);
      return Call.Status;
    }
    // No pages is no allocation, refused as a malformed request rather than met with an
    // address that owns nothing.
    if (Pages == 0) {
      Call.Outcome = "no pages asked for";
      Self.Log_.Record(Call);
      return Call.Status;
    }
    const std::optional<uint64_t> At =
        Type == AllocateAddress ? std::optional(Given) : std::nullopt;
    const uint64_t Highest = Type == AllocateMaxAddress ? Given : ~uint64_t{0};
    switch (Self.Pages_.Allocate(Pages, At, Highest, Start)) {
      case PageAllocation::Allocated:
        Call.Status = EFI_SUCCESS;
        StoreUnaligned<uint64_t>(Memory, Start);
        Call.Buffer = Start;
        Call.Size = Pages * SmramPageSize;
        Call.Outcome = Self.DescribeAddress(std::bit_cast<const VOID*>(Start));
        break;
      case PageAllocation::Misaligned:
        // An exact address inside a page names no page to hand out.
        Call.Outcome = "not page-aligned";
        break;
      case PageAllocation::NoneFree:
        // Pages at an exact address are not found; anywhere else there are too few.
        Call.Status = Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
        Call.Outcome =
            Type == AllocateAddress ? "those pages are not free" : "no free run of that many pages";
        break;
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(
        FirmwareService::SmmFreePages,
        Self.DescribeAddress(std::bit_cast<const VOID*>(Memory)) + ", " + std::to_string(Pages));
    Call.Buffer = Memory;
    switch (Self.Pages_.Free(Memory, Pages)) {
      case PageRelease::Freed:
        Call.Status = EFI_SUCCESS;
        Call.Size = Pages * SmramPageSize;
        // Closed to image code from now on: the engines apply the list after this service.
        Self.CloseSmramPages(Memory, Pages * SmramPageSize);
        break;
      case PageRelease::Misaligned:
        Call.Status = EFI_INVALID_PARAMETER;
        Call.Outcome = Pages == 0 ? "no pages" : "not page-aligned";
        break;
      case PageRelease::FreedAlready:
        Call.Status = EFI_NOT_FOUND;
        Call.Outcome = "pages freed already";
        break;
      case PageRelease::NotAllocated:
        Call.Status = EFI_NOT_FOUND;
        Call.Outcome = "not pages SmmAllocatePages gave out";
        break;
    }
    if (!Call.Outcome.empty()) {
      Self.RecordError("SmmFreePages(" + Call.Arguments + "): " + Call.Outcome);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  // The table lies in this object (mirrored for the image); entries stay in the order they
  // were added, a removal closing the gap.
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* /*Table*/,
                                                        const EFI_GUID* Guid, VOID* Table,
                                                        UINTN TableSize) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmInstallConfigurationTable, "");
    if (!ProtocolArgument(Self, Call, Guid, __builtin_frame_address(0))) {
      return Call.Status;
    }
    Call.Arguments = ProtocolText(Call) + ", " +
                     (Table != nullptr ? "table " + Self.DescribeAddress(Table) + ", size " +
                                             std::to_string(TableSize)
                                       : std::string("remove"));
    Call.Buffer = reinterpret_cast<uintptr_t>(Table);
    Call.Size = TableSize;
    if (Guid == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
      Self.Log_.Record(Call);
      return Call.Status;
    }
    EFI_CONFIGURATION_TABLE* const Entries = Self.SmmConfigurationTable_;
    const size_t Count = Self.Smst_.NumberOfTableEntries;
    size_t Found = 0;
    while (Found < Count && !EfiGuidEquals(Entries[Found].VendorGuid, *Call.Protocol)) {
      ++Found;
    }
    if (Table == nullptr) {
      if (Found == Count) {
        Call.Status = EFI_NOT_FOUND;
        Call.Outcome = "no entry for it";
      } else {
        std::copy(Entries + Found + 1, Entries + Count, Entries + Found);
        Entries[Count - 1] = EFI_CONFIGURATION_TABLE{};
        Self.Smst_.NumberOfTableEntries = Count - 1;
        Call.Status = EFI_SUCCESS;
        Call.Outcome = "removed, " + CountText(Count - 1) + " left";
      }
    } else if (Found < Count) {
      Entries[Found].VendorTable = Table;
      Call.Status = EFI_SUCCESS;
      Call.Outcome = "replaced entry " + std::to_string(Found + 1);
    } else if (Count == ConfigurationTableCapacity) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "the table holds " + std::to_string(ConfigurationTableCapacity) + " entries";
    } else {
      Entries[Count] = EFI_CONFIGURATION_TABLE{*Call.Protocol, Table};
      Self.Smst_.NumberOfTableEntries = Count + 1;
      Call.Status = EFI_SUCCESS;
      Call.Outcome = "entry " + std::to_string(Count + 1);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static std::string CountText(size_t Count) {
    return std::to_string(Count) + (Count == 1 ? " entry" : " entries");
  }

  // Runs Procedure as CPU CpuNumber, a call of its own under the rules of the handler that
  // asked, and returns once it returned, as SMM's other processors wait in SMM for work.
  static EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                            VOID* ProcArguments) {
    SimFirmware& Self = Active();
    const auto* Routine = reinterpret_cast<const VOID*>(Procedure);
    FirmwareCall Call = MakeCall(FirmwareService::SmmStartupThisAp,
                                 "procedure " + Self.DescribeAddress(Routine) + ", CPU " +
                                     std::to_string(CpuNumber) + ", argument " +
                                     Self.DescribeAddress(ProcArguments));
    Call.Status = EFI_INVALID_PARAMETER;
    const ImageMemoryAccess* Engine = Self.Engine_;
    const bool Running = std::find(Self.RunningCpus_.begin(), Self.RunningCpus_.end(), CpuNumber) !=
                         Self.RunningCpus_.end();
    if (Procedure == nullptr) {
      Call.Outcome = "no procedure";
    } else if (CpuNumber >= Self.Cpus_.size()) {
      Call.Outcome = "no such CPU: the platform has " + std::to_string(Self.Cpus_.size());
    } else if (CpuNumber == Self.Executing_) {
      Call.Outcome = "the calling CPU";
    } else if (Self.HandlerDepth_ == 0) {
      // The other processors gather in SMM only for an SMI: at an entry they run the OS.
      Call.Outcome = "the other CPUs are in SMM only while an SMI is handled";
    } else if (Running) {
      Call.Outcome = "CPU " + std::to_string(CpuNumber) + " is busy";
    } else if (Engine != nullptr && Engine->InCall() && !Engine->NestsCalls()) {
      Call.Status = EFI_UNSUPPORTED;
      Call.Outcome = "(the engine cannot call the image from inside a service)";
    } else {
      Call.Status = EFI_SUCCESS;
      const size_t At = Self.Log_.Size();
      Self.Log_.Record(Call);
      Self.RunProcedure(Procedure, CpuNumber, ProcArguments);
      Self.Log_.SetStatus(At, EFI_SUCCESS);
      return EFI_SUCCESS;
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }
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
                  Self.SmmProtocols_, __builtin_frame_address(0));
  }

  // "protocol handle 2", or the address when it is no handle of the database.
  static std::string HandleText(const SimFirmware& Self, EFI_HANDLE Handle) {
    const size_t Number = Self.SmmProtocols_.HandleNumber(Handle);
    return Number != 0 ? "protocol handle " + std::to_string(Number) : Self.DescribeAddress(Handle);
  }

  // The GUID argument read once, or none when it is null; false when it is not memory the
  // image may hand (the call is then recorded).
  static bool ProtocolArgument(SimFirmware& Self, FirmwareCall& Call, const EFI_GUID* Protocol,
                               const void* ServiceFrame) {
    if (!Passable(Self, Call, Protocol, sizeof(EFI_GUID), "protocol GUID", ServiceFrame)) {
      return false;
    }
    if (Protocol != nullptr) {
      Call.Protocol = LoadUnaligned<EFI_GUID>(Protocol);
    }
    return true;
  }

  static std::string ProtocolText(const FirmwareCall& Call) {
    return Call.Protocol.has_value() ? ProtocolName(*Call.Protocol) : std::string("null");
  }

  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType,
                                                       VOID* Interface) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmInstallProtocolInterface, "");
    if (!PassableOut(Self, Call, Handle, sizeof(EFI_HANDLE), "handle pointer",
                     __builtin_frame_address(0)) ||
        !ProtocolArgument(Self, Call, Protocol, __builtin_frame_address(0))) {
      return Call.Status;
    }
    EFI_HANDLE Target = Handle != nullptr ? LoadUnaligned<EFI_HANDLE>(Handle) : nullptr;
    Call.Arguments = (Handle == nullptr   ? std::string("null")
                      : Target == nullptr ? std::string("new handle")
                                          : HandleText(Self, Target)) +
                     ", " + ProtocolText(Call) + ", " +
                     (InterfaceType == EFI_NATIVE_INTERFACE
                          ? std::string("native")
                          : "interface type " + std::to_string(InterfaceType)) +
                     ", " + Self.DescribeAddress(Interface);
    std::vector<ProtocolDatabase::Fired> Fire;
    Call.Status = EFI_INVALID_PARAMETER;
    if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
      Self.Log_.Record(Call);
      return Call.Status;
    }
    const bool NewHandle = Target == nullptr;
    Call.Status = Self.SmmProtocols_.Install(Target, *Call.Protocol, Interface, Fire);
    if (Call.Status == EFI_SUCCESS) {
      StoreUnaligned(Handle, Target);
      Call.Outcome = HandleText(Self, Target);
    } else if (Call.Status == EFI_OUT_OF_RESOURCES) {
      Call.Outcome = "handle limit of " + std::to_string(ProtocolHandleLimit) + " reached";
    } else {
      Call.Outcome = !NewHandle && !Self.SmmProtocols_.IsHandle(Target)
                         ? "not a handle of the protocol database"
                         : "the handle carries the protocol already";
    }
    Self.Log_.Record(Call);
    // The notifies run inside the install, after it took effect, as the SMM core calls them.
    for (const ProtocolDatabase::Fired& Each : Fire) {
      Self.FireNotify(Each);
    }
    return Call.Status;
  }

  // The signature of the boot services' UninstallProtocolInterface and HandleProtocol, which
  // the SMST's take over; the table keeps those members untyped.
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle,
                                                         const EFI_GUID* Protocol,
                                                         VOID* Interface) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmUninstallProtocolInterface, "");
    if (!ProtocolArgument(Self, Call, Protocol, __builtin_frame_address(0))) {
      return Call.Status;
    }
    Call.Arguments = HandleText(Self, Handle) + ", " + ProtocolText(Call) + ", " +
                     Self.DescribeAddress(Interface);
    if (Handle == nullptr || Protocol == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else {
      Call.Status = Self.SmmProtocols_.Uninstall(Handle, *Call.Protocol, Interface);
      if (Call.Status == EFI_INVALID_PARAMETER) {
        Call.Outcome = "not a handle of the protocol database";
      } else if (Call.Status == EFI_NOT_FOUND) {
        Call.Outcome = Self.SmmProtocols_.Find(Handle, *Call.Protocol).has_value()
                           ? "the handle carries it with another interface"
                           : "the handle does not carry it";
      } else if (!Self.SmmProtocols_.IsHandle(Handle)) {
        Call.Outcome = "the handle is gone";
      }
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID** Interface) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmHandleProtocol, "");
    if (!ProtocolArgument(Self, Call, Protocol, __builtin_frame_address(0)) ||
        !PassableOut(Self, Call, Interface, sizeof(VOID*), "interface pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    Call.Arguments = HandleText(Self, Handle) + ", " + ProtocolText(Call);
    if (Interface != nullptr) {
      StoreUnaligned<VOID*>(Interface, nullptr);
    }
    if (Protocol == nullptr || Interface == nullptr || !Self.SmmProtocols_.IsHandle(Handle)) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (const std::optional<VOID*> Found = Self.SmmProtocols_.Find(Handle, *Call.Protocol)) {
      StoreUnaligned(Interface, *Found);
      Call.Status = EFI_SUCCESS;
      Call.Outcome = Self.DescribeAddress(*Found);
    } else {
      Call.Status = EFI_UNSUPPORTED;
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* Protocol,
                                                     EFI_SMM_NOTIFY_FN Function,
                                                     VOID** Registration) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmRegisterProtocolNotify, "");
    if (!ProtocolArgument(Self, Call, Protocol, __builtin_frame_address(0)) ||
        !PassableOut(Self, Call, Registration, sizeof(VOID*), "registration pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    const auto* Routine = reinterpret_cast<const VOID*>(Function);
    Call.Arguments =
        ProtocolText(Call) + ", " +
        (Function != nullptr ? "notify " + Self.DescribeAddress(Routine) : std::string("cancel"));
    if (Protocol == nullptr || Registration == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (Function == nullptr) {
      // A null function takes back the registration *Registration names.
      const VOID* Given = LoadUnaligned<VOID*>(Registration);
      Call.Arguments += " " + Self.DescribeAddress(Given);
      Call.Status =
          Self.SmmProtocols_.CancelNotify(*Call.Protocol, Given) ? EFI_SUCCESS : EFI_NOT_FOUND;
      if (Call.Status == EFI_NOT_FOUND) {
        Call.Outcome = "no such registration for the protocol";
      }
    } else if (VOID* Made = Self.SmmProtocols_.RegisterNotify(*Call.Protocol, Function)) {
      StoreUnaligned(Registration, Made);
      Call.Status = EFI_SUCCESS;
      Call.Outcome = Self.DescribeAddress(Made);
    } else {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "notify limit of " + std::to_string(ProtocolNotifyLimit) + " reached";
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                           const EFI_GUID* Protocol, VOID* SearchKey,
                                           UINTN* BufferSize, EFI_HANDLE* Buffer) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmmLocateHandle, "");
    const bool WithProtocol = SearchType == ByProtocol;
    if ((WithProtocol && !ProtocolArgument(Self, Call, Protocol, __builtin_frame_address(0))) ||
        !PassableOut(Self, Call, BufferSize, sizeof(UINTN), "size pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    // Read once: the size the image asked with is the one checked and answered.
    const UINTN Given = BufferSize != nullptr ? LoadUnaligned<UINTN>(BufferSize) : 0;
    if (BufferSize != nullptr &&
        !PassableOut(Self, Call, Buffer, Given, "handle buffer", __builtin_frame_address(0))) {
      return Call.Status;
    }
    switch (SearchType) {
      case AllHandles:
        Call.Arguments = "AllHandles";
        break;
      case ByRegisterNotify:
        Call.Arguments = "ByRegisterNotify " + Self.DescribeAddress(SearchKey);
        break;
      case ByProtocol:
        Call.Arguments = "ByProtocol " + ProtocolText(Call);
        break;
      default:
        Call.Arguments = "search type " + std::to_string(SearchType);
        break;
    }
    Call.Arguments += ", size " + (BufferSize != nullptr ? std::to_string(Given) : "null") +
                      ", buffer " + Self.DescribeAddress(Buffer);
    Call.Buffer = reinterpret_cast<uintptr_t>(Buffer);
    std::vector<EFI_HANDLE> Found;
    bool Valid = BufferSize != nullptr;
    switch (SearchType) {
      case AllHandles:
        Found = Self.SmmProtocols_.Handles();
        break;
      case ByRegisterNotify:
        Valid = Valid && SearchKey != nullptr;
        break;
      case ByProtocol:
        Valid = Valid && Protocol != nullptr;
        if (Valid) {
          Found = Self.SmmProtocols_.HandlesWith(*Call.Protocol);
        }
        break;
      default:
        Valid = false;
        break;
    }
    const UINTN Needed =
        SearchType == ByRegisterNotify ? sizeof(EFI_HANDLE) : Found.size() * sizeof(EFI_HANDLE);
    if (!Valid || (Given >= Needed && Buffer == nullptr && Needed != 0)) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (SearchType == ByRegisterNotify) {
      // One handle a call, the next installed since the registration; taken off its queue
      // only once it fits the buffer.
      if (!Self.SmmProtocols_.IsRegistration(SearchKey)) {
        Call.Status = EFI_NOT_FOUND;
        Call.Outcome = "not a notify registration";
      } else if (Given < Needed) {
        StoreUnaligned(BufferSize, Needed);
        Call.Status = EFI_BUFFER_TOO_SMALL;
        Call.Outcome = "needs " + std::to_string(Needed) + " bytes";
      } else if (const std::optional<EFI_HANDLE> Next =
                     Self.SmmProtocols_.NextNotified(SearchKey)) {
        WriteImageBytes(Buffer, &*Next, sizeof(EFI_HANDLE));
        StoreUnaligned(BufferSize, Needed);
        Call.Status = EFI_SUCCESS;
        Call.Outcome = HandleText(Self, *Next);
      } else {
        Call.Status = EFI_NOT_FOUND;
        Call.Outcome = "nothing installed for the registration since";
      }
    } else if (Found.empty()) {
      Call.Status = EFI_NOT_FOUND;
      if (WithProtocol) {
        NoteWhenNotOffered(Self, Self.SmmProtocols_, *Call.Protocol, Call);
      }
    } else if (Given < Needed) {
      StoreUnaligned(BufferSize, Needed);
      Call.Status = EFI_BUFFER_TOO_SMALL;
      Call.Outcome = "needs " + std::to_string(Needed) + " bytes";
    } else {
      WriteImageBytes(Buffer, Found.data(), Needed);
      StoreUnaligned(BufferSize, Needed);
      Call.Status = EFI_SUCCESS;
      for (const EFI_HANDLE Each : Found) {
        Call.Outcome += (Call.Outcome.empty() ? "" : ", ") + HandleText(Self, Each);
      }
    }
    Self.Log_.Record(Call);
    return Call.Status;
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

  // A handle SmiHandlerRegister gave, root or typed; a dispatcher's handle is not one.
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
    return UnRegister(Active(), FirmwareService::SmiHandlerUnRegister, SmiKind::Root, true,
                      DispatchHandle);
  }
};

void SimFirmware::InstallSmst() {
  SmmRuntimeServices_.Hdr = RuntimeServicesHeader;
  if (Config_.SmmRuntimeServicesEntry) {
    SmmConfigurationTable_[0] = {SmmRuntimeServicesTableGuid, &SmmRuntimeServices_};
  }
  Smst_.Hdr = {SmstSignature, SmstRevision, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  Smst_.SmmFirmwareVendor = SimFirmwareVendor;
  Smst_.SmmFirmwareRevision = 1;
  Smst_.SmmInstallConfigurationTable =
      reinterpret_cast<EfiUnusedService>(SmstCallbacks::SmmInstallConfigurationTable);
  Smst_.SmmAllocatePool = SmstCallbacks::SmmAllocatePool;
  Smst_.SmmFreePool = SmstCallbacks::SmmFreePool;
  Smst_.SmmAllocatePages = reinterpret_cast<EfiUnusedService>(SmstCallbacks::SmmAllocatePages);
  Smst_.SmmFreePages = reinterpret_cast<EfiUnusedService>(SmstCallbacks::SmmFreePages);
  Smst_.SmmStartupThisAp = reinterpret_cast<EfiUnusedService>(SmstCallbacks::SmmStartupThisAp);
  // The CPU that raised the SMI runs the SMM core; the field keeps naming it while a
  // procedure of SmmStartupThisAp runs on another.
  Smst_.CurrentlyExecutingCpu = Config_.SmiCpu;
  Smst_.NumberOfCpus = Config_.CpuCount;
  // One entry per CPU, each empty: the MM CPU protocol serves the save state, so no legacy
  // save-state map is handed out.
  Smst_.CpuSaveStateSize = CpuSaveStateSize_;
  Smst_.CpuSaveState = CpuSaveState_;
  Smst_.NumberOfTableEntries = Config_.SmmRuntimeServicesEntry ? 1 : 0;
  Smst_.SmmConfigurationTable = SmmConfigurationTable_;
  Smst_.SmmInstallProtocolInterface = SmstCallbacks::SmmInstallProtocolInterface;
  Smst_.SmmUninstallProtocolInterface =
      reinterpret_cast<EfiUnusedService>(SmstCallbacks::SmmUninstallProtocolInterface);
  Smst_.SmmHandleProtocol = reinterpret_cast<EfiUnusedService>(SmstCallbacks::SmmHandleProtocol);
  Smst_.SmmRegisterProtocolNotify = SmstCallbacks::SmmRegisterProtocolNotify;
  Smst_.SmmLocateHandle = SmstCallbacks::SmmLocateHandle;
  Smst_.SmmLocateProtocol = SmstCallbacks::SmmLocateProtocol;
  Smst_.SmiHandlerRegister =
      Config_.Faults.NoSmiHandlerRegister ? nullptr : SmstCallbacks::SmiHandlerRegister;
  Smst_.SmiHandlerUnRegister = SmstCallbacks::SmiHandlerUnRegister;
}

}  // namespace smmsim

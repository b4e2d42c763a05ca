// The boot-time services the entry point uses: LocateProtocol, AllocatePool and FreePool of
// the boot services, SMM Base2's GetSmstLocation and SMM Access2's GetCapabilities, and the system
// table that leads to them. All lie outside SMRAM.
#include <cstring>

#include "firmware/Guids.h"
#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

namespace {

// Stored little-endian, the low byte 0x49 comes first, so the text reads forwards in memory.
constexpr UINT64 SystemTableSignature = 0x5453595320494249ULL;   // "IBI SYST"
constexpr UINT64 BootServicesSignature = 0x56524553544F4F42ULL;  // "BOOTSERV"

}  // namespace

// The image calls these as plain functions with no context argument, so each one finds its
// SimFirmware through Active(). The frame address is taken in the callback itself, because inside
// a helper the builtin would describe the helper's own frame.
struct SimFirmware::BootServiceCallbacks : CallbackSupport {
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                          VOID** Interface) {
    SimFirmware& Self = Active();
    return Lookup(Self, FirmwareService::LocateProtocol, Protocol, Registration, Interface,
                  Self.BootProtocols_, __builtin_frame_address(0));
  }

  // The boot-services pool, outside SMRAM: the entry may use it, a handler may not.
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::AllocatePool,
                                 MemoryTypeName(PoolType) + ", " + std::to_string(Size));
    Call.Size = Size;
    // A refused pointer ends the call here with the status already in Call, before anything is
    // allocated.
    if (!PassableOut(Self, Call, Buffer, sizeof(VOID*), "buffer pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    // The types a pool may hold: the standard ones but free and persistent memory, and the
    // ranges kept for the platform and the operating system.
    constexpr EFI_MEMORY_TYPE ConventionalMemory = 7;
    constexpr EFI_MEMORY_TYPE PersistentMemory = 14;
    constexpr EFI_MEMORY_TYPE MaxMemoryType = 16;
    constexpr EFI_MEMORY_TYPE FirstOemType = 0x70000000;
    // Types 7 and 14 are refused and 15 is accepted; 16 up to 0x6FFFFFFF are refused, and from
    // 0x70000000 on they are accepted again.
    const bool Poolable = PoolType < MaxMemoryType
                              ? PoolType != ConventionalMemory && PoolType != PersistentMemory
                              : PoolType >= FirstOemType;
    if (Buffer == nullptr || !Poolable) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (VOID* Allocated = Self.Boot_.Pool().Allocate(Size); Allocated == nullptr) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome = "no free block that large";
    } else {
      // This entry is what lets FreePool accept the address later. Every buffer takes a new
      // serial, so two that reuse one address can still be told apart.
      Self.BootPool_[Allocated] = BootPoolBuffer{++Self.BootPoolSerial_, Size};
      // The image's out-pointer need not be aligned, hence no plain assignment. When the
      // allocation fails it is left untouched.
      StoreUnaligned(Buffer, Allocated);
      Call.Buffer = reinterpret_cast<uintptr_t>(Allocated);
      Call.Outcome = Self.DescribeAddress(Allocated);
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
    SimFirmware& Self = Active();
    // The text is made before the buffer is released, while its entry in BootPool_ still exists.
    FirmwareCall Call = MakeCall(FirmwareService::FreePool, Self.DescribeAddress(Buffer));
    Call.Buffer = reinterpret_cast<uintptr_t>(Buffer);
    // Only the exact address AllocatePool returned is found. A pointer into the middle of a buffer
    // or a second free of the same one misses and is refused.
    const auto Found = Self.BootPool_.find(Buffer);
    if (Buffer != nullptr && Found != Self.BootPool_.end()) {
      Self.Boot_.Pool().Free(Buffer);
      Self.BootPool_.erase(Found);
      Call.Status = EFI_SUCCESS;
    } else {
      Call.Status = EFI_INVALID_PARAMETER;
      // Tells apart the mix-up of the two pools, a buffer from SMRAM given to the boot service,
      // from an address that is simply not live.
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
    if (!PassableOut(Self, Call, Smst, sizeof(VOID*), "SMST pointer", __builtin_frame_address(0))) {
      return Call.Status;
    }
    // Compared by address: a copy of the protocol structure is refused even if its contents are
    // the same.
    if (This != &Self.Boot_.Tables().SmmBase2 || Smst == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else {
      // Hands out the address of the Smst_ member itself, so the image works on this object's
      // table and not on a copy.
      StoreUnaligned<VOID*>(Smst, &Self.Smst_);
      Call.Outcome = "SMST";
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                           UINTN* SmramMapSize, EFI_SMRAM_DESCRIPTOR* SmramMap) {
    // Serves the usual two-step query. With two 32-byte descriptors, a call with size 0 gets
    // EFI_BUFFER_TOO_SMALL and 64 written to the size; a second call with 64 and a buffer gets
    // both descriptors.
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::GetCapabilities, "");
    if (!PassableOut(Self, Call, SmramMapSize, sizeof(UINTN), "size pointer",
                     __builtin_frame_address(0))) {
      return Call.Status;
    }
    // Read once: the size the image asked with is the one checked and answered.
    const UINTN Given = SmramMapSize != nullptr ? LoadUnaligned<UINTN>(SmramMapSize) : 0;
    if (SmramMapSize != nullptr &&
        !Passable(Self, Call, SmramMap, Given, "descriptor buffer", __builtin_frame_address(0))) {
      return Call.Status;
    }
    Call.Arguments = "size " + (SmramMapSize != nullptr ? std::to_string(Given) : "null") +
                     ", map " + Self.DescribeAddress(SmramMap);
    Call.Buffer = reinterpret_cast<uintptr_t>(SmramMap);
    const UINTN Needed = Self.Descriptors_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
    // A size that would fit but no map to fill is refused like a missing size.
    if (This != &Self.Boot_.Tables().SmmAccess2 || SmramMapSize == nullptr ||
        (Given >= Needed && SmramMap == nullptr)) {
      Call.Status = EFI_INVALID_PARAMETER;
    } else if (Given < Needed) {
      // Only the size is written here; the map stays as it was.
      StoreUnaligned(SmramMapSize, Needed);
      Call.Status = EFI_BUFFER_TOO_SMALL;
      Call.Outcome = "needs " + std::to_string(Needed) + " bytes";
    } else {
      WriteImageBytes(SmramMap, Self.Descriptors_.data(), Needed);
      // A larger size is cut down to the bytes really written, so the image can derive the
      // descriptor count from it.
      StoreUnaligned(SmramMapSize, Needed);
      Call.Outcome = std::to_string(Self.Descriptors_.size()) + " descriptors";
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }
};

// Fills the tables inside Boot_ and links them by pointers into the same BootTables, so what the
// image reaches from the system table stays valid as long as Boot_ does.
void SimFirmware::InstallBootServices() {
  BootTables& Boot = Boot_.Tables();
  // The boot-time services are reached through entry points outside SMRAM, so a call of one
  // from an SMI is seen.
  const std::vector<const void*> Entries = Boot_.MakeEntryPoints({
      {reinterpret_cast<const void*>(&BootServiceCallbacks::LocateProtocol),
       "LocateProtocol (boot services)"},
      {reinterpret_cast<const void*>(&BootServiceCallbacks::FreePool), "FreePool (boot services)"},
      {reinterpret_cast<const void*>(&BootServiceCallbacks::GetSmstLocation),
       "SmmBase2.GetSmstLocation"},
      {reinterpret_cast<const void*>(&BootServiceCallbacks::GetCapabilities),
       "SmmAccess2.GetCapabilities"},
      {reinterpret_cast<const void*>(&BootServiceCallbacks::AllocatePool),
       "AllocatePool (boot services)"},
  });
  Boot.BootServices.Hdr = {BootServicesSignature, SystemTableRevision, sizeof(EFI_BOOT_SERVICES), 0,
                           0};
  // The indexes follow the order of the list above, in which AllocatePool comes last and so has
  // index 4. A service inserted in the middle of that list shifts every index after it.
  Boot.BootServices.LocateProtocol = EntryPoint<EFI_LOCATE_PROTOCOL>(Entries[0]);
  Boot.BootServices.FreePool = EntryPoint<EFI_FREE_POOL>(Entries[1]);
  Boot.BootServices.AllocatePool = EntryPoint<EFI_ALLOCATE_POOL>(Entries[4]);

  Boot.RuntimeServices.Hdr = RuntimeServicesHeader;

  // The source must fit the 32 characters of FirmwareVendor, since the copy takes its length from
  // the source. The copy keeps the string in the boot tables' own mapping.
  std::memcpy(Boot.FirmwareVendor, SimFirmwareVendor, sizeof(SimFirmwareVendor));
  Boot.SystemTable.Hdr = {SystemTableSignature, SystemTableRevision, sizeof(EFI_SYSTEM_TABLE), 0,
                          0};
  Boot.SystemTable.FirmwareVendor = Boot.FirmwareVendor;
  Boot.SystemTable.FirmwareRevision = 1;
  Boot.SystemTable.RuntimeServices = &Boot.RuntimeServices;
  Boot.SystemTable.BootServices = &Boot.BootServices;

  // These two structures are the ones GetSmstLocation and GetCapabilities compare This with, so
  // the image must be given their addresses.
  Boot.SmmBase2.GetSmstLocation = EntryPoint<EFI_SMM_GET_SMST_LOCATION2>(Entries[2]);
  Boot.SmmAccess2.GetCapabilities = EntryPoint<EFI_SMM_CAPABILITIES2>(Entries[3]);
  // Presents SMRAM to the image as already locked and closed.
  Boot.SmmAccess2.LockState = true;
  Boot.SmmAccess2.OpenState = false;
}

}  // namespace smmsim

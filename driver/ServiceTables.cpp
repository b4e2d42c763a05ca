#include "driver/ServiceTables.h"

#include "driver/SmmPool.h"
#include "firmware/Guids.h"

DriverServiceTables ServiceTables;

namespace {

// Firmware in SMM provides every lookup; should one fail anyway, the value it would have set
// stays null and each later use checks for that instead of calling through an unset pointer.
VOID* LocateBootProtocol(const EFI_GUID& Guid) {
  EFI_BOOT_SERVICES* BootServices = ServiceTables.BootServices;
  if (BootServices == nullptr || BootServices->LocateProtocol == nullptr) {
    return nullptr;
  }
  VOID* Interface = nullptr;
  BootServices->LocateProtocol(&Guid, nullptr, &Interface);
  return Interface;
}

VOID FindSmst() {
  auto* SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL*>(LocateBootProtocol(EfiSmmBase2ProtocolGuid));
  if (SmmBase == nullptr || SmmBase->GetSmstLocation == nullptr) {
    return;
  }
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  SmmBase->GetSmstLocation(SmmBase, &Smst);
  ServiceTables.Smst = Smst;
}

VOID FetchSmramRanges() {
  auto* SmmAccess =
      static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(LocateBootProtocol(EfiSmmAccess2ProtocolGuid));
  if (SmmAccess == nullptr || SmmAccess->GetCapabilities == nullptr) {
    return;
  }
  UINTN Size = 0;
  SmmAccess->GetCapabilities(SmmAccess, &Size, nullptr);
  auto* Ranges = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocateSmramPool(Size));
  // Without a buffer the map stays empty; the firmware is never asked to fill a null map.
  if (Ranges == nullptr) {
    return;
  }
  const UINTN Allocated = Size;
  // A failed call (a map that grew between the two calls, say) filled nothing: the block's
  // old bytes are no map, so it goes back to the pool and the map stays empty.
  if (EfiIsError(SmmAccess->GetCapabilities(SmmAccess, &Size, Ranges))) {
    FreeSmramPool(Ranges);
    return;
  }
  ServiceTables.SmramRanges = Ranges;
  // A size larger than the buffer must not make the count run past it.
  ServiceTables.SmramRangeCount =
      (Size < Allocated ? Size : Allocated) / sizeof(EFI_SMRAM_DESCRIPTOR);
}

}  // namespace

EFI_STATUS FindSmmConfigurationTable(const EFI_GUID& Guid, VOID** Table) {
  const EFI_SMM_SYSTEM_TABLE2* Smst = ServiceTables.Smst;
  if (Smst == nullptr || Smst->SmmConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Smst->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE& Entry = Smst->SmmConfigurationTable[Index];
    if (EfiGuidEquals(Entry.VendorGuid, Guid)) {
      *Table = Entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID ServiceTablesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  ServiceTables = DriverServiceTables{};
  ServiceTables.SystemTable = SystemTable;
  if (SystemTable != nullptr) {
    ServiceTables.BootServices = SystemTable->BootServices;
    ServiceTables.RuntimeServices = SystemTable->RuntimeServices;
  }
  FindSmst();
  FetchSmramRanges();
  VOID* SmmRuntimeServices = nullptr;
  if (!EfiIsError(FindSmmConfigurationTable(SmmRuntimeServicesTableGuid, &SmmRuntimeServices)) &&
      SmmRuntimeServices != nullptr) {
    ServiceTables.RuntimeServices = SmmRuntimeServices;
  }
}

VOID ServiceTablesDestructor() {
  if (ServiceTables.SmramRanges == nullptr) {
    return;
  }
  ReleasePool(ServiceTables.SmramRanges);
  // The ranges are gone: later tests of an address must not read the freed array.
  ServiceTables.SmramRanges = nullptr;
  ServiceTables.SmramRangeCount = 0;
}

// Firmware service tables and the SMRAM map, recorded once by the constructor before the
// driver's entry routine runs.
#pragma once

#include "firmware/SmmProtocols.h"

struct DriverServiceTables {
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  VOID* RuntimeServices;  // replaced by the SMST's runtime-services entry when present
  EFI_SMM_SYSTEM_TABLE2* Smst;
  EFI_SMRAM_DESCRIPTOR* SmramRanges;  // SMM pool memory owned by the module
  UINTN SmramRangeCount;
};

// Written only by the constructor and the destructor.
extern DriverServiceTables ServiceTables;

VOID ServiceTablesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Releases the SMRAM descriptor buffer; the entry calls it when the image's result is an error.
VOID ServiceTablesDestructor();

// Finds Guid in the SMST configuration table: EFI_NOT_FOUND when absent.
EFI_STATUS FindSmmConfigurationTable(const EFI_GUID& Guid, VOID** Table);

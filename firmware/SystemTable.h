// The UEFI system table and the boot services, at their standard member offsets. Members the
// driver and the simulator do not use are typed as opaque placeholders of pointer size.
#pragma once

#include "firmware/EfiTypes.h"

// Describes firmware-owned memory, so the layout is a binary contract: callers start at
// EFI_SYSTEM_TABLE, follow BootServices and call through the function pointers there, or walk the
// ConfigurationTable array. A service typed with this placeholder keeps its slot but cannot be
// called; giving it a real function pointer type makes it callable and moves nothing. The
// static_asserts stop the build if a checked offset or size shifts.
typedef VOID* EfiUnusedService;

typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
// The block comes back through Buffer and the return value carries only the status, so test the
// status before using the pointer.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);

// Order is the contract: adding, removing or swapping a member would send later calls to the wrong
// service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EfiUnusedService RaiseTPL;
  EfiUnusedService RestoreTPL;
  EfiUnusedService AllocatePages;
  EfiUnusedService FreePages;
  EfiUnusedService GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EfiUnusedService CreateEvent;
  EfiUnusedService SetTimer;
  EfiUnusedService WaitForEvent;
  EfiUnusedService SignalEvent;
  EfiUnusedService CloseEvent;
  EfiUnusedService CheckEvent;
  EfiUnusedService InstallProtocolInterface;
  EfiUnusedService ReinstallProtocolInterface;
  EfiUnusedService UninstallProtocolInterface;
  EfiUnusedService HandleProtocol;
  // Holds no service, yet must stay, or LocateProtocol and the rest would move down 8 bytes.
  VOID* Reserved;
  EfiUnusedService RegisterProtocolNotify;
  EfiUnusedService LocateHandle;
  EfiUnusedService LocateDevicePath;
  EfiUnusedService InstallConfigurationTable;
  EfiUnusedService LoadImage;
  EfiUnusedService StartImage;
  EfiUnusedService Exit;
  EfiUnusedService UnloadImage;
  EfiUnusedService ExitBootServices;
  EfiUnusedService GetNextMonotonicCount;
  EfiUnusedService Stall;
  EfiUnusedService SetWatchdogTimer;
  EfiUnusedService ConnectController;
  EfiUnusedService DisconnectController;
  EfiUnusedService OpenProtocol;
  EfiUnusedService CloseProtocol;
  EfiUnusedService OpenProtocolInformation;
  EfiUnusedService ProtocolsPerHandle;
  EfiUnusedService LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EfiUnusedService InstallMultipleProtocolInterfaces;
  EfiUnusedService UninstallMultipleProtocolInterfaces;
  EfiUnusedService CalculateCrc32;
  EfiUnusedService CopyMem;
  EfiUnusedService SetMem;
  EfiUnusedService CreateEventEx;
};
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
// The 24-byte header and 37 pointers come before it: 24 + 37 * 8 = 320.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow, as the next handle needs 8-byte alignment: 32 + 4 + 4 = 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  VOID* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Element count of the ConfigurationTable array, which has no terminating entry to stop at.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

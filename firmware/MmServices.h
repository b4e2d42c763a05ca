// The SMM system table's services with their arguments, the values they take and return, and
// every member offset of EFI_SMM_SYSTEM_TABLE2. The table itself is in SmmSystemTable.h, where
// services nothing calls yet are still pointer-size placeholders; each type below is the one
// such a placeholder holds (the protocol services' types are there, in the table's own
// header). Freeing pages, uninstalling a protocol and HandleProtocol are left untyped until
// their argument lists are confirmed.
#pragma once

#include "firmware/SmmSystemTable.h"

// Hdr.Signature: the bytes "SMST" in memory order.
inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL;

// SmmInstallConfigurationTable: a null Table removes the entry for Guid (EFI_NOT_FOUND when
// there is none).
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(
    const EFI_SMM_SYSTEM_TABLE2* SystemTable, const EFI_GUID* Guid, VOID* Table, UINTN TableSize);

// Memory types of SMRAM allocations.
inline constexpr EFI_MEMORY_TYPE EfiRuntimeServicesCode = 5;

typedef UINT32 EFI_ALLOCATE_TYPE;
inline constexpr EFI_ALLOCATE_TYPE AllocateAnyPages = 0;
inline constexpr EFI_ALLOCATE_TYPE AllocateMaxAddress = 1;
inline constexpr EFI_ALLOCATE_TYPE AllocateAddress = 2;

typedef EFI_STATUS(EFIAPI* EFI_SMM_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);

// SmmStartupThisAp runs Procedure on CPU CpuNumber and returns when it is done; any failure
// (no such CPU, the calling CPU, a CPU not in SMM or busy) is EFI_INVALID_PARAMETER.
typedef VOID(EFIAPI* EFI_AP_PROCEDURE)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID* ProcArguments);

// What SMI handlers return to SmiManage, and SmiManage to its caller, besides the UEFI codes:
// a warning and an error code of their own range (bit 61 set).
inline constexpr UINTN EfiPlatformCodeBit = 0x2000000000000000ULL;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = EfiPlatformCodeBit | 0;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = EfiPlatformCodeBit | 1;
inline constexpr EFI_STATUS EFI_INTERRUPT_PENDING = EfiErrorBit | EfiPlatformCodeBit | 0;

// The whole table at its x86-64 offsets.
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) +
                  __builtin_offsetof(EFI_SMM_CPU_IO2_PROTOCOL, Io) ==
              64);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);

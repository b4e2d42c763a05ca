// The SMM system table (PI revision 2 layout) and the SMI handler signature.
#pragma once

#include "firmware/SystemTable.h"

// Describes the table through which the driver reaches SMM services: pool memory, protocol lookup,
// configuration tables and SMI registration. Firmware owns and fills the table, so the member
// order and sizes are a binary contract, which the assertions at the end pin. Function pointers
// carry EFIAPI because the calls cross into firmware code.
typedef EFI_STATUS(EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle,
                                                         const VOID* Context, VOID* CommBuffer,
                                                         UINTN* CommBufferSize);

typedef EFI_STATUS(EFIAPI* EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                  VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration,
                                                    VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID* HandlerType,
                                                     const VOID* Context, VOID* CommBuffer,
                                                     UINTN* CommBufferSize);
// A null HandlerType registers a root handler, which is how RegisterSmiHandlers calls it.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID* HandlerType,
                                                       EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// The embedded CPU I/O protocol: a read/write pair for memory, then one for I/O ports. Count
// accesses of Width each, the address stepping by Width.
typedef UINT32 EFI_SMM_IO_WIDTH;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT8 = 0;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT16 = 1;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT32 = 2;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT64 = 3;

struct EFI_SMM_CPU_IO2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL* This,
                                            EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                            VOID* Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_IO_ACCESS2) == 16);
static_assert(__builtin_offsetof(EFI_SMM_IO_ACCESS2, Write) == 8);
static_assert(__builtin_offsetof(EFI_SMM_CPU_IO2_PROTOCOL, Io) == 16);
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

typedef UINT32 EFI_INTERFACE_TYPE;
inline constexpr EFI_INTERFACE_TYPE EFI_NATIVE_INTERFACE = 0;

typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle,
                                                               const EFI_GUID* Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType,
                                                               VOID* Interface);

// A protocol notify runs inside each later install of Protocol, never for instances installed
// before it was registered. Registering a null Function cancels *Registration.
typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface,
                                              EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);

// ByRegisterNotify returns the next handle installed for the registration in SearchKey, one a
// call; ByProtocol every handle carrying Protocol.
typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
inline constexpr EFI_LOCATE_SEARCH_TYPE AllHandles = 0;
inline constexpr EFI_LOCATE_SEARCH_TYPE ByRegisterNotify = 1;
inline constexpr EFI_LOCATE_SEARCH_TYPE ByProtocol = 2;

typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                  const EFI_GUID* Protocol, VOID* SearchKey,
                                                  UINTN* BufferSize, EFI_HANDLE* Buffer);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EfiUnusedService SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EfiUnusedService SmmAllocatePages;
  EfiUnusedService SmmFreePages;
  EfiUnusedService SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EfiUnusedService SmmUninstallProtocolInterface;
  EfiUnusedService SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
// A member added, removed or resized above would shift the later ones, and calls would go through
// the wrong slot. These checks turn that into a build error.
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);

// The SMM protocols the driver locates: SMM Base2, SMM Access2 with its SMRAM descriptors,
// and the three SMI dispatchers with their register and dispatch contexts.
#pragma once

#include "firmware/SmmSystemTable.h"

struct EFI_SMM_BASE2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                BOOLEAN* InSmram);
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(__builtin_offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(__builtin_offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(__builtin_offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);
static_assert(__builtin_offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                                  UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(__builtin_offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(__builtin_offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);

// Software SMI dispatcher.
struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};
static_assert(sizeof(EFI_SMM_SW_REGISTER_CONTEXT) == 8);

// What a software SMI handler receives as its third argument.
struct EFI_SMM_SW_CONTEXT {
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
};
static_assert(__builtin_offsetof(EFI_SMM_SW_CONTEXT, CommandPort) == 8);
static_assert(__builtin_offsetof(EFI_SMM_SW_CONTEXT, DataPort) == 9);

struct EFI_SMM_SW_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_SW_REGISTER2)(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 EFI_SMM_SW_REGISTER_CONTEXT* RegisterContext,
                                                 EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_SW_UNREGISTER2)(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                                   EFI_HANDLE DispatchHandle);
struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2 Register;
  EFI_SMM_SW_UNREGISTER2 UnRegister;
  UINTN MaximumSwiValue;
};
static_assert(__builtin_offsetof(EFI_SMM_SW_DISPATCH2_PROTOCOL, UnRegister) == 8);
static_assert(__builtin_offsetof(EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue) == 16);

// Sleep-state dispatcher.
typedef UINT32 EFI_SLEEP_TYPE;
typedef UINT32 EFI_SLEEP_PHASE;
inline constexpr EFI_SLEEP_TYPE SxS3 = 3;
inline constexpr EFI_SLEEP_TYPE SxS4 = 4;
inline constexpr EFI_SLEEP_PHASE SxEntry = 0;
inline constexpr EFI_SLEEP_PHASE SxExit = 1;

struct EFI_SMM_SX_REGISTER_CONTEXT {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
};
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8);
static_assert(__builtin_offsetof(EFI_SMM_SX_REGISTER_CONTEXT, Phase) == 4);

struct EFI_SMM_SX_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_SX_REGISTER2)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                                                 EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_SX_UNREGISTER2)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                                   EFI_HANDLE DispatchHandle);
struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_SMM_SX_REGISTER2 Register;
  EFI_SMM_SX_UNREGISTER2 UnRegister;
};
static_assert(__builtin_offsetof(EFI_SMM_SX_DISPATCH2_PROTOCOL, UnRegister) == 8);

// The second firmware dispatcher: its first member registers a handler, with the same
// argument order as the other dispatchers. Its context holds a 32-bit, a 32-bit and an 8-bit
// value, 9 bytes; a dispatcher that declares those fields as a C structure copies 12, so the
// record is 12 bytes and the 3 after the values are zero, never stack contents.
struct AUXILIARY_DISPATCH_REGISTER_CONTEXT {
  UINT8 Bytes[12];
};
static_assert(sizeof(AUXILIARY_DISPATCH_REGISTER_CONTEXT) == 12);

struct AUXILIARY_DISPATCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI* AUXILIARY_DISPATCH_REGISTER)(
    const AUXILIARY_DISPATCH_PROTOCOL* This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    const AUXILIARY_DISPATCH_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
struct AUXILIARY_DISPATCH_PROTOCOL {
  AUXILIARY_DISPATCH_REGISTER Register;
};
static_assert(__builtin_offsetof(AUXILIARY_DISPATCH_PROTOCOL, Register) == 0);

// Builds the context {32-bit First, 32-bit Second, 8-bit Third}, little-endian, then three
// zero bytes.
constexpr AUXILIARY_DISPATCH_REGISTER_CONTEXT MakeAuxiliaryContext(UINT32 First, UINT32 Second,
                                                                   UINT8 Third) {
  return AUXILIARY_DISPATCH_REGISTER_CONTEXT{
      {static_cast<UINT8>(First), static_cast<UINT8>(First >> 8), static_cast<UINT8>(First >> 16),
       static_cast<UINT8>(First >> 24), static_cast<UINT8>(Second), static_cast<UINT8>(Second >> 8),
       static_cast<UINT8>(Second >> 16), static_cast<UINT8>(Second >> 24), Third, 0, 0, 0}};
}

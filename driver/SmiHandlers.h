// The driver's SMI handlers and their registration with the firmware dispatchers.
#pragma once

#include "firmware/SmmProtocols.h"

inline constexpr UINT8 PostCodeSwSmiValue = 0xBF;
inline constexpr UINT16 PostCodePort = 0x80;
inline constexpr UINT16 SwSmiPostCode = 0xB2BF;
inline constexpr UINT16 AuxiliaryPostCode = 0xE291;

// Registers every handler; returns the status of the last registration (the root handler's).
extern "C" EFI_STATUS RegisterSmiHandlers();
// Takes back, each once, the software and sleep-state registrations RegisterSmiHandlers made:
// for an entry that fails, whose image the SMM core discards. The second dispatcher's handler
// stays registered: that protocol is known only up to its Register.
extern "C" VOID UnregisterSmiHandlers();

extern "C" {
// Writes 0xB2BF to port 0x80 when the software-SMI context's command byte is 0xBF.
EFI_STATUS EFIAPI SwSmiPostCodeHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                       VOID* CommBuffer, UINTN* CommBufferSize);
// Writes 0xE291 to port 0x80 twice.
EFI_STATUS EFIAPI AuxiliarySmiPostCodeHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                              VOID* CommBuffer, UINTN* CommBufferSize);
// Does nothing: registered for S3 and S4 entry and as the root SMI handler.
EFI_STATUS EFIAPI NullSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize);
}

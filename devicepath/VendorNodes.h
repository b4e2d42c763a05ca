// Vendor-defined nodes of the hardware, messaging and media types, the messaging vendor nodes
// known by their GUID (terminals, UART flow control, debug port, SAS) and the SAS Ex node.
#pragma once

#include "devicepath/DevicePathCodec.h"

inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_SASEX_DP = 0x16;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;

// "VenHw", "VenMsg" and "VenMedia": (GUID, vendor data in hexadecimal).
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenHwFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenMsgFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenMediaFromText(CHAR16* TextDeviceNode);

// Messaging vendor nodes with a fixed GUID and no arguments.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenPcAnsiFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenVt100FromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenVt100PlusFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenUtf8FromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI DebugPortFromText(CHAR16* TextDeviceNode);

// "UartFlowCtrl": "XonXoff", "Hardware" or anything else for none.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UartFlowCtrlFromText(CHAR16* TextDeviceNode);

// "SAS": (SasAddress, Lun, RelativeTargetPort, SasSata, Location, Connect, DriveBay, Reserved).
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI SasFromText(CHAR16* TextDeviceNode);

// "SasEx": (SasAddress, Lun, RelativeTargetPort, SasSata, Location, Connect, DriveBay).
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI SasExFromText(CHAR16* TextDeviceNode);

// The printer of all three vendor node types. Messaging vendor nodes with a known GUID get
// their short form when AllowShortcuts is set; DisplayOnly is not read.
extern "C" VOID EFIAPI VendorNodeToText(TextOutputBuffer* Buffer,
                                        const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                        BOOLEAN AllowShortcuts);

// The SAS Ex printer; reads neither flag.
extern "C" VOID EFIAPI SasExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// The generic nodes: any type and subtype with raw data bytes. "Path" takes (type, subtype,
// data); the other five keywords take (subtype, data) for their fixed type.
#pragma once

#include "devicepath/MalformedNodes.h"

extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PathFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI HardwarePathFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiPathFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI MsgPathFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaPathFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI BbsPathFromText(CHAR16* TextDeviceNode);

// Hardware nodes (type 1: PCI, PC card, memory mapped, controller, BMC) and ACPI nodes
// (type 2: plain ACPI with its six fixed-identifier keywords, expanded ACPI, ACPI address).
// The tables bind these; the layouts live beside the routines in HardwareAcpiNodes.cpp.
#pragma once

#include "devicepath/DevicePathCodec.h"

inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;

// The compressed EISA identifier of a text LLLhhhh: the low 5 bits of each of the three
// letters in bits 14..10, 9..5 and 4..0, plus the low 16 bits of the hexadecimal number from
// the fourth character shifted left by 16. Nothing is validated, so letter case does not
// matter.
extern "C" UINT32 ParseEisaIdText(const CHAR16* Text);

extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PciFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PcCardFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI MemoryMappedFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI ControllerFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI BmcFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PciRootFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PcieRootFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI FloppyFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI KeyboardFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI SerialFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI ParallelPortFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiExFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiExpFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiAdrFromText(CHAR16* TextDeviceNode);

extern "C" VOID EFIAPI PciToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI PcCardToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                    BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI MemoryMappedToText(TextOutputBuffer* Buffer,
                                          const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                          BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI ControllerToText(TextOutputBuffer* Buffer,
                                        const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                        BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI BmcToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI AcpiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI AcpiExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                    BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI AcpiAdrToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

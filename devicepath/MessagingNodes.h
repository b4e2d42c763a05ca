// Messaging nodes that name a device on a bus or a storage unit: ATAPI, SCSI, Fibre Channel
// (and its big-endian Ex form), 1394, USB, I2O, InfiniBand, USB Class, USB WWID, logical
// unit, SATA, NVMe namespace, UFS, SD and eMMC. The parsers and printers the tables bind.
#pragma once

#include "devicepath/DevicePathCodec.h"

// Declares the two directions of conversion between text and binary device path nodes for devices
// on buses and storage units. A parser takes the argument text of one keyword and hands back a
// node; a printer takes a node and appends its text to a shared output buffer. Parsers are chosen
// by keyword and printers by the node's sub-type, so the sub-type codes below tie the two halves
// together. The USB class keywords are the exception to one parser per sub-type: they share one
// builder, one sub-type and one printer.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
// Stored by every USB class keyword, from UsbClass to UsbTestAndMeasurement, so this code alone
// does not tell which keyword a node came from.
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
// A separate code from 0x03 because the byte order differs: a world wide name of 1 is stored as
// seven zero bytes then 01 here, but as 01 then seven zero bytes in the plain Fibre Channel node.
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
// These codes are part of the UEFI binary format and sit in stored paths, so a value must not be
// renumbered. The gaps in the sequence belong to other messaging nodes, such as the network ones.
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;

// How a USB class keyword fills DeviceClass and DeviceSubClass: from the text (FromText 1)
// or with the fixed value that follows (FromText 0).
struct UsbClassTemplate {
  UINT8 ClassFromText;
  // Has a meaning only while ClassFromText is 0; FixedSubClass depends on SubClassFromText in the
  // same way.
  UINT8 FixedClass;
  UINT8 SubClassFromText;
  // The two flags also set how many arguments the text holds. {1, 0, 1, 0} takes both values from
  // the text, so five arguments; {0, 3, 1, 0} fixes class 3 and leaves four; {0, 0xFE, 0, 1} fixes
  // both and leaves three.
  UINT8 FixedSubClass;
};
// Four one-byte members without padding; adding or widening a member stops the build here.
static_assert(sizeof(UsbClassTemplate) == 4);

// C linkage, so the image's map names these plainly.

// The USB Class node of (VendorId, ProductId, [DeviceClass,] [DeviceSubClass,]
// DeviceProtocol), the bracketed arguments present only where Template takes them from the
// text. An empty argument marks its field unspecified (all ones).
extern "C" EFI_DEVICE_PATH_PROTOCOL* BuildUsbClassNode(CHAR16* TextDeviceNode,
                                                       UsbClassTemplate Template);

// Parsers, in the order of their keywords in DeviceNodeFromTextTable.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI AtapiFromText(CHAR16* TextDeviceNode);
// The text parameter is not const, as a parser may cut it at the commas while reading; a caller
// that needs the text afterwards has to keep its own copy.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI ScsiFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI FibreFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI FibreExFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI I1394FromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI I2oFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI InfinibandFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI NvmeNamespaceFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UfsFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI SdFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI EmmcFromText(CHAR16* TextDeviceNode);
// From here to UsbTestAndMeasurementFromText the signature has no room for a UsbClassTemplate,
// which is why each keyword has its own entry point for the table to bind.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbClassFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbAudioFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbCdcControlFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbHidFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbImageFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbPrinterFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbMassStorageFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbHubFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbCdcDataFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbSmartCardFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbVideoFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbDiagnosticFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbWirelessFromText(CHAR16* TextDeviceNode);
// In the USB class codes this keyword and the next two share class 0xFE and differ by subclass: 1,
// 2 and 3. Their text therefore needs only VendorId, ProductId and DeviceProtocol.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbDeviceFirmwareUpdateFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbIrdaBridgeFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbTestAndMeasurementFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbWwidFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI LogicalUnitFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI SataFromText(CHAR16* TextDeviceNode);

// Printers. Only AtapiToText reads DisplayOnly; none reads AllowShortcuts.
extern "C" VOID EFIAPI AtapiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// A printer returns nothing, so a failure to add text has to be recorded in Buffer. The unread
// flags stay because the table calls all printers through one function type.
extern "C" VOID EFIAPI ScsiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI FibreToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI FibreExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI I1394ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI UsbToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI I2oToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI InfinibandToText(TextOutputBuffer* Buffer,
                                        const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                        BOOLEAN AllowShortcuts);
// The node does not record its keyword, so the text can rest only on the stored bytes: UsbHid and
// a UsbClass with class 3 and otherwise equal arguments describe the same node.
extern "C" VOID EFIAPI UsbClassToText(TextOutputBuffer* Buffer,
                                      const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                      BOOLEAN AllowShortcuts);
// The serial number at the end of this node has no fixed size or required terminator; its extent
// follows from the node's Length.
extern "C" VOID EFIAPI UsbWwidToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI LogicalUnitToText(TextOutputBuffer* Buffer,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                         BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI SataToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI NvmeNamespaceToText(TextOutputBuffer* Buffer,
                                           const EFI_DEVICE_PATH_PROTOCOL* Node,
                                           BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI UfsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI SdToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// SD and eMMC nodes both carry just a slot number, so only the sub-type, 0x1A or 0x1D, separates
// them; binding the wrong printer would still give plausible text.
extern "C" VOID EFIAPI EmmcToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// The codec's tables. Rows go in the documented order of each table: printers by type, then
// subtype in the order the families list them; keywords from "Path" to "Sata". A family adds
// its rows in place, between the rows already here, with its routines declared in its own
// header; the row counts follow from the arrays.
#include "devicepath/DevicePathTables.h"

#include "devicepath/GenericNodes.h"
#include "devicepath/HardwareAcpiNodes.h"
#include "devicepath/MediaNodes.h"
#include "devicepath/MessagingNodes.h"
#include "devicepath/NetworkNodes.h"
#include "devicepath/VendorNodes.h"

const DeviceNodeToTextRow DeviceNodeToTextTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, PciToText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PcCardToText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedToText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorNodeToText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerToText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, BmcToText},
    {ACPI_DEVICE_PATH, ACPI_DP, AcpiToText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiExToText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdrToText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, AtapiToText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, ScsiToText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, FibreToText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, FibreExToText},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, SasExToText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, NvmeNamespaceToText},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, UfsToText},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, SdToText},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, EmmcToText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, I1394ToText},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, UsbToText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidToText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, LogicalUnitToText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClassToText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, SataToText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, I2oToText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacAddressToText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4ToText},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6ToText},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, InfinibandToText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, UartToText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorNodeToText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, IscsiToText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanToText},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, DnsToText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, UriToText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, BluetoothToText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, WiFiToText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, BluetoothLeToText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveToText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdromToText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorNodeToText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, MediaProtocolToText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathToText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FvToText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FvFileToText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, RelativeOffsetRangeToText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, RamDiskToText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, BbsToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText},
};
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);

// The parsers' rows, each keyword with its parser, in one list that both arrays below follow.
// clang-format off
#define DEVICE_NODE_PARSER_ROWS(Row)                                    \
  Row("Path", PathFromText)                                       \
  Row("HardwarePath", HardwarePathFromText)                       \
  Row("Pci", PciFromText)                                         \
  Row("PcCard", PcCardFromText)                                   \
  Row("MemoryMapped", MemoryMappedFromText)                       \
  Row("VenHw", VenHwFromText)                                     \
  Row("Ctrl", ControllerFromText)                                 \
  Row("BMC", BmcFromText)                                         \
  Row("AcpiPath", AcpiPathFromText)                               \
  Row("Acpi", AcpiFromText)                                       \
  Row("PciRoot", PciRootFromText)                                 \
  Row("PcieRoot", PcieRootFromText)                               \
  Row("Floppy", FloppyFromText)                                   \
  Row("Keyboard", KeyboardFromText)                               \
  Row("Serial", SerialFromText)                                   \
  Row("ParallelPort", ParallelPortFromText)                       \
  Row("AcpiEx", AcpiExFromText)                                   \
  Row("AcpiExp", AcpiExpFromText)                                 \
  Row("AcpiAdr", AcpiAdrFromText)                                 \
  Row("Msg", MsgPathFromText)                                     \
  Row("Ata", AtapiFromText)                                       \
  Row("Scsi", ScsiFromText)                                       \
  Row("Fibre", FibreFromText)                                     \
  Row("FibreEx", FibreExFromText)                                 \
  Row("I1394", I1394FromText)                                     \
  Row("USB", UsbFromText)                                         \
  Row("I2O", I2oFromText)                                         \
  Row("Infiniband", InfinibandFromText)                           \
  Row("VenMsg", VenMsgFromText)                                   \
  Row("VenPcAnsi", VenPcAnsiFromText)                             \
  Row("VenVt100", VenVt100FromText)                               \
  Row("VenVt100Plus", VenVt100PlusFromText)                       \
  Row("VenUtf8", VenUtf8FromText)                                 \
  Row("UartFlowCtrl", UartFlowCtrlFromText)                       \
  Row("SAS", SasFromText)                                         \
  Row("SasEx", SasExFromText)                                     \
  Row("NVMe", NvmeNamespaceFromText)                              \
  Row("UFS", UfsFromText)                                         \
  Row("SD", SdFromText)                                           \
  Row("eMMC", EmmcFromText)                                       \
  Row("DebugPort", DebugPortFromText)                             \
  Row("MAC", MacAddressFromText)                                  \
  Row("IPv4", Ipv4FromText)                                       \
  Row("IPv6", Ipv6FromText)                                       \
  Row("Uart", UartFromText)                                       \
  Row("UsbClass", UsbClassFromText)                               \
  Row("UsbAudio", UsbAudioFromText)                               \
  Row("UsbCDCControl", UsbCdcControlFromText)                     \
  Row("UsbHID", UsbHidFromText)                                   \
  Row("UsbImage", UsbImageFromText)                               \
  Row("UsbPrinter", UsbPrinterFromText)                           \
  Row("UsbMassStorage", UsbMassStorageFromText)                   \
  Row("UsbHub", UsbHubFromText)                                   \
  Row("UsbCDCData", UsbCdcDataFromText)                           \
  Row("UsbSmartCard", UsbSmartCardFromText)                       \
  Row("UsbVideo", UsbVideoFromText)                               \
  Row("UsbDiagnostic", UsbDiagnosticFromText)                     \
  Row("UsbWireless", UsbWirelessFromText)                         \
  Row("UsbDeviceFirmwareUpdate", UsbDeviceFirmwareUpdateFromText) \
  Row("UsbIrdaBridge", UsbIrdaBridgeFromText)                     \
  Row("UsbTestAndMeasurement", UsbTestAndMeasurementFromText)     \
  Row("UsbWwid", UsbWwidFromText)                                 \
  Row("Unit", LogicalUnitFromText)                                \
  Row("iSCSI", IscsiFromText)                                     \
  Row("Vlan", VlanFromText)                                       \
  Row("Dns", DnsFromText)                                         \
  Row("Uri", UriFromText)                                         \
  Row("Bluetooth", BluetoothFromText)                             \
  Row("Wi-Fi", WiFiFromText)                                      \
  Row("BluetoothLE", BluetoothLeFromText)                         \
  Row("MediaPath", MediaPathFromText)                             \
  Row("HD", HardDriveFromText)                                    \
  Row("CDROM", CdromFromText)                                     \
  Row("VenMedia", VenMediaFromText)                               \
  Row("Media", MediaProtocolFromText)                             \
  Row("Fv", FvFromText)                                           \
  Row("FvFile", FvFileFromText)                                   \
  Row("Offset", RelativeOffsetRangeFromText)                      \
  Row("RamDisk", RamDiskFromText)                                 \
  Row("VirtualDisk", VirtualDiskFromText)                         \
  Row("VirtualCD", VirtualCdFromText)                             \
  Row("PersistentVirtualDisk", PersistentVirtualDiskFromText)     \
  Row("PersistentVirtualCD", PersistentVirtualCdFromText)         \
  Row("BbsPath", BbsPathFromText)                                 \
  Row("BBS", BbsFromText)                                         \
  Row("Sata", SataFromText)
// clang-format on

// The keywords one after another, each ended by its zero, in the order of the rows: a scan
// walks them with the rows, and no pointer per keyword needs a relocation.
#define KEYWORD_TEXT(Keyword, Parser) Keyword "\0"
const CHAR8 DeviceNodeKeywords[] = DEVICE_NODE_PARSER_ROWS(KEYWORD_TEXT);
#undef KEYWORD_TEXT

#define PARSER_ROW(Keyword, Parser) {Parser},
const DeviceNodeFromTextRow DeviceNodeFromTextTable[] = {DEVICE_NODE_PARSER_ROWS(PARSER_ROW)};
#undef PARSER_ROW
#undef DEVICE_NODE_PARSER_ROWS
const UINTN DeviceNodeFromTextTableRows =
    sizeof(DeviceNodeFromTextTable) / sizeof(DeviceNodeFromTextRow);

const DeviceTypeNameRow DeviceTypeNameTable[] = {
    {HARDWARE_DEVICE_PATH, "HardwarePath"}, {ACPI_DEVICE_PATH, "AcpiPath"},
    {MESSAGING_DEVICE_PATH, "Msg"},         {MEDIA_DEVICE_PATH, "MediaPath"},
    {BBS_DEVICE_PATH, "BbsPath"},
};
const UINTN DeviceTypeNameTableRows = sizeof(DeviceTypeNameTable) / sizeof(DeviceTypeNameRow);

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

// The printer and parser tables hold each routine as a 32-bit offset from the table's own
// start, not as a pointer: the linker resolves each one (PC-relative), so the image needs no
// relocation per row, and a row is 4 bytes rather than 8. The image's link and the host's
// compute the same offsets, and the routines are found the same way in both builds
// (DeviceNodeRoutineAt). The compiler makes a run-time initializer of any difference of two
// addresses, so these two arrays are emitted as assembly, one ".long Routine - Table" a row;
// each routine's type is checked against the table's below.
#if defined(__ELF__)
#define ROUTINE_TABLE_START(Table) \
  ".section .rodata." #Table ",\"a\",@progbits\n.globl " #Table "\n.type " #Table ",@object\n"
#else
#define ROUTINE_TABLE_START(Table) ".section .rdata,\"dr\"\n.globl " #Table "\n"
#endif
#define ROUTINE_OFFSETS(Table, Offsets) \
  asm(ROUTINE_TABLE_START(Table) ".p2align 2\n" #Table ":\n" Offsets ".text\n")
#define ROUTINE_OFFSET(Table, Routine) ".long " #Routine " - " #Table "\n"
#define PRINTER_OFFSET(Type, SubType, Printer) ROUTINE_OFFSET(DeviceNodeToTextPrinters, Printer)
#define PARSER_OFFSET(Keyword, Parser) ROUTINE_OFFSET(DeviceNodeFromTextTable, Parser)
#define CHECK_ROUTINE(Routine, Type) static_assert(sizeof(static_cast<Type>(&Routine)) != 0);

// The printers' rows, each type and subtype with its printer.
// clang-format off
#define DEVICE_NODE_PRINTER_ROWS(Row)                                               \
  Row(HARDWARE_DEVICE_PATH, HW_PCI_DP, PciToText)                                   \
  Row(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PcCardToText)                             \
  Row(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedToText)                       \
  Row(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorNodeToText)                         \
  Row(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerToText)                     \
  Row(HARDWARE_DEVICE_PATH, HW_BMC_DP, BmcToText)                                   \
  Row(ACPI_DEVICE_PATH, ACPI_DP, AcpiToText)                                        \
  Row(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiExToText)                             \
  Row(ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdrToText)                                 \
  Row(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, AtapiToText)                             \
  Row(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, ScsiToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, FibreToText)                      \
  Row(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, FibreExToText)                  \
  Row(MESSAGING_DEVICE_PATH, MSG_SASEX_DP, SasExToText)                             \
  Row(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, NvmeNamespaceToText)            \
  Row(MESSAGING_DEVICE_PATH, MSG_UFS_DP, UfsToText)                                 \
  Row(MESSAGING_DEVICE_PATH, MSG_SD_DP, SdToText)                                   \
  Row(MESSAGING_DEVICE_PATH, MSG_EMMC_DP, EmmcToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_1394_DP, I1394ToText)                              \
  Row(MESSAGING_DEVICE_PATH, MSG_USB_DP, UsbToText)                                 \
  Row(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidToText)                        \
  Row(MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, LogicalUnitToText)         \
  Row(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClassToText)                      \
  Row(MESSAGING_DEVICE_PATH, MSG_SATA_DP, SataToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_I2O_DP, I2oToText)                                 \
  Row(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacAddressToText)                     \
  Row(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4ToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6ToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, InfinibandToText)                   \
  Row(MESSAGING_DEVICE_PATH, MSG_UART_DP, UartToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorNodeToText)                       \
  Row(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, IscsiToText)                             \
  Row(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_DNS_DP, DnsToText)                                 \
  Row(MESSAGING_DEVICE_PATH, MSG_URI_DP, UriToText)                                 \
  Row(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, BluetoothToText)                     \
  Row(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, WiFiToText)                               \
  Row(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, BluetoothLeToText)                \
  Row(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveToText)                       \
  Row(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdromToText)                               \
  Row(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorNodeToText)                         \
  Row(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, MediaProtocolToText)                    \
  Row(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathToText)                         \
  Row(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FvToText)                            \
  Row(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FvFileToText)                       \
  Row(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, RelativeOffsetRangeToText) \
  Row(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, RamDiskToText)                          \
  Row(BBS_DEVICE_PATH, BBS_BBS_DP, BbsToText)                                       \
  Row(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText)
// clang-format on

#define PRINTER_KIND(Type, SubType, Printer) {Type, SubType},
const DeviceNodeToTextRow DeviceNodeToTextTable[] = {DEVICE_NODE_PRINTER_ROWS(PRINTER_KIND)};
#undef PRINTER_KIND
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);
ROUTINE_OFFSETS(DeviceNodeToTextPrinters, DEVICE_NODE_PRINTER_ROWS(PRINTER_OFFSET));
#define PRINTER_TYPE_CHECK(Type, SubType, Printer) CHECK_ROUTINE(Printer, DeviceNodeToText)
DEVICE_NODE_PRINTER_ROWS(PRINTER_TYPE_CHECK)
#undef PRINTER_TYPE_CHECK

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

ROUTINE_OFFSETS(DeviceNodeFromTextTable, DEVICE_NODE_PARSER_ROWS(PARSER_OFFSET));
#define COUNT_ROW(Keyword, Parser) +1
const UINTN DeviceNodeFromTextTableRows = 0 DEVICE_NODE_PARSER_ROWS(COUNT_ROW);
#undef COUNT_ROW
#define PARSER_TYPE_CHECK(Keyword, Parser) CHECK_ROUTINE(Parser, DeviceNodeFromText)
DEVICE_NODE_PARSER_ROWS(PARSER_TYPE_CHECK)
#undef PARSER_TYPE_CHECK

const DeviceTypeNameRow DeviceTypeNameTable[] = {
    {HARDWARE_DEVICE_PATH, "HardwarePath"}, {ACPI_DEVICE_PATH, "AcpiPath"},
    {MESSAGING_DEVICE_PATH, "Msg"},         {MEDIA_DEVICE_PATH, "MediaPath"},
    {BBS_DEVICE_PATH, "BbsPath"},
};
// Types run from 0x01 to 0x05 in row order, but a type is not its own index: 0x01 is at index 0.
const UINTN DeviceTypeNameTableRows = sizeof(DeviceTypeNameTable) / sizeof(DeviceTypeNameRow);

// The codec's tables. Rows go in the documented order of each table: printers by type, then
// subtype in the order the families list them; keywords from "Path" to "Sata". A family adds
// its rows in place, between the rows already here, with its routines declared in its own
// header; the row counts follow from the arrays.
#include "devicepath/DevicePathTables.h"

#include "devicepath/GenericNodes.h"
#include "devicepath/HardwareAcpiNodes.h"
#include "devicepath/MediaNodes.h"
#include "devicepath/MessagingNodes.h"

// The key is the pair of type and subtype, since subtypes are numbered anew within each type. A
// match says nothing about the node's length, so a printer still has to check that its layout
// fits. Media and BBS nodes and the end of the entire path (0x7F, 0xFF) have no row here, so a
// search must be ready to find none.
const DeviceNodeToTextRow DeviceNodeToTextTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, PciToText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PcCardToText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedToText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerToText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, BmcToText},
    {ACPI_DEVICE_PATH, ACPI_DP, AcpiToText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiExToText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdrToText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, AtapiToText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, ScsiToText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, FibreToText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, FibreExToText},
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
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, InfinibandToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText},
};
// The table has no closing sentinel row, so this count is the only bound for a walk over it: 25
// rows give indexes 0 to 24. It stands after the initializer because sizeof needs the complete
// array.
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);

// Several keywords begin with another one that stands earlier: "Pci" comes before "PciRoot",
// "Fibre" before "FibreEx", and "Acpi" before "AcpiEx" and "AcpiExp". A search in row order
// therefore has to compare the whole keyword; matching by prefix would hand the arguments of
// "PciRoot" to PciFromText. The table does not mirror the printers: the end of an instance has a
// printer but no keyword here, while "MediaPath" and "BbsPath" are parsed though their types have
// no printer row.
const DeviceNodeFromTextRow DeviceNodeFromTextTable[] = {
    {u"Path", PathFromText},
    {u"HardwarePath", HardwarePathFromText},
    {u"Pci", PciFromText},
    {u"PcCard", PcCardFromText},
    {u"MemoryMapped", MemoryMappedFromText},
    {u"Ctrl", ControllerFromText},
    {u"BMC", BmcFromText},
    {u"AcpiPath", AcpiPathFromText},
    {u"Acpi", AcpiFromText},
    {u"PciRoot", PciRootFromText},
    {u"PcieRoot", PcieRootFromText},
    {u"Floppy", FloppyFromText},
    {u"Keyboard", KeyboardFromText},
    {u"Serial", SerialFromText},
    {u"ParallelPort", ParallelPortFromText},
    {u"AcpiEx", AcpiExFromText},
    {u"AcpiExp", AcpiExpFromText},
    {u"AcpiAdr", AcpiAdrFromText},
    {u"Msg", MsgPathFromText},
    {u"Ata", AtapiFromText},
    {u"Scsi", ScsiFromText},
    {u"Fibre", FibreFromText},
    {u"FibreEx", FibreExFromText},
    {u"I1394", I1394FromText},
    {u"USB", UsbFromText},
    {u"I2O", I2oFromText},
    {u"Infiniband", InfinibandFromText},
    {u"NVMe", NvmeNamespaceFromText},
    {u"UFS", UfsFromText},
    {u"SD", SdFromText},
    {u"eMMC", EmmcFromText},
    {u"UsbClass", UsbClassFromText},
    {u"UsbAudio", UsbAudioFromText},
    {u"UsbCDCControl", UsbCdcControlFromText},
    {u"UsbHID", UsbHidFromText},
    {u"UsbImage", UsbImageFromText},
    {u"UsbPrinter", UsbPrinterFromText},
    {u"UsbMassStorage", UsbMassStorageFromText},
    {u"UsbHub", UsbHubFromText},
    {u"UsbCDCData", UsbCdcDataFromText},
    {u"UsbSmartCard", UsbSmartCardFromText},
    {u"UsbVideo", UsbVideoFromText},
    {u"UsbDiagnostic", UsbDiagnosticFromText},
    {u"UsbWireless", UsbWirelessFromText},
    {u"UsbDeviceFirmwareUpdate", UsbDeviceFirmwareUpdateFromText},
    {u"UsbIrdaBridge", UsbIrdaBridgeFromText},
    {u"UsbTestAndMeasurement", UsbTestAndMeasurementFromText},
    {u"UsbWwid", UsbWwidFromText},
    {u"Unit", LogicalUnitFromText},
    {u"MediaPath", MediaPathFromText},
    {u"BbsPath", BbsPathFromText},
    {u"Sata", SataFromText},
};
// Again the only bound, as no empty keyword marks the end; the last of the 52 rows is "Sata".
const UINTN DeviceNodeFromTextTableRows =
    sizeof(DeviceNodeFromTextTable) / sizeof(DeviceNodeFromTextRow);

// Each name is also a keyword of the parser table above, so a text that begins with it finds a
// parser: type 0x04 gives "MediaPath", which leads to MediaPathFromText. Change a spelling in both
// tables together, or that link breaks. The end type 0x7F has no name, and the keyword "Path"
// belongs to no single type here.
const DeviceTypeNameRow DeviceTypeNameTable[] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"},
    {MESSAGING_DEVICE_PATH, u"Msg"},         {MEDIA_DEVICE_PATH, u"MediaPath"},
    {BBS_DEVICE_PATH, u"BbsPath"},
};
// Types run from 0x01 to 0x05 in row order, but a type is not its own index: 0x01 is at index 0.
const UINTN DeviceTypeNameTableRows = sizeof(DeviceTypeNameTable) / sizeof(DeviceTypeNameRow);

// The codec's tables. Rows go in the documented order of each table: printers by type, then
// subtype in the order the families list them; keywords from "Path" to "Sata". A family adds
// its rows in place, between the rows already here, with its routines declared in its own
// header; the row counts follow from the arrays.
#include "devicepath/DevicePathTables.h"

#include "devicepath/GenericNodes.h"
#include "devicepath/HardwareAcpiNodes.h"
#include "devicepath/MediaNodes.h"

const DeviceNodeToTextRow DeviceNodeToTextTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, PciToText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PcCardToText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedToText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerToText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, BmcToText},
    {ACPI_DEVICE_PATH, ACPI_DP, AcpiToText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiExToText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdrToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText},
};
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);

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
    {u"MediaPath", MediaPathFromText},
    {u"BbsPath", BbsPathFromText},
};
const UINTN DeviceNodeFromTextTableRows =
    sizeof(DeviceNodeFromTextTable) / sizeof(DeviceNodeFromTextRow);

const DeviceTypeNameRow DeviceTypeNameTable[] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"},
    {MESSAGING_DEVICE_PATH, u"Msg"},         {MEDIA_DEVICE_PATH, u"MediaPath"},
    {BBS_DEVICE_PATH, u"BbsPath"},
};
const UINTN DeviceTypeNameTableRows = sizeof(DeviceTypeNameTable) / sizeof(DeviceTypeNameRow);

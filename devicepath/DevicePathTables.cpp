// The codec's tables. Rows go in the documented order of each table: printers by type, then
// subtype in the order the families list them; keywords from "Path" to "Sata". A family adds
// its rows in place, between the rows already here, with its routines declared in its own
// header; the row counts follow from the arrays.
#include "devicepath/DevicePathTables.h"

#include "devicepath/GenericNodes.h"
#include "devicepath/MediaNodes.h"
#include "devicepath/VendorNodes.h"

const DeviceNodeToTextRow DeviceNodeToTextTable[] = {
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorNodeToText},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, SasExToText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorNodeToText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorNodeToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText},
};
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);

const DeviceNodeFromTextRow DeviceNodeFromTextTable[] = {
    {u"Path", PathFromText},
    {u"HardwarePath", HardwarePathFromText},
    {u"VenHw", VenHwFromText},
    {u"AcpiPath", AcpiPathFromText},
    {u"Msg", MsgPathFromText},
    {u"VenMsg", VenMsgFromText},
    {u"VenPcAnsi", VenPcAnsiFromText},
    {u"VenVt100", VenVt100FromText},
    {u"VenVt100Plus", VenVt100PlusFromText},
    {u"VenUtf8", VenUtf8FromText},
    {u"UartFlowCtrl", UartFlowCtrlFromText},
    {u"SAS", SasFromText},
    {u"SasEx", SasExFromText},
    {u"DebugPort", DebugPortFromText},
    {u"MediaPath", MediaPathFromText},
    {u"VenMedia", VenMediaFromText},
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

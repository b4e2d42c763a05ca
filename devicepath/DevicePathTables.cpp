// The codec's tables. Rows go in the documented order of each table: printers by type, then
// subtype in the order the families list them; keywords from "Path" to "Sata". A family adds
// its rows in place, between the rows already here, with its routines declared in its own
// header; the row counts follow from the arrays.
#include "devicepath/DevicePathTables.h"

#include "devicepath/GenericNodes.h"
#include "devicepath/MediaNodes.h"
#include "devicepath/NetworkNodes.h"

const DeviceNodeToTextRow DeviceNodeToTextTable[] = {
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacAddressToText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4ToText},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6ToText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, UartToText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, IscsiToText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanToText},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, DnsToText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, UriToText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, BluetoothToText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, WiFiToText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, BluetoothLeToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText},
};
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);

const DeviceNodeFromTextRow DeviceNodeFromTextTable[] = {
    {u"Path", PathFromText},
    {u"HardwarePath", HardwarePathFromText},
    {u"AcpiPath", AcpiPathFromText},
    {u"Msg", MsgPathFromText},
    {u"MAC", MacAddressFromText},
    {u"IPv4", Ipv4FromText},
    {u"IPv6", Ipv6FromText},
    {u"Uart", UartFromText},
    {u"iSCSI", IscsiFromText},
    {u"Vlan", VlanFromText},
    {u"Dns", DnsFromText},
    {u"Uri", UriFromText},
    {u"Bluetooth", BluetoothFromText},
    {u"Wi-Fi", WiFiFromText},
    {u"BluetoothLE", BluetoothLeFromText},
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

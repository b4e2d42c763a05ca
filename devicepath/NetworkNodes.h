// Network and serial messaging nodes (type 3): MAC address, IPv4, IPv6, UART, iSCSI, VLAN,
// URI, Bluetooth, Wi-Fi, Bluetooth LE and DNS. The tables bind these parsers and printers.
#pragma once

#include "devicepath/DevicePathCodec.h"

// The node header keeps its sub-type in one byte, hence UINT8. A value identifies a node only
// together with type 3, because other types number their own sub-types from the same range. These
// values are part of the binary format, so changing one would make existing device paths
// unreadable.
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
// The jump from 0x0E to 0x13, like the later gaps, is deliberate: UEFI gives the values between to
// other messaging nodes, so a gap is not free for a new node.
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_BLUETOOTH_LE_DP = 0x1E;
inline constexpr UINT8 MSG_DNS_DP = 0x1F;

// C linkage, so the image's map names them plainly.

// The IP protocol number of a protocol argument: 17 for exactly "UDP", 6 for exactly "TCP",
// otherwise the number the argument holds.
extern "C" UINT64 ParseProtocolArgument(const CHAR16* Text);

// Eight colon-separated groups of four upper-case hexadecimal digits, nothing shortened.
extern "C" VOID AppendIpv6AddressText(TextOutputBuffer* Buffer, const UINT8* Address);

// The parsers share one signature, so one kind of function pointer can hold any of them. The text
// parameter is not const, so pass a writable string and not a literal. The result is typed as the
// generic node header, whose length field tells how far the node really extends.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI MacAddressFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI Ipv4FromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI Ipv6FromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UartFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI IscsiFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VlanFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI DnsFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI UriFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI BluetoothFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI WiFiFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI BluetoothLeFromText(CHAR16* TextDeviceNode);

// The printers also share one signature and return nothing, so text can leave them only through
// Buffer. The two BOOLEAN arguments have the same type, and the compiler will not notice if they
// are swapped.
extern "C" VOID EFIAPI MacAddressToText(TextOutputBuffer* Buffer,
                                        const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                        BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI Ipv4ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI Ipv6ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI UartToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI IscsiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI VlanToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// DNS nodes vary in size: after the 4-byte header come one address-family byte and 16 bytes for
// each server, so two servers make a length of 4 + 1 + 32 = 37.
extern "C" VOID EFIAPI DnsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// A URI node holds its characters without a terminator, so their count is the node length minus 4:
// length 24 means 20 characters, and length 4 an empty URI.
extern "C" VOID EFIAPI UriToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI BluetoothToText(TextOutputBuffer* Buffer,
                                       const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI WiFiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI BluetoothLeToText(TextOutputBuffer* Buffer,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                         BOOLEAN AllowShortcuts);

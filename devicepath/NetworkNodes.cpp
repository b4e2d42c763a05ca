// Network and serial messaging nodes: for each, the layout, the parser and the printer.
// Parsers never report syntax errors: an argument that does not read leaves its field zero.
#include "devicepath/NetworkNodes.h"

#include "base/AddressParsing.h"
#include "base/Memory.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "devicepath/NodeDescription.h"
#include "devicepath/NodeText.h"
#include "driver/SmmPool.h"

namespace {

// ---- Layouts ----

// Only the first MacAddressSize bytes of MacAddress carry the address.
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 MacAddress[32];
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(__builtin_offsetof(MAC_ADDR_DEVICE_PATH, MacAddress) == 4);
static_assert(__builtin_offsetof(MAC_ADDR_DEVICE_PATH, IfType) == 36);

// Addresses are stored first dotted component first.
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[4];
  UINT8 RemoteIpAddress[4];
  ULittle16 LocalPort;
  ULittle16 RemotePort;
  ULittle16 Protocol;
  UINT8 StaticIpAddress;
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, RemoteIpAddress) == 8);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, LocalPort) == 12);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, RemotePort) == 14);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, Protocol) == 16);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);

// The shorter IPv4 node ends before the gateway.
constexpr UINTN ShortIpv4NodeLength = __builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress);

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[16];
  UINT8 RemoteIpAddress[16];
  ULittle16 LocalPort;
  ULittle16 RemotePort;
  ULittle16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  UINT8 GatewayIpAddress[16];
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, RemoteIpAddress) == 20);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, LocalPort) == 36);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, RemotePort) == 38);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, Protocol) == 40);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, IpAddressOrigin) == 42);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, PrefixLength) == 43);
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, GatewayIpAddress) == 44);

// The shorter IPv6 node ends after the origin.
constexpr UINTN ShortIpv6NodeLength = __builtin_offsetof(IPv6_DEVICE_PATH, PrefixLength);

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Reserved;
  ULittle64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
};
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, DataBits) == 16);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, Parity) == 17);
static_assert(__builtin_offsetof(UART_DEVICE_PATH, StopBits) == 18);

// TargetName follows the fixed part: narrow characters and one zero byte.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle16 TransportProtocol;
  ULittle16 IscsiOptions;
  UBig64 Lun;
  ULittle16 TargetPortalGroupTag;
};
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, TransportProtocol) == 4);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, IscsiOptions) == 6);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, Lun) == 8);
static_assert(__builtin_offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag) == 16);

constexpr UINT16 IscsiHeaderDigest = 0x0002;
constexpr UINT16 IscsiDataDigest = 0x0008;
constexpr UINT16 IscsiNoAuthentication = 0x0800;
constexpr UINT16 IscsiOneWayChap = 0x1000;

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(VLAN_DEVICE_PATH, VlanId) == 4);

// Uri follows the header: Length - 4 narrow characters, no terminator.
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
};
static_assert(sizeof(URI_DEVICE_PATH) == 4);

struct BLUETOOTH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 BdAddr[6];
};
static_assert(sizeof(BLUETOOTH_DEVICE_PATH) == 10);
static_assert(__builtin_offsetof(BLUETOOTH_DEVICE_PATH, BdAddr) == 4);

// An SSID of exactly 32 characters has no terminator.
struct WIFI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Ssid[32];
};
static_assert(sizeof(WIFI_DEVICE_PATH) == 36);
static_assert(__builtin_offsetof(WIFI_DEVICE_PATH, Ssid) == 4);

struct BLUETOOTH_LE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LeAddress[6];
  UINT8 LeAddressType;
};
static_assert(sizeof(BLUETOOTH_LE_DEVICE_PATH) == 11);
static_assert(__builtin_offsetof(BLUETOOTH_LE_DEVICE_PATH, LeAddress) == 4);
static_assert(__builtin_offsetof(BLUETOOTH_LE_DEVICE_PATH, LeAddressType) == 10);

// DnsServerAddress entries of 16 bytes follow; an IPv4 address fills the first 4 of its slot.
struct DNS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 IsIpv6;
};
static_assert(sizeof(DNS_DEVICE_PATH) == 5);
static_assert(__builtin_offsetof(DNS_DEVICE_PATH, IsIpv6) == 4);

constexpr UINTN DnsServerAddressSize = 16;

constexpr UINTN LongestNodeLength = 0xFFFF;

// ---- Keyword tables ----

// The keyword is held in the row (Size characters with its zero), so the row has no pointer
// to relocate.
template <UINTN Size>
struct KeywordValue {
  CHAR8 Keyword[Size];  // ASCII
  UINT32 Value;
};

// The value of the row whose keyword the whole argument equals; false when none does.
template <UINTN Size, UINTN Rows>
bool MatchKeyword(const KeywordValue<Size> (&Table)[Rows], const CHAR16* Argument, UINT64* Value) {
  for (const KeywordValue<Size>& Row : Table) {
    if (ArgumentIsKeyword(Argument, Row.Keyword)) {
      *Value = Row.Value;
      return true;
    }
  }
  return false;
}

// The keyword of the first row holding Value, or null.
template <UINTN Size, UINTN Rows>
const CHAR8* KeywordOfValue(const KeywordValue<Size> (&Table)[Rows], UINT64 Value) {
  for (const KeywordValue<Size>& Row : Table) {
    if (Row.Value == Value) {
      return Row.Keyword;
    }
  }
  return nullptr;
}

// The matched keyword's value, or the number the argument holds.
template <UINTN Size, UINTN Rows>
UINT64 KeywordOrNumber(const KeywordValue<Size> (&Table)[Rows], const CHAR16* Argument) {
  UINT64 Value = 0;
  return MatchKeyword(Table, Argument, &Value) ? Value : ParseNumberArgument(Argument);
}

constexpr KeywordValue<4> ProtocolKeywords[] = {{"TCP", 6}, {"UDP", 17}};

// Any text but "Static" and "StatelessAutoConfigure" reads as stateful; every origin above 1
// prints as stateful.
constexpr KeywordValue<23> Ipv6OriginKeywords[] = {
    {"Static", 0}, {"StatelessAutoConfigure", 1}, {"StatefulAutoConfigure", 2}};
constexpr UINT64 Ipv6StatefulOrigin = 2;

// "DEFAULT" in the text stands for these values; only a 0 in the node prints "DEFAULT".
constexpr KeywordValue<8> UartBaudRateKeywords[] = {{"DEFAULT", 115200}};
constexpr KeywordValue<8> UartDataBitsKeywords[] = {{"DEFAULT", 8}};

// The parity code is the letter's position; codes past the table print "x".
constexpr CHAR16 UartParityLetters[] = u"DNEOMS";
constexpr UINTN UartParityCodes = sizeof(UartParityLetters) / sizeof(CHAR16) - 1;

constexpr KeywordValue<4> UartStopBitsKeywords[] = {{"D", 0}, {"1", 1}, {"1.5", 2}, {"2", 3}};

constexpr KeywordValue<9> IscsiAuthenticationKeywords[] = {{"None", IscsiNoAuthentication},
                                                           {"CHAP_UNI", IscsiOneWayChap}};

// ---- Shared steps ----

UINT8* NodeData(VOID* Node, UINTN Offset) { return static_cast<UINT8*>(Node) + Offset; }

// A node of the fixed layout whose fields ParseFields fills from the parameter text; null
// when the pool refuses.
template <typename Layout>
EFI_DEVICE_PATH_PROTOCOL* NodeFromFields(UINT8 SubType, CHAR16* Text,
                                         VOID (*ParseFields)(Layout* Node, CHAR16* Cursor)) {
  auto* Node = NewNodeLayout<Layout>(MESSAGING_DEVICE_PATH, SubType);
  if (Node != nullptr) {
    ParseFields(Node, Text);
  }
  return AsDeviceNode(Node);
}

// Which node Lengths a printer takes as well formed: at least its layout, or exactly its
// layout for a node whose text shows every byte (a longer one then prints generically, which
// keeps the bytes the text would lose).
enum class NodeSizeRule { AtLeastLayout, ExactlyLayout };

// The text of a node through AppendFields, or its generic text when its Length breaks Rule.
template <typename Layout>
VOID AppendFieldsText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      VOID (*AppendFields)(TextOutputBuffer* Buffer, const Layout* Fields),
                      NodeSizeRule Rule = NodeSizeRule::AtLeastLayout) {
  const Layout* Fields = Rule == NodeSizeRule::ExactlyLayout
                             ? ExactNodeLayoutOrGenericText<Layout>(Buffer, Node)
                             : NodeLayoutOrGenericText<Layout>(Buffer, Node);
  if (Fields != nullptr) {
    AppendFields(Buffer, Fields);
  }
}

// The low byte of each of Count characters, in order.
VOID StoreNarrowCharacters(UINT8* Destination, const CHAR16* Text, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    Destination[Index] = static_cast<UINT8>(Text[Index]);
  }
}

// Exactly 2 x Size hexadecimal digits from the start of Text; fewer leave Address zero.
VOID ParseAddressBytes(const CHAR16* Text, UINT8* Address, UINTN Size) {
  ParseHexBytesText(Text, 2 * Size, Address, Size);
}

// Eight groups of four upper-case digits, uncompressed, so the text keeps every byte.
CHAR16* PutIpv6Address(CHAR16* Out, const UINT8* Address) {
  for (UINTN Group = 0; Group < 8; ++Group) {
    if (Group != 0) {
      *Out++ = u':';
    }
    Out = PutHexBytes(Out, Address + 2 * Group, 2);
  }
  return Out;
}

constexpr UINTN Ipv6AddressCharacters = 39;

CHAR16* PutIpv4Address(CHAR16* Out, const UINT8* Address) {
  for (UINTN Index = 0; Index < 4; ++Index) {
    if (Index != 0) {
      *Out++ = u'.';
    }
    Out = PutByteDecimal(Out, Address[Index]);
  }
  return Out;
}

// ---- MAC address ----

UINTN MacAddressSize(UINT8 IfType) { return IfType <= 1 ? 6 : 32; }

VOID ParseMacAddressFields(MAC_ADDR_DEVICE_PATH* Node, CHAR16* Cursor) {
  const CHAR16* Address = TakeNextArgument(&Cursor);
  Node->IfType = NextNumberArgument8(&Cursor);
  ParseAddressBytes(Address, Node->MacAddress, MacAddressSize(Node->IfType));
}

// "MAC(", 32 bytes, ",0x" and two digits, ")".
constexpr UINTN MostMacCharacters = 4 + 2 * 32 + 3 + 2 + 1;

VOID AppendMacAddressFields(TextOutputBuffer* Buffer, const MAC_ADDR_DEVICE_PATH* Node) {
  CHAR16* Out = ReserveNodeText(Buffer, MostMacCharacters);
  if (Out != nullptr) {
    Out = PutHexBytes(PutLiteral(Out, "MAC("), Node->MacAddress, MacAddressSize(Node->IfType));
    CommitNodeText(Buffer, PutLiteral(PutPrefixedHex(PutLiteral(Out, ","), Node->IfType), ")"));
  }
}

// ---- IPv4 and IPv6 ----

VOID ParseIpv4Fields(IPv4_DEVICE_PATH* Node, CHAR16* Cursor) {
  ParseIpv4AddressText(TakeNextArgument(&Cursor), Node->RemoteIpAddress);
  Node->Protocol = static_cast<UINT16>(ParseProtocolArgument(TakeNextArgument(&Cursor)));
  Node->StaticIpAddress = ArgumentIsKeyword(TakeNextArgument(&Cursor), "Static") ? 1 : 0;
  ParseIpv4AddressText(TakeNextArgument(&Cursor), Node->LocalIpAddress);
  const CHAR16* Gateway = TakeNextArgument(&Cursor);
  const CHAR16* SubnetMask = TakeNextArgument(&Cursor);
  // A gateway without a mask, or a mask without a gateway, is dropped.
  if (*Gateway != 0 && *SubnetMask != 0) {
    ParseIpv4AddressText(Gateway, Node->GatewayIpAddress);
    ParseIpv4AddressText(SubnetMask, Node->SubnetMask);
  }
}

VOID ParseIpv6Fields(IPv6_DEVICE_PATH* Node, CHAR16* Cursor) {
  ParseIpv6AddressText(TakeNextArgument(&Cursor), Node->RemoteIpAddress);
  Node->Protocol = static_cast<UINT16>(ParseProtocolArgument(TakeNextArgument(&Cursor)));
  UINT64 Origin = Ipv6StatefulOrigin;
  MatchKeyword(Ipv6OriginKeywords, TakeNextArgument(&Cursor), &Origin);
  Node->IpAddressOrigin = static_cast<UINT8>(Origin);
  ParseIpv6AddressText(TakeNextArgument(&Cursor), Node->LocalIpAddress);
  const CHAR16* PrefixLength = TakeNextArgument(&Cursor);
  const CHAR16* Gateway = TakeNextArgument(&Cursor);
  // Prefix length and gateway come as a pair or not at all.
  if (*Gateway != 0 && *PrefixLength != 0) {
    ParseIpv6AddressText(Gateway, Node->GatewayIpAddress);
    Node->PrefixLength = NumberArgument8(PrefixLength);
  }
}

// The protocol's keyword, or its number as 0x%x.
CHAR16* PutProtocol(CHAR16* Out, UINT16 Protocol) {
  const CHAR8* Name = KeywordOfValue(ProtocolKeywords, Protocol);
  return Name != nullptr ? PutNarrowText(Out, Name) : PutPrefixedHex(Out, Protocol);
}

const CHAR8* Ipv6OriginText(const IPv6_DEVICE_PATH* Node) {
  const CHAR8* Name = KeywordOfValue(Ipv6OriginKeywords, Node->IpAddressOrigin);
  return Name != nullptr ? Name : KeywordOfValue(Ipv6OriginKeywords, Ipv6StatefulOrigin);
}

// DisplayOnly gives the remote address alone; the gateway and mask print only from a node whose
// Length is the whole layout.
VOID AppendIpv4NodeText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly) {
  // "IPv4(", four addresses of 15 characters, five commas, "0xFFFF", "Static", ")".
  constexpr UINTN MostCharacters = 5 + 4 * 15 + 5 + 6 + 6 + 1;
  if (!NodeHoldsBytes(ViewDeviceNode(Node), 0, ShortIpv4NodeLength)) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  // Only the first ShortIpv4NodeLength bytes are read unless Length is the whole layout.
  const auto* Ip = reinterpret_cast<const IPv4_DEVICE_PATH*>(Node);
  Out = PutIpv4Address(PutLiteral(Out, "IPv4("), Ip->RemoteIpAddress);
  if (!DisplayOnly) {
    Out = PutProtocol(PutLiteral(Out, ","), Ip->Protocol);
    Out = Ip->StaticIpAddress != 0 ? PutLiteral(Out, ",Static,") : PutLiteral(Out, ",DHCP,");
    Out = PutIpv4Address(Out, Ip->LocalIpAddress);
    if (Node->Length == sizeof(IPv4_DEVICE_PATH)) {
      Out = PutIpv4Address(PutLiteral(Out, ","), Ip->GatewayIpAddress);
      Out = PutIpv4Address(PutLiteral(Out, ","), Ip->SubnetMask);
    }
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// As IPv4, the prefix length and gateway only from a node whose Length is the whole layout.
VOID AppendIpv6NodeText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly) {
  // "IPv6(", three addresses, five commas, "0xFFFF", "StatelessAutoConfigure", "0xFF", ")".
  constexpr UINTN MostCharacters = 5 + 3 * Ipv6AddressCharacters + 5 + 6 + 22 + 4 + 1;
  if (!NodeHoldsBytes(ViewDeviceNode(Node), 0, ShortIpv6NodeLength)) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  // Only the first ShortIpv6NodeLength bytes are read unless Length is the whole layout.
  const auto* Ip = reinterpret_cast<const IPv6_DEVICE_PATH*>(Node);
  Out = PutIpv6Address(PutLiteral(Out, "IPv6("), Ip->RemoteIpAddress);
  if (!DisplayOnly) {
    Out = PutProtocol(PutLiteral(Out, ","), Ip->Protocol);
    Out = PutLiteral(PutNarrowText(PutLiteral(Out, ","), Ipv6OriginText(Ip)), ",");
    Out = PutIpv6Address(Out, Ip->LocalIpAddress);
    if (Node->Length == sizeof(IPv6_DEVICE_PATH)) {
      Out = PutLiteral(PutPrefixedHex(PutLiteral(Out, ","), Ip->PrefixLength), ",");
      Out = PutIpv6Address(Out, Ip->GatewayIpAddress);
    }
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---- UART ----

UINT8 ParseParityArgument(const CHAR16* Text) {
  for (UINTN Code = 0; Code < UartParityCodes; ++Code) {
    if (Text[0] == UartParityLetters[Code]) {
      return static_cast<UINT8>(Code);
    }
  }
  return NumberArgument8(Text);
}

VOID ParseUartFields(UART_DEVICE_PATH* Node, CHAR16* Cursor) {
  const CHAR16* BaudRate = TakeNextArgument(&Cursor);
  UINT64 Baud = 0;
  if (!MatchKeyword(UartBaudRateKeywords, BaudRate, &Baud)) {
    ParseNumberArgument64(BaudRate, &Baud);
  }
  Node->BaudRate = Baud;
  Node->DataBits =
      static_cast<UINT8>(KeywordOrNumber(UartDataBitsKeywords, TakeNextArgument(&Cursor)));
  Node->Parity = ParseParityArgument(TakeNextArgument(&Cursor));
  Node->StopBits =
      static_cast<UINT8>(KeywordOrNumber(UartStopBitsKeywords, TakeNextArgument(&Cursor)));
}

CHAR16 ParityLetter(UINT8 Parity) {
  return Parity < UartParityCodes ? UartParityLetters[Parity] : u'x';
}

// A rate or data bits of 0 print as DEFAULT. The rate prints unsigned, so a rate with the top
// bit set does not print as a negative number.
VOID AppendUartFields(TextOutputBuffer* Buffer, const UART_DEVICE_PATH* Node) {
  // "Uart(", a 20-digit rate, ",DEFAULT,", the parity letter, ",", "1.5", ")".
  constexpr UINTN MostCharacters = 5 + 20 + 9 + 1 + 1 + 3 + 1;
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  const CHAR8* StopBits = KeywordOfValue(UartStopBitsKeywords, Node->StopBits);
  const UINT64 BaudRate = Node->BaudRate.Get();
  Out = PutLiteral(Out, "Uart(");
  Out = BaudRate != 0 ? PutDecimal(Out, BaudRate) : PutLiteral(Out, "DEFAULT");
  *Out++ = u',';
  Out = Node->DataBits != 0 ? PutByteDecimal(Out, Node->DataBits) : PutLiteral(Out, "DEFAULT");
  Out[0] = u',';
  Out[1] = ParityLetter(Node->Parity);
  Out[2] = u',';
  Out = StopBits != nullptr ? PutNarrowText(Out + 3, StopBits) : PutLiteral(Out + 3, "x");
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---- iSCSI ----

// The longest target name a node can hold: Length counts 18 fixed bytes and the terminator.
constexpr UINTN LongestIscsiTargetName = LongestNodeLength - sizeof(ISCSI_DEVICE_PATH) - 1;

UINT16 ParseIscsiOptions(const CHAR16* HeaderDigest, const CHAR16* DataDigest,
                         const CHAR16* Authentication) {
  UINT64 Options = 0;
  if (ArgumentIsKeyword(HeaderDigest, "CRC32C")) {
    Options |= IscsiHeaderDigest;
  }
  if (ArgumentIsKeyword(DataDigest, "CRC32C")) {
    Options |= IscsiDataDigest;
  }
  UINT64 AuthenticationBit = 0;
  MatchKeyword(IscsiAuthenticationKeywords, Authentication, &AuthenticationBit);
  return static_cast<UINT16>(Options | AuthenticationBit);
}

// The arguments after the target name.
VOID ParseIscsiFields(ISCSI_DEVICE_PATH* Node, CHAR16* Cursor) {
  Node->TargetPortalGroupTag = NextNumberArgument16(&Cursor);
  Node->Lun = NextNumberArgument64(&Cursor);
  const CHAR16* HeaderDigest = TakeNextArgument(&Cursor);
  const CHAR16* DataDigest = TakeNextArgument(&Cursor);
  const CHAR16* Authentication = TakeNextArgument(&Cursor);
  Node->IscsiOptions = ParseIscsiOptions(HeaderDigest, DataDigest, Authentication);
  const CHAR16* Protocol = TakeNextArgument(&Cursor);
  Node->TransportProtocol = (*Protocol == 0 || ArgumentIsKeyword(Protocol, "TCP")) ? 0 : 1;
}

const CHAR8* DigestName(UINT16 Options, UINT16 Bit) {
  return (Options & Bit) != 0 ? "CRC32C" : "None";
}

// One-way CHAP counts only while "no authentication" is clear; neither bit means mutual CHAP.
const CHAR8* AuthenticationName(UINT16 Options) {
  if ((Options & IscsiNoAuthentication) != 0) {
    return "None";
  }
  return (Options & IscsiOneWayChap) != 0 ? "CHAP_UNI" : "CHAP_BI";
}

VOID AppendIscsiFields(TextOutputBuffer* Buffer, const ISCSI_DEVICE_PATH* Node,
                       const CHAR8* TargetName, UINTN NameLength) {
  // "iSCSI(", the name, ",0x" and 4 digits, ",0x" and 16, four names of up to 8 and their
  // commas, ")".
  constexpr UINTN MostAfterName = 6 + 7 + 19 + 4 * 9 + 1;
  CHAR16* Out = ReserveNodeText(Buffer, NameLength + MostAfterName);
  if (Out == nullptr) {
    return;
  }
  const UINT16 Options = Node->IscsiOptions;
  Out = PutText(PutLiteral(Out, "iSCSI("), TargetName, NameLength);
  Out = PutPrefixedHex(PutLiteral(Out, ","), Node->TargetPortalGroupTag.Get());
  Out = PutHexBytes(PutLiteral(Out, ",0x"), Node->Lun.Bytes, sizeof(Node->Lun));
  Out = PutNarrowText(PutLiteral(Out, ","), DigestName(Options, IscsiHeaderDigest));
  Out = PutNarrowText(PutLiteral(Out, ","), DigestName(Options, IscsiDataDigest));
  Out = PutNarrowText(PutLiteral(Out, ","), AuthenticationName(Options));
  Out = Node->TransportProtocol == 0 ? PutLiteral(Out, ",TCP)") : PutLiteral(Out, ",reserved)");
  CommitNodeText(Buffer, Out);
}

// ---- VLAN, Bluetooth, Bluetooth LE ----

// ---- Wi-Fi ----

constexpr UINTN SsidSize = sizeof(WIFI_DEVICE_PATH::Ssid);

// An SSID longer than the field is cut after its 32nd character; no terminator is added.
VOID ParseWiFiFields(WIFI_DEVICE_PATH* Node, CHAR16* Cursor) {
  const CHAR16* Ssid = TakeNextArgument(&Cursor);
  StoreNarrowCharacters(Node->Ssid, Ssid, BoundedWideTextLength(Ssid, SsidSize));
}

// The SSID ends at its first zero or after 32 characters.
VOID AppendWiFiFields(TextOutputBuffer* Buffer, const WIFI_DEVICE_PATH* Node) {
  CHAR16* Out = ReserveNodeText(Buffer, 6 + SsidSize + 1);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(Out, "Wi-Fi(");
  for (UINTN Index = 0; Index < SsidSize && Node->Ssid[Index] != 0; ++Index) {
    *Out++ = Node->Ssid[Index];
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---- URI ----

// The longest URI a node can hold with its 16-bit Length.
constexpr UINTN LongestUri = LongestNodeLength - sizeof(URI_DEVICE_PATH);

// The URI ends at its first zero or at the end of the node.
VOID AppendUriFields(TextOutputBuffer* Buffer, const URI_DEVICE_PATH* Node) {
  const UINTN UriLength = Node->Header.Length - sizeof(URI_DEVICE_PATH);
  CHAR16* Out = ReserveNodeText(Buffer, 4 + UriLength + 1);
  if (Out == nullptr) {
    return;
  }
  const auto* Uri = reinterpret_cast<const UINT8*>(Node + 1);
  Out = PutLiteral(Out, "Uri(");
  for (UINTN Index = 0; Index < UriLength && Uri[Index] != 0; ++Index) {
    *Out++ = Uri[Index];
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---- DNS ----

// The most entries whose node Length still fits in 16 bits.
constexpr UINTN MostDnsServers = (LongestNodeLength - sizeof(DNS_DEVICE_PATH)) / 16;

// Arguments of Text, counted on a copy so that Text keeps its commas: every argument up to
// the end of the text, a trailing comma adding none. 0 when the copy cannot be made.
UINTN CountArgumentsOfCopy(const CHAR16* Text) {
  // A text longer than any text routine accepts counts as none.
  const UINTN Length = BoundedWideTextLength(Text, MaximumTextLength + 1);
  if (Length > MaximumTextLength) {
    return 0;
  }
  auto* Copy = static_cast<CHAR16*>(AllocateSmramPoolCopy((Length + 1) * sizeof(CHAR16), Text));
  if (Copy == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  for (CHAR16* Cursor = Copy; *Cursor != 0; ++Count) {
    TakeNextArgument(&Cursor);
  }
  ReleasePool(Copy);
  return Count;
}

// The family of the whole list, from whichever of "." and ":" comes first; neither is IPv4.
UINT8 DnsListIsIpv6(const CHAR16* Text) {
  for (; *Text != 0; ++Text) {
    if (*Text == u'.' || *Text == u':') {
      return *Text == u':' ? 1 : 0;
    }
  }
  return 0;
}

VOID ParseDnsServerAddresses(DNS_DEVICE_PATH* Node, CHAR16* Cursor, UINTN Count) {
  for (UINTN Entry = 0; Entry < Count; ++Entry) {
    const CHAR16* Text = TakeNextArgument(&Cursor);
    UINT8* Slot = NodeData(Node, sizeof(DNS_DEVICE_PATH) + DnsServerAddressSize * Entry);
    if (Node->IsIpv6 != 0) {
      ParseIpv6AddressText(Text, Slot);
    } else {
      ParseIpv4AddressText(Text, Slot);
    }
  }
}

// Bytes past the last whole 16-byte entry are not printed.
VOID AppendDnsFields(TextOutputBuffer* Buffer, const DNS_DEVICE_PATH* Node) {
  const UINTN Count = (Node->Header.Length - sizeof(DNS_DEVICE_PATH)) / DnsServerAddressSize;
  const UINT8* Slots = reinterpret_cast<const UINT8*>(Node + 1);
  CHAR16* Out = ReserveNodeText(Buffer, 4 + Count * (Ipv6AddressCharacters + 1) + 1);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(Out, "Dns(");
  for (UINTN Entry = 0; Entry < Count; ++Entry) {
    if (Entry != 0) {
      *Out++ = u',';
    }
    const UINT8* Slot = Slots + DnsServerAddressSize * Entry;
    Out = Node->IsIpv6 == 0 ? PutIpv4Address(Out, Slot) : PutIpv6Address(Out, Slot);
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

constexpr NodeDescription BluetoothText = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), "Bluetooth",
    DescribeField(__builtin_offsetof(BLUETOOTH_DEVICE_PATH, BdAddr), 6, NodeFieldForm::HexBytes));
constexpr NodeDescription BluetoothLeText = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof(BLUETOOTH_LE_DEVICE_PATH), "BluetoothLE",
    DescribeField(__builtin_offsetof(BLUETOOTH_LE_DEVICE_PATH, LeAddress), 6,
                  NodeFieldForm::HexBytes),
    DescribeField(__builtin_offsetof(BLUETOOTH_LE_DEVICE_PATH, LeAddressType), 1,
                  NodeFieldForm::HexDigits));
constexpr NodeDescription VlanText = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), "Vlan",
    DescribeField(__builtin_offsetof(VLAN_DEVICE_PATH, VlanId), 2, NodeFieldForm::Decimal));

}  // namespace

// ---- Shared routines ----

UINT64 ParseProtocolArgument(const CHAR16* Text) { return KeywordOrNumber(ProtocolKeywords, Text); }

VOID AppendIpv6AddressText(TextOutputBuffer* Buffer, const UINT8* Address) {
  CHAR16* Out = ReserveNodeText(Buffer, Ipv6AddressCharacters);
  if (Out != nullptr) {
    CommitNodeText(Buffer, PutIpv6Address(Out, Address));
  }
}

// ---- Parsers ----

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MacAddressFromText(CHAR16* TextDeviceNode) {
  return NodeFromFields(MSG_MAC_ADDR_DP, TextDeviceNode, ParseMacAddressFields);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI Ipv4FromText(CHAR16* TextDeviceNode) {
  return NodeFromFields(MSG_IPv4_DP, TextDeviceNode, ParseIpv4Fields);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI Ipv6FromText(CHAR16* TextDeviceNode) {
  return NodeFromFields(MSG_IPv6_DP, TextDeviceNode, ParseIpv6Fields);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UartFromText(CHAR16* TextDeviceNode) {
  return NodeFromFields(MSG_UART_DP, TextDeviceNode, ParseUartFields);
}

// A target name too long for the 16-bit Length gives no node: cutting it would name another
// target.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI IscsiFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* TargetName = TakeNextArgument(&Cursor);
  const UINTN NameLength = BoundedWideTextLength(TargetName, LongestIscsiTargetName + 1);
  if (NameLength > LongestIscsiTargetName) {
    return nullptr;
  }
  auto* Node = NewNodeLayout<ISCSI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP,
                                                sizeof(ISCSI_DEVICE_PATH) + NameLength + 1);
  if (Node == nullptr) {
    return nullptr;
  }
  StoreNarrowCharacters(NodeData(Node, sizeof(ISCSI_DEVICE_PATH)), TargetName, NameLength);
  ParseIscsiFields(Node, Cursor);
  return AsDeviceNode(Node);
}

// A list too long for the 16-bit Length (over 4095 servers) gives no node rather than one
// that holds only some of them.
// Dns() is the node with no server, as the printer writes it.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DnsFromText(CHAR16* TextDeviceNode) {
  const UINTN Count = TextDeviceNode[0] == 0 ? 0 : CountArgumentsOfCopy(TextDeviceNode);
  if ((Count == 0 && TextDeviceNode[0] != 0) || Count > MostDnsServers) {
    return nullptr;
  }
  auto* Node = NewNodeLayout<DNS_DEVICE_PATH>(
      MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH) + DnsServerAddressSize * Count);
  if (Node == nullptr) {
    return nullptr;
  }
  Node->IsIpv6 = DnsListIsIpv6(TextDeviceNode);
  ParseDnsServerAddresses(Node, TextDeviceNode, Count);
  return AsDeviceNode(Node);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UriFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* Uri = TakeNextArgument(&Cursor);
  const UINTN UriLength = BoundedWideTextLength(Uri, LongestUri);
  auto* Node = NewNodeLayout<URI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_URI_DP,
                                              sizeof(URI_DEVICE_PATH) + UriLength);
  if (Node != nullptr) {
    StoreNarrowCharacters(NodeData(Node, sizeof(URI_DEVICE_PATH)), Uri, UriLength);
  }
  return AsDeviceNode(Node);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI WiFiFromText(CHAR16* TextDeviceNode) {
  return NodeFromFields(MSG_WIFI_DP, TextDeviceNode, ParseWiFiFields);
}

// ---- Printers ----

VOID EFIAPI MacAddressToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                             BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFieldsText(Buffer, Node, AppendMacAddressFields);
}

VOID EFIAPI Ipv4ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) AllowShortcuts;
  AppendIpv4NodeText(Buffer, Node, DisplayOnly);
}

VOID EFIAPI Ipv6ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) AllowShortcuts;
  AppendIpv6NodeText(Buffer, Node, DisplayOnly);
}

VOID EFIAPI UartToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFieldsText(Buffer, Node, AppendUartFields);
}

// A target name without its zero inside Length makes the node malformed.
VOID EFIAPI IscsiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const DeviceNodeView View = ViewDeviceNode(Node);
  const auto* Iscsi = NodeLayout<ISCSI_DEVICE_PATH>(View);
  const CHAR8* TargetName = nullptr;
  UINTN NameLength = 0;
  if (Iscsi == nullptr ||
      !NodeNarrowText(View, sizeof(ISCSI_DEVICE_PATH), &TargetName, &NameLength)) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  AppendIscsiFields(Buffer, Iscsi, TargetName, NameLength);
}

VOID EFIAPI DnsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFieldsText(Buffer, Node, AppendDnsFields);
}

VOID EFIAPI UriToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFieldsText(Buffer, Node, AppendUriFields);
}

VOID EFIAPI WiFiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFieldsText(Buffer, Node, AppendWiFiFields);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VlanFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &VlanText);
}

// Built for speed, written directly (one field, "Vlan(65535)" at most) with the description's
// rule for a malformed node, an exact Length; built for size (the image), through the
// description, which costs 126 bytes less code. The image tests compare the two texts.
VOID EFIAPI VlanToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
#if defined(__OPTIMIZE_SIZE__)
  DescribedNodeToText(Buffer, Node, DisplayOnly, &VlanText);
#else
  (VOID) DisplayOnly;  // the display form is the same
  static_assert(VlanText.Exact && VlanText.Length == sizeof(VLAN_DEVICE_PATH));
  const VLAN_DEVICE_PATH* Vlan = ExactNodeLayoutOrGenericText<VLAN_DEVICE_PATH>(Buffer, Node);
  if (Vlan == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, 11);
  if (Out == nullptr) {
    return;
  }
  Out = PutDecimal(PutLiteral(Out, "Vlan("), Vlan->VlanId.Get());
  *Out++ = u')';
  CommitNodeText(Buffer, Out);
#endif
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI BluetoothFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &BluetoothText);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI BluetoothLeFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &BluetoothLeText);
}

VOID EFIAPI BluetoothToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                            BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &BluetoothText);
}

VOID EFIAPI BluetoothLeToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &BluetoothLeText);
}

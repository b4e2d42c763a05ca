#include "devicepath/VendorNodes.h"

#include "base/AddressParsing.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "devicepath/NodeText.h"

namespace {

// Vendor data has no field here: it starts right behind these 20 bytes, where Vendor + 1 points.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  GuidField VendorGuid;
};
// These structures are laid over raw node bytes, so padding or a moved field must stop the build:
// 4 bytes of header and 16 of GUID make 20.
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(__builtin_offsetof(VENDOR_DEVICE_PATH, VendorGuid) == 4);

struct UART_FLOW_CONTROL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  GuidField VendorGuid;
  // The parser stores 0 to 2 here; the printer looks at the low two bits only.
  ULittle32 FlowControlMap;
};
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap) == 20);

// Begins with the same header and GUID as VENDOR_DEVICE_PATH, so the GUID can be matched through
// that layout before this one is chosen.
struct SAS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  GuidField VendorGuid;
  // Comes before the address in the node but last among the text's arguments.
  ULittle32 Reserved;
  ULittle64 SasAddress;
  ULittle64 Lun;
  ULittle16 DeviceTopology;
  ULittle16 RelativeTargetPort;
};
static_assert(sizeof(SAS_DEVICE_PATH) == 44);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, Reserved) == 20);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, SasAddress) == 24);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, Lun) == 32);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, DeviceTopology) == 40);
static_assert(__builtin_offsetof(SAS_DEVICE_PATH, RelativeTargetPort) == 42);

// SasAddress and Lun keep their most significant byte first.
struct SASEX_DEVICE_PATH {
  // No GUID follows, because the subtype MSG_SASEX_DP identifies the node. Without the GUID and
  // Reserved it is 44 - 16 - 4 = 24 bytes long.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UBig64 SasAddress;
  UBig64 Lun;
  ULittle16 DeviceTopology;
  ULittle16 RelativeTargetPort;
};
static_assert(sizeof(SASEX_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(SASEX_DEVICE_PATH, SasAddress) == 4);
static_assert(__builtin_offsetof(SASEX_DEVICE_PATH, Lun) == 12);
static_assert(__builtin_offsetof(SASEX_DEVICE_PATH, DeviceTopology) == 20);
static_assert(__builtin_offsetof(SASEX_DEVICE_PATH, RelativeTargetPort) == 22);

constexpr EFI_GUID EFI_PC_ANSI_GUID = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID EFI_VT_100_GUID = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID EFI_VT_100_PLUS_GUID = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID EFI_VT_UTF8_GUID = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
constexpr EFI_GUID EFI_DEBUGPORT_PROTOCOL_GUID = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};

// The 16-bit Length bounds the vendor data.
constexpr UINTN LongestVendorData = 0xFFFF - sizeof(VENDOR_DEVICE_PATH);

// FlowControlMap values in their low two bits, each named by its text.
constexpr CHAR8 FlowControlNames[][9] = {"None", "Hardware", "XonXoff"};  // no pointers
// Gives 3, so of the four values the mask lets through, 0 to 3, only 3 has no name. A longer name
// list moves that limit by itself.
constexpr UINTN FlowControlKinds = sizeof(FlowControlNames) / sizeof(FlowControlNames[0]);
constexpr UINT32 FlowControlMask = 0x3;

// DeviceTopology: bits 0-3 say what is given, then SATA, external, the connection (bits 6-7)
// and the drive bay minus 1 (bits 8-15).
constexpr UINT16 TopologyDetailMask = 0x000F;
constexpr UINT16 TopologyNone = 0;
constexpr UINT16 TopologyWithoutBay = 1;
constexpr UINT16 TopologyWithBay = 2;
constexpr UINT16 TopologySata = 1U << 4;
constexpr UINT16 TopologyExternal = 1U << 5;
constexpr UINT16 TopologyExpanded = 1U << 6;
// The upper of the two connection bits. No keyword stands for it, so a topology that has it set is
// printed as one number.
constexpr UINT16 TopologyConnectHighBit = 1U << 7;
// Applied to a connection number before the shift, unlike TopologyDetailMask, which is applied to
// the topology itself: 3 becomes 3 << 6 = 0xC0.
constexpr UINT16 TopologyConnectMask = 0x3;
constexpr UINT16 TopologyConnectShift = 6;
constexpr UINT16 TopologyBayShift = 8;

// ---- Parsing --------------------------------------------------------------------------------

// A messaging vendor node of Layout's size holding Guid, the rest zero.
template <typename Layout>
Layout* NewKnownVendorNode(const EFI_GUID& Guid) {
  // Layout must have a VendorGuid field, and its size becomes the node's Length.
  auto* Node = NewNodeLayout<Layout>(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(Layout));
  if (Node != nullptr) {
    Node->VendorGuid.Set(Guid);
  }
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL* NewFixedGuidNode(const EFI_GUID& Guid) {
  VENDOR_DEVICE_PATH* Node = NewKnownVendorNode<VENDOR_DEVICE_PATH>(Guid);
  // The test comes first because the address of a member must not be formed from a null pointer.
  return Node == nullptr ? nullptr : &Node->Header;
}

// Reads DigitCount hexadecimal digits into DataLength bytes, or nothing when any is not a
// digit. An odd last digit is the high half of the last byte, as if a 0 followed it, so every
// digit keeps its place in the text's byte order.
VOID ReadVendorData(const CHAR16* Text, UINTN DigitCount, UINT8* Data, UINTN DataLength) {
  // Clears the lowest bit: 5 digits give 4 paired digits and one left over, while 4 stay 4.
  const UINTN PairedDigits = DigitCount & ~UINTN{1};
  UINT8 LastByte = 0;
  // The odd digit is checked before anything goes into Data, so a bad one leaves all of it zero.
  // For "ABC" the last pair is "C0" and the data becomes AB C0.
  if (PairedDigits != DigitCount) {
    const CHAR16 LastPair[] = {Text[PairedDigits], u'0', 0};
    if (ParseHexBytesText(LastPair, 2, &LastByte, 1) != EFI_SUCCESS) {
      return;
    }
  }
  // A single digit leaves no pairs to read, so the call is skipped and only the last byte is
  // stored.
  if (PairedDigits != 0 && ParseHexBytesText(Text, PairedDigits, Data, DataLength) != EFI_SUCCESS) {
    return;
  }
  if (PairedDigits != DigitCount) {
    // Stored only once the pairs were accepted; done earlier, refused pairs would leave a lone
    // last byte behind.
    Data[DataLength - 1] = LastByte;
  }
}

// (VendorGuid, VendorData): a rejected GUID text leaves the GUID zero, rejected data leaves
// the data zero.
EFI_DEVICE_PATH_PROTOCOL* BuildVendorNode(CHAR16* TextDeviceNode, UINT8 Type, UINT8 SubType) {
  // A local copy moves through the text, which itself changes: TakeNextArgument overwrites each
  // comma it stops at with a terminator. A null text gives empty arguments.
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* GuidText = TakeNextArgument(&Cursor);
  const CHAR16* DataText = TakeNextArgument(&Cursor);
  // The bound is one digit more than the longest data needs. A count that reaches it, 2 * 65515 +
  // 1 = 131031, makes 65516 bytes and is refused below, so a longer text need not be counted to
  // its end.
  const UINTN DigitCount = BoundedWideTextLength(DataText, 2 * LongestVendorData + 1);
  // Rounds up so that an odd digit gets its own byte: 0 digits need 0 bytes, 1 needs 1 and 5 need
  // 3.
  const UINTN DataLength = (DigitCount + 1) / 2;
  // Data too long for the 16-bit Length gives no node rather than one whose Length wrapped.
  if (DataLength > LongestVendorData) {
    return nullptr;
  }
  // The largest sum is 20 + 65515 = 65535, which still fits. NewNodeLayout keeps the low 16 bits
  // only, so 65536 would turn into 0.
  auto* Vendor =
      NewNodeLayout<VENDOR_DEVICE_PATH>(Type, SubType, sizeof(VENDOR_DEVICE_PATH) + DataLength);
  if (Vendor == nullptr) {
    return nullptr;
  }
  EFI_GUID Guid = {};
  ParseGuidText(GuidText, &Guid);
  Vendor->VendorGuid.Set(Guid);
  // With no digits DataLength is 0 and ReadVendorData writes nothing, which leaves a bare 20-byte
  // node.
  ReadVendorData(DataText, DigitCount, reinterpret_cast<UINT8*>(Vendor + 1), DataLength);
  return &Vendor->Header;
}

// The four topology arguments, taken even when the first one makes the others unread, so the
// arguments after them keep their places.
struct TopologyArguments {
  // Either a keyword or, when it is none of the known ones, the whole topology as a number. All
  // four pointers lead into the node's text and last no longer than it does.
  const CHAR16* SasSata;
  const CHAR16* Location;
  const CHAR16* Connect;
  const CHAR16* DriveBay;
};

// What SAS and SAS Ex share: (SasAddress, Lun, RelativeTargetPort, topology).
struct SasArguments {
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 RelativeTargetPort;
  TopologyArguments Topology;
};

// Each call moves the cursor on by one argument, so the order of the statements is the order of
// the text. Joining them as arguments of one function call would leave that order open.
SasArguments TakeSasArguments(CHAR16** Cursor) {
  const UINT64 SasAddress = NextNumberArgument64(Cursor);
  const UINT64 Lun = NextNumberArgument64(Cursor);
  const auto Port = NextNumberArgument16(Cursor);
  // Initializers in braces are evaluated from left to right, so the four calls fill SasSata,
  // Location, Connect and DriveBay in text order.
  const TopologyArguments Topology = {TakeNextArgument(Cursor), TakeNextArgument(Cursor),
                                      TakeNextArgument(Cursor), TakeNextArgument(Cursor)};
  return {SasAddress, Lun, Port, Topology};
}

// Gives the detail bits together with the bay. Bay 0 means no bay and gives 1; bay 1 gives 0x0002,
// bay 5 gives 0x0402, and 256, the largest that fits, gives 0xFF02.
UINT16 DriveBayBits(UINT64 DriveBay) {
  if (DriveBay == 0) {
    return TopologyWithoutBay;
  }
  return static_cast<UINT16>(TopologyWithBay | (((DriveBay - 1) & 0xFF) << TopologyBayShift));
}

UINT16 LocationBits(const CHAR16* Location) {
  if (ArgumentIsKeyword(Location, "External")) {
    return TopologyExternal;
  }
  if (ArgumentIsKeyword(Location, "Internal")) {
    return 0;
  }
  return (ParseNumberArgument(Location) & 1) != 0 ? TopologyExternal : 0;
}

UINT16 ConnectBits(const CHAR16* Connect) {
  if (ArgumentIsKeyword(Connect, "Expanded")) {
    return TopologyExpanded;
  }
  if (ArgumentIsKeyword(Connect, "Direct")) {
    return 0;
  }
  return static_cast<UINT16>((ParseNumberArgument(Connect) & TopologyConnectMask)
                             << TopologyConnectShift);
}

UINT16 TopologyFromArguments(const TopologyArguments& Arguments) {
  if (ArgumentIsKeyword(Arguments.SasSata, "NoTopology")) {
    return TopologyNone;
  }
  const BOOLEAN Sata = ArgumentIsKeyword(Arguments.SasSata, "SATA");
  if (!Sata && !ArgumentIsKeyword(Arguments.SasSata, "SAS")) {
    return NumberArgument16(Arguments.SasSata);
  }
  UINT16 Topology = DriveBayBits(ParseNumberArgument(Arguments.DriveBay));
  if (Sata) {
    Topology |= TopologySata;
  }
  Topology |= LocationBits(Arguments.Location);
  Topology |= ConnectBits(Arguments.Connect);
  return Topology;
}

// ---- Printing -------------------------------------------------------------------------------

struct VendorTypeNameRow {
  UINT8 Type;
  CHAR8 Name[6];  // kept in the row, so no pointer
};

constexpr VendorTypeNameRow VendorTypeNames[] = {
    {HARDWARE_DEVICE_PATH, "Hw"},
    {MESSAGING_DEVICE_PATH, "Msg"},
    {MEDIA_DEVICE_PATH, "Media"},
};

const CHAR8* VendorTypeName(UINT8 Type) {
  for (const VendorTypeNameRow& Row : VendorTypeNames) {
    if (Row.Type == Type) {
      return Row.Name;
    }
  }
  return "?";
}

// Ven<type>(GUID) or Ven<type>(GUID,data), a byte at a time from offset 20 to Length.
VOID AppendVendorGenericText(TextOutputBuffer* Buffer, const VENDOR_DEVICE_PATH* Vendor,
                             DeviceNodeView View) {
  const UINTN DataLength = View.Length - sizeof(VENDOR_DEVICE_PATH);
  // "VenMedia(", the GUID, ",", the data, ")".
  CHAR16* Out = ReserveNodeText(Buffer, 9 + GuidCharacters + 1 + 2 * DataLength + 1);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(PutNarrowText(PutLiteral(Out, "Ven"), VendorTypeName(Vendor->Header.Type)), "(");
  Out = PutGuid(Out, Vendor->VendorGuid.Bytes);
  if (DataLength != 0) {
    Out = PutHexBytes(PutLiteral(Out, ","), View.Bytes + sizeof(VENDOR_DEVICE_PATH), DataLength);
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// The most characters of the topology's four arguments: "SATA,External,Expanded,0x100".
constexpr UINTN MostTopologyCharacters = 28;

// The topology as four arguments: SasSata, Location, Connect and DriveBay.
CHAR16* PutTopology(CHAR16* Out, UINT16 Topology) {
  const UINT16 Detail = Topology & TopologyDetailMask;
  const bool ConnectHighBit = (Topology & TopologyConnectHighBit) != 0;
  if (Detail == TopologyNone && !ConnectHighBit) {
    return PutLiteral(Out, "NoTopology,0,0,0");
  }
  if (Detail > TopologyWithBay || ConnectHighBit) {
    return PutLiteral(PutPrefixedHex(Out, Topology), ",0,0,0");
  }
  Out = (Topology & TopologySata) != 0 ? PutLiteral(Out, "SATA,") : PutLiteral(Out, "SAS,");
  Out = (Topology & TopologyExternal) != 0 ? PutLiteral(Out, "External,")
                                           : PutLiteral(Out, "Internal,");
  Out = (Topology & TopologyExpanded) != 0 ? PutLiteral(Out, "Expanded,")
                                           : PutLiteral(Out, "Direct,");
  if (Detail == TopologyWithoutBay) {
    return PutLiteral(Out, "0");
  }
  return PutPrefixedHex(Out, (Topology >> TopologyBayShift) + 1);
}

// A known GUID's short form. Returns false, having appended nothing, when the node has no
// short form after all; a node too short for the form's layout (for SAS, of any other size)
// prints in the generic form of the malformed-node rule.
using ShortFormPrinter = BOOLEAN (*)(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     const CHAR8* Keyword);

BOOLEAN AppendBareKeyword(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* /*Node*/,
                          const CHAR8* Keyword) {
  CHAR16* Out = ReserveNodeText(Buffer, 12 + 2);  // "VenVt100Plus()"
  if (Out != nullptr) {
    CommitNodeText(Buffer, PutLiteral(PutNarrowText(Out, Keyword), "()"));
  }
  return true;
}

BOOLEAN AppendUartFlowControlText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                  const CHAR8* /*Keyword*/) {
  const auto* Uart = NodeLayoutOrGenericText<UART_FLOW_CONTROL_DEVICE_PATH>(Buffer, Node);
  if (Uart == nullptr) {
    return true;
  }
  const UINT32 FlowControl = Uart->FlowControlMap & FlowControlMask;
  // Value 3 names no flow control: the node keeps its generic vendor form, which reads back
  // to the same bytes.
  if (FlowControl >= FlowControlKinds) {
    return false;
  }
  CHAR16* Out = ReserveNodeText(Buffer, 13 + 8 + 1);  // "UartFlowCtrl(Hardware)"
  if (Out != nullptr) {
    Out = PutNarrowText(PutLiteral(Out, "UartFlowCtrl("), FlowControlNames[FlowControl]);
    CommitNodeText(Buffer, PutLiteral(Out, ")"));
  }
  return true;
}

BOOLEAN AppendSasText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      const CHAR8* /*Keyword*/) {
  // "SAS(", two 64-bit numbers, a 16-bit one, the topology, a 32-bit one, five commas, ")".
  constexpr UINTN MostCharacters = 4 + 2 * 18 + 6 + MostTopologyCharacters + 10 + 5 + 1;
  // The text shows every field, so a SAS node of any other length is malformed.
  const auto* Sas = ExactNodeLayoutOrGenericText<SAS_DEVICE_PATH>(Buffer, Node);
  if (Sas == nullptr) {
    return true;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return true;
  }
  Out = PutLiteral(PutPrefixedHex(PutLiteral(Out, "SAS("), Sas->SasAddress.Get()), ",");
  Out = PutLiteral(PutPrefixedHex(Out, Sas->Lun.Get()), ",");
  Out = PutLiteral(PutPrefixedHex(Out, Sas->RelativeTargetPort.Get()), ",");
  Out = PutLiteral(PutTopology(Out, Sas->DeviceTopology.Get()), ",");
  CommitNodeText(Buffer, PutLiteral(PutPrefixedHex(Out, Sas->Reserved.Get()), ")"));
  return true;
}

struct KnownVendorGuidRow {
  EFI_GUID Guid;
  CHAR8 Keyword[13];  // kept in the row, so no pointer
  ShortFormPrinter Print;
};

// Messaging vendor GUIDs with a short form, in the order they are compared.
constexpr KnownVendorGuidRow KnownMessagingVendorGuids[] = {
    {EFI_PC_ANSI_GUID, "VenPcAnsi", AppendBareKeyword},
    {EFI_VT_100_GUID, "VenVt100", AppendBareKeyword},
    {EFI_VT_100_PLUS_GUID, "VenVt100Plus", AppendBareKeyword},
    {EFI_VT_UTF8_GUID, "VenUtf8", AppendBareKeyword},
    {DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, "UartFlowCtrl", AppendUartFlowControlText},
    {EFI_SAS_DEVICE_PATH_GUID, "SAS", AppendSasText},
    {EFI_DEBUGPORT_PROTOCOL_GUID, "DebugPort", AppendBareKeyword},
};

// All 16 bytes of the field against Guid in its memory layout.
bool GuidFieldIs(const GuidField& Field, const EFI_GUID& Guid) {
  // Set puts the GUID into the field's own byte order, so both sides can be compared byte by byte
  // without decoding the node.
  GuidField Expected = {};
  Expected.Set(Guid);
  for (UINTN Index = 0; Index < sizeof(Expected.Bytes); ++Index) {
    if (Field.Bytes[Index] != Expected.Bytes[Index]) {
      return false;
    }
  }
  return true;
}

// Returns the first matching row, which lives in the constant table and is not the caller's to
// free, or null when the GUID has no short form.
const KnownVendorGuidRow* FindKnownMessagingGuid(const GuidField& Guid) {
  for (const KnownVendorGuidRow& Row : KnownMessagingVendorGuids) {
    if (GuidFieldIs(Guid, Row.Guid)) {
      return &Row;
    }
  }
  return nullptr;
}

}  // namespace

// The three data-carrying parsers differ only in the type and subtype they pass on; the text
// format is the same.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenHwFromText(CHAR16* TextDeviceNode) {
  return BuildVendorNode(TextDeviceNode, HARDWARE_DEVICE_PATH, HW_VENDOR_DP);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenMsgFromText(CHAR16* TextDeviceNode) {
  return BuildVendorNode(TextDeviceNode, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenMediaFromText(CHAR16* TextDeviceNode) {
  return BuildVendorNode(TextDeviceNode, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP);
}

// This and the other fixed-GUID parsers leave the text unread and uncut, so arguments given by
// mistake are ignored.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenPcAnsiFromText(CHAR16* TextDeviceNode) {
  (VOID) TextDeviceNode;
  return NewFixedGuidNode(EFI_PC_ANSI_GUID);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenVt100FromText(CHAR16* TextDeviceNode) {
  (VOID) TextDeviceNode;
  return NewFixedGuidNode(EFI_VT_100_GUID);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenVt100PlusFromText(CHAR16* TextDeviceNode) {
  (VOID) TextDeviceNode;
  return NewFixedGuidNode(EFI_VT_100_PLUS_GUID);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VenUtf8FromText(CHAR16* TextDeviceNode) {
  (VOID) TextDeviceNode;
  return NewFixedGuidNode(EFI_VT_UTF8_GUID);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DebugPortFromText(CHAR16* TextDeviceNode) {
  (VOID) TextDeviceNode;
  return NewFixedGuidNode(EFI_DEBUGPORT_PROTOCOL_GUID);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UartFlowCtrlFromText(CHAR16* TextDeviceNode) {
  auto* Uart =
      NewKnownVendorNode<UART_FLOW_CONTROL_DEVICE_PATH>(DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL);
  if (Uart == nullptr) {
    return nullptr;
  }
  // The map is already 0, the value of "None", so a text that matches no name needs no further
  // step.
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* FlowControl = TakeNextArgument(&Cursor);
  // Any text but a flow-control name, numbers included, means none.
  for (UINT32 Kind = 0; Kind < FlowControlKinds; ++Kind) {
    if (ArgumentIsKeyword(FlowControl, FlowControlNames[Kind])) {
      // The index is the stored value, "Hardware" being 1 and "XonXoff" 2, so the order of
      // FlowControlNames must not change.
      Uart->FlowControlMap = Kind;
    }
  }
  return &Uart->Header;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SasFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const SasArguments Arguments = TakeSasArguments(&Cursor);
  // The eighth argument, reached only after TakeSasArguments has taken the seven before it.
  const CHAR16* Reserved = TakeNextArgument(&Cursor);
  auto* Sas = NewKnownVendorNode<SAS_DEVICE_PATH>(EFI_SAS_DEVICE_PATH_GUID);
  if (Sas == nullptr) {
    return nullptr;
  }
  Sas->SasAddress = Arguments.SasAddress;
  Sas->Lun = Arguments.Lun;
  Sas->RelativeTargetPort = Arguments.RelativeTargetPort;
  Sas->DeviceTopology = TopologyFromArguments(Arguments.Topology);
  Sas->Reserved = NumberArgument32(Reserved);
  return &Sas->Header;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SasExFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const SasArguments Arguments = TakeSasArguments(&Cursor);
  // SAS Ex has a subtype of its own and no GUID to set, so NewKnownVendorNode does not suit it.
  auto* SasEx = NewNodeLayout<SASEX_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SASEX_DP,
                                                 sizeof(SASEX_DEVICE_PATH));
  if (SasEx == nullptr) {
    return nullptr;
  }
  // The same number as in a SAS node, but the field type stores its bytes in the opposite order.
  SasEx->SasAddress = Arguments.SasAddress;
  SasEx->Lun = Arguments.Lun;
  SasEx->RelativeTargetPort = Arguments.RelativeTargetPort;
  SasEx->DeviceTopology = TopologyFromArguments(Arguments.Topology);
  return &SasEx->Header;
}

VOID EFIAPI VendorNodeToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                             BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  // Makes sure that the node holds a whole GUID before it is compared; a shorter node has been
  // printed by this call already.
  const auto* Vendor = NodeLayoutOrGenericText<VENDOR_DEVICE_PATH>(Buffer, Node);
  if (Vendor == nullptr) {
    return;
  }
  // The short keywords build messaging nodes only. A hardware or media node with the same GUID
  // would read back as another type, so it keeps the generic form.
  if (AllowShortcuts && Node->Type == MESSAGING_DEVICE_PATH) {
    const KnownVendorGuidRow* Known = FindKnownMessagingGuid(Vendor->VendorGuid);
    // A printer that returns false has appended nothing, so the generic form below starts on a
    // clean text.
    if (Known != nullptr && Known->Print(Buffer, Node, Known->Keyword)) {
      return;
    }
  }
  AppendVendorGenericText(Buffer, Vendor, ViewDeviceNode(Node));
}

VOID EFIAPI SasExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  // "SasEx(", two 64-bit numbers of 16 digits, a 16-bit one, the topology, three commas, ")".
  constexpr UINTN MostCharacters = 6 + 2 * 18 + 6 + MostTopologyCharacters + 3 + 1;
  const auto* SasEx = ExactNodeLayoutOrGenericText<SASEX_DEVICE_PATH>(Buffer, Node);
  if (SasEx == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  // Each big-endian field read as a number prints its bytes from the first on, two digits a
  // byte.
  Out = PutHexBytes(PutLiteral(Out, "SasEx(0x"), SasEx->SasAddress.Bytes, sizeof(UINT64));
  Out = PutHexBytes(PutLiteral(Out, ",0x"), SasEx->Lun.Bytes, sizeof(UINT64));
  Out = PutLiteral(PutPrefixedHex(PutLiteral(Out, ","), SasEx->RelativeTargetPort.Get()), ",");
  CommitNodeText(Buffer, PutLiteral(PutTopology(Out, SasEx->DeviceTopology.Get()), ")"));
}

#include "devicepath/HardwareAcpiNodes.h"

#include "base/NumberParsing.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "devicepath/NodeDescription.h"
#include "devicepath/NodeText.h"
#include "driver/SmmPool.h"

// ---------------------------------------------------------------------------------------------
// PCI: Pci(device,function)

namespace {

// The stored order is the reverse of the text's: Pci(0x1F,0x2) has 0x02 in byte 4 and 0x1F in byte
// 5.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
// Parsers and printers reach the fields by laying this struct over the node's bytes, so its layout
// is the binary format. The asserts here and below stop the build when a changed type or order
// would move a field.
static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Function) == 4);
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Device) == 5);

constexpr NodeDescription PciText =
    DescribeNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), "Pci",
                 DescribeField(__builtin_offsetof(PCI_DEVICE_PATH, Device), 1),
                 DescribeField(__builtin_offsetof(PCI_DEVICE_PATH, Function), 1));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PciFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &PciText);
}

VOID EFIAPI PciToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &PciText);
}

// ---------------------------------------------------------------------------------------------
// PC card: PcCard(function)

namespace {

struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};
// Five bytes hold only while the header has byte alignment; a header aligned to 2 would pad the
// struct to 6 and change the node's size.
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);
static_assert(__builtin_offsetof(PCCARD_DEVICE_PATH, FunctionNumber) == 4);

constexpr NodeDescription PcCardText =
    DescribeNode(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), "PcCard",
                 DescribeField(__builtin_offsetof(PCCARD_DEVICE_PATH, FunctionNumber), 1));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PcCardFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &PcCardText);
}

VOID EFIAPI PcCardToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                         BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &PcCardText);
}

// ---------------------------------------------------------------------------------------------
// Memory mapped: MemoryMapped(type,start,end)

namespace {

// Nodes follow each other in a path without padding, so one can start at any byte, for instance
// after a 5-byte PcCard node. The ULittle fields can be read there, where plain integers would
// assume alignment.
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 MemoryType;
  ULittle64 StartingAddress;
  ULittle64 EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(MEMMAP_DEVICE_PATH, MemoryType) == 4);
static_assert(__builtin_offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);
static_assert(__builtin_offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16);

constexpr NodeDescription MemoryMappedText =
    DescribeNode(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), "MemoryMapped",
                 DescribeField(__builtin_offsetof(MEMMAP_DEVICE_PATH, MemoryType), 4),
                 DescribeField(__builtin_offsetof(MEMMAP_DEVICE_PATH, StartingAddress), 8),
                 DescribeField(__builtin_offsetof(MEMMAP_DEVICE_PATH, EndingAddress), 8));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MemoryMappedFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &MemoryMappedText);
}

VOID EFIAPI MemoryMappedToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                               BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &MemoryMappedText);
}

// ---------------------------------------------------------------------------------------------
// Controller: Ctrl(number)

namespace {

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(CONTROLLER_DEVICE_PATH, ControllerNumber) == 4);

constexpr NodeDescription ControllerText =
    DescribeNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), "Ctrl",
                 DescribeField(__builtin_offsetof(CONTROLLER_DEVICE_PATH, ControllerNumber), 4));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ControllerFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &ControllerText);
}

VOID EFIAPI ControllerToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                             BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &ControllerText);
}

// ---------------------------------------------------------------------------------------------
// BMC: BMC(interface type,base address), the address always hexadecimal

namespace {

struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  ULittle64 BaseAddress;
};
// BaseAddress directly follows the single byte at offset 4. A plain 64-bit integer would normally
// be moved to offset 8 and give 16 bytes instead of 13.
static_assert(sizeof(BMC_DEVICE_PATH) == 13);
static_assert(__builtin_offsetof(BMC_DEVICE_PATH, InterfaceType) == 4);
static_assert(__builtin_offsetof(BMC_DEVICE_PATH, BaseAddress) == 5);

constexpr NodeDescription BmcText = DescribeNode(
    HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), "BMC",
    DescribeField(__builtin_offsetof(BMC_DEVICE_PATH, InterfaceType), 1),
    DescribeField(__builtin_offsetof(BMC_DEVICE_PATH, BaseAddress), 8, NodeFieldForm::HexText));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI BmcFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &BmcText);
}

VOID EFIAPI BmcToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &BmcText);
}

// ---------------------------------------------------------------------------------------------
// Compressed EISA identifiers

namespace {

// Each letter is its code's low five bits, the first letter highest: P is 16, N is 14, so 16 *
// 1024 + 14 * 32 + 16 = 0x41D0.
constexpr UINT32 PnpVendorId = 0x41D0;  // "PNP" in the low 16 bits
constexpr UINTN EisaLetterCount = 3;

// An identifier keeps its letters in the low half and its product number in the high half:
// 0x0A0341D0 splits into 0x41D0 and 0x0A03.
constexpr UINT16 EisaVendorId(UINT32 EisaId) { return static_cast<UINT16>(EisaId); }
constexpr UINT16 EisaProductNumber(UINT32 EisaId) { return static_cast<UINT16>(EisaId >> 16); }

constexpr UINT32 PnpEisaId(UINT16 ProductNumber) {
  // The product number is widened before the shift, since a UINT16 would be promoted to a signed
  // int and a value from 0x8000 up would reach its sign bit. PnpEisaId(0x0A03) is 0x0A0341D0.
  return (static_cast<UINT32>(ProductNumber) << 16) | PnpVendorId;
}

// The letter of bits 14..10, 9..5 or 4..0 (Index 0, 1 or 2) as text: its code plus 0x40.
constexpr CHAR16 EisaLetter(UINT32 EisaId, UINTN Index) {
  // The shift is 10, 5 or 0. For 0x41D0 and Index 1, 0x41D0 >> 5 is 0x20E, its low five bits are
  // 0x0E, and adding 0x40 gives 0x4E, the letter N.
  const UINTN Shift = 5 * (EisaLetterCount - 1 - Index);
  return static_cast<CHAR16>(((EisaId >> Shift) & 0x1F) + 0x40);
}

}  // namespace

// A text shorter than three letters packs the letters it has and the terminator's 0 in place
// of each missing one, with no product number; nothing past the terminator is read.
UINT32 ParseEisaIdText(const CHAR16* Text) {
  if (Text == nullptr) {
    return 0;
  }
  UINT32 Letters = 0;
  UINTN Index = 0;
  for (; Index < EisaLetterCount && Text[Index] != 0; ++Index) {
    // The mask keeps the low five bits, which are the same for both cases of a letter: "P" (0x50)
    // and "p" (0x70) both give 0x10. A text "PN" ends with 0x4000 | 0x01C0 = 0x41C0.
    Letters |= static_cast<UINT32>(Text[Index] & 0x1F) << (5 * (EisaLetterCount - 1 - Index));
  }
  UINTN ProductNumber = 0;
  if (Index == EisaLetterCount) {
    ParseHexText(Text + EisaLetterCount, nullptr, &ProductNumber);
  }
  // Letters fill at most bits 0 to 14, so the sum cannot carry into the product number. The mask
  // drops digits beyond the last four: PNP10A03 gives product 0x0A03.
  return Letters + (static_cast<UINT32>(ProductNumber & 0xFFFF) << 16);
}

// ---------------------------------------------------------------------------------------------
// ACPI: Acpi(HID,UID) and the six fixed-identifier keywords, which take the UID alone

namespace {

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 HID;
  ULittle32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(__builtin_offsetof(ACPI_HID_DEVICE_PATH, HID) == 4);
static_assert(__builtin_offsetof(ACPI_HID_DEVICE_PATH, UID) == 8);

struct FixedAcpiDevice {
  CHAR8 Keyword[13];  // also the name the printer writes; kept in the row, so no pointer
  UINT8 KeywordLength;
  UINT16 ProductNumber;
};

template <UINTN Size>
constexpr FixedAcpiDevice FixedDevice(const CHAR8 (&Keyword)[Size], UINT16 ProductNumber) {
  static_assert(Size <= sizeof(FixedAcpiDevice::Keyword));
  FixedAcpiDevice Device = {{}, Size - 1, ProductNumber};
  for (UINTN Index = 0; Index + 1 < Size; ++Index) {
    Device.Keyword[Index] = Keyword[Index];
  }
  return Device;
}

constexpr UINT16 PciRootProduct = 0x0A03;
constexpr UINT16 PcieRootProduct = 0x0A08;
constexpr UINT16 FloppyProduct = 0x0604;
constexpr UINT16 KeyboardProduct = 0x0301;
constexpr UINT16 SerialProduct = 0x0501;
constexpr UINT16 ParallelPortProduct = 0x0401;

constexpr FixedAcpiDevice FixedAcpiDevices[] = {
    FixedDevice("PciRoot", PciRootProduct), FixedDevice("PcieRoot", PcieRootProduct),
    FixedDevice("Floppy", FloppyProduct),   FixedDevice("Keyboard", KeyboardProduct),
    FixedDevice("Serial", SerialProduct),   FixedDevice("ParallelPort", ParallelPortProduct),
};
constexpr UINTN FixedAcpiDeviceCount = sizeof(FixedAcpiDevices) / sizeof(FixedAcpiDevices[0]);

// The fixed-identifier device whose HID this is, or null.
const FixedAcpiDevice* FindFixedAcpiDevice(UINT32 Hid) {
  // The vendor is compared first because a product number means something only together with its
  // letters: 0x0A03 under other letters must not print as PciRoot.
  if (EisaVendorId(Hid) != PnpVendorId) {
    return nullptr;
  }
  for (UINTN Row = 0; Row < FixedAcpiDeviceCount; ++Row) {
    if (FixedAcpiDevices[Row].ProductNumber == EisaProductNumber(Hid)) {
      return &FixedAcpiDevices[Row];
    }
  }
  return nullptr;
}

// Shared end of the Acpi and fixed-identifier parsers. UidText must already have been taken from
// the text; the node belongs to the caller, and null means none could be made.
EFI_DEVICE_PATH_PROTOCOL* NewAcpiNode(UINT32 Hid, const CHAR16* UidText) {
  auto* Acpi = NewNodeLayout<ACPI_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_DP);
  if (Acpi != nullptr) {
    Acpi->HID = Hid;
    Acpi->UID = NumberArgument32(UidText);
  }
  return AsDeviceNode(Acpi);
}

EFI_DEVICE_PATH_PROTOCOL* FixedAcpiNodeFromText(CHAR16* TextDeviceNode, UINT16 ProductNumber) {
  CHAR16* Cursor = TextDeviceNode;
  // For PciRoot(0) the product 0x0A03 becomes HID 0x0A0341D0, the same value that Acpi(PNP0A03,0)
  // gives, so both spellings make equal nodes.
  return NewAcpiNode(PnpEisaId(ProductNumber), TakeNextArgument(&Cursor));
}

}  // namespace

// The HID as EISA text (PNP0A03), or as the 32-bit number the printer writes for a HID
// without "PNP" (0x000222F0), so that printed text reads back to the same bytes.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* HidText = TakeNextArgument(&Cursor);
  const CHAR16* UidText = TakeNextArgument(&Cursor);
  const bool HexHid = HidText[0] == u'0' && (HidText[1] == u'x' || HidText[1] == u'X');
  return NewAcpiNode(HexHid ? NumberArgument32(HidText) : ParseEisaIdText(HidText), UidText);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PciRootFromText(CHAR16* TextDeviceNode) {
  return FixedAcpiNodeFromText(TextDeviceNode, PciRootProduct);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PcieRootFromText(CHAR16* TextDeviceNode) {
  return FixedAcpiNodeFromText(TextDeviceNode, PcieRootProduct);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FloppyFromText(CHAR16* TextDeviceNode) {
  return FixedAcpiNodeFromText(TextDeviceNode, FloppyProduct);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI KeyboardFromText(CHAR16* TextDeviceNode) {
  return FixedAcpiNodeFromText(TextDeviceNode, KeyboardProduct);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SerialFromText(CHAR16* TextDeviceNode) {
  return FixedAcpiNodeFromText(TextDeviceNode, SerialProduct);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ParallelPortFromText(CHAR16* TextDeviceNode) {
  return FixedAcpiNodeFromText(TextDeviceNode, ParallelPortProduct);
}

// The longest text: "Acpi(0x" and 8 digits, ",0x" and 8 more, ")".
constexpr UINTN MostAcpiCharacters = 27;

VOID EFIAPI AcpiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* Acpi = ExactNodeLayoutOrGenericText<ACPI_HID_DEVICE_PATH>(Buffer, Node);
  if (Acpi == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostAcpiCharacters);
  if (Out == nullptr) {
    return;
  }
  const UINT32 Hid = Acpi->HID.Get();
  if (const FixedAcpiDevice* Fixed = FindFixedAcpiDevice(Hid)) {
    // The whole keyword array is copied (the room holds it): a copy of fixed length.
    PutText(Out, Fixed->Keyword, sizeof(Fixed->Keyword));
    Out = PutLiteral(Out + Fixed->KeywordLength, "(");
  } else if (EisaVendorId(Hid) == PnpVendorId) {
    Out = PutLiteral(PutHexDigits(PutLiteral(Out, "Acpi(PNP"), EisaProductNumber(Hid), 4), ",");
  } else {
    Out = PutLiteral(PutHexDigits(PutLiteral(Out, "Acpi(0x"), Hid, 8), ",");
  }
  Out = PutLiteral(PutPrefixedHex(Out, Acpi->UID.Get()), ")");
  CommitNodeText(Buffer, Out);
}

// ---------------------------------------------------------------------------------------------
// Expanded ACPI: AcpiEx(HID,CID,UID,HIDSTR,CIDSTR,UIDSTR) and AcpiExp(HID,CID,UIDSTR). The
// node stores its strings as HIDSTR, UIDSTR, CIDSTR, each zero-terminated.

namespace {

// The numbers are stored as HID, UID, CID, while the text gives HID, CID, UID; the strings differ
// in the same way, so fields must be matched by name and not by position.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 HID;
  ULittle32 UID;
  ULittle32 CID;
  // HIDSTR, UIDSTR and CIDSTR follow.
};
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);
static_assert(__builtin_offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, HID) == 4);
static_assert(__builtin_offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, UID) == 8);
static_assert(__builtin_offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, CID) == 12);

constexpr UINTN ExpandedAcpiFixedLength = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
// The fixed part and the three string terminators.
constexpr UINTN ExpandedAcpiEmptyLength = ExpandedAcpiFixedLength + 3;
// The largest value of the header's 16-bit Length. ArgumentLength counts to one more than this, so
// a text that is too long still shows up as too long.
constexpr UINTN LongestNode = 0xFFFF;

// Bounded, so a text too long for any node is not walked to its end.
UINTN ArgumentLength(const CHAR16* Text) { return BoundedWideTextLength(Text, LongestNode + 1); }

// The node for strings of StringsLength characters in all, or null; strings too long for the
// 16-bit Length give no node rather than one whose Length wrapped.
ACPI_EXTENDED_HID_DEVICE_PATH* NewExpandedAcpiNode(UINTN StringsLength) {
  // The limit is 65535 - 19 = 65516 characters. Each of the three counts is at most 65536, so
  // their sum cannot overflow before this test.
  if (StringsLength > LongestNode - ExpandedAcpiEmptyLength) {
    return nullptr;
  }
  return NewNodeLayout<ACPI_EXTENDED_HID_DEVICE_PATH>(
      ACPI_DEVICE_PATH, ACPI_EXTENDED_DP,
      static_cast<UINT16>(ExpandedAcpiEmptyLength + StringsLength));
}

// Writes the low byte of each character of Text and a zero at Cursor; returns what follows.
UINT8* StoreNarrowString(UINT8* Cursor, const CHAR16* Text) {
  // There is no bounds check here: the node must have been sized from the ArgumentLength of the
  // same strings, with a byte for each terminator.
  for (; *Text != 0; ++Text) {
    *Cursor++ = static_cast<UINT8>(*Text);
  }
  *Cursor = 0;
  return Cursor + 1;
}

UINT8* ExpandedAcpiStrings(ACPI_EXTENDED_HID_DEVICE_PATH* Node) {
  return reinterpret_cast<UINT8*>(Node) + ExpandedAcpiFixedLength;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiExFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* HidText = TakeNextArgument(&Cursor);
  const CHAR16* CidText = TakeNextArgument(&Cursor);
  const CHAR16* UidText = TakeNextArgument(&Cursor);
  const CHAR16* HidString = TakeNextArgument(&Cursor);
  const CHAR16* CidString = TakeNextArgument(&Cursor);
  const CHAR16* UidString = TakeNextArgument(&Cursor);
  // All three strings are measured before the allocation because the node does not grow later.
  // With "ab" as the only string, the node takes 19 + 2 = 21 bytes.
  ACPI_EXTENDED_HID_DEVICE_PATH* AcpiEx = NewExpandedAcpiNode(
      ArgumentLength(HidString) + ArgumentLength(CidString) + ArgumentLength(UidString));
  if (AcpiEx != nullptr) {
    AcpiEx->HID = ParseEisaIdText(HidText);
    AcpiEx->CID = ParseEisaIdText(CidText);
    AcpiEx->UID = NumberArgument32(UidText);
    UINT8* Strings = ExpandedAcpiStrings(AcpiEx);
    // Each call returns where the next string starts, so the order of calls is the order in the
    // node. UIDSTR goes before CIDSTR although the text names CIDSTR first; swapping them would
    // make the printer exchange the two.
    Strings = StoreNarrowString(Strings, HidString);
    Strings = StoreNarrowString(Strings, UidString);
    StoreNarrowString(Strings, CidString);
  }
  return AsDeviceNode(AcpiEx);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiExpFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* HidText = TakeNextArgument(&Cursor);
  const CHAR16* CidText = TakeNextArgument(&Cursor);
  const CHAR16* UidString = TakeNextArgument(&Cursor);
  // The short form has a single string, so it alone adds to the 19 bytes of an empty node.
  ACPI_EXTENDED_HID_DEVICE_PATH* AcpiExp = NewExpandedAcpiNode(ArgumentLength(UidString));
  if (AcpiExp != nullptr) {
    AcpiExp->HID = ParseEisaIdText(HidText);
    // The printer writes a CID of 0 as "0", which must not be read as letters: ParseEisaIdText
    // would take the character 0x30 as 0x10 and return 0x4000. A CID text that starts with "0"
    // therefore gives 0.
    AcpiExp->CID = (CidText[0] == 0 || CidText[0] == u'0') ? 0 : ParseEisaIdText(CidText);
    UINT8* Strings = ExpandedAcpiStrings(AcpiExp);
    // The absent HIDSTR and CIDSTR still need their terminators, since the reader finds UIDSTR by
    // stepping over the zero before it.
    Strings = StoreNarrowString(Strings, u"");
    Strings = StoreNarrowString(Strings, UidString);
    StoreNarrowString(Strings, u"");
  }
  return AsDeviceNode(AcpiExp);
}

namespace {

struct NodeString {
  const CHAR8* Text;
  UINTN Length;
};

struct ExpandedAcpiNodeStrings {
  NodeString Hid;
  NodeString Uid;
  NodeString Cid;
};

// Walks the three terminators from the end of the fixed part; false when a string does not
// end inside the node.
bool LocateExpandedAcpiStrings(DeviceNodeView View, ExpandedAcpiNodeStrings* Strings) {
  // The array fixes the order of the walk to the node's own, whatever the order of the members in
  // ExpandedAcpiNodeStrings.
  NodeString* const InNodeOrder[] = {&Strings->Hid, &Strings->Uid, &Strings->Cid};
  UINTN Offset = ExpandedAcpiFixedLength;
  for (NodeString* String : InNodeOrder) {
    if (!NodeNarrowText(View, Offset, &String->Text, &String->Length)) {
      return false;
    }
    // The step covers the string and its zero. With UIDSTR "ab" and the others empty, the strings
    // start at offsets 16, 17 and 20 in a node of 21 bytes.
    Offset += String->Length + 1;
  }
  return true;
}

// PciRoot(0x%x) or PcieRoot(0x%x) with a UID that is not 0, otherwise with UIDSTR.
CHAR16* PutRootBridge(CHAR16* Out, bool Express, UINT32 Uid, const NodeString& UidString) {
  Out = Express ? PutLiteral(Out, "PcieRoot(") : PutLiteral(Out, "PciRoot(");
  Out = Uid != 0 ? PutPrefixedHex(Out, Uid) : PutText(Out, UidString.Text, UidString.Length);
  return PutLiteral(Out, ")");
}

// The display form of a PCI or PCI Express root bridge, judged by the product numbers of HID
// and CID alone; null (nothing written) for any other device.
CHAR16* PutRootBridgeDisplay(CHAR16* Out, const ACPI_EXTENDED_HID_DEVICE_PATH* AcpiEx,
                             const NodeString& UidString) {
  const UINT16 HidProduct = EisaProductNumber(AcpiEx->HID.Get());
  const UINT16 CidProduct = EisaProductNumber(AcpiEx->CID.Get());
  if (HidProduct == PciRootProduct ||
      (CidProduct == PciRootProduct && HidProduct != PcieRootProduct)) {
    return PutRootBridge(Out, false, AcpiEx->UID.Get(), UidString);
  }
  if (HidProduct == PcieRootProduct || CidProduct == PcieRootProduct) {
    return PutRootBridge(Out, true, AcpiEx->UID.Get(), UidString);
  }
  return nullptr;
}

// LLLhhhh: three letters and four upper-case hexadecimal digits.
CHAR16* PutEisaId(CHAR16* Out, UINT32 EisaId) {
  for (UINTN Index = 0; Index < EisaLetterCount; ++Index) {
    *Out++ = EisaLetter(EisaId, Index);
  }
  return PutHexDigits(Out, EisaProductNumber(EisaId), 4);
}

constexpr UINTN EisaIdCharacters = 7;

// An identifier as its number, or as its string when the number is 0 (the display form).
CHAR16* PutIdOrString(CHAR16* Out, UINT32 Id, const NodeString& String) {
  return Id != 0 ? PutEisaId(Out, Id) : PutText(Out, String.Text, String.Length);
}

}  // namespace

VOID EFIAPI AcpiExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                         BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  const auto* AcpiEx = NodeLayoutOrGenericText<ACPI_EXTENDED_HID_DEVICE_PATH>(Buffer, Node);
  if (AcpiEx == nullptr) {
    return;
  }
  ExpandedAcpiNodeStrings Strings = {};
  // A string that does not end inside the node makes it malformed: the generic form.
  if (!LocateExpandedAcpiStrings(ViewDeviceNode(Node), &Strings)) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  // "AcpiEx(", two identifiers, "0x" and 8 digits, the three strings, five commas, ")".
  CHAR16* Out = ReserveNodeText(Buffer, 7 + 2 * EisaIdCharacters + 10 + Strings.Hid.Length +
                                            Strings.Uid.Length + Strings.Cid.Length + 5 + 1);
  if (Out == nullptr) {
    return;
  }
  if (DisplayOnly) {
    if (CHAR16* End = PutRootBridgeDisplay(Out, AcpiEx, Strings.Uid)) {
      CommitNodeText(Buffer, End);
      return;
    }
  }
  const UINT32 Hid = AcpiEx->HID.Get();
  const UINT32 Cid = AcpiEx->CID.Get();
  const UINT32 Uid = AcpiEx->UID.Get();
  if (Strings.Hid.Length == 0 && Strings.Cid.Length == 0 && Strings.Uid.Length != 0) {
    Out = PutLiteral(PutEisaId(PutLiteral(Out, "AcpiExp("), Hid), ",");
    Out = Cid == 0 ? PutLiteral(Out, "0") : PutEisaId(Out, Cid);
    Out = PutText(PutLiteral(Out, ","), Strings.Uid.Text, Strings.Uid.Length);
  } else if (DisplayOnly) {
    Out = PutLiteral(PutIdOrString(PutLiteral(Out, "AcpiEx("), Hid, Strings.Hid), ",");
    Out = PutLiteral(PutIdOrString(Out, Cid, Strings.Cid), ",");
    Out = Uid != 0 ? PutPrefixedHex(Out, Uid) : PutText(Out, Strings.Uid.Text, Strings.Uid.Length);
  } else {
    Out = PutLiteral(PutEisaId(PutLiteral(Out, "AcpiEx("), Hid), ",");
    Out = PutLiteral(PutPrefixedHex(PutLiteral(PutEisaId(Out, Cid), ","), Uid), ",");
    Out = PutLiteral(PutText(Out, Strings.Hid.Text, Strings.Hid.Length), ",");
    Out = PutLiteral(PutText(Out, Strings.Cid.Text, Strings.Cid.Length), ",");
    Out = PutText(Out, Strings.Uid.Text, Strings.Uid.Length);
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---------------------------------------------------------------------------------------------
// ACPI address: AcpiAdr(adr,adr,...), one 32-bit entry per argument up to the first empty one

namespace {

// The struct covers the first entry only, so its 8 bytes are the shortest valid node; the entry
// count follows from Length, with 16 bytes holding three entries.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 ADR;
  // Further entries follow, (Length - 8) / 4 of them.
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(ACPI_ADR_DEVICE_PATH, ADR) == 4);

constexpr UINTN AcpiAdrEntrySize = sizeof(ULittle32);

// Entry 0 lies at byte 4 and entry 2 at byte 12. Index is not checked against Length, so the node
// must have been grown to hold the entry first.
ULittle32* AcpiAdrEntry(EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Index) {
  return reinterpret_cast<ULittle32*>(reinterpret_cast<UINT8*>(Node) + DeviceNodeHeaderLength +
                                      Index * AcpiAdrEntrySize);
}

// The node grown by one entry (the old one copied and released), or null with the old node
// released too. A node that would outgrow the 16-bit Length gives null the same way.
EFI_DEVICE_PATH_PROTOCOL* GrowAcpiAdrNode(EFI_DEVICE_PATH_PROTOCOL* Node) {
  const UINTN Length = Node->Length.Get();
  // Lengths here go up in fours from 8, so the longest node has 65532 bytes, or 16382 entries. One
  // more would need 65536, which the 16-bit field would store as 0.
  if (Length + AcpiAdrEntrySize > 0xFFFF) {
    ReleasePool(Node);
    return nullptr;
  }
  auto* Grown = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      ReallocateSmramPool(Length, Length + AcpiAdrEntrySize, Node));
  // A failed reallocation leaves the old block allocated, and the caller replaces its only pointer
  // with the result, so the block has to be released here or it would leak.
  if (Grown == nullptr) {
    ReleasePool(Node);
    return nullptr;
  }
  // The new size must be stored at once: the next growth reads Length to know how many bytes to
  // copy and where the node ends.
  Grown->Length = static_cast<UINT16>(Length + AcpiAdrEntrySize);
  return Grown;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiAdrFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  // The node is made before any argument is read and already has room for one entry, so a text
  // without arguments still gives a node of 8 bytes.
  EFI_DEVICE_PATH_PROTOCOL* Node =
      AsDeviceNode(NewNodeLayout<ACPI_ADR_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_ADR_DP));
  for (UINTN Index = 0; Node != nullptr; ++Index) {
    const CHAR16* AdrText = TakeNextArgument(&Cursor);
    // An empty argument marks the end of the list, so AcpiAdr(1,,2) keeps only the 1.
    if (AdrText[0] == 0) {
      break;
    }
    // Entry 0 uses the room the node was made with; each later one needs a growth first. Three
    // arguments take the node from 8 to 12 to 16 bytes.
    if (Index != 0) {
      Node = GrowAcpiAdrNode(Node);
      if (Node == nullptr) {
        break;
      }
    }
    *AcpiAdrEntry(Node, Index) = NumberArgument32(AdrText);
  }
  return Node;
}

VOID EFIAPI AcpiAdrToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                          BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  // A node too short for its first entry is malformed and prints in the generic form.
  const auto* AcpiAdr = NodeLayoutOrGenericText<ACPI_ADR_DEVICE_PATH>(Buffer, Node);
  if (AcpiAdr == nullptr) {
    return;
  }
  const DeviceNodeView View = ViewDeviceNode(Node);
  const UINTN Entries = (View.Length - DeviceNodeHeaderLength) / AcpiAdrEntrySize;
  // "AcpiAdr(", each entry as 0x and 8 digits after a comma, ")".
  CHAR16* Out = ReserveNodeText(Buffer, 8 + Entries * 11 + 1);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(Out, "AcpiAdr(");
  for (UINTN Entry = 0; Entry < Entries; ++Entry) {
    if (Entry != 0) {
      *Out++ = u',';
    }
    const UINT8* Bytes = View.Bytes + DeviceNodeHeaderLength + Entry * AcpiAdrEntrySize;
    Out = PutPrefixedHex(Out, GuidFieldPart(Bytes, 0, AcpiAdrEntrySize));
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

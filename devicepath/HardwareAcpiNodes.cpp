#include "devicepath/HardwareAcpiNodes.h"

#include "base/NumberParsing.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "driver/SmmPool.h"

// ---------------------------------------------------------------------------------------------
// PCI: Pci(device,function)

namespace {

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Function) == 4);
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Device) == 5);

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PciFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* DeviceText = TakeNextArgument(&Cursor);
  const CHAR16* FunctionText = TakeNextArgument(&Cursor);
  auto* Pci = NewNodeLayout<PCI_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  if (Pci != nullptr) {
    Pci->Device = NumberArgument8(DeviceText);
    Pci->Function = NumberArgument8(FunctionText);
  }
  return AsDeviceNode(Pci);
}

VOID EFIAPI PciToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Pci = ExactNodeLayoutOrGenericText<PCI_DEVICE_PATH>(Buffer, Node);
  if (Pci != nullptr) {
    AppendFormattedText(Buffer, u"Pci(0x%x,0x%x)", Pci->Device, Pci->Function);
  }
}

// ---------------------------------------------------------------------------------------------
// PC card: PcCard(function)

namespace {

struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);
static_assert(__builtin_offsetof(PCCARD_DEVICE_PATH, FunctionNumber) == 4);

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PcCardFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* FunctionText = TakeNextArgument(&Cursor);
  auto* PcCard = NewNodeLayout<PCCARD_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCCARD_DP);
  if (PcCard != nullptr) {
    PcCard->FunctionNumber = NumberArgument8(FunctionText);
  }
  return AsDeviceNode(PcCard);
}

VOID EFIAPI PcCardToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                         BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* PcCard = ExactNodeLayoutOrGenericText<PCCARD_DEVICE_PATH>(Buffer, Node);
  if (PcCard != nullptr) {
    AppendFormattedText(Buffer, u"PcCard(0x%x)", PcCard->FunctionNumber);
  }
}

// ---------------------------------------------------------------------------------------------
// Memory mapped: MemoryMapped(type,start,end)

namespace {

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

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MemoryMappedFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* TypeText = TakeNextArgument(&Cursor);
  const CHAR16* StartText = TakeNextArgument(&Cursor);
  const CHAR16* EndText = TakeNextArgument(&Cursor);
  auto* MemoryMapped = NewNodeLayout<MEMMAP_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  if (MemoryMapped != nullptr) {
    MemoryMapped->MemoryType = NumberArgument32(TypeText);
    MemoryMapped->StartingAddress = NumberArgument64(StartText);
    MemoryMapped->EndingAddress = NumberArgument64(EndText);
  }
  return AsDeviceNode(MemoryMapped);
}

VOID EFIAPI MemoryMappedToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                               BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* MemoryMapped = ExactNodeLayoutOrGenericText<MEMMAP_DEVICE_PATH>(Buffer, Node);
  if (MemoryMapped != nullptr) {
    AppendFormattedText(Buffer, u"MemoryMapped(0x%x,0x%lx,0x%lx)", MemoryMapped->MemoryType.Get(),
                        MemoryMapped->StartingAddress.Get(), MemoryMapped->EndingAddress.Get());
  }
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

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ControllerFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* NumberText = TakeNextArgument(&Cursor);
  auto* Controller = NewNodeLayout<CONTROLLER_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP);
  if (Controller != nullptr) {
    Controller->ControllerNumber = NumberArgument32(NumberText);
  }
  return AsDeviceNode(Controller);
}

VOID EFIAPI ControllerToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                             BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Controller = ExactNodeLayoutOrGenericText<CONTROLLER_DEVICE_PATH>(Buffer, Node);
  if (Controller != nullptr) {
    AppendFormattedText(Buffer, u"Ctrl(0x%x)", Controller->ControllerNumber.Get());
  }
}

// ---------------------------------------------------------------------------------------------
// BMC: BMC(interface type,base address), the address always hexadecimal

namespace {

struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  ULittle64 BaseAddress;
};
static_assert(sizeof(BMC_DEVICE_PATH) == 13);
static_assert(__builtin_offsetof(BMC_DEVICE_PATH, InterfaceType) == 4);
static_assert(__builtin_offsetof(BMC_DEVICE_PATH, BaseAddress) == 5);

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI BmcFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* InterfaceTypeText = TakeNextArgument(&Cursor);
  const CHAR16* BaseAddressText = TakeNextArgument(&Cursor);
  auto* Bmc = NewNodeLayout<BMC_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_BMC_DP);
  if (Bmc != nullptr) {
    Bmc->InterfaceType = NumberArgument8(InterfaceTypeText);
    Bmc->BaseAddress = HexTextToValue(BaseAddressText);
  }
  return AsDeviceNode(Bmc);
}

VOID EFIAPI BmcToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Bmc = ExactNodeLayoutOrGenericText<BMC_DEVICE_PATH>(Buffer, Node);
  if (Bmc != nullptr) {
    AppendFormattedText(Buffer, u"BMC(0x%x,0x%lx)", Bmc->InterfaceType, Bmc->BaseAddress.Get());
  }
}

// ---------------------------------------------------------------------------------------------
// Compressed EISA identifiers

namespace {

constexpr UINT32 PnpVendorId = 0x41D0;  // "PNP" in the low 16 bits
constexpr UINTN EisaLetterCount = 3;

constexpr UINT16 EisaVendorId(UINT32 EisaId) { return static_cast<UINT16>(EisaId); }
constexpr UINT16 EisaProductNumber(UINT32 EisaId) { return static_cast<UINT16>(EisaId >> 16); }

constexpr UINT32 PnpEisaId(UINT16 ProductNumber) {
  return (static_cast<UINT32>(ProductNumber) << 16) | PnpVendorId;
}

// The letter of bits 14..10, 9..5 or 4..0 (Index 0, 1 or 2) as text: its code plus 0x40.
constexpr CHAR16 EisaLetter(UINT32 EisaId, UINTN Index) {
  const UINTN Shift = 5 * (EisaLetterCount - 1 - Index);
  return static_cast<CHAR16>(((EisaId >> Shift) & 0x1F) + 0x40);
}

// LLLhhhh: three letters and four upper-case hexadecimal digits.
struct EisaIdText {
  CHAR16 Text[11];  // 22 bytes, room to spare
};

EisaIdText FormatEisaIdText(UINT32 EisaId) {
  EisaIdText Formatted = {};
  FormatWideText(Formatted.Text, sizeof(Formatted.Text), u"%c%c%c%04X", EisaLetter(EisaId, 0),
                 EisaLetter(EisaId, 1), EisaLetter(EisaId, 2), EisaProductNumber(EisaId));
  return Formatted;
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
    Letters |= static_cast<UINT32>(Text[Index] & 0x1F) << (5 * (EisaLetterCount - 1 - Index));
  }
  UINTN ProductNumber = 0;
  if (Index == EisaLetterCount) {
    ParseHexText(Text + EisaLetterCount, nullptr, &ProductNumber);
  }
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
  const CHAR16* Keyword;  // also the name the printer writes
  UINT16 ProductNumber;
};

constexpr UINT16 PciRootProduct = 0x0A03;
constexpr UINT16 PcieRootProduct = 0x0A08;
constexpr UINT16 FloppyProduct = 0x0604;
constexpr UINT16 KeyboardProduct = 0x0301;
constexpr UINT16 SerialProduct = 0x0501;
constexpr UINT16 ParallelPortProduct = 0x0401;

constexpr FixedAcpiDevice FixedAcpiDevices[] = {
    {u"PciRoot", PciRootProduct}, {u"PcieRoot", PcieRootProduct},
    {u"Floppy", FloppyProduct},   {u"Keyboard", KeyboardProduct},
    {u"Serial", SerialProduct},   {u"ParallelPort", ParallelPortProduct},
};
constexpr UINTN FixedAcpiDeviceCount = sizeof(FixedAcpiDevices) / sizeof(FixedAcpiDevices[0]);

// The fixed-identifier device whose HID this is, or null.
const FixedAcpiDevice* FindFixedAcpiDevice(UINT32 Hid) {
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

VOID EFIAPI AcpiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Acpi = ExactNodeLayoutOrGenericText<ACPI_HID_DEVICE_PATH>(Buffer, Node);
  if (Acpi == nullptr) {
    return;
  }
  const UINT32 Hid = Acpi->HID.Get();
  const UINT32 Uid = Acpi->UID.Get();
  if (const FixedAcpiDevice* Fixed = FindFixedAcpiDevice(Hid)) {
    AppendFormattedText(Buffer, u"%s(0x%x)", Fixed->Keyword, Uid);
  } else if (EisaVendorId(Hid) == PnpVendorId) {
    AppendFormattedText(Buffer, u"Acpi(PNP%04x,0x%x)", EisaProductNumber(Hid), Uid);
  } else {
    AppendFormattedText(Buffer, u"Acpi(0x%08x,0x%x)", Hid, Uid);
  }
}

// ---------------------------------------------------------------------------------------------
// Expanded ACPI: AcpiEx(HID,CID,UID,HIDSTR,CIDSTR,UIDSTR) and AcpiExp(HID,CID,UIDSTR). The
// node stores its strings as HIDSTR, UIDSTR, CIDSTR, each zero-terminated.

namespace {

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
constexpr UINTN LongestNode = 0xFFFF;

// Bounded, so a text too long for any node is not walked to its end.
UINTN ArgumentLength(const CHAR16* Text) { return BoundedWideTextLength(Text, LongestNode + 1); }

// The node for strings of StringsLength characters in all, or null; strings too long for the
// 16-bit Length give no node rather than one whose Length wrapped.
ACPI_EXTENDED_HID_DEVICE_PATH* NewExpandedAcpiNode(UINTN StringsLength) {
  if (StringsLength > LongestNode - ExpandedAcpiEmptyLength) {
    return nullptr;
  }
  return NewNodeLayout<ACPI_EXTENDED_HID_DEVICE_PATH>(
      ACPI_DEVICE_PATH, ACPI_EXTENDED_DP,
      static_cast<UINT16>(ExpandedAcpiEmptyLength + StringsLength));
}

// Writes the low byte of each character of Text and a zero at Cursor; returns what follows.
UINT8* StoreNarrowString(UINT8* Cursor, const CHAR16* Text) {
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
  ACPI_EXTENDED_HID_DEVICE_PATH* AcpiEx = NewExpandedAcpiNode(
      ArgumentLength(HidString) + ArgumentLength(CidString) + ArgumentLength(UidString));
  if (AcpiEx != nullptr) {
    AcpiEx->HID = ParseEisaIdText(HidText);
    AcpiEx->CID = ParseEisaIdText(CidText);
    AcpiEx->UID = NumberArgument32(UidText);
    UINT8* Strings = ExpandedAcpiStrings(AcpiEx);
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
  ACPI_EXTENDED_HID_DEVICE_PATH* AcpiExp = NewExpandedAcpiNode(ArgumentLength(UidString));
  if (AcpiExp != nullptr) {
    AcpiExp->HID = ParseEisaIdText(HidText);
    AcpiExp->CID = (CidText[0] == 0 || CidText[0] == u'0') ? 0 : ParseEisaIdText(CidText);
    UINT8* Strings = ExpandedAcpiStrings(AcpiExp);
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
  NodeString* const InNodeOrder[] = {&Strings->Hid, &Strings->Uid, &Strings->Cid};
  UINTN Offset = ExpandedAcpiFixedLength;
  for (NodeString* String : InNodeOrder) {
    if (!NodeNarrowText(View, Offset, &String->Text, &String->Length)) {
      return false;
    }
    Offset += String->Length + 1;
  }
  return true;
}

// PciRoot(0x%x) or PcieRoot(0x%x) with a UID that is not 0, otherwise with UIDSTR.
VOID AppendRootBridgeText(TextOutputBuffer* Buffer, const CHAR16* Name, UINT32 Uid,
                          const CHAR8* UidString) {
  if (Uid != 0) {
    AppendFormattedText(Buffer, u"%s(0x%x)", Name, Uid);
  } else {
    AppendFormattedText(Buffer, u"%s(%a)", Name, UidString);
  }
}

// The display form of a PCI or PCI Express root bridge, judged by the product numbers of HID
// and CID alone; false (nothing written) for any other device.
bool AppendRootBridgeDisplayText(TextOutputBuffer* Buffer,
                                 const ACPI_EXTENDED_HID_DEVICE_PATH* AcpiEx,
                                 const CHAR8* UidString) {
  const UINT16 HidProduct = EisaProductNumber(AcpiEx->HID.Get());
  const UINT16 CidProduct = EisaProductNumber(AcpiEx->CID.Get());
  const CHAR16* Name = nullptr;
  if (HidProduct == PciRootProduct ||
      (CidProduct == PciRootProduct && HidProduct != PcieRootProduct)) {
    Name = u"PciRoot";
  } else if (HidProduct == PcieRootProduct || CidProduct == PcieRootProduct) {
    Name = u"PcieRoot";
  } else {
    return false;
  }
  AppendRootBridgeText(Buffer, Name, AcpiEx->UID.Get(), UidString);
  return true;
}

// The display form: each identifier as its number, or as its string when the number is 0.
VOID AppendAcpiExDisplayText(TextOutputBuffer* Buffer, const ACPI_EXTENDED_HID_DEVICE_PATH* AcpiEx,
                             const ExpandedAcpiNodeStrings& Strings, const EisaIdText& Hid,
                             const EisaIdText& Cid) {
  if (AcpiEx->HID.Get() != 0) {
    AppendFormattedText(Buffer, u"AcpiEx(%s,", static_cast<const CHAR16*>(Hid.Text));
  } else {
    AppendFormattedText(Buffer, u"AcpiEx(%a,", Strings.Hid.Text);
  }
  if (AcpiEx->CID.Get() != 0) {
    AppendFormattedText(Buffer, u"%s,", static_cast<const CHAR16*>(Cid.Text));
  } else {
    AppendFormattedText(Buffer, u"%a,", Strings.Cid.Text);
  }
  if (AcpiEx->UID.Get() != 0) {
    AppendFormattedText(Buffer, u"0x%x)", AcpiEx->UID.Get());
  } else {
    AppendFormattedText(Buffer, u"%a)", Strings.Uid.Text);
  }
}

}  // namespace

VOID EFIAPI AcpiExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                         BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) AllowShortcuts;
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
  if (DisplayOnly && AppendRootBridgeDisplayText(Buffer, AcpiEx, Strings.Uid.Text)) {
    return;
  }
  const EisaIdText Hid = FormatEisaIdText(AcpiEx->HID.Get());
  const EisaIdText Cid = FormatEisaIdText(AcpiEx->CID.Get());
  const auto* HidText = static_cast<const CHAR16*>(Hid.Text);
  const auto* CidText = static_cast<const CHAR16*>(Cid.Text);
  if (Strings.Hid.Length == 0 && Strings.Cid.Length == 0 && Strings.Uid.Length != 0) {
    if (AcpiEx->CID.Get() == 0) {
      AppendFormattedText(Buffer, u"AcpiExp(%s,0,%a)", HidText, Strings.Uid.Text);
    } else {
      AppendFormattedText(Buffer, u"AcpiExp(%s,%s,%a)", HidText, CidText, Strings.Uid.Text);
    }
  } else if (DisplayOnly) {
    AppendAcpiExDisplayText(Buffer, AcpiEx, Strings, Hid, Cid);
  } else {
    AppendFormattedText(Buffer, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", HidText, CidText, AcpiEx->UID.Get(),
                        Strings.Hid.Text, Strings.Cid.Text, Strings.Uid.Text);
  }
}

// ---------------------------------------------------------------------------------------------
// ACPI address: AcpiAdr(adr,adr,...), one 32-bit entry per argument up to the first empty one

namespace {

struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 ADR;
  // Further entries follow, (Length - 8) / 4 of them.
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(ACPI_ADR_DEVICE_PATH, ADR) == 4);

constexpr UINTN AcpiAdrEntrySize = sizeof(ULittle32);

ULittle32* AcpiAdrEntry(EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Index) {
  return reinterpret_cast<ULittle32*>(reinterpret_cast<UINT8*>(Node) + DeviceNodeHeaderLength +
                                      Index * AcpiAdrEntrySize);
}

// The node grown by one entry (the old one copied and released), or null with the old node
// released too. A node that would outgrow the 16-bit Length gives null the same way.
EFI_DEVICE_PATH_PROTOCOL* GrowAcpiAdrNode(EFI_DEVICE_PATH_PROTOCOL* Node) {
  const UINTN Length = Node->Length.Get();
  if (Length + AcpiAdrEntrySize > 0xFFFF) {
    ReleasePool(Node);
    return nullptr;
  }
  auto* Grown = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      ReallocateSmramPool(Length, Length + AcpiAdrEntrySize, Node));
  if (Grown == nullptr) {
    ReleasePool(Node);
    return nullptr;
  }
  Grown->Length = static_cast<UINT16>(Length + AcpiAdrEntrySize);
  return Grown;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AcpiAdrFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  EFI_DEVICE_PATH_PROTOCOL* Node =
      AsDeviceNode(NewNodeLayout<ACPI_ADR_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_ADR_DP));
  for (UINTN Index = 0; Node != nullptr; ++Index) {
    const CHAR16* AdrText = TakeNextArgument(&Cursor);
    if (AdrText[0] == 0) {
      break;
    }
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
                          BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  // A node too short for its first entry is malformed and prints in the generic form.
  const auto* AcpiAdr = NodeLayoutOrGenericText<ACPI_ADR_DEVICE_PATH>(Buffer, Node);
  if (AcpiAdr == nullptr) {
    return;
  }
  const DeviceNodeView View = ViewDeviceNode(Node);
  AppendFormattedText(Buffer, u"AcpiAdr(0x%x", AcpiAdr->ADR.Get());
  for (UINTN Offset = sizeof(ACPI_ADR_DEVICE_PATH); NodeHoldsBytes(View, Offset, AcpiAdrEntrySize);
       Offset += AcpiAdrEntrySize) {
    const auto* Entry = reinterpret_cast<const ULittle32*>(View.Bytes + Offset);
    AppendFormattedText(Buffer, u",0x%x", Entry->Get());
  }
  AppendFormattedText(Buffer, u")");
}

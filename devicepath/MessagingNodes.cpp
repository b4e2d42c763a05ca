#include "devicepath/MessagingNodes.h"

#include "base/AddressParsing.h"
#include "base/Memory.h"
#include "base/NumberParsing.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "devicepath/NodeDescription.h"
#include "devicepath/NodeText.h"
#include "driver/SmmPool.h"

namespace {

// An empty argument marks a field unspecified with AllOnes; any other text is a number.
UINT64 NumberOrAllOnes(const CHAR16* Argument, UINT64 AllOnes) {
  // The result stays 64 bits wide and callers narrow it with a cast, so a number too large for the
  // field keeps only its low bits: 0x12345 stored in a 16-bit field becomes 0x2345.
  return *Argument == 0 ? AllOnes : ParseNumberArgument(Argument);
}

// Keyword 0 or 1 for the two texts, any other text a number.
UINT8 NextBinaryKeyword(CHAR16** Cursor, const CHAR8* Keyword0, const CHAR8* Keyword1) {
  const CHAR16* Argument = TakeNextArgument(Cursor);
  if (ArgumentIsKeyword(Argument, Keyword0)) {
    return 0;
  }
  if (ArgumentIsKeyword(Argument, Keyword1)) {
    return 1;
  }
  return NumberArgument8(Argument);
}

}  // namespace

// ATAPI: "Ata(PrimarySecondary,SlaveMaster,Lun)".

struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  ULittle16 Lun;
};
// The size and offset checks pin the layout to the bytes of the stored node. They stop a changed
// field type or order from silently shifting the fields that follow.
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(ATAPI_DEVICE_PATH, PrimarySecondary) == 4);
static_assert(__builtin_offsetof(ATAPI_DEVICE_PATH, SlaveMaster) == 5);
static_assert(__builtin_offsetof(ATAPI_DEVICE_PATH, Lun) == 6);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AtapiFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Atapi = NewNodeLayout<ATAPI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP);
  if (Atapi != nullptr) {
    Atapi->PrimarySecondary = NextBinaryKeyword(&Cursor, "Primary", "Secondary");
    Atapi->SlaveMaster = NextBinaryKeyword(&Cursor, "Master", "Slave");
    Atapi->Lun = NextNumberArgument16(&Cursor);
  }
  return AsDeviceNode(Atapi);
}

VOID EFIAPI AtapiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  // "Ata(", "Secondary,", "Master,", a 16-bit number, ")".
  constexpr UINTN MostCharacters = 4 + 10 + 7 + 6 + 1;
  // Not the exact form: the text shows only 0 and 1 of the channel and drive bytes anyway.
  const auto* Atapi = NodeLayoutOrGenericText<ATAPI_DEVICE_PATH>(Buffer, Node);
  if (Atapi == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(Out, "Ata(");
  if (!DisplayOnly) {
    Out =
        Atapi->PrimarySecondary == 1 ? PutLiteral(Out, "Secondary,") : PutLiteral(Out, "Primary,");
    Out = Atapi->SlaveMaster == 1 ? PutLiteral(Out, "Slave,") : PutLiteral(Out, "Master,");
  }
  CommitNodeText(Buffer, PutLiteral(PutPrefixedHex(Out, Atapi->Lun.Get()), ")"));
}

// SCSI: "Scsi(Pun,Lun)".

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle16 Pun;
  ULittle16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(SCSI_DEVICE_PATH, Pun) == 4);
static_assert(__builtin_offsetof(SCSI_DEVICE_PATH, Lun) == 6);

namespace {

constexpr NodeDescription ScsiText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), "Scsi",
                 DescribeField(__builtin_offsetof(SCSI_DEVICE_PATH, Pun), 2),
                 DescribeField(__builtin_offsetof(SCSI_DEVICE_PATH, Lun), 2));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ScsiFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &ScsiText);
}

VOID EFIAPI ScsiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &ScsiText);
}

// Fibre Channel: "Fibre(Wwn,Lun)", both little-endian 64-bit numbers.

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Has no argument in the text, so parsing sets it to 0 and printing leaves it out.
  ULittle32 Reserved;
  ULittle64 Wwn;
  ULittle64 Lun;
};
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Wwn) == 8);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Lun) == 16);

namespace {

constexpr NodeDescription FibreText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH),
                 "Fibre", DescribeField(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Wwn), 8),
                 DescribeField(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Lun), 8));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FibreFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &FibreText);
}

VOID EFIAPI FibreToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &FibreText);
}

// Fibre Channel Ex: "FibreEx(Wwn,Lun)", both stored most significant byte first.

struct FIBRECHANNELEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Reserved;
  // Big-endian, while the reserved word before it is little-endian. This field type is the only
  // thing that makes the shared parser store the bytes in the other order.
  UBig64 Wwn;
  UBig64 Lun;
};
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Wwn) == 8);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun) == 16);

namespace {

constexpr NodeDescription FibreExText = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), "FibreEx",
    DescribeField(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Wwn), 8,
                  NodeFieldForm::BigEndianHex16),
    DescribeField(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun), 8,
                  NodeFieldForm::BigEndianHex16));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FibreExFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &FibreExText);
}

VOID EFIAPI FibreExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                          BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &FibreExText);
}

// 1394: "I1394(Guid)", the identifier hexadecimal with or without a prefix.

struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Reserved;
  ULittle64 Guid;
};
static_assert(sizeof(F1394_DEVICE_PATH) == 16);
static_assert(__builtin_offsetof(F1394_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(F1394_DEVICE_PATH, Guid) == 8);

namespace {

constexpr NodeDescription I1394Text = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), "I1394",
    DescribeField(__builtin_offsetof(F1394_DEVICE_PATH, Guid), 8, NodeFieldForm::PlainHex16));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI I1394FromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &I1394Text);
}

VOID EFIAPI I1394ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &I1394Text);
}

// USB: "USB(ParentPortNumber,InterfaceNumber)".

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
// Two single bytes after the four-byte header: the fields have no byte order, so plain UINT8
// members are enough.
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(USB_DEVICE_PATH, ParentPortNumber) == 4);
static_assert(__builtin_offsetof(USB_DEVICE_PATH, InterfaceNumber) == 5);

namespace {

constexpr NodeDescription UsbText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), "USB",
                 DescribeField(__builtin_offsetof(USB_DEVICE_PATH, ParentPortNumber), 1),
                 DescribeField(__builtin_offsetof(USB_DEVICE_PATH, InterfaceNumber), 1));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &UsbText);
}

VOID EFIAPI UsbToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &UsbText);
}

// I2O: "I2O(Tid)".

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Tid;
};
static_assert(sizeof(I2O_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(I2O_DEVICE_PATH, Tid) == 4);

namespace {

constexpr NodeDescription I2oText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), "I2O",
                 DescribeField(__builtin_offsetof(I2O_DEVICE_PATH, Tid), 4));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI I2oFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &I2oText);
}

VOID EFIAPI I2oToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &I2oText);
}

// InfiniBand: "Infiniband(ResourceFlags,PortGid,ServiceId,TargetPortId,DeviceId)".

struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 ResourceFlags;
  GuidField PortGid;
  ULittle64 ServiceId;
  ULittle64 TargetPortId;
  ULittle64 DeviceId;
};
// The identifier takes 16 bytes from offset 8, which puts the three 64-bit numbers at 24, 32 and
// 40.
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ResourceFlags) == 4);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, PortGid) == 8);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ServiceId) == 24);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, TargetPortId) == 32);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, DeviceId) == 40);

namespace {

constexpr NodeDescription InfinibandText = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), "Infiniband",
    DescribeField(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ResourceFlags), 4),
    DescribeField(__builtin_offsetof(INFINIBAND_DEVICE_PATH, PortGid), 16, NodeFieldForm::Guid),
    DescribeField(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ServiceId), 8),
    DescribeField(__builtin_offsetof(INFINIBAND_DEVICE_PATH, TargetPortId), 8),
    DescribeField(__builtin_offsetof(INFINIBAND_DEVICE_PATH, DeviceId), 8));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI InfinibandFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &InfinibandText);
}

VOID EFIAPI InfinibandToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                             BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &InfinibandText);
}

// USB Class: "UsbClass(VendorId,ProductId,DeviceClass,DeviceSubClass,DeviceProtocol)" and
// fifteen keywords that fix the class (and, for class 0xFE, the subclass).

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle16 VendorId;
  ULittle16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
// Eleven bytes are possible only while the members need no alignment; a native UINT16 for VendorId
// would round the size up to 12.
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, VendorId) == 4);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, ProductId) == 6);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceClass) == 8);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceSubClass) == 9);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol) == 10);

namespace {

struct UsbClassKeyword {
  CHAR8 Keyword[24];  // kept in the row, so no pointer
  UsbClassTemplate Template;
};

// Index of each keyword's row in UsbClassKeywords.
enum UsbClassKeywordIndex : UINTN {
  // The enumerators must keep the order of the table's rows, since they are used as plain indexes:
  // UsbHubRow is 6 and must select the row with class 0x09. A row added in one place only makes
  // later keywords build nodes of another class.
  UsbAudioRow,
  UsbCdcControlRow,
  UsbHidRow,
  UsbImageRow,
  UsbPrinterRow,
  UsbMassStorageRow,
  UsbHubRow,
  UsbCdcDataRow,
  UsbSmartCardRow,
  UsbVideoRow,
  UsbDiagnosticRow,
  UsbWirelessRow,
  UsbDeviceFirmwareUpdateRow,
  UsbIrdaBridgeRow,
  UsbTestAndMeasurementRow,
  // Not a row but the number of rows, which sizes the table, so it must stay last. With a row
  // missing from the table, the final entry would be zero-filled and have a null Keyword.
  UsbClassKeywordRows
};

// The classes with keywords of their own, for parsing and printing alike. A row that takes
// the subclass from the text names every subclass of its class.
constexpr UsbClassKeyword UsbClassKeywords[UsbClassKeywordRows] = {
    {"UsbAudio", {0, 0x01, 1, 0}},
    {"UsbCDCControl", {0, 0x02, 1, 0}},
    {"UsbHID", {0, 0x03, 1, 0}},
    {"UsbImage", {0, 0x06, 1, 0}},
    {"UsbPrinter", {0, 0x07, 1, 0}},
    {"UsbMassStorage", {0, 0x08, 1, 0}},
    {"UsbHub", {0, 0x09, 1, 0}},
    {"UsbCDCData", {0, 0x0A, 1, 0}},
    {"UsbSmartCard", {0, 0x0B, 1, 0}},
    {"UsbVideo", {0, 0x0E, 1, 0}},
    {"UsbDiagnostic", {0, 0xDC, 1, 0}},
    {"UsbWireless", {0, 0xE0, 1, 0}},
    {"UsbDeviceFirmwareUpdate", {0, 0xFE, 0, 0x01}},
    {"UsbIrdaBridge", {0, 0xFE, 0, 0x02}},
    {"UsbTestAndMeasurement", {0, 0xFE, 0, 0x03}},
};

// Takes both class and subclass from the text, so the two fixed codes of 0 are not used.
constexpr UsbClassTemplate AnyUsbClass = {1, 0, 1, 0};

// The class or subclass a template fixes, or the next argument (empty: unspecified).
UINT8 UsbClassCode(CHAR16** Cursor, UINT8 FromText, UINT8 Fixed) {
  // A fixed code consumes no argument. The text of such a keyword leaves the value out, and taking
  // one here would swallow the argument that follows.
  if (FromText == 0) {
    return Fixed;
  }
  // An empty argument gives 0xFF; the cast keeps the low eight bits of a larger number.
  return static_cast<UINT8>(NumberOrAllOnes(TakeNextArgument(Cursor), 0xFF));
}

EFI_DEVICE_PATH_PROTOCOL* UsbClassKeywordNode(CHAR16* TextDeviceNode, UsbClassKeywordIndex Row) {
  // Row must be a real row; UsbClassKeywordRows would index one past the end of the table.
  return BuildUsbClassNode(TextDeviceNode, UsbClassKeywords[Row].Template);
}

// The row whose keyword names the node's class (and subclass), or null.
const UsbClassKeyword* UsbClassKeywordOf(const USB_CLASS_DEVICE_PATH* UsbClass) {
  // At most one row can match: the class codes differ except for the three rows of class 0xFE, and
  // those differ in their subclass.
  for (const UsbClassKeyword& Row : UsbClassKeywords) {
    const UsbClassTemplate& Template = Row.Template;
    // For a row that reads the subclass from the text the class alone decides. Otherwise both must
    // agree: class 0xFE with subclass 0x02 gives "UsbIrdaBridge", while 0xFE with subclass 0x05
    // matches no row and gets null.
    if (Template.FixedClass == UsbClass->DeviceClass &&
        (Template.SubClassFromText != 0 || Template.FixedSubClass == UsbClass->DeviceSubClass)) {
      return &Row;
    }
  }
  return nullptr;
}

}  // namespace

// Builds the node for the general form and for the keywords alike; Template decides which codes
// are fixed and which use up an argument. "UsbHub(0x1,0x2,0x3,0x4)" gives class 0x09, subclass 3
// and protocol 4, while "UsbIrdaBridge(0x1,0x2,0x3)" gives class 0xFE, subclass 0x02 and protocol
// 3.
EFI_DEVICE_PATH_PROTOCOL* BuildUsbClassNode(CHAR16* TextDeviceNode, UsbClassTemplate Template) {
  auto* UsbClass = NewNodeLayout<USB_CLASS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  if (UsbClass == nullptr) {
    return nullptr;
  }
  CHAR16* Cursor = TextDeviceNode;
  // The vendor and product texts lead the argument list, so they are taken before the class codes
  // even though they are converted last.
  const CHAR16* VendorIdText = TakeNextArgument(&Cursor);
  const CHAR16* ProductIdText = TakeNextArgument(&Cursor);
  UsbClass->DeviceClass = UsbClassCode(&Cursor, Template.ClassFromText, Template.FixedClass);
  UsbClass->DeviceSubClass =
      UsbClassCode(&Cursor, Template.SubClassFromText, Template.FixedSubClass);
  // The 1 makes this code come from the text under all templates; no keyword fixes the protocol.
  UsbClass->DeviceProtocol = UsbClassCode(&Cursor, 1, 0);
  // An argument left empty becomes 0xFFFF, the mark for an unspecified vendor or product.
  UsbClass->VendorId = static_cast<UINT16>(NumberOrAllOnes(VendorIdText, 0xFFFF));
  UsbClass->ProductId = static_cast<UINT16>(NumberOrAllOnes(ProductIdText, 0xFFFF));
  return AsDeviceNode(UsbClass);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbClassFromText(CHAR16* TextDeviceNode) {
  // The text carries all five values: vendor, product, class, subclass and protocol.
  return BuildUsbClassNode(TextDeviceNode, AnyUsbClass);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbAudioFromText(CHAR16* TextDeviceNode) {
  // Class 0x01 comes from the table row, so the text carries four values: vendor, product,
  // subclass and protocol. The keywords below up to UsbWireless work the same way with their own
  // class.
  return UsbClassKeywordNode(TextDeviceNode, UsbAudioRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbCdcControlFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbCdcControlRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbHidFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbHidRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbImageFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbImageRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbPrinterFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbPrinterRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbMassStorageFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbMassStorageRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbHubFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbHubRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbCdcDataFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbCdcDataRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbSmartCardFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbSmartCardRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbVideoFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbVideoRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbDiagnosticFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbDiagnosticRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbWirelessFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbWirelessRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbDeviceFirmwareUpdateFromText(CHAR16* TextDeviceNode) {
  // This keyword and the two after it share class 0xFE and fix the subclass as well, leaving only
  // vendor, product and protocol in the text.
  return UsbClassKeywordNode(TextDeviceNode, UsbDeviceFirmwareUpdateRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbIrdaBridgeFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbIrdaBridgeRow);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbTestAndMeasurementFromText(CHAR16* TextDeviceNode) {
  return UsbClassKeywordNode(TextDeviceNode, UsbTestAndMeasurementRow);
}

// Under the keyword of the node's class when it has one (the class, and for class 0xFE the
// subclass, implied by it), otherwise "UsbClass" with all five values.
VOID EFIAPI UsbClassToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                           BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  // "UsbDeviceFirmwareUpdate(", two 16-bit and three 8-bit numbers, four commas, ")".
  constexpr UINTN MostCharacters = 24 + 2 * 6 + 3 * 4 + 4 + 1;
  const auto* UsbClass = ExactNodeLayoutOrGenericText<USB_CLASS_DEVICE_PATH>(Buffer, Node);
  if (UsbClass == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  const UsbClassKeyword* Row = UsbClassKeywordOf(UsbClass);
  Out = Row != nullptr ? PutNarrowText(Out, Row->Keyword) : PutLiteral(Out, "UsbClass");
  Out = PutPrefixedHex(PutLiteral(Out, "("), UsbClass->VendorId.Get());
  Out = PutPrefixedHex(PutLiteral(Out, ","), UsbClass->ProductId.Get());
  if (Row == nullptr) {
    Out = PutPrefixedHex(PutLiteral(Out, ","), UsbClass->DeviceClass);
  }
  if (Row == nullptr || Row->Template.SubClassFromText != 0) {
    Out = PutPrefixedHex(PutLiteral(Out, ","), UsbClass->DeviceSubClass);
  }
  Out = PutPrefixedHex(PutLiteral(Out, ","), UsbClass->DeviceProtocol);
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// USB WWID: "UsbWwid(VendorId,ProductId,InterfaceNumber,SerialNumber)", the serial number
// optionally between double quotes; the node keeps its characters without a terminator.

struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The node stores the interface first, while the text puts it third, after vendor and product.
  ULittle16 InterfaceNumber;
  ULittle16 VendorId;
  ULittle16 ProductId;
  // Then SerialNumber: (Length - 10) / 2 UTF-16 characters, unaligned, no terminator.
};
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);
static_assert(__builtin_offsetof(USB_WWID_DEVICE_PATH, InterfaceNumber) == 4);
static_assert(__builtin_offsetof(USB_WWID_DEVICE_PATH, VendorId) == 6);
static_assert(__builtin_offsetof(USB_WWID_DEVICE_PATH, ProductId) == 8);

namespace {

// The most serial-number characters a 16-bit Length holds.
constexpr UINTN LongestUsbSerialNumber = (0xFFFF - sizeof(USB_WWID_DEVICE_PATH)) / 2;

ULittle16* UsbSerialNumber(USB_WWID_DEVICE_PATH* UsbWwid) {
  // The characters start right behind the ten fixed bytes. They are accessed as ULittle16 because
  // the node, and with it this address, may be unaligned.
  return reinterpret_cast<ULittle16*>(UsbWwid + 1);
}

const ULittle16* UsbSerialNumber(const USB_WWID_DEVICE_PATH* UsbWwid) {
  return reinterpret_cast<const ULittle16*>(UsbWwid + 1);
}

// Drops a pair of enclosing double quotes: the serial number starts after the first and the
// last is overwritten with a terminator. A quote at one end only stays.
const CHAR16* UnquotedSerialNumber(CHAR16* SerialNumber, UINTN* Length) {
  // The length test keeps a lone quote from counting as both the opening and the closing one. The
  // text "" between quotes has length 2 and becomes an empty serial number.
  if (*Length >= 2 && SerialNumber[0] == u'"' && SerialNumber[*Length - 1] == u'"') {
    // Must be written before Length shrinks, because the index still has to find the closing
    // quote. For "AB" in quotes, Length 4 puts the terminator at index 3, then becomes 2.
    SerialNumber[*Length - 1] = 0;
    *Length -= 2;
    return SerialNumber + 1;
  }
  return SerialNumber;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbWwidFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  // All four arguments are taken before the node is created, because the length of the serial
  // number determines the node's size.
  const CHAR16* VendorIdText = TakeNextArgument(&Cursor);
  const CHAR16* ProductIdText = TakeNextArgument(&Cursor);
  const CHAR16* InterfaceNumberText = TakeNextArgument(&Cursor);
  CHAR16* SerialNumberText = TakeNextArgument(&Cursor);
  // Two quotes more than the longest serial number is as far as the text needs measuring.
  UINTN Length = BoundedWideTextLength(SerialNumberText, LongestUsbSerialNumber + 3);
  // Has to come before the limit check, since Length still counts the quotes here. A measured
  // length of 32765, the bound above, is refused either way: it stays 32765 without quotes and
  // becomes 32763 with them, and the limit is 32762.
  const CHAR16* SerialNumber = UnquotedSerialNumber(SerialNumberText, &Length);
  // A serial number too long for the 16-bit Length gives no node, not one whose Length wrapped.
  if (Length > LongestUsbSerialNumber) {
    // The limit is (65535 - 10) / 2 = 32762 characters. One more would need 10 + 2 * 32763 = 65536
    // bytes, which a 16-bit Length would store as 0.
    return nullptr;
  }
  // The size passed is that of the whole node, header included: a serial number of three
  // characters makes 10 + 6 = 16 bytes.
  auto* UsbWwid = NewNodeLayout<USB_WWID_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                                                      sizeof(USB_WWID_DEVICE_PATH) + 2 * Length);
  if (UsbWwid == nullptr) {
    return nullptr;
  }
  UsbWwid->VendorId = NumberArgument16(VendorIdText);
  UsbWwid->ProductId = NumberArgument16(ProductIdText);
  UsbWwid->InterfaceNumber = NumberArgument16(InterfaceNumberText);
  ULittle16* Stored = UsbSerialNumber(UsbWwid);
  // Stores exactly Length characters and no terminator; the node's Length alone tells where the
  // serial number ends. An empty one leaves just the ten fixed bytes.
  for (UINTN Index = 0; Index < Length; ++Index) {
    Stored[Index] = SerialNumber[Index];
  }
  return AsDeviceNode(UsbWwid);
}

// The serial number as the node holds it, up to its first zero.
VOID EFIAPI UsbWwidToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                          BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* UsbWwid = NodeLayoutOrGenericText<USB_WWID_DEVICE_PATH>(Buffer, Node);
  if (UsbWwid == nullptr) {
    return;
  }
  const UINTN Length = (Node->Length.Get() - sizeof(USB_WWID_DEVICE_PATH)) / 2;
  // "UsbWwid(", three 16-bit numbers and their commas, the serial number in quotes, ")".
  CHAR16* Out = ReserveNodeText(Buffer, 8 + 3 * 7 + Length + 2 + 1);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(PutPrefixedHex(PutLiteral(Out, "UsbWwid("), UsbWwid->VendorId.Get()), ",");
  Out = PutLiteral(PutPrefixedHex(Out, UsbWwid->ProductId.Get()), ",");
  Out = PutLiteral(PutPrefixedHex(Out, UsbWwid->InterfaceNumber.Get()), ",\"");
  const ULittle16* SerialNumber = UsbSerialNumber(UsbWwid);
  for (UINTN Index = 0; Index < Length && SerialNumber[Index].Get() != 0; ++Index) {
    *Out++ = SerialNumber[Index].Get();
  }
  CommitNodeText(Buffer, PutLiteral(Out, "\")"));
}

// Device Logical Unit: "Unit(Lun)".

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};
// A single payload byte makes this node five bytes long, so a node following it in a path starts
// at an odd distance from it.
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5);
static_assert(__builtin_offsetof(DEVICE_LOGICAL_UNIT_DEVICE_PATH, Lun) == 4);

namespace {

constexpr NodeDescription LogicalUnitText = DescribeNode(
    MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH),
    "Unit", DescribeField(__builtin_offsetof(DEVICE_LOGICAL_UNIT_DEVICE_PATH, Lun), 1));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI LogicalUnitFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &LogicalUnitText);
}

VOID EFIAPI LogicalUnitToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &LogicalUnitText);
}

// SATA: "Sata(HbaPortNumber,PortMultiplierPortNumber,Lun)"; no multiplier port is 0xFFFF.

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle16 HbaPortNumber;
  ULittle16 PortMultiplierPortNumber;
  ULittle16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, HbaPortNumber) == 4);
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6);
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, Lun) == 8);

namespace {

constexpr NodeDescription SataText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), "Sata",
                 DescribeField(__builtin_offsetof(SATA_DEVICE_PATH, HbaPortNumber), 2),
                 DescribeField(__builtin_offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber), 2,
                               NodeFieldForm::HexOrAllOnes),
                 DescribeField(__builtin_offsetof(SATA_DEVICE_PATH, Lun), 2));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SataFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &SataText);
}

VOID EFIAPI SataToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &SataText);
}

// NVMe namespace: "NVMe(NamespaceId,Eui64)", the identifier as eight hexadecimal groups,
// most significant (offset 15) first.

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 NamespaceId;
  // Held as a 64-bit field but read and written byte by byte, since the text lists the bytes one
  // at a time.
  ULittle64 Eui64;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(__builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId) == 4);
static_assert(__builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, Eui64) == 8);

namespace {

// One group of text for each byte of the identifier, so eight.
constexpr UINTN Eui64Groups = sizeof(ULittle64);

// The next "-"-separated group (its "-" overwritten with a terminator), empty at the end.
CHAR16* TakeNextEui64Group(CHAR16** Cursor) {
  CHAR16* Start = *Cursor;
  CHAR16* Scan = Start;
  // Stops at the terminator as well as at "-", so the last group needs no separator after it.
  while (*Scan != 0 && *Scan != u'-') {
    ++Scan;
  }
  // Only a separator is stepped over. At the terminator the cursor stays put, so further calls
  // return empty text and do not run past the end: "01-02" yields "01", "02" and then empty
  // groups.
  if (*Scan == u'-') {
    *Scan++ = 0;
  }
  *Cursor = Scan;
  return Start;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI NvmeNamespaceFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Nvme =
      NewNodeLayout<NVME_NAMESPACE_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
  if (Nvme == nullptr) {
    return nullptr;
  }
  Nvme->NamespaceId = NextNumberArgument32(&Cursor);
  // The whole identifier is one argument, since its groups are separated by "-". It gets a cursor
  // of its own to be split further.
  CHAR16* GroupCursor = TakeNextArgument(&Cursor);
  // Runs eight times however many groups the text has. Groups after the eighth are not read.
  for (UINTN Group = 0; Group < Eui64Groups; ++Group) {
    // A group the hexadecimal reader refuses (over its length bound) stores 0.
    const UINTN Value = HexTextToValue(TakeNextEui64Group(&GroupCursor));
    // The first group is the most significant byte and goes to the highest index: in
    // 11-22-33-44-55-66-77-88, 0x11 lands in Bytes[7] and 0x88 in Bytes[0]. The cast keeps only
    // the low eight bits of a longer group.
    Nvme->Eui64.Bytes[Eui64Groups - 1 - Group] = static_cast<UINT8>(Value);
  }
  return AsDeviceNode(Nvme);
}

VOID EFIAPI NvmeNamespaceToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  // "NVMe(0x", 8 digits, ",", eight groups of two digits and seven "-", ")".
  constexpr UINTN MostCharacters = 7 + 8 + 1 + 8 * 2 + 7 + 1;
  const auto* Nvme = ExactNodeLayoutOrGenericText<NVME_NAMESPACE_DEVICE_PATH>(Buffer, Node);
  if (Nvme == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  Out = PutLiteral(PutPrefixedHex(PutLiteral(Out, "NVMe("), Nvme->NamespaceId.Get()), ",");
  for (UINTN Group = 0; Group < Eui64Groups; ++Group) {
    if (Group != 0) {
      *Out++ = u'-';
    }
    Out = PutHexBytes(Out, &Nvme->Eui64.Bytes[Eui64Groups - 1 - Group], 1);
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// UFS: "UFS(Pun,Lun)".

struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Pun;
  UINT8 Lun;
};
static_assert(sizeof(UFS_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(UFS_DEVICE_PATH, Pun) == 4);
static_assert(__builtin_offsetof(UFS_DEVICE_PATH, Lun) == 5);

namespace {

constexpr NodeDescription UfsText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), "UFS",
                 DescribeField(__builtin_offsetof(UFS_DEVICE_PATH, Pun), 1),
                 DescribeField(__builtin_offsetof(UFS_DEVICE_PATH, Lun), 1));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UfsFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &UfsText);
}

VOID EFIAPI UfsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &UfsText);
}

// SD and eMMC: "SD(SlotNumber)" and "eMMC(SlotNumber)", one layout for both.

struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
static_assert(sizeof(SD_DEVICE_PATH) == 5);
static_assert(__builtin_offsetof(SD_DEVICE_PATH, SlotNumber) == 4);

using EMMC_DEVICE_PATH = SD_DEVICE_PATH;

namespace {

constexpr NodeDescription SdText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), "SD",
                 DescribeField(__builtin_offsetof(SD_DEVICE_PATH, SlotNumber), 1));
constexpr NodeDescription EmmcText =
    DescribeNode(MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof(EMMC_DEVICE_PATH), "eMMC",
                 DescribeField(__builtin_offsetof(EMMC_DEVICE_PATH, SlotNumber), 1));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SdFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &SdText);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI EmmcFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &EmmcText);
}

VOID EFIAPI SdToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                     BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &SdText);
}

VOID EFIAPI EmmcToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &EmmcText);
}

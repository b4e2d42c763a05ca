#include "devicepath/MessagingNodes.h"

#include "base/AddressParsing.h"
#include "base/Memory.h"
#include "base/NumberParsing.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "driver/SmmPool.h"

namespace {

// An empty argument marks a field unspecified with AllOnes; any other text is a number.
UINT64 NumberOrAllOnes(const CHAR16* Argument, UINT64 AllOnes) {
  return *Argument == 0 ? AllOnes : ParseNumberArgument(Argument);
}

// Keyword 0 or 1 for the two texts, any other text a number.
UINT8 NextBinaryKeyword(CHAR16** Cursor, const CHAR16* Keyword0, const CHAR16* Keyword1) {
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
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(ATAPI_DEVICE_PATH, PrimarySecondary) == 4);
static_assert(__builtin_offsetof(ATAPI_DEVICE_PATH, SlaveMaster) == 5);
static_assert(__builtin_offsetof(ATAPI_DEVICE_PATH, Lun) == 6);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AtapiFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Atapi = NewNodeLayout<ATAPI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP);
  if (Atapi != nullptr) {
    Atapi->PrimarySecondary = NextBinaryKeyword(&Cursor, u"Primary", u"Secondary");
    Atapi->SlaveMaster = NextBinaryKeyword(&Cursor, u"Master", u"Slave");
    Atapi->Lun = NextNumberArgument16(&Cursor);
  }
  return AsDeviceNode(Atapi);
}

VOID EFIAPI AtapiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) AllowShortcuts;
  // Not the exact form: the text shows only 0 and 1 of the channel and drive bytes anyway.
  const auto* Atapi = NodeLayoutOrGenericText<ATAPI_DEVICE_PATH>(Buffer, Node);
  if (Atapi == nullptr) {
    return;
  }
  if (DisplayOnly) {
    AppendFormattedText(Buffer, u"Ata(0x%x)", Atapi->Lun.Get());
    return;
  }
  const CHAR16* Channel = Atapi->PrimarySecondary == 1 ? u"Secondary" : u"Primary";
  const CHAR16* Drive = Atapi->SlaveMaster == 1 ? u"Slave" : u"Master";
  AppendFormattedText(Buffer, u"Ata(%s,%s,0x%x)", Channel, Drive, Atapi->Lun.Get());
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

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ScsiFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Scsi = NewNodeLayout<SCSI_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SCSI_DP);
  if (Scsi != nullptr) {
    Scsi->Pun = NextNumberArgument16(&Cursor);
    Scsi->Lun = NextNumberArgument16(&Cursor);
  }
  return AsDeviceNode(Scsi);
}

VOID EFIAPI ScsiToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Scsi = ExactNodeLayoutOrGenericText<SCSI_DEVICE_PATH>(Buffer, Node);
  if (Scsi != nullptr) {
    AppendFormattedText(Buffer, u"Scsi(0x%x,0x%x)", Scsi->Pun.Get(), Scsi->Lun.Get());
  }
}

// Fibre Channel: "Fibre(Wwn,Lun)", both little-endian 64-bit numbers.

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Reserved;
  ULittle64 Wwn;
  ULittle64 Lun;
};
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Wwn) == 8);
static_assert(__builtin_offsetof(FIBRECHANNEL_DEVICE_PATH, Lun) == 16);

namespace {

// Both Fibre Channel forms read (Wwn, Lun) as 64-bit numbers; their layouts decide the byte
// order.
template <typename Layout>
EFI_DEVICE_PATH_PROTOCOL* FibreChannelNodeFromText(UINT8 SubType, CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Fibre = NewNodeLayout<Layout>(MESSAGING_DEVICE_PATH, SubType);
  if (Fibre != nullptr) {
    Fibre->Reserved = 0;
    Fibre->Wwn = NextNumberArgument64(&Cursor);
    Fibre->Lun = NextNumberArgument64(&Cursor);
  }
  return AsDeviceNode(Fibre);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FibreFromText(CHAR16* TextDeviceNode) {
  return FibreChannelNodeFromText<FIBRECHANNEL_DEVICE_PATH>(MSG_FIBRECHANNEL_DP, TextDeviceNode);
}

VOID EFIAPI FibreToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  // Not the exact form: the text does not show the reserved word anyway.
  const auto* Fibre = NodeLayoutOrGenericText<FIBRECHANNEL_DEVICE_PATH>(Buffer, Node);
  if (Fibre != nullptr) {
    AppendFormattedText(Buffer, u"Fibre(0x%lx,0x%lx)", Fibre->Wwn.Get(), Fibre->Lun.Get());
  }
}

// Fibre Channel Ex: "FibreEx(Wwn,Lun)", both stored most significant byte first.

struct FIBRECHANNELEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Reserved;
  UBig64 Wwn;
  UBig64 Lun;
};
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Wwn) == 8);
static_assert(__builtin_offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun) == 16);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FibreExFromText(CHAR16* TextDeviceNode) {
  return FibreChannelNodeFromText<FIBRECHANNELEX_DEVICE_PATH>(MSG_FIBRECHANNELEX_DP,
                                                              TextDeviceNode);
}

// Eight bytes from the lowest offset up, two digits each: a big-endian value in 16 digits.
VOID EFIAPI FibreExToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                          BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  // Not the exact form: the text does not show the reserved word anyway.
  const auto* FibreEx = NodeLayoutOrGenericText<FIBRECHANNELEX_DEVICE_PATH>(Buffer, Node);
  if (FibreEx != nullptr) {
    AppendFormattedText(Buffer, u"FibreEx(0x%016lx,0x%016lx)", FibreEx->Wwn.Get(),
                        FibreEx->Lun.Get());
  }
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

EFI_DEVICE_PATH_PROTOCOL* EFIAPI I1394FromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* F1394 = NewNodeLayout<F1394_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_1394_DP);
  if (F1394 != nullptr) {
    F1394->Reserved = 0;
    F1394->Guid = HexTextToValue(TakeNextArgument(&Cursor));
  }
  return AsDeviceNode(F1394);
}

VOID EFIAPI I1394ToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  // Not the exact form: the text does not show the reserved word anyway.
  const auto* F1394 = NodeLayoutOrGenericText<F1394_DEVICE_PATH>(Buffer, Node);
  if (F1394 != nullptr) {
    AppendFormattedText(Buffer, u"I1394(%016lx)", F1394->Guid.Get());
  }
}

// USB: "USB(ParentPortNumber,InterfaceNumber)".

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(__builtin_offsetof(USB_DEVICE_PATH, ParentPortNumber) == 4);
static_assert(__builtin_offsetof(USB_DEVICE_PATH, InterfaceNumber) == 5);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Usb = NewNodeLayout<USB_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_DP);
  if (Usb != nullptr) {
    Usb->ParentPortNumber = NextNumberArgument8(&Cursor);
    Usb->InterfaceNumber = NextNumberArgument8(&Cursor);
  }
  return AsDeviceNode(Usb);
}

VOID EFIAPI UsbToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Usb = ExactNodeLayoutOrGenericText<USB_DEVICE_PATH>(Buffer, Node);
  if (Usb != nullptr) {
    AppendFormattedText(Buffer, u"USB(0x%x,0x%x)", Usb->ParentPortNumber, Usb->InterfaceNumber);
  }
}

// I2O: "I2O(Tid)".

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Tid;
};
static_assert(sizeof(I2O_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(I2O_DEVICE_PATH, Tid) == 4);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI I2oFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* I2o = NewNodeLayout<I2O_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_I2O_DP);
  if (I2o != nullptr) {
    I2o->Tid = NextNumberArgument32(&Cursor);
  }
  return AsDeviceNode(I2o);
}

VOID EFIAPI I2oToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* I2o = ExactNodeLayoutOrGenericText<I2O_DEVICE_PATH>(Buffer, Node);
  if (I2o != nullptr) {
    AppendFormattedText(Buffer, u"I2O(0x%x)", I2o->Tid.Get());
  }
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
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ResourceFlags) == 4);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, PortGid) == 8);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, ServiceId) == 24);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, TargetPortId) == 32);
static_assert(__builtin_offsetof(INFINIBAND_DEVICE_PATH, DeviceId) == 40);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI InfinibandFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Infiniband =
      NewNodeLayout<INFINIBAND_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP);
  if (Infiniband == nullptr) {
    return nullptr;
  }
  Infiniband->ResourceFlags = NextNumberArgument32(&Cursor);
  EFI_GUID PortGid;
  if (!EfiIsError(ParseGuidText(TakeNextArgument(&Cursor), &PortGid))) {
    Infiniband->PortGid.Set(PortGid);
  }
  Infiniband->ServiceId = NextNumberArgument64(&Cursor);
  Infiniband->TargetPortId = NextNumberArgument64(&Cursor);
  Infiniband->DeviceId = NextNumberArgument64(&Cursor);
  return AsDeviceNode(Infiniband);
}

VOID EFIAPI InfinibandToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                             BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Infiniband = ExactNodeLayoutOrGenericText<INFINIBAND_DEVICE_PATH>(Buffer, Node);
  if (Infiniband != nullptr) {
    AppendFormattedText(Buffer, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)",
                        Infiniband->ResourceFlags.Get(), Infiniband->PortGid.FormatArgument(),
                        Infiniband->ServiceId.Get(), Infiniband->TargetPortId.Get(),
                        Infiniband->DeviceId.Get());
  }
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
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, VendorId) == 4);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, ProductId) == 6);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceClass) == 8);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceSubClass) == 9);
static_assert(__builtin_offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol) == 10);

namespace {

struct UsbClassKeyword {
  const CHAR16* Keyword;
  UsbClassTemplate Template;
};

// Index of each keyword's row in UsbClassKeywords.
enum UsbClassKeywordIndex : UINTN {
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
  UsbClassKeywordRows
};

// The classes with keywords of their own, for parsing and printing alike. A row that takes
// the subclass from the text names every subclass of its class.
constexpr UsbClassKeyword UsbClassKeywords[UsbClassKeywordRows] = {
    {u"UsbAudio", {0, 0x01, 1, 0}},
    {u"UsbCDCControl", {0, 0x02, 1, 0}},
    {u"UsbHID", {0, 0x03, 1, 0}},
    {u"UsbImage", {0, 0x06, 1, 0}},
    {u"UsbPrinter", {0, 0x07, 1, 0}},
    {u"UsbMassStorage", {0, 0x08, 1, 0}},
    {u"UsbHub", {0, 0x09, 1, 0}},
    {u"UsbCDCData", {0, 0x0A, 1, 0}},
    {u"UsbSmartCard", {0, 0x0B, 1, 0}},
    {u"UsbVideo", {0, 0x0E, 1, 0}},
    {u"UsbDiagnostic", {0, 0xDC, 1, 0}},
    {u"UsbWireless", {0, 0xE0, 1, 0}},
    {u"UsbDeviceFirmwareUpdate", {0, 0xFE, 0, 0x01}},
    {u"UsbIrdaBridge", {0, 0xFE, 0, 0x02}},
    {u"UsbTestAndMeasurement", {0, 0xFE, 0, 0x03}},
};

constexpr UsbClassTemplate AnyUsbClass = {1, 0, 1, 0};

// The class or subclass a template fixes, or the next argument (empty: unspecified).
UINT8 UsbClassCode(CHAR16** Cursor, UINT8 FromText, UINT8 Fixed) {
  if (FromText == 0) {
    return Fixed;
  }
  return static_cast<UINT8>(NumberOrAllOnes(TakeNextArgument(Cursor), 0xFF));
}

EFI_DEVICE_PATH_PROTOCOL* UsbClassKeywordNode(CHAR16* TextDeviceNode, UsbClassKeywordIndex Row) {
  return BuildUsbClassNode(TextDeviceNode, UsbClassKeywords[Row].Template);
}

// The row whose keyword names the node's class (and subclass), or null.
const UsbClassKeyword* UsbClassKeywordOf(const USB_CLASS_DEVICE_PATH* UsbClass) {
  for (const UsbClassKeyword& Row : UsbClassKeywords) {
    const UsbClassTemplate& Template = Row.Template;
    if (Template.FixedClass == UsbClass->DeviceClass &&
        (Template.SubClassFromText != 0 || Template.FixedSubClass == UsbClass->DeviceSubClass)) {
      return &Row;
    }
  }
  return nullptr;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* BuildUsbClassNode(CHAR16* TextDeviceNode, UsbClassTemplate Template) {
  auto* UsbClass = NewNodeLayout<USB_CLASS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  if (UsbClass == nullptr) {
    return nullptr;
  }
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* VendorIdText = TakeNextArgument(&Cursor);
  const CHAR16* ProductIdText = TakeNextArgument(&Cursor);
  UsbClass->DeviceClass = UsbClassCode(&Cursor, Template.ClassFromText, Template.FixedClass);
  UsbClass->DeviceSubClass =
      UsbClassCode(&Cursor, Template.SubClassFromText, Template.FixedSubClass);
  UsbClass->DeviceProtocol = UsbClassCode(&Cursor, 1, 0);
  UsbClass->VendorId = static_cast<UINT16>(NumberOrAllOnes(VendorIdText, 0xFFFF));
  UsbClass->ProductId = static_cast<UINT16>(NumberOrAllOnes(ProductIdText, 0xFFFF));
  return AsDeviceNode(UsbClass);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbClassFromText(CHAR16* TextDeviceNode) {
  return BuildUsbClassNode(TextDeviceNode, AnyUsbClass);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbAudioFromText(CHAR16* TextDeviceNode) {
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
                           BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* UsbClass = ExactNodeLayoutOrGenericText<USB_CLASS_DEVICE_PATH>(Buffer, Node);
  if (UsbClass == nullptr) {
    return;
  }
  const UINT16 VendorId = UsbClass->VendorId.Get();
  const UINT16 ProductId = UsbClass->ProductId.Get();
  const UsbClassKeyword* Row = UsbClassKeywordOf(UsbClass);
  if (Row == nullptr) {
    AppendFormattedText(Buffer, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", VendorId, ProductId,
                        UsbClass->DeviceClass, UsbClass->DeviceSubClass, UsbClass->DeviceProtocol);
  } else if (Row->Template.SubClassFromText != 0) {
    AppendFormattedText(Buffer, u"%s(0x%x,0x%x,0x%x,0x%x)", Row->Keyword, VendorId, ProductId,
                        UsbClass->DeviceSubClass, UsbClass->DeviceProtocol);
  } else {
    AppendFormattedText(Buffer, u"%s(0x%x,0x%x,0x%x)", Row->Keyword, VendorId, ProductId,
                        UsbClass->DeviceProtocol);
  }
}

// USB WWID: "UsbWwid(VendorId,ProductId,InterfaceNumber,SerialNumber)", the serial number
// optionally between double quotes; the node keeps its characters without a terminator.

struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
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
  return reinterpret_cast<ULittle16*>(UsbWwid + 1);
}

const ULittle16* UsbSerialNumber(const USB_WWID_DEVICE_PATH* UsbWwid) {
  return reinterpret_cast<const ULittle16*>(UsbWwid + 1);
}

// Drops a pair of enclosing double quotes: the serial number starts after the first and the
// last is overwritten with a terminator. A quote at one end only stays.
const CHAR16* UnquotedSerialNumber(CHAR16* SerialNumber, UINTN* Length) {
  if (*Length >= 2 && SerialNumber[0] == u'"' && SerialNumber[*Length - 1] == u'"') {
    SerialNumber[*Length - 1] = 0;
    *Length -= 2;
    return SerialNumber + 1;
  }
  return SerialNumber;
}

// The serial number one character per append, up to its first zero: the same text when
// no terminated copy of it could be made.
VOID AppendSerialNumberCharacters(TextOutputBuffer* Buffer, const ULittle16* SerialNumber,
                                  UINTN Length) {
  for (UINTN Index = 0; Index < Length && SerialNumber[Index].Get() != 0; ++Index) {
    AppendFormattedText(Buffer, u"%c", SerialNumber[Index].Get());
  }
}

// The Length characters with a terminator added, in pool memory; null when the pool refuses.
// Only the Length characters are read: the node holds no terminator of its own.
CHAR16* TerminatedSerialNumberCopy(const ULittle16* SerialNumber, UINTN Length) {
  auto* Copy = static_cast<CHAR16*>(AllocateSmramPool((Length + 1) * sizeof(CHAR16)));
  if (Copy != nullptr) {
    CopyBytes(Copy, SerialNumber, Length * sizeof(CHAR16));
    Copy[Length] = 0;
  }
  return Copy;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UsbWwidFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* VendorIdText = TakeNextArgument(&Cursor);
  const CHAR16* ProductIdText = TakeNextArgument(&Cursor);
  const CHAR16* InterfaceNumberText = TakeNextArgument(&Cursor);
  CHAR16* SerialNumberText = TakeNextArgument(&Cursor);
  // Two quotes more than the longest serial number is as far as the text needs measuring.
  UINTN Length = BoundedWideTextLength(SerialNumberText, LongestUsbSerialNumber + 3);
  const CHAR16* SerialNumber = UnquotedSerialNumber(SerialNumberText, &Length);
  // A serial number too long for the 16-bit Length gives no node, not one whose Length wrapped.
  if (Length > LongestUsbSerialNumber) {
    return nullptr;
  }
  auto* UsbWwid = NewNodeLayout<USB_WWID_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                                                      sizeof(USB_WWID_DEVICE_PATH) + 2 * Length);
  if (UsbWwid == nullptr) {
    return nullptr;
  }
  UsbWwid->VendorId = NumberArgument16(VendorIdText);
  UsbWwid->ProductId = NumberArgument16(ProductIdText);
  UsbWwid->InterfaceNumber = NumberArgument16(InterfaceNumberText);
  ULittle16* Stored = UsbSerialNumber(UsbWwid);
  for (UINTN Index = 0; Index < Length; ++Index) {
    Stored[Index] = SerialNumber[Index];
  }
  return AsDeviceNode(UsbWwid);
}

// The format engine reads the serial number as aligned, terminated text: the node's own
// characters when they end in a zero and lie aligned, otherwise a terminated pool copy.
VOID EFIAPI UsbWwidToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                          BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* UsbWwid = NodeLayoutOrGenericText<USB_WWID_DEVICE_PATH>(Buffer, Node);
  if (UsbWwid == nullptr) {
    return;
  }
  const UINTN Length = (Node->Length.Get() - sizeof(USB_WWID_DEVICE_PATH)) / 2;
  const ULittle16* SerialNumber = UsbSerialNumber(UsbWwid);
  const bool Aligned = reinterpret_cast<UINTN>(SerialNumber) % alignof(CHAR16) == 0;
  const bool Terminated = Length != 0 && SerialNumber[Length - 1].Get() == 0;
  AppendFormattedText(Buffer, u"UsbWwid(0x%x,0x%x,0x%x,\"", UsbWwid->VendorId.Get(),
                      UsbWwid->ProductId.Get(), UsbWwid->InterfaceNumber.Get());
  if (Length == 0 || (Terminated && Aligned)) {
    const CHAR16* Text = Length == 0 ? u"" : reinterpret_cast<const CHAR16*>(SerialNumber);
    AppendFormattedText(Buffer, u"%s\")", Text);
    return;
  }
  CHAR16* Copy = TerminatedSerialNumberCopy(SerialNumber, Length);
  if (Copy == nullptr) {
    // The copy is only a convenience for the engine; without it the text is the same.
    AppendSerialNumberCharacters(Buffer, SerialNumber, Length);
    AppendFormattedText(Buffer, u"\")");
    return;
  }
  AppendFormattedText(Buffer, u"%s\")", static_cast<const CHAR16*>(Copy));
  ReleasePool(Copy);
}

// Device Logical Unit: "Unit(Lun)".

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5);
static_assert(__builtin_offsetof(DEVICE_LOGICAL_UNIT_DEVICE_PATH, Lun) == 4);

EFI_DEVICE_PATH_PROTOCOL* EFIAPI LogicalUnitFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Unit = NewNodeLayout<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(MESSAGING_DEVICE_PATH,
                                                              MSG_DEVICE_LOGICAL_UNIT_DP);
  if (Unit != nullptr) {
    Unit->Lun = NextNumberArgument8(&Cursor);
  }
  return AsDeviceNode(Unit);
}

VOID EFIAPI LogicalUnitToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Unit = ExactNodeLayoutOrGenericText<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(Buffer, Node);
  if (Unit != nullptr) {
    AppendFormattedText(Buffer, u"Unit(0x%x)", Unit->Lun);
  }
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

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SataFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Sata = NewNodeLayout<SATA_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  if (Sata != nullptr) {
    Sata->HbaPortNumber = NextNumberArgument16(&Cursor);
    Sata->PortMultiplierPortNumber =
        static_cast<UINT16>(NumberOrAllOnes(TakeNextArgument(&Cursor), 0xFFFF));
    Sata->Lun = NextNumberArgument16(&Cursor);
  }
  return AsDeviceNode(Sata);
}

VOID EFIAPI SataToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Sata = ExactNodeLayoutOrGenericText<SATA_DEVICE_PATH>(Buffer, Node);
  if (Sata != nullptr) {
    AppendFormattedText(Buffer, u"Sata(0x%x,0x%x,0x%x)", Sata->HbaPortNumber.Get(),
                        Sata->PortMultiplierPortNumber.Get(), Sata->Lun.Get());
  }
}

// NVMe namespace: "NVMe(NamespaceId,Eui64)", the identifier as eight hexadecimal groups,
// most significant (offset 15) first.

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 NamespaceId;
  ULittle64 Eui64;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(__builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId) == 4);
static_assert(__builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, Eui64) == 8);

namespace {

constexpr UINTN Eui64Groups = sizeof(ULittle64);

// The next "-"-separated group (its "-" overwritten with a terminator), empty at the end.
CHAR16* TakeNextEui64Group(CHAR16** Cursor) {
  CHAR16* Start = *Cursor;
  CHAR16* Scan = Start;
  while (*Scan != 0 && *Scan != u'-') {
    ++Scan;
  }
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
  CHAR16* GroupCursor = TakeNextArgument(&Cursor);
  for (UINTN Group = 0; Group < Eui64Groups; ++Group) {
    // A group the hexadecimal reader refuses (over its length bound) stores 0.
    const UINTN Value = HexTextToValue(TakeNextEui64Group(&GroupCursor));
    Nvme->Eui64.Bytes[Eui64Groups - 1 - Group] = static_cast<UINT8>(Value);
  }
  return AsDeviceNode(Nvme);
}

VOID EFIAPI NvmeNamespaceToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Nvme = ExactNodeLayoutOrGenericText<NVME_NAMESPACE_DEVICE_PATH>(Buffer, Node);
  if (Nvme == nullptr) {
    return;
  }
  const UINT8* Eui64 = Nvme->Eui64.Bytes;
  AppendFormattedText(Buffer, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)",
                      Nvme->NamespaceId.Get(), Eui64[7], Eui64[6], Eui64[5], Eui64[4], Eui64[3],
                      Eui64[2], Eui64[1], Eui64[0]);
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

EFI_DEVICE_PATH_PROTOCOL* EFIAPI UfsFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Ufs = NewNodeLayout<UFS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_UFS_DP);
  if (Ufs != nullptr) {
    Ufs->Pun = NextNumberArgument8(&Cursor);
    Ufs->Lun = NextNumberArgument8(&Cursor);
  }
  return AsDeviceNode(Ufs);
}

VOID EFIAPI UfsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Ufs = ExactNodeLayoutOrGenericText<UFS_DEVICE_PATH>(Buffer, Node);
  if (Ufs != nullptr) {
    AppendFormattedText(Buffer, u"UFS(0x%x,0x%x)", Ufs->Pun, Ufs->Lun);
  }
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

EFI_DEVICE_PATH_PROTOCOL* SlotNodeFromText(UINT8 SubType, CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  auto* Slot = NewNodeLayout<SD_DEVICE_PATH>(MESSAGING_DEVICE_PATH, SubType);
  if (Slot != nullptr) {
    Slot->SlotNumber = NextNumberArgument8(&Cursor);
  }
  return AsDeviceNode(Slot);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI SdFromText(CHAR16* TextDeviceNode) {
  return SlotNodeFromText(MSG_SD_DP, TextDeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI EmmcFromText(CHAR16* TextDeviceNode) {
  return SlotNodeFromText(MSG_EMMC_DP, TextDeviceNode);
}

VOID EFIAPI SdToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Sd = ExactNodeLayoutOrGenericText<SD_DEVICE_PATH>(Buffer, Node);
  if (Sd != nullptr) {
    AppendFormattedText(Buffer, u"SD(0x%x)", Sd->SlotNumber);
  }
}

VOID EFIAPI EmmcToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  const auto* Emmc = ExactNodeLayoutOrGenericText<EMMC_DEVICE_PATH>(Buffer, Node);
  if (Emmc != nullptr) {
    AppendFormattedText(Buffer, u"eMMC(0x%x)", Emmc->SlotNumber);
  }
}

#include "devicepath/MediaNodes.h"

#include "base/AddressParsing.h"
#include "base/Memory.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Layouts

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 BootEntry;
  ULittle64 PartitionStart;
  ULittle64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(CDROM_DEVICE_PATH, BootEntry) == 4);
static_assert(__builtin_offsetof(CDROM_DEVICE_PATH, PartitionStart) == 8);
static_assert(__builtin_offsetof(CDROM_DEVICE_PATH, PartitionSize) == 16);

// PathName, zero-terminated UTF-16, runs from here to the end of the node.
constexpr UINTN FilePathNameOffset = sizeof(EFI_DEVICE_PATH_PROTOCOL);

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  GuidField ProtocolGuid;
};
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);
static_assert(__builtin_offsetof(MEDIA_PROTOCOL_DEVICE_PATH, ProtocolGuid) == 4);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  GuidField FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(__builtin_offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName) == 4);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  GuidField FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
static_assert(__builtin_offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName) == 4);

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 Reserved;
  ULittle64 StartingOffset;
  ULittle64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);
static_assert(__builtin_offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, Reserved) == 4);
static_assert(__builtin_offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset) == 8);
static_assert(__builtin_offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset) == 16);

// The addresses are unaligned 64-bit fields; read byte by byte they equal two 32-bit halves,
// low half first.
struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle64 StartingAddress;
  ULittle64 EndingAddress;
  GuidField DiskTypeGuid;
  ULittle16 DiskInstance;
};
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, StartingAddress) == 4);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddress) == 12);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, DiskTypeGuid) == 20);
static_assert(__builtin_offsetof(MEDIA_RAM_DISK_DEVICE_PATH, DiskInstance) == 36);

// The fixed part; Description, narrow text and its zero byte, follows to the end of the node.
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle16 DeviceType;
  ULittle16 StatusFlag;
};
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4);
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag) == 6);

constexpr UINTN BbsDescriptionOffset = sizeof(BBS_BBS_DEVICE_PATH);

constexpr UINTN LongestNode = 0xFFFF;

// ---------------------------------------------------------------------------------------------
// Named values

// Each disk kind with the keyword it parses from and prints as.
struct RamDiskKind {
  EFI_GUID DiskType;
  WideFormatText<UINT64, UINT64, UINT16> Format;
};

enum RamDiskKindRow : UINTN {
  VirtualDiskRow,
  VirtualCdRow,
  PersistentVirtualDiskRow,
  PersistentVirtualCdRow,
};

constexpr RamDiskKind RamDiskKinds[] = {
    {{0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}},
     u"VirtualDisk(0x%lx,0x%lx,%d)"},
    {{0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}},
     u"VirtualCD(0x%lx,0x%lx,%d)"},
    {{0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}},
     u"PersistentVirtualDisk(0x%lx,0x%lx,%d)"},
    {{0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}},
     u"PersistentVirtualCD(0x%lx,0x%lx,%d)"},
};

// BBS device type codes 1 to 6, in code order.
constexpr const CHAR16* BbsDeviceTypeKeywords[] = {u"Floppy", u"HD",  u"CDROM",
                                                   u"PCMCIA", u"USB", u"Network"};
constexpr UINTN BbsDeviceTypeCount = sizeof(BbsDeviceTypeKeywords) / sizeof(const CHAR16*);

// ---------------------------------------------------------------------------------------------
// Parser steps

// A text that is no GUID leaves the field as it was (zero in a new node).
VOID ReadGuidArgument(const CHAR16* Argument, GuidField* Field) {
  EFI_GUID Guid = {};
  if (!EfiIsError(ParseGuidText(Argument, &Guid))) {
    Field->Set(Guid);
  }
}

// "MBR" and "GPT" set both type fields and read the signature; any other text is the
// signature type as a number, and the signature stays zero.
VOID ReadPartitionSignature(HARDDRIVE_DEVICE_PATH* Drive, const CHAR16* Kind,
                            const CHAR16* Signature) {
  if (ArgumentIsKeyword(Kind, u"MBR")) {
    Drive->PartitionFormat = MBR_PARTITION_FORMAT;
    Drive->SignatureType = MBR_SIGNATURE_TYPE;
    ULittle32 DiskSignature = {};
    DiskSignature = NumberArgument32(Signature);
    CopyBytes(Drive->PartitionSignature.Bytes, DiskSignature.Bytes, sizeof(DiskSignature));
  } else if (ArgumentIsKeyword(Kind, u"GPT")) {
    Drive->PartitionFormat = GPT_PARTITION_FORMAT;
    Drive->SignatureType = GUID_SIGNATURE_TYPE;
    ReadGuidArgument(Signature, &Drive->PartitionSignature);
  } else {
    Drive->SignatureType = NumberArgument8(Kind);
  }
}

// Arguments (start, end, instance), then the disk type GUID as argument 4 when DiskType is
// null.
EFI_DEVICE_PATH_PROTOCOL* RamDiskFromArguments(CHAR16* Cursor, const EFI_GUID* DiskType) {
  const CHAR16* Start = TakeNextArgument(&Cursor);
  const CHAR16* End = TakeNextArgument(&Cursor);
  const CHAR16* Instance = TakeNextArgument(&Cursor);
  auto* Disk = NewNodeLayout<MEDIA_RAM_DISK_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP);
  if (Disk == nullptr) {
    return nullptr;
  }
  Disk->StartingAddress = NumberArgument64(Start);
  Disk->EndingAddress = NumberArgument64(End);
  Disk->DiskInstance = NumberArgument16(Instance);
  if (DiskType != nullptr) {
    Disk->DiskTypeGuid.Set(*DiskType);
  } else {
    ReadGuidArgument(TakeNextArgument(&Cursor), &Disk->DiskTypeGuid);
  }
  return &Disk->Header;
}

UINT16 BbsDeviceTypeOf(const CHAR16* Argument) {
  for (UINTN Index = 0; Index < BbsDeviceTypeCount; ++Index) {
    if (ArgumentIsKeyword(Argument, BbsDeviceTypeKeywords[Index])) {
      return static_cast<UINT16>(Index + 1);
    }
  }
  return NumberArgument16(Argument);
}

// ---------------------------------------------------------------------------------------------
// Printer steps

// The format engine reads %s text as aligned CHAR16, and a node's text may lie at an odd
// address: its characters go through an aligned copy, a chunk per append. An empty text is
// still one append, as "%s" of it would be.
VOID AppendNodeWideText(TextOutputBuffer* Buffer, const UINT8* Bytes, UINTN Count) {
  constexpr UINTN ChunkCharacters = 64;
  CHAR16 Chunk[ChunkCharacters + 1];
  do {
    const UINTN Taken = Count < ChunkCharacters ? Count : ChunkCharacters;
    CopyBytes(Chunk, Bytes, Taken * sizeof(CHAR16));
    Chunk[Taken] = 0;
    AppendFormattedText(Buffer, u"%s", static_cast<const CHAR16*>(Chunk));
    Bytes += Taken * sizeof(CHAR16);
    Count -= Taken;
  } while (Count != 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hard drive: HD(partition number, MBR | GPT | signature type, signature, start, size)

EFI_DEVICE_PATH_PROTOCOL* EFIAPI HardDriveFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* Number = TakeNextArgument(&Cursor);
  const CHAR16* Kind = TakeNextArgument(&Cursor);
  const CHAR16* Signature = TakeNextArgument(&Cursor);
  const CHAR16* Start = TakeNextArgument(&Cursor);
  const CHAR16* Size = TakeNextArgument(&Cursor);
  auto* Drive = NewNodeLayout<HARDDRIVE_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  if (Drive == nullptr) {
    return nullptr;
  }
  Drive->PartitionNumber = NumberArgument32(Number);
  ReadPartitionSignature(Drive, Kind, Signature);
  Drive->PartitionStart = NumberArgument64(Start);
  Drive->PartitionSize = NumberArgument64(Size);
  return &Drive->Header;
}

// The form follows SignatureType alone; PartitionFormat is not printed. The text shows only
// some bytes, so only a node shorter than the layout is malformed here. The partition number
// prints unsigned, so a number with its top bit set reads back instead of printing negative.
VOID EFIAPI HardDriveToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                            BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* Drive = NodeLayoutOrGenericText<HARDDRIVE_DEVICE_PATH>(Buffer, Node);
  if (Drive == nullptr) {
    return;
  }
  const UINT32 Number = Drive->PartitionNumber;
  if (Drive->SignatureType == MBR_SIGNATURE_TYPE) {
    const auto DiskSignature =
        static_cast<UINT32>(GuidFieldPart(Drive->PartitionSignature.Bytes, 0, 4));
    AppendFormattedText(Buffer, u"HD(%u,%s,0x%08x,", Number, u"MBR", DiskSignature);
  } else if (Drive->SignatureType == GUID_SIGNATURE_TYPE) {
    AppendFormattedText(Buffer, u"HD(%u,%s,%g,", Number, u"GPT",
                        Drive->PartitionSignature.FormatArgument());
  } else {
    AppendFormattedText(Buffer, u"HD(%u,%d,0,", Number, Drive->SignatureType);
  }
  AppendFormattedText(Buffer, u"0x%lx,0x%lx)", Drive->PartitionStart.Get(),
                      Drive->PartitionSize.Get());
}

// ---------------------------------------------------------------------------------------------
// CD-ROM: CDROM(boot entry, start, size)

EFI_DEVICE_PATH_PROTOCOL* EFIAPI CdromFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* Entry = TakeNextArgument(&Cursor);
  const CHAR16* Start = TakeNextArgument(&Cursor);
  const CHAR16* Size = TakeNextArgument(&Cursor);
  auto* Cdrom = NewNodeLayout<CDROM_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
  if (Cdrom == nullptr) {
    return nullptr;
  }
  Cdrom->BootEntry = NumberArgument32(Entry);
  Cdrom->PartitionStart = NumberArgument64(Start);
  Cdrom->PartitionSize = NumberArgument64(Size);
  return &Cdrom->Header;
}

VOID EFIAPI CdromToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  const auto* Cdrom = ExactNodeLayoutOrGenericText<CDROM_DEVICE_PATH>(Buffer, Node);
  if (Cdrom == nullptr) {
    return;
  }
  if (DisplayOnly) {
    AppendFormattedText(Buffer, u"CDROM(0x%x)", Cdrom->BootEntry.Get());
  } else {
    AppendFormattedText(Buffer, u"CDROM(0x%x,0x%lx,0x%lx)", Cdrom->BootEntry.Get(),
                        Cdrom->PartitionStart.Get(), Cdrom->PartitionSize.Get());
  }
}

// ---------------------------------------------------------------------------------------------
// File path: the path text itself, no keyword

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FilePathFromText(CHAR16* TextDeviceNode) {
  constexpr UINTN LongestPath = (LongestNode - FilePathNameOffset) / sizeof(CHAR16) - 1;
  const UINTN Count = BoundedWideTextLength(TextDeviceNode, LongestPath + 1);
  // A path too long for the 16-bit Length gives no node rather than one whose Length wrapped.
  if (Count > LongestPath) {
    return nullptr;
  }
  const UINTN TextBytes = (Count + 1) * sizeof(CHAR16);
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT16>(FilePathNameOffset + TextBytes));
  if (Node != nullptr && Count != 0) {
    CopyBytes(reinterpret_cast<UINT8*>(Node) + FilePathNameOffset, TextDeviceNode,
              Count * sizeof(CHAR16));
  }
  return Node;
}

namespace {

// Whether the Count characters at Bytes (maybe unaligned) print inside File(...): an empty
// name, which as a bare text would be no node, and a name holding "(", ")", "," or "/" whose
// parentheses pair up, which File(...) carries whole since a text splits only outside them.
// A name whose parentheses do not pair up reads back in no form: it prints bare.
bool PathNameNeedsFileKeyword(const UINT8* Bytes, UINTN Count) {
  bool HoldsSyntax = Count == 0;
  UINTN Depth = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const auto Character = static_cast<CHAR16>(Bytes[2 * Index] | Bytes[2 * Index + 1] << 8);
    if (Character == u'(') {
      ++Depth;
    } else if (Character == u')') {
      if (Depth == 0) {
        return false;
      }
      --Depth;
    } else if (Character != u',' && Character != u'/') {
      continue;
    }
    HoldsSyntax = true;
  }
  return HoldsSyntax && Depth == 0;
}

}  // namespace

// PathName bare, or as File(PathName) where the bare text would not read back. A path
// without its zero inside Length is malformed: generic form.
VOID EFIAPI FilePathToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                           BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const DeviceNodeView View = ViewDeviceNode(Node);
  const CHAR16* PathName = nullptr;
  UINTN Count = 0;
  if (!NodeWideText(View, FilePathNameOffset, &PathName, &Count)) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  const UINT8* Name = View.Bytes + FilePathNameOffset;
  // The keyword and ")" go through one "%s" literal: the image holds no format of their own.
  const bool Keyword = PathNameNeedsFileKeyword(Name, Count);
  if (Keyword) {
    AppendFormattedText(Buffer, u"%s", u"File(");
  }
  AppendNodeWideText(Buffer, Name, Count);
  if (Keyword) {
    AppendFormattedText(Buffer, u"%s", u")");
  }
}

// ---------------------------------------------------------------------------------------------
// Media protocol, firmware file and firmware volume: one GUID each

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaProtocolFromText(CHAR16* TextDeviceNode) {
  auto* Media = NewNodeLayout<MEDIA_PROTOCOL_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP);
  if (Media != nullptr) {
    ReadGuidArgument(TakeNextArgument(&TextDeviceNode), &Media->ProtocolGuid);
  }
  return AsDeviceNode(Media);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFileFromText(CHAR16* TextDeviceNode) {
  auto* File =
      NewNodeLayout<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
  if (File != nullptr) {
    ReadGuidArgument(TakeNextArgument(&TextDeviceNode), &File->FvFileName);
  }
  return AsDeviceNode(File);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFromText(CHAR16* TextDeviceNode) {
  auto* Volume = NewNodeLayout<MEDIA_FW_VOL_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP);
  if (Volume != nullptr) {
    ReadGuidArgument(TakeNextArgument(&TextDeviceNode), &Volume->FvName);
  }
  return AsDeviceNode(Volume);
}

VOID EFIAPI MediaProtocolToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* Media = ExactNodeLayoutOrGenericText<MEDIA_PROTOCOL_DEVICE_PATH>(Buffer, Node);
  if (Media != nullptr) {
    AppendFormattedText(Buffer, u"Media(%g)", Media->ProtocolGuid.FormatArgument());
  }
}

VOID EFIAPI FvFileToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                         BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* File = ExactNodeLayoutOrGenericText<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(Buffer, Node);
  if (File != nullptr) {
    AppendFormattedText(Buffer, u"FvFile(%g)", File->FvFileName.FormatArgument());
  }
}

VOID EFIAPI FvToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                     BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* Volume = ExactNodeLayoutOrGenericText<MEDIA_FW_VOL_DEVICE_PATH>(Buffer, Node);
  if (Volume != nullptr) {
    AppendFormattedText(Buffer, u"Fv(%g)", Volume->FvName.FormatArgument());
  }
}

// ---------------------------------------------------------------------------------------------
// Relative offset range: Offset(start, end)

EFI_DEVICE_PATH_PROTOCOL* EFIAPI RelativeOffsetRangeFromText(CHAR16* TextDeviceNode) {
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* Start = TakeNextArgument(&Cursor);
  const CHAR16* End = TakeNextArgument(&Cursor);
  auto* Range = NewNodeLayout<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(
      MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
  if (Range == nullptr) {
    return nullptr;
  }
  Range->StartingOffset = NumberArgument64(Start);
  Range->EndingOffset = NumberArgument64(End);
  return &Range->Header;
}

// Reserved is not printed, so only a node shorter than the layout is malformed here.
VOID EFIAPI RelativeOffsetRangeToText(TextOutputBuffer* Buffer,
                                      const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN /*DisplayOnly*/,
                                      BOOLEAN /*AllowShortcuts*/) {
  const auto* Range =
      NodeLayoutOrGenericText<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(Buffer, Node);
  if (Range != nullptr) {
    AppendFormattedText(Buffer, u"Offset(0x%lx,0x%lx)", Range->StartingOffset.Get(),
                        Range->EndingOffset.Get());
  }
}

// ---------------------------------------------------------------------------------------------
// RAM disk: RamDisk(start, end, instance, GUID), or a named kind's keyword without the GUID

EFI_DEVICE_PATH_PROTOCOL* EFIAPI RamDiskFromText(CHAR16* TextDeviceNode) {
  return RamDiskFromArguments(TextDeviceNode, nullptr);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VirtualDiskFromText(CHAR16* TextDeviceNode) {
  return RamDiskFromArguments(TextDeviceNode, &RamDiskKinds[VirtualDiskRow].DiskType);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI VirtualCdFromText(CHAR16* TextDeviceNode) {
  return RamDiskFromArguments(TextDeviceNode, &RamDiskKinds[VirtualCdRow].DiskType);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PersistentVirtualDiskFromText(CHAR16* TextDeviceNode) {
  return RamDiskFromArguments(TextDeviceNode, &RamDiskKinds[PersistentVirtualDiskRow].DiskType);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI PersistentVirtualCdFromText(CHAR16* TextDeviceNode) {
  return RamDiskFromArguments(TextDeviceNode, &RamDiskKinds[PersistentVirtualCdRow].DiskType);
}

// A named disk kind prints under its own keyword, whatever keyword the node was parsed from.
VOID EFIAPI RamDiskToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                          BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  const auto* Disk = ExactNodeLayoutOrGenericText<MEDIA_RAM_DISK_DEVICE_PATH>(Buffer, Node);
  if (Disk == nullptr) {
    return;
  }
  const UINT64 Start = Disk->StartingAddress;
  const UINT64 End = Disk->EndingAddress;
  const UINT16 Instance = Disk->DiskInstance;
  const EFI_GUID DiskType = Disk->DiskTypeGuid.Get();
  for (const RamDiskKind& Kind : RamDiskKinds) {
    if (EfiGuidEquals(DiskType, Kind.DiskType)) {
      AppendFormattedText(Buffer, Kind.Format, Start, End, Instance);
      return;
    }
  }
  AppendFormattedText(Buffer, u"RamDisk(0x%lx,0x%lx,%d,%g)", Start, End, Instance,
                      Disk->DiskTypeGuid.FormatArgument());
}

// ---------------------------------------------------------------------------------------------
// BBS: BBS(device type, description, status flags)

EFI_DEVICE_PATH_PROTOCOL* EFIAPI BbsFromText(CHAR16* TextDeviceNode) {
  constexpr UINTN LongestDescription = LongestNode - BbsDescriptionOffset - 1;
  CHAR16* Cursor = TextDeviceNode;
  const CHAR16* Type = TakeNextArgument(&Cursor);
  const CHAR16* Description = TakeNextArgument(&Cursor);
  const CHAR16* Status = TakeNextArgument(&Cursor);
  const UINTN Count = BoundedWideTextLength(Description, LongestDescription + 1);
  // A description too long for the 16-bit Length gives no node rather than a cut or wrapped one.
  if (Count > LongestDescription) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* Node = NewDeviceNode(
      BBS_DEVICE_PATH, BBS_BBS_DP, static_cast<UINT16>(BbsDescriptionOffset + Count + 1));
  if (Node == nullptr) {
    return nullptr;
  }
  auto* Bbs = reinterpret_cast<BBS_BBS_DEVICE_PATH*>(Node);
  Bbs->DeviceType = BbsDeviceTypeOf(Type);
  Bbs->StatusFlag = NumberArgument16(Status);
  UINT8* Text = reinterpret_cast<UINT8*>(Node) + BbsDescriptionOffset;
  for (UINTN Index = 0; Index < Count; ++Index) {
    Text[Index] = static_cast<UINT8>(Description[Index]);
  }
  return Node;
}

// A node shorter than its fixed part, or whose description has no zero inside Length, is
// malformed: generic form.
VOID EFIAPI BbsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                      BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  const DeviceNodeView View = ViewDeviceNode(Node);
  const auto* Bbs = NodeLayout<BBS_BBS_DEVICE_PATH>(View);
  const CHAR8* Description = nullptr;
  UINTN Count = 0;
  if (Bbs == nullptr || !NodeNarrowText(View, BbsDescriptionOffset, &Description, &Count)) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  const UINT16 DeviceType = Bbs->DeviceType;
  if (DeviceType >= 1 && DeviceType <= BbsDeviceTypeCount) {
    AppendFormattedText(Buffer, u"BBS(%s,%a", BbsDeviceTypeKeywords[DeviceType - 1], Description);
  } else {
    AppendFormattedText(Buffer, u"BBS(0x%x,%a", DeviceType, Description);
  }
  if (DisplayOnly) {
    AppendFormattedText(Buffer, u")");
  } else {
    AppendFormattedText(Buffer, u",0x%x)", Bbs->StatusFlag.Get());
  }
}

// ---------------------------------------------------------------------------------------------
// End of instance: "," between the instances of a path

VOID EFIAPI EndInstanceToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) Node;
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFormattedText(Buffer, u",");
}

#include "devicepath/MediaNodes.h"

#include "base/AddressParsing.h"
#include "base/Memory.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/NodeBuilding.h"
#include "devicepath/NodeDescription.h"
#include "devicepath/NodeText.h"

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
  CHAR8 Keyword[22];  // kept in the row, so no pointer
};

enum RamDiskKindRow : UINTN {
  VirtualDiskRow,
  VirtualCdRow,
  PersistentVirtualDiskRow,
  PersistentVirtualCdRow,
};

constexpr RamDiskKind RamDiskKinds[] = {
    {{0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}}, "VirtualDisk"},
    {{0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}}, "VirtualCD"},
    {{0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}},
     "PersistentVirtualDisk"},
    {{0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}},
     "PersistentVirtualCD"},
};

// BBS device type codes 1 to 6, in code order.
// Kept in the array, so no pointers.
constexpr CHAR8 BbsDeviceTypeKeywords[][8] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
constexpr UINTN BbsDeviceTypeCount =
    sizeof(BbsDeviceTypeKeywords) / sizeof(BbsDeviceTypeKeywords[0]);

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
  if (ArgumentIsKeyword(Kind, "MBR")) {
    Drive->PartitionFormat = MBR_PARTITION_FORMAT;
    Drive->SignatureType = MBR_SIGNATURE_TYPE;
    ULittle32 DiskSignature = {};
    DiskSignature = NumberArgument32(Signature);
    CopyBytes(Drive->PartitionSignature.Bytes, DiskSignature.Bytes, sizeof(DiskSignature));
  } else if (ArgumentIsKeyword(Kind, "GPT")) {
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
  // "HD(", 10 digits, ",GPT,", a GUID, two numbers of 18 characters after commas, ")".
  constexpr UINTN MostCharacters = 3 + 10 + 5 + GuidCharacters + 2 * (1 + MostHexCharacters) + 1;
  const auto* Drive = NodeLayoutOrGenericText<HARDDRIVE_DEVICE_PATH>(Buffer, Node);
  if (Drive == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  Out = PutDecimal(PutLiteral(Out, "HD("), Drive->PartitionNumber.Get());
  const UINT8* Signature = Drive->PartitionSignature.Bytes;
  if (Drive->SignatureType == MBR_SIGNATURE_TYPE) {
    Out = PutHexDigits(PutLiteral(Out, ",MBR,0x"), GuidFieldPart(Signature, 0, 4), 8);
  } else if (Drive->SignatureType == GUID_SIGNATURE_TYPE) {
    Out = PutGuid(PutLiteral(Out, ",GPT,"), Signature);
  } else {
    Out = PutLiteral(PutByteDecimal(PutLiteral(Out, ","), Drive->SignatureType), ",0");
  }
  Out = PutPrefixedHex(PutLiteral(Out, ","), Drive->PartitionStart.Get());
  Out = PutPrefixedHex(PutLiteral(Out, ","), Drive->PartitionSize.Get());
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---------------------------------------------------------------------------------------------
// CD-ROM: CDROM(boot entry, start, size)

namespace {

// The display form shows the boot entry alone.
constexpr NodeDescription CdromText = DisplayingFirstFields(
    DescribeNode(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), "CDROM",
                 DescribeField(__builtin_offsetof(CDROM_DEVICE_PATH, BootEntry), 4),
                 DescribeField(__builtin_offsetof(CDROM_DEVICE_PATH, PartitionStart), 8),
                 DescribeField(__builtin_offsetof(CDROM_DEVICE_PATH, PartitionSize), 8)),
    1);

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI CdromFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &CdromText);
}

VOID EFIAPI CdromToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                        BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &CdromText);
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
// EFIAPI as its printer is, so that on the host the printer saves no more registers for it.
bool EFIAPI PathNameNeedsFileKeyword(const UINT8* Bytes, UINTN Count) {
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

// The Count characters at Start moved behind "File(" and closed with ")"; the end. Apart from
// its printer, so that the copy it makes costs the printer nothing when a name needs none.
__attribute__((noinline)) CHAR16* EFIAPI WrapInFileKeyword(CHAR16* Start, UINTN Count) {
  for (UINTN Index = Count; Index > 0; --Index) {
    Start[Index + 4] = Start[Index - 1];
  }
  PutLiteral(Start, "File(");
  return PutLiteral(Start + 5 + Count, ")");
}

}  // namespace

// PathName bare, or as File(PathName) where the bare text would not read back. A path
// without its zero inside Length is malformed: generic form. The name is copied four
// characters at a time up to the block that holds its zero; only a name holding one of the
// characters that may call for File(...) is looked at again.
VOID EFIAPI FilePathToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                           BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  constexpr UINT64 LowBits = 0x0001000100010001;
  constexpr UINT64 HighBits = 0x8000800080008000;
  // The high bit of a 16-bit lane of Block set when that lane is zero, or (only) a lane above
  // a zero lane: none set when no lane is zero.
  const auto ZeroLanes = [](UINT64 Block) { return (Block - LowBits) & ~Block & HighBits; };
  const DeviceNodeView View = ViewDeviceNode(Node);
  const UINTN Most = (View.Length - FilePathNameOffset) / sizeof(CHAR16);
  CHAR16* const Start = ReserveNodeText(Buffer, Most + 6);
  if (Start == nullptr) {
    return;
  }
  // The characters may lie at an odd address: they are read as unaligned blocks (both builds
  // are x86-64) or byte by byte. "(", ")", "," and "/" are noted on the way.
  const UINT8* Name = View.Bytes + FilePathNameOffset;
  UINTN Count = 0;
  UINT64 Specials = 0;
  for (; Count + 4 <= Most; Count += 4) {
    UINT64 Block = 0;
    __builtin_memcpy(&Block, Name + 2 * Count, sizeof(Block));
    if (ZeroLanes(Block) != 0) {
      break;
    }
    __builtin_memcpy(Start + Count, &Block, sizeof(Block));
    // The four tests merged without a branch each: only whether any lane matched counts.
    Specials |= ZeroLanes(Block ^ (LowBits * u'(')) | ZeroLanes(Block ^ (LowBits * u')')) |
                ZeroLanes(Block ^ (LowBits * u',')) | ZeroLanes(Block ^ (LowBits * u'/'));
  }
  bool Syntax = Specials != 0;
  for (; Count < Most; ++Count) {
    const auto Character = static_cast<CHAR16>(Name[2 * Count] | Name[2 * Count + 1] << 8);
    if (Character == 0) {
      break;
    }
    Start[Count] = Character;
    Syntax |= Character == u'(' || Character == u')' || Character == u',' || Character == u'/';
  }
  if (Count == Most) {
    *Start = 0;  // what was written is not the text's
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  Syntax |= Count == 0;
  CommitNodeText(Buffer, Syntax && PathNameNeedsFileKeyword(Name, Count)
                             ? WrapInFileKeyword(Start, Count)
                             : Start + Count);
}

// ---------------------------------------------------------------------------------------------
// Media protocol, firmware file and firmware volume: one GUID each

namespace {

constexpr NodeDescription MediaProtocolText =
    DescribeNode(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), "Media",
                 DescribeField(__builtin_offsetof(MEDIA_PROTOCOL_DEVICE_PATH, ProtocolGuid),
                               sizeof(EFI_GUID), NodeFieldForm::Guid));
constexpr NodeDescription FvFileText = DescribeNode(
    MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), "FvFile",
    DescribeField(__builtin_offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName),
                  sizeof(EFI_GUID), NodeFieldForm::Guid));
constexpr NodeDescription FvText =
    DescribeNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), "Fv",
                 DescribeField(__builtin_offsetof(MEDIA_FW_VOL_DEVICE_PATH, FvName),
                               sizeof(EFI_GUID), NodeFieldForm::Guid));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaProtocolFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &MediaProtocolText);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFileFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &FvFileText);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &FvText);
}

VOID EFIAPI MediaProtocolToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &MediaProtocolText);
}

VOID EFIAPI FvFileToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                         BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &FvFileText);
}

VOID EFIAPI FvToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                     BOOLEAN DisplayOnly, BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &FvText);
}

// ---------------------------------------------------------------------------------------------
// Relative offset range: Offset(start, end)

namespace {

// Reserved is not printed, so only a node shorter than the layout is malformed here.
constexpr NodeDescription RelativeOffsetRangeText = DescribeNode(
    MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP,
    sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), "Offset",
    DescribeField(__builtin_offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset), 8),
    DescribeField(__builtin_offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset), 8));

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* EFIAPI RelativeOffsetRangeFromText(CHAR16* TextDeviceNode) {
  return DescribedNodeFromText(TextDeviceNode, &RelativeOffsetRangeText);
}

VOID EFIAPI RelativeOffsetRangeToText(TextOutputBuffer* Buffer,
                                      const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                      BOOLEAN /*AllowShortcuts*/) {
  DescribedNodeToText(Buffer, Node, DisplayOnly, &RelativeOffsetRangeText);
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
  // "PersistentVirtualDisk(", two 64-bit numbers, five digits, the GUID, three commas, ")".
  constexpr UINTN MostCharacters = 22 + 2 * MostHexCharacters + 5 + GuidCharacters + 3 + 1;
  const auto* Disk = ExactNodeLayoutOrGenericText<MEDIA_RAM_DISK_DEVICE_PATH>(Buffer, Node);
  if (Disk == nullptr) {
    return;
  }
  CHAR16* Out = ReserveNodeText(Buffer, MostCharacters);
  if (Out == nullptr) {
    return;
  }
  const EFI_GUID DiskType = Disk->DiskTypeGuid.Get();
  const RamDiskKind* Named = nullptr;
  for (const RamDiskKind& Kind : RamDiskKinds) {
    if (EfiGuidEquals(DiskType, Kind.DiskType)) {
      Named = &Kind;
    }
  }
  Out = Named != nullptr ? PutNarrowText(Out, Named->Keyword) : PutLiteral(Out, "RamDisk");
  Out = PutPrefixedHex(PutLiteral(Out, "("), Disk->StartingAddress.Get());
  Out = PutPrefixedHex(PutLiteral(Out, ","), Disk->EndingAddress.Get());
  Out = PutDecimal(PutLiteral(Out, ","), Disk->DiskInstance.Get());
  if (Named == nullptr) {
    Out = PutGuid(PutLiteral(Out, ","), Disk->DiskTypeGuid.Bytes);
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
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
  // "BBS(", "Network" or 0x and four digits, ",", the description, ",0x" and four digits, ")".
  CHAR16* Out = ReserveNodeText(Buffer, 4 + 7 + 1 + Count + 7 + 1);
  if (Out == nullptr) {
    return;
  }
  const UINT16 DeviceType = Bbs->DeviceType;
  Out = PutLiteral(Out, "BBS(");
  if (DeviceType >= 1 && DeviceType <= BbsDeviceTypeCount) {
    Out = PutNarrowText(Out, BbsDeviceTypeKeywords[DeviceType - 1]);
  } else {
    Out = PutPrefixedHex(Out, DeviceType);
  }
  Out = PutText(PutLiteral(Out, ","), Description, Count);
  if (!DisplayOnly) {
    Out = PutPrefixedHex(PutLiteral(Out, ","), Bbs->StatusFlag.Get());
  }
  CommitNodeText(Buffer, PutLiteral(Out, ")"));
}

// ---------------------------------------------------------------------------------------------
// End of instance: "," between the instances of a path

VOID EFIAPI EndInstanceToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* /*Node*/,
                              BOOLEAN /*DisplayOnly*/, BOOLEAN /*AllowShortcuts*/) {
  CHAR16* Out = ReserveNodeText(Buffer, 1);
  if (Out != nullptr) {
    CommitNodeText(Buffer, PutLiteral(Out, ","));
  }
}

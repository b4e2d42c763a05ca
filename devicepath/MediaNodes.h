// Media nodes (type 4: hard drive, CD-ROM, file path, media protocol, firmware volume and
// file, offset range, RAM disk), the BBS node (type 5) and the end-of-instance node, whose
// text separates the instances of a multi-instance path. C linkage, so the image's map names
// the routines the tables bind.
#pragma once

#include "devicepath/DevicePathCodec.h"

// Subtypes of MEDIA_DEVICE_PATH; 3 is the vendor-defined media node.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// The hard-drive node, shared with the host tools that read partitions into it.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  ULittle32 PartitionNumber;
  ULittle64 PartitionStart;
  ULittle64 PartitionSize;
  // SignatureType 1: a 32-bit disk signature in the first 4 bytes; 2: a GUID.
  GuidField PartitionSignature;
  UINT8 PartitionFormat;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 16);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionSignature) == 24);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionFormat) == 40);
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);

inline constexpr UINT8 MBR_PARTITION_FORMAT = 1;
inline constexpr UINT8 GPT_PARTITION_FORMAT = 2;
inline constexpr UINT8 MBR_SIGNATURE_TYPE = 1;
inline constexpr UINT8 GUID_SIGNATURE_TYPE = 2;

// The one subtype of BBS_DEVICE_PATH.
inline constexpr UINT8 BBS_BBS_DP = 0x01;

extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI HardDriveFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI CdromFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaProtocolFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFileFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI RelativeOffsetRangeFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI RamDiskFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VirtualDiskFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI VirtualCdFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PersistentVirtualDiskFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI PersistentVirtualCdFromText(CHAR16* TextDeviceNode);
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI BbsFromText(CHAR16* TextDeviceNode);

// The file-path node of a whole text that is the path itself (no keyword, no parentheses):
// its characters and a terminator. Null when the text is too long for the 16-bit Length or
// the pool refuses.
extern "C" EFI_DEVICE_PATH_PROTOCOL* EFIAPI FilePathFromText(CHAR16* TextDeviceNode);

extern "C" VOID EFIAPI HardDriveToText(TextOutputBuffer* Buffer,
                                       const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI CdromToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI FilePathToText(TextOutputBuffer* Buffer,
                                      const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                      BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI MediaProtocolToText(TextOutputBuffer* Buffer,
                                           const EFI_DEVICE_PATH_PROTOCOL* Node,
                                           BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI FvToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI FvFileToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                    BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI RelativeOffsetRangeToText(TextOutputBuffer* Buffer,
                                                 const EFI_DEVICE_PATH_PROTOCOL* Node,
                                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI RamDiskToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
extern "C" VOID EFIAPI BbsToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                 BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// Writes "," and nothing else.
extern "C" VOID EFIAPI EndInstanceToText(TextOutputBuffer* Buffer,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                         BOOLEAN AllowShortcuts);

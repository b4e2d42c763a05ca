// The codec's tables. Rows go in the documented order of each table: printers by type, then
// subtype in the order the families list them; keywords from "Path" to "Sata". A family adds
// its rows in place, between the rows already here, with its routines declared in its own
// header; the row counts follow from the arrays.
#include "devicepath/DevicePathTables.h"

#include "devicepath/GenericNodes.h"
#include "devicepath/MediaNodes.h"

const DeviceNodeToTextRow DeviceNodeToTextTable[] = {
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveToText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdromToText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, MediaProtocolToText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathToText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FvToText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FvFileToText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, RelativeOffsetRangeToText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, RamDiskToText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, BbsToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceToText},
};
const UINTN DeviceNodeToTextTableRows = sizeof(DeviceNodeToTextTable) / sizeof(DeviceNodeToTextRow);

const DeviceNodeFromTextRow DeviceNodeFromTextTable[] = {
    {u"Path", PathFromText},
    {u"HardwarePath", HardwarePathFromText},
    {u"AcpiPath", AcpiPathFromText},
    {u"Msg", MsgPathFromText},
    {u"MediaPath", MediaPathFromText},
    {u"HD", HardDriveFromText},
    {u"CDROM", CdromFromText},
    {u"Media", MediaProtocolFromText},
    {u"Fv", FvFromText},
    {u"FvFile", FvFileFromText},
    {u"Offset", RelativeOffsetRangeFromText},
    {u"RamDisk", RamDiskFromText},
    {u"VirtualDisk", VirtualDiskFromText},
    {u"VirtualCD", VirtualCdFromText},
    {u"PersistentVirtualDisk", PersistentVirtualDiskFromText},
    {u"PersistentVirtualCD", PersistentVirtualCdFromText},
    {u"BbsPath", BbsPathFromText},
    {u"BBS", BbsFromText},
};
const UINTN DeviceNodeFromTextTableRows =
    sizeof(DeviceNodeFromTextTable) / sizeof(DeviceNodeFromTextRow);

const DeviceTypeNameRow DeviceTypeNameTable[] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"},
    {MESSAGING_DEVICE_PATH, u"Msg"},         {MEDIA_DEVICE_PATH, u"MediaPath"},
    {BBS_DEVICE_PATH, u"BbsPath"},
};
const UINTN DeviceTypeNameTableRows = sizeof(DeviceTypeNameTable) / sizeof(DeviceTypeNameRow);

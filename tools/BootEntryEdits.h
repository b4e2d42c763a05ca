// Changes to the boot variables: create, delete, order, next, timeout, activate and
// deactivate an entry, and put a backup back. Every change is planned whole before a byte is
// written: the variables it touches read, the path text read back through the codec, and the
// steps put in the one order an interruption cannot hurt (new entries first, then the order
// and the other variables, entries removed last), so BootOrder never names a missing entry.
// A step that fails takes back those before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/VariableStore.h"

namespace devpath {

struct BootEditOptions {
  // Create: the label, and the path as text or as a disk's partition and a loader's file.
  bool Create = false;
  std::string Label;
  std::optional<std::string> Path;
  std::string Disk;
  uint32_t Partition = 0;
  std::string Loader;
  std::optional<uint32_t> SectorSize;
  std::optional<std::string> OptionalData;  // as UCS-2 text with its zero
  std::string OptionalDataFile;             // raw bytes
  std::string Number;                       // XXXX, or empty for the first free one
  std::optional<size_t> At;                 // place in the order, from 0

  std::string Delete;
  std::string Order;  // XXXX,YYYY,...
  std::string Next;
  bool NoNext = false;
  std::optional<uint16_t> Timeout;
  bool NoTimeout = false;
  std::string Activate;
  std::string Deactivate;
  std::string Restore;  // a backup file

  bool Driver = false;  // Driver#### and DriverOrder instead of Boot#### and BootOrder
  bool DryRun = false;
  std::string Backup;  // a file to keep the touched variables in before the change
};

// What a run printed and its exit status: 0 done (or nothing to do), 1 refused or failed
// (one line on Err, nothing changed), 2 a usage error.
struct BootEditOutcome {
  int Status = 0;
  std::string Out;
  std::string Err;
};

// True when Options asks for a change (any action above).
bool AsksForChange(const BootEditOptions& Options);

// Carries out the one change Options asks for on Store. On efivarfs a create or delete always
// keeps a backup; it goes into BackupFolder (created when missing) unless --backup names a file.
BootEditOutcome RunBootEdit(VariableStore& Store, const BootEditOptions& Options,
                            const std::string& BackupFolder);

// Where efivarfs backups go when no --backup is given.
inline constexpr const char* DefaultBackupFolder = "/var/backups/devpath";

}  // namespace devpath

// Where boot variables are read and written: efivarfs, or a folder of files in its layout
// (Name-GUID, 4 attribute bytes then the data) for tests and offline copies. A store writes
// one variable at a time, whole; ordering several writes safely is the caller's part.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/DevicePathStrings.h"

namespace devpath {

// Non-volatile, boot-service access, runtime access: what the firmware gives boot variables.
inline constexpr uint32_t BootVariableAttributes = 0x00000007;

inline constexpr const char* GlobalVariableGuidText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c": the file of a global variable.
std::string GlobalVariableFile(const std::string& Name);

// A variable as its file holds it: the attributes, then the data.
struct StoredVariable {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// The file's bytes: 4 attribute bytes, little-endian, then the data.
std::vector<uint8_t> VariableFileBytes(const StoredVariable& Variable);

class VariableStore {
 public:
  virtual ~VariableStore() = default;
  VariableStore() = default;
  VariableStore(const VariableStore&) = delete;
  VariableStore& operator=(const VariableStore&) = delete;

  // The folder, as messages name it.
  virtual const std::string& Folder() const = 0;
  virtual bool IsEfivarfs() const = 0;
  // File names in the folder (Name-GUID); fails when the folder cannot be listed.
  virtual Converted<std::vector<std::string>> Files() = 0;
  // The variable of File, nothing when it does not exist; fails when it cannot be read or
  // is shorter than its attribute prefix.
  virtual Converted<std::optional<StoredVariable>> Read(const std::string& File) = 0;
  // Write and Remove: an empty string on success, otherwise the reason (errno's text),
  // with the variable left as it was.
  virtual std::string Write(const std::string& File, const StoredVariable& Variable) = 0;
  virtual std::string Remove(const std::string& File) = 0;
};

// The immutable flag efivarfs sets on most variable files, read and changed on an open file.
// A seam: tests put a recording one in its place. Each returns 0 or an errno value.
class ImmutableFlag {
 public:
  virtual ~ImmutableFlag() = default;
  ImmutableFlag() = default;
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;

  virtual int Get(int Descriptor, bool& Immutable) = 0;
  virtual int Set(int Descriptor, bool Immutable) = 0;
};

// FS_IOC_GETFLAGS and FS_IOC_SETFLAGS with FS_IMMUTABLE_FL.
std::unique_ptr<ImmutableFlag> KernelImmutableFlag();

// Files written beside their target and renamed over it: never half-written.
std::unique_ptr<VariableStore> FolderStore(const std::string& Folder);

// efivarfs takes a variable only as one write of attributes and data to its file (creating
// the file creates the variable, so no temporary file can serve). The immutable flag is
// cleared for the one file written or removed and set back after, on every path.
std::unique_ptr<VariableStore> EfivarfsStore(const std::string& Folder,
                                             std::unique_ptr<ImmutableFlag> Flag);

// True when Folder is an efivarfs mount (by its file-system magic number).
bool IsEfivarfsFolder(const std::string& Folder);

}  // namespace devpath

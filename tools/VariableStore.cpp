/*
 * Reads, writes and removes variables kept as one file each, four little-endian attribute bytes
 * followed by the data, behind one interface with two write strategies. Listing and reading go
 * through the same helpers for both. A plain folder gets a temporary file renamed over the target.
 * The efivarfs strategy writes in place, and its changes run in a fixed order: open the existing
 * file and clear its immutable flag, make the change, then set the flag back through the
 * descriptor still held. Failures come back as text, built from errno before another call can
 * overwrite it.
 */
#include "tools/VariableStore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/BootEntries.h"

namespace devpath {

namespace {

constexpr size_t AttributeBytes = 4;
constexpr auto EfivarfsMagic = 0xde5e81e4;  // EFIVARFS_MAGIC of linux/magic.h

std::string ErrorText(int Error) { return std::strerror(Error); }

// Names come in no particular order and unfiltered, so subfolders and leftover temporary files are
// listed too. If a step of the iteration fails, the names gathered so far stay in Value but Ok
// stays false.
Converted<std::vector<std::string>> ListFolder(const std::string& Folder) {
  Converted<std::vector<std::string>> Result;
  std::error_code Code;
  std::filesystem::directory_iterator Iterator(Folder, Code);
  for (; !Code && Iterator != std::filesystem::directory_iterator(); Iterator.increment(Code)) {
    Result.Value.push_back(Iterator->path().filename().string());
  }
  if (Code) {
    Result.Error = "cannot list " + Folder + ": " + Code.message();
    // The hint is added for the default folder alone, since any other missing folder says nothing
    // about how the machine started.
    if (Code == std::errc::no_such_file_or_directory && Folder == DefaultVariableFolder) {
      Result.Error += " (efivarfs is not mounted, or the machine did not start through UEFI)";
    }
    return Result;
  }
  Result.Ok = true;
  return Result;
}

Converted<std::optional<StoredVariable>> ReadStored(const std::string& Path) {
  Converted<std::optional<StoredVariable>> Result;
  struct stat Status = {};
  // A missing file is a success with an empty Value, so callers must check both Ok and Value.
  // lstat does not follow links, so a dangling link is not taken for an absent variable. Its other
  // errors fall through, and the read below decides.
  if (lstat(Path.c_str(), &Status) != 0 && errno == ENOENT) {
    Result.Ok = true;
    return Result;
  }
  const Converted<std::vector<uint8_t>> Bytes = ReadVariableFile(Path, LargestVariableFile);
  if (!Bytes.Ok) {
    Result.Error = Bytes.Error;
    return Result;
  }
  // A file of exactly 4 bytes passes and gives a variable with empty Data.
  if (Bytes.Value.size() < AttributeBytes) {
    Result.Error = "holds " + std::to_string(Bytes.Value.size()) +
                   " bytes, fewer than the 4-byte attribute prefix";
    return Result;
  }
  StoredVariable Variable;
  // Runs from the highest byte down, so the first byte of the file ends up lowest: 07 00 00 00
  // gives 0, 0, 0, then 7.
  for (size_t Index = AttributeBytes; Index > 0; --Index) {
    Variable.Attributes = (Variable.Attributes << 8) | Bytes.Value[Index - 1];
  }
  Variable.Data.assign(Bytes.Value.begin() + AttributeBytes, Bytes.Value.end());
  Result.Value = std::move(Variable);
  Result.Ok = true;
  return Result;
}

// Writes all of Bytes to Descriptor, however many calls it takes (a regular file only).
bool WriteAll(int Descriptor, std::span<const uint8_t> Bytes) {
  for (size_t Done = 0; Done < Bytes.size();) {
    const ssize_t Written = write(Descriptor, Bytes.data() + Done, Bytes.size() - Done);
    if (Written < 0 && errno == EINTR) {
      continue;
    }
    // A write that takes 0 bytes counts as failure, otherwise the loop might never end.
    if (Written <= 0) {
      return false;
    }
    Done += static_cast<size_t>(Written);
  }
  return true;
}

class FolderFiles final : public VariableStore {
 public:
  explicit FolderFiles(std::string Path) : Folder_(std::move(Path)) {}

  const std::string& Folder() const override { return Folder_; }
  bool IsEfivarfs() const override { return false; }
  Converted<std::vector<std::string>> Files() override { return ListFolder(Folder_); }
  Converted<std::optional<StoredVariable>> Read(const std::string& File) override {
    return ReadStored(Folder_ + "/" + File);
  }

  // A new file beside the target, renamed over it: a reader sees the old bytes or the new.
  std::string Write(const std::string& File, const StoredVariable& Variable) override {
    const std::string Target = Folder_ + "/" + File;
    // The temporary file sits in the same folder because rename cannot cross file systems. O_EXCL
    // below makes a leftover of the same name an error instead of reusing it.
    const std::string Temporary = Folder_ + "/." + File + ".new-" + std::to_string(getpid());
    const int Descriptor =
        open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (Descriptor < 0) {
      return ErrorText(errno);
    }
    const std::vector<uint8_t> Bytes = VariableFileBytes(Variable);
    // The data is flushed before the rename, so the target name is not switched to bytes that have
    // not reached the disk.
    const bool Written = WriteAll(Descriptor, Bytes) && fsync(Descriptor) == 0;
    int Error = errno;
    if (close(Descriptor) != 0 && Written) {
      Error = errno;
    }
    if (Written && rename(Temporary.c_str(), Target.c_str()) == 0) {
      return "";
    }
    // When the bytes were written, the failure is the rename's and errno still holds it; otherwise
    // the value saved before close counts. This must precede unlink, which can change errno.
    Error = Written ? errno : Error;
    unlink(Temporary.c_str());
    return ErrorText(Error);
  }

  std::string Remove(const std::string& File) override {
    const std::string Target = Folder_ + "/" + File;
    return unlink(Target.c_str()) == 0 || errno == ENOENT ? "" : ErrorText(errno);
  }

 private:
  std::string Folder_;
};

// The flag is cleared through a read-only descriptor (an immutable file cannot be opened for
// writing) and set back through it, on the same inode, after the write or on its failure.
class Efivarfs final : public VariableStore {
 public:
  // Real_ is computed from Folder_, which works because Folder_ is declared first; keep the member
  // order.
  Efivarfs(std::string Path, std::unique_ptr<ImmutableFlag> Flag)
      : Folder_(std::move(Path)), Flag_(std::move(Flag)), Real_(IsEfivarfsFolder(Folder_)) {}

  const std::string& Folder() const override { return Folder_; }
  // True even when Folder_ is not an efivarfs mount; Real_ tells the two apart.
  bool IsEfivarfs() const override { return true; }
  Converted<std::vector<std::string>> Files() override { return ListFolder(Folder_); }
  Converted<std::optional<StoredVariable>> Read(const std::string& File) override {
    return ReadStored(Folder_ + "/" + File);
  }

  std::string Write(const std::string& File, const StoredVariable& Variable) override {
    const std::string Path = Folder_ + "/" + File;
    Unlocked Guard;
    // On failure Unlock has already closed its descriptor, so this returns without Relock. An
    // absent file is no error and leaves Guard.Descriptor at -1.
    if (std::string Error = Unlock(Path, Guard); !Error.empty()) {
      return Error;
    }
    std::string Error;
    // Without O_TRUNC the old bytes stay until the write. In a plain folder, 12 bytes written over
    // 20 leave a tail of 8, which ftruncate then cuts.
    const int Descriptor = open(Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (Descriptor < 0) {
      Error = ErrorText(errno);
    } else {
      // One write: efivarfs hands it to the firmware as the whole variable.
      const std::vector<uint8_t> Bytes = VariableFileBytes(Variable);
      const ssize_t Written = write(Descriptor, Bytes.data(), Bytes.size());
      // A plain folder keeps no tail of a longer old value; efivarfs replaces the variable.
      const bool Failed =
          Written < 0 || (!Real_ && static_cast<size_t>(Written) == Bytes.size() &&
                          ftruncate(Descriptor, static_cast<off_t>(Bytes.size())) != 0);
      if (Failed) {
        Error = ErrorText(errno);
      } else if (static_cast<size_t>(Written) != Bytes.size()) {
        // A short write sets no errno, so the message gives the counts instead.
        Error = "only " + std::to_string(Written) + " of " + std::to_string(Bytes.size()) +
                " bytes were taken";
      }
      // close stands first in the condition so that it runs even after an earlier error, which is
      // then kept.
      if (close(Descriptor) != 0 && Error.empty()) {
        Error = ErrorText(errno);
      }
      // A file this write made and could not fill is no variable: take it away again.
      if (!Error.empty() && Guard.Descriptor < 0) {
        unlink(Path.c_str());
      }
    }
    return Relock(Guard, Error);
  }

  std::string Remove(const std::string& File) override {
    const std::string Path = Folder_ + "/" + File;
    Unlocked Guard;
    if (std::string Error = Unlock(Path, Guard); !Error.empty()) {
      return Error;
    }
    if (Guard.Descriptor < 0) {
      return "";  // already absent
    }
    if (unlink(Path.c_str()) != 0) {
      return Relock(Guard, ErrorText(errno));
    }
    close(Guard.Descriptor);  // the file is gone: no flag to set back
    return "";
  }

 private:
  struct Unlocked {
    int Descriptor = -1;  // open when the file existed
    bool WasImmutable = false;
  };

  // Opens an existing file read-only and clears its immutable flag when set.
  std::string Unlock(const std::string& Path, Unlocked& Guard) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes a symbolic link an
    // error.
    Guard.Descriptor = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (Guard.Descriptor < 0) {
      return errno == ENOENT ? "" : ErrorText(errno);
    }
    const int GetError = Flag_->Get(Guard.Descriptor, Guard.WasImmutable);
    // These errors mean the flag is unsupported, not that the file is unusable, so the change goes
    // ahead and Relock has nothing to restore.
    if (GetError == ENOTTY || GetError == EOPNOTSUPP || GetError == EINVAL) {
      Guard.WasImmutable = false;  // a file system without the flag
    } else if (GetError != 0) {
      // Guard.Descriptor keeps the closed number, so the caller must not pass Guard to Relock
      // after an error.
      close(Guard.Descriptor);
      return "cannot read its immutable flag: " + ErrorText(GetError);
    }
    if (Guard.WasImmutable) {
      if (const int SetError = Flag_->Set(Guard.Descriptor, false); SetError != 0) {
        close(Guard.Descriptor);
        return "cannot clear its immutable flag: " + ErrorText(SetError);
      }
    }
    return "";
  }

  // Sets the flag back when it was set; Error is what the change itself reported.
  std::string Relock(Unlocked& Guard, std::string Error) {
    if (Guard.Descriptor < 0) {
      return Error;
    }
    if (Guard.WasImmutable) {
      // A failure here is appended to the change's own error after "; ", so neither hides the
      // other.
      if (const int SetError = Flag_->Set(Guard.Descriptor, true); SetError != 0) {
        Error += (Error.empty() ? "" : "; ") +
                 std::string("its immutable flag could not be set back: ") + ErrorText(SetError);
      }
    }
    close(Guard.Descriptor);
    return Error;
  }

  std::string Folder_;
  std::unique_ptr<ImmutableFlag> Flag_;
  // Decided once, at construction; when true, Write skips ftruncate.
  bool Real_;
};

class KernelFlag final : public ImmutableFlag {
 public:
  int Get(int Descriptor, bool& Immutable) override {
    int Flags = 0;
    if (ioctl(Descriptor, FS_IOC_GETFLAGS, &Flags) != 0) {
      return errno;
    }
    Immutable = (Flags & FS_IMMUTABLE_FL) != 0;
    return 0;
  }
  int Set(int Descriptor, bool Immutable) override {
    int Flags = 0;
    if (ioctl(Descriptor, FS_IOC_GETFLAGS, &Flags) != 0) {
      return errno;
    }
    // The current flags are read first so that the other bits survive: clearing 0x10 in 0x30
    // writes back 0x20.
    Flags = Immutable ? (Flags | FS_IMMUTABLE_FL) : (Flags & ~FS_IMMUTABLE_FL);
    return ioctl(Descriptor, FS_IOC_SETFLAGS, &Flags) == 0 ? 0 : errno;
  }
};

}  // namespace

std::string GlobalVariableFile(const std::string& Name) {
  return Name + "-" + GlobalVariableGuidText;
}

std::vector<uint8_t> VariableFileBytes(const StoredVariable& Variable) {
  std::vector<uint8_t> Bytes;
  Bytes.reserve(AttributeBytes + Variable.Data.size());
  for (size_t Index = 0; Index < AttributeBytes; ++Index) {
    // Lowest byte first, the order ReadStored undoes: attributes 7 with 3 data bytes make a 7-byte
    // file starting 07 00 00 00.
    Bytes.push_back(static_cast<uint8_t>(Variable.Attributes >> (8 * Index)));
  }
  Bytes.insert(Bytes.end(), Variable.Data.begin(), Variable.Data.end());
  return Bytes;
}

std::unique_ptr<ImmutableFlag> KernelImmutableFlag() { return std::make_unique<KernelFlag>(); }

// The folder is not checked here; a missing one shows up as an error from a later call.
std::unique_ptr<VariableStore> FolderStore(const std::string& Path) {
  return std::make_unique<FolderFiles>(Path);
}

std::unique_ptr<VariableStore> EfivarfsStore(const std::string& Path,
                                             std::unique_ptr<ImmutableFlag> Flag) {
  // The store takes ownership of Flag, which must not be null: Unlock calls it unchecked once a
  // file exists.
  return std::make_unique<Efivarfs>(Path, std::move(Flag));
}

bool IsEfivarfsFolder(const std::string& Path) {
  struct statfs Status = {};
  // A path that statfs cannot examine, such as a missing one, gives false rather than an error.
  return statfs(Path.c_str(), &Status) == 0 &&
         static_cast<uint64_t>(Status.f_type) == uint64_t{EfivarfsMagic};
}

}  // namespace devpath

/*
 * Writes bytes to standard output or to a file that appears under its name only once complete.
 * Both file writers check the target, create a temporary file beside it, fill it through
 * FillTemporary, and then give it the final name: WriteWholeFile by rename, which replaces, and
 * WriteNewFile by hard link, which does not. Errors travel as errno values inside and become one
 * message line through Refusal at the end.
 */
#include "tools/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/InputFiles.h"

namespace devpath {

namespace {

// errno of the failed write, or 0 when all bytes went out.
int WriteAll(int File, const uint8_t* Bytes, size_t Count) {
  // One write may take only part of the bytes, so the loop advances by what was accepted and tries
  // again. A call interrupted by a signal before writing anything is simply repeated.
  while (Count != 0) {
    const ssize_t Written = write(File, Bytes, Count);
    if (Written < 0 && errno == EINTR) {
      continue;
    }
    if (Written <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it; otherwise the loop could
      // spin without progress.
      return Written < 0 ? errno : EIO;
    }
    Bytes += Written;
    Count -= static_cast<size_t>(Written);
  }
  return 0;
}

std::string Refusal(const std::string& Target, const std::string& Why) {
  return "cannot write " + Target + ": " + Why;
}

std::string TargetTypeRefusal(const std::string& Target, mode_t Mode) {
  return Refusal(Target, "it is " + FileTypeName(Mode) +
                             "; --out writes only a new file or over a regular file");
}

// The umask can be read only by setting it, so it is put back at once. With umask 022 the result
// is 0644.
mode_t NewFileMode() {
  const mode_t Mask = umask(0);
  umask(Mask);
  return 0666 & ~Mask;
}

// Writes, flushes and closes the temporary file; errno on failure.
int FillTemporary(int File, std::span<const uint8_t> Bytes, mode_t Mode) {
  int Error = WriteAll(File, Bytes.data(), Bytes.size());
  // mkostemp creates the file with mode 0600, so the wanted mode has to be set explicitly.
  if (Error == 0 && fchmod(File, Mode) != 0) {
    Error = errno;
  }
  // Flushed before the file gets its final name, so that after a crash the name does not lead to
  // data that never reached the disk.
  if (Error == 0 && fsync(File) != 0) {
    Error = errno;
  }
  // Closes on every path, as the caller does not, and reports a close error only when no earlier
  // one would be hidden by it.
  if (close(File) != 0 && Error == 0) {
    Error = errno;
  }
  return Error;
}

}  // namespace

std::string WriteStandardOutput(std::string_view Bytes) {
  const int Error =
      WriteAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
  return Error == 0 ? std::string() : Refusal("standard output", std::strerror(Error));
}

std::string WriteWholeFile(const std::string& Target, std::span<const uint8_t> Bytes) {
  if (Target == "-") {
    return WriteStandardOutput(
        std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
  }
  mode_t Mode = NewFileMode();
  struct stat Status = {};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test instead of
  // being followed.
  if (lstat(Target.c_str(), &Status) == 0) {
    if (!S_ISREG(Status.st_mode)) {
      return TargetTypeRefusal(Target, Status.st_mode);
    }
    Mode = Status.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Refusal(Target, std::strerror(errno));
  }
  // The temporary name extends the target's own path, which keeps both in one directory and so on
  // one file system, as rename requires. mkostemp overwrites the X characters in place, hence a
  // writable buffer with its own terminating zero.
  std::vector<char> Temporary(Target.begin(), Target.end());
  const std::string Suffix = ".devpath-XXXXXX";
  Temporary.insert(Temporary.end(), Suffix.begin(), Suffix.end());
  Temporary.push_back(0);
  const int File = mkostemp(Temporary.data(), O_CLOEXEC);
  if (File < 0) {
    return Refusal(Target, std::strerror(errno));
  }
  int Error = FillTemporary(File, Bytes, Mode);
  if (Error == 0 && rename(Temporary.data(), Target.c_str()) != 0) {
    Error = errno;
  }
  if (Error != 0) {
    // After any failure the target still holds its old content, and only the temporary file has to
    // go.
    unlink(Temporary.data());
    return Refusal(Target, std::strerror(Error));
  }
  return {};
}

std::string WriteNewFile(const std::string& Target, std::span<const uint8_t> Bytes) {
  struct stat Status = {};
  // Refuses early, before anything is written. lstat also finds a symbolic link whose destination
  // is missing, so that name counts as taken too.
  if (lstat(Target.c_str(), &Status) == 0) {
    return Refusal(Target, "it exists already; name a new file");
  }
  if (errno != ENOENT) {
    return Refusal(Target, std::strerror(errno));
  }
  std::vector<char> Temporary(Target.begin(), Target.end());
  const std::string Suffix = ".devpath-XXXXXX";
  Temporary.insert(Temporary.end(), Suffix.begin(), Suffix.end());
  Temporary.push_back(0);
  const int File = mkostemp(Temporary.data(), O_CLOEXEC);
  if (File < 0) {
    return Refusal(Target, std::strerror(errno));
  }
  int Error = FillTemporary(File, Bytes, NewFileMode());
  // A hard link fails when Target appeared meanwhile, where a rename would replace it.
  if (Error == 0 && link(Temporary.data(), Target.c_str()) != 0) {
    Error = errno;
  }
  // Removed on success as well: after the link the file has two names, and dropping this one
  // leaves Target. Error was saved before, so a change of errno here does not matter.
  unlink(Temporary.data());
  if (Error == EEXIST) {
    return Refusal(Target, "it exists already; name a new file");
  }
  return Error == 0 ? std::string() : Refusal(Target, std::strerror(Error));
}

}  // namespace devpath

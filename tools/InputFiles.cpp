#include "tools/InputFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace devpath {

namespace {

constexpr size_t ReadChunk = size_t{64} << 10;

std::string TooLarge(const std::string& Name, size_t Limit, std::string_view What) {
  return Name + ": more than " + std::to_string(Limit) + " bytes, too large for " +
         std::string(What);
}

// Reads File to its end into Bytes, at most Limit + 1 bytes; errno on failure. Waits for a
// non-blocking standard input instead of spinning on it.
bool ReadToEnd(int File, size_t Limit, size_t SizeHint, std::vector<uint8_t>& Bytes) {
  Bytes.reserve(std::min(SizeHint, Limit) + 1);
  for (;;) {
    const size_t Room = std::min(ReadChunk, Limit + 1 - Bytes.size());
    const size_t Filled = Bytes.size();
    Bytes.resize(Filled + Room);
    const ssize_t Read = read(File, Bytes.data() + Filled, Room);
    Bytes.resize(Filled + static_cast<size_t>(std::max<ssize_t>(Read, 0)));
    if (Read < 0 && errno == EINTR) {
      continue;
    }
    if (Read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd Wait = {File, POLLIN, 0};
      poll(&Wait, 1, -1);
      continue;
    }
    if (Read < 0) {
      return false;
    }
    if (Read == 0 || Bytes.size() > Limit) {
      return true;
    }
  }
}

}  // namespace

std::string FileTypeName(mode_t Mode) {
  if (S_ISLNK(Mode)) {
    return "a symbolic link";
  }
  if (S_ISDIR(Mode)) {
    return "a directory";
  }
  if (S_ISFIFO(Mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(Mode)) {
    return "a socket";
  }
  if (S_ISCHR(Mode) || S_ISBLK(Mode)) {
    return "a device";
  }
  return "not a regular file";
}

std::string InputName(const std::string& Name) { return Name == "-" ? "standard input" : Name; }

Converted<std::vector<uint8_t>> ReadWholeInput(const std::string& Name, size_t Limit,
                                               std::string_view What) {
  Converted<std::vector<uint8_t>> Result;
  const std::string Shown = InputName(Name);
  const auto Fail = [&Result](std::string Error) {
    Result.Error = std::move(Error);
    return Result;
  };
  int File = STDIN_FILENO;
  size_t SizeHint = ReadChunk;
  if (Name != "-") {
    // The type is checked before the open (opening a device can act on it) and again on
    // what was opened, non-blocking, so a FIFO put in the file's place cannot hang.
    struct stat Status = {};
    if (stat(Name.c_str(), &Status) != 0) {
      return Fail("cannot read " + Shown + ": " + std::strerror(errno));
    }
    if (!S_ISREG(Status.st_mode)) {
      return Fail(Shown + ": is " + FileTypeName(Status.st_mode) + ", not a regular file");
    }
    File = open(Name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (File < 0) {
      return Fail("cannot read " + Shown + ": " + std::strerror(errno));
    }
    if (fstat(File, &Status) != 0 || !S_ISREG(Status.st_mode)) {
      close(File);
      return Fail(Shown + ": changed into something other than a regular file");
    }
    if (static_cast<uint64_t>(Status.st_size) > Limit) {
      close(File);
      return Fail(TooLarge(Shown, Limit, What));
    }
    SizeHint = static_cast<size_t>(Status.st_size);
  }
  const bool Read = ReadToEnd(File, Limit, SizeHint, Result.Value);
  const int Error = errno;
  if (File != STDIN_FILENO) {
    close(File);
  }
  if (!Read) {
    return Fail("cannot read " + Shown + ": " + std::strerror(Error));
  }
  if (Result.Value.size() > Limit) {
    return Fail(TooLarge(Shown, Limit, What));
  }
  Result.Ok = true;
  return Result;
}

}  // namespace devpath

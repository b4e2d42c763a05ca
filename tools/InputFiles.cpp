/*
 * Reads a whole input into memory under a byte limit and turns each failure into a one-line
 * message. ReadWholeInput drives the work: a named file goes through OpenRegularFile, which hands
 * over an open descriptor and a size, while "-" uses standard input directly. Both then go through
 * ReadToEnd, which may return one byte more than the limit, and that extra byte is how the caller
 * recognises an oversized input.
 */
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

}  // namespace

std::string FileTypeName(mode_t Mode) {
  // OpenRegularFile takes its mode from stat, which follows links, so this case can only match a
  // mode obtained another way, such as with lstat.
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

OpenedRegularFile OpenRegularFile(const std::string& Path) {
  OpenedRegularFile Opened;
  const auto Fail = [&Opened](OpenedRegularFile::Failure Problem) {
    Opened.Problem = Problem;
    Opened.Error = errno;
    return Opened;
  };
  struct stat Status = {};
  if (stat(Path.c_str(), &Status) != 0) {
    return Fail(OpenedRegularFile::Failure::CannotStat);
  }
  if (!S_ISREG(Status.st_mode)) {
    Opened.Mode = Status.st_mode;
    return Fail(OpenedRegularFile::Failure::NotRegular);
  }
  // O_NONBLOCK makes opening a FIFO for reading return at once even with no writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int File = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (File < 0) {
    return Fail(OpenedRegularFile::Failure::CannotOpen);
  }
  // The path may name another file by now, so the type and size come from the descriptor itself.
  if (fstat(File, &Status) != 0 || !S_ISREG(Status.st_mode)) {
    close(File);
    return Fail(OpenedRegularFile::Failure::Changed);
  }
  Opened.Descriptor = File;
  Opened.Size = static_cast<uint64_t>(Status.st_size);
  return Opened;
}

bool ReadToEnd(int File, size_t Limit, size_t SizeHint, std::vector<uint8_t>& Bytes) {
  const size_t Cap = Limit + 1;
  // The spare byte lets end of file show up without growing the buffer: with SizeHint 10 and Limit
  // 100 it holds 11 bytes, so after 10 are read the next read still has room and returns 0.
  Bytes.resize(std::min(std::min(SizeHint, Limit) + 1, Cap));
  size_t Filled = 0;
  while (Filled < Cap) {
    if (Filled == Bytes.size()) {
      // The size is at least 1, so doubling always makes progress; in that example it goes 11, 22,
      // 44, 88, 101.
      Bytes.resize(std::min(Cap, Bytes.size() * 2));
    }
    const ssize_t Read = read(File, Bytes.data() + Filled, Bytes.size() - Filled);
    if (Read < 0 && errno == EINTR) {
      continue;
    }
    if (Read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Sleeps without a timeout instead of spinning; the repeated read then reports data, end or
      // error.
      pollfd Wait = {File, POLLIN, 0};
      poll(&Wait, 1, -1);
      continue;
    }
    if (Read < 0) {
      Bytes.resize(Filled);
      return false;
    }
    if (Read == 0) {
      break;
    }
    Filled += static_cast<size_t>(Read);
  }
  Bytes.resize(Filled);
  return true;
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
    const OpenedRegularFile Opened = OpenRegularFile(Name);
    switch (Opened.Problem) {
      case OpenedRegularFile::Failure::None:
        break;
      case OpenedRegularFile::Failure::NotRegular:
        return Fail(Shown + ": is " + FileTypeName(Opened.Mode) + ", not a regular file");
      case OpenedRegularFile::Failure::Changed:
        return Fail(Shown + ": changed into something other than a regular file");
      case OpenedRegularFile::Failure::CannotStat:
      case OpenedRegularFile::Failure::CannotOpen:
        return Fail("cannot read " + Shown + ": " + std::strerror(Opened.Error));
    }
    if (Opened.Size > Limit) {
      close(Opened.Descriptor);
      return Fail(TooLarge(Shown, Limit, What));
    }
    File = Opened.Descriptor;
    SizeHint = static_cast<size_t>(Opened.Size);
  }
  const bool Read = ReadToEnd(File, Limit, SizeHint, Result.Value);
  // Saved before close, which may overwrite errno.
  const int Error = errno;
  if (File != STDIN_FILENO) {
    close(File);
  }
  if (!Read) {
    return Fail("cannot read " + Shown + ": " + std::strerror(Error));
  }
  // Catches standard input and files that held more than their reported size.
  if (Result.Value.size() > Limit) {
    return Fail(TooLarge(Shown, Limit, What));
  }
  Result.Ok = true;
  return Result;
}

}  // namespace devpath

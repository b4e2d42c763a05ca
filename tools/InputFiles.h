// Whole inputs read with a bound, from a named regular file or from standard input ("-").
// Nothing is read past the bound plus one byte, so an endless stream (/dev/zero, a pipe that
// never closes its end early) is refused as soon as it passes the bound, and a named file
// that is not a regular file (a FIFO, a device, a directory) is refused before it is opened
// for reading, so it can never block or stream forever.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/DevicePathStrings.h"

namespace devpath {

// What a file of this type is, for messages: "a FIFO", "a device", "a directory", ...
std::string FileTypeName(mode_t Mode);

// "standard input" for "-", the name itself otherwise: how messages name an input.
std::string InputName(const std::string& Name);

// A named file opened for a bounded read. Its type is checked before the open (opening a
// device can act on it) and again on what was opened, non-blocking, so a FIFO put in its
// place cannot hang the open. Descriptor is open only when Problem is None.
struct OpenedRegularFile {
  enum class Failure { None, CannotStat, NotRegular, CannotOpen, Changed };
  Failure Problem = Failure::None;
  int Error = 0;    // errno of the call that failed
  mode_t Mode = 0;  // of a file that is not a regular one
  int Descriptor = -1;
  uint64_t Size = 0;  // as fstat gave it: a hint only, the read goes to the end
};
OpenedRegularFile OpenRegularFile(const std::string& Path);

// Reads File to its end, at most Limit + 1 bytes, into a buffer sized from SizeHint and grown
// while full; false (errno set) on a read error. Waits on a non-blocking standard input.
bool ReadToEnd(int File, size_t Limit, size_t SizeHint, std::vector<uint8_t>& Bytes);

// The bytes of the file Name, or of standard input when Name is "-", at most Limit of them.
// Refused, with one line naming the input: a named file that is missing, unreadable or not
// a regular file; a read error; more than Limit bytes ("... too large for What").
Converted<std::vector<uint8_t>> ReadWholeInput(const std::string& Name, size_t Limit,
                                               std::string_view What);

}  // namespace devpath

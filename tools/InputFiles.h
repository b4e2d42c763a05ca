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

// The bytes of the file Name, or of standard input when Name is "-", at most Limit of them.
// Refused, with one line naming the input: a named file that is missing, unreadable or not
// a regular file; a read error; more than Limit bytes ("... too large for What").
Converted<std::vector<uint8_t>> ReadWholeInput(const std::string& Name, size_t Limit,
                                               std::string_view What);

}  // namespace devpath

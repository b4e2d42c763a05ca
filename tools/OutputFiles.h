// Output that is either whole or absent: standard output written to the last byte with its
// errors reported, and files written beside their target and renamed over it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace devpath {

// Writes all of Bytes to standard output. An empty string on success, otherwise the line
// saying why (a full disk, a closed descriptor).
std::string WriteStandardOutput(std::string_view Bytes);

// Writes Bytes as the file Target: "-" is standard output; a missing Target becomes a new
// file (mode 0666 less the umask); an existing regular file is replaced and keeps its mode.
// Anything else is refused unwritten: a symbolic link (a link in a shared folder may point
// at someone else's file), a directory, a FIFO, a device or a socket. The bytes go to a new
// file beside Target that is renamed over it, so Target is never half-written (other hard
// links of a replaced file keep the old bytes). An empty string on success, otherwise the
// one line saying why.
std::string WriteWholeFile(const std::string& Target, std::span<const uint8_t> Bytes);

// Writes Bytes as a new file Target, the same way, but never over anything already there
// (a backup must not replace an earlier one): an existing Target is refused unwritten.
std::string WriteNewFile(const std::string& Target, std::span<const uint8_t> Bytes);

}  // namespace devpath

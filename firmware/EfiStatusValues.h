// The warning codes and the error codes that firmware/EfiTypes.h does not name, numbered as
// the UEFI status codes are.
#pragma once

#include "firmware/EfiTypes.h"

// Status values that add to the base set in firmware/EfiTypes.h, so a status can be compared by
// name. Warnings are small plain numbers with the high bit clear, so EfiIsError reports false for
// them and a caller that tests only for errors carries on as after success.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;

// EfiEncodeError sets bit 63, so code 10 becomes 0x800000000000000A. The jumps at 14, 15 and 20
// are the codes EfiTypes.h already defines; defining one here too would be a redefinition.
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiEncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiEncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiEncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiEncodeError(13);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiEncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiEncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiEncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiEncodeError(19);
inline constexpr EFI_STATUS EFI_ABORTED = EfiEncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiEncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiEncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiEncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiEncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiEncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiEncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiEncodeError(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiEncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiEncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiEncodeError(33);

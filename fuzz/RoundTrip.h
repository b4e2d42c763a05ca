// The round trip of path texts: for a path a parser made, printing its bytes gives a text that
// parses again to the same bytes. Used by the whole-path and load-option fuzz targets.
//
// Forms the round trip cannot hold, skipped with their reason:
// - end nodes that the generic keywords place where a text cannot show them: an end of the
//   whole path before the last node (printing stops there), or an end of instance with data
//   (it prints as "," alone). Empty instances (an end of instance at the start, at the end or
//   beside another) print as an empty text between commas and read back.
// - hardware and ACPI nodes made by a generic keyword with bytes their printers do not show
//   (after a fixed layout, after the last ACPI address entry or expanded ACPI string), or
//   expanded ACPI strings holding path syntax or control characters;
// - an expanded ACPI node with a UID that is not 0, empty HIDSTR and CIDSTR and a UIDSTR: its
//   AcpiExp form has no UID.
// A node family whose text cannot show every byte of some node adds it to LossyNodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "devicepath/DevicePathText.h"
#include "devicepath/MessagingNodes.h"
#include "devicepath/VendorNodes.h"
#include "driver/SmmPool.h"
#include "fuzz/FuzzDevicePath.h"

namespace fuzzroundtrip {

using fuzztext::Require;

struct LossyNode {
  UINT8 Type;
  UINT8 SubType;
  // Whether this node of the kind (Length bytes, a node a parser made) is one its text cannot
  // show; null when none of the kind can be shown.
  bool (*Loses)(const UINT8* Node, UINTN Length);
};

inline UINT32 NodeField32(const UINT8* Node, UINTN Offset) {
  return Node[Offset] | Node[Offset + 1] << 8 | Node[Offset + 2] << 16 |
         static_cast<UINT32>(Node[Offset + 3]) << 24;
}

// A file path prints bare, or as File(...) when it holds path syntax or is empty; either
// reads back unless the name's parentheses do not pair up, a zero ends it before the node
// does, or the node has an odd Length.
inline bool FilePathTextLoses(const UINT8* Node, UINTN Length) {
  if (Length < 6 || Length % 2 != 0 || Node[Length - 2] != 0 || Node[Length - 1] != 0) {
    return true;
  }
  UINTN Depth = 0;
  for (UINTN Offset = 4; Offset + 2 < Length; Offset += 2) {
    const UINT16 Character = static_cast<UINT16>(Node[Offset] | Node[Offset + 1] << 8);
    if (Character == 0 || (Character == u')' && Depth == 0)) {
      return true;
    }
    Depth += Character == u'(' ? 1 : 0;
    Depth -= Character == u')' ? 1 : 0;
  }
  return Depth != 0;
}

// DNS prints whole 16-byte entries of one family, Dns() for none, which reads back as IPv4;
// an IPv4 entry shows its first 4 bytes only.
inline bool DnsTextLoses(const UINT8* Node, UINTN Length) {
  if (Length < 5 || (Length - 5) % 16 != 0 || Node[4] > 1) {
    return true;
  }
  if (Length == 5) {
    return Node[4] != 0;
  }
  for (UINTN Slot = 5; Node[4] == 0 && Slot < Length; Slot += 16) {
    for (UINTN Offset = Slot + 4; Offset < Slot + 16; ++Offset) {
      if (Node[Offset] != 0) {
        return true;
      }
    }
  }
  return false;
}

// Whether an expanded ACPI string byte reads back as itself inside a node text: path syntax
// splits the text at it, and a line feed prints as CR LF.
inline bool TextCarriesStringByte(UINT8 Byte) {
  return Byte >= 0x20 && Byte != ',' && Byte != '(' && Byte != ')' && Byte != '/';
}

// An expanded ACPI node whose strings all end inside it (the others print in the generic
// form) loses bytes after its last string, string bytes its text cannot carry, and with empty
// HIDSTR and CIDSTR and a UIDSTR, a UID that is not 0: the AcpiExp form has none.
inline bool ExpandedAcpiTextLoses(const UINT8* Node, UINTN Length) {
  UINTN StringLengths[3] = {};
  UINTN Offset = 16;
  for (UINTN& StringLength : StringLengths) {
    const UINTN Start = Offset;
    while (Offset < Length && TextCarriesStringByte(Node[Offset])) {
      ++Offset;
    }
    if (Offset < Length && Node[Offset] != 0) {
      return true;
    }
    if (Offset >= Length) {
      return false;
    }
    StringLength = Offset - Start;
    ++Offset;
  }
  const bool HidesUid = NodeField32(Node, 8) != 0 && StringLengths[0] == 0 &&
                        StringLengths[1] != 0 && StringLengths[2] == 0;
  // EISA text holds bits 14..0 of an identifier's letter half: bit 15 of HID or CID is lost.
  const bool DropsEisaBit = ((NodeField32(Node, 4) | NodeField32(Node, 12)) & 0x8000) != 0;
  return Offset != Length || HidesUid || DropsEisaBit;
}

// Bytes after the last whole entry are not printed.
inline bool AcpiAdrTextLoses(const UINT8* Node, UINTN Length) {
  (void)Node;
  return Length >= 8 && (Length - 8) % 4 != 0;
}

// Nodes whose printed form drops information, with the reason beside each predicate.
constexpr std::initializer_list<LossyNode> LossyNodes = {
    {ACPI_DEVICE_PATH, 0x02, ExpandedAcpiTextLoses},
    {ACPI_DEVICE_PATH, 0x03, AcpiAdrTextLoses},
    // ATAPI: channel and drive numbers other than 0 and 1 print as Primary and Master.
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, nullptr},
    // Fibre Channel (both forms) and 1394: the reserved word is not shown, nor are bytes past
    // the layout.
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, nullptr},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, nullptr},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, nullptr},
    // USB WWID: the serial number prints as it is, so a parenthesis in it (balanced in the
    // parsed text by one in another argument) can change where the printed text splits.
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, nullptr},
    // SAS Ex: a topology word that gives no drive bay, or says no topology is given, prints
    // without the bits it leaves unused.
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, nullptr},
    {0x03, 0x0B, nullptr},  // MAC: the bytes past its interface type's address size do not print
    {0x03, 0x0C, nullptr},  // IPv4: ports never print; a Length other than 19 or 27 loses its tail
    {0x03, 0x0D, nullptr},  // IPv6: ports never print; a Length other than 43 or 60 loses its tail
    {0x03, 0x0E,
     nullptr},  // UART: the reserved field does not print; codes past the tables print "x"
    {0x03, 0x13, nullptr},  // iSCSI: bytes after the name's zero, option bits it does not name
    {0x03, 0x18, nullptr},  // URI: a zero byte ends the printed text
    {0x03, 0x1C, nullptr},  // Wi-Fi: bytes after the SSID's first zero; a longer node's extra bytes
    {0x03, 0x1F, DnsTextLoses},
    {0x04, 0x01,
     nullptr},  // hard drive: PartitionFormat and unused signature bytes are not printed
    {0x04, 0x04, FilePathTextLoses},
    {0x04, 0x08, nullptr},  // offset range: Reserved is not printed
    {0x05, 0x01, nullptr},  // BBS: a description of any bytes, and bytes after its zero
};

// The kinds whose printers write a form chosen to read back (File(...), a hex HID, Dns()):
// a node of these that is not lossy must read back from its text.
inline bool PrintsToReadBack(const UINT8* Node, UINTN Length) {
  return (Node[0] == MEDIA_DEVICE_PATH && Node[1] == 0x04 && !FilePathTextLoses(Node, Length)) ||
         (Node[0] == ACPI_DEVICE_PATH && Node[1] == 0x01 && Length == 12) ||
         (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == 0x1F && !DnsTextLoses(Node, Length));
}

inline bool IsLossy(const UINT8* Node, UINTN Length) {
  for (const LossyNode& Row : LossyNodes) {
    if (Row.Type == Node[0] && Row.SubType == Node[1]) {
      return Row.Loses == nullptr || Row.Loses(Node, Length);
    }
  }
  return false;
}

// Whether the nodes of a parsed path (ending with its end node) print to a text that can
// read back to them.
inline bool TextCanHold(const UINT8* Bytes, UINTN Size) {
  for (UINTN Offset = 0; Offset < Size;) {
    const UINT8 Type = Bytes[Offset];
    const UINT8 SubType = Bytes[Offset + 1];
    const UINTN Length = Bytes[Offset + 2] | static_cast<UINTN>(Bytes[Offset + 3]) << 8;
    const bool Last = Offset + Length == Size;
    if (Type == END_DEVICE_PATH_TYPE) {
      if (Last) {
        return SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      }
      if (SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE || Length != DeviceNodeHeaderLength) {
        return false;
      }
    } else if (IsLossy(Bytes + Offset, Length)) {
      return false;
    }
    Offset += Length;
  }
  return false;
}

inline std::vector<UINT8> Parse(const CHAR16* Text, bool& Parsed) {
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  UINTN Size = 0;
  DevicePathFault Fault = {};
  Parsed = !EfiIsError(DevicePathFromText(Text, &Path, &Size, &Fault));
  if (!Parsed) {
    Require(Fault.Message[0] != 0, "a refusal says why");
    return {};
  }
  const auto* Bytes = reinterpret_cast<const UINT8*>(Path);
  std::vector<UINT8> Result(Bytes, Bytes + Size);
  ReleasePool(Path);
  return Result;
}

// Bytes ends with its end node. When its text can hold it, the text must parse back to it.
inline void RequireRoundTrip(const std::vector<UINT8>& Bytes) {
  if (!TextCanHold(Bytes.data(), Bytes.size())) {
    return;
  }
  TextOutputBuffer Printed = {};
  DevicePathFault Fault = {};
  Require(!EfiIsError(DevicePathToText(Bytes.data(), Bytes.size(), false, false, &Printed, &Fault)),
          "a parsed path prints");
  bool Reparsed = false;
  const std::vector<UINT8> Again = Parse(Printed.Text, Reparsed);
  ReleasePool(Printed.Text);
  Require(Reparsed, "the printed text parses");
  Require(Again == Bytes, "the printed text parses to the same bytes");
}

}  // namespace fuzzroundtrip

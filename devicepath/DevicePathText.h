// Single nodes and whole device paths to text and back, through the tables. Host library
// only: the image carries the single-node routines and the tables, not these walkers.
#pragma once

#include "devicepath/DevicePathTables.h"

// The printer of the row that matches Type and SubType, or GenericNodeToText when none does.
DeviceNodeToText FindDeviceNodePrinter(UINT8 Type, UINT8 SubType);

// The parser of the keyword of KeywordLength characters (matched whole and
// case-sensitively), or null.
DeviceNodeFromText FindDeviceNodeParser(const CHAR16* Keyword, UINTN KeywordLength);

// Why a path or text was refused. Positions count from 0: in a binary path the byte where the
// faulty node starts, in a text the first faulty character (characters are Unicode code
// points: a surrogate pair counts once). Message is "node N at byte B: Reason" (or "at
// character C"), or the Reason alone when no node is at fault (AtNode false), so callers that
// count from another base can rebuild it from the fields.
struct DevicePathFault {
  UINTN NodeIndex;
  UINTN Offset;
  BOOLEAN AtNode;
  CHAR8 Reason[200];
  CHAR8 Message[256];
};

// Appends the text of the path in Size bytes at Path: nodes joined by "/", instances by the
// end-of-instance node's ",", up to the end-of-entire-path node or the end of the bytes.
// EFI_INVALID_PARAMETER (with Fault filled) for a node whose Length is below 4 or runs past
// the bytes; EFI_OUT_OF_RESOURCES when the text could not grow. Text afterwards is never null
// on success.
EFI_STATUS DevicePathToText(const VOID* Path, UINTN Size, BOOLEAN DisplayOnly,
                            BOOLEAN AllowShortcuts, TextOutputBuffer* Text, DevicePathFault* Fault);

// The path of a text: nodes separated by "/" and instances by "," outside parentheses, each
// node Keyword(parameters), File(path) or a file path alone; an instance with no node (the
// text "," or "Pci(0x1F,0x2),") is an end-of-instance node with nothing before it, as
// DevicePathToText prints one. The result ends with the end-of-entire-path node. *Path is pool
// memory of *Size bytes, released with ReleasePool. EFI_INVALID_PARAMETER (with Fault
// filled) for text that is not a path, EFI_OUT_OF_RESOURCES when memory ran out.
EFI_STATUS DevicePathFromText(const CHAR16* Text, EFI_DEVICE_PATH_PROTOCOL** Path, UINTN* Size,
                              DevicePathFault* Fault);

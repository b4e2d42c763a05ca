// The three tables that bind node kinds to their routines. Constant data; C linkage, so the
// image's map names them and tests can find them in the loaded image.
#pragma once

#include "devicepath/DevicePathCodec.h"

// The row whose Type and SubType equal a node's selects its printer.
struct DeviceNodeToTextRow {
  UINT8 Type;
  UINT8 SubType;
  DeviceNodeToText Printer;
};

// Keywords match whole and case-sensitively. They are ASCII, so they are kept as 8-bit text
// and compared with the wide text character by character.
struct DeviceNodeFromTextRow {
  const CHAR8* Keyword;
  DeviceNodeFromText Parser;
};

// Names a node type for the generic text of nodes no printer row matches.
struct DeviceTypeNameRow {
  UINT8 Type;
  const CHAR8* Name;  // ASCII, as the keywords
};

extern "C" const DeviceNodeToTextRow DeviceNodeToTextTable[];
extern "C" const UINTN DeviceNodeToTextTableRows;
extern "C" const DeviceNodeFromTextRow DeviceNodeFromTextTable[];
extern "C" const UINTN DeviceNodeFromTextTableRows;
extern "C" const DeviceTypeNameRow DeviceTypeNameTable[];
extern "C" const UINTN DeviceTypeNameTableRows;

// The three tables that bind node kinds to their routines. Constant data; C linkage, so the
// image's map names them and tests can find them in the loaded image.
#pragma once

#include "devicepath/DevicePathCodec.h"

// The row whose Type and SubType equal a node's selects its printer, the same row of
// DeviceNodeToTextPrinters.
struct DeviceNodeToTextRow {
  UINT8 Type;
  UINT8 SubType;
};

// Names a node type for the generic text of nodes no printer row matches; the name is held in
// the row, so the row has no pointer to relocate.
struct DeviceTypeNameRow {
  UINT8 Type;
  CHAR8 Name[13];  // ASCII, as the keywords; zero-ended
};

extern "C" const DeviceNodeToTextRow DeviceNodeToTextTable[];
extern "C" const UINTN DeviceNodeToTextTableRows;
extern "C" const INT32 DeviceNodeToTextPrinters[];  // by the rows of DeviceNodeToTextTable
// Row N's parser is row N of DeviceNodeFromTextTable, its keyword the Nth zero-ended text of
// DeviceNodeKeywords. Keywords match whole and case-sensitively. They are ASCII, so they are
// kept as 8-bit text and compared with the wide text character by character.
extern "C" const INT32 DeviceNodeFromTextTable[];
extern "C" const UINTN DeviceNodeFromTextTableRows;
extern "C" const CHAR8 DeviceNodeKeywords[];
extern "C" const DeviceTypeNameRow DeviceTypeNameTable[];
extern "C" const UINTN DeviceTypeNameTableRows;

// The keyword of Row, counted through Keywords (the table's keywords, or the image's copy).
inline const CHAR8* DeviceNodeKeywordOfRow(const CHAR8* Keywords, UINTN Row) {
  for (; Row > 0; --Row) {
    while (*Keywords != 0) {
      ++Keywords;
    }
    ++Keywords;
  }
  return Keywords;
}

// The routine of row Row of a table of routine offsets (DeviceNodeToTextPrinters,
// DeviceNodeFromTextTable, or the image's copy of one): each row is its routine's offset from
// the table's start.
template <typename Routine>
inline Routine DeviceNodeRoutineAt(const INT32* Table, UINTN Row) {
  const UINT8* Code = reinterpret_cast<const UINT8*>(Table) + Table[Row];
  return reinterpret_cast<Routine>(const_cast<UINT8*>(Code));  // a routine's address, not data
}

inline DeviceNodeToText DeviceNodePrinterOfRow(UINTN Row) {
  return DeviceNodeRoutineAt<DeviceNodeToText>(DeviceNodeToTextPrinters, Row);
}

inline DeviceNodeFromText DeviceNodeParserOfRow(UINTN Row) {
  return DeviceNodeRoutineAt<DeviceNodeFromText>(DeviceNodeFromTextTable, Row);
}

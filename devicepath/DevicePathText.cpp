#include "devicepath/DevicePathText.h"

#include "base/Memory.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/MediaNodes.h"
#include "devicepath/NodeText.h"
#include "driver/SmmPool.h"

namespace {

// Keywords and node texts quoted in messages, cut to a line's worth. Messages are narrow, so
// a character beyond ASCII is written as \uHHHH rather than cut to its low byte.
struct QuotedText {
  CHAR16 Characters[49];
};

QuotedText Quote(const CHAR16* Text) {
  constexpr UINTN Room = sizeof(QuotedText::Characters) / sizeof(CHAR16) - 1;
  constexpr CHAR16 HexDigits[] = u"0123456789ABCDEF";
  QuotedText Quoted = {};
  UINTN Length = 0;
  for (const CHAR16* Next = Text; *Next != 0; ++Next) {
    const CHAR16 Character = *Next;
    if (Character < 0x80 && Length < Room) {
      Quoted.Characters[Length++] = Character;
    } else if (Character >= 0x80 && Length + 6 <= Room) {
      const CHAR16 Escape[] = {u'\\',
                               u'u',
                               HexDigits[Character >> 12],
                               HexDigits[(Character >> 8) & 0xF],
                               HexDigits[(Character >> 4) & 0xF],
                               HexDigits[Character & 0xF]};
      for (const CHAR16 Written : Escape) {
        Quoted.Characters[Length++] = Written;
      }
    } else {
      break;
    }
  }
  return Quoted;
}

// The reason alone, when no node is at fault (a text too long, memory run out).
template <typename... Args>
EFI_STATUS RefuseWhole(DevicePathFault* Fault, NarrowFormatText<Args...> Format, Args... Values) {
  Fault->NodeIndex = 0;
  Fault->Offset = 0;
  Fault->AtNode = false;
  FormatWithFlags(Fault->Reason, sizeof(Fault->Reason), 0, Format, Values...);
  FormatWithFlags(Fault->Message, sizeof(Fault->Message), 0, "%a",
                  static_cast<const CHAR8*>(Fault->Reason));
  return EFI_INVALID_PARAMETER;
}

// "node N at Unit Offset: reason", Unit "byte" or "character".
template <typename... Args>
EFI_STATUS Refuse(DevicePathFault* Fault, UINTN NodeIndex, const CHAR8* Unit, UINTN Offset,
                  NarrowFormatText<Args...> Format, Args... Values) {
  RefuseWhole(Fault, Format, Values...);
  Fault->NodeIndex = NodeIndex;
  Fault->Offset = Offset;
  Fault->AtNode = true;
  FormatWithFlags(Fault->Message, sizeof(Fault->Message), 0, "node %lu at %a %lu: %a", NodeIndex,
                  Unit, Offset, static_cast<const CHAR8*>(Fault->Reason));
  return EFI_INVALID_PARAMETER;
}

bool IsEndOfEntirePath(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool IsEndOfInstance(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

// The node at Offset, checked to lie whole inside the Size bytes; null after filling Fault.
const EFI_DEVICE_PATH_PROTOCOL* CheckedNodeAt(const UINT8* Bytes, UINTN Size, UINTN Offset,
                                              UINTN Index, DevicePathFault* Fault) {
  const UINTN Left = Size - Offset;
  if (Left < DeviceNodeHeaderLength) {
    Refuse(Fault, Index, "byte", Offset, "%lu byte%a left, too few for a node header", Left,
           Left == 1 ? "" : "s");
    return nullptr;
  }
  const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Bytes + Offset);
  const UINTN Length = Node->Length.Get();
  if (Length < DeviceNodeHeaderLength) {
    Refuse(Fault, Index, "byte", Offset, "Length %lu is below 4", Length);
    return nullptr;
  }
  if (Length > Left) {
    Refuse(Fault, Index, "byte", Offset, "Length %lu runs past the end (%lu bytes left)", Length,
           Left);
    return nullptr;
  }
  return Node;
}

// A growing byte buffer of pool memory for the path being built.
struct PathBytes {
  UINT8* Bytes;
  UINTN Size;
  UINTN Capacity;
};

bool AppendPathBytes(PathBytes* Path, const VOID* Bytes, UINTN Count) {
  if (Count > Path->Capacity - Path->Size) {
    UINTN Capacity = Path->Capacity < 64 ? 64 : Path->Capacity;
    while (Count > Capacity - Path->Size) {
      Capacity *= 2;
    }
    VOID* Grown = ReallocateSmramPool(Path->Size, Capacity, Path->Bytes);
    if (Grown == nullptr) {
      return false;
    }
    Path->Bytes = static_cast<UINT8*>(Grown);
    Path->Capacity = Capacity;
  }
  CopyBytes(Path->Bytes + Path->Size, Bytes, Count);
  Path->Size += Count;
  return true;
}

bool AppendEndNode(PathBytes* Path, UINT8 SubType) {
  const UINT8 End[] = {END_DEVICE_PATH_TYPE, SubType, DeviceNodeHeaderLength, 0};
  return AppendPathBytes(Path, End, sizeof(End));
}

// One node text of a whole text: [Start, End) in the working copy, the separator before it
// (0 at the start) and where the whole text begins, for positions.
struct NodeText {
  CHAR16* Start;
  CHAR16* End;
  UINTN Index;
  CHAR16 Before;
  const CHAR16* Whole;
};

bool IsLowSurrogate(CHAR16 Unit) { return Unit >= 0xDC00 && Unit < 0xE000; }
bool IsHighSurrogate(CHAR16 Unit) { return Unit >= 0xD800 && Unit < 0xDC00; }

// The position of At in characters: UTF-16 units, a surrogate pair counted once.
UINTN CharacterPosition(const NodeText* Text, const CHAR16* At) {
  UINTN Position = 0;
  for (const CHAR16* Scan = Text->Whole; Scan < At; ++Scan) {
    const bool SecondOfPair =
        Scan > Text->Whole && IsLowSurrogate(*Scan) && IsHighSurrogate(Scan[-1]);
    Position += SecondOfPair ? 0 : 1;
  }
  return Position;
}

template <typename... Args>
EFI_STATUS RefuseText(DevicePathFault* Fault, const NodeText* Text, const CHAR16* At,
                      NarrowFormatText<Args...> Format, Args... Values) {
  return Refuse(Fault, Text->Index, "character", CharacterPosition(Text, At), Format, Values...);
}

// Finds where the node that starts at Text->Start ends: at the first "/" or "," outside
// parentheses, or the terminator. A ")" that closes nothing, or a "(" left open, is named.
EFI_STATUS FindNodeEnd(NodeText* Text, DevicePathFault* Fault) {
  UINTN Depth = 0;
  const CHAR16* Opened = nullptr;  // the outermost "(" not yet closed
  CHAR16* Scan = Text->Start;
  for (; *Scan != 0 && !(Depth == 0 && (*Scan == u'/' || *Scan == u',')); ++Scan) {
    if (*Scan == u'(') {
      Opened = Depth == 0 ? Scan : Opened;
      ++Depth;
    } else if (*Scan == u')') {
      if (Depth == 0) {
        return RefuseText(Fault, Text, Scan, "\")\" without \"(\"");
      }
      --Depth;
    }
  }
  if (Depth != 0) {
    return RefuseText(Fault, Text, Opened, "\"(\" without \")\"");
  }
  Text->End = Scan;
  return EFI_SUCCESS;
}

// Splits Keyword(parameters) in place: zero characters replace "(" and the closing ")". A
// node text without parentheses is a file path: *Parameters stays null and nothing changes.
EFI_STATUS SplitNodeText(const NodeText* Text, CHAR16** Parameters, DevicePathFault* Fault) {
  CHAR16* Open = Text->Start;
  while (Open < Text->End && *Open != u'(') {
    ++Open;
  }
  if (Open == Text->End) {
    return EFI_SUCCESS;
  }
  // The parenthesis that closes Open must end the node text.
  UINTN Depth = 0;
  CHAR16* Close = Open;
  for (; Close < Text->End; ++Close) {
    Depth += *Close == u'(' ? 1 : 0;
    Depth -= *Close == u')' ? 1 : 0;
    if (Depth == 0) {
      break;
    }
  }
  if (Close + 1 != Text->End) {
    return RefuseText(Fault, Text, Close + 1, "text after the closing \")\"");
  }
  *Open = 0;
  *Close = 0;
  *Parameters = Open + 1;
  return EFI_SUCCESS;
}

// Moves a node a parser made to the end of the path.
EFI_STATUS AppendParsedNode(PathBytes* Path, EFI_DEVICE_PATH_PROTOCOL* Node) {
  const bool Appended = AppendPathBytes(Path, Node, Node->Length.Get());
  ReleasePool(Node);
  return Appended ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// The file-path node of PathText, which ends at End (put back afterwards).
EFI_STATUS ParseFilePathText(const NodeText* Text, CHAR16* PathText, CHAR16* End, PathBytes* Path,
                             DevicePathFault* Fault) {
  const CHAR16 Separator = *End;
  *End = 0;
  EFI_DEVICE_PATH_PROTOCOL* Node = FilePathFromText(PathText);
  *End = Separator;
  if (Node == nullptr) {
    return RefuseText(Fault, Text, Text->Start,
                      "file path made no node (too long for a node, or out of memory)");
  }
  return AppendParsedNode(Path, Node);
}

// Whether the keyword of KeywordLength characters is "File", the spelling File(\EFI\...) of a
// file-path node that other boot tools print. It is no table keyword: the path has none.
bool IsFileKeyword(const CHAR16* Keyword, UINTN KeywordLength) {
  return KeywordLength == 4 && Keyword[0] == u'F' && Keyword[1] == u'i' && Keyword[2] == u'l' &&
         Keyword[3] == u'e';
}

// An empty node text is an instance with no node when it stands between instance separators
// (or the start and the end); beside a "/" it is a missing node.
bool IsEmptyInstance(const NodeText* Text) { return Text->Before != u'/' && *Text->End != u'/'; }

EFI_STATUS ParseNodeText(const NodeText* Text, PathBytes* Path, DevicePathFault* Fault) {
  if (Text->Start == Text->End) {
    return IsEmptyInstance(Text) ? EFI_SUCCESS : RefuseText(Fault, Text, Text->Start, "empty node");
  }
  CHAR16* Parameters = nullptr;
  const EFI_STATUS Split = SplitNodeText(Text, &Parameters, Fault);
  if (EfiIsError(Split)) {
    return Split;
  }
  if (Parameters == nullptr) {
    return ParseFilePathText(Text, Text->Start, Text->End, Path, Fault);
  }
  const CHAR16* Keyword = Text->Start;
  const UINTN KeywordLength = static_cast<UINTN>(Parameters - 1 - Keyword);
  if (IsFileKeyword(Keyword, KeywordLength)) {
    return ParseFilePathText(Text, Parameters, Text->End - 1, Path, Fault);
  }
  const DeviceNodeFromText Parser = FindDeviceNodeParser(Keyword, KeywordLength);
  if (Parser == nullptr) {
    return RefuseText(Fault, Text, Text->Start, "unknown node keyword \"%s\"",
                      static_cast<const CHAR16*>(Quote(Keyword).Characters));
  }
  EFI_DEVICE_PATH_PROTOCOL* Node = Parser(Parameters);
  if (Node == nullptr) {
    return RefuseText(Fault, Text, Text->Start,
                      "%s() made no node (parameters it cannot hold, or out of memory)",
                      static_cast<const CHAR16*>(Quote(Keyword).Characters));
  }
  return AppendParsedNode(Path, Node);
}

EFI_STATUS ParseWholeText(CHAR16* Work, UINTN TextLength, PathBytes* Path, DevicePathFault* Fault) {
  NodeText Text = {Work, Work, 0, 0, Work};
  while (TextLength != 0) {
    EFI_STATUS Status = FindNodeEnd(&Text, Fault);
    if (!EfiIsError(Status)) {
      Status = ParseNodeText(&Text, Path, Fault);
    }
    if (EfiIsError(Status)) {
      return Status;
    }
    const CHAR16 Separator = *Text.End;
    if (Separator == 0) {
      break;
    }
    if (Separator == u',' && !AppendEndNode(Path, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      return EFI_OUT_OF_RESOURCES;
    }
    Text.Before = Separator;
    Text.Start = Text.End + 1;
    ++Text.Index;
  }
  return AppendEndNode(Path, END_ENTIRE_DEVICE_PATH_SUBTYPE) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

namespace {

DeviceNodeToText ScanForDeviceNodePrinter(UINT8 Type, UINT8 SubType) {
  for (UINTN Row = 0; Row < DeviceNodeToTextTableRows; ++Row) {
    if (DeviceNodeToTextTable[Row].Type == Type && DeviceNodeToTextTable[Row].SubType == SubType) {
      return DeviceNodePrinterOfRow(Row);
    }
  }
  return GenericNodeToText;
}

// The printers by type and subtype, built once from the table so that a whole path does not
// scan it for every node: a type's subtypes get a page of 256 printers, and the few types the
// table names share PrinterPages. Every other type's page is page 0, all generic.
constexpr UINTN PrinterPages = 16;
struct PrinterIndex {
  UINT8 PageOfType[256];
  DeviceNodeToText Printers[PrinterPages][256];
};
PrinterIndex Printers;
// 0 until built, 1 while one caller builds it (the others scan), 2 when built.
UINT8 IndexState;

bool BuildPrinterIndex() {
  UINTN Pages = 1;
  for (UINTN Row = 0; Row < DeviceNodeToTextTableRows; ++Row) {
    const UINT8 Type = DeviceNodeToTextTable[Row].Type;
    if (Printers.PageOfType[Type] == 0) {
      if (Pages == PrinterPages) {
        return false;
      }
      Printers.PageOfType[Type] = static_cast<UINT8>(Pages++);
    }
  }
  for (auto& Page : Printers.Printers) {
    for (DeviceNodeToText& Printer : Page) {
      Printer = GenericNodeToText;
    }
  }
  // From the last row to the first, so the first row of a type and subtype wins, as a scan.
  for (UINTN Row = DeviceNodeToTextTableRows; Row > 0; --Row) {
    const DeviceNodeToTextRow& Entry = DeviceNodeToTextTable[Row - 1];
    Printers.Printers[Printers.PageOfType[Entry.Type]][Entry.SubType] =
        DeviceNodePrinterOfRow(Row - 1);
  }
  return true;
}

// Where each keyword of the parser table starts, found once, so that a search compares each
// row from its first character rather than walking every keyword to its end; built and shared
// as the printers' index is.
constexpr UINTN MostIndexedKeywords = 128;
const CHAR8* KeywordStarts[MostIndexedKeywords];
UINT8 KeywordIndexState;

// How many characters of Keyword, up to KeywordLength, Candidate begins with.
UINTN MatchedKeywordCharacters(const CHAR8* Candidate, const CHAR16* Keyword, UINTN KeywordLength) {
  UINTN Index = 0;
  while (Index < KeywordLength && Candidate[Index] != 0 &&
         static_cast<UINT8>(Candidate[Index]) == Keyword[Index]) {
    ++Index;
  }
  return Index;
}

bool BuildKeywordIndex() {
  if (DeviceNodeFromTextTableRows > MostIndexedKeywords) {
    return false;
  }
  const CHAR8* Start = DeviceNodeKeywords;
  for (UINTN Row = 0; Row < DeviceNodeFromTextTableRows; ++Row) {
    KeywordStarts[Row] = Start;
    while (*Start != 0) {
      ++Start;
    }
    ++Start;
  }
  return true;
}

// A path's text takes about four characters per byte of the path (a node of six bytes prints
// "/HardwarePath(0x80,0001)"): an empty text gets that room at once, so a short path grows it
// no more and a long one a few times. Room refused is an append dropped, as for any append.
VOID ReserveText(TextOutputBuffer* Text, UINTN Size) {
  constexpr UINTN MostReserved = 1 << 20;  // characters; a longer text grows from there
  if (Text->Text != nullptr || Text->AppendDropped || Size == 0) {
    return;
  }
  const UINTN Characters = Size < MostReserved / 4 ? 4 * Size + 8 : MostReserved;
  auto* Reserved = static_cast<CHAR16*>(AllocateSmramPool(Characters * sizeof(CHAR16)));
  if (Reserved == nullptr) {
    Text->AppendDropped = true;
    return;
  }
  Reserved[0] = 0;
  Text->Text = Reserved;
  Text->Length = 0;
  Text->Capacity = Characters * sizeof(CHAR16);
}

}  // namespace

DeviceNodeToText FindDeviceNodePrinter(UINT8 Type, UINT8 SubType) {
  UINT8 State = __atomic_load_n(&IndexState, __ATOMIC_ACQUIRE);
  if (State == 0 && __atomic_compare_exchange_n(&IndexState, &State, 1, false, __ATOMIC_ACQUIRE,
                                                __ATOMIC_ACQUIRE)) {
    State = BuildPrinterIndex() ? 2 : 3;
    __atomic_store_n(&IndexState, State, __ATOMIC_RELEASE);
  }
  if (State != 2) {
    return ScanForDeviceNodePrinter(Type, SubType);
  }
  return Printers.Printers[Printers.PageOfType[Type]][SubType];
}

DeviceNodeFromText FindDeviceNodeParser(const CHAR16* Keyword, UINTN KeywordLength) {
  UINT8 State = __atomic_load_n(&KeywordIndexState, __ATOMIC_ACQUIRE);
  if (State == 0 && __atomic_compare_exchange_n(&KeywordIndexState, &State, 1, false,
                                                __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
    State = BuildKeywordIndex() ? 2 : 3;
    __atomic_store_n(&KeywordIndexState, State, __ATOMIC_RELEASE);
  }
  if (KeywordLength == 0) {
    return nullptr;  // every keyword has a character (and Keyword may then be null)
  }
  if (State == 2) {
    for (UINTN Row = 0; Row < DeviceNodeFromTextTableRows; ++Row) {
      const CHAR8* Candidate = KeywordStarts[Row];
      if (static_cast<UINT8>(Candidate[0]) != Keyword[0]) {
        continue;  // most rows differ at once
      }
      const UINTN Matched = MatchedKeywordCharacters(Candidate, Keyword, KeywordLength);
      if (Matched == KeywordLength && Candidate[Matched] == 0) {
        return DeviceNodeParserOfRow(Row);
      }
    }
    return nullptr;
  }
  const CHAR8* Candidate = DeviceNodeKeywords;
  for (UINTN Row = 0; Row < DeviceNodeFromTextTableRows; ++Row) {
    const UINTN Matched = MatchedKeywordCharacters(Candidate, Keyword, KeywordLength);
    if (Matched == KeywordLength && Candidate[Matched] == 0) {
      return DeviceNodeParserOfRow(Row);
    }
    Candidate = DeviceNodeKeywordOfRow(Candidate + Matched, 1);
  }
  return nullptr;
}

EFI_STATUS DevicePathToText(const VOID* Path, UINTN Size, BOOLEAN DisplayOnly,
                            BOOLEAN AllowShortcuts, TextOutputBuffer* Text,
                            DevicePathFault* Fault) {
  const auto* Bytes = static_cast<const UINT8*>(Path);
  if ((Bytes == nullptr && Size != 0) || Text == nullptr || Fault == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ReserveText(Text, Size);
  bool JoinNext = false;
  UINTN Index = 0;
  for (UINTN Offset = 0; Offset < Size; ++Index) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = CheckedNodeAt(Bytes, Size, Offset, Index, Fault);
    if (Node == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (IsEndOfEntirePath(Node)) {
      break;
    }
    const bool Separates = IsEndOfInstance(Node);
    if (JoinNext && !Separates) {
      CHAR16* Out = ReserveNodeText(Text, 1);
      if (Out != nullptr) {
        CommitNodeText(Text, PutLiteral(Out, "/"));
      }
    }
    if (Separates) {
      // The end-of-instance printer's one ",", written here without the call through the index.
      CHAR16* Out = ReserveNodeText(Text, 1);
      if (Out != nullptr) {
        CommitNodeText(Text, PutLiteral(Out, ","));
      }
    } else {
      FindDeviceNodePrinter(Node->Type, Node->SubType)(Text, Node, DisplayOnly, AllowShortcuts);
    }
    JoinNext = !Separates;
    Offset += Node->Length.Get();
  }
  if (Text->Text == nullptr) {
    AppendFormattedText(Text, u"");  // an empty path's text is an empty text, not none
  }
  if (Text->AppendDropped) {
    RefuseWhole(Fault, "out of memory for the text");
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DevicePathFromText(const CHAR16* Text, EFI_DEVICE_PATH_PROTOCOL** Path, UINTN* Size,
                              DevicePathFault* Fault) {
  if (Text == nullptr || Path == nullptr || Size == nullptr || Fault == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A whole text is many node texts, each held to MaximumTextLength by its parser; the whole
  // gets room for texts of several MB (100,000 nodes).
  constexpr UINTN LongestPathText = 16777216;
  const UINTN TextLength = BoundedWideTextLength(Text, LongestPathText + 1);
  if (TextLength > LongestPathText) {
    return RefuseWhole(Fault, "text longer than %lu characters", LongestPathText);
  }
  // Parsers write terminators into their parameters, so they get a copy.
  auto* Work = static_cast<CHAR16*>(AllocateSmramPoolCopy((TextLength + 1) * sizeof(CHAR16), Text));
  if (Work == nullptr) {
    RefuseWhole(Fault, "out of memory for the text");
    return EFI_OUT_OF_RESOURCES;
  }
  PathBytes Built = {nullptr, 0, 0};
  EFI_STATUS Status = ParseWholeText(Work, TextLength, &Built, Fault);
  ReleasePool(Work);
  if (Status == EFI_OUT_OF_RESOURCES) {
    RefuseWhole(Fault, "out of memory for the path");
  }
  if (EfiIsError(Status)) {
    if (Built.Bytes != nullptr) {
      ReleasePool(Built.Bytes);
    }
    return Status;
  }
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Built.Bytes);
  *Size = Built.Size;
  return EFI_SUCCESS;
}

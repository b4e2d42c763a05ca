#include "devicepath/DevicePathText.h"

#include "base/Memory.h"
#include "base/TextLength.h"
#include "devicepath/MalformedNodes.h"
#include "devicepath/MediaNodes.h"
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

template <typename... Args>
EFI_STATUS Refuse(DevicePathFault* Fault, UINTN NodeIndex, UINTN Offset,
                  NarrowFormatText<Args...> Format, Args... Values) {
  Fault->NodeIndex = NodeIndex;
  Fault->Offset = Offset;
  FormatWithFlags(Fault->Message, sizeof(Fault->Message), 0, Format, Values...);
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
    Refuse(Fault, Index, Offset, "node %lu at byte %lu: %lu byte%a left, too few for a node header",
           Index, Offset, Left, Left == 1 ? "" : "s");
    return nullptr;
  }
  const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Bytes + Offset);
  const UINTN Length = Node->Length.Get();
  if (Length < DeviceNodeHeaderLength) {
    Refuse(Fault, Index, Offset, "node %lu at byte %lu: Length %lu is below 4", Index, Offset,
           Length);
    return nullptr;
  }
  if (Length > Left) {
    Refuse(Fault, Index, Offset,
           "node %lu at byte %lu: Length %lu runs past the end (%lu bytes left)", Index, Offset,
           Length, Left);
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

// One node text of a whole text: [Start, End) in the working copy, and what follows it.
struct NodeText {
  CHAR16* Start;
  CHAR16* End;
  UINTN Index;
  UINTN Offset;  // characters from the start of the whole text
};

// Finds where the node that starts at Text->Start ends: at the first "/" or "," outside
// parentheses, or the terminator.
EFI_STATUS FindNodeEnd(NodeText* Text, DevicePathFault* Fault) {
  UINTN Depth = 0;
  CHAR16* Scan = Text->Start;
  for (; *Scan != 0 && !(Depth == 0 && (*Scan == u'/' || *Scan == u',')); ++Scan) {
    if (*Scan == u'(') {
      ++Depth;
    } else if (*Scan == u')') {
      if (Depth == 0) {
        return Refuse(Fault, Text->Index, Text->Offset,
                      "node %lu at character %lu: \")\" without \"(\"", Text->Index, Text->Offset);
      }
      --Depth;
    }
  }
  if (Depth != 0) {
    return Refuse(Fault, Text->Index, Text->Offset,
                  "node %lu at character %lu: \"(\" without \")\"", Text->Index, Text->Offset);
  }
  Text->End = Scan;
  return EFI_SUCCESS;
}

// Splits Keyword(parameters) in place: zero characters replace "(" and the closing ")". A
// node text without parentheses is a file path: *Parameters stays null and nothing changes.
EFI_STATUS SplitNodeText(const NodeText* Text, CHAR16** Parameters, DevicePathFault* Fault) {
  const UINTN Length = static_cast<UINTN>(Text->End - Text->Start);
  if (Length == 0) {
    return Refuse(Fault, Text->Index, Text->Offset, "node %lu at character %lu: empty node",
                  Text->Index, Text->Offset);
  }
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
    return Refuse(Fault, Text->Index, Text->Offset,
                  "node %lu at character %lu: text after the closing \")\"", Text->Index,
                  Text->Offset + static_cast<UINTN>(Close + 1 - Text->Start));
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

// The file-path node of the node text, which is the path itself.
EFI_STATUS ParseFilePathText(const NodeText* Text, PathBytes* Path, DevicePathFault* Fault) {
  const CHAR16 Separator = *Text->End;
  *Text->End = 0;
  EFI_DEVICE_PATH_PROTOCOL* Node = FilePathFromText(Text->Start);
  *Text->End = Separator;
  if (Node == nullptr) {
    return Refuse(Fault, Text->Index, Text->Offset,
                  "node %lu at character %lu: file path made no node (too long for a node, or "
                  "out of memory)",
                  Text->Index, Text->Offset);
  }
  return AppendParsedNode(Path, Node);
}

EFI_STATUS ParseNodeText(const NodeText* Text, PathBytes* Path, DevicePathFault* Fault) {
  CHAR16* Parameters = nullptr;
  const EFI_STATUS Split = SplitNodeText(Text, &Parameters, Fault);
  if (EfiIsError(Split)) {
    return Split;
  }
  if (Parameters == nullptr) {
    return ParseFilePathText(Text, Path, Fault);
  }
  const CHAR16* Keyword = Text->Start;
  const UINTN KeywordLength = static_cast<UINTN>(Parameters - 1 - Keyword);
  const DeviceNodeFromText Parser = FindDeviceNodeParser(Keyword, KeywordLength);
  if (Parser == nullptr) {
    return Refuse(Fault, Text->Index, Text->Offset,
                  "node %lu at character %lu: unknown node keyword \"%s\"", Text->Index,
                  Text->Offset, static_cast<const CHAR16*>(Quote(Keyword).Characters));
  }
  EFI_DEVICE_PATH_PROTOCOL* Node = Parser(Parameters);
  if (Node == nullptr) {
    return Refuse(Fault, Text->Index, Text->Offset,
                  "node %lu at character %lu: %s() made no node (parameters it cannot hold, or "
                  "out of memory)",
                  Text->Index, Text->Offset, static_cast<const CHAR16*>(Quote(Keyword).Characters));
  }
  return AppendParsedNode(Path, Node);
}

EFI_STATUS ParseWholeText(CHAR16* Work, UINTN TextLength, PathBytes* Path, DevicePathFault* Fault) {
  NodeText Text = {Work, Work, 0, 0};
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
    Text.Offset += static_cast<UINTN>(Text.End + 1 - Text.Start);
    Text.Start = Text.End + 1;
    ++Text.Index;
  }
  return AppendEndNode(Path, END_ENTIRE_DEVICE_PATH_SUBTYPE) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

DeviceNodeToText FindDeviceNodePrinter(UINT8 Type, UINT8 SubType) {
  for (UINTN Row = 0; Row < DeviceNodeToTextTableRows; ++Row) {
    if (DeviceNodeToTextTable[Row].Type == Type && DeviceNodeToTextTable[Row].SubType == SubType) {
      return DeviceNodeToTextTable[Row].Printer;
    }
  }
  return GenericNodeToText;
}

DeviceNodeFromText FindDeviceNodeParser(const CHAR16* Keyword, UINTN KeywordLength) {
  for (UINTN Row = 0; Row < DeviceNodeFromTextTableRows; ++Row) {
    const CHAR16* Candidate = DeviceNodeFromTextTable[Row].Keyword;
    UINTN Index = 0;
    while (Index < KeywordLength && Candidate[Index] != 0 && Candidate[Index] == Keyword[Index]) {
      ++Index;
    }
    if (Index == KeywordLength && Candidate[Index] == 0) {
      return DeviceNodeFromTextTable[Row].Parser;
    }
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
  AppendFormattedText(Text, u"");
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
      AppendFormattedText(Text, u"/");
    }
    FindDeviceNodePrinter(Node->Type, Node->SubType)(Text, Node, DisplayOnly, AllowShortcuts);
    JoinNext = !Separates;
    Offset += Node->Length.Get();
  }
  if (Text->AppendDropped) {
    Refuse(Fault, Index, 0, "out of memory for the text");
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
    return Refuse(Fault, 0, 0, "text longer than %lu characters", LongestPathText);
  }
  // Parsers write terminators into their parameters, so they get a copy.
  auto* Work = static_cast<CHAR16*>(AllocateSmramPoolCopy((TextLength + 1) * sizeof(CHAR16), Text));
  if (Work == nullptr) {
    Refuse(Fault, 0, 0, "out of memory for the text");
    return EFI_OUT_OF_RESOURCES;
  }
  PathBytes Built = {nullptr, 0, 0};
  EFI_STATUS Status = ParseWholeText(Work, TextLength, &Built, Fault);
  ReleasePool(Work);
  if (Status == EFI_OUT_OF_RESOURCES) {
    Refuse(Fault, 0, 0, "out of memory for the path");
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

// One description per node kind of fixed layout, read by its printer and its parser alike:
// the keyword, the node's Length and, in text order, each field's offset, width and form.
// The printer writes Keyword(field,field,...) and the parser reads the same arguments back
// into the same bytes, so a printed node reads back by construction. From the description
// follow, at compile time, the most characters the text can take (one room check, then the
// text is written unchecked) and the malformed-node rule: a node whose text shows every byte
// after the header must have exactly the described Length, any other at least that Length.
#pragma once

#include "devicepath/NodeText.h"

enum class NodeFieldForm : UINT8 {
  Hex,             // 0x and hexadecimal digits; a number argument
  Decimal,         // decimal digits; a number argument
  HexOrAllOnes,    // as Hex; an empty argument stores all ones (not specified)
  HexText,         // as Hex; the argument is hexadecimal with or without 0x
  PlainHex16,      // 16 hexadecimal digits without 0x; the argument as HexText
  BigEndianHex16,  // 0x and 16 digits of a field stored most significant byte first
  Guid,            // the GUID text; an argument that is no GUID leaves the field zero
  HexBytes,        // two digits a byte, in order; the argument exactly that many digits, or
                   // the field stays zero
  HexDigits,       // 0x and two digits a byte of the number; a number argument
};

// Two bytes a field: its offset, and its width (a GUID's 16 kept as 0) beside its form.
struct NodeFieldDescription {
  UINT8 Offset;
  UINT8 WidthAndForm;  // bits 0-3 the width in bytes (1 to 15), bits 4-7 the form

  constexpr UINTN Width() const {
    const UINTN Bytes = WidthAndForm & 0xF;
    return Bytes == 0 ? sizeof(EFI_GUID) : Bytes;
  }
  constexpr NodeFieldForm Form() const { return static_cast<NodeFieldForm>(WidthAndForm >> 4); }
};

inline constexpr UINTN MostDescribedKeyword = 14;  // "MemoryMapped(" and room to spare
inline constexpr UINTN MostDescribedFields = 5;

struct NodeDescription {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length;
  BOOLEAN Exact;  // the text shows every byte after the header
  UINT8 FieldCount;
  UINT8 DisplayFieldCount;  // the fields the display form shows: the first ones
  UINT8 KeywordLength;
  UINT8 MostCharacters;
  CHAR8 Keyword[MostDescribedKeyword];  // the keyword and "(", no terminator
  NodeFieldDescription Fields[MostDescribedFields];
};

// A description that fails these checks does not compile: its builder calls this.
VOID DescriptionIsInvalid();

constexpr UINTN MostFieldCharacters(NodeFieldDescription Field) {
  switch (Field.Form()) {
    case NodeFieldForm::Decimal:
      return Field.Width() == 1 ? 3 : Field.Width() == 2 ? 5 : Field.Width() == 4 ? 10 : 20;
    case NodeFieldForm::PlainHex16:
      return 16;
    case NodeFieldForm::BigEndianHex16:
      return 18;
    case NodeFieldForm::Guid:
      return GuidCharacters;
    case NodeFieldForm::HexBytes:
      return 2 * Field.Width();
    default:
      return 2 + 2 * Field.Width();
  }
}

constexpr NodeFieldDescription DescribeField(UINTN Offset, UINTN Width,
                                             NodeFieldForm Form = NodeFieldForm::Hex) {
  const bool Wide = Form == NodeFieldForm::PlainHex16 || Form == NodeFieldForm::BigEndianHex16;
  const bool Number =
      (Width == 1 || Width == 2 || Width == 4 || Width == 8) && (!Wide || Width == 8);
  const bool Valid = Form == NodeFieldForm::Guid       ? Width == sizeof(EFI_GUID)
                     : Form == NodeFieldForm::HexBytes ? Width >= 1 && Width <= 15
                                                       : Number;
  if (!Valid || Offset < DeviceNodeHeaderLength || Offset > 0xFF) {
    DescriptionIsInvalid();
  }
  return {static_cast<UINT8>(Offset),
          static_cast<UINT8>((Width & 0xF) | static_cast<UINTN>(Form) << 4)};
}

// DescribeNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), "Pci",
//              DescribeField(offsetof Device, 1), DescribeField(offsetof Function, 1))
template <UINTN KeywordSize, typename... Fields>
consteval NodeDescription DescribeNode(UINT8 Type, UINT8 SubType, UINTN Length,
                                       const CHAR8 (&Keyword)[KeywordSize], Fields... Each) {
  const NodeFieldDescription Described[] = {Each...};
  constexpr UINTN Count = sizeof...(Fields);
  static_assert(Count >= 1 && Count <= MostDescribedFields);
  static_assert(KeywordSize <= MostDescribedKeyword);  // the keyword, "(" in place of its zero
  NodeDescription Description = {
      Type, SubType, static_cast<UINT8>(Length), false, Count, Count, KeywordSize, 0, {}, {}};
  UINTN Most = KeywordSize + (Count - 1) + 1;  // keyword and "(", the commas, ")"
  UINT64 Shown = 0;                            // a bit per byte a field shows
  for (UINTN Index = 0; Index < Count; ++Index) {
    const NodeFieldDescription Field = Described[Index];
    if (Length > 64 || Field.Offset + Field.Width() > Length) {
      DescriptionIsInvalid();
    }
    Most += MostFieldCharacters(Field);
    Shown |= ((Field.Width() == 64 ? 0 : (UINT64{1} << Field.Width())) - 1) << Field.Offset;
    Description.Fields[Index] = Field;
  }
  const UINT64 AfterHeader = ((Length == 64 ? 0 : (UINT64{1} << Length)) - 1) & ~UINT64{0xF};
  Description.Exact = Shown == AfterHeader;
  if (Most > 0xFF) {
    DescriptionIsInvalid();
  }
  Description.MostCharacters = static_cast<UINT8>(Most);
  for (UINTN Index = 0; Index + 1 < KeywordSize; ++Index) {
    Description.Keyword[Index] = Keyword[Index];
  }
  Description.Keyword[KeywordSize - 1] = '(';
  return Description;
}

// The same description whose display form shows only its first Fields fields.
constexpr NodeDescription DisplayingFirstFields(NodeDescription Description, UINTN Fields) {
  if (Fields == 0 || Fields > Description.FieldCount) {
    DescriptionIsInvalid();
  }
  Description.DisplayFieldCount = static_cast<UINT8>(Fields);
  return Description;
}

// The node's text as its description gives it (the display form when DisplayOnly), or the
// generic form for a malformed node. EFIAPI as the printers that call it are, so the call is
// a plain jump on either build.
VOID EFIAPI DescribedNodeToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN DisplayOnly, const NodeDescription* Description);

// The node of the text between the parentheses: one argument per field, in text order.
// Null when the pool refuses.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DescribedNodeFromText(CHAR16* TextDeviceNode,
                                                       const NodeDescription* Description);

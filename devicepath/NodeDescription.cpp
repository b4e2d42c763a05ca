#include "devicepath/NodeDescription.h"

#include "base/AddressParsing.h"
#include "base/NumberParsing.h"
#include "devicepath/MalformedNodes.h"

CHAR16* EFIAPI PutGuid(CHAR16* Out, const UINT8* Bytes) {
  // Data1, Data2 and Data3 little-endian, then Data4 as it lies.
  Out = PutHexDigits(Out, GuidFieldPart(Bytes, 0, 4), 8);
  *Out++ = u'-';
  Out = PutHexDigits(Out, GuidFieldPart(Bytes, 4, 2), 4);
  *Out++ = u'-';
  Out = PutHexDigits(Out, GuidFieldPart(Bytes, 6, 2), 4);
  *Out++ = u'-';
  Out = PutHexBytes(Out, Bytes + 8, 2);
  *Out++ = u'-';
  return PutHexBytes(Out, Bytes + 10, 6);
}

namespace {

// Width bytes from Bytes, least significant first unless BigEndian (both builds are x86-64,
// so a little-endian field is a plain unaligned load).
UINT64 ReadField(const UINT8* Bytes, UINTN Width, bool BigEndian) {
  if (BigEndian) {
    UINT64 Value = 0;
    for (UINTN Index = 0; Index < Width; ++Index) {
      Value = (Value << 8) | Bytes[Index];
    }
    return Value;
  }
  UINT16 Value16 = 0;
  UINT32 Value32 = 0;
  UINT64 Value64 = 0;
  switch (Width) {
    case sizeof(UINT8):
      return Bytes[0];
    case sizeof(UINT16):
      __builtin_memcpy(&Value16, Bytes, sizeof(Value16));
      return Value16;
    case sizeof(UINT32):
      __builtin_memcpy(&Value32, Bytes, sizeof(Value32));
      return Value32;
    default:
      __builtin_memcpy(&Value64, Bytes, sizeof(Value64));
      return Value64;
  }
}

VOID StoreField(UINT8* Bytes, UINTN Width, bool BigEndian, UINT64 Value) {
  for (UINTN Index = 0; Index < Width; ++Index) {
    Bytes[BigEndian ? Width - 1 - Index : Index] = static_cast<UINT8>(Value);
    Value >>= 8;
  }
}

CHAR16* PutField(CHAR16* Out, const UINT8* Node, NodeFieldDescription Field) {
  const UINT8* Bytes = Node + Field.Offset;
  switch (Field.Form()) {
    case NodeFieldForm::Guid:
      return PutGuid(Out, Bytes);
    case NodeFieldForm::Decimal:
      return PutDecimal(Out, ReadField(Bytes, Field.Width(), false));
    case NodeFieldForm::PlainHex16:
      return PutHexDigits(Out, ReadField(Bytes, Field.Width(), false), 16);
    case NodeFieldForm::BigEndianHex16:
      return PutHexDigits(PutLiteral(Out, "0x"), ReadField(Bytes, Field.Width(), true), 16);
    case NodeFieldForm::HexBytes:
      return PutHexBytes(Out, Bytes, Field.Width());
    case NodeFieldForm::HexDigits:
      return PutHexDigits(PutLiteral(Out, "0x"), ReadField(Bytes, Field.Width(), false),
                          2 * Field.Width());
    default:
      return PutPrefixedHex(Out, ReadField(Bytes, Field.Width(), false));
  }
}

}  // namespace

VOID EFIAPI DescribedNodeToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                BOOLEAN DisplayOnly, const NodeDescription* Description) {
  const UINTN Length = Node->Length.Get();
  if (Description->Exact ? Length != Description->Length : Length < Description->Length) {
    AppendMalformedNodeText(Buffer, Node);
    return;
  }
  // Room for the whole keyword array too, which is copied whole: a copy of fixed length is a
  // few wide moves where one of the keyword's own length would be a loop.
  CHAR16* Out = ReserveNodeText(Buffer, Description->MostCharacters + MostDescribedKeyword);
  if (Out == nullptr) {
    return;
  }
  const auto* Bytes = reinterpret_cast<const UINT8*>(Node);
  PutText(Out, Description->Keyword, MostDescribedKeyword);
  Out += Description->KeywordLength;
  const UINTN Fields = DisplayOnly ? Description->DisplayFieldCount : Description->FieldCount;
  for (UINTN Index = 0; Index < Fields; ++Index) {
    if (Index != 0) {
      *Out++ = u',';
    }
    Out = PutField(Out, Bytes, Description->Fields[Index]);
  }
  *Out++ = u')';
  CommitNodeText(Buffer, Out);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DescribedNodeFromText(CHAR16* TextDeviceNode,
                                                       const NodeDescription* Description) {
  EFI_DEVICE_PATH_PROTOCOL* Node =
      NewDeviceNode(Description->Type, Description->SubType, Description->Length);
  if (Node == nullptr) {
    return nullptr;
  }
  auto* Bytes = reinterpret_cast<UINT8*>(Node);
  CHAR16* Cursor = TextDeviceNode;
  for (UINTN Index = 0; Index < Description->FieldCount; ++Index) {
    const NodeFieldDescription Field = Description->Fields[Index];
    const CHAR16* Argument = TakeNextArgument(&Cursor);
    UINT8* At = Bytes + Field.Offset;
    UINT64 Value = 0;
    switch (Field.Form()) {
      case NodeFieldForm::Guid: {
        EFI_GUID Guid;
        if (!EfiIsError(ParseGuidText(Argument, &Guid))) {
          reinterpret_cast<GuidField*>(At)->Set(Guid);
        }
        continue;
      }
      case NodeFieldForm::HexBytes:
        ParseHexBytesText(Argument, 2 * Field.Width(), At, Field.Width());
        continue;
      case NodeFieldForm::HexText:
      case NodeFieldForm::PlainHex16:
        Value = HexTextToValue(Argument);
        break;
      case NodeFieldForm::HexOrAllOnes:
        Value = *Argument == 0 ? ~UINT64{0} : ParseNumberArgument(Argument);
        break;
      default:
        if (Field.Width() == sizeof(UINT64)) {
          ParseNumberArgument64(Argument, &Value);
        } else {
          Value = ParseNumberArgument(Argument);
        }
        break;
    }
    StoreField(At, Field.Width(), Field.Form() == NodeFieldForm::BigEndianHex16, Value);
  }
  return Node;
}

#include "base/NumberParsing.h"
#include "devicepath/DevicePathCodec.h"

namespace {

// What TakeNextArgument returns when it has no text to point into.
CHAR16 NoArgument[1] = {0};

// True when the argument is hexadecimal: after leading spaces (only spaces) and zeros comes
// an "x" or "X".
bool IsHexArgument(const CHAR16* Text) {
  while (*Text == u' ') {
    ++Text;
  }
  while (*Text == u'0') {
    ++Text;
  }
  return *Text == u'x' || *Text == u'X';
}

}  // namespace

CHAR16* TakeNextArgument(CHAR16** Cursor) {
  if (Cursor == nullptr || *Cursor == nullptr) {
    return NoArgument;
  }
  CHAR16* Start = *Cursor;
  CHAR16* Scan = Start;
  while (*Scan != 0 && *Scan != u',') {
    ++Scan;
  }
  if (*Scan == u',') {
    *Scan = 0;
    ++Scan;
  }
  *Cursor = Scan;
  return Start;
}

BOOLEAN ArgumentIsKeyword(const CHAR16* Argument, const CHAR8* Keyword) {
  if (Argument == nullptr || Keyword == nullptr) {
    return false;
  }
  while (*Keyword != 0 && *Argument == static_cast<UINT8>(*Keyword)) {
    ++Argument;
    ++Keyword;
  }
  return *Argument == static_cast<UINT8>(*Keyword);
}

// A text the number readers refuse (over MaximumTextLength characters) reads as 0.
UINT64 ParseNumberArgument(const CHAR16* Text) {
  if (Text == nullptr) {
    return 0;
  }
  UINTN Value = 0;
  if (IsHexArgument(Text)) {
    ParseHexText(Text, nullptr, &Value);
  } else {
    ParseDecimalText(Text, nullptr, &Value);
  }
  return Value;
}

VOID ParseNumberArgument64(const CHAR16* Text, UINT64* Value) {
  if (Value == nullptr) {
    return;
  }
  if (Text != nullptr && IsHexArgument(Text)) {
    *Value = HexTextToValue(Text);
    return;
  }
  *Value = ParseNumberArgument(Text);
}

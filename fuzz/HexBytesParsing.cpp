// ParseHexBytesText against the rules read plainly: the status follows from the digit count,
// the buffer size and the text in that order; a success writes exactly DigitCount / 2 bytes,
// each from two digits, high nibble first; any failure writes nothing. The buffer is a heap
// block of exactly the stated size and the text one of exactly its length, so a write or read
// past either is reported.
//
// Input: byte 0 the digit count (0xFF stands for counts just above the limit, chosen by byte 1),
// byte 1 the buffer size, the rest the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/AddressParsing.h"
#include "base/TextLength.h"
#include "fuzz/FuzzText.h"

namespace {

using fuzztext::Require;

constexpr UINT8 Untouched = 0xA5;

int NibbleOf(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') {
    return Character - u'0';
  }
  if (Character >= u'a' && Character <= u'f') {
    return Character - u'a' + 10;
  }
  if (Character >= u'A' && Character <= u'F') {
    return Character - u'A' + 10;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) {
    return -1;
  }
  const UINTN DigitCount = Data[0] == 0xFF ? MaximumTextLength - 1 + Data[1] % 4 : Data[0];
  const UINTN BufferSize = Data[1];
  const std::vector<CHAR16> Characters = fuzztext::CharactersOf(Data + 2, Size - 2);
  const std::vector<CHAR16> Text = fuzztext::Terminated(Characters);

  EFI_STATUS Expected = EFI_SUCCESS;
  if (DigitCount > MaximumTextLength || DigitCount % 2 != 0) {
    Expected = EFI_INVALID_PARAMETER;
  } else if (BufferSize < DigitCount / 2) {
    Expected = EFI_BUFFER_TOO_SMALL;
  } else {
    for (UINTN Index = 0; Index < DigitCount; ++Index) {
      if (Index >= Characters.size() || NibbleOf(Characters[Index]) < 0) {
        Expected = EFI_UNSUPPORTED;
        break;
      }
    }
  }

  // A size of 0 still gets one byte of block, so the pointer is not null; it must stay untouched.
  std::vector<UINT8> Buffer(BufferSize == 0 ? 1 : BufferSize, Untouched);
  const EFI_STATUS Status = ParseHexBytesText(Text.data(), DigitCount, Buffer.data(), BufferSize);
  Require(Status == Expected, "status as the rules give it");
  for (UINTN Index = 0; Index < Buffer.size(); ++Index) {
    UINT8 Want = Untouched;
    if (Status == EFI_SUCCESS && Index < DigitCount / 2) {
      Want = static_cast<UINT8>(NibbleOf(Characters[2 * Index]) << 4 |
                                NibbleOf(Characters[2 * Index + 1]));
    }
    Require(Buffer[Index] == Want, "buffer holds the digit pairs and nothing else");
  }
  return 0;
}

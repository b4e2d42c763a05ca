/*
 * Converts device paths and single nodes between bytes and text, in UTF-16 or UTF-8. The UTF-16
 * functions do the real work through the codec, and the UTF-8 ones wrap them with Utf8FromWide or
 * WideFromUtf8. Each function that calls the codec first installs the host pool, because text and
 * nodes may come back in pool blocks, which are copied into standard containers and then released
 * here. Bad path or text input comes back as a failed Converted or an empty optional, while a node
 * that breaks NodeToWideText's length rule aborts the process.
 */
#include "tools/DevicePathStrings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "tools/HostPool.h"

namespace devpath {

namespace {

// Copies the text out, then releases its pool block and resets the buffer, so no pointer to freed
// memory stays behind. A printer that wrote nothing leaves a null Text, which gives an empty
// string.
std::u16string TakeText(TextOutputBuffer* Buffer) {
  std::u16string Text;
  if (Buffer->Text != nullptr) {
    Text.assign(Buffer->Text, Buffer->Length);
    ReleasePool(Buffer->Text);
  }
  *Buffer = {};
  return Text;
}

void AppendUtf8(std::string& Out, char32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    // U+20AC takes this branch: 0x20AC >> 12 is 2, giving E2, and the two lower groups of six bits
    // give 82 and AC.
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

bool IsHighSurrogate(char16_t Unit) { return Unit >= 0xD800 && Unit < 0xDC00; }
bool IsLowSurrogate(char16_t Unit) { return Unit >= 0xDC00 && Unit < 0xE000; }

// Length of the UTF-8 sequence that Lead starts, 0 for a byte that cannot start one.
size_t Utf8SequenceLength(unsigned char Lead) {
  if (Lead < 0x80) {
    return 1;
  }
  // C0 and C1 could only start overlong forms, and F5 and above only codes beyond U+10FFFF, so
  // none of them counts as a lead.
  if (Lead >= 0xC2 && Lead < 0xE0) {
    return 2;
  }
  if (Lead >= 0xE0 && Lead < 0xF0) {
    return 3;
  }
  if (Lead >= 0xF0 && Lead < 0xF5) {
    return 4;
  }
  return 0;
}

}  // namespace

std::string Utf8FromWide(std::u16string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    const char16_t Unit = Text[Index];
    if (IsHighSurrogate(Unit) && Index + 1 < Text.size() && IsLowSurrogate(Text[Index + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of Index keeps the low half from being read again as a lone surrogate.
      AppendUtf8(Out, 0x10000 + ((char32_t{Unit} - 0xD800) << 10) + (Text[Index + 1] - 0xDC00));
      ++Index;
    } else if (IsHighSurrogate(Unit) || IsLowSurrogate(Unit)) {
      AppendUtf8(Out, 0xFFFD);  // a lone surrogate has no UTF-8 form
    } else {
      AppendUtf8(Out, Unit);
    }
  }
  return Out;
}

// Index must be below Text.size(): the lead byte is read unchecked, and the subtraction below
// would wrap past the end.
Utf8Character DecodeUtf8At(std::string_view Text, size_t Index) {
  const auto Lead = static_cast<unsigned char>(Text[Index]);
  const size_t Length = Utf8SequenceLength(Lead);
  if (Length == 0 || Length > Text.size() - Index) {
    return {};
  }
  // The shift leaves just the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t Code = Length == 1 ? Lead : Lead & (0x7F >> Length);
  for (size_t Next = 1; Next < Length; ++Next) {
    const auto Byte = static_cast<unsigned char>(Text[Index + Next]);
    if ((Byte & 0xC0) != 0x80) {
      return {};
    }
    Code = (Code << 6) | (Byte & 0x3F);
  }
  const char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The lead alone does not rule out each overlong form: E0 80 80 passes the checks above and
  // decodes to 0, which is below 0x800 and so is refused here.
  if (Code < Smallest[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code < 0xE000)) {
    return {};
  }
  return {Code, Length};
}

std::optional<std::u16string> WideFromUtf8(std::string_view Text) {
  std::u16string Out;
  Out.reserve(Text.size());
  for (size_t Index = 0; Index < Text.size();) {
    const Utf8Character Character = DecodeUtf8At(Text, Index);
    if (Character.Length == 0) {
      return std::nullopt;
    }
    const char32_t Code = Character.Code;
    if (Code >= 0x10000) {
      // The reverse of the pairing in Utf8FromWide: U+1F600 less 0x10000 is 0xF600, whose top bits
      // 0x3D give D83D and low bits 0x200 give DE00.
      Out += static_cast<char16_t>(0xD800 + ((Code - 0x10000) >> 10));
      Out += static_cast<char16_t>(0xDC00 + ((Code - 0x10000) & 0x3FF));
    } else {
      Out += static_cast<char16_t>(Code);
    }
    Index += Character.Length;
  }
  return Out;
}

// The text is written straight into the result's own storage, lent to the walker with room
// for about four characters per byte of the path; only a text that outgrows it moves to the
// pool and is copied back.
void PathToWideText(std::span<const uint8_t> Path, bool DisplayOnly, bool AllowShortcuts,
                    Converted<std::u16string>& Result) {
  hostpool::InstallHostPool();
  std::u16string& Text = Result.Value;
  // A kept result lends its whole capacity, so a long text converted earlier leaves room for the
  // next. A fresh one for a 20-byte path lends 88 characters.
  Text.resize(std::max(Text.capacity(), 4 * Path.size() + 8));
  // data()[size()] is the string's own terminator, which the walker's terminator overwrites
  // with the same zero.
  TextOutputBuffer Buffer = {Text.data(), 0, (Text.size() + 1) * sizeof(char16_t), false, true};
  Buffer.Text[0] = 0;
  DevicePathFault Fault = {};
  const EFI_STATUS Status =
      DevicePathToText(Path.data(), Path.size(), DisplayOnly, AllowShortcuts, &Buffer, &Fault);
  // Borrowed still set means the text stayed in the string, which only has to be cut to its
  // length. Otherwise it now lies in a pool block that this function must release.
  if (Buffer.Borrowed) {
    Text.resize(Buffer.Length);
  } else {
    Text.assign(Buffer.Text, Buffer.Length);
    ReleasePool(Buffer.Text);
  }
  Result.Ok = !EfiIsError(Status);
  Result.Error.clear();
  if (!Result.Ok) {
    Text.clear();
    Result.Error = Fault.Message;
  }
}

Converted<std::u16string> PathToWideText(std::span<const uint8_t> Path, bool DisplayOnly,
                                         bool AllowShortcuts) {
  Converted<std::u16string> Result;
  PathToWideText(Path, DisplayOnly, AllowShortcuts, Result);
  return Result;
}

Converted<std::string> PathToText(std::span<const uint8_t> Path, bool DisplayOnly,
                                  bool AllowShortcuts) {
  Converted<std::u16string> Wide = PathToWideText(Path, DisplayOnly, AllowShortcuts);
  return {Wide.Ok, Utf8FromWide(Wide.Value), Wide.Error};
}

Converted<std::vector<uint8_t>> PathFromWideText(std::u16string_view Text) {
  hostpool::InstallHostPool();
  // The copy supplies the terminator that a view need not have and that the parser relies on, as
  // it is given no length.
  const std::u16string Terminated(Text);
  Converted<std::vector<uint8_t>> Result;
  // A zero inside the text would look like its end to the parser, and whatever follows it would be
  // dropped silently.
  if (Terminated.find(u'\0') != std::u16string::npos) {
    Result.Error = "the text holds a zero character";
    return Result;
  }
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  UINTN Size = 0;
  DevicePathFault Fault = {};
  const EFI_STATUS Status = DevicePathFromText(Terminated.c_str(), &Path, &Size, &Fault);
  if (EfiIsError(Status)) {
    Result.Error = Fault.Message;
    return Result;
  }
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Path);
  Result.Value.assign(Bytes, Bytes + Size);
  ReleasePool(Path);
  Result.Ok = true;
  return Result;
}

Converted<std::vector<uint8_t>> PathFromText(std::string_view Utf8) {
  std::optional<std::u16string> Wide = WideFromUtf8(Utf8);
  if (!Wide.has_value()) {
    Converted<std::vector<uint8_t>> Result;
    Result.Error = "the text is not valid UTF-8";
    return Result;
  }
  return PathFromWideText(*Wide);
}

std::u16string NodeToWideText(std::span<const uint8_t> Node, bool DisplayOnly,
                              bool AllowShortcuts) {
  hostpool::InstallHostPool();
  if (Node.size() < DeviceNodeHeaderLength) {
    std::abort();
  }
  // The length is stored low byte first, so 2A 00 is 42. It is read bytewise, before the header is
  // viewed as a struct.
  const size_t Length = Node[2] | size_t{Node[3]} << 8;
  if (Length < DeviceNodeHeaderLength || Length > Node.size()) {
    std::abort();
  }
  const std::unique_ptr<uint8_t[]> Exact(new uint8_t[Length]);
  std::memcpy(Exact.get(), Node.data(), Length);
  const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Exact.get());
  TextOutputBuffer Buffer = {};
  FindDeviceNodePrinter(Header->Type, Header->SubType)(&Buffer, Header, DisplayOnly,
                                                       AllowShortcuts);
  return TakeText(&Buffer);
}

std::string NodeToText(std::span<const uint8_t> Node, bool DisplayOnly, bool AllowShortcuts) {
  return Utf8FromWide(NodeToWideText(Node, DisplayOnly, AllowShortcuts));
}

std::optional<std::vector<uint8_t>> NodeFromWideText(std::u16string_view Text) {
  hostpool::InstallHostPool();
  const size_t Open = Text.find(u'(');
  if (Open == std::u16string_view::npos || Text.empty() || Text.back() != u')') {
    return std::nullopt;
  }
  const DeviceNodeFromText Parser =
      FindDeviceNodeParser(reinterpret_cast<const CHAR16*>(Text.data()), static_cast<UINTN>(Open));
  if (Parser == nullptr) {
    return std::nullopt;
  }
  // For Pci(0x1F,0x2) Open is 3 and the size 13, so eight characters from index 4 remain:
  // 0x1F,0x2. The parser takes a writable, terminated string, hence a copy of its own.
  std::u16string Parameters(Text.substr(Open + 1, Text.size() - Open - 2));
  EFI_DEVICE_PATH_PROTOCOL* Node = Parser(Parameters.data());
  if (Node == nullptr) {
    return std::nullopt;
  }
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Node);
  std::vector<uint8_t> Result(Bytes, Bytes + Node->Length.Get());
  ReleasePool(Node);
  return Result;
}

std::optional<std::vector<uint8_t>> NodeFromText(std::string_view Utf8) {
  std::optional<std::u16string> Wide = WideFromUtf8(Utf8);
  if (!Wide.has_value()) {
    return std::nullopt;
  }
  return NodeFromWideText(*Wide);
}

}  // namespace devpath

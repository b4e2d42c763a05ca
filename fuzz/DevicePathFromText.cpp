// Whole path texts to bytes, and the round trip: for any text that parses, printing its bytes
// gives a text that parses again to the same bytes.
//
// Forms the round trip cannot hold, skipped with their reason:
// - end nodes that the generic keywords place where a text cannot show them: an end of the
//   whole path before the last node (printing stops there), an end of instance with data
//   (it prints as "," alone), or one at the start, at the end or beside another (the text
//   would hold an empty node).
// A node family whose text cannot show every byte of some node adds it to LossyNodes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "fuzz/FuzzDevicePath.h"

namespace {

using fuzztext::Require;

struct LossyNode {
  UINT8 Type;
  UINT8 SubType;
};

// Nodes whose printed form drops information, with the reason beside each row.
constexpr std::initializer_list<LossyNode> LossyNodes = {
    {0x04, 0x01},  // hard drive: PartitionFormat and unused signature bytes are not printed
    {0x04, 0x04},  // file path: any characters, and bytes after its zero, in a node of any Length
    {0x04, 0x08},  // offset range: Reserved is not printed
    {0x05, 0x01},  // BBS: a description of any bytes, and bytes after its zero
};

bool IsLossy(UINT8 Type, UINT8 SubType) {
  for (const LossyNode& Row : LossyNodes) {
    if (Row.Type == Type && Row.SubType == SubType) {
      return true;
    }
  }
  return false;
}

// Whether the nodes of a parsed path (ending with its end node) print to a text that can
// read back to them.
bool TextCanHold(const UINT8* Bytes, UINTN Size) {
  bool AfterSeparator = true;  // the start counts as one
  for (UINTN Offset = 0; Offset < Size;) {
    const UINT8 Type = Bytes[Offset];
    const UINT8 SubType = Bytes[Offset + 1];
    const UINTN Length = Bytes[Offset + 2] | static_cast<UINTN>(Bytes[Offset + 3]) << 8;
    const bool Last = Offset + Length == Size;
    if (Type == END_DEVICE_PATH_TYPE) {
      const bool Instance = SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
      if (Last) {
        return SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE && !AfterSeparator;
      }
      if (!Instance || Length != DeviceNodeHeaderLength || AfterSeparator) {
        return false;
      }
      AfterSeparator = true;
    } else {
      if (IsLossy(Type, SubType)) {
        return false;
      }
      AfterSeparator = false;
    }
    Offset += Length;
  }
  return false;
}

std::vector<UINT8> Parse(const CHAR16* Text, bool& Parsed) {
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  UINTN Size = 0;
  DevicePathFault Fault = {};
  Parsed = !EfiIsError(DevicePathFromText(Text, &Path, &Size, &Fault));
  if (!Parsed) {
    Require(Fault.Message[0] != 0, "a refusal says why");
    return {};
  }
  const auto* Bytes = reinterpret_cast<const UINT8*>(Path);
  std::vector<UINT8> Result(Bytes, Bytes + Size);
  ReleasePool(Path);
  return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzdevicepath::StartInput(0);
  const std::vector<CHAR16> Text = fuzztext::Terminated(fuzztext::CharactersOf(Data, Size));
  bool Parsed = false;
  const std::vector<UINT8> Bytes = Parse(Text.data(), Parsed);
  if (Parsed) {
    Require(Bytes.size() >= 4 && Bytes[Bytes.size() - 4] == END_DEVICE_PATH_TYPE &&
                Bytes[Bytes.size() - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE,
            "a parsed path ends with the end node");
  }
  if (Parsed && TextCanHold(Bytes.data(), Bytes.size())) {
    TextOutputBuffer Printed = {};
    DevicePathFault Fault = {};
    Require(
        !EfiIsError(DevicePathToText(Bytes.data(), Bytes.size(), false, false, &Printed, &Fault)),
        "a parsed path prints");
    bool Reparsed = false;
    const std::vector<UINT8> Again = Parse(Printed.Text, Reparsed);
    ReleasePool(Printed.Text);
    Require(Reparsed, "the printed text parses");
    Require(Again == Bytes, "the printed text parses to the same bytes");
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

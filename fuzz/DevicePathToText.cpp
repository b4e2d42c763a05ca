// Whole binary paths to text: the first byte holds DisplayOnly, AllowShortcuts and an
// allocation to fail; the rest is the path, in a heap block of exactly its size. The
// conversion either gives a terminated text or refuses with a message; it never reads past
// the bytes. A path of nodes in the generic form, file paths, ACPI and DNS nodes of the
// shapes whose text shows every byte, and empty-data ends of instance (empty instances
// included) must read back from its text to the same nodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <vector>

#include "devicepath/DevicePathText.h"
#include "devicepath/MalformedNodes.h"
#include "driver/SmmPool.h"
#include "fuzz/RoundTrip.h"

namespace {

// The nodes up to the end of the whole path (a 4-byte end node in place of the one there, or
// added when there is none), when each is an end of instance without data, prints in the
// generic form, which reads back exactly, or is of a shape its printer writes to read back;
// nothing otherwise.
std::vector<UINT8> ReadBackPathBytes(const uint8_t* Path, size_t Size) {
  std::vector<UINT8> Nodes;
  for (size_t Offset = 0; Offset < Size;) {
    const UINT8 Type = Path[Offset];
    const UINT8 SubType = Path[Offset + 1];
    const size_t Length = Path[Offset + 2] | static_cast<size_t>(Path[Offset + 3]) << 8;
    if (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }
    const bool EmptyEnd = Type == END_DEVICE_PATH_TYPE &&
                          SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE &&
                          Length == DeviceNodeHeaderLength;
    if (!EmptyEnd && FindDeviceNodePrinter(Type, SubType) != GenericNodeToText &&
        !fuzzroundtrip::PrintsToReadBack(Path + Offset, Length)) {
      return {};
    }
    Nodes.insert(Nodes.end(), Path + Offset, Path + Offset + Length);
    Offset += Length;
  }
  Nodes.insert(Nodes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  const uint8_t Flags = Data[0];
  const size_t PathSize = Size - 1;
  const std::unique_ptr<uint8_t[]> Path(new uint8_t[PathSize == 0 ? 1 : PathSize]);
  std::memcpy(Path.get(), Data + 1, PathSize);

  fuzzdevicepath::StartInput(Flags >> 2);
  TextOutputBuffer Text = {};
  DevicePathFault Fault = {};
  const EFI_STATUS Status =
      DevicePathToText(Path.get(), PathSize, (Flags & 1) != 0, (Flags & 2) != 0, &Text, &Fault);
  if (EfiIsError(Status)) {
    fuzztext::Require(Fault.Message[0] != 0, "a refusal says why");
  } else {
    fuzztext::Require(Text.Text != nullptr && Text.Text[Text.Length] == 0,
                      "a converted path has a terminated text");
    const std::vector<UINT8> Exact = ReadBackPathBytes(Path.get(), PathSize);
    if (!Exact.empty() && (Flags >> 2) == 0) {
      bool Parsed = false;
      fuzztext::Require(fuzzroundtrip::Parse(Text.Text, Parsed) == Exact && Parsed,
                        "nodes whose text shows every byte read back from it");
    }
  }
  if (Text.Text != nullptr) {
    ReleasePool(Text.Text);
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

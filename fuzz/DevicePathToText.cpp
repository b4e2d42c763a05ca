// Whole binary paths to text: the first byte holds DisplayOnly, AllowShortcuts and an
// allocation to fail; the rest is the path, in a heap block of exactly its size. The
// conversion either gives a terminated text or refuses with a message; it never reads past
// the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "fuzz/FuzzDevicePath.h"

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
  }
  if (Text.Text != nullptr) {
    ReleasePool(Text.Text);
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

// Each printer on arbitrary node bytes. The first byte picks a printer row of the table, or
// (0xFF) takes the node's header from the input: the second byte holds DisplayOnly,
// AllowShortcuts and an allocation to fail, then come the node's type, subtype and two
// Length bytes (replaced by the true length), so a seed is a flag byte pair and a node. The
// node
// lies in a heap block of exactly its Length bytes, so any read past Length is reported. The
// text must stay terminated at its length, whether or not an append was dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "fuzz/FuzzDevicePath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const uint8_t Flags = Data[1];
  size_t Consumed = 2;
  UINT8 Type = 0;
  UINT8 SubType = 0;
  if (Data[0] != 0xFF) {
    Type = DeviceNodeToTextTable[Data[0] % DeviceNodeToTextTableRows].Type;
    SubType = DeviceNodeToTextTable[Data[0] % DeviceNodeToTextTableRows].SubType;
  } else if (Size >= 6) {
    Type = Data[2];
    SubType = Data[3];
    Consumed = 6;
  }
  const size_t DataLength = Size - Consumed < 0xFFFB ? Size - Consumed : 0xFFFB;
  const size_t Length = DeviceNodeHeaderLength + DataLength;
  const std::unique_ptr<uint8_t[]> Node(new uint8_t[Length]);
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<uint8_t>(Length);
  Node[3] = static_cast<uint8_t>(Length >> 8);
  std::memcpy(Node.get() + DeviceNodeHeaderLength, Data + Consumed, DataLength);

  fuzzdevicepath::StartInput(Flags >> 2);
  const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node.get());
  TextOutputBuffer Buffer = {};
  FindDeviceNodePrinter(Type, SubType)(&Buffer, Header, (Flags & 1) != 0, (Flags & 2) != 0);
  fuzztext::Require(Buffer.Text == nullptr || Buffer.Text[Buffer.Length] == 0,
                    "the text is terminated at its length");
  fuzztext::Require(Buffer.Text != nullptr || Buffer.Length == 0, "no length without text");
  if (Buffer.Text != nullptr) {
    ReleasePool(Buffer.Text);
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

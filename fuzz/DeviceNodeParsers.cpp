// Each parser of the keyword table on arbitrary parameter text. The input reads as a node
// text, Keyword(parameters): a keyword of the table picks its parser, any other keyword one
// by the sum of its bytes; what follows the "(" (less a closing ")") is the parameter text,
// in a heap block of exactly its characters and terminator, so a parser that reads or writes
// past it is reported. An input that starts with "!" and a digit N fails the Nth allocation.
// A node made must have a Length of at least 4, print without fault and be released.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devicepath/DevicePathText.h"
#include "driver/SmmPool.h"
#include "fuzz/FuzzDevicePath.h"

namespace {

DeviceNodeFromText PickParser(const std::vector<CHAR16>& Keyword) {
  DeviceNodeFromText Parser = FindDeviceNodeParser(Keyword.data(), Keyword.size());
  if (Parser != nullptr) {
    return Parser;
  }
  UINTN Sum = 0;
  for (const CHAR16 Character : Keyword) {
    Sum += Character;
  }
  return DeviceNodeParserOfRow(Sum % DeviceNodeFromTextTableRows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<CHAR16> Characters = fuzztext::CharactersOf(Data, Size);
  size_t FailingAllocation = 0;
  if (Characters.size() >= 2 && Characters[0] == u'!' && Characters[1] >= u'0' &&
      Characters[1] <= u'9') {
    FailingAllocation = Characters[1] - u'0';
    Characters.erase(Characters.begin(), Characters.begin() + 2);
  }
  size_t Open = 0;
  while (Open < Characters.size() && Characters[Open] != u'(') {
    ++Open;
  }
  const std::vector<CHAR16> Keyword(Characters.begin(), Characters.begin() + Open);
  std::vector<CHAR16> Parameters(Characters.begin() + (Open < Characters.size() ? Open + 1 : Open),
                                 Characters.end());
  if (!Parameters.empty() && Parameters.back() == u')') {
    Parameters.pop_back();
  }
  std::vector<CHAR16> Text = fuzztext::Terminated(Parameters);

  fuzzdevicepath::StartInput(FailingAllocation);
  EFI_DEVICE_PATH_PROTOCOL* Node = PickParser(Keyword)(Text.data());
  if (Node != nullptr) {
    fuzztext::Require(Node->Length.Get() >= DeviceNodeHeaderLength, "a node holds its header");
    hostpool::FailAllocation(0);
    TextOutputBuffer Buffer = {};
    FindDeviceNodePrinter(Node->Type, Node->SubType)(&Buffer, Node, false, false);
    fuzztext::Require(Buffer.Text != nullptr && Buffer.Text[Buffer.Length] == 0,
                      "the printed text is terminated at its length");
    ReleasePool(Buffer.Text);
    ReleasePool(Node);
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

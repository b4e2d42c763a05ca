// Arbitrary bytes as one Boot#### file of efivarfs (4 attribute bytes, then the load option).
// The decoder either refuses with a reason or accounts for every byte; the texts it gives
// print with no control character left raw, and optional data shown as text holds none; the
// packed device paths come in list order and the list's tail ends the list; and
// each device-path instance it decodes, read back from its text, passes the round trip of
// fuzz/RoundTrip.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/RoundTrip.h"
#include "tools/LoadOption.h"
#include "tools/LoadOptionOutput.h"

namespace {

using fuzztext::Require;

bool HoldsNoControlByte(const std::string& Text) {
  for (const char Character : Text) {
    const auto Byte = static_cast<unsigned char>(Character);
    if (Byte < 0x20 || Byte == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzdevicepath::StartInput(0);
  const devpath::Converted<devpath::LoadOption> Decoded =
      devpath::DecodeLoadOption(std::span<const uint8_t>(Data, Size), true);
  if (!Decoded.Ok) {
    Require(!Decoded.Error.empty(), "a refusal says why");
    fuzzdevicepath::FinishInput();
    return 0;
  }
  const devpath::LoadOption& Option = Decoded.Value;
  const size_t PathListLength = Data[8] | static_cast<size_t>(Data[9]) << 8;
  Require(
      4 + 6 + 2 * (Option.Description.size() + 1) + PathListLength + Option.OptionalData.size() ==
          Size,
      "prefix, fixed fields, description, path list and optional data make up the file");
  const std::string Description = devpath::Utf8FromWide(Option.Description);
  Require(HoldsNoControlByte(devpath::PrintableText(Description, true)),
          "a printed description holds no control character");
  Require(HoldsNoControlByte(devpath::JsonString(Description)),
          "a JSON description holds no control character");
  if (const std::optional<std::u16string> Text = devpath::OptionalDataText(Option.OptionalData)) {
    Require(!Text->empty() && (Text->size() * 2 == Option.OptionalData.size() ||
                               Text->size() * 2 + 2 == Option.OptionalData.size()),
            "optional data as text holds every character but a final zero");
    Require(HoldsNoControlByte(devpath::Utf8FromWide(*Text)),
            "optional data as text holds no control character");
  }
  const size_t ListStart = 4 + 6 + 2 * (Option.Description.size() + 1);
  Require(Option.PathListTailOffset >= ListStart &&
              Option.PathListTailOffset + Option.PathListTail.size() == ListStart + PathListLength,
          "the list's tail ends the list");
  size_t List = 0;
  for (const devpath::DevicePathInstance& Instance : Option.DevicePaths) {
    Require(Instance.List == List || Instance.List == List + 1, "lists come in order");
    List = Instance.List;
    Require(HoldsNoControlByte(devpath::PrintableText(Instance.Text, false)),
            "a printed path holds no control character");
    const devpath::Converted<std::u16string> Text = devpath::PathToWideText(Instance.Bytes);
    Require(Text.Ok && devpath::Utf8FromWide(Text.Value) == Instance.Text,
            "an instance prints alone as it printed in its list");
    bool Parsed = false;
    const std::vector<UINT8> Bytes =
        fuzzroundtrip::Parse(reinterpret_cast<const CHAR16*>(Text.Value.c_str()), Parsed);
    if (Parsed) {
      fuzzroundtrip::RequireRoundTrip(Bytes);
    }
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

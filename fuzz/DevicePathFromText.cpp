// Whole path texts to bytes, and the round trip of fuzz/RoundTrip.h: for any text that
// parses, printing its bytes gives a text that parses again to the same bytes. The read-back
// check of from-text runs on every text that parses, and names each node it reports.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/RoundTrip.h"
#include "tools/DevicePathStrings.h"
#include "tools/TextReadback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzzdevicepath::StartInput(0);
  const std::vector<CHAR16> Text = fuzztext::Terminated(fuzztext::CharactersOf(Data, Size));
  bool Parsed = false;
  const std::vector<UINT8> Bytes = fuzzroundtrip::Parse(Text.data(), Parsed);
  if (Parsed) {
    fuzztext::Require(Bytes.size() >= 4 && Bytes[Bytes.size() - 4] == END_DEVICE_PATH_TYPE &&
                          Bytes[Bytes.size() - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE,
                      "a parsed path ends with the end node");
    fuzzroundtrip::RequireRoundTrip(Bytes);
    const std::u16string Wide(Text.begin(), Text.end() - 1);
    const std::string Typed = devpath::Utf8FromWide(Wide);
    for (const devpath::ReadbackMismatch& Mismatch : devpath::CompareReadback(Typed, Bytes)) {
      fuzztext::Require(!Mismatch.Typed.empty() && Mismatch.Position <= Typed.size() &&
                            !devpath::ReadbackMessage(Mismatch).empty(),
                        "a node that does not read back is named with its place");
    }
  }
  fuzzdevicepath::FinishInput();
  return 0;
}

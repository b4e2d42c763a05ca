// Each protocol GUID constant holds the bytes its registry text gives, read by the GUID parser:
// a wrong digit or a byte pair swapped when the constant was written shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/AddressParsing.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/MmProtocols.h"

namespace {

// Pairs a GUID's text with the address of the constant under test, so the test reads the bytes of
// the linked object itself. The text goes through Wide and ParseGuidText into a second EFI_GUID,
// and Hex renders both for comparison. A digit mistyped alike in text and constant would still
// pass. Name only labels a failure.
struct GuidCase {
  const char* Name;
  const char* RegistryText;
  const EFI_GUID* Constant;
};

// Registry texts as recalled (the last two are the project's own), typed separately from the
// constants.
const GuidCase Cases[] = {
    {"SMM Base2", "f4ccbfb7-f6e0-47fd-9dd4-10a8f150c191", &EfiSmmBase2ProtocolGuid},
    {"SMM Access2", "c2702b74-800c-4131-8746-8fb5b89ce4ac", &EfiSmmAccess2ProtocolGuid},
    {"SW dispatch2", "18a3c6dc-5eea-48c8-a1c1-b53389f98999", &EfiSmmSwDispatch2ProtocolGuid},
    {"Sx dispatch2", "456d2859-a84b-4e47-a2ee-3276d886997d", &EfiSmmSxDispatch2ProtocolGuid},
    {"periodic timer dispatch2", "4cec368e-8e8e-4d71-8be1-958c45fc8a53",
     &EfiSmmPeriodicTimerDispatch2ProtocolGuid},
    {"USB dispatch2", "ee9b8d90-c5a6-40a2-bde2-52558d33cca1", &EfiSmmUsbDispatch2ProtocolGuid},
    {"GPI dispatch2", "25566b03-b577-4cbf-958c-ed663ea24380", &EfiSmmGpiDispatch2ProtocolGuid},
    {"standby button dispatch2", "7300c4a1-43f2-4017-a51b-c81a7f40585b",
     &EfiSmmStandbyButtonDispatch2ProtocolGuid},
    {"power button dispatch2", "1b1183fa-1823-46a7-8872-9c578755409d",
     &EfiSmmPowerButtonDispatch2ProtocolGuid},
    {"IO trap dispatch2", "58dc368d-7bfa-4e77-abbc-0e29418df930",
     &EfiSmmIoTrapDispatch2ProtocolGuid},
    {"MM CPU", "eb346b97-975f-4a9f-8b22-f8e92bb3d569", &EfiSmmCpuProtocolGuid},
    {"CPU I/O2", "3242a9d8-ce70-4aa0-955d-5e7b140de4d2", &EfiSmmCpuIo2ProtocolGuid},
    {"end of DXE", "24e70042-d5c5-4260-8c39-0ad3aa32e93d", &EfiSmmEndOfDxeProtocolGuid},
    {"ready to lock", "47b7fa8c-f4bd-4af6-8200-333086f0d2c8", &EfiSmmReadyToLockProtocolGuid},
    {"configuration", "26eeb3de-b689-492e-80f0-be8bd7da4ba7", &EfiSmmConfigurationProtocolGuid},
    {"DXE ready to lock", "60ff8964-e906-41d0-afed-f241e974e08e",
     &EfiDxeSmmReadyToLockProtocolGuid},
    {"communication", "c68ed8e2-9dc6-4cbd-9d94-db65acc5c332", &EfiSmmCommunicationProtocolGuid},
    {"SMM Control2", "843dc720-ab1e-42cb-9357-8a0078f3561b", &EfiSmmControl2ProtocolGuid},
    {"MM communication2", "378daedc-f06b-4446-8314-40ab933c87a3", &EfiMmCommunication2ProtocolGuid},
};

// Widens char by char with no decoding, which is right only for ASCII; GUID texts are hex digits
// and dashes.
std::u16string Wide(const char* Text) { return std::u16string(Text, Text + strlen(Text)); }

// Writes the bytes in memory order, not in the order of the text: the first three fields are
// little-endian, so f4ccbfb7-f6e0-47fd-... comes out as b7bfccf4e0f6fd47...
std::string Hex(const EFI_GUID& Guid) {
  std::string Text;
  const auto* Bytes = reinterpret_cast<const UINT8*>(&Guid);
  for (size_t Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    // High half first: 0xB7 gives 'b', then '7'.
    Text += "0123456789abcdef"[Bytes[Index] >> 4];
    Text += "0123456789abcdef"[Bytes[Index] & 15];
  }
  return Text;
}

TEST(ProtocolGuids, EachConstantHoldsTheBytesOfItsRegistryText) {
  for (const GuidCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_GUID Parsed{};
    // A text that does not parse ends the test here, before the still zeroed Parsed could be
    // compared; the rows after it are then not checked.
    ASSERT_EQ(ParseGuidText(Wide(Case.RegistryText).c_str(), &Parsed), EFI_SUCCESS);
    // Comparing strings makes a failure print both byte sequences, and EXPECT lets the remaining
    // rows run.
    EXPECT_EQ(Hex(*Case.Constant), Hex(Parsed));
  }
}

}  // namespace

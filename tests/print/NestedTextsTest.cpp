/*
 * Checks the conversions that turn a structure or a status code into text: GUIDs with %g, times
 * with %t and EFI_STATUS values with %r, together with null pointers, widths and precisions. The
 * table NestedCases runs through FormatsAs, and two further tests compare against a second source:
 * %g against a chain of %x directives, and %r against names written out in the test. The slots for
 * GUIDs and times hold addresses, so the objects behind them live at namespace scope and outlast
 * the table.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "firmware/EfiStatusValues.h"
#include "firmware/EfiTime.h"
#include "firmware/Guids.h"
#include "tests/print/FormatTestSupport.h"

namespace {

const EFI_GUID& Base2Guid = EfiSmmBase2ProtocolGuid;
// The text %g must print for Base2Guid, in upper case; the two have to be changed together. Rows
// with a precision expect its beginning, such as "F4CCBFB7" for %.8g.
constexpr const char* Base2GuidText = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";

// Second and Nanosecond get nonzero values that no expected text contains, so a %t that printed
// them would fail.
EFI_TIME MakeTime(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute) {
  EFI_TIME Time = {};
  Time.Year = Year;
  Time.Month = Month;
  Time.Day = Day;
  Time.Hour = Hour;
  Time.Minute = Minute;
  Time.Second = 59;
  Time.Nanosecond = 123456789;
  return Time;
}

const EFI_TIME May2024 = MakeTime(2024, 5, 3, 9, 7);
// The largest value each printed field can hold. It shows that the two-digit month and day and the
// four-digit year are minimum widths, not cuts: the text grows from 17 characters to 22.
const EFI_TIME Widest = MakeTime(65535, 255, 255, 255, 255);

// Device-path nodes are byte-packed: a GUID or a time may sit at an odd address.
struct Misaligned {
  // Each array is longer than its structure by the leading gap, 1 byte here and 3 below, so a copy
  // placed behind the gap ends exactly at the end of its array.
  std::array<UINT8, 1 + sizeof(EFI_GUID)> GuidBytes;
  std::array<UINT8, 3 + sizeof(EFI_TIME)> TimeBytes;
};

// Uses memcpy because it needs no alignment at the destination, unlike a store through an EFI_GUID
// or EFI_TIME pointer.
Misaligned MakeMisaligned() {
  Misaligned Bytes = {};
  std::memcpy(Bytes.GuidBytes.data() + 1, &Base2Guid, sizeof(EFI_GUID));
  std::memcpy(Bytes.TimeBytes.data() + 3, &May2024, sizeof(EFI_TIME));
  return Bytes;
}

// Has to stay below May2024: objects of one source file are initialized in the order of their
// definitions, and this one copies the bytes of May2024.
const Misaligned MisalignedCopies = MakeMisaligned();

struct NestedCase {
  const char* Format;
  SlotList Slots;
  // A std::string, not a pointer, because some rows build the text from padding and Base2GuidText.
  std::string Expected;
};

// %r compares the whole 64-bit value before it looks for a name. 0x100000003 is therefore not
// warning 3 and prints as "00000003", and the error bit alone is no error number and prints as
// "00000000". The last row has no slot at all and expects the text of status 0.
const NestedCase NestedCases[] = {
    // %g: 36 upper-case characters; a field around them like any text.
    {"%g", {SlotOf(&Base2Guid)}, Base2GuidText},
    {"%g", {SlotOf(MisalignedCopies.GuidBytes.data() + 1)}, Base2GuidText},
    {"%40g", {SlotOf(&Base2Guid)}, std::string("    ") + Base2GuidText},
    {"%-38g|", {SlotOf(&Base2Guid)}, std::string(Base2GuidText) + "  |"},
    {"%.8g", {SlotOf(&Base2Guid)}, "F4CCBFB7"},
    {"%g", {0}, "<null guid>"},
    {"%13g", {0}, "  <null guid>"},
    {"%.6g", {0}, "<null "},
    // %t: month/day/year, two spaces, hour:minute; seconds are not printed.
    {"%t", {SlotOf(&May2024)}, "05/03/2024  09:07"},
    {"%t", {SlotOf(MisalignedCopies.TimeBytes.data() + 3)}, "05/03/2024  09:07"},
    {"%t", {SlotOf(&Widest)}, "255/255/65535  255:255"},
    {"%19t", {SlotOf(&May2024)}, "  05/03/2024  09:07"},
    {"%.5t", {SlotOf(&May2024)}, "05/03"},
    {"%t", {0}, "<null time>"},
    // %r: success and warnings 0 to 5, errors 1 to 33 by name; anything else as 8 digits.
    {"%r", {EFI_SUCCESS}, "Success"},
    {"%r", {EFI_WARN_UNKNOWN_GLYPH}, "Warning Unknown Glyph"},
    {"%r", {EFI_WARN_STALE_DATA}, "Warning Stale Data"},
    {"%r", {6}, "00000006"},
    {"%r", {EFI_LOAD_ERROR}, "Load Error"},
    {"%r", {EFI_VOLUME_CORRUPTED}, "Volume Corrupt"},
    {"%r", {EFI_MEDIA_CHANGED}, "Media changed"},
    {"%r", {EfiEncodeError(29)}, "Reserved (29)"},
    {"%r", {EfiEncodeError(30)}, "Reserved (30)"},
    {"%r", {EFI_END_OF_FILE}, "End of File"},
    {"%r", {EFI_COMPROMISED_DATA}, "Compromised Data"},
    {"%r", {EfiEncodeError(34)}, "00000022"},
    {"%r", {EfiErrorBit}, "00000000"},
    // Bits above the low 32 make a value out of range; only the low 32 are printed.
    {"%r", {0x100000000ULL}, "00000000"},
    {"%r", {0x100000003ULL}, "00000003"},
    {"%r", {EfiEncodeError(0x100000001ULL)}, "00000001"},
    {"%r", {0xDEADBEEFCAFEULL}, "BEEFCAFE"},
    {"%12r|", {EFI_NOT_FOUND}, "   Not Found|"},
    {"%-12r|", {EFI_NOT_FOUND}, "Not Found   |"},
    {"%.3r", {EFI_NOT_FOUND}, "Not"},
    {"%r", {}, "Success"},
};

TEST(NestedTexts, GuidTimeAndStatusInEveryFormatAndOutputWidth) {
  for (const NestedCase& Case : NestedCases) {
    EXPECT_TRUE(FormatsAs(Case.Format, Case.Slots, Case.Expected)) << Case.Format;
  }
}

// %g writes its 36 characters directly; they must be those of the field-by-field format.
TEST(NestedTexts, GuidTextEqualsTheFieldByFieldFormat) {
  // The zero GUID checks that leading zeros are kept. The third has its first three fields at
  // their maximum, while Data4 is FF followed by seven zeros, which the initializer fills in.
  std::vector<EFI_GUID> Guids = {Base2Guid, EFI_GUID{},
                                 EFI_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF}}};
  for (UINT8 Seed = 1; Seed < 40; ++Seed) {
    EFI_GUID Guid = {};
    auto* Bytes = reinterpret_cast<UINT8*>(&Guid);
    for (UINTN Index = 0; Index < sizeof(Guid); ++Index) {
      // The sum is cut to 8 bits: seed 7 gives 259, stored as 3, then 14, 25 and so on. Steps of
      // 11 make the 16 bytes of one GUID all different, so two swapped bytes would show in the
      // text.
      Bytes[Index] = static_cast<UINT8>(static_cast<UINTN>(Seed) * 37 + Index * 11);
    }
    Guids.push_back(Guid);
  }
  for (const EFI_GUID& Guid : Guids) {
    CHAR8 Direct[40];
    CHAR8 Fields[40];
    EXPECT_EQ(FormatWithFlags(Direct, sizeof(Direct), 0, "%g", &Guid), 36U);
    // Data1 to Data3 are printed as numbers, highest digit first, and Data4 byte by byte in memory
    // order. The comparison also needs %x to print upper-case digits, as %g does.
    FormatWithFlags(Fields, sizeof(Fields), 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                    Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
    EXPECT_STREQ(Direct, Fields);
  }
}

// Each success, warning and error value that has a name, with the name %r must print,
// written out here rather than taken from the table.
TEST(NestedTexts, EveryNamedStatusPrintsItsName) {
  struct NamedStatus {
    EFI_STATUS Status;
    const char* Name;
  };
  // A number alone does not select the name: 1 is a warning, while EfiEncodeError(1) is "Load
  // Error".
  const NamedStatus Names[] = {
      {0, "Success"},
      {1, "Warning Unknown Glyph"},
      {2, "Warning Delete Failure"},
      {3, "Warning Write Failure"},
      {4, "Warning Buffer Too Small"},
      {5, "Warning Stale Data"},
      {EfiEncodeError(1), "Load Error"},
      {EfiEncodeError(2), "Invalid Parameter"},
      {EfiEncodeError(3), "Unsupported"},
      {EfiEncodeError(4), "Bad Buffer Size"},
      {EfiEncodeError(5), "Buffer Too Small"},
      {EfiEncodeError(6), "Not Ready"},
      {EfiEncodeError(7), "Device Error"},
      {EfiEncodeError(8), "Write Protected"},
      {EfiEncodeError(9), "Out of Resources"},
      {EfiEncodeError(10), "Volume Corrupt"},
      {EfiEncodeError(11), "Volume Full"},
      {EfiEncodeError(12), "No Media"},
      {EfiEncodeError(13), "Media changed"},
      {EfiEncodeError(14), "Not Found"},
      {EfiEncodeError(15), "Access Denied"},
      {EfiEncodeError(16), "No Response"},
      {EfiEncodeError(17), "No mapping"},
      {EfiEncodeError(18), "Time out"},
      {EfiEncodeError(19), "Not started"},
      {EfiEncodeError(20), "Already started"},
      {EfiEncodeError(21), "Aborted"},
      {EfiEncodeError(22), "ICMP Error"},
      {EfiEncodeError(23), "TFTP Error"},
      {EfiEncodeError(24), "Protocol Error"},
      {EfiEncodeError(25), "Incompatible Version"},
      {EfiEncodeError(26), "Security Violation"},
      {EfiEncodeError(27), "CRC Error"},
      {EfiEncodeError(28), "End of Media"},
      {EfiEncodeError(29), "Reserved (29)"},
      {EfiEncodeError(30), "Reserved (30)"},
      {EfiEncodeError(31), "End of File"},
      {EfiEncodeError(32), "Invalid Language"},
      {EfiEncodeError(33), "Compromised Data"},
  };
  for (const NamedStatus& Entry : Names) {
    EXPECT_TRUE(FormatsAs("%r", {Entry.Status}, Entry.Name)) << Entry.Name;
  }
}

}  // namespace

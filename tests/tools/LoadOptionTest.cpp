// The load-option decoder: fields, instances, the efivarfs prefix and damaged options.
#include <gtest/gtest.h>

#include "tests/support/HostPoolFixture.h"
#include "tests/tools/LoadOptionFixtures.h"
#include "tools/LoadOption.h"

namespace {

using namespace loadoptiontest;
using LoadOptionDecoder = codectest::HostPoolTest;

TEST_F(LoadOptionDecoder, ReadsEveryFieldAndEachInstance) {
  // EndInstance separates two instances within one device path and End closes the path, so this
  // list must give two entries from a single path.
  const Bytes Paths = Concatenate({HardwareNode, EndInstance, MessagingNode, End});
  // 0x109 sets bits in both of the low bytes, and the accented letter is outside ASCII, so a
  // decoder that drops a high byte or reads the description as ASCII does not pass.
  const Bytes Option = LoadOptionBytes(0x00000109, u"Linux \u00e9", Paths, {0xDE, 0xAD});
  // The same option is decoded bare and behind its 4 prefix bytes. All fields but
  // VariableAttributes must come out equal, which shows that the prefix shifts nothing.
  for (const bool Prefixed : {false, true}) {
    const devpath::Converted<devpath::LoadOption> Decoded =
        devpath::DecodeLoadOption(Prefixed ? WithVariablePrefix(Option) : Option, Prefixed);
    ASSERT_TRUE(Decoded.Ok) << Decoded.Error;
    // Without a prefix the attributes are absent, not 0, since 0 would be a value a file could
    // hold.
    EXPECT_EQ(Decoded.Value.VariableAttributes.has_value(), Prefixed);
    if (Prefixed) {
      EXPECT_EQ(*Decoded.Value.VariableAttributes, 7U);
    }
    EXPECT_EQ(Decoded.Value.Attributes, 0x109U);
    EXPECT_EQ(Decoded.Value.Description, u"Linux \u00e9");
    // Must stop the test on failure, because the lines below index both entries.
    ASSERT_EQ(Decoded.Value.DevicePaths.size(), 2U);
    EXPECT_EQ(Decoded.Value.DevicePaths[0].Text, "HardwarePath(0x7,0102)");
    // An instance's bytes are its nodes alone: neither the separator nor the end node behind them
    // is included.
    EXPECT_EQ(Decoded.Value.DevicePaths[0].Bytes, HardwareNode);
    EXPECT_EQ(Decoded.Value.DevicePaths[1].Text, "Msg(0xEE,AB)");
    EXPECT_EQ(Decoded.Value.DevicePaths[1].Bytes, MessagingNode);
    EXPECT_FALSE(Decoded.Value.DevicePaths[0].Partition.has_value());
    EXPECT_EQ(Decoded.Value.OptionalData, (Bytes{0xDE, 0xAD}));
  }
}

// The number beside each instance counts device paths in the list from 0, so instances of the same
// path share it. Tail is what remains of the list after the last path that could be read whole.
struct PackedListCase {
  const char* Name;
  Bytes PathList;
  std::vector<std::pair<Bytes, size_t>> Instances;  // each one's nodes and its list entry
  Bytes Tail;
};

// FilePathList packs device paths one after another, each closed by its end node. The option
// is attributes, FilePathListLength and "A" with its zero (10 bytes), then the list.
TEST_F(LoadOptionDecoder, EveryPackedDevicePathAndTheListTail) {
  // A node's header alone takes 4 bytes, so a Length of 2 cannot be right, and the reader cannot
  // tell where the next node starts.
  const Bytes Damaged = {0x01, 0x07, 0x02, 0x00};  // Length 2
  // The tail starts where the last whole path ends, not at the faulty node's end. An unclosed
  // second path therefore goes into it entirely, and so does the valid end node behind the damaged
  // one.
  const PackedListCase Cases[] = {
      {"one path", Concatenate({HardwareNode, End}), {{HardwareNode, 0}}, {}},
      {"a second path, as loaders add an initrd",
       Concatenate({HardwareNode, End, MessagingNode, End}),
       {{HardwareNode, 0}, {MessagingNode, 1}},
       {}},
      {"instances in both",
       Concatenate({HardwareNode, EndInstance, MessagingNode, End, MessagingNode, EndInstance,
                    HardwareNode, End, HardwareNode, End}),
       {{HardwareNode, 0},
        {MessagingNode, 0},
        {MessagingNode, 1},
        {HardwareNode, 1},
        {HardwareNode, 2}},
       {}},
      {"bytes after the last end node",
       Concatenate({HardwareNode, End, {0xAA, 0xBB}}),
       {{HardwareNode, 0}},
       {0xAA, 0xBB}},
      {"a second path without its end node",
       Concatenate({HardwareNode, End, MessagingNode}),
       {{HardwareNode, 0}},
       MessagingNode},
      {"a damaged node after a whole path",
       Concatenate({HardwareNode, End, MessagingNode, End, Damaged, End}),
       {{HardwareNode, 0}, {MessagingNode, 1}},
       Concatenate({Damaged, End})},
  };
  for (const PackedListCase& Case : Cases) {
    // One byte of optional data follows each list. It must come back as exactly that byte, so a
    // tail neither spills into it nor swallows it.
    const Bytes Option = LoadOptionBytes(1, u"A", Case.PathList, {0x01});
    const devpath::Converted<devpath::LoadOption> Decoded =
        devpath::DecodeLoadOption(Option, false);
    // Damage after the first whole path is no error: the option still decodes, and the rest is
    // reported as the tail.
    ASSERT_TRUE(Decoded.Ok) << Case.Name << ": " << Decoded.Error;
    std::vector<std::pair<Bytes, size_t>> Instances;
    for (const devpath::DevicePathInstance& Instance : Decoded.Value.DevicePaths) {
      // Collecting pairs lets one comparison check the number, order, bytes and list entry of the
      // instances together.
      Instances.emplace_back(Instance.Bytes, Instance.List);
    }
    EXPECT_EQ(Instances, Case.Instances) << Case.Name;
    EXPECT_EQ(Decoded.Value.PathListTail, Case.Tail) << Case.Name;
    // Example: HardwareNode, End and two stray bytes make a list of 12, so the tail starts at 10 +
    // 12 - 2 = 20. Without a tail the offset is that of the list's end.
    EXPECT_EQ(Decoded.Value.PathListTailOffset, 10 + Case.PathList.size() - Case.Tail.size())
        << Case.Name;
    EXPECT_EQ(Decoded.Value.OptionalData, (Bytes{0x01})) << Case.Name;
  }
}

struct DamageCase {
  const char* Name;
  Bytes Data;
  bool Prefixed;
  const char* Error;
};

TEST_F(LoadOptionDecoder, DamagedOptionsAreRefusedNamingTheByte) {
  // The undamaged counterpart of several cases, decoded at the end of the test to show that their
  // refusals come from the damage and not from the common parts.
  const Bytes Sound = LoadOptionBytes(1, u"A", Concatenate({HardwareNode, End}), {});
  // Offsets count from the first byte given, prefix included: the list is at 6 + 4 = 10 in a bare
  // option and at 14 in a prefixed one. In the case of length 40 the option has 20 bytes, so 10
  // are left. In "no device path" the end node's bytes are optional data, and a list of length 0
  // must not reach into them.
  const DamageCase Cases[] = {
      {"shorter than the prefix",
       {0x07, 0x00},
       true,
       "the file holds 2 bytes, fewer than the 4-byte attribute prefix"},
      {"shorter than the fixed fields",
       {0x01, 0x00, 0x00},
       false,
       "the load option at byte 0 holds 3 bytes, fewer than its 6 fixed bytes"},
      {"description without its zero",
       {0x01, 0, 0, 0, 0x0A, 0, 'A', 0, 'B'},
       false,
       "the description from byte 6 has no terminating zero character"},
      {"path list past the end", LoadOptionBytes(1, u"A", Concatenate({HardwareNode, End}), {}, 40),
       false, "FilePathListLength 40 at byte 4 runs past the end (10 bytes left at byte 10)"},
      // Firmware boots the first path: it must be there, closed by its end node.
      {"no device path", LoadOptionBytes(1, u"A", {}, {0x7F, 0xFF, 0x04, 0x00}), false,
       "the device path at byte 10 has no end node inside FilePathListLength 0"},
      {"a path without its end node", LoadOptionBytes(1, u"A", HardwareNode, {}), false,
       "the device path at byte 10 has no end node inside FilePathListLength 6"},
      {"malformed node, prefixed",
       WithVariablePrefix(LoadOptionBytes(1, u"A", {0x01, 0x07, 0x02, 0x00, 0x7F, 0xFF}, {})), true,
       "the device path at byte 14: node 0 at byte 14: Length 2 is below 4"},
      // Offsets count from the start of the option: node 1 is at byte 10 + 6.
      {"second node damaged, bare",
       LoadOptionBytes(1, u"A", Concatenate({HardwareNode, {0x01, 0x07, 0x00, 0x00}, End}), {}),
       false, "the device path at byte 10: node 1 at byte 16: Length 0 is below 4"},
  };
  for (const DamageCase& Case : Cases) {
    const devpath::Converted<devpath::LoadOption> Decoded =
        devpath::DecodeLoadOption(Case.Data, Case.Prefixed);
    EXPECT_FALSE(Decoded.Ok) << Case.Name;
    // The text is compared whole, so the offsets and lengths in it are checked along with the
    // wording.
    EXPECT_EQ(Decoded.Error, Case.Error) << Case.Name;
  }
  EXPECT_TRUE(devpath::DecodeLoadOption(Sound, false).Ok);
}

// The category is a field of several bits and is always named, 0 being "boot"; the others are
// single flags. 0x10B is 0x100 + 0x8 + 0x2 + 0x1. A category without a name is shown by its
// number, apart from the other unknown bits.
TEST(LoadOptionAttributes, NamesTheKnownBitsAndShowsTheRest) {
  EXPECT_EQ(devpath::DescribeLoadOptionAttributes(0x1), "active, category boot");
  EXPECT_EQ(devpath::DescribeLoadOptionAttributes(0x10B),
            "active, force-reconnect, hidden, category app");
  EXPECT_EQ(devpath::DescribeLoadOptionAttributes(0x80000200),
            "category 0x00000200, other bits 0x80000000");
}

// Names come in order of rising bit value: 0xC8 is 0x08 + 0x40 + 0x80. Unknown bits are gathered
// into one number at the end, and 0 reads "none" instead of an empty text.
TEST(VariableAttributes, NamesEachBitAndShowsTheRest) {
  EXPECT_EQ(devpath::DescribeVariableAttributes(0x7),
            "non-volatile, boot-service access, runtime access");
  EXPECT_EQ(devpath::DescribeVariableAttributes(0x27),
            "non-volatile, boot-service access, runtime access, time-based authenticated write "
            "access");
  EXPECT_EQ(devpath::DescribeVariableAttributes(0xC8),
            "hardware error record, append write, enhanced authenticated access");
  EXPECT_EQ(devpath::DescribeVariableAttributes(0x80000010),
            "authenticated write access, other bits 0x80000000");
  EXPECT_EQ(devpath::DescribeVariableAttributes(0), "none");
}

// An empty Text means that the data does not count as text, which is not the same as a text of no
// characters.
struct OptionalDataCase {
  const char* Name;
  Bytes Data;
  std::optional<std::u16string> Text;
};

TEST(OptionalData, ReadsAsTextOnlyWhenItIsPrintableUcs2) {
  // Units are two bytes, low byte first. One zero unit at the very end is dropped, and a zero
  // anywhere else refuses the whole data. Data of no bytes, or of a zero alone, gives no text at
  // all. The pair 00 D8 is 0xD800, half of a surrogate pair, which UCS-2 does not have.
  const OptionalDataCase Cases[] = {
      {"with its zero", {'r', 0, 'o', 0, 0, 0}, u"ro"},
      {"without a zero", {'q', 0, 0xE9, 0, ' ', 0}, u"q\u00e9 "},
      {"odd length", {'r', 0, 'o'}, std::nullopt},
      {"a zero inside", {'r', 0, 0, 0, 'o', 0}, std::nullopt},
      {"only a zero", {0, 0}, std::nullopt},
      {"a control character", {'r', 0, 0x1B, 0}, std::nullopt},
      // A GUID's bytes: valid UCS-2 (U+AC4E, U+8108, ...) but no text.
      {"binary", {0x4E, 0xAC, 0x08, 0x81, 0x11, 0x9F, 0x59, 0x4D}, std::nullopt},
      {"a surrogate", {0x00, 0xD8, 'a', 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const OptionalDataCase& Case : Cases) {
    EXPECT_EQ(devpath::OptionalDataText(Case.Data), Case.Text) << Case.Name;
  }
}

// The ending is a dash and a GUID of 36 characters in either letter case, with at least one
// character before it. The refused names each break one part of this: no GUID, a last group one
// digit short, an underscore for the dash, and nothing before the dash.
TEST(LoadOptionFileNames, EfivarfsNamesEndInADashAndAGuid) {
  EXPECT_TRUE(devpath::IsEfivarfsName("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_TRUE(devpath::IsEfivarfsName("X-8BE4DF61-93CA-11D2-AA0D-00E098032B8C"));
  EXPECT_FALSE(devpath::IsEfivarfsName("Boot0001"));
  EXPECT_FALSE(devpath::IsEfivarfsName("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8"));
  EXPECT_FALSE(devpath::IsEfivarfsName("Boot0001_8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_FALSE(devpath::IsEfivarfsName("-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
}

}  // namespace

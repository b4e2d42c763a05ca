// Media, BBS and end nodes: every keyword to exact bytes, every printer branch to exact text,
// malformed nodes in the generic form, and whole paths with file-path nodes.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "devicepath/DevicePathTables.h"
#include "devicepath/GenericNodes.h"
#include "devicepath/MediaNodes.h"
#include "driver/SmmPool.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/NodeBytes.h"
#include "tools/DevicePathStrings.h"

namespace {

using codectest::Bytes;
using codectest::ExpectParses;
using codectest::HostPoolTest;
using codectest::Join;
using codectest::Zeros;

// ASCII text as UTF-16LE with its terminator, the way a file-path node holds it.
Bytes Utf16Path(const std::string& Text) {
  // Each character gives its own byte and then a zero byte, which is UTF-16LE only for values
  // below 0x80; no UTF-8 is decoded here. The result is 2 * (n + 1) bytes, so "\A.B" gives 10, and
  // with the 4-byte header that is the 0x0E its node declares.
  Bytes Encoded;
  for (const char Character : Text) {
    Encoded.push_back(static_cast<uint8_t>(Character));
    Encoded.push_back(0);
  }
  Encoded.push_back(0);
  Encoded.push_back(0);
  return Encoded;
}

// Two digits per byte, starting at From. Callers pass 4 to skip the node header, or 0 to show the
// whole node; a node that is only a header gives an empty string.
std::string UpperHex(const Bytes& Data, size_t From) {
  std::string Text;
  for (size_t Index = From; Index < Data.size(); ++Index) {
    Text += "0123456789ABCDEF"[Data[Index] >> 4];
    Text += "0123456789ABCDEF"[Data[Index] & 0xF];
  }
  return Text;
}

// GUIDs in memory order, worked out by hand from their text: first three groups reversed.
const char* const SampleGuidText = "12345678-9ABC-DEF0-1122-334455667788";
// The last two groups of the text, 1122 and 334455667788, keep their byte order; only the groups
// before them are swapped.
const Bytes SampleGuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                          0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes VirtualDiskGuid = {0x5A, 0x53, 0xAB, 0x77, 0xFC, 0x45, 0x4B, 0x62,
                               0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E};
// Its text is 3D5ABD30-4175-87CE-6D64-D2ADE523C4BB, which the RamDisk cases spell out. The
// near-miss print case changes the last byte from BB to BA, so an edit here must be carried into
// those strings.
const Bytes VirtualCdGuid = {0x30, 0xBD, 0x5A, 0x3D, 0x75, 0x41, 0xCE, 0x87,
                             0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB};
const Bytes PersistentVirtualDiskGuid = {0xC9, 0x02, 0xEA, 0x5C, 0x07, 0x4D, 0xD3, 0x69,
                                         0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9};
const Bytes PersistentVirtualCdGuid = {0x88, 0x81, 0x01, 0x08, 0xCD, 0x42, 0x48, 0xBB,
                                       0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D};

// Type, subtype and the whole node's length, low byte first. 0x2A is 42, so whatever a case joins
// to this header must add up to 38 bytes: 4 number, 8 start, 8 size, 16 signature, 1 format, 1
// signature type.
const Bytes HardDriveHeader = {0x04, 0x01, 0x2A, 0x00};
// 0x26 is 38, which leaves 34 bytes for the body: 8 start, 8 end, 16 GUID, 2 instance.
const Bytes RamDiskHeader = {0x04, 0x09, 0x26, 0x00};

// HD(2,MBR,0x1234ABCD,0x3F,0x1000) and HD(1,GPT,<SampleGuid>,0x800,0x100000), field by field.
const Bytes MbrPartition = Join({HardDriveHeader,
                                 {0x02, 0x00, 0x00, 0x00},                          // number
                                 {0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // start
                                 {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // size
                                 {0xCD, 0xAB, 0x34, 0x12},                          // signature
                                 Zeros(12),
                                 {0x01, 0x01}});  // format MBR, signature type 1
// The GUID fills all 16 signature bytes, where the MBR form uses four and leaves twelve zero. Both
// forms are therefore 42 bytes long.
const Bytes GptPartition = Join({HardDriveHeader,
                                 {0x01, 0x00, 0x00, 0x00},                          // number
                                 {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // start
                                 {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},  // size
                                 SampleGuid,                                        // signature
                                 {0x02, 0x02}});  // format GPT, signature type 2

// A RAM disk from 0x1000 to 0x1FFF, instance 0, of the given kind.
Bytes RamDisk(const Bytes& Guid) {
  // Each address is two bytes written out and six zeros, making a 64-bit little-endian value: 00
  // 10 is 0x1000 and FF 1F is 0x1FFF.
  return Join({RamDiskHeader, {0x00, 0x10}, Zeros(6), {0xFF, 0x1F}, Zeros(6), Guid, {0x00, 0x00}});
}

using MediaNodeParsers = HostPoolTest;

// Every pair is a text and the complete node it must give, header included. Arguments that are
// absent or are no number read as zero, so HD() still gives a full 42-byte node.
TEST_F(MediaNodeParsers, HardDriveSignatureKinds) {
  // In the numeric cases the last byte is SignatureType and the one before it is the format. 0x102
  // is cut to its low byte, which is why that node ends in 0x02 while its format stays 0.
  ExpectParses({
      {"HD(2,MBR,0x1234ABCD,0x3F,0x1000)", MbrPartition},
      {std::string("HD(1,GPT,") + SampleGuidText + ",0x800,0x100000)", GptPartition},
      // A GUID that does not parse leaves the signature zero; both type fields still say GPT.
      {"HD(1,GPT,1234-5678,0,0)", Join({HardDriveHeader, {0x01}, Zeros(35), {0x02, 0x02}})},
      {"HD(3,0,0,0,0)", Join({HardDriveHeader, {0x03}, Zeros(37)})},
      // A numeric signature type sets SignatureType alone: no format, the signature unread.
      {"HD(1,1,0x1234,0,0)", Join({HardDriveHeader, {0x01}, Zeros(36), {0x01}})},
      {"HD(1,0x102,0x1234,0,0)", Join({HardDriveHeader, {0x01}, Zeros(36), {0x02}})},
      // Keywords match whole and with their case: these are numbers, 0.
      {"HD(1,mbr,0x1234,0,0)", Join({HardDriveHeader, {0x01}, Zeros(37)})},
      {"HD(1,MBR1,0x1234,0,0)", Join({HardDriveHeader, {0x01}, Zeros(37)})},
      // Number and MBR signature keep their low 32 bits; start and size are 64-bit.
      {"HD(0x100000007,MBR,0x123456789,0xFFFFFFFFFFFFFFFF,18446744073709551615)",
       Join({HardDriveHeader,
             {0x07},
             Zeros(3),
             Bytes(16, 0xFF),
             {0x89, 0x67, 0x45, 0x23},
             Zeros(12),
             {0x01, 0x01}})},
      {"HD()", Join({HardDriveHeader, Zeros(38)})},
  });
}

// Media, FvFile and Fv share one layout and differ only in the subtype byte: 5, 6 and 7. A GUID
// that is missing or unreadable gives 16 zero bytes, not a failure.
TEST_F(MediaNodeParsers, CdromMediaFirmwareAndOffsetNodes) {
  // A std::string, because "Media(" + SampleGuidText would try to add two pointers.
  const std::string Guid = SampleGuidText;
  // The first CDROM number is 32-bit, so 0x100000002 is stored as 2, while the other two are
  // 64-bit: 4294967296 is 0x100000000 and sets the fifth byte of its field. An Offset node has
  // four zero bytes ahead of its start, so the start sits at byte 8 and the end at byte 16.
  ExpectParses({
      {"CDROM(1,0x10,0x20)",
       Join({{0x04, 0x02, 0x18, 0x00, 0x01}, Zeros(3), {0x10}, Zeros(7), {0x20}, Zeros(7)})},
      {"CDROM(0x100000002,0x123456789ABCDEF0,4294967296)",
       Join({{0x04, 0x02, 0x18, 0x00, 0x02},
             Zeros(3),
             {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12},
             {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}})},
      {"CDROM()", Join({{0x04, 0x02, 0x18, 0x00}, Zeros(20)})},
      {"Media(" + Guid + ")", Join({{0x04, 0x05, 0x14, 0x00}, SampleGuid})},
      {"FvFile(" + Guid + ")", Join({{0x04, 0x06, 0x14, 0x00}, SampleGuid})},
      {"Fv(" + Guid + ")", Join({{0x04, 0x07, 0x14, 0x00}, SampleGuid})},
      {"Fv(12345678-9abc-def0-1122-334455667788)", Join({{0x04, 0x07, 0x14, 0x00}, SampleGuid})},
      {"Media(not a guid)", Join({{0x04, 0x05, 0x14, 0x00}, Zeros(16)})},
      {"Fv()", Join({{0x04, 0x07, 0x14, 0x00}, Zeros(16)})},
      {"Offset(0x200,0x3FF)",
       Join({{0x04, 0x08, 0x18, 0x00}, Zeros(4), {0x00, 0x02}, Zeros(6), {0xFF, 0x03}, Zeros(6)})},
      {"Offset(1)", Join({{0x04, 0x08, 0x18, 0x00}, Zeros(4), {0x01}, Zeros(15)})},
  });
}

// Four keywords carry a fixed GUID, while RamDisk takes it from its fourth argument. RamDisk with
// the virtual CD's GUID must therefore give the very same bytes as VirtualCD.
TEST_F(MediaNodeParsers, RamDiskKeywordsStoreTheirDiskTypeGuid) {
  ExpectParses({
      {"VirtualDisk(0x1000,0x1FFF,0)", RamDisk(VirtualDiskGuid)},
      {"VirtualCD(0x1000,0x1FFF,0)", RamDisk(VirtualCdGuid)},
      {"PersistentVirtualDisk(0x1000,0x1FFF,0)", RamDisk(PersistentVirtualDiskGuid)},
      {"PersistentVirtualCD(0x1000,0x1FFF,0)", RamDisk(PersistentVirtualCdGuid)},
      {"RamDisk(0x1000,0x1FFF,0,3D5ABD30-4175-87CE-6D64-D2ADE523C4BB)", RamDisk(VirtualCdGuid)},
      {std::string("RamDisk(0x1000,0x1FFF,0,") + SampleGuidText + ")", RamDisk(SampleGuid)},
      // A named kind reads no fourth argument.
      {std::string("VirtualCD(0x1000,0x1FFF,0,") + SampleGuidText + ")", RamDisk(VirtualCdGuid)},
      {"RamDisk(0x1000,0x1FFF,0,bad)", RamDisk(Zeros(16))},
      // 64-bit addresses, the instance cut to 16 bits.
      {"RamDisk(0x1122334455667788,0xFFFFFFFFFFFFFFFF,0x10002)",
       Join({RamDiskHeader,
             {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
             Bytes(8, 0xFF),
             Zeros(16),
             {0x02, 0x00}})},
  });
}

// The node is 8 fixed bytes, the description and one zero, so its length follows the text:
// "Drive1" gives 8 + 6 + 1 = 0x0F and an empty description gives 9. Device type and status are
// 16-bit, low byte first: 0x12345 is cut to 0x2345 and stored as 45 23.
TEST_F(MediaNodeParsers, BbsDeviceTypeDescriptionAndStatus) {
  // In the "My,Disk" case the status text starts with "Disk", which is no number, so the status is
  // 0 and the 0x5 is not picked up.
  ExpectParses({
      {"BBS(CDROM,Drive1,0x10)",
       {0x05, 0x01, 0x0F, 0x00, 0x03, 0x00, 0x10, 0x00, 'D', 'r', 'i', 'v', 'e', '1', 0x00}},
      {"BBS(Floppy,A,0)", {0x05, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 'A', 0x00}},
      {"BBS(HD,A,0)", {0x05, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x00, 'A', 0x00}},
      {"BBS(PCMCIA,A,0)", {0x05, 0x01, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x00, 'A', 0x00}},
      {"BBS(USB,A,0)", {0x05, 0x01, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 'A', 0x00}},
      {"BBS(Network,A,0xFFFF)", {0x05, 0x01, 0x0A, 0x00, 0x06, 0x00, 0xFF, 0xFF, 'A', 0x00}},
      {"BBS(128,Boot,0)", {0x05, 0x01, 0x0D, 0x00, 0x80, 0x00, 0x00, 0x00, 'B', 'o', 'o', 't', 0}},
      // Lower case is no keyword: the number 0.
      {"BBS(floppy,Disk,0)",
       {0x05, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 'D', 'i', 's', 'k', 0x00}},
      // Type and status keep their low 16 bits.
      {"BBS(0x10006,A,0x12345)", {0x05, 0x01, 0x0A, 0x00, 0x06, 0x00, 0x45, 0x23, 'A', 0x00}},
      // The description ends at the first comma; what follows is the status text.
      {"BBS(HD,My,Disk,0x5)", {0x05, 0x01, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x00, 'M', 'y', 0x00}},
      {"BBS(Network,,)", {0x05, 0x01, 0x09, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00}},
      {"BBS()", {0x05, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Each character keeps its low byte: U+0141 becomes 0x41.
      {"BBS(1,\xC5\x81,0)", {0x05, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41, 0x00}},
  });
}

TEST_F(MediaNodeParsers, BbsDescriptionTooLongForTheLengthFieldGivesNoNode) {
  // 65526 characters make the longest node: 8 + 65526 + 1 = 0xFFFF.
  const std::optional<Bytes> Longest =
      devpath::NodeFromText("BBS(HD," + std::string(65526, 'x') + ",0)");
  // Both checks are fatal because the lines below dereference the optional and index up to 0xFFFE.
  ASSERT_TRUE(Longest.has_value());
  ASSERT_EQ(Longest->size(), 0xFFFFU);
  // Bytes 2 and 3 are the Length field, here at the largest value 16 bits can hold.
  EXPECT_EQ((*Longest)[2], 0xFF);
  EXPECT_EQ((*Longest)[3], 0xFF);
  // The last character lies at 8 + 65526 - 1 = 0xFFFD and the terminator right after it, so
  // nothing was cut from the end.
  EXPECT_EQ((*Longest)[0xFFFD], 'x');
  EXPECT_EQ((*Longest)[0xFFFE], 0x00);
  // One character more needs 0x10000 bytes, which would wrap to a Length of 0; the parser must
  // refuse instead.
  EXPECT_FALSE(devpath::NodeFromText("BBS(HD," + std::string(65527, 'x') + ",0)"));
  // This node would need 1000010 bytes. Cut to 16 bits that is 16970, a believable length, so a
  // wrapped value cannot be recognised by being small or zero.
  EXPECT_FALSE(devpath::NodeFromText("BBS(HD," + std::string(1000001, 'x') + ",0)"));
}

// When memory runs out, a parser must report that there is no node, not write through a null
// pointer or return half a node.
TEST_F(MediaNodeParsers, ExhaustedPoolGivesNoNode) {
  const char* const Texts[] = {
      "HD(1,MBR,1,0,0)",
      "CDROM(1,0,0)",
      "Media()",
      "Fv()",
      "FvFile()",
      "Offset(0,0)",
      "RamDisk()",
      "VirtualDisk()",
      "VirtualCD()",
      "PersistentVirtualDisk()",
      "PersistentVirtualCD()",
      "BBS(HD,x,0)",
  };
  for (const char* Text : Texts) {
    // Armed again for each text, so that every keyword in the list meets the failure on its own
    // and not just the first one.
    hostpool::FailAllocation(1);
    EXPECT_FALSE(devpath::NodeFromText(Text)) << Text;
  }
  hostpool::FailAllocation(1);
  // A file path has no keyword to go through, so its parser is called directly. The std::u16string
  // supplies a writable buffer that ends in a zero.
  std::u16string Path = u"\\EFI";
  EXPECT_EQ(FilePathFromText(Path.data()), nullptr);
}

// One node and the text it must print as; Name only labels a failure. As an empty
// DisplayOnlyExpected means "the same", a display text that is empty while Expected is not cannot
// be written in this struct.
struct PrintCase {
  const char* Name;
  Bytes Node;
  std::string Expected;
  std::string DisplayOnlyExpected;  // empty: the same as Expected
};

void ExpectPrints(const std::vector<PrintCase>& Cases) {
  for (const PrintCase& Case : Cases) {
    // Both branches are strings inside Case, so the reference stays valid for the whole pass and
    // nothing is copied.
    const std::string& Display =
        Case.DisplayOnlyExpected.empty() ? Case.Expected : Case.DisplayOnlyExpected;
    // The second argument is DisplayOnly, and it alone may change the text. The third is switched
    // on in the next check and must make no difference to any of these nodes.
    EXPECT_EQ(devpath::NodeToText(Case.Node, false, false), Case.Expected) << Case.Name;
    EXPECT_EQ(devpath::NodeToText(Case.Node, false, true), Case.Expected) << Case.Name;
    EXPECT_EQ(devpath::NodeToText(Case.Node, true, false), Display) << Case.Name;
  }
}

using MediaNodePrinters = HostPoolTest;

// Type 1 prints MBR and the signature as eight hex digits, type 2 prints GPT and the GUID, and the
// other types here print their number and a bare 0 for the signature. The partition number is
// decimal; start and size are hexadecimal without padding.
TEST_F(MediaNodePrinters, HardDriveFormByTheSignatureTypeAlone) {
  // Put into a node of type 3 to show that signature bytes are not printed when the type is
  // neither MBR nor GPT.
  const Bytes Mbr = {0xCD, 0xAB, 0x34, 0x12};
  Bytes ShortSignature = MbrPartition;
  // The signature starts at byte 24: 4 header + 4 number + 8 start + 8 size. Its first byte is the
  // lowest, so 0F 00 00 00 must print as 0x0000000F.
  ShortSignature[24] = 0x0F;
  ShortSignature[25] = ShortSignature[26] = ShortSignature[27] = 0x00;
  ExpectPrints({
      {"MBR", MbrPartition, "HD(2,MBR,0x1234ABCD,0x3F,0x1000)", ""},
      {"MBR, short signature padded", ShortSignature, "HD(2,MBR,0x0000000F,0x3F,0x1000)", ""},
      {"GPT", GptPartition, std::string("HD(1,GPT,") + SampleGuidText + ",0x800,0x100000)", ""},
      // PartitionFormat is not printed: MBR-style text from the type, GPT format regardless.
      {"type 1, format GPT", Join({HardDriveHeader, {0x01}, Zeros(35), {0x02, 0x01}}),
       "HD(1,MBR,0x00000000,0x0,0x0)", ""},
      {"type 0", Join({HardDriveHeader, {0x03}, Zeros(37)}), "HD(3,0,0,0x0,0x0)", ""},
      {"type 3 with signature bytes",
       Join({HardDriveHeader, {0x01}, Zeros(19), Mbr, Zeros(12), {0x01, 0x03}}),
       "HD(1,3,0,0x0,0x0)", ""},
      {"64-bit start and size",
       Join({HardDriveHeader,
             Zeros(4),
             Bytes(8, 0xFF),
             {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
             Zeros(16),
             {0x00, 0x00}}),
       "HD(0,0,0,0xFFFFFFFFFFFFFFFF,0x1122334455667788)", ""},
      // The partition number is unsigned: the top bit set must not print as a negative number.
      {"partition number with the top bit set",
       Join({HardDriveHeader, {0xFF, 0xFF, 0xFF, 0xFF}, Zeros(34)}), "HD(4294967295,0,0,0x0,0x0)",
       ""},
      {"partition number 0x80000000", Join({HardDriveHeader, {0x00, 0x00, 0x00, 0x80}, Zeros(34)}),
       "HD(2147483648,0,0,0x0,0x0)", ""},
  });
}

TEST_F(MediaNodePrinters, EveryOtherMediaPrinter) {
  const std::string Guid = SampleGuidText;
  ExpectPrints({
      {"CD-ROM, zero", Join({{0x04, 0x02, 0x18, 0x00}, Zeros(20)}), "CDROM(0x0,0x0,0x0)",
       "CDROM(0x0)"},
      {"CD-ROM",
       Join({{0x04, 0x02, 0x18, 0x00},
             {0xAB, 0, 0, 0},
             {0x10},
             Zeros(7),
             {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}}),
       "CDROM(0xAB,0x10,0x123456789ABCDEF0)", "CDROM(0xAB)"},
      {"file path", Join({{0x04, 0x04, 0x30, 0x00}, Utf16Path("\\EFI\\BOOT\\BOOTX64.EFI")}),
       "\\EFI\\BOOT\\BOOTX64.EFI", ""},
      // A bare empty text would be no node, and path syntax in a bare name would split it:
      // File(...) carries both, its parentheses pairing up.
      {"empty file path", {0x04, 0x04, 0x06, 0x00, 0x00, 0x00}, "File()", "File()"},
      {"file name with parentheses", Join({{0x04, 0x04, 0x10, 0x00}, Utf16Path("a(b).")}),
       "File(a(b).)", ""},
      {"file name with a comma", Join({{0x04, 0x04, 0x0C, 0x00}, Utf16Path("a,b")}), "File(a,b)",
       ""},
      {"file name with a slash", Join({{0x04, 0x04, 0x0C, 0x00}, Utf16Path("a/b")}), "File(a/b)",
       ""},
      {"file name with ()", Join({{0x04, 0x04, 0x0A, 0x00}, Utf16Path("()")}), "File(())", ""},
      // Parentheses that do not pair up read back in no form: the name prints bare.
      {"file name with \")(\"", Join({{0x04, 0x04, 0x0A, 0x00}, Utf16Path(")(")}), ")(", ""},
      {"file name with \"(\"", Join({{0x04, 0x04, 0x0C, 0x00}, Utf16Path("a(,")}), "a(,", ""},
      // The path ends at its terminator, whatever follows inside the node.
      {"file path with bytes after its end",
       Join({{0x04, 0x04, 0x0A, 0x00}, Utf16Path("A"), {0x42, 0x00}}), "A", ""},
      {"media protocol", Join({{0x04, 0x05, 0x14, 0x00}, SampleGuid}), "Media(" + Guid + ")", ""},
      {"firmware file", Join({{0x04, 0x06, 0x14, 0x00}, SampleGuid}), "FvFile(" + Guid + ")", ""},
      {"firmware volume", Join({{0x04, 0x07, 0x14, 0x00}, SampleGuid}), "Fv(" + Guid + ")", ""},
      {"offset range",
       Join({{0x04, 0x08, 0x18, 0x00},
             {1, 2, 3, 4},
             {0x00, 0x02},
             Zeros(6),
             {0xFF, 0x03},
             Zeros(6)}),
       "Offset(0x200,0x3FF)", ""},
  });
}

TEST_F(MediaNodePrinters, RamDiskPrintsUnderItsKindsKeyword) {
  // The start is larger than the end, and both print as stored. The instance prints in decimal: E8
  // 03 is 0x03E8, or 1000.
  const Bytes Other =
      Join({RamDiskHeader, Bytes(8, 0xFF), {0x01}, Zeros(7), SampleGuid, {0xE8, 0x03}});
  // The printer picks the keyword by comparing the whole GUID. With no match it falls back to
  // RamDisk and adds the GUID as a fourth argument, which the named keywords leave out.
  ExpectPrints({
      {"virtual disk", RamDisk(VirtualDiskGuid), "VirtualDisk(0x1000,0x1FFF,0)", ""},
      {"virtual CD", RamDisk(VirtualCdGuid), "VirtualCD(0x1000,0x1FFF,0)", ""},
      {"persistent virtual disk", RamDisk(PersistentVirtualDiskGuid),
       "PersistentVirtualDisk(0x1000,0x1FFF,0)", ""},
      {"persistent virtual CD", RamDisk(PersistentVirtualCdGuid),
       "PersistentVirtualCD(0x1000,0x1FFF,0)", ""},
      {"other kind", Other,
       std::string("RamDisk(0xFFFFFFFFFFFFFFFF,0x1,1000,") + SampleGuidText + ")", ""},
      // One byte off a named GUID is another kind.
      {"near miss",
       Join({RamDiskHeader,
             Zeros(16),
             Bytes(VirtualCdGuid.begin(), VirtualCdGuid.end() - 1),
             {0xBA},
             {0x00, 0x00}}),
       "RamDisk(0x0,0x0,0,3D5ABD30-4175-87CE-6D64-D2ADE523C4BA)", ""},
  });
}

// Codes 0 and 7 stand just outside 1 to 6, the codes the parser has keywords for, and print as
// hexadecimal numbers. DisplayOnly drops the status and its comma but keeps the comma before the
// description, so an empty description ends in ",)".
TEST_F(MediaNodePrinters, BbsKeywordOrNumberThenDescriptionAndStatus) {
  ExpectPrints({
      {"CD-ROM",
       {0x05, 0x01, 0x0F, 0x00, 0x03, 0x00, 0x10, 0x00, 'D', 'r', 'i', 'v', 'e', '1', 0x00},
       "BBS(CDROM,Drive1,0x10)",
       "BBS(CDROM,Drive1)"},
      {"floppy",
       {0x05, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 'A', 0x00},
       "BBS(Floppy,A,0x0)",
       "BBS(Floppy,A)"},
      {"network",
       {0x05, 0x01, 0x0A, 0x00, 0x06, 0x00, 0xCD, 0xAB, 'A', 0x00},
       "BBS(Network,A,0xABCD)",
       "BBS(Network,A)"},
      {"code 0",
       {0x05, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 'A', 0x00},
       "BBS(0x0,A,0x0)",
       "BBS(0x0,A)"},
      {"code 7",
       {0x05, 0x01, 0x0A, 0x00, 0x07, 0x00, 0x00, 0x00, 'A', 0x00},
       "BBS(0x7,A,0x0)",
       "BBS(0x7,A)"},
      {"code 0x80",
       {0x05, 0x01, 0x0D, 0x00, 0x80, 0x00, 0x00, 0x00, 'B', 'o', 'o', 't', 0x00},
       "BBS(0x80,Boot,0x0)",
       "BBS(0x80,Boot)"},
      {"code 0xFFFF",
       {0x05, 0x01, 0x09, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00},
       "BBS(0xFFFF,,0x1)",
       "BBS(0xFFFF,)"},
      // The description ends at its zero, whatever follows inside the node.
      {"bytes after the description",
       {0x05, 0x01, 0x0C, 0x00, 0x02, 0x00, 0x00, 0x00, 'A', 0x00, 'B', 0x00},
       "BBS(HD,A,0x0)",
       "BBS(HD,A)"},
  });
}

TEST_F(MediaNodePrinters, EndOfInstanceIsOneComma) {
  // This comma is what separates two instances in the text of a whole path; the node has no data
  // besides its header.
  ExpectPrints({{"end of instance", {0x7F, 0x01, 0x04, 0x00}, ",", ""}});
}

// A node shorter than its layout, longer than a layout whose text shows every byte, or whose
// text has no zero inside Length, prints in the generic form, which the generic parsers read
// back to the same bytes.
TEST_F(MediaNodePrinters, MalformedNodesPrintInTheGenericForm) {
  // Length agrees with the real size in every entry, so it is the body that does not fit the type.
  // There is no over-long hard drive or offset range here: their normal texts already leave bytes
  // out, namely the partition format and the four bytes before the start.
  const Bytes Nodes[] = {
      Join({{0x04, 0x01, 0x29, 0x00}, Bytes(37, 0x11)}),  // hard drive, 41 of 42 bytes
      {0x04, 0x01, 0x04, 0x00},
      Join({{0x04, 0x02, 0x17, 0x00}, Bytes(19, 0x22)}),  // CD-ROM, 23 of 24
      Join({{0x04, 0x05, 0x13, 0x00}, Bytes(15, 0x33)}),  // GUID nodes, 19 of 20
      Join({{0x04, 0x06, 0x13, 0x00}, Bytes(15, 0x33)}),
      Join({{0x04, 0x07, 0x13, 0x00}, Bytes(15, 0x33)}),
      Join({{0x04, 0x08, 0x17, 0x00}, Bytes(19, 0x44)}),  // offset range, 23 of 24
      Join({{0x04, 0x09, 0x25, 0x00}, Bytes(33, 0x55)}),  // RAM disk, 37 of 38
      Join({{0x04, 0x02, 0x19, 0x00}, Bytes(21, 0x22)}),  // CD-ROM, 25 bytes
      Join({{0x04, 0x05, 0x15, 0x00}, Bytes(17, 0x33)}),  // GUID nodes, 21 bytes
      Join({{0x04, 0x06, 0x15, 0x00}, Bytes(17, 0x33)}),
      Join({{0x04, 0x07, 0x15, 0x00}, Bytes(17, 0x33)}),
      Join({{0x04, 0x09, 0x27, 0x00}, Bytes(35, 0x55)}),  // RAM disk, 39 bytes
      {0x04, 0x04, 0x04, 0x00},                           // file path without any text
      {0x04, 0x04, 0x08, 0x00, 'A', 0x00, 'B', 0x00},     // no terminator
      {0x04, 0x04, 0x07, 0x00, 'A', 0x00, 0x00},          // half a terminator
      {0x04, 0x04, 0x07, 0x00, 0x00, 'A', 0x00},          // zero bytes that straddle characters
      {0x05, 0x01, 0x07, 0x00, 0x02, 0x00, 0x00},         // BBS shorter than its fixed part
      {0x05, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00},   // BBS without a description
      {0x05, 0x01, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x00, 'A', 'B', 'C'},  // unterminated
  };
  for (const Bytes& Node : Nodes) {
    // The type byte picks the generic keyword. The list holds only types 4 and 5, so two names are
    // enough.
    const std::string Name = Node[0] == 0x04 ? "MediaPath" : "BbsPath";
    // std::to_string writes decimal after "0x", which is correct only while every subtype listed
    // is below 10. A BBS node without a description becomes BbsPath(0x1,02000000), and a bare
    // header becomes MediaPath(0x1,).
    const std::string Expected =
        Name + "(0x" + std::to_string(Node[1]) + "," + UpperHex(Node, 4) + ")";
    for (const bool DisplayOnly : {false, true}) {
      // The generic form ignores DisplayOnly, as it has no part that may be left out.
      EXPECT_EQ(devpath::NodeToText(Node, DisplayOnly), Expected) << UpperHex(Node, 0);
    }
    // The text carries no length, so equal bytes also show that the generic parser works Length
    // out from the number of data bytes.
    EXPECT_EQ(devpath::NodeFromText(Expected), std::optional<Bytes>(Node)) << Expected;
  }
}

// The path text of a node at an odd address lies unaligned; its characters must still print.
TEST_F(MediaNodePrinters, FilePathAtAnOddAddress) {
  const Bytes Node = Join({{0x04, 0x04, 0x0E, 0x00}, Utf16Path("\\A.B")});
  // The spare byte in front moves the node to data() + 1. A vector's storage starts at an even
  // address, so the node and its characters at offset 4 both lie at odd ones.
  std::vector<uint8_t> Storage(Node.size() + 1);
  std::copy(Node.begin(), Node.end(), Storage.begin() + 1);
  TextOutputBuffer Buffer = {};
  // The printer is called directly because NodeToText takes a Bytes and gives no say over the
  // address the node is read from.
  FilePathToText(&Buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Storage.data() + 1),
                 false, false);
  // Fatal, since the next line builds a string from this pointer.
  ASSERT_NE(Buffer.Text, nullptr);
  // Length counts characters, not bytes, and leaves out the terminator.
  EXPECT_EQ(std::u16string(Buffer.Text, Buffer.Length), u"\\A.B");
  // The printer allocates Text from the pool and the caller owns it, so the test has to release
  // it.
  ReleasePool(Buffer.Text);
}

// Longer than the printer's chunk of characters: every chunk joins cleanly.
TEST_F(MediaNodePrinters, LongFilePathPrintsEveryCharacter) {
  // 63, 64 and 65 stand around 64, and 129 is one more than twice 64, so the text ends just
  // before, on and just after such a boundary.
  for (const size_t Count : {63U, 64U, 65U, 129U, 1000U}) {
    std::string Path;
    for (size_t Index = 0; Index < Count; ++Index) {
      // The letters repeat every 26 characters and 64 is no multiple of 26, so a run of 64 that is
      // lost, doubled or swapped changes the text.
      Path += static_cast<char>('a' + Index % 26);
    }
    // Header, characters and terminator in bytes, split below into low and high byte. For 1000
    // characters it is 4 + 2 * 1001 = 2006 = 0x07D6, stored as D6 07.
    const size_t Length = 4 + 2 * (Count + 1);
    const Bytes Node =
        Join({{0x04, 0x04, static_cast<uint8_t>(Length & 0xFF), static_cast<uint8_t>(Length >> 8)},
              Utf16Path(Path)});
    EXPECT_EQ(devpath::NodeToText(Node), Path) << Count << " characters";
  }
}

TEST_F(MediaNodePrinters, CanonicalTextsReadBackUnchanged) {
  // Each text must be spelled just as the printer would write it, or the comparison fails although
  // the node is right: an unpadded MBR signature, a decimal start or a lower-case GUID would come
  // back changed. For a signature type other than MBR or GPT the signature has to be 0, because it
  // is neither read nor printed.
  const std::string Texts[] = {
      "HD(2,MBR,0x1234ABCD,0x3F,0x1000)",
      std::string("HD(1,GPT,") + SampleGuidText + ",0x800,0x100000)",
      "HD(3,0,0,0x0,0x0)",
      "HD(1,7,0,0x1,0x2)",
      "HD(4294967295,MBR,0xFFFFFFFF,0x0,0x1)",
      "CDROM(0x1,0x10,0x20)",
      std::string("Media(") + SampleGuidText + ")",
      std::string("FvFile(") + SampleGuidText + ")",
      std::string("Fv(") + SampleGuidText + ")",
      "Offset(0x200,0x3FF)",
      "VirtualDisk(0x1000,0x1FFF,0)",
      "VirtualCD(0x1000,0x1FFF,65535)",
      "PersistentVirtualDisk(0x0,0xFFFFFFFFFFFFFFFF,1)",
      "PersistentVirtualCD(0x1,0x2,3)",
      std::string("RamDisk(0x1000,0x1FFF,0,") + SampleGuidText + ")",
      "BBS(CDROM,Drive1,0x10)",
      "BBS(0x80,Boot,0x0)",
      "BBS(Network,,0xFFFF)",
  };
  for (const std::string& Text : Texts) {
    const std::optional<Bytes> Node = devpath::NodeFromText(Text);
    // Fatal, because the next line dereferences the optional; the remaining texts are not tried
    // after a failure.
    ASSERT_TRUE(Node.has_value()) << Text;
    EXPECT_EQ(devpath::NodeToText(*Node), Text);
  }
}

TEST_F(MediaNodePrinters, RamDiskTextWithANamedGuidPrintsUnderItsKeyword) {
  // The node records only the GUID, not the keyword it came from, so this text cannot come back as
  // written. The printer always prefers the named form.
  const std::optional<Bytes> Node =
      devpath::NodeFromText("RamDisk(0x1000,0x1FFF,0,3D5ABD30-4175-87CE-6D64-D2ADE523C4BB)");
  ASSERT_TRUE(Node.has_value());
  EXPECT_EQ(devpath::NodeToText(*Node), "VirtualCD(0x1000,0x1FFF,0)");
}

using FilePathParser = HostPoolTest;

TEST_F(FilePathParser, TheTextItselfAndItsTerminator) {
  std::u16string Path = u"\\EFI\\BOOT\\BOOTX64.EFI";
  // The node comes from the pool and belongs to the caller, so each one is released before the
  // pointer is used again.
  EFI_DEVICE_PATH_PROTOCOL* Node = FilePathFromText(Path.data());
  ASSERT_NE(Node, nullptr);
  const auto* Raw = reinterpret_cast<const uint8_t*>(Node);
  // Only the node's own 0x30 bytes are compared, as the pointer says nothing about how much memory
  // lies behind it.
  EXPECT_EQ(Bytes(Raw, Raw + 0x30),
            Join({{0x04, 0x04, 0x30, 0x00}, Utf16Path("\\EFI\\BOOT\\BOOTX64.EFI")}));
  ReleasePool(Node);

  std::u16string Empty;
  // data() of an empty string still points at a zero character, so the parser sees a valid empty
  // path. It gives a six-byte node holding only the terminator, not a null pointer.
  Node = FilePathFromText(Empty.data());
  ASSERT_NE(Node, nullptr);
  Raw = reinterpret_cast<const uint8_t*>(Node);
  EXPECT_EQ(Bytes(Raw, Raw + 6), (Bytes{0x04, 0x04, 0x06, 0x00, 0x00, 0x00}));
  ReleasePool(Node);
}

TEST_F(FilePathParser, PathTooLongForTheLengthFieldGivesNoNode) {
  // 32764 characters and the terminator make 4 + 65530 = 0xFFFE bytes, the longest even node.
  std::u16string Longest(32764, u'p');
  EFI_DEVICE_PATH_PROTOCOL* Node = FilePathFromText(Longest.data());
  ASSERT_NE(Node, nullptr);
  // This must hold before the byte checks below mean anything: they take the node to be 0xFFFE
  // bytes long.
  EXPECT_EQ(Node->Length.Get(), 0xFFFE);
  const auto* Raw = reinterpret_cast<const uint8_t*>(Node);
  // The last character starts at 4 + 2 * 32763 = 0xFFFA with its high byte after it, and the
  // terminator takes 0xFFFC and 0xFFFD.
  EXPECT_EQ(Raw[0xFFFB], 0x00);
  EXPECT_EQ(Raw[0xFFFA], 'p');
  EXPECT_EQ(Raw[0xFFFC], 0x00);
  EXPECT_EQ(Raw[0xFFFD], 0x00);
  ReleasePool(Node);
  // One character more needs 4 + 2 * 32766 = 0x10000 bytes, which no 16-bit Length can hold. The
  // result is null, so there is nothing to release.
  std::u16string OneMore(32765, u'p');
  EXPECT_EQ(FilePathFromText(OneMore.data()), nullptr);
}

// The family's rows in the tables' documented order, each naming its routine. Rows of other
// families may stand between them.
TEST(MediaTableRows, StandInTheDocumentedOrderWithTheirRoutines) {
  struct PrinterRow {
    UINT8 Type;
    UINT8 SubType;
    DeviceNodeToText Printer;
  };
  const std::vector<PrinterRow> Printers = {
      {0x04, 0x01, HardDriveToText},
      {0x04, 0x02, CdromToText},
      {0x04, 0x05, MediaProtocolToText},
      {0x04, 0x04, FilePathToText},
      {0x04, 0x07, FvToText},
      {0x04, 0x06, FvFileToText},
      {0x04, 0x08, RelativeOffsetRangeToText},
      {0x04, 0x09, RamDiskToText},
      {0x05, 0x01, BbsToText},
      {0x7F, 0x01, EndInstanceToText},
  };
  std::vector<PrinterRow> Found;
  for (UINTN Row = 0; Row < DeviceNodeToTextTableRows; ++Row) {
    const DeviceNodeToTextRow& Entry = DeviceNodeToTextTable[Row];
    const bool Media = Entry.Type == 0x04 && Entry.SubType != 0x03;
    if (Media || Entry.Type == 0x05 || Entry.Type == 0x7F) {
      Found.push_back({Entry.Type, Entry.SubType, DeviceNodePrinterOfRow(Row)});
    }
  }
  ASSERT_EQ(Found.size(), Printers.size());
  for (size_t Index = 0; Index < Printers.size(); ++Index) {
    EXPECT_EQ(Found[Index].Type, Printers[Index].Type) << "row " << Index;
    EXPECT_EQ(Found[Index].SubType, Printers[Index].SubType) << "row " << Index;
    EXPECT_EQ(Found[Index].Printer, Printers[Index].Printer) << "row " << Index;
  }

  struct ParserRow {
    std::string Keyword;
    DeviceNodeFromText Parser;
  };
  const std::vector<ParserRow> Parsers = {
      {"MediaPath", MediaPathFromText},
      {"HD", HardDriveFromText},
      {"CDROM", CdromFromText},
      {"Media", MediaProtocolFromText},
      {"Fv", FvFromText},
      {"FvFile", FvFileFromText},
      {"Offset", RelativeOffsetRangeFromText},
      {"RamDisk", RamDiskFromText},
      {"VirtualDisk", VirtualDiskFromText},
      {"VirtualCD", VirtualCdFromText},
      {"PersistentVirtualDisk", PersistentVirtualDiskFromText},
      {"PersistentVirtualCD", PersistentVirtualCdFromText},
      {"BbsPath", BbsPathFromText},
      {"BBS", BbsFromText},
  };
  size_t Next = 0;
  for (UINTN Row = 0; Row < DeviceNodeFromTextTableRows && Next < Parsers.size(); ++Row) {
    if (DeviceNodeKeywordOfRow(DeviceNodeKeywords, Row) == Parsers[Next].Keyword) {
      EXPECT_EQ(DeviceNodeParserOfRow(Row), Parsers[Next].Parser) << Parsers[Next].Keyword;
      ++Next;
    }
  }
  EXPECT_EQ(Next, Parsers.size()) << "keywords out of order or missing from the table";
}

using MediaWholePaths = HostPoolTest;

// PciRoot(0x0)/Pci(0x1D,0x0) written in the generic forms, worked out from the ACPI layout
// (HID "PNP0A03" packed as 0x0A0341D0, UID 0) and the PCI layout (function, then device).
const char* const PciPrefix = "AcpiPath(0x1,D041030A00000000)/HardwarePath(0x1,001D)";
const Bytes PciRootNode = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
const Bytes PciNode = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1D};

// Subtype 1 ends one instance and lets another follow; subtype 0xFF closes the whole path. The
// text has a comma for the first but nothing for the second, which PathFromText adds itself.
const Bytes EndOfInstance = {0x7F, 0x01, 0x04, 0x00};
const Bytes EndOfPath = {0x7F, 0xFF, 0x04, 0x00};

bool EndsWith(const std::string& Text, const std::string& End) {
  // The size is tested first: without it the subtraction would wrap for a short Text and compare
  // would throw.
  return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

TEST_F(MediaWholePaths, GptPartitionAndItsFilePathGoToBytesAndBack) {
  // A slash separates nodes and the file path begins with its own backslash, hence "/\EFI". That
  // part has no keyword with parentheses and becomes a file-path node.
  const std::string Partition =
      std::string("HD(1,GPT,") + SampleGuidText + ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI";
  const Bytes Expected = Join({PciRootNode,
                               PciNode,
                               GptPartition,
                               {0x04, 0x04, 0x30, 0x00},
                               Utf16Path("\\EFI\\BOOT\\BOOTX64.EFI"),
                               EndOfPath});
  const devpath::Converted<Bytes> Path =
      devpath::PathFromText(std::string(PciPrefix) + "/" + Partition);
  // Value is read only after Ok is known to be true; on failure Error explains why.
  ASSERT_TRUE(Path.Ok) << Path.Error;
  EXPECT_EQ(Path.Value, Expected);
  // The PCI part prints in whichever form its printers give; the media part exactly.
  const devpath::Converted<std::string> Text = devpath::PathToText(Path.Value);
  ASSERT_TRUE(Text.Ok) << Text.Error;
  EXPECT_TRUE(EndsWith(Text.Value, "/" + Partition)) << Text.Value;
  // The text just printed is parsed again, so whatever form the PCI nodes were printed in must
  // lead to the same bytes.
  const devpath::Converted<Bytes> Again = devpath::PathFromText(Text.Value);
  ASSERT_TRUE(Again.Ok) << Again.Error;
  EXPECT_EQ(Again.Value, Expected);
}

TEST_F(MediaWholePaths, SeveralInstancesWithFilePathsAndBbs) {
  // Commas inside parentheses separate arguments, while one outside starts a new instance. The
  // comma after \A.EFI therefore ends the file path and does not become part of it.
  const std::string Text = std::string("HD(2,MBR,0x1234ABCD,0x3F,0x1000)/\\A.EFI,") +
                           "VirtualCD(0x1000,0x1FFF,0)/\\B,BBS(CDROM,Drive1,0x10)";
  // Three instances: the first two are closed by EndOfInstance and the last by EndOfPath alone.
  const Bytes Expected = Join({
      MbrPartition,
      {0x04, 0x04, 0x12, 0x00},
      Utf16Path("\\A.EFI"),
      EndOfInstance,
      RamDisk(VirtualCdGuid),
      {0x04, 0x04, 0x0A, 0x00},
      Utf16Path("\\B"),
      EndOfInstance,
      {0x05, 0x01, 0x0F, 0x00, 0x03, 0x00, 0x10, 0x00, 'D', 'r', 'i', 'v', 'e', '1', 0x00},
      EndOfPath,
  });
  const devpath::Converted<Bytes> Path = devpath::PathFromText(Text);
  ASSERT_TRUE(Path.Ok) << Path.Error;
  EXPECT_EQ(Path.Value, Expected);
  const devpath::Converted<std::string> Back = devpath::PathToText(Path.Value);
  ASSERT_TRUE(Back.Ok) << Back.Error;
  EXPECT_EQ(Back.Value, Text);
  // With DisplayOnly the BBS node drops its status.
  const devpath::Converted<std::string> Display = devpath::PathToText(Path.Value, true);
  ASSERT_TRUE(Display.Ok) << Display.Error;
  // The last six characters are ",0x10)"; cutting them and putting the bracket back leaves
  // BBS(CDROM,Drive1). The hard drive, virtual CD and file-path texts stay the same.
  EXPECT_EQ(Display.Value, Text.substr(0, Text.size() - 6) + ")");
}

}  // namespace

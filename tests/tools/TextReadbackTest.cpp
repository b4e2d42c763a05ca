// The read-back check of from-text: texts the parsers accept but read differently from what
// was typed are named with the node and what it became; correct texts of every family, in
// the spellings people type and in the printed forms, pass; positions and caret lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/DevicePathCorpus.h"
#include "tests/support/HostPoolFixture.h"
#include "tests/support/RunCommand.h"
#include "tools/DevicePathStrings.h"
#include "tools/TextReadback.h"

namespace {

using TextReadback = codectest::HostPoolTest;

// One text that the parser accepts, and the exact message its first misread node must give.
struct MismatchCase {
  const char* Text;
  const char* Message;  // of the first mismatch
};

// Each text goes through PathFromText, which must succeed, and then CompareReadback sets the typed
// text against the bytes. Only the first mismatch is checked, as the full message, so its node
// number, character position, echoed text and printed form are all pinned.
TEST_F(TextReadback, TextsReadDifferentlyThanTypedAreNamed) {
  // Nodes and characters count from 0, characters from the start of the whole text and up to the
  // argument that differs. In "PciRoot(0x0)/MAC(52540012345G,0x1)" the first node and its slash
  // take characters 0 to 12 and "MAC(" takes 13 to 16, which gives 17. Empty instances take node
  // numbers too: in ",,Pci(1,2),Pci(zz,1)" the leading commas are nodes 0 and 1 and Pci(1,2) is
  // node 2. The comma after it takes no number, so Pci(zz,1) is node 3.
  const MismatchCase Cases[] = {
      {"HD(1,GTP,12345678-9ABC-DEF0-1122-334455667788,0x800,0x100000)",
       "node 0 at character 5: \"HD(1,GTP,12345678-9ABC-DEF0-1122-334455667788,0x800,0x100000)\" "
       "reads back as \"HD(1,0,0,0x800,0x100000)\""},
      {"IPv4(300.1.1.1)",
       "node 0 at character 5: \"IPv4(300.1.1.1)\" reads back as "
       "\"IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)\""},
      {"PciRoot(0x0)/MAC(52540012345G,0x1)",
       "node 1 at character 17: \"MAC(52540012345G,0x1)\" reads back as "
       "\"MAC(000000000000,0x1)\""},
      {"Pci(zz,1)", "node 0 at character 4: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\""},
      // The device number keeps its low 8 bits; an argument the parser does not read.
      {"Pci(0x1FF,2)", "node 0 at character 4: \"Pci(0x1FF,2)\" reads back as \"Pci(0xFF,0x2)\""},
      {"Pci(1,2,9)", "node 0 at character 8: \"Pci(1,2,9)\" reads back as \"Pci(0x1,0x2)\""},
      {"HD(1,mbr,0x1234,0,0)",
       "node 0 at character 5: \"HD(1,mbr,0x1234,0,0)\" reads back as \"HD(1,0,0,0x0,0x0)\""},
      // Unix-style separators make one file-path node a folder.
      {"EFI/BOOT/BOOTX64.EFI",
       "node 1 at character 4: \"BOOT\" is a second file-path node: a file path separates its "
       "folders with \"\\\" (\\EFI\\BOOT), \"/\" separates nodes"},
      // A generic end node typed as a node is paired with its own text, not skipped.
      {"Path(0x7F,0x2,)/Pci(zz,1)",
       "node 1 at character 20: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\""},
      {",,Pci(1,2),Pci(zz,1)",
       "node 3 at character 15: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\""},
      // Messages escape what they echo.
      {"Pci(\x1b[2J,1)",
       "node 0 at character 4: \"Pci(\\x1B[2J,1)\" reads back as \"Pci(0x0,0x1)\""},
  };
  for (const MismatchCase& Case : Cases) {
    const devpath::Converted<std::vector<uint8_t>> Path = devpath::PathFromText(Case.Text);
    // These texts must convert: a text the parser refuses has no bytes to compare, so the test
    // stops here with the parser's error.
    ASSERT_TRUE(Path.Ok) << Case.Text << ": " << Path.Error;
    const std::vector<devpath::ReadbackMismatch> Mismatches =
        devpath::CompareReadback(Case.Text, Path.Value);
    // This has to be an ASSERT, because front() on an empty vector in the next check is undefined.
    ASSERT_FALSE(Mismatches.empty()) << Case.Text;
    EXPECT_EQ(devpath::ReadbackMessage(Mismatches.front()), Case.Message) << Case.Text;
  }
}

// The spellings people type: other number bases, leading zeros, lower-case hex digits,
// short IPv6 forms, blanks, arguments left out, empty instances, File(...).
TEST_F(TextReadback, CorrectTextsOfEveryFamilyPass) {
  // These pass although many print differently from what was typed: "Pci(31,2)" prints as
  // "Pci(0x1F,0x2)". The comparison therefore has to go by value and not by spelling. A new
  // spelling that the parser reads correctly belongs in this list.
  const char* Texts[] = {
      "PciRoot(0)/Pci(31,2)",
      "PciRoot(0x0)/Pci(0x1f,0x02),",
      ",Pci( 1 , 2 )",
      "Acpi(PNP0A03,0)",
      "AcpiEx(PNP0A03,PNP0A08,5,HS,CS,US)",
      "USB(3,0)/UsbMassStorage(0x781,0x5567,6,0x50)",
      "Sata(1,0xFFFF,0)/NVMe(1,01-02-03-04-05-06-07-08)",
      "Scsi(0x1234,7)",
      "VenHw(d6d8e4b2-7c1a-4f3e-9b5d-1a2b3c4d5e6f,0102ab)",
      "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)",
      "SAS(0x5000,0x0,0x0,SATA,External,Expanded,3,0)",
      "MAC(525400123456,1)/IPv4(10.0.0.1)",
      "MAC(525400123456)",
      "IPv4(192.168.001.010,TCP,Static,192.168.1.2,192.168.1.1,255.255.255.0)",
      "IPv6(2001:db8::1)",
      "IPv6(2001:db8::1,TCP,Static,fe80::2,64,fe80::1)",
      "Uri(http://192.168.1.1/boot/bootx64.efi)",
      "Dns(10.0.0.1,10.0.0.2)",
      "Wi-Fi(HomeNet)",
      "HD(1,GPT,9a1c3e5f-2b4d-4e6f-8a1b-2c3d4e5f6071,2048,0x100000)/\\EFI\\debian\\shimx64.efi",
      "HD(2,MBR,0x1234abcd,0x3F,0x1000)",
      "CDROM(1,0x10,0x20)",
      "File(\\EFI\\BOOT\\BOOTX64.EFI)",
      // The forms the printer writes for what a bare name cannot carry.
      "File()",
      "PciRoot(0)/File(\\EFI\\a,b(c)/d.efi)",
      "Acpi(0x000222F0,0)",
      "Dns()",
      "Fv(12345678-9abc-def0-1122-334455667788)/FvFile(12345678-9ABC-DEF0-1122-334455667788)",
      "Offset(512,0x3FF)",
      "VirtualCD(0x1000,0x1FFF,0)",
      "BBS(CDROM,Drive1,0x10)",
      "HardwarePath(0x7,0102)/Msg(0xEE,ab)/Path(0x10,0x1,)",
  };
  for (const char* Text : Texts) {
    const devpath::Converted<std::vector<uint8_t>> Path = devpath::PathFromText(Text);
    ASSERT_TRUE(Path.Ok) << Text << ": " << Path.Error;
    const std::vector<devpath::ReadbackMismatch> Mismatches =
        devpath::CompareReadback(Text, Path.Value);
    // On failure the message of the first mismatch is shown, which names the node and what it
    // became.
    EXPECT_TRUE(Mismatches.empty())
        << Text << ": " << (Mismatches.empty() ? "" : devpath::ReadbackMessage(Mismatches[0]));
  }
}

// Whatever the printer writes is a correct text: each corpus node, printed, passes.
TEST_F(TextReadback, EveryPrintedNodeOfTheCorpusPasses) {
  // A copy, so that the nodes made from texts below can be appended without changing the corpus.
  std::vector<std::vector<uint8_t>> Nodes = codeccorpus::NodeBytes;
  for (const std::u16string& Text : codeccorpus::NodeTexts) {
    // A corpus text that gives no node is passed over without a failure: this loop only gathers
    // nodes and does not test the parser.
    if (std::optional<std::vector<uint8_t>> Node = devpath::NodeFromWideText(Text)) {
      Nodes.push_back(std::move(*Node));
    }
  }
  for (const std::vector<uint8_t>& Node : Nodes) {
    const std::string Printed = devpath::NodeToText(Node);
    const devpath::Converted<std::vector<uint8_t>> Path = devpath::PathFromText(Printed);
    if (!Path.Ok || Printed.find_first_of("/,") != std::string::npos) {
      continue;  // texts that are no single node (path syntax in a name) are not compared
    }
    const std::vector<devpath::ReadbackMismatch> Mismatches =
        devpath::CompareReadback(Printed, Path.Value);
    EXPECT_TRUE(Mismatches.empty())
        << Printed << ": " << (Mismatches.empty() ? "" : devpath::ReadbackMessage(Mismatches[0]));
  }
}

// One typed text with the strictness it is read under and everything PathFromTypedText must return
// for it.
struct TypedCase {
  const char* Name;
  // A std::string and not a character pointer, because two cases hold a NUL inside the text and
  // need an explicit length.
  std::string Text;
  bool Strict;
  bool Ok;
  // Empty when the text is accepted. In strict mode it carries the message that would otherwise be
  // a warning.
  const char* Error;
  // Two lines, each ending in a newline: the text indented by two blanks, then the caret under the
  // faulty character. A fault at character 4 thus has 2 + 4 = 6 blanks before its caret. Empty
  // when there is no fault or no caret can be drawn.
  const char* Caret;
  // Only the number of warnings. It is 0 for a refused text, whose message is in Error instead.
  size_t Warnings;
};

// Covers two kinds of fault. A node that reads back differently is a warning, or an error under
// Strict, as the first two cases show with the same text. Faults such as a stray parenthesis, a
// NUL or invalid UTF-8 are listed with Strict off, because they refuse the text even then.
TEST_F(TextReadback, StrictRefusesWhatOtherwiseWarnsAndFaultsPointAtTheirCharacter) {
  // Positions count characters and not bytes: a NUL after one two-byte character is at character
  // 1, and the bad byte after "Pci(1,2)/" and such a character is at 10. A generic Path(...) form
  // passes when its node's bytes survive printing and reading again, even if the node prints by
  // its keyword. It fails when the print holds a replacement character, which cannot give the
  // original bytes back.
  const TypedCase Cases[] = {
      {"warning", "Pci(zz,1)", false, true, "", "", 1},
      {"strict", "Pci(zz,1)", true, false,
       "node 0 at character 4: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\"",
       "  Pci(zz,1)\n      ^\n", 0},
      {"strict and correct", "Pci(31,2)", true, true, "", "", 0},
      {"stray parenthesis", "Pci(1,2)/Pci(3,4)))", false, false,
       "node 1 at character 17: \")\" without \"(\"",
       "  Pci(1,2)/Pci(3,4)))\n                   ^\n", 0},
      {"invalid UTF-8", "Pci(1,2)/\xc3\xa9\xff", false, false,
       "the text is not valid UTF-8 at character 10", "", 0},
      {"a NUL", std::string("Pci(1,2)\0/Pci(3,4)", 18), false, false,
       "a NUL character at character 8: a path text holds none", "", 0},
      {"a NUL after a two-byte character", std::string("\xc3\xa9\0", 3), false, false,
       "a NUL character at character 1: a path text holds none", "", 0},
      {"Unix separators", "/EFI/BOOT/BOOTX64.EFI", false, false,
       "node 0 at character 0: empty node (a file path separates its folders with \\, as in "
       "\\EFI\\BOOT\\BOOTX64.EFI)",
       "  /EFI/BOOT/BOOTX64.EFI\n  ^\n", 0},
      {"an end node typed inside the path", "Pci(0,0)/Path(0x7f,0xff,)/Pci(0,0)", true, false,
       "node 1 at character 9: \"Path(0x7f,0xff,)\" is an end node: the path ends there, and "
       "nothing typed after it is part of it",
       "  Pci(0,0)/Path(0x7f,0xff,)/Pci(0,0)\n           ^\n", 0},
      {"an end-of-instance node with data", "Path(0x7f,0x1,ab)", true, false,
       "node 0 at character 0: \"Path(0x7f,0x1,ab)\" is an end-of-instance node with data, "
       "which no text shows",
       "  Path(0x7f,0x1,ab)\n  ^\n", 0},
      {"an end-of-instance node typed bare reads back", "Pci(0,0)/Path(0x7f,0x1,)/Pci(1,1)", true,
       true, "", "", 0},
      {"a generic form whose hex did not make its bytes", "MediaPath(0x4,2900 0000)", true, false,
       "node 0 at character 14: \"MediaPath(0x4,2900 0000)\" reads back as "
       "\"MediaPath(0x4,00000000)\"",
       "  MediaPath(0x4,2900 0000)\n                ^\n", 0},
      {"a generic form of a name no text shows", "Path(0x4,0x4,5c0000d80000)", true, false,
       "node 0 at character 0: \"Path(0x4,0x4,5c0000d80000)\" prints as \"\\\\\xEF\xBF\xBD\", "
       "which does not read back to its bytes; no text shows this node exactly",
       "  Path(0x4,0x4,5c0000d80000)\n  ^\n", 0},
      {"a generic form of a node printed by its keyword", "Path(0x2,0x1,d041030a00000000)", true,
       true, "", "", 0},
      {"too long for a caret line", "Pci(1,2)/" + std::string(80, 'p') + ")", false, false,
       "node 1 at character 89: \")\" without \"(\"", "", 0},
  };
  std::string Many = "Pci(zz,1)";
  // Starts at 1 because Many already holds one node; 24 more make 25, which is 5 above the 20 that
  // get a warning line of their own.
  for (int Count = 1; Count < 25; ++Count) {
    Many += "/Pci(zz,1)";
  }
  // The array has a fixed size, so the cases are copied into a vector that can take the one whose
  // text is built at run time.
  std::vector<TypedCase> All(std::begin(Cases), std::end(Cases));
  // 20 lines and one that counts the other 5.
  All.push_back({"many nodes that differ", Many, false, true, "", "", 21});
  for (const TypedCase& Case : All) {
    const devpath::TypedTextResult Result = devpath::PathFromTypedText(Case.Text, Case.Strict);
    // EXPECT and not ASSERT: one wrong field still lets the other fields and the remaining cases
    // report.
    EXPECT_EQ(Result.Ok, Case.Ok) << Case.Name;
    EXPECT_EQ(Result.Error, Case.Error) << Case.Name;
    EXPECT_EQ(Result.Caret, Case.Caret) << Case.Name;
    EXPECT_EQ(Result.Warnings.size(), Case.Warnings) << Case.Name;
  }
}

// One path in bytes and what its printed text loses.
struct LossCase {
  const char* Name;
  std::vector<uint8_t> Path;
  // No value means the printed text reads back to the same bytes. Otherwise it is the full message
  // that names the first loss.
  std::optional<std::string> Loss;
};

// Puts the nodes one after another and adds nothing, not even an end node, so a case can leave the
// end out or put bytes after it.
std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> All;
  for (const std::vector<uint8_t>& Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

// A file-path node of the ASCII Name and its zero, then Extra bytes inside the node.
std::vector<uint8_t> FileNode(const std::string& Name, std::vector<uint8_t> Extra = {}) {
  // Type and subtype, then two Length bytes that stay zero until the size of the node is known.
  std::vector<uint8_t> Node = {0x04, 0x04, 0x00, 0x00};
  for (const char Character : Name) {
    // Each character becomes a 16-bit unit, low byte first. The zero high byte is right only for
    // ASCII names.
    Node.insert(Node.end(), {static_cast<uint8_t>(Character), 0x00});
  }
  Node.insert(Node.end(), {0x00, 0x00});
  Node.insert(Node.end(), Extra.begin(), Extra.end());
  // Length counts the whole node with its header, so it is set after everything is appended.
  // FileNode("a)b") has 4 + 6 + 2 = 12 bytes. Only the low Length byte is written, so a node must
  // stay below 256 bytes: without Extra, a name of at most 124 characters.
  Node[2] = static_cast<uint8_t>(Node.size());
  return Node;
}

// Whether the printed text of a path reads back to its bytes, and the node named when not.
TEST_F(TextReadback, PrintedTextLossNamesTheNodeNoTextCanShow) {
  // The function comes before the device in the bytes, the reverse of the text: 0x02, 0x1F prints
  // as Pci(0x1F,0x2). The node is 6 bytes long, which is why a node placed after it is reported at
  // byte 6.
  const std::vector<uint8_t> Pci = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F};
  const std::vector<uint8_t> End = {0x7F, 0xFF, 0x04, 0x00};
  // Ends one instance and not the whole path. In text it is the comma, so it loses nothing unless
  // it carries data.
  const std::vector<uint8_t> EndInstance = {0x7F, 0x01, 0x04, 0x00};
  // The name "a,b(c)" survives because File(...) can carry path syntax as long as the parentheses
  // pair up, while "a)b" has no such form. Data in an end node and bytes after the end have no
  // place in the text at all, so their messages count the bytes that do not print.
  const LossCase Cases[] = {
      {"an empty file name", Joined({Pci, FileNode(""), End}), std::nullopt},
      {"path syntax in file names", Joined({FileNode("a,b(c)"), EndInstance, FileNode("d/e"), End}),
       std::nullopt},
      {"a HID without PNP",
       Joined({{0x02, 0x01, 0x0C, 0x00, 0xF0, 0x22, 0x02, 0x00, 0, 0, 0, 0}, End}), std::nullopt},
      {"a DNS node with no server", Joined({{0x03, 0x1F, 0x05, 0x00, 0x00}, End}), std::nullopt},
      {"no end node", Pci, std::nullopt},
      {"parentheses that do not pair up", Joined({Pci, FileNode("a)b"), End}),
       "node 1 at byte 6: \"a)b\" does not read back to the node's bytes; no text shows this "
       "node exactly"},
      {"bytes after a file name's zero", Joined({FileNode("a", {0x41, 0x00}), End}),
       "node 0 at byte 0: \"a\" does not read back to the node's bytes; no text shows this node "
       "exactly"},
      // IPv6 family with no server prints Dns(), which reads back as the IPv4 family.
      {"a DNS node of no server, IPv6", Joined({Pci, {0x03, 0x1F, 0x05, 0x00, 0x01}, End}),
       "node 1 at byte 6: \"Dns()\" does not read back to the node's bytes; no text shows this "
       "node exactly"},
      {"an end of instance with data",
       Joined({Pci, {0x7F, 0x01, 0x06, 0x00, 0xAA, 0xBB}, Pci, End}),
       "node 1 at byte 6: the 2 data bytes of an end node do not print"},
      {"bytes after the end", Joined({Pci, End, Pci}),
       "6 bytes after the end node at byte 6 do not print"},
  };
  for (const LossCase& Case : Cases) {
    // The optionals are compared whole, so an expected "no loss" does not match an empty message.
    EXPECT_EQ(devpath::PrintedTextLoss(Case.Path, false, false), Case.Loss) << Case.Name;
  }
}

// One run of the program: its arguments and the exact exit status, standard output and standard
// error it must give.
struct CommandCase {
  std::vector<std::string> Arguments;
  int ExitStatus;
  const char* Out;
  const char* Err;
};

// The command: a warning leaves the path on standard output, --strict refuses it; standard
// error is no terminal here, so the message stays one line, without the caret.
// to-text --strict prints only a text that reads back; without it the text prints as ever.
TEST(ToTextStrict, RefusesATextThatWouldNotReadBack) {
  // The first two cases give the same bytes with and without --strict. The file name is a lone
  // ")", which prints but does not read back, so --strict exits with 1 and leaves standard output
  // empty. The third has an empty file name, which --strict lets through because it prints as
  // File().
  const CommandCase Cases[] = {
      {{"to-text", "--strict", "01010600021f 04040800290000007fff0400"},
       1,
       "",
       "devpath: node 1 at byte 6: \")\" does not read back to the node's bytes; no text shows "
       "this node exactly\n"},
      {{"to-text", "01010600021f 04040800290000007fff0400"}, 0, "Pci(0x1F,0x2)/)\n", ""},
      {{"to-text", "--strict", "01010600021f 0404060000007fff0400"},
       0,
       "Pci(0x1F,0x2)/File()\n",
       ""},
  };
  for (const CommandCase& Case : Cases) {
    const commandtest::CommandResult Result =
        commandtest::RunCommand(SMMPOSTCODE_DEVPATH, Case.Arguments, "");
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Arguments.back();
    EXPECT_EQ(Result.Out, Case.Out) << Case.Arguments.back();
    EXPECT_EQ(Result.Err, Case.Err) << Case.Arguments.back();
  }
}

// The first two cases differ only in --strict: the same message follows "warning: " next to the
// path and exit status 0, or stands alone with exit status 1 and no path. In the third, the
// trailing comma becomes an end-of-instance node, 7f010400, directly before the final end node,
// and nothing is reported.
TEST(FromTextStrict, WarnsOrRefusesOnTheCommandLine) {
  const CommandCase Cases[] = {
      {{"from-text", "Pci(zz,1)"},
       0,
       "0101060001007fff0400\n",
       "devpath: warning: node 0 at character 4: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\"\n"},
      {{"from-text", "--strict", "Pci(zz,1)"},
       1,
       "",
       "devpath: node 0 at character 4: \"Pci(zz,1)\" reads back as \"Pci(0x0,0x1)\"\n"},
      {{"from-text", "--strict", "PciRoot(0)/Pci(31,2),"},
       0,
       "02010c00d041030a0000000001010600021f7f0104007fff0400\n",
       ""},
  };
  for (const CommandCase& Case : Cases) {
    const commandtest::CommandResult Result =
        commandtest::RunCommand(SMMPOSTCODE_DEVPATH, Case.Arguments);
    EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << Case.Arguments.back();
    EXPECT_EQ(Result.Out, Case.Out) << Case.Arguments.back();
    EXPECT_EQ(Result.Err, Case.Err) << Case.Arguments.back();
  }
}

// One hex text and the caret lines expected for it.
struct HexCaretCase {
  const char* Name;
  const char* Hex;
  bool Read;  // the hex read as bytes, which are no path
  const char* Caret;
};

// Covers both ways hex can fail: the digits cannot be read, where the caret marks the bad
// character, or they can be read but form no path, where it marks the first character of the
// faulty node.
TEST_F(TextReadback, HexCaretsPointAtTheFaultyCharacterOrNode) {
  // In the third case the first node fills bytes 0 to 5. The second starts at byte 6 and gives its
  // Length as 6, but only 5 bytes are left. Byte 6 is character 13 of the hex, since 12 digits and
  // a blank come before it, so the caret follows 2 + 13 = 15 blanks. With a tab in the text no
  // column can be relied on, and no lines are drawn.
  const HexCaretCase Cases[] = {
      {"not a digit", "01 0g", false, "  01 0g\n      ^\n"},
      {"a digit without a pair", "01010600021", false, "  01010600021\n            ^\n"},
      {"the node whose Length runs past the end", "010706000102 03ee0600ab", true,
       "  010706000102 03ee0600ab\n               ^\n"},
      {"a tab: columns unknown", "0107\t0300", true, ""},
  };
  for (const HexCaretCase& Case : Cases) {
    std::vector<uint8_t> Bytes;
    const std::string Hex = Case.Hex;
    // The loop does not run for hex that cannot be read, and Bytes stays empty. There is no step
    // in the header because a blank moves Index by one and a byte by two.
    for (size_t Index = 0; Case.Read && Index < Hex.size();) {
      if (Hex[Index] == ' ' || Hex[Index] == '\t') {
        ++Index;
        continue;
      }
      // Takes two digits at once, so blanks in a readable case may stand only between bytes. Two
      // hex digits are at most 0xFF, and the cast loses nothing.
      Bytes.push_back(static_cast<uint8_t>(std::stoul(Hex.substr(Index, 2), nullptr, 16)));
      Index += 2;
    }
    // The null pointer stands for hex that did not read as bytes; otherwise the bytes are passed
    // so that the faulty node can be found in them.
    EXPECT_EQ(devpath::HexCaretLines(Hex, Case.Read ? &Bytes : nullptr), Case.Caret) << Case.Name;
  }
}

}  // namespace

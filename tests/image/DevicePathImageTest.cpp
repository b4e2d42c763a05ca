// The image's own codec, run in the simulator through the tables found by its map (its
// allocations in the simulated SMM pool), against the host build over the same corpus:
// every text and every byte must be equal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devicepath/DevicePathTables.h"
#include "sim/image/LinkerMap.h"
#include "sim/inprocess/InProcessCalls.h"
#include "sim/model/SimFirmware.h"
#include "sim/run/ImageRunner.h"
#include "tests/support/DevicePathCorpus.h"
#include "tools/DevicePathStrings.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ReleaseRoutine = VOID(EFIAPI*)(VOID* Buffer);

// A view of a table inside the loaded image: it owns nothing and is good only while the image is
// loaded. Null Rows means the table was not found.
template <typename Row>
struct ImageTable {
  const Row* Rows = nullptr;
  UINTN Count = 0;
};

// Runs the image's parsers and printers by direct calls. The suite's setup loads the image, runs
// its entry and resolves tables and routines through the map; ImageNode and ImageNodeText then
// pick a row as a caller of the codec would, copy the result out and free it. The tests share one
// firmware, so its pool and its error list carry over from test to test.
class ImageCodec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    smmsim::SimConfig Config;
    // One SMRAM range of 4 MiB (4 << 20 = 4194304 bytes).
    Config.SmramRangeSizes = {size_t{4} << 20};
    Firmware.emplace(Config);
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error);
    ASSERT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
    ASSERT_TRUE(Map.has_value()) << Error;
    // The entry has to run before any codec call: the routines take no firmware argument, so the
    // image can know the pool services only from its entry.
    ASSERT_EQ(smmsim::RunImageEntryPoint(*Image, *Firmware), EFI_SUCCESS);
    // The lookups dereference Image and Map and so come last. One that fails leaves a null, which
    // SetUp turns into a failure of the test.
    Printers = Table<DeviceNodeToTextRow>("DeviceNodeToTextTable");
    Parsers = Table<INT32>("DeviceNodeFromTextTable");
    PrinterOffsets = static_cast<const INT32*>(Address("DeviceNodeToTextPrinters"));
    Keywords = static_cast<const CHAR8*>(Address("DeviceNodeKeywords"));
    GenericPrinter = Find<DeviceNodeToText>("GenericNodeToText");
    Release = Find<ReleaseRoutine>("ReleasePool");
  }
  // The table and routine pointers keep their old values, which point into the released image, so
  // nothing may use them after this.
  static void TearDownTestSuite() {
    Image.reset();
    Map.reset();
    Firmware.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(Image.has_value() && Map.has_value());
    ASSERT_NE(Printers.Rows, nullptr);
    ASSERT_NE(Parsers.Rows, nullptr);
    ASSERT_NE(Keywords, nullptr);
    ASSERT_NE(PrinterOffsets, nullptr);
    ASSERT_NE(GenericPrinter, nullptr);
    ASSERT_NE(Release, nullptr);
  }

  // EXPECT and a null result, because a function that returns a value cannot use ASSERT.
  static const void* Address(const std::string& Name) {
    const std::optional<uint32_t> Rva = Map->FindRva(Name);
    EXPECT_TRUE(Rva.has_value()) << Name << " is not in the map";
    return Rva.has_value() ? Image->AddressOf(*Rva) : nullptr;
  }
  // Like Address, but for code: ImageRoutine gives a pointer of the routine's type that the test
  // can call.
  template <typename Routine>
  static Routine Find(const std::string& Name) {
    const std::optional<uint32_t> Rva = Map->FindRva(Name);
    EXPECT_TRUE(Rva.has_value()) << Name << " is not in the map";
    return Rva.has_value() ? smmsim::ImageRoutine<Routine>(*Image, *Rva) : nullptr;
  }
  // Needs both the table and its "Rows" symbol; if either is missing the result is the empty view,
  // never rows without a count.
  template <typename Row>
  static ImageTable<Row> Table(const std::string& Name) {
    const void* Rows = Address(Name);
    const void* Count = Address(Name + "Rows");
    if (Rows == nullptr || Count == nullptr) {
      return {};
    }
    return {static_cast<const Row*>(Rows), *static_cast<const UINTN*>(Count)};
  }

  // The image's text of Node: its printer row, or its generic printer.
  static std::u16string ImageNodeText(const Bytes& Node, bool DisplayOnly, bool AllowShortcuts) {
    // The generic printer stays in use when no row has the node's type and subtype.
    DeviceNodeToText Printer = GenericPrinter;
    for (UINTN Row = 0; Row < Printers.Count; ++Row) {
      if (Printers.Rows[Row].Type == Node[0] && Printers.Rows[Row].SubType == Node[1]) {
        // The offsets run parallel to the type rows, so the index found in one selects the routine
        // in the other.
        Printer = DeviceNodeRoutineAt<DeviceNodeToText>(PrinterOffsets, Row);
        break;
      }
    }
    // Starts zeroed, so a printer that writes nothing leaves Text null and the result is the empty
    // string.
    TextOutputBuffer Buffer = {};
    Printer(&Buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node.data()), DisplayOnly,
            AllowShortcuts);
    std::u16string Text;
    if (Buffer.Text != nullptr) {
      EXPECT_TRUE(Firmware->Pool().Contains(Buffer.Text)) << "the text is not SMM pool memory";
      // Copied by Length, and before the release, after which the buffer may not be read. The
      // image's own ReleasePool frees it, which keeps the live allocation counts of the tests
      // level.
      Text.assign(Buffer.Text, Buffer.Length);
      Release(Buffer.Text);
    }
    return Text;
  }

  // The image's node of Keyword(parameters), or nothing.
  static std::optional<Bytes> ImageNode(const std::u16string& Text) {
    const size_t Open = Text.find(u'(');
    // An empty Text has no parenthesis, so the first test already returns and back() is never
    // called on it.
    if (Open == std::u16string::npos || Text.back() != u')') {
      return std::nullopt;
    }
    const std::u16string Wide = Text.substr(0, Open);
    const std::string Keyword(Wide.begin(), Wide.end());  // keywords are ASCII
    for (UINTN Row = 0; Row < Parsers.Count; ++Row) {
      if (Keyword != DeviceNodeKeywordOfRow(Keywords, Row)) {
        continue;
      }
      // For HardwarePath(0x7,0102), Open is 12 and the size 22, so 8 characters from index 13
      // remain: 0x7,0102. The parser gets this writable copy, and Text stays as it was.
      std::u16string Parameters = Text.substr(Open + 1, Text.size() - Open - 2);
      // The parsers' table is its own base for the offsets, unlike the printers', whose offsets
      // stand in PrinterOffsets.
      EFI_DEVICE_PATH_PROTOCOL* Node =
          DeviceNodeRoutineAt<DeviceNodeFromText>(Parsers.Rows, Row)(Parameters.data());
      if (Node == nullptr) {
        return std::nullopt;
      }
      EXPECT_TRUE(Firmware->Pool().Contains(Node)) << "the node is not SMM pool memory";
      const auto* Start = reinterpret_cast<const uint8_t*>(Node);
      // The size comes from the node's own header: length bytes 06 00 mean 6 bytes, header
      // included.
      Bytes Result(Start, Start + Node->Length.Get());
      Release(Node);
      return Result;
    }
    return std::nullopt;
  }

  static inline std::optional<smmsim::SimFirmware> Firmware;
  static inline std::optional<smmsim::LoadedImage> Image;
  static inline std::optional<smmsim::LinkerMap> Map;
  static inline ImageTable<DeviceNodeToTextRow> Printers;
  static inline ImageTable<INT32> Parsers;  // the parsers' offsets
  static inline const INT32* PrinterOffsets = nullptr;
  static inline const CHAR8* Keywords = nullptr;  // the image's, row by row
  static inline DeviceNodeToText GenericPrinter = nullptr;
  static inline ReleaseRoutine Release = nullptr;
};

TEST_F(ImageCodec, TablesHoldTheHostBuildsRowsInItsOrder) {
  // Must hold before the loop, which uses the image's count to index the host's table.
  ASSERT_EQ(Printers.Count, DeviceNodeToTextTableRows);
  for (UINTN Row = 0; Row < Printers.Count; ++Row) {
    EXPECT_EQ(Printers.Rows[Row].Type, DeviceNodeToTextTable[Row].Type) << Row;
    EXPECT_EQ(Printers.Rows[Row].SubType, DeviceNodeToTextTable[Row].SubType) << Row;
  }
  ASSERT_EQ(Parsers.Count, DeviceNodeFromTextTableRows);
  for (UINTN Row = 0; Row < Parsers.Count; ++Row) {
    // One side is a std::string, so the characters are compared and not the two addresses.
    EXPECT_EQ(std::string(DeviceNodeKeywordOfRow(Keywords, Row)),
              DeviceNodeKeywordOfRow(DeviceNodeKeywords, Row));
  }
}

TEST_F(ImageCodec, GenericNodesRunInTheImage) {
  // Type 1, subtype 7, length 6, then the data 01 02: the text shows the subtype as 0x7 and the
  // data as plain hex digits.
  const Bytes Node = {0x01, 0x07, 0x06, 0x00, 0x01, 0x02};
  EXPECT_EQ(ImageNode(u"HardwarePath(0x7,0102)"), std::optional<Bytes>(Node));
  EXPECT_EQ(ImageNodeText(Node, false, false), u"HardwarePath(0x7,0102)");
  EXPECT_EQ(ImageNodeText({0x7F, 0x01, 0x04, 0x00}, false, false), u",");
}

TEST_F(ImageCodec, ParsersMakeTheHostBuildsBytes) {
  // The entry may have left allocations of its own, so the count is compared with this one and not
  // with zero.
  const size_t LiveBefore = Firmware->Pool().LiveAllocations();
  for (const std::u16string& Text : codeccorpus::NodeTexts) {
    // Both sides are optionals: a text that both codecs refuse counts as equal, one that only one
    // of them refuses does not.
    EXPECT_EQ(ImageNode(Text), devpath::NodeFromWideText(Text)) << devpath::Utf8FromWide(Text);
  }
  EXPECT_EQ(Firmware->Pool().LiveAllocations(), LiveBefore);
  EXPECT_TRUE(Firmware->Errors().empty()) << ::testing::PrintToString(Firmware->Errors());
}

TEST_F(ImageCodec, PrintersWriteTheHostBuildsTexts) {
  const size_t LiveBefore = Firmware->Pool().LiveAllocations();
  std::vector<Bytes> Nodes = codeccorpus::NodeBytes;
  // The nodes the corpus texts parse to are printed too.
  for (const std::u16string& Text : codeccorpus::NodeTexts) {
    // The host's parser makes these nodes, so an error in the image's parser cannot disturb this
    // test. Texts it refuses add no node.
    if (std::optional<Bytes> Node = devpath::NodeFromWideText(Text)) {
      Nodes.push_back(*Node);
    }
  }
  for (const Bytes& Node : Nodes) {
    for (const bool DisplayOnly : {false, true}) {
      for (const bool AllowShortcuts : {false, true}) {
        const std::u16string Host = devpath::NodeToWideText(Node, DisplayOnly, AllowShortcuts);
        EXPECT_EQ(ImageNodeText(Node, DisplayOnly, AllowShortcuts), Host)
            << devpath::Utf8FromWide(Host) << " DisplayOnly " << DisplayOnly << " AllowShortcuts "
            << AllowShortcuts;
      }
    }
  }
  EXPECT_EQ(Firmware->Pool().LiveAllocations(), LiveBefore);
  EXPECT_TRUE(Firmware->Errors().empty()) << ::testing::PrintToString(Firmware->Errors());
}

}  // namespace

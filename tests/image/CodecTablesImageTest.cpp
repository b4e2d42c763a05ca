// The image carries every routine its codec tables name, as code: each is a symbol of the map
// inside .text, and the image's own tables, read from the loaded and relocated image, hold
// 49, 86 and 5 rows whose routines (offsets from their tables) are exactly those symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "devicepath/DevicePathTables.h"
#include "sim/image/LinkerMap.h"
#include "sim/run/ImageRunner.h"

namespace {

// The printers of DeviceNodeToTextTable, row by row.
const char* const PrinterNames[] = {
    "PciToText",
    "PcCardToText",
    "MemoryMappedToText",
    "VendorNodeToText",
    "ControllerToText",
    "BmcToText",
    "AcpiToText",
    "AcpiExToText",
    "AcpiAdrToText",
    "AtapiToText",
    "ScsiToText",
    "FibreToText",
    "FibreExToText",
    "SasExToText",
    "NvmeNamespaceToText",
    "UfsToText",
    "SdToText",
    "EmmcToText",
    "I1394ToText",
    "UsbToText",
    "UsbWwidToText",
    "LogicalUnitToText",
    "UsbClassToText",
    "SataToText",
    "I2oToText",
    "MacAddressToText",
    "Ipv4ToText",
    "Ipv6ToText",
    "InfinibandToText",
    "UartToText",
    "VendorNodeToText",
    "IscsiToText",
    "VlanToText",
    "DnsToText",
    "UriToText",
    "BluetoothToText",
    "WiFiToText",
    "BluetoothLeToText",
    "HardDriveToText",
    "CdromToText",
    "VendorNodeToText",
    "MediaProtocolToText",
    "FilePathToText",
    "FvToText",
    "FvFileToText",
    "RelativeOffsetRangeToText",
    "RamDiskToText",
    "BbsToText",
    "EndInstanceToText",
};

// The parsers of DeviceNodeFromTextTable, row by row.
const char* const ParserNames[] = {
    "PathFromText",
    "HardwarePathFromText",
    "PciFromText",
    "PcCardFromText",
    "MemoryMappedFromText",
    "VenHwFromText",
    "ControllerFromText",
    "BmcFromText",
    "AcpiPathFromText",
    "AcpiFromText",
    "PciRootFromText",
    "PcieRootFromText",
    "FloppyFromText",
    "KeyboardFromText",
    "SerialFromText",
    "ParallelPortFromText",
    "AcpiExFromText",
    "AcpiExpFromText",
    "AcpiAdrFromText",
    "MsgPathFromText",
    "AtapiFromText",
    "ScsiFromText",
    "FibreFromText",
    "FibreExFromText",
    "I1394FromText",
    "UsbFromText",
    "I2oFromText",
    "InfinibandFromText",
    "VenMsgFromText",
    "VenPcAnsiFromText",
    "VenVt100FromText",
    "VenVt100PlusFromText",
    "VenUtf8FromText",
    "UartFlowCtrlFromText",
    "SasFromText",
    "SasExFromText",
    "NvmeNamespaceFromText",
    "UfsFromText",
    "SdFromText",
    "EmmcFromText",
    "DebugPortFromText",
    "MacAddressFromText",
    "Ipv4FromText",
    "Ipv6FromText",
    "UartFromText",
    "UsbClassFromText",
    "UsbAudioFromText",
    "UsbCdcControlFromText",
    "UsbHidFromText",
    "UsbImageFromText",
    "UsbPrinterFromText",
    "UsbMassStorageFromText",
    "UsbHubFromText",
    "UsbCdcDataFromText",
    "UsbSmartCardFromText",
    "UsbVideoFromText",
    "UsbDiagnosticFromText",
    "UsbWirelessFromText",
    "UsbDeviceFirmwareUpdateFromText",
    "UsbIrdaBridgeFromText",
    "UsbTestAndMeasurementFromText",
    "UsbWwidFromText",
    "LogicalUnitFromText",
    "IscsiFromText",
    "VlanFromText",
    "DnsFromText",
    "UriFromText",
    "BluetoothFromText",
    "WiFiFromText",
    "BluetoothLeFromText",
    "MediaPathFromText",
    "HardDriveFromText",
    "CdromFromText",
    "VenMediaFromText",
    "MediaProtocolFromText",
    "FvFromText",
    "FvFileFromText",
    "RelativeOffsetRangeFromText",
    "RamDiskFromText",
    "VirtualDiskFromText",
    "VirtualCdFromText",
    "PersistentVirtualDiskFromText",
    "PersistentVirtualCdFromText",
    "BbsPathFromText",
    "BbsFromText",
    "SataFromText",
};

// Loads the image and its linker map once for the suite; the tests only read them and run none of
// the image's code. A check goes from a name to an RVA through the map, then from the RVA to an
// address in the loaded image or to a section by its bounds.
class CodecTablesInImage : public ::testing::Test {
 protected:
  // An ASSERT only leaves this function, so a failed image load also leaves Map empty.
  static void SetUpTestSuite() {
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error);
    ASSERT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_TEST_MAP, Error);
    ASSERT_TRUE(Map.has_value()) << Error;
  }
  // Frees both when the suite ends instead of leaving them to the destruction of statics at exit.
  static void TearDownTestSuite() {
    Image.reset();
    Map.reset();
  }
  // A failure here keeps the test body from running, so the bodies and helpers may dereference
  // both optionals unchecked.
  void SetUp() override { ASSERT_TRUE(Image.has_value() && Map.has_value()); }

  // Gives the first section whose name matches exactly, or null when there is none.
  static const smmsim::PeSection* Section(const std::string& Name) {
    for (const smmsim::PeSection& Each : Image->Sections()) {
      if (Each.Name == Name) {
        return &Each;
      }
    }
    return nullptr;
  }
  // The range is half open: a section at 0x1000 with a virtual size of 0x200 takes 0x1000 to
  // 0x11FF and refuses 0x1200. An unknown section name gives false, so the caller's check fails
  // without a null being followed.
  static bool InSection(uint32_t Rva, const std::string& Name) {
    const smmsim::PeSection* Found = Section(Name);
    return Found != nullptr && Rva >= Found->VirtualAddress &&
           Rva < Found->VirtualAddress + Found->VirtualSize;
  }

  // Static because googletest makes a new fixture object for each test, while SetUpTestSuite runs
  // without one.
  static inline std::optional<smmsim::LoadedImage> Image;
  static inline std::optional<smmsim::LinkerMap> Map;
};

TEST_F(CodecTablesInImage, EveryRoutineTheTablesNameIsCodeInTheMap) {
  // Rows may share a routine: VendorNodeToText stands three times in the printers' list and is
  // simply looked up again each time.
  std::vector<const char*> Names(std::begin(PrinterNames), std::end(PrinterNames));
  Names.insert(Names.end(), std::begin(ParserNames), std::end(ParserNames));
  for (const char* Name : Names) {
    const std::optional<uint32_t> Rva = Map->FindRva(Name);
    // A missing name ends the test, since there is no RVA to place; a routine in the wrong section
    // is only noted, and the loop goes on.
    ASSERT_TRUE(Rva.has_value()) << Name << " is not in the map (or is listed twice)";
    EXPECT_TRUE(InSection(*Rva, ".text")) << Name << " at RVA 0x" << std::hex << *Rva;
  }
}

// The tables are constant data in .rdata, never in writable .data.
TEST_F(CodecTablesInImage, TablesAreConstantDataWithTheDocumentedRowCounts) {
  // The counts are literals, not the host build's constants, so a row added to or dropped from the
  // table shows here even when host and image change together.
  const struct {
    const char* Table;
    UINTN Rows;
  } Tables[] = {
      {"DeviceNodeToTextTable", 49},
      {"DeviceNodeFromTextTable", 86},
      {"DeviceTypeNameTable", 5},
  };
  for (const auto& Each : Tables) {
    const std::optional<uint32_t> Rows = Map->FindRva(Each.Table);
    // A table's row count is a symbol of its own, named after the table: DeviceTypeNameTable has
    // DeviceTypeNameTableRows.
    const std::optional<uint32_t> Count = Map->FindRva(std::string(Each.Table) + "Rows");
    ASSERT_TRUE(Rows.has_value() && Count.has_value()) << Each.Table;
    EXPECT_TRUE(InSection(*Rows, ".rdata")) << Each.Table;
    EXPECT_TRUE(InSection(*Count, ".rdata")) << Each.Table << "Rows";
    // Reads the count out of the loaded image, which needs UINTN to have the same width in this
    // test as in the image.
    EXPECT_EQ(*static_cast<const UINTN*>(Image->AddressOf(*Count)), Each.Rows) << Each.Table;
  }
}

// Each row's routine, its offset from the image's table, is the map's symbol of the name
// given for the row.
template <size_t Count>
void ExpectRowRoutines(const smmsim::LoadedImage& Image, const smmsim::LinkerMap& Map,
                       const INT32* Offsets, const char* const (&Names)[Count]) {
  // The bound comes from the list of names, not from the image, so the list must not be longer
  // than the table, or the loop reads past its end.
  for (size_t Index = 0; Index < Count; ++Index) {
    // Offsets count bytes from the start of the table, not from the row, hence the cast before
    // adding. They are signed because code may lie below the table: with the table at RVA 0x5000
    // and a routine at 0x1200, the row holds -0x3E00.
    const void* Routine = reinterpret_cast<const UINT8*>(Offsets) + Offsets[Index];
    // Checked before RvaOf is given the pointer. The ASSERT leaves only this helper, so the caller
    // still goes on to its next table.
    ASSERT_TRUE(Image.Contains(Routine)) << "row " << Index << " points outside the image";
    // The map's side is an optional, so a name the map lacks compares unequal and fails as well.
    EXPECT_EQ(Image.RvaOf(Routine), Map.FindRva(Names[Index]))
        << "row " << Index << " should be " << Names[Index] << ", is "
        << Map.NameAt(Image.RvaOf(Routine)).value_or("no symbol");
  }
}

TEST_F(CodecTablesInImage, RowOffsetsAreTheRoutinesOfTheMap) {
  // The printers' offsets stand in an array apart from the type and subtype rows of
  // DeviceNodeToTextTable, whereas the parsers' table is itself the array of offsets.
  const std::optional<uint32_t> Printers = Map->FindRva("DeviceNodeToTextPrinters");
  const std::optional<uint32_t> Parsers = Map->FindRva("DeviceNodeFromTextTable");
  ASSERT_TRUE(Printers.has_value() && Parsers.has_value());
  EXPECT_TRUE(InSection(*Printers, ".rdata"));
  // Without these, a name dropped from the end of a list would silently leave the last row
  // unchecked; now it stops the build.
  static_assert(std::size(PrinterNames) == 49);
  static_assert(std::size(ParserNames) == 86);
  ExpectRowRoutines(*Image, *Map, static_cast<const INT32*>(Image->AddressOf(*Printers)),
                    PrinterNames);
  ExpectRowRoutines(*Image, *Map, static_cast<const INT32*>(Image->AddressOf(*Parsers)),
                    ParserNames);
}

// The type names, read from the image's own table (each name in its row, in .rdata).
TEST_F(CodecTablesInImage, TypeNamesAreTheDocumentedFive) {
  const std::optional<uint32_t> Names = Map->FindRva("DeviceTypeNameTable");
  ASSERT_TRUE(Names.has_value());
  // Reads the image's memory through the host's row type, so both builds must lay the row out
  // alike.
  const auto* Rows = static_cast<const DeviceTypeNameRow*>(Image->AddressOf(*Names));
  const struct {
    UINT8 Type;
    std::string Name;
  } Expected[] = {
      {1, "HardwarePath"}, {2, "AcpiPath"}, {3, "Msg"}, {4, "MediaPath"}, {5, "BbsPath"},
  };
  // Position matters as well as content: row 0 must be type 1, row 4 type 5. The loop covers the
  // five expected rows; that the table has no more is checked by the row count test.
  for (size_t Row = 0; Row < std::size(Expected); ++Row) {
    EXPECT_EQ(Rows[Row].Type, Expected[Row].Type) << "row " << Row;
    // Comes before the name is placed in a section or read as a string, both of which need an
    // address inside the image.
    ASSERT_TRUE(Image->Contains(Rows[Row].Name)) << "row " << Row;
    EXPECT_TRUE(InSection(Image->RvaOf(Rows[Row].Name), ".rdata")) << "row " << Row;
    EXPECT_EQ(std::string(Rows[Row].Name), Expected[Row].Name) << "row " << Row;
  }
}

}  // namespace

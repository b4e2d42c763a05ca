/*
 * Checks the copy and fill routines against memmove, memset and hand-computed bytes. Each call
 * works inside a larger area with known contents, and the whole area is compared afterwards, so a
 * byte written outside the requested range fails as well as a wrong byte inside it. The returned
 * pointer, which must be the destination, is checked in nearly all of these calls.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/Memory.h"

namespace {

using CopyRoutine = VOID* (*)(VOID*, const VOID*, UINTN);

struct CopyCase {
  const char* Name;
  CopyRoutine Copy;
};

const CopyCase CopyRoutines[] = {{"CopyBytes", CopyBytes}, {"CopyBytesInWords", CopyBytesInWords}};

// Fills a scratch area with a pattern that differs at every offset.
std::vector<UINT8> Pattern(size_t Size) {
  std::vector<UINT8> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) {
    // The factor 7 is odd, so the values stay distinct for up to 256 offsets even after wrapping:
    // offset 36 gives 253 and offset 37 gives 4.
    Bytes[Index] = static_cast<UINT8>(Index * 7 + 1);
  }
  return Bytes;
}

// Every count 0..17, at every misalignment of source and destination, with overlap both
// ways: the destination must end up holding what the source held before the copy.
TEST(MemoryCopy, MatchesReferenceForOverlapCountsAndAlignments) {
  for (const CopyCase& Routine : CopyRoutines) {
    for (size_t Count = 0; Count <= 17; ++Count) {
      for (size_t From = 0; From < 24; ++From) {
        for (size_t To = 0; To < 24; ++To) {
          std::vector<UINT8> Area = Pattern(64);
          std::vector<UINT8> Expected = Area;
          // The furthest range starts at 23 and has 17 bytes, so it ends before offset 40 and
          // leaves 24 bytes behind it to show an overrun.
          std::memmove(Expected.data() + To, Expected.data() + From, Count);
          VOID* Result = Routine.Copy(Area.data() + To, Area.data() + From, Count);
          ASSERT_EQ(Result, Area.data() + To) << Routine.Name;
          ASSERT_EQ(Area, Expected)
              << Routine.Name << " count " << Count << " from " << From << " to " << To;
        }
      }
    }
  }
}

TEST(MemoryCopy, TenBytesToThreeAboveKeepsTheOriginalSource) {
  for (const CopyCase& Routine : CopyRoutines) {
    std::vector<UINT8> Area = Pattern(16);
    const std::vector<UINT8> Before(Area.begin(), Area.begin() + 10);
    // The ranges share offsets 3 to 9. A plain ascending copy would store byte 0 at offset 3
    // before reading the original byte there.
    Routine.Copy(Area.data() + 3, Area.data(), 10);
    EXPECT_EQ(std::vector<UINT8>(Area.begin() + 3, Area.begin() + 13), Before) << Routine.Name;
  }
}

TEST(MemoryFill, ByteFillsZeroAndWordFillsCoverExactlyTheirCount) {
  for (size_t Count = 0; Count <= 17; ++Count) {
    for (size_t Offset = 0; Offset < 8; ++Offset) {
      std::array<UINT8, 48> Area{};
      Area.fill(0xEE);
      std::array<UINT8, 48> Expected = Area;
      std::memset(Expected.data() + Offset, 0x5A, Count);

      // The three byte fills differ in the order of count and value. A mix-up would show: 0x5A
      // taken as a count is 90 bytes, more than the area holds.
      EXPECT_EQ(FillBytes(Area.data() + Offset, Count, 0x5A), Area.data() + Offset);
      EXPECT_EQ(Area, Expected);

      Area.fill(0xEE);
      EXPECT_EQ(FillBytesValueFirst(Area.data() + Offset, 0x5A, Count), Area.data() + Offset);
      EXPECT_EQ(Area, Expected);

      Area.fill(0xEE);
      EXPECT_EQ(FillBytesCountFirst(Area.data() + Offset, Count, 0x5A), Area.data() + Offset);
      EXPECT_EQ(Area, Expected);

      Area.fill(0xEE);
      Expected = Area;
      std::memset(Expected.data() + Offset, 0, Count);
      EXPECT_EQ(ZeroBytes(Area.data() + Offset, Count), Area.data() + Offset);
      EXPECT_EQ(Area, Expected) << "zero count " << Count << " offset " << Offset;
    }
  }
}

TEST(MemoryFill, WordFillsStoreLittleEndianElements) {
  for (size_t Count = 0; Count <= 5; ++Count) {
    std::array<UINT8, 48> Area{};
    Area.fill(0xEE);
    EXPECT_EQ(FillWords32(Area.data() + 1, Count, 0x11223344U), Area.data() + 1);
    for (size_t Index = 0; Index < 48; ++Index) {
      const bool Inside = Index >= 1 && Index < 1 + Count * 4;
      // The constant is the value with its bytes reversed, so the shift picks them in memory
      // order: the first byte shifts by 24 and gives 0x44, the fourth by 0 and gives 0x11.
      const UINT8 Want =
          Inside ? static_cast<UINT8>(0x44332211U >> (8 * (3 - (Index - 1) % 4))) : 0xEE;
      ASSERT_EQ(Area[Index], Want) << "32-bit fill, count " << Count << " byte " << Index;
    }
    Area.fill(0xEE);
    EXPECT_EQ(FillWords64(Area.data() + 3, Count, 0x0102030405060708ULL), Area.data() + 3);
    for (size_t Index = 0; Index < 48; ++Index) {
      const bool Inside = Index >= 3 && Index < 3 + Count * 8;
      // Counts down from 8 because the lowest byte of the value, 08, is stored first and 01 last.
      // Starting at offset 3 makes each element misaligned.
      const UINT8 Want = Inside ? static_cast<UINT8>(8 - (Index - 3) % 8) : 0xEE;
      ASSERT_EQ(Area[Index], Want) << "64-bit fill, count " << Count << " byte " << Index;
    }
  }
}

}  // namespace

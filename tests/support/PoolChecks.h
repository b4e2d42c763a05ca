// Checks of the SMM pool routines against the simulated SMRAM, written once for any build of
// them: the host library's routines or the loaded image's own, reached through its map.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/model/SimFirmware.h"

namespace drivertest {

struct PoolRoutines {
  std::function<VOID*(UINTN)> Allocate;
  std::function<VOID(VOID*)> Release;
  std::function<VOID*(UINTN, UINTN, VOID*)> Reallocate;
};

// The firmware calls made since the previous call of this.
class CallWatch {
 public:
  explicit CallWatch(const smmsim::SimFirmware& Firmware)
      : Firmware_(Firmware), Seen_(Firmware.Log().Size()) {}
  std::vector<smmsim::FirmwareCall> NewCalls() {
    const std::vector<smmsim::FirmwareCall>& All = Firmware_.Log().Calls();
    std::vector<smmsim::FirmwareCall> Fresh(All.begin() + static_cast<std::ptrdiff_t>(Seen_),
                                            All.end());
    Seen_ = All.size();
    return Fresh;
  }

 private:
  const smmsim::SimFirmware& Firmware_;
  size_t Seen_;
};

struct ReleaseCase {
  std::string Name;
  VOID* Buffer;
  smmsim::FirmwareService Expected;
  bool IsPoolBuffer;  // one the firmware gave out, so its free succeeds
};

// Release inside every range takes the SMM free, outside (one byte past each range) the boot
// free. Firmware must have the default two ranges and the driver must be constructed.
inline void ExpectReleaseChoosesTheFreeByRange(smmsim::SimFirmware& Firmware,
                                               const PoolRoutines& Pool) {
  using smmsim::FirmwareService;
  const std::vector<EFI_SMRAM_DESCRIPTOR>& Ranges = Firmware.SmramDescriptors();
  ASSERT_EQ(Ranges.size(), 2U);
  const auto At = [](UINT64 Address) { return reinterpret_cast<VOID*>(Address); };
  // Fill most of the first range so the next buffer comes from the second.
  VOID* First = Pool.Allocate(64);
  VOID* Filler = Pool.Allocate(60 * 1024);
  VOID* Second = Pool.Allocate(8 * 1024);
  ASSERT_NE(Filler, nullptr);
  ASSERT_GE(reinterpret_cast<UINT64>(Second), Ranges[1].CpuStart);

  std::vector<ReleaseCase> Cases = {
      {"pool buffer in the first range", First, FirmwareService::SmmFreePool, true},
      {"pool buffer in the second range", Second, FirmwareService::SmmFreePool, true},
      {"boot-services buffer", Firmware.AllocateBootPool(16), FirmwareService::FreePool, true},
      {"one byte before the first range", At(Ranges[0].CpuStart - 1), FirmwareService::FreePool,
       false},
  };
  for (size_t Index = 0; Index < Ranges.size(); ++Index) {
    const UINT64 Start = Ranges[Index].CpuStart;
    const UINT64 End = Start + Ranges[Index].PhysicalSize;
    const std::string Range = " of range " + std::to_string(Index);
    Cases.push_back({"first byte" + Range, At(Start), FirmwareService::SmmFreePool, false});
    Cases.push_back({"last byte" + Range, At(End - 1), FirmwareService::SmmFreePool, false});
    Cases.push_back({"one byte past" + Range, At(End), FirmwareService::FreePool, false});
  }

  CallWatch Watch(Firmware);
  for (const ReleaseCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Pool.Release(Case.Buffer);
    const std::vector<smmsim::FirmwareCall> Calls = Watch.NewCalls();
    ASSERT_EQ(Calls.size(), 1U);
    EXPECT_EQ(Calls[0].Service, Case.Expected);
    EXPECT_EQ(Calls[0].Buffer, reinterpret_cast<UINT64>(Case.Buffer));
    // Addresses the firmware never gave out are refused, which shows the call reached it.
    EXPECT_EQ(Calls[0].Status, Case.IsPoolBuffer ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
  Firmware.ClearErrors();
}

struct ReallocateCase {
  const char* Name;
  UINTN OldSize;
  UINTN NewSize;
  bool NullOld;
  UINTN Kept;  // bytes of the old buffer the new one starts with; the rest is zero
};

// The pool fills fresh buffers with a non-zero byte, so the zero fill is really checked.
inline void ExpectReallocateKeepsZeroFillsAndReleases(smmsim::SimFirmware& Firmware,
                                                      const PoolRoutines& Pool) {
  using smmsim::FirmwareService;
  const ReallocateCase Cases[] = {
      {"8 to 4 bytes", 8, 4, false, 4},
      {"4 to 8 bytes", 4, 8, false, 4},
      {"null old buffer, 8 bytes", 0, 8, true, 0},
      {"null old buffer with a stale old size", 16, 8, true, 0},
      {"8 to 0 bytes", 8, 0, false, 0},
  };
  for (const ReallocateCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UINT8* Old = nullptr;
    if (!Case.NullOld) {
      Old = static_cast<UINT8*>(Pool.Allocate(Case.OldSize));
      ASSERT_NE(Old, nullptr);
      for (UINTN Index = 0; Index < Case.OldSize; ++Index) {
        Old[Index] = static_cast<UINT8>(0x11 * (Index + 1));
      }
    }
    CallWatch Watch(Firmware);
    auto* New = static_cast<UINT8*>(Pool.Reallocate(Case.OldSize, Case.NewSize, Old));
    ASSERT_NE(New, nullptr);
    EXPECT_EQ(Firmware.Pool().AllocationSize(New), Case.NewSize);
    for (UINTN Index = 0; Index < Case.NewSize; ++Index) {
      const UINT8 Want = Index < Case.Kept ? static_cast<UINT8>(0x11 * (Index + 1)) : 0;
      EXPECT_EQ(New[Index], Want) << "byte " << Index;
    }
    const std::vector<smmsim::FirmwareCall> Calls = Watch.NewCalls();
    ASSERT_EQ(Calls.size(), Case.NullOld ? 1U : 2U);
    EXPECT_EQ(Calls[0].Service, FirmwareService::SmmAllocatePool);
    if (!Case.NullOld) {
      EXPECT_EQ(Calls[1].Service, FirmwareService::SmmFreePool);
      EXPECT_EQ(Calls[1].Buffer, reinterpret_cast<UINT64>(Old));
      EXPECT_EQ(Calls[1].Status, EFI_SUCCESS);
    }
    Pool.Release(New);
  }
  EXPECT_TRUE(Firmware.Errors().empty()) << ::testing::PrintToString(Firmware.Errors());
}

}  // namespace drivertest

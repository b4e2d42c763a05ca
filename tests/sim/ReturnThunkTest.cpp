// The return thunk: every call into image code comes back with the host's flags, stack and
// registers, and each part of the Microsoft x64 convention the routine broke is named.
#include <gtest/gtest.h>

#include <string>

#include "firmware/EfiTypes.h"
#include "sim/inprocess/Isolation.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"

extern "C" {
void KeepsTheConvention();
void ReturnsWithAlignmentCheck();
void ReturnsWithDirectionFlag();
void ChangesRbx();
void ChangesRsi();
void ChangesR13();
void ChangesXmm15();
void ChangesMxcsr();
void ReturnsWithMovedStack();
void ReturnsWithTrapFlag();
void SetsMxcsrPrecisionFlag();
void ChangesX87ControlWord();
void PassesItsStackToService();
void ClearsFs();
void ReturnsRaxAsGiven();
void ClearsFsAndCallsService();
}

namespace {

uint64_t HostFlags() {
  uint64_t Flags;
  __asm__ __volatile__("pushfq\n\tpop %0" : "=r"(Flags));
  return Flags;
}

uint16_t HostFpuControl() {
  uint16_t Control;
  __asm__ __volatile__("fnstcw %0" : "=m"(Control));
  return Control;
}

struct ThunkCase {
  const char* Name;
  void (*Routine)();
  const char* Broken;  // the register named, null when the routine keeps the convention
};

TEST(ReturnThunk, NamesWhatTheRoutineLeftChangedAndGivesTheHostItsStateBack) {
  const ThunkCase Cases[] = {
      {"keeps the convention", KeepsTheConvention, nullptr},
      {"alignment check flag set", ReturnsWithAlignmentCheck, "RFLAGS"},
      {"direction flag set", ReturnsWithDirectionFlag, "RFLAGS"},
      {"RBX changed", ChangesRbx, "RBX"},
      {"RSI changed", ChangesRsi, "RSI"},
      {"R13 changed", ChangesR13, "R13"},
      {"XMM15 changed", ChangesXmm15, "XMM15"},
      {"MXCSR changed", ChangesMxcsr, "MXCSR"},
      {"MXCSR precision flag set", SetsMxcsrPrecisionFlag, nullptr},
      {"trap flag set", ReturnsWithTrapFlag, "RFLAGS"},
      {"x87 control word changed", ChangesX87ControlWord, "x87 control word"},
      {"stack pointer moved", ReturnsWithMovedStack, "RSP"},
      // Not a rule of SMM, but the host's thread storage must survive it.
      {"FS cleared", ClearsFs, nullptr},
  };
  // The trap lets a routine that set TF run on to its return.
  smmsim::InstallIoTrap();
  const uint16_t FpuControl = HostFpuControl();
  for (const ThunkCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const smmsim::ImageCallOutcome Outcome = smmsim::CallImage(
        reinterpret_cast<const void*>(Case.Routine), {}, smmsim::ImageCallOptions{});
    EXPECT_EQ(Outcome.Result & 0xFFFFFFFF, 42U);
    EXPECT_FALSE(Outcome.Stopped);
    // AC (bit 18), DF (bit 10), TF (bit 8) and the x87 control word are the host's again, and
    // the host runs on.
    EXPECT_EQ(HostFlags() & 0x40500, 0U);
    EXPECT_EQ(HostFpuControl(), FpuControl);
    if (Case.Broken == nullptr) {
      EXPECT_TRUE(Outcome.Violations.empty());
      continue;
    }
    ASSERT_EQ(Outcome.Violations.size(), 1U);
    EXPECT_EQ(Outcome.Violations[0].Kind, smmsim::ViolationKind::RegisterChanged);
    EXPECT_EQ(smmsim::RegisterName(Outcome.Violations[0].Register), Case.Broken);
  }
}

TEST(ReturnThunk, ReportsTheValueGivenAndTheValueLeft) {
  const smmsim::ImageCallOutcome Outcome = smmsim::CallImage(
      reinterpret_cast<const void*>(ReturnsWithDirectionFlag), {}, smmsim::ImageCallOptions{});
  ASSERT_EQ(Outcome.Violations.size(), 1U);
  const std::string Text = smmsim::FormatViolation(Outcome.Violations[0],
                                                   [](uint64_t) { return std::string("Routine"); });
  // DF is bit 10: 0x400.
  EXPECT_EQ(Text, "state: RFLAGS was 0x0 at entry and 0x400 at the return of Routine");
}

// RAX is a known value at entry, 0 as in a kvm guest, never an address of the simulator's.
TEST(ReturnThunk, GivesTheRoutineRaxZero) {
  const smmsim::ImageCallOutcome Outcome = smmsim::CallImage(
      reinterpret_cast<const void*>(ReturnsRaxAsGiven), {}, smmsim::ImageCallOptions{});
  EXPECT_TRUE(Outcome.Violations.empty());
  EXPECT_EQ(Outcome.Result, 0U);
}

// A service with a large frame of its own that says whether the image may pass Pointer.
uint64_t EFIAPI LargeServiceChecksPointer(const void* Pointer) {
  volatile uint8_t Frame[2048];
  for (size_t Index = 0; Index < sizeof(Frame); Index += 64) {
    Frame[Index] = 1;
  }
  return smmsim::ImageMayPass(Pointer, 8, __builtin_frame_address(0)) && Frame[0] == 1 ? 1 : 0;
}

// A service routed through its thunk runs on the simulator's stack: the image's stack shows
// only the routine's frame, and what lies below the caller's frame is still not the image's
// to pass.
TEST(ServiceThunk, RunsTheServiceOffTheImageStackAndKnowsTheCallersFrame) {
  const auto* Target = reinterpret_cast<const void*>(&LargeServiceChecksPointer);
  const void* Service = smmsim::ServiceOnOwnStack(Target);
  EXPECT_EQ(smmsim::ServiceOnOwnStack(Target), Service);
  struct {
    const char* Name;
    int64_t Offset;
    uint64_t Passable;
  } const Cases[] = {
      {"the caller's own frame", 0, 1},
      {"below the caller's frame", -64, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const smmsim::ImageCallOutcome Outcome = smmsim::CallImage(
        reinterpret_cast<const void*>(PassesItsStackToService),
        {reinterpret_cast<uintptr_t>(Service), static_cast<uint64_t>(Case.Offset)},
        smmsim::ImageCallOptions{});
    EXPECT_EQ(Outcome.Result, Case.Passable);
    EXPECT_TRUE(Outcome.Violations.empty());
    // The routine's 40 bytes and its return address, the thunk's home area: nothing of the
    // service's 2 KiB.
    EXPECT_LT(Outcome.StackUsed, 128U);
  }
}

thread_local uint64_t ServiceCalls = 0;

// A service that uses the host's thread storage.
uint64_t EFIAPI CountsItsCallsInThreadStorage() { return ++ServiceCalls; }

// An image that cleared FS before its call still gets a service that runs on the host's thread
// storage.
TEST(ServiceThunk, RunsTheServiceOnTheHostsThreadStorage) {
  const void* Service =
      smmsim::ServiceOnOwnStack(reinterpret_cast<const void*>(&CountsItsCallsInThreadStorage));
  const uint64_t Before = ServiceCalls;
  const smmsim::ImageCallOutcome Outcome =
      smmsim::CallImage(reinterpret_cast<const void*>(ClearsFsAndCallsService),
                        {reinterpret_cast<uintptr_t>(Service)}, smmsim::ImageCallOptions{});
  EXPECT_EQ(Outcome.Result, Before + 1);
  EXPECT_EQ(ServiceCalls, Before + 1);
}

}  // namespace

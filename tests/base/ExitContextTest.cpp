/*
 * Checks a capture and resume pair that works like setjmp and longjmp. One test calls an external
 * probe and compares the registers it recorded with fixed patterns; the other resumes from nested
 * calls and counts how often the capture returns.
 */
#include <gtest/gtest.h>

#include "base/ExitContext.h"

namespace {

// The asserts below pin this layout: eight 8-byte registers and two 4-byte fields put Xmm at 72,
// and its 160 bytes put StackPointer at 232.
struct ExitContextSnapshot {
  UINT64 Rbx, Rbp, Rdi, Rsi, R12, R13, R14, R15;
  UINT32 MxCsr;
  UINT32 Padding;
  UINT32 Xmm[10][4];
  UINT64 StackPointer;
};
static_assert(__builtin_offsetof(ExitContextSnapshot, Xmm) == 72);
static_assert(__builtin_offsetof(ExitContextSnapshot, StackPointer) == 232);

extern "C" UINT64 RunExitContextProbe(ExitContext* Context, ExitContextSnapshot* Snapshot);

TEST(ExitContext, ResumeRestoresCalleeSavedStateAsCaptured) {
  ExitContext Context{};
  ExitContextSnapshot After{};
  EXPECT_EQ(RunExitContextProbe(&Context, &After), ~0ULL);

  EXPECT_EQ(After.Rbx, 0x1111111111111111ULL);
  EXPECT_EQ(After.Rbp, 0x2222222222222222ULL);
  EXPECT_EQ(After.Rdi, 0x3333333333333333ULL);
  EXPECT_EQ(After.Rsi, 0x4444444444444444ULL);
  EXPECT_EQ(After.R12, 0x5555555555555555ULL);
  EXPECT_EQ(After.R13, 0x6666666666666666ULL);
  EXPECT_EQ(After.R14, 0x7777777777777777ULL);
  EXPECT_EQ(After.R15, 0x8888888888888888ULL);
  // The mask drops the six low bits, the sticky exception flags, which arithmetic may set along
  // the way.
  EXPECT_EQ(After.MxCsr & 0xFFC0U, 0x7F80U | 0x6000U);
  for (UINT32 Register = 0; Register < 10; ++Register) {
    for (UINT32 Lane = 0; Lane < 4; ++Lane) {
      EXPECT_EQ(After.Xmm[Register][Lane], Register + 6) << "xmm" << Register + 6;
    }
  }
  // Rsp is recorded after the capture call's return address is removed.
  EXPECT_EQ(Context.Rsp, After.StackPointer);
  EXPECT_EQ(Context.Ssp, 0U) << "shadow stacks are off in this build";
}

// The ordinary C++ use: returns 0 first, then the resume value at the same point, from depth.
[[noreturn]] __attribute__((noinline)) void LeaveFromDepth(ExitContext* Context, int Depth) {
  if (Depth == 0) {
    ResumeExitContext(Context, 0x1234);
  }
  LeaveFromDepth(Context, Depth - 1);
}

TEST(ExitContext, CaptureReturnsZeroThenTheResumeValue) {
  ExitContext Context{};
  // Volatile keeps the counter in memory; a copy in a register could return to its captured value
  // on resume, and the second return would then count 1.
  volatile int Returns = 0;
  const UINTN Result = CaptureExitContext(&Context);
  Returns = Returns + 1;
  if (Result == 0) {
    LeaveFromDepth(&Context, 5);
  }
  EXPECT_EQ(Result, 0x1234U);
  EXPECT_EQ(Returns, 2);
}

}  // namespace

// Leave a routine from any depth and come back to one captured point, restoring the
// callee-saved state of the Microsoft x64 convention and, when enabled, the shadow stack.
#pragma once

#include "firmware/EfiTypes.h"

struct ExitContext {
  UINT64 Rbx;
  UINT64 Rsp;  // after the capture call's return address is removed
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;  // return address of the capture call
  UINT32 MxCsr;
  UINT64 Xmm6[2];
  UINT64 Xmm7[2];
  UINT64 Xmm8[2];
  UINT64 Xmm9[2];
  UINT64 Xmm10[2];
  UINT64 Xmm11[2];
  UINT64 Xmm12[2];
  UINT64 Xmm13[2];
  UINT64 Xmm14[2];
  UINT64 Xmm15[2];
  UINT64 Ssp;  // 0 when shadow stacks are not in use
};

// ExitContext.S addresses the record with these offsets.
static_assert(__builtin_offsetof(ExitContext, Rsp) == 8);
static_assert(__builtin_offsetof(ExitContext, R15) == 64);
static_assert(__builtin_offsetof(ExitContext, Rip) == 72);
static_assert(__builtin_offsetof(ExitContext, MxCsr) == 80);
static_assert(__builtin_offsetof(ExitContext, Xmm6) == 88);
static_assert(__builtin_offsetof(ExitContext, Xmm15) == 232);
static_assert(__builtin_offsetof(ExitContext, Ssp) == 248);
static_assert(sizeof(ExitContext) == 256);

extern "C" {
// Returns 0 when called and the resume value when control comes back through
// ResumeExitContext. Like setjmp, it returns twice.
__attribute__((returns_twice)) UINTN EFIAPI CaptureExitContext(ExitContext* Context);

// Restores the captured state and returns Value from CaptureExitContext; never returns itself.
[[noreturn]] VOID EFIAPI ResumeExitContext(const ExitContext* Context, UINTN Value);

// Called first by CaptureExitContext; empty in this image.
VOID EFIAPI ExitContextCheckHook(VOID);

// Build-time shadow-stack switch; 0 in the image, so CR4 is never read.
extern const UINT32 ShadowStackSwitch;
}

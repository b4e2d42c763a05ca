// CaptureExitContext / ResumeExitContext for the Microsoft x64 convention (context in rcx,
// resume value in rdx). Assembled for both builds; offsets match base/ExitContext.h.
#include "base/AsmMacros.h"

#ifndef SHADOW_STACK_SWITCH
#define SHADOW_STACK_SWITCH 0
#endif

#define CR4_CET_BIT 23

        .intel_syntax noprefix

        ASM_READONLY_SECTION
        .p2align 2
        .globl ShadowStackSwitch
ShadowStackSwitch:
        .long SHADOW_STACK_SWITCH

        .text

        .p2align 4
ASM_FUNCTION(ExitContextCheckHook)
        ret
ASM_FUNCTION_END(ExitContextCheckHook)

        .p2align 4
ASM_FUNCTION(CaptureExitContext)
        call    ExitContextCheckHook
        mov     qword ptr [rcx + 248], 0
        // The switch is tested before CR4 so that a build with it off never reads CR4.
        cmp     dword ptr [rip + ShadowStackSwitch], 0
        je      1f
        mov     rax, cr4
        bt      rax, CR4_CET_BIT
        jnc     1f
        mov     eax, 1
        incsspq rax                    // drop this call's own return entry
        xor     eax, eax
        rdsspq  rax
        mov     [rcx + 248], rax
1:
        mov     [rcx + 0], rbx
        lea     rax, [rsp + 8]
        mov     [rcx + 8], rax
        mov     [rcx + 16], rbp
        mov     [rcx + 24], rdi
        mov     [rcx + 32], rsi
        mov     [rcx + 40], r12
        mov     [rcx + 48], r13
        mov     [rcx + 56], r14
        mov     [rcx + 64], r15
        mov     rax, [rsp]
        mov     [rcx + 72], rax
        stmxcsr [rcx + 80]
        movdqu  [rcx + 88], xmm6
        movdqu  [rcx + 104], xmm7
        movdqu  [rcx + 120], xmm8
        movdqu  [rcx + 136], xmm9
        movdqu  [rcx + 152], xmm10
        movdqu  [rcx + 168], xmm11
        movdqu  [rcx + 184], xmm12
        movdqu  [rcx + 200], xmm13
        movdqu  [rcx + 216], xmm14
        movdqu  [rcx + 232], xmm15
        xor     eax, eax
        add     rsp, 8
        jmp     qword ptr [rcx + 72]
ASM_FUNCTION_END(CaptureExitContext)

        .p2align 4
ASM_FUNCTION(ResumeExitContext)
        cmp     dword ptr [rip + ShadowStackSwitch], 0
        je      3f
        mov     rax, cr4
        bt      rax, CR4_CET_BIT
        jnc     3f
        xor     eax, eax
        rdsspq  rax
        mov     r8, [rcx + 248]
        sub     r8, rax
        shr     r8, 3                  // entries between here and the captured point
2:
        test    r8, r8
        jz      3f
        mov     eax, 255               // incssp uses only the low 8 bits of its operand
        cmp     r8, rax
        cmovb   rax, r8
        incsspq rax
        sub     r8, rax
        jmp     2b
3:
        mov     rbx, [rcx + 0]
        mov     rbp, [rcx + 16]
        mov     rdi, [rcx + 24]
        mov     rsi, [rcx + 32]
        mov     r12, [rcx + 40]
        mov     r13, [rcx + 48]
        mov     r14, [rcx + 56]
        mov     r15, [rcx + 64]
        ldmxcsr [rcx + 80]
        movdqu  xmm6, [rcx + 88]
        movdqu  xmm7, [rcx + 104]
        movdqu  xmm8, [rcx + 120]
        movdqu  xmm9, [rcx + 136]
        movdqu  xmm10, [rcx + 152]
        movdqu  xmm11, [rcx + 168]
        movdqu  xmm12, [rcx + 184]
        movdqu  xmm13, [rcx + 200]
        movdqu  xmm14, [rcx + 216]
        movdqu  xmm15, [rcx + 232]
        mov     rsp, [rcx + 8]
        mov     rax, rdx
        jmp     qword ptr [rcx + 72]
ASM_FUNCTION_END(ResumeExitContext)

ASM_FILE_END

// The one door between the simulator and image code (host only, System V on the simulator's
// side, Microsoft x64 on the image's). SmmSimEnterImage saves the host's callee-saved
// registers, flags and MXCSR in SmmSimImageCall, loads known values into every register the
// image must preserve, switches to the image's own stack and calls the routine. On return it
// records what the image left in those registers, its RSP, RFLAGS and MXCSR, and restores
// the host's state from the frame, never from the stack the image may have damaged.
// SmmSimAbortImageCall is where a signal handler sends an image call it stops. Offsets match
// ImageCallFrame in sim/inprocess/Isolation.h. The x87 control word is treated as MXCSR is.
        .intel_syntax noprefix
        .text

#define FRAME SmmSimImageCall

        .p2align 4
        .globl SmmSimEnterImage
        .type SmmSimEnterImage, @function
SmmSimEnterImage:
        lea     r11, [rip + FRAME]
        mov     [r11 + 56], rbx
        mov     [r11 + 64], rbp
        mov     [r11 + 72], r12
        mov     [r11 + 80], r13
        mov     [r11 + 88], r14
        mov     [r11 + 96], r15
        pushfq
        pop     rax
        mov     [r11 + 104], rax
        stmxcsr [r11 + 112]
        fnstcw  [r11 + 608]
        mov     [r11 + 48], rsp
        mov     qword ptr [r11 + 592], 0
        ldmxcsr [r11 + 600]
        fldcw   [r11 + 604]
        movdqu  xmm6, [r11 + 248]
        movdqu  xmm7, [r11 + 264]
        movdqu  xmm8, [r11 + 280]
        movdqu  xmm9, [r11 + 296]
        movdqu  xmm10, [r11 + 312]
        movdqu  xmm11, [r11 + 328]
        movdqu  xmm12, [r11 + 344]
        movdqu  xmm13, [r11 + 360]
        movdqu  xmm14, [r11 + 376]
        movdqu  xmm15, [r11 + 392]
        mov     rbx, [r11 + 120]
        mov     rbp, [r11 + 128]
        mov     r12, [r11 + 152]
        mov     r13, [r11 + 160]
        mov     r14, [r11 + 168]
        mov     r15, [r11 + 176]
        // 16-byte aligned top, then the 32-byte home area the callee may use.
        mov     rsp, [r11 + 40]
        sub     rsp, 32
        mov     rcx, [r11 + 8]
        mov     rdx, [r11 + 16]
        mov     r8, [r11 + 24]
        mov     r9, [r11 + 32]
        mov     rsi, [r11 + 144]
        mov     rdi, [r11 + 136]
        // RAX starts at 0, as in the kvm engine's guest.
        xor     eax, eax
        cld
        call    qword ptr [r11 + 0]
        // A routine that returned with TF set takes its single-step trap here.
        .globl SmmSimImageReturned
        .hidden SmmSimImageReturned
SmmSimImageReturned:
        // Nothing the image left is trusted: its RSP is only recorded, and the flags are
        // read on a stack of the frame's own.
        mov     [rip + FRAME + 584], rax
        mov     [rip + FRAME + 568], rsp
        lea     rsp, [rip + FRAME + 1120]
        pushfq
        pop     rax
        mov     [rip + FRAME + 576], rax
        // The host's flags before anything else: with AC set a misaligned store faults.
        push    qword ptr [rip + FRAME + 104]
        popfq
        lea     rax, [rip + FRAME]
        mov     [rax + 184], rbx
        mov     [rax + 192], rbp
        mov     [rax + 200], rdi
        mov     [rax + 208], rsi
        mov     [rax + 216], r12
        mov     [rax + 224], r13
        mov     [rax + 232], r14
        mov     [rax + 240], r15
        movdqu  [rax + 408], xmm6
        movdqu  [rax + 424], xmm7
        movdqu  [rax + 440], xmm8
        movdqu  [rax + 456], xmm9
        movdqu  [rax + 472], xmm10
        movdqu  [rax + 488], xmm11
        movdqu  [rax + 504], xmm12
        movdqu  [rax + 520], xmm13
        movdqu  [rax + 536], xmm14
        movdqu  [rax + 552], xmm15
        stmxcsr [rax + 116]
        fnstcw  [rax + 606]
        jmp     SmmSimRestoreHost
        .size SmmSimEnterImage, . - SmmSimEnterImage

        .p2align 4
        .globl SmmSimAbortImageCall
        .type SmmSimAbortImageCall, @function
SmmSimAbortImageCall:
        lea     rsp, [rip + FRAME + 1120]
        lea     rax, [rip + FRAME]
        mov     qword ptr [rax + 592], 1
        // Falls through.
SmmSimRestoreHost:
        mov     rsp, [rax + 48]
        // The image may have loaded FS or its base, where the host keeps its thread storage:
        // arch_prctl(ARCH_SET_FS) puts the host's back (RDI, RSI, RCX, R11 are the caller's).
        // Only while an image call is in progress (the kvm engine calls services from the
        // host, its own threads included); the base is forgotten once it is back.
        mov     rsi, [rip + SmmSimHostFsBase]
        test    rsi, rsi
        jz      1f
        mov     eax, 158
        mov     edi, 0x1002
        syscall
        mov     qword ptr [rip + SmmSimHostFsBase], 0
1:      lea     rax, [rip + FRAME]
        push    qword ptr [rax + 104]
        popfq
        ldmxcsr [rax + 112]
        fldcw   [rax + 608]
        mov     rbx, [rax + 56]
        mov     rbp, [rax + 64]
        mov     r12, [rax + 72]
        mov     r13, [rax + 80]
        mov     r14, [rax + 88]
        mov     r15, [rax + 96]
        mov     rax, [rax + 584]
        ret
        .size SmmSimAbortImageCall, . - SmmSimAbortImageCall

        // The simulator's signal handlers start here: image code may have loaded FS or its
        // base, where the handler's thread storage lives (a sanitizer's frame set-up reads it
        // first thing), so on the thread in an image call the host's base is put back before
        // the handler in \target runs.
        .macro SIGNAL_ENTRY name, target
        .p2align 4
        .globl \name
        .hidden \name
        .type \name, @function
\name:
        cmp     qword ptr [rip + SmmSimHostFsBase], 0
        je      5f
        push    rdi
        push    rsi
        push    rdx
        mov     eax, 186
        syscall
        cmp     rax, [rip + SmmSimHostFsThread]
        jne     4f
        mov     eax, 158
        mov     edi, 0x1002
        mov     rsi, [rip + SmmSimHostFsBase]
        syscall
4:      pop     rdx
        pop     rsi
        pop     rdi
5:      jmp     qword ptr [rip + \target]
        .size \name, . - \name
        .endm

        SIGNAL_ENTRY SmmSimTrapSignal, SmmSimTrapSignalTarget
        SIGNAL_ENTRY SmmSimWatchdogSignal, SmmSimWatchdogSignalTarget

        .section .note.GNU-stack, "", @progbits

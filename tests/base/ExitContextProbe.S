// Host-only probe (System V call): loads known values into every callee-saved register of the
// Microsoft x64 convention, captures, clobbers them all, resumes with -1 and records what the
// registers hold when the capture returns the second time.
//   UINT64 RunExitContextProbe(ExitContext* rdi, ExitContextSnapshot* rsi)
        .intel_syntax noprefix
        .text
        .globl RunExitContextProbe
        .type RunExitContextProbe, @function
RunExitContextProbe:
        push    rbp
        push    rbx
        push    r12
        push    r13
        push    r14
        push    r15
        sub     rsp, 72                 // [rsp+32] context, [rsp+40] snapshot, [rsp+48] mxcsr
        mov     [rsp + 32], rdi
        mov     [rsp + 40], rsi
        stmxcsr [rsp + 48]

        mov     rbx, 0x1111111111111111
        mov     rbp, 0x2222222222222222
        mov     rdi, 0x3333333333333333
        mov     rsi, 0x4444444444444444
        mov     r12, 0x5555555555555555
        mov     r13, 0x6666666666666666
        mov     r14, 0x7777777777777777
        mov     r15, 0x8888888888888888
        mov     dword ptr [rsp + 52], 0x7F80 | 0x6000   // masks all, round toward zero
        ldmxcsr [rsp + 52]
        .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        mov     eax, \n
        movd    xmm\n, eax
        pshufd  xmm\n, xmm\n, 0
        .endr

        mov     rcx, [rsp + 32]
        call    CaptureExitContext
        test    rax, rax
        jnz     1f

        // First return: clobber everything, then resume from here.
        mov     rbx, -1
        mov     rbp, -1
        mov     rdi, -1
        mov     rsi, -1
        mov     r12, -1
        mov     r13, -1
        mov     r14, -1
        mov     r15, -1
        .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        pcmpeqd xmm\n, xmm\n
        .endr
        mov     dword ptr [rsp + 56], 0x1F80
        ldmxcsr [rsp + 56]
        mov     rcx, [rsp + 32]
        mov     rdx, -1
        call    ResumeExitContext
        ud2

1:      // Second return: record the registers as the resume left them.
        mov     rax, [rsp + 40]
        mov     [rax + 0], rbx
        mov     [rax + 8], rbp
        mov     [rax + 16], rdi
        mov     [rax + 24], rsi
        mov     [rax + 32], r12
        mov     [rax + 40], r13
        mov     [rax + 48], r14
        mov     [rax + 56], r15
        stmxcsr [rax + 64]
        movdqu  [rax + 72], xmm6
        movdqu  [rax + 88], xmm7
        movdqu  [rax + 104], xmm8
        movdqu  [rax + 120], xmm9
        movdqu  [rax + 136], xmm10
        movdqu  [rax + 152], xmm11
        movdqu  [rax + 168], xmm12
        movdqu  [rax + 184], xmm13
        movdqu  [rax + 200], xmm14
        movdqu  [rax + 216], xmm15
        lea     rcx, [rsp]
        mov     [rax + 232], rcx        // stack pointer seen after the resume

        ldmxcsr [rsp + 48]
        add     rsp, 72
        pop     r15
        pop     r14
        pop     r13
        pop     r12
        pop     rbx
        pop     rbp
        mov     rax, -1
        ret
        .size RunExitContextProbe, . - RunExitContextProbe
        .section .note.GNU-stack, "", @progbits

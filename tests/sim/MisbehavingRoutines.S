// Host-only routines in the Microsoft x64 convention, each breaking it in one way at its
// return, for the tests of the return thunk. Each returns 42.
        .intel_syntax noprefix
        .text

        .macro ROUTINE name
        .globl \name
        .type \name, @function
\name:
        .endm

ROUTINE KeepsTheConvention
        push    rbx
        push    rdi
        mov     rbx, 1
        mov     rdi, 2
        pop     rdi
        pop     rbx
        mov     eax, 42
        ret

ROUTINE ReturnsWithAlignmentCheck
        pushfq
        or      qword ptr [rsp], 0x40000
        popfq
        mov     eax, 42
        ret

ROUTINE ReturnsWithDirectionFlag
        std
        mov     eax, 42
        ret

ROUTINE ChangesRbx
        mov     rbx, 1
        mov     eax, 42
        ret

ROUTINE ChangesRsi
        xor     esi, esi
        mov     eax, 42
        ret

ROUTINE ChangesR13
        mov     r13, rsp
        mov     eax, 42
        ret

ROUTINE ChangesXmm15
        pxor    xmm15, xmm15
        mov     eax, 42
        ret

ROUTINE ChangesMxcsr
        sub     rsp, 8
        mov     dword ptr [rsp], 0x7F80
        ldmxcsr [rsp]
        add     rsp, 8
        mov     eax, 42
        ret

ROUTINE ReturnsWithTrapFlag
        pushfq
        or      qword ptr [rsp], 0x100
        mov     eax, 42
        popfq
        ret

// An inexact division sets MXCSR's precision flag (bit 5), which the caller does not own.
ROUTINE SetsMxcsrPrecisionFlag
        mov     eax, 1
        cvtsi2sd xmm0, eax
        mov     eax, 3
        cvtsi2sd xmm1, eax
        divsd   xmm0, xmm1
        mov     eax, 42
        ret

// Rounds x87 results toward zero from here on.
ROUTINE ChangesX87ControlWord
        fnstcw  [rsp + 8]
        or      word ptr [rsp + 8], 0xC00
        fldcw   [rsp + 8]
        mov     eax, 42
        ret

// Calls the service in RCX with RSP + RDX (its own frame, or below it) as its one argument.
ROUTINE PassesItsStackToService
        sub     rsp, 40
        mov     rax, rcx
        lea     rcx, [rsp + rdx]
        call    rax
        add     rsp, 40
        ret

// Loads a null selector into FS, which clears the FS base the host's thread storage lives at.
ROUTINE ClearsFs
        xor     eax, eax
        mov     fs, ax
        mov     eax, 42
        ret

// Clears FS, then calls the service in RCX and returns what it returned.
ROUTINE ClearsFsAndCallsService
        sub     rsp, 40
        xor     eax, eax
        mov     fs, ax
        call    rcx
        add     rsp, 40
        ret

// Returns whatever RAX held when it was called.
ROUTINE ReturnsRaxAsGiven
        ret

// Returns with RSP 8 bytes higher than a ret leaves it.
ROUTINE ReturnsWithMovedStack
        pop     rcx
        add     rsp, 8
        mov     eax, 42
        jmp     rcx

        .section .note.GNU-stack, "", @progbits

// Processor control primitives for the Microsoft x64 convention: arguments in rcx, rdx, r8,
// r9, then the stack above the 32-byte home area. Assembled for both builds.
#include "base/AsmMacros.h"

        .intel_syntax noprefix
        .text

// QueryCpuid(Leaf ecx, Eax rdx, Ebx r8, Ecx r9, Edx [rsp+40])
        .p2align 4
ASM_FUNCTION(QueryCpuid)
        push    rbx
        mov     r10, rdx
        mov     r11, rcx
        mov     eax, ecx               // ECX already holds the leaf as well
        cpuid
        test    r10, r10
        jz      1f
        mov     [r10], eax
1:      test    r8, r8
        jz      2f
        mov     [r8], ebx
2:      test    r9, r9
        jz      3f
        mov     [r9], ecx
3:      mov     r10, [rsp + 48]        // fifth argument, above the saved rbx
        test    r10, r10
        jz      4f
        mov     [r10], edx
4:      mov     eax, r11d
        pop     rbx
        ret
ASM_FUNCTION_END(QueryCpuid)

// QueryCpuidSubleaf(Leaf ecx, Eax rdx, Ebx r8, Ecx r9 (in/out), Edx [rsp+40]) -> EAX
        .p2align 4
ASM_FUNCTION(QueryCpuidSubleaf)
        push    rbx
        mov     r10, rdx
        mov     eax, ecx
        mov     ecx, [r9]
        cpuid
        test    r10, r10
        jz      1f
        mov     [r10], eax
1:      test    r8, r8
        jz      2f
        mov     [r8], ebx
2:      mov     [r9], ecx
        mov     r10, [rsp + 48]
        test    r10, r10
        jz      3f
        mov     [r10], edx
3:      pop     rbx
        ret
ASM_FUNCTION_END(QueryCpuidSubleaf)

        .p2align 4
ASM_FUNCTION(ReadModelSpecificRegister)
        rdmsr
        shl     rdx, 32
        or      rax, rdx
        ret
ASM_FUNCTION_END(ReadModelSpecificRegister)

// WriteModelSpecificRegister(Index ecx, Value rdx) -> Value
        .p2align 4
ASM_FUNCTION(WriteModelSpecificRegister)
        mov     rax, rdx               // EAX takes the low half
        mov     r8, rdx
        shr     rdx, 32
        wrmsr
        mov     rax, r8
        ret
ASM_FUNCTION_END(WriteModelSpecificRegister)

        .p2align 4
ASM_FUNCTION(CachesOff)
        wbinvd
        mov     rax, cr0
        or      rax, 0x60000000
        mov     cr0, rax
        wbinvd
        ret
ASM_FUNCTION_END(CachesOff)

        .p2align 4
ASM_FUNCTION(CachesOn)
        mov     rax, cr0
        and     rax, -0x60000001       // 0xFFFFFFFF9FFFFFFF: clears bits 29 and 30
        mov     cr0, rax
        wbinvd
        ret
ASM_FUNCTION_END(CachesOn)

        .p2align 4
ASM_FUNCTION(SpinWaitHint)
        pause
        ret
ASM_FUNCTION_END(SpinWaitHint)

        .p2align 4
ASM_FUNCTION(InterruptsEnabled)
        pushfq
        pop     rax
        shr     eax, 9
        and     eax, 1
        ret
ASM_FUNCTION_END(InterruptsEnabled)

        .p2align 4
ASM_FUNCTION(AllowInterrupts)
        sti
        ret
ASM_FUNCTION_END(AllowInterrupts)

        .p2align 4
ASM_FUNCTION(BlockInterrupts)
        cli
        ret
ASM_FUNCTION_END(BlockInterrupts)

// MaskAndSet32(Target rcx, Set edx, Mask r8d): one read and one write of *Target.
        .p2align 4
ASM_FUNCTION(MaskAndSet32)
        mov     eax, [rcx]
        and     eax, r8d
        or      eax, edx
        mov     [rcx], eax
        ret
ASM_FUNCTION_END(MaskAndSet32)

ASM_FILE_END

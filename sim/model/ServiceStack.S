// The entries of the firmware services image code calls (host only): each loads its service
// from SmmSimServiceTargets and switches to the simulator's service stack first, so the
// image's stack holds only the image's own frames. Both engines recognise a service by the
// address of its entry (ServiceEntryRange) and call it there.
        // How many services SmmSimFiveArgumentServices may name (SimFirmware.cpp: the same).
        .set    SMM_SIM_FIVE_ARGUMENT_SERVICES, 16
        .intel_syntax noprefix
        .text

        // r11 holds the service. Already on the service stack (a service calling another
        // through its table), it is called as it is; otherwise the image's RSP is kept on the
        // service stack and in SmmSimServiceCallerRsp, for the checks of what the image passed.
        .p2align 4
        .type SmmSimServiceSwitch, @function
SmmSimServiceSwitch:
        mov     r10, rsp
        cmp     r10, [rip + SmmSimServiceStackBase]
        jb      1f
        cmp     r10, [rip + SmmSimServiceStackTop]
        jb      2f
1:      mov     rsp, [rip + SmmSimServiceStackTop]
        push    r10
        push    qword ptr [rip + SmmSimServiceCallerRsp]
        mov     [rip + SmmSimServiceCallerRsp], r10
        // The host's FS base for the service, whatever the image loaded (see
        // SmmSimRestoreHost); RDI and RSI are the image's to keep, RCX and R11 the call's.
        push    rdi
        push    rsi
        push    rcx
        push    r11
        mov     rsi, [rip + SmmSimHostFsBase]
        test    rsi, rsi
        jz      3f
        mov     eax, 158
        mov     edi, 0x1002
        syscall
3:      pop     r11
        pop     rcx
        pop     rsi
        pop     rdi
        // The home area, then for a service that takes a fifth argument (named in
        // SmmSimFiveArgumentServices, a list ended by 0) that argument, copied from the
        // caller's stack, where the call put it; any other caller's frame may end right
        // above its home area.
        sub     rsp, 48
        lea     rax, [rip + SmmSimFiveArgumentServices]
6:      cmp     qword ptr [rax], 0
        je      5f
        cmp     r11, [rax]
        je      4f
        add     rax, 8
        jmp     6b
4:      mov     rax, [r10 + 40]
        mov     [rsp + 32], rax
5:      cld
        call    r11
        add     rsp, 48
        pop     qword ptr [rip + SmmSimServiceCallerRsp]
        pop     rsp
        ret
2:      jmp     r11
        .size SmmSimServiceSwitch, . - SmmSimServiceSwitch

        .bss
        .p2align 3
        .globl SmmSimFiveArgumentServices
        .hidden SmmSimFiveArgumentServices
SmmSimFiveArgumentServices:
        .zero   8 * (SMM_SIM_FIVE_ARGUMENT_SERVICES + 1)
        .text

        // One slot of 16 bytes per service; SmmSimServiceSlotCount in sim/model/ServiceStack.cpp.
        .p2align 4
        .globl SmmSimServiceSlots
        .hidden SmmSimServiceSlots
SmmSimServiceSlots:
        .set    slot, 0
        .rept   64
        .p2align 4
        mov     r11, qword ptr [rip + SmmSimServiceTargets + 8 * slot]
        jmp     SmmSimServiceSwitch
        .set    slot, slot + 1
        .endr
        .size SmmSimServiceSlots, . - SmmSimServiceSlots

        .section .note.GNU-stack, "", @progbits

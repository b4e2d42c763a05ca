// The entries of the firmware services image code calls (host only): each loads its service
// from SmmSimServiceTargets and switches to the simulator's service stack first, so the
// image's stack holds only the image's own frames. Both engines recognise a service by the
// address of its entry (ServiceEntryRange) and call it there.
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

        // One slot of 16 bytes per service; SmmSimServiceSlotCount in sim/model/ServiceStack.cpp.
        .p2align 4
        .globl SmmSimServiceSlots
        .hidden SmmSimServiceSlots
SmmSimServiceSlots:
        .irp slot, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .p2align 4
        mov     r11, qword ptr [rip + SmmSimServiceTargets + 8 * \slot]
        jmp     SmmSimServiceSwitch
        .endr
        .size SmmSimServiceSlots, . - SmmSimServiceSlots

        .section .note.GNU-stack, "", @progbits

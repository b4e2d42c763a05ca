// The supervised child's loader: a static program without any library that maps the stub
// page from descriptor 3, installs a filter that hands every later system call to the
// tracer, and jumps to the stub page's first byte (a breakpoint: "ready"). The tracer then
// unmaps this program's own pages, so nothing of it stays in the child.
#include "sim/process/ChildLayout.h"

        .text
        .globl _start
_start:
        // mmap(stub page, one page, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, 3, 0)
        mov $9, %eax
        movabs $SMMSIM_CHILD_STUB_PAGE, %rdi
        mov $4096, %esi
        mov $5, %edx
        mov $0x11, %r10d
        mov $SMMSIM_CHILD_MEMORY_FD, %r8d
        xor %r9d, %r9d
        syscall
        movabs $SMMSIM_CHILD_STUB_PAGE, %rdi
        cmp %rdi, %rax
        jne .Lfailed
        // prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)
        mov $157, %eax
        mov $38, %edi
        mov $1, %esi
        xor %edx, %edx
        xor %r10d, %r10d
        xor %r8d, %r8d
        syscall
        test %rax, %rax
        jnz .Lfailed
        // seccomp(SECCOMP_SET_MODE_FILTER, 0, &program)
        mov $317, %eax
        mov $1, %edi
        xor %esi, %esi
        lea .Lprogram(%rip), %rdx
        syscall
        test %rax, %rax
        jnz .Lfailed
        movabs $SMMSIM_CHILD_STUB_PAGE, %rax
        jmp *%rax
.Lfailed:
        mov $231, %eax
        mov $SMMSIM_CHILD_LOADER_FAILED, %edi
        syscall
        hlt

        .data
        .balign 8
// struct sock_fprog: one instruction.
.Lprogram:
        .short 1
        .zero 6
        .quad .Lfilter
// BPF_RET | BPF_K, SECCOMP_RET_TRACE: every system call stops for the tracer.
.Lfilter:
        .short 0x06
        .byte 0, 0
        .long 0x7FF00000

        .section .note.GNU-stack,"",@progbits

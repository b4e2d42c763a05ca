// The loader program's bytes inside smmsim, so the engine needs no file beside it: it is
// executed from a memory file.
        .section .rodata
        .balign 16
        .globl SmmSimChildLoader
        .hidden SmmSimChildLoader
SmmSimChildLoader:
        .incbin SMMSIM_CHILD_LOADER_PATH
        .globl SmmSimChildLoaderEnd
        .hidden SmmSimChildLoaderEnd
SmmSimChildLoaderEnd:
        .section .note.GNU-stack,"",@progbits

// Directives shared by the assembly sources so one file assembles to COFF (image) and ELF (host).
#pragma once

// clang-format off

#if defined(__ELF__)
#define ASM_FUNCTION(Name) \
  .globl Name;             \
  .type Name, @function;   \
  Name:
#define ASM_FUNCTION_END(Name) .size Name, . - Name
#define ASM_READONLY_SECTION .section .rodata
#define ASM_FILE_END .section .note.GNU-stack, "", @progbits
#else
#define ASM_FUNCTION(Name) \
  .globl Name;             \
  .def Name;               \
  .scl 2;                  \
  .type 32;                \
  .endef;                  \
  Name:
#define ASM_FUNCTION_END(Name)
#define ASM_READONLY_SECTION .section .rdata, "dr"
#define ASM_FILE_END
#endif
// clang-format on

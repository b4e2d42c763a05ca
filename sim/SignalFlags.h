// The flags a signal handler of the simulator starts with.
#pragma once

namespace smmsim {

// The kernel hands a signal handler the interrupted code's alignment-check flag. Image code may
// have set it, and the handler's own unaligned accesses (the C library's, say) would then end
// the process with SIGBUS before its report is out. The red zone is stepped over first.
inline void ClearAlignmentCheckFlag() {
  __asm__ __volatile__(
      "sub $128, %%rsp\n\t"
      "pushfq\n\t"
      "andq $~0x40000, (%%rsp)\n\t"
      "popfq\n\t"
      "add $128, %%rsp"
      :
      :
      : "memory", "cc");
}

}  // namespace smmsim

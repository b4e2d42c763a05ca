// The flags and the FS base a signal handler of the simulator starts with.
#pragma once

#include <signal.h>

#include <cstdint>

#include "sim/model/ServiceStack.h"

// The FS base of the thread in an image call (SmmSimHostFsBase) and that thread's id; the base
// is 0 when no image call is in progress (sim/inprocess/Isolation.cpp). SmmSimTrapSignal and
// SmmSimWatchdogSignal (sim/inprocess/ReturnThunk.S) put that base back and go on to the
// handler in their target.
extern "C" uint64_t SmmSimHostFsThread;
extern "C" void (*SmmSimTrapSignalTarget)(int, siginfo_t*, void*);
extern "C" void (*SmmSimWatchdogSignalTarget)(int, siginfo_t*, void*);
extern "C" void SmmSimTrapSignal(int, siginfo_t*, void*);
extern "C" void SmmSimWatchdogSignal(int, siginfo_t*, void*);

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

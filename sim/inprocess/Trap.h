// The in-process instruction trap. In a user process port instructions and privileged
// processor instructions fault; the signal handler decodes the instruction at the faulting
// address (sim/model/IoTrap.h), carries it out (port instructions by the rules of the call in
// progress, processor instructions against the attached processor), records what it did and
// resumes after it. Any other fault, and any instruction the simulated processor refuses, is
// reported and ends the process with FaultExitStatus.
#pragma once

#include "sim/model/Processor.h"

namespace smmsim {

// Installs the handler for SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGTRAP, SIGABRT and SIGSYS on an
// alternate signal stack of the calling thread. Idempotent; installs again when another
// handler (a sanitizer's) has taken the signal since.
void InstallIoTrap();

// The processor the trap's signal handler emulates privileged instructions against (the
// firmware's, or a test's own); null detaches it, and such an instruction is then a fault.
void SetTrapProcessor(Processor* Cpu);
Processor* TrapProcessorNow();

}  // namespace smmsim

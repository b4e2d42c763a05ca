// A simulated processor of a test's own, attached to the in-process trap while it lives, for
// tests that run privileged instructions with no simulated firmware (which owns one).
#pragma once

#include "sim/inprocess/Trap.h"
#include "sim/model/IoTrap.h"
#include "sim/model/Processor.h"

namespace smmsim::test {

class AttachedProcessor {
 public:
  AttachedProcessor() : Before_(TrapProcessorNow()) {
    InstallIoTrap();
    SetTrapProcessor(&Cpu_);
  }
  // Gives the trap back the processor it had.
  ~AttachedProcessor() { SetTrapProcessor(Before_); }
  AttachedProcessor(const AttachedProcessor&) = delete;
  AttachedProcessor& operator=(const AttachedProcessor&) = delete;

  Processor* operator->() { return &Cpu_; }
  Processor& operator*() { return Cpu_; }

 private:
  Processor* Before_;
  Processor Cpu_;
};

}  // namespace smmsim::test

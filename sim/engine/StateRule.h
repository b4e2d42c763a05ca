// The state rule as both engines hold a routine to it: the values a call starts with and the
// violation a register that does not come back as given makes. Also the page-fault error-code
// bits both engines classify faults by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/rules/Violation.h"

namespace smmsim {

inline constexpr uint32_t DefaultMxcsr = 0x1F80;
inline constexpr uint32_t MxcsrStatusFlags = 0x3F;  // the callee's to change
inline constexpr uint16_t DefaultFpuControl = 0x37F;
// TF, DF, NT, AC and ID come back as they were given (zero); the status flags are the
// callee's; IF is compared with the processor's state.
inline constexpr uint64_t PreservedFlags = 0x100 | 0x400 | 0x4000 | 0x40000 | 0x200000;
inline constexpr uint64_t Cr4FsGsBase = uint64_t{1} << 16;

inline constexpr uint64_t PageFaultPresent = 1;
inline constexpr uint64_t PageFaultWrite = 2;
inline constexpr uint64_t PageFaultFetch = 0x10;

// The value a callee-saved register holds when a routine starts, distinct for each Index (0 to 7
// RBX, RBP, RDI, RSI, R12 to R15, then the halves of XMM6 to XMM15), so a register left changed
// names itself.
inline uint64_t EntryRegisterValue(size_t Index) {
  return 0x5EED000000000000ULL | (Index + 1) << 8;
}

// The state rule's violation: Register (+ Index, for XMM and MSR rows) went from Before to After.
inline Violation Changed(CheckedRegister Register, uint64_t Before, uint64_t After, uint64_t Rip,
                         size_t Index = 0) {
  Violation Found;
  Found.Rule = IsolationRule::State;
  Found.Kind = ViolationKind::RegisterChanged;
  Found.Register = static_cast<uint32_t>(Register) + static_cast<uint32_t>(Index);
  Found.Rip = Rip;
  Found.Before = Before;
  Found.After = After;
  return Found;
}

}  // namespace smmsim

// Calling image code directly in this process, and the rules it runs under there.
//
// Every such call goes through the return thunk (sim/inprocess/ReturnThunk.S): the image runs
// on a stack of its own, and at its return the host's flags, MXCSR and registers come back
// from a frame the image cannot reach, whatever it left behind. What it left is compared
// with what it was given (RFLAGS, RSP, the callee-saved registers of the Microsoft x64
// convention, MXCSR) and every difference is a violation.
//
// While an SMI handler of the image runs (an isolated call) more rules hold: only the image's
// code runs, memory outside the image, SMRAM, its stack and the buffers its dispatcher passed
// is out of reach (the firmware's boot-time memory is protected for the duration), only the
// ports of the allowed table may be written, the simulated processor state must come back
// unchanged and the stack must stay below a limit. A violation is recorded with the
// instruction's address and what it touched; one that cannot be let through stops the call.
// In every call into the image, isolated or not, a system call stops the call: no system call
// made from image code reaches the kernel (see TrapSystemCallsInArena below).
//
// The signal handlers of sim/inprocess/Trap.cpp ask this file about faults and port accesses, so
// the parts they call are async-signal-safe and keep their state in static storage.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/model/Processor.h"
#include "sim/model/ServiceStack.h"
#include "sim/rules/Violation.h"

namespace smmsim {

// --- The memory map the rules are checked against.

// The one address range of the process that image code may be loaded into
// (sim/model/ImageSpace.h). The first call installs a seccomp filter that turns every system
// call made from an instruction in it into SIGSYS instead of a call into the kernel: the
// filter lives in the kernel, where nothing the image does can undo it, while the alternative
// (syscall user dispatch) switches on a selector byte in memory the image could write. The
// simulator's own system calls come from its own code and pass untouched. Later calls change
// nothing.
void TrapSystemCallsInArena(const uint8_t* Base, size_t Size);

// Where the image lies; the whole mapping is its own.
void SetIsolationImage(const void* Base, size_t Size);
// The SMRAM ranges; at most SmramRangeLimit are kept.
inline constexpr size_t SmramRangeLimit = 8;
void SetIsolationSmram(const std::vector<std::pair<const void*, size_t>>& Ranges);
// Memory that stays readable to the simulator but is out of reach while an isolated call
// runs: protected with PROT_NONE for its duration, then given back Protection.
void GuardDuringIsolation(const void* Start, size_t Size, int Protection);
void ForgetGuardedMemory(const void* Start);
// Firmware service entry points outside SMRAM: a call into [Start, Start + Count * Stride)
// is a call out, named by Names[index].
void SetFirmwareEntryPoints(const void* Start, size_t Stride, const char* const* Names,
                            size_t Count);

// True when [Address, Address + Size) lies in the image, an SMRAM range or the image stack.
// A firmware service checking what the image handed it gives its own frame address: the
// stack below the caller's is the service's, never the image's to pass.
bool ImageMayPass(const void* Address, size_t Size, const void* ServiceFrame = nullptr);

// True while the simulator is inside a call into the image that the thunk made.
bool InImageCall();
// The stack the thunk's calls run on (its usable part), so reports can name addresses in it;
// empty before the first call.
std::pair<const void*, size_t> ImageStackRange();

// --- Calling the image.

// Calls Routine (Microsoft x64) with up to four arguments through the thunk.
ImageCallOutcome CallImage(const void* Routine, std::array<uint64_t, 4> Arguments,
                           const ImageCallOptions& Options);

// How long one call may run before the watchdog stops it; zero switches it off.
void SetImageCallTimeout(std::chrono::milliseconds Limit);

// A violation the simulated firmware found in a call the image made (a bad pointer).
void RecordViolation(const Violation& Found);

// For the trap's signal handler. A port access: records a violation when the running call is
// isolated and the table does not allow it.
void CheckPortAccess(uint16_t Port, uint8_t Width, bool IsRead, uint64_t Rip);
// A system call the image made at InstructionRip (Instruction names the instruction, Number is
// RAX): records it and points Rip and Rflags at the thunk's abort path; false when no call into
// the image runs (the trap then reports a fault).
bool StopCallAtSystemCall(uint64_t InstructionRip, uint64_t Number, const char* Instruction,
                          uint64_t& Rip, uint64_t& Rflags);
// A single-step trap: execution goes on, and a trap at the thunk's return point means the
// routine returned with TF set; false when no call into the image runs.
bool ContinueAfterSingleStep(void* Context);
// An access fault in an isolated call: records what it broke and redirects Context to stop
// the call; false when it is not one (the trap then reports it as a fault).
bool StopCallOnFault(const void* Info, void* Context);
// The watchdog's signal.
void OnWatchdogSignal(void* Context);

// The frame the thunk works on; offsets pinned for sim/inprocess/ReturnThunk.S.
struct alignas(16) ImageCallFrame {
  uint64_t Target;
  uint64_t Arguments[4];
  uint64_t StackTop;
  uint64_t HostRsp;
  uint64_t HostRegisters[6];
  uint64_t HostRflags;
  uint32_t HostMxcsr;
  uint32_t ExitMxcsr;
  uint64_t EntryRegisters[8];  // RBX, RBP, RDI, RSI, R12 to R15
  uint64_t ExitRegisters[8];
  uint64_t EntryXmm[10][2];  // XMM6 to XMM15
  uint64_t ExitXmm[10][2];
  uint64_t ExitRsp;
  uint64_t ExitRflags;
  uint64_t Result;
  uint64_t Aborted;
  uint32_t EntryMxcsr;
  uint16_t EntryFpuControl;  // the x87 control word
  uint16_t ExitFpuControl;
  uint64_t HostFpuControl;
  uint64_t ScratchStack[63];
};
static_assert(offsetof(ImageCallFrame, StackTop) == 40);
static_assert(offsetof(ImageCallFrame, HostRflags) == 104);
static_assert(offsetof(ImageCallFrame, EntryRegisters) == 120);
static_assert(offsetof(ImageCallFrame, ExitRegisters) == 184);
static_assert(offsetof(ImageCallFrame, EntryXmm) == 248);
static_assert(offsetof(ImageCallFrame, ExitXmm) == 408);
static_assert(offsetof(ImageCallFrame, ExitRsp) == 568);
static_assert(offsetof(ImageCallFrame, Aborted) == 592);
static_assert(offsetof(ImageCallFrame, EntryMxcsr) == 600);
static_assert(offsetof(ImageCallFrame, EntryFpuControl) == 604);
static_assert(offsetof(ImageCallFrame, ExitFpuControl) == 606);
static_assert(offsetof(ImageCallFrame, HostFpuControl) == 608);
static_assert(sizeof(ImageCallFrame) == 1120);

}  // namespace smmsim

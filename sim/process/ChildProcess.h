// The supervised child: a process that holds nothing but the pages its tracer maps into it.
// It is set up in a fixed order that fails closed: fork; in the child the parent-death signal
// (SIGKILL) and a check of the parent, PTRACE_TRACEME and the execution of a tiny loader with
// no library (sim/process/ChildLoader.S), which maps the stub page, installs a filter that
// stops every system call for the tracer and halts at a breakpoint. The tracer then unmaps
// the loader's own pages through system calls it injects at the stub page's `syscall`, maps
// what the engine shares, installs the page-fault handler of the stub page and closes every
// descriptor. Any stop the set-up does not expect kills the child.
//
// Every stop of a running call is classified here into one StopKind; the engine says what
// each means and how the child goes on.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/process/ChildLayout.h"

namespace smmsim::process {

inline constexpr size_t ChildPageSize = 4096;
inline constexpr uint64_t StubPage = SMMSIM_CHILD_STUB_PAGE;
inline constexpr uint64_t BootStubPage = StubPage + ChildPageSize;
// The stack the kernel delivers the page-fault signal on: two halves, each a memory file of
// its own that the parent keeps empty while image code runs (a touch there is a fault, the
// kernel's too). One half at a time is given its size for one delivery, the one the faulting
// address does not lie in.
inline constexpr uint64_t SignalStack = BootStubPage + ChildPageSize;
inline constexpr size_t SignalStackSize = size_t{64} * 1024;
inline constexpr size_t SignalStackHalf = SignalStackSize / 2;
// The stub pages, as the start of the memory file the engine shares with the child.
inline constexpr size_t ChildFixedSize = 2 * ChildPageSize;

// Offsets on the stub page: each is the instruction named, then a breakpoint where needed.
inline constexpr uint64_t ParkOffset = 0;      // int3: where the child waits between calls
inline constexpr uint64_t InjectOffset = 16;   // syscall; int3
inline constexpr uint64_t ReturnOffset = 32;   // pushfq; int3
inline constexpr uint64_t FaultOffset = 48;    // int3: the page-fault signal's handler
inline constexpr uint64_t ServiceOffset = 64;  // int3 each, ServiceStubStride apart
inline constexpr size_t ServiceStubStride = 16;
inline constexpr size_t ServiceStubCount = (ChildPageSize - ServiceOffset) / ServiceStubStride;
inline constexpr size_t BootStubCount = ChildPageSize / ServiceStubStride;

// Fills the stub pages (the first 2 pages of Memory).
void WriteStubPages(uint8_t* Memory);

enum class StopKind : uint8_t {
  Breakpoint,         // int3 ran: Rip is past it
  SingleStep,         // the trap flag's trap
  SystemCall,         // stopped before the kernel ran it: Number, Instruction
  GeneralProtection,  // #GP: a port or privileged instruction at CPL 3, or worse
  InvalidOpcode,      // #UD
  PageFault,          // through the stub page's handler: Address, ErrorCode, Registers
  AlignmentCheck,     // #AC
  Interrupted,        // SIGSTOP: the watchdog's
  OtherSignal,        // Signal, Code
  Ended,              // the child is gone
};

struct ChildStop {
  StopKind Kind = StopKind::Ended;
  int Signal = 0;
  int Code = 0;
  uint64_t Address = 0;
  uint64_t ErrorCode = 0;
  uint64_t Number = 0;           // a system call's
  uint64_t Instruction = 0;      // a system call's own address, 0 when unknown
  const char* Mnemonic = "";     // "syscall", "int 0x80", "sysenter"
  user_regs_struct Registers{};  // of the code that stopped (for a page fault: that faulted)
  // A page fault in the quiet range: the signal was not delivered, so there is no error code;
  // resumed without a signal, the instruction runs again.
  bool Quiet = false;
};

class ChildProcess {
 public:
  // A child ready for Map and Seal, or null with Error saying why. MemoryFd is the shared
  // memory file whose first ChildFixedSize bytes are the fixed pages.
  static std::unique_ptr<ChildProcess> Start(int MemoryFd, std::string& Error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return Pid_; }
  // Maps [Address, Address + Size) of the child to the memory file at Offset.
  bool Map(uint64_t Address, size_t Size, int Protection, uint64_t Offset, std::string& Error);
  // The same from another of the child's descriptors (before Seal).
  bool Map(uint64_t Address, size_t Size, int Protection, int File, uint64_t Offset,
           std::string& Error);
  bool Protect(uint64_t Address, size_t Size, int Protection);
  // Page faults at an address in [Start, Start + Size) stop as they happen, undelivered
  // (ChildStop::Quiet): the tracer opens the page and runs the instruction again.
  void QuietFaults(uint64_t Start, size_t Size) {
    QuietStart_ = Start;
    QuietSize_ = Size;
  }
  // The page-fault handler, its stack closed; then every descriptor of the child is closed.
  bool Seal(std::string& Error);

  // Copies through the kernel, honouring the child's protections: what the child could not
  // read is not read. Return the bytes done.
  size_t Read(uint64_t Address, void* Into, size_t Size) const;
  size_t Write(uint64_t Address, const void* From, size_t Size) const;

  bool GetRegisters(user_regs_struct& Registers) const;
  bool SetRegisters(const user_regs_struct& Registers) const;
  bool GetFpu(user_fpregs_struct& Fpu) const;
  bool SetFpu(const user_fpregs_struct& Fpu) const;

  // Goes on (delivering Signal, 0 for none), one instruction only when Step; then waits for
  // the next stop and classifies it.
  ChildStop Resume(int Signal = 0, bool Step = false);
  // Leaves whatever stop the child is in for a plain breakpoint stop at the park
  // instruction, a system call in progress skipped; false when the child is gone.
  bool Park();
  void Kill();
  bool Alive() const { return Pid_ > 0; }

 private:
  ChildProcess() = default;
  ChildStop WaitStop();
  ChildStop Classify(int Status);
  bool Inject(uint64_t Number, std::initializer_list<uint64_t> Arguments, int64_t& Result);
  bool UnmapLoader(std::string& Error);
  bool ProbeSkip(std::string& Error);
  ChildStop TakePageFault(ChildStop Stop);
  ChildStop ContinueToStop();
  int StopAfter(int Request, int Signal);
  bool SizeHalf(size_t Half, bool Open) const;
  bool ArmHalf(size_t Half, uint64_t Scratch);

  pid_t Pid_ = -1;
  bool InSystemCall_ = false;    // stopped at a system call's entry
  int HalfFiles_[2] = {-1, -1};  // the signal stack's halves, lower and upper
  size_t ArmedHalf_ = 1;         // the half the next fault is delivered on
  uint64_t QuietStart_ = 0;
  size_t QuietSize_ = 0;
};

}  // namespace smmsim::process

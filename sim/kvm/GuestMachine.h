// The guest machine: a VM with one vCPU in 64-bit long mode at CPL 0 or 3, its memory
// (regions mapped at their host addresses, its own pages at fixed upper-half ones), and the
// exit loop that runs one call of a routine until it returns, faults, or the watchdog stops
// it. No access is ever let through: a fault the machine does not resolve itself (a port or
// privileged instruction at CPL 3, a misaligned access SMM would not check) ends the call. What the
// guest does that the host must answer (ports, MSRs, firmware services, exceptions) goes to a
// GuestExits the caller supplies.
#pragma once

#include <linux/kvm.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/kvm/GuestCode.h"
#include "sim/kvm/GuestMemory.h"
#include "sim/kvm/KvmVm.h"
#include "sim/model/Processor.h"

namespace smmsim::kvm {

// One `in`/`out`/`ins`/`outs` element (a string instruction gives one per element).
struct GuestPortAccess {
  uint16_t Port = 0;
  uint8_t Width = 0;  // bits
  bool IsRead = false;
  uint32_t Value = 0;  // written; for a read the host's answer
  uint64_t Rip = 0;
  bool SameInstruction = false;  // a later element of the string instruction before
};

// An exception the guest took, as its stub and the processor pushed it.
struct GuestException {
  unsigned Vector = 0;
  uint64_t ErrorCode = 0;
  uint64_t Rip = 0;
  uint64_t Rsp = 0;
  uint64_t Rflags = 0;
  uint64_t Cr2 = 0;
  kvm_regs Registers{};  // of the interrupted code
};

class GuestExits {
 public:
  virtual ~GuestExits() = default;
  // A port access of code other than the stubs (Rip: its instruction); returns the value an
  // `in` reads.
  virtual uint32_t OnPort(const GuestPortAccess& Access) = 0;
  // A service stub was called: Registers hold the arguments (RCX, RDX, R8, R9, the stack).
  // Returns RAX.
  virtual uint64_t OnService(bool BootTime, size_t Index, const kvm_regs& Registers) = 0;
  // RDMSR: the value, or nothing to raise #GP. WRMSR: false to raise #GP.
  virtual std::optional<uint64_t> OnReadMsr(uint32_t Index, uint64_t Rip) = 0;
  virtual bool OnWriteMsr(uint32_t Index, uint64_t Value, uint64_t Rip) = 0;
  // The call ends at Exception. An access of the bridge page by anything but a service stub
  // comes here as a page fault (no present bit) at its address.
  virtual void OnException(const GuestException& Exception) = 0;
  // An access of image code to a page of a stepped region (Rip: its instruction, Address: the
  // first byte it touches on that page, Write from the fault's error code; Size its bytes there
  // where the host carries the access out, 0 otherwise): the machine opens the page for that
  // one instruction and closes it again after it.
  virtual void OnSteppedAccess(uint64_t /*Rip*/, uint64_t /*Address*/, size_t /*Size*/,
                               bool /*Write*/) {}
  // The simulated processor the other privileged instructions are carried out against; with
  // none they raise #GP.
  virtual Processor* Cpu() { return nullptr; }
};

// The register values a call starts with and where it runs.
struct GuestCallSetup {
  uint64_t Routine = 0;
  std::array<uint64_t, 4> Arguments{};
  uint64_t StackTop = 0;  // 16-byte aligned; the return address and home area lie below it
  std::array<uint64_t, 8> CalleeSaved{};          // RBX, RBP, RDI, RSI, R12 to R15
  std::array<std::array<uint64_t, 2>, 10> Xmm{};  // XMM6 to XMM15
  uint32_t Mxcsr = 0x1F80;
  uint16_t FpuControl = 0x37F;
  uint64_t Cr0 = 0;
  uint64_t Cr4 = 0;
  uint8_t Phase = EveryPhase;
  std::vector<std::pair<uint64_t, size_t>> Hidden;  // absent even where a region lies
  std::chrono::milliseconds Timeout{0};             // zero: no watchdog
};

enum class GuestStop : uint8_t {
  Returned,   // fetched ReturnAddress (RIP, RSP and RFLAGS as the processor's frame holds them)
  Exception,  // the exits ended it at an exception
  TimedOut,   // the watchdog
  Halted,     // HLT with interrupts off: the processor would never go on
  TripleFault,
  Failed,  // KVM could not run the guest (Detail says why)
};

struct GuestCallResult {
  GuestStop Stop = GuestStop::Returned;
  kvm_regs Registers{};  // at the return (RIP ReturnAddress), or where the guest stopped
  kvm_sregs SystemRegisters{};
  kvm_fpu Fpu{};
  std::optional<GuestException> Exception;
  std::string Detail;
};

class GuestMachine {
 public:
  // Creates the VM, its page tables, descriptor tables, stub pages and exception stack.
  static std::unique_ptr<GuestMachine> Create(std::string& Error);
  ~GuestMachine();
  GuestMachine(const GuestMachine&) = delete;
  GuestMachine& operator=(const GuestMachine&) = delete;

  GuestMemory& Memory() { return Memory_; }
  // The address of service stub Index: on the SMM stub page (present in every phase), or on
  // the boot-time page (present during the entry only).
  static uint64_t ServiceStub(bool BootTime, size_t Index);
  // Whether calls run at CPL 3 (see User_).
  bool RunsAtCpl3() const { return User_; }
  // Runs later calls at CPL 3 or CPL 0 whatever the machine chose.
  void RunAtCpl3(bool Cpl3) { User_ = Cpl3; }
  // Whether the vCPU has UMIP, set at CPL 3 so `sidt`, `sgdt`, `sldt`, `str` and `smsw` fault.
  bool HasUmip() const { return Vm_->HasUmip(); }
  // The guest's own pages (descriptor tables, stubs, exception stack, bridge, return page).
  static bool IsSystemAddress(uint64_t Address) { return Address >= SystemBase; }
  static bool IsBootStubAddress(uint64_t Address) {
    return Address - BootStubAddress < BootStubCapacity * StubSize;
  }

  // Runs one call. Called again from inside an exit of a call (a service the routine called
  // calls into the guest), it runs the nested call from its own setup, on whatever stack that
  // names (below the caller's frame), in its own phase and under the caller's watchdog, and
  // leaves the caller's call as it found it, to go on when the exit returns.
  GuestCallResult Call(const GuestCallSetup& Setup, GuestExits& Exits);
  // Takes Ranges out of the running call's tables from now on, as its Hidden ranges are.
  void Hide(std::vector<std::pair<uint64_t, size_t>> Ranges);
  // Calls running now: 1 inside a call, 2 inside a call nested in it, ...
  size_t Depth() const { return Depth_; }

 private:
  GuestMachine() = default;
  bool Setup(std::string& Error);
  bool Calibrate(std::string& Error);
  // The instruction a port or MSR exit came from, given the RIP the kernel left.
  uint64_t ExitInstruction(uint64_t Rip, bool IsPort, bool IsRead, unsigned Size) const;
  void Prepare(const GuestCallSetup& Setup);
  GuestCallResult CallNested(const GuestCallSetup& Setup, GuestExits& Exits);
  // The exit loop of a call prepared to start at Routine.
  GuestCallResult Run(uint64_t Routine, GuestExits& Exits);
  // Handles one bridge exit; true when the call ended (Result filled).
  bool OnBridge(const kvm_regs& Registers, GuestExits& Exits, GuestCallResult& Result);
  void OnPortExit(GuestExits& Exits);
  void OnMsrExit(GuestExits& Exits, bool Write);
  // A service stub reached under the image's own trap flag: the call is made as its store
  // would have made it, and the routine goes on past it.
  bool OnTracedService(const kvm_regs& Registers, GuestExits& Exits, GuestCallResult& Result);
  // An access of the bridge page: a service call when it is a service stub's own store, else
  // the end of the call at a data access; true when the call ended.
  bool OnBridgeAccess(GuestExits& Exits, GuestCallResult& Result);
  // The end of the call at an exception the exits are told of.
  void StopAt(GuestException& Exception, const kvm_regs& Interrupted, GuestExits& Exits,
              GuestCallResult& Result);
  // Goes on at Registers from inside an exception stub: the frame it returns through is set to
  // Registers' RIP, RSP and RFLAGS, the rest loaded, and the stub's IRETQ goes on there.
  void ReturnFromException(const kvm_regs& Registers);
  // Pages whose table entries the host changed while the guest is inside an exception stub.
  void Changed(std::span<const uint64_t> Pages);
  // At CPL 3 a port or privileged instruction raises #GP: carries it out (ports through the
  // exits, the rest against the simulated processor, as the process engine's trap does) and
  // moves Registers past it; false when it is none of those.
  bool EmulatePrivileged(kvm_regs& Registers, GuestExits& Exits);
  bool EmulatePort(kvm_regs& Registers, const uint8_t* Bytes, size_t Count, GuestExits& Exits);
  bool GuestMaps(uint64_t Virtual, size_t Size) const;
  uint64_t FirstAbsentByte(uint64_t Virtual, size_t Size) const;
  // An instruction the hypervisor could not emulate (code at CPL 0 on a kernel that runs it
  // only by emulating it): one of the vector-state instructions of VectorInstruction.h is
  // carried out here against the vCPU's vector state, its operand reached through the
  // guest's own page tables. Resumed: the guest goes on past it; Ended: the call ended at the
  // fault the instruction raises; Refused: it is none of them (the caller's failure stands).
  enum class VectorOutcome : uint8_t { Resumed, Ended, Refused };
  VectorOutcome EmulateVector(GuestExits& Exits, GuestCallResult& Result);
  void Finish(GuestCallResult& Result, GuestStop Stop);
  // A page fault of image code on an absent page of a stepped region (not a fetch, not a page
  // the call hides): the access is told, the page opened and the instruction run again under
  // the trap flag; true when it was one.
  bool StepThrough(const GuestException& Exception, kvm_regs& Interrupted, GuestExits& Exits);
  // After the stepped instruction (or at a fault it raised): its accesses told, its pages
  // closed, the alignment check and the image's own trap flag as they were.
  void EndStep(kvm_regs& Interrupted);
  void CloseStep();
  bool Stepping() const { return AlignmentStep_ || Memory_.AnySteppedPageOpen(); }
  // An access the host carries out for the guest (a string port element, a vector operand):
  // true when every page of [Virtual, Virtual + Size) is mapped or stepped, each stepped page
  // told as an access of the instruction at Rip.
  bool ReachesStepped(uint64_t Virtual, size_t Size, bool Write, uint64_t Rip, GuestExits& Exits);
  bool IsStepped(uint64_t Virtual) const;
  // A string move (MOVS, STOS, LODS, repeated or not) whose fault is on a stepped page: carried
  // out here element by element as the processor would, each side on stepped pages told once
  // as the span it covered; an element the guest could not reach stops it there with the page
  // fault the guest would take (Faulted: Exception and Interrupted say where).
  enum class MoveOutcome : uint8_t { None, Done, Faulted };
  MoveOutcome MoveString(GuestException& Exception, kvm_regs& Interrupted, GuestExits& Exits);
  // A string port instruction whose memory faulted on a stepped page, carried out here as
  // EmulatePort does at CPL 3.
  MoveOutcome PortString(GuestException& Exception, kvm_regs& Interrupted, GuestExits& Exits);
  // A plain MOV (88, 89, 8A, 8B, C6, C7, MOVZX, MOVSX, MOVSXD) whose operand lies wholly in
  // stepped pages, faulted there: carried out here in the one exit and told with its operand's
  // size; true when it was one.
  bool MoveToOrFrom(const GuestException& Exception, kvm_regs& Interrupted, GuestExits& Exits);
  // Whether the guest's own access of Size bytes at Virtual goes through its tables at the
  // calls' CPL; when not, FaultAt and Present say the page fault it takes.
  bool GuestReaches(uint64_t Virtual, size_t Size, bool Write, uint64_t& FaultAt, bool& Present);
  // Where the watchdog stopped the vCPU inside the guest's own pages: the image instruction
  // they were handling instead.
  void NameInterrupted(kvm_regs& Registers) const;

  // Stops the vCPU from another thread: sets immediate_exit and kicks it out of KVM_RUN with
  // a signal, again every few milliseconds until the vCPU thread sees it.
  void ArmWatchdog(std::chrono::milliseconds Timeout);
  void DisarmWatchdog();
  void WatchdogLoop();

  std::unique_ptr<KvmVm> Vm_;
  GuestMemory Memory_;
  uint8_t* System_ = nullptr;  // the backing of the guest's own pages (see SystemPages)
  // A misaligned access of the image's at CPL 3 with AC set runs once with AC clear under the
  // trap flag (SMM at CPL 0 never checks alignment); the #DB after it sets AC again.
  bool AlignmentStep_ = false;
  uint64_t ImageTrap_ = 0;  // the image's own TF during that step (or a stepped access's)
  // What the running call hides (GuestCallSetup::Hidden): never opened as a stepped page.
  std::vector<std::pair<uint64_t, size_t>> Hidden_;
  GuestExits* Exits_ = nullptr;  // the running call's
  // The stepped instruction's accesses, told when it has run: a page opened for a read is
  // opened again for a write the instruction makes (a write of what it read, at the same
  // address, is one access).
  struct SteppedAccess {
    uint64_t Rip;
    uint64_t Address;
    bool Write;
  };
  std::vector<SteppedAccess> StepAccesses_;
  std::vector<uint64_t> Flush_;  // pages the stub's return invalidates
  size_t Depth_ = 0;
  uint64_t CodeSelector_ = 0;  // of the calls' CPL: the return's frame must name it
  // Where an emulated string port instruction's memory access failed: the page fault it takes.
  std::optional<std::pair<uint64_t, bool>> PortMemoryFault_;  // address, write
  // The REP string port instruction of the last port exit and its RCX then: the hypervisor
  // may carry one out over several exits, which are still one instruction.
  std::optional<std::pair<uint64_t, uint64_t>> RepeatedPortExit_;
  bool RipPastInstruction_ = false;
  uint8_t Phase_ = EveryPhase;  // the running call's
  // Calls run at CPL 3: on a kernel that runs CPL 0 guest code only by emulating it (a
  // software hypervisor without SSE in its emulator) the image runs natively at CPL 3 instead.
  bool User_ = false;
  uint64_t ProbeExitRip_ = 0;
  uint64_t LastImageRip_ = 0;  // of the last exit from image code (the routine at first)

  std::thread Watchdog_;
  std::mutex WatchdogLock_;
  std::condition_variable WatchdogWake_;
  bool WatchdogQuit_ = false;
  std::optional<std::chrono::steady_clock::time_point> Deadline_;
  std::atomic<bool> Expired_{false};
  pthread_t CpuThread_{};
};

// Whether this machine can run the guest: nothing when it can, otherwise the reason
// ("/dev/kvm: No such file or directory"). Checked once per process.
std::optional<std::string> KvmUnavailableReason();

}  // namespace smmsim::kvm

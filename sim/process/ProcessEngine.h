// The process engine: the images run in a supervised child (sim/process/ChildProcess.h)
// whose address space holds only the images, SMRAM, the images' stack, a page for the
// dispatcher's contexts, the phase's copies of the firmware tables, the stub pages, OS memory
// (closed: each access opens its page for one instruction) and the page-fault handler's
// stack, empty while image code runs. The images, SMRAM, OS memory and those pages are one
// shared memory file, mapped at the same addresses here and in the child, so the firmware
// model addresses them as it does any memory; the parent reads the child's view of anything
// else only through copy calls, which honour the child's protections.
//
// One loop runs a call: each stop of the child is classified into one StopKind and handled
// by one routine that says how the child goes on. Page faults (pages closed for the phase by
// the child's own protections), port and privileged instructions (#GP at CPL 3: decoded and
// carried out against the simulated processor), service stubs (the model's callback runs
// here), the return stub (flags read by its own pushfq), system calls (each a violation, none
// reaches the kernel) and the watchdog (SIGSTOP from the parent's timer).
#pragma once

#include <sys/user.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/engine/Engine.h"
#include "sim/engine/PassedBuffers.h"
#include "sim/image/PeImage.h"
#include "sim/model/ImageMemory.h"
#include "sim/model/Processor.h"
#include "sim/model/SimFirmware.h"
#include "sim/model/StackLayout.h"
#include "sim/model/TableMirror.h"
#include "sim/process/ChildProcess.h"

namespace smmsim::process {

class ProcessEngine final : public ImageEngine, private ImageMemoryAccess {
 public:
  explicit ProcessEngine(std::string Description = "process");
  ~ProcessEngine() override;
  ProcessEngine(const ProcessEngine&) = delete;
  ProcessEngine& operator=(const ProcessEngine&) = delete;

  std::string Description() const override { return Description_; }
  using ImageEngine::Prepare;
  void Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
               std::chrono::milliseconds Timeout) override;
  ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                        const ImageCallOptions& Options) override;
  void NameAddresses(const AddressNamer& Name) override { Name_ = Name; }

  static constexpr size_t StackSize = size_t{64} * 1024;
  // The child, for tests that look at what it holds.
  const ChildProcess* Child() const { return Child_.get(); }

 private:
  // How a handler says the child goes on.
  struct Next {
    bool Finished = false;
    int Signal = 0;
    bool Step = false;
  };
  // A range of the child: the memory file at Offset, with its protection.
  struct Shared {
    uint64_t Address;
    size_t Size;
    int Protection;
    uint64_t Offset;
    bool BootTime;
  };

  bool Build(std::string& Error);
  bool ShareInPlace(uint64_t Start, size_t Size, std::string& Error, bool BootTime = false);
  uint8_t* MapOwn(size_t Size, uint64_t& Offset, std::string& Error);
  bool StartChild(std::string& Error);
  bool EnterPhase(bool Isolated, size_t StackLimit);
  // The child's registers where a service called back into the image.
  struct Resumption {
    user_regs_struct Registers{};
    user_fpregs_struct Fpu{};
  };
  Resumption BeginNested();
  void EndNested(const Resumption& Caller);
  uint64_t LowestTouched(uint64_t Top) const;
  void PaintStack(uint64_t Top);
  void PassBuffers(const ImageCallOptions& Options, std::array<uint64_t, 4>& Arguments);
  void CopyBack();
  uint64_t StubAddress(bool BootTime, size_t Index) const;
  // Whether Address lies in one of the images, and in pages of one the image may not write.
  bool InImage(const void* Address) const;
  bool ImageReadOnly(const void* Address) const;
  void CloseTakenPages();
  // All of the copies, or only what changed in the objects (after a service).
  void RefreshMirror(bool Changed = false);

  Next Dispatch(const ChildStop& Stop);
  Next OnBreakpoint(const ChildStop& Stop);
  Next OnService(bool BootTime, size_t Index, const ChildStop& Stop);
  Next OnReturn(const ChildStop& Stop);
  Next OnSystemCall(const ChildStop& Stop);
  Next OnTrappedInstruction(const ChildStop& Stop);
  Next OnPort(const ChildStop& Stop, const struct DecodedInstruction& Instruction,
              user_regs_struct Registers);
  void CheckPort(uint16_t Port, uint8_t Bits, bool IsRead, uint64_t Rip);
  Next OnPageFault(const ChildStop& Stop);
  // OS memory: its pages stay closed; an access opens the one page it touched for one step.
  bool InOs(uint64_t Address, size_t Size = 1) const {
    return Holds(OsBase_, OsSize_, Address, Size);
  }
  Next OnOsFault(const ChildStop& Stop);
  bool OnOsStringMove(const ChildStop& Stop, Next& How);
  bool OnOsMove(const ChildStop& Stop);
  void NoteOsAccess(const OsAccess& Access);
  void FinishOsStep();
  Next OnAlignmentCheck(const ChildStop& Stop);
  [[noreturn]] void Fault(const std::string& What, uint64_t Rip, std::optional<uint64_t> Accessed);

  // ImageMemoryAccess: what the model asks while a call runs.
  bool InCall() const override { return InCall_; }
  bool NestsCalls() const override { return true; }
  bool MayPass(const void* Address, size_t Size) const override;
  std::pair<const void*, size_t> Stack() const override {
    return {std::bit_cast<const void*>(StackBase_), StackSize};
  }
  bool Read(const void* Address, void* Into, size_t Size) const override;
  bool Write(void* Address, const void* From, size_t Size) const override;
  void ArmWatchdog();
  void DisarmWatchdog();

  std::string Description_;
  SimFirmware* Firmware_ = nullptr;
  std::vector<const LoadedImage*> Images_;  // every image in SMRAM, in the order of their entries
  std::chrono::milliseconds Timeout_{0};
  AddressNamer Name_;

  int MemoryFd_ = -1;
  size_t MemorySize_ = 0;
  std::vector<std::pair<void*, size_t>> OwnMappings_;  // the parent's own mappings to undo
  std::vector<Shared> Regions_;
  // OS memory (SimFirmware::Os()), at its own address; mapped closed in the child.
  std::vector<Shared> OsRegions_;
  uint64_t OsBase_ = 0;
  size_t OsSize_ = 0;
  // The instruction an OS access opened pages for: what it touched, and the pages open.
  struct OsStep {
    uint64_t Rip;
    std::vector<OsAccess> Accesses;
    std::vector<std::pair<uint64_t, int>> Open;  // page, protection
  };
  std::optional<OsStep> OsStepping_;
  // How many of the firmware's closed SMRAM ranges the child has closed.
  size_t ClosedApplied_ = 0;
  uint8_t* Stubs_ = nullptr;  // the parent's view of the stub pages
  uint64_t StackBase_ = 0;
  uint8_t* DispatcherPage_ = nullptr;
  TableMirror Mirror_;
  std::vector<std::pair<uint64_t, size_t>> Smram_;
  std::unique_ptr<ChildProcess> Child_;
  std::deque<std::string> ServiceNames_;  // What of call-out violations

  // The phase the child's protections are set for.
  bool PhaseIsolated_ = false;
  uint64_t ClosedBelow_ = 0;  // the stack floor the child's protections close below

  // What one call holds while it runs. A call made from inside a service (a nested one) saves
  // its caller's in Callers_ and gives it back when it returns.
  struct CallFrame {
    PassedBufferCopies Passed;
    size_t PassedAt = 0;  // where on the dispatcher page its copies start
    const void* Routine = nullptr;
    ImageCallOptions Options;
    uint64_t Top = 0;  // its stack's top: the stack's own, or below its caller's frame
    StackWindow Window;
    uint64_t Deepest = 0;  // the lowest stack byte it touched before its nested calls
    std::vector<Violation> Found;
    ImageCallOutcome Outcome;
    ProcessorRegisters CpuBefore;
    std::vector<std::pair<uint32_t, uint64_t>> MsrsBefore;
    uint64_t CallerStack = 0;
    bool StepForAlignment = false;
  };
  CallFrame Frame_;
  std::vector<CallFrame> Callers_;
  bool InCall_ = false;
  bool EndChild_ = false;  // the call leaves the child in a state no park undoes
  std::atomic<bool> Expired_{false};
  struct Watchdog;
  std::unique_ptr<Watchdog> Watchdog_;
};

}  // namespace smmsim::process

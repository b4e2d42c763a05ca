// The kvm engine: the image runs at CPL 0 or 3 in a KVM guest whose page tables map only what
// the phase allows. During the entry the boot-time tables are present; during an SMI handler
// only SMRAM (the image, the SMRAM ranges, the SMM core's data, the handler's stack down to its
// limit), the service stubs and what the dispatcher passed, so every other access is a page
// fault with its address, reported, and the end of the routine. OS memory lies in place in
// every phase, readable and writable, never executable, its pages absent but for the one
// instruction that touches them, so each access reaches the firmware (SimFirmware::NoteOsAccess).
// Firmware services are reached through stubs that hand the call to the host, which runs the
// simulated firmware's own callbacks on the guest's arguments (the same memory at the same
// addresses); ports and MSRs exit to the host; the processor state is compared at the return
// (the fetch of ReturnAddress) from the processor's frame and the vCPU's registers.
#pragma once

#include <linux/kvm.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/engine/Engine.h"
#include "sim/engine/PassedBuffers.h"
#include "sim/image/PeImage.h"
#include "sim/kvm/GuestMachine.h"
#include "sim/model/ImageMemory.h"
#include "sim/model/Processor.h"
#include "sim/model/SimFirmware.h"
#include "sim/model/StackLayout.h"
#include "sim/model/TableMirror.h"

namespace smmsim::kvm {

// What ended a call that neither returned nor broke a rule the report lists: an exception
// outside every rule, a halt, a triple fault, or a guest KVM could not run.
struct GuestFault {
  std::string What;  // "#UD (invalid opcode)", "triple fault", ...
  uint64_t Rip = 0;
  std::optional<uint64_t> ErrorCode;
  std::optional<uint64_t> Address;  // the page fault's
};

// The CPL the image runs at, and (at CPL 3) why, for the report's first line.
struct CplChoice {
  bool Cpl3 = false;
  std::string Reason;
};

class KvmEngine final : public ImageEngine, private GuestExits, private ImageMemoryAccess {
 public:
  // Null, with Error saying why, when this machine cannot run the guest.
  static std::unique_ptr<KvmEngine> Create(std::string& Error);
  ~KvmEngine() override;

  using ImageEngine::Prepare;
  void Prepare(std::span<const LoadedImage* const> Images, SimFirmware& Firmware,
               std::chrono::milliseconds Timeout) override;
  ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                        const ImageCallOptions& Options) override;
  void NameAddresses(const AddressNamer& Name) override { Name_ = Name; }

  // Whether the image runs at CPL 3 (see GuestMachine::RunsAtCpl3) rather than CPL 0.
  bool RunsAtCpl3() const { return Machine_->RunsAtCpl3(); }
  // Runs the image at the CPL chosen instead of the machine's default (CPL 3 where the SSE
  // probe fails at CPL 0).
  void RunAt(const CplChoice& Choice);
  // "kvm (the image at CPL 0 in a KVM guest)".
  std::string Description() const override;

  static constexpr size_t StackSize = size_t{64} * 1024;
  // Calls nested in a call, at most (each copies its dispatcher buffers to a page of its own).
  static constexpr size_t NestingLimit = 16;
  // Whether a service may call into the image while the image's call into it runs.
  bool NestsCalls() const override { return true; }

 private:
  KvmEngine() = default;
  static size_t OwnSize() { return GuestPageSize + StackSize + NestingLimit * GuestPageSize; }
  // Runs one call whose frame lies below Top.
  ImageCallOutcome CallFrom(uint64_t Top, const void* Routine, std::array<uint64_t, 4> Arguments,
                            const ImageCallOptions& Options);
  bool BuildMemory(std::string& Error);
  // Prints the report on standard error and ends the run with FaultExitStatus, as the
  // process engine's trap does.
  [[noreturn]] void ReportFault(const GuestFault& Fault) const;
  std::string Describe(uint64_t Address) const;

  // GuestExits
  uint32_t OnPort(const GuestPortAccess& Access) override;
  uint64_t OnService(bool BootTime, size_t Index, const kvm_regs& Registers) override;
  std::optional<uint64_t> OnReadMsr(uint32_t Index, uint64_t Rip) override;
  bool OnWriteMsr(uint32_t Index, uint64_t Value, uint64_t Rip) override;
  Processor* Cpu() override { return &Firmware_->Cpu(); }
  void OnException(const GuestException& Exception) override;
  // An access of image code to OS memory, told to the firmware; a rule it breaks is the call's.
  void OnSteppedAccess(uint64_t Rip, uint64_t Address, size_t Size, bool Write) override;
  void OnPageFault(const GuestException& Exception);
  // The call's stack as the shared layout places it (sim/StackLayout.h).
  smmsim::StackWindow StackWindow() const;
  const char* SystemCallAt(const GuestException& Exception, uint64_t& Instruction) const;

  // Copies what the dispatcher passed into SMRAM the guest sees and points the arguments at
  // the copies; CopyBack returns what the handler left there.
  void PassBuffers(const ImageCallOptions& Options, std::array<uint64_t, 4>& Arguments);
  void CopyBack();
  void EnsureUntrustedRegion(std::pair<const void*, size_t> Untrusted);
  void CompareState(const GuestCallResult& Result, std::vector<Violation>& Found) const;
  bool ReplacedTables(const kvm_sregs& System) const;
  GuestFault TablesFault() const;
  // ImageMemoryAccess: what the model asks while a call runs.
  bool InCall() const override { return InCall_; }
  bool MayPass(const void* Address, size_t Size) const override;
  std::pair<const void*, size_t> Stack() const override {
    return {std::bit_cast<const void*>(StackBase_), StackSize};
  }
  bool Read(const void* Address, void* Into, size_t Size) const override;
  bool Write(void* Address, const void* From, size_t Size) const override;
  bool InCall_ = false;

  std::unique_ptr<GuestMachine> Machine_;
  // The firmware's tables as the guest sees them (sim/model/TableMirror.h), on pages of
  // MirrorCopies_, refreshed before each call and after each service.
  TableMirror Mirror_;
  uint8_t* MirrorCopies_ = nullptr;
  size_t MirrorPages_ = 0;
  void RefreshMirror();
  SimFirmware* Firmware_ = nullptr;
  // Every image in SMRAM, in the order their entries run.
  std::vector<const LoadedImage*> Images_;
  // Whether [Address, Address + Size) touches an SMRAM page the firmware took back.
  bool InClosedSmram(uint64_t Address, size_t Size) const;
  // The image holding Address, or null.
  const LoadedImage* ImageAt(uint64_t Address) const;
  std::chrono::milliseconds Timeout_{0};
  AddressNamer Name_;
  std::string Cpl3Reason_ = "this kernel runs CPL 0 guest code only by emulating it";
  uint8_t* Own_ = nullptr;  // guard page, stack, dispatcher page
  uint64_t StackBase_ = 0;
  uint8_t* DispatcherPage_ = nullptr;
  std::vector<std::pair<const void*, size_t>> Smram_;
  std::vector<std::pair<uint64_t, size_t>> UntrustedRegions_;
  std::deque<std::string> ServiceNames_;  // What of call-out violations

  // The call that runs.
  PassedBufferCopies Passed_;
  const void* Routine_ = nullptr;
  ImageCallOptions Options_;
  std::vector<Violation> Found_;
  ProcessorRegisters CpuBefore_;
  uint64_t CallerStack_ = 0;  // the image's RSP at a service call, past its return address
  uint64_t Top_ = 0;          // the call's frame lies below it (the stack's top, unless nested)
  // The lowest stack address the call touched before the calls nested in it (Top_: none).
  uint64_t Lowest_ = 0;
  // The lowest word below Top the paint no longer holds (Top when it holds them all).
  uint64_t LowestTouched(uint64_t Top) const;
  std::optional<GuestFault> Fault_;
};

}  // namespace smmsim::kvm

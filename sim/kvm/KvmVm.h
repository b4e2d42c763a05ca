// A KVM virtual machine with one vCPU, driven through the kernel's interface (linux/kvm.h):
// memory slots backed by host pages, the vCPU's registers, the MSR filter that sends every
// RDMSR and WRMSR to user space, and KVM_RUN itself.
#pragma once

#include <linux/kvm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace smmsim::kvm {

class KvmVm {
 public:
  // Opens /dev/kvm and creates the VM and its vCPU; on failure sets Error to one line saying
  // which step failed and why.
  static std::unique_ptr<KvmVm> Create(std::string& Error);
  ~KvmVm();
  KvmVm(const KvmVm&) = delete;
  KvmVm& operator=(const KvmVm&) = delete;

  // Guest-physical [GuestPhysical, +Size) is backed by the host pages at Host; both page-aligned.
  // Slot, when given, receives the slot's number. A read-only slot turns every write of the
  // guest into an MMIO exit.
  bool MapSlot(uint64_t GuestPhysical, void* Host, size_t Size, std::string& Error,
               uint32_t* Slot = nullptr, bool ReadOnly = false);
  // Takes slot Slot out of the guest's physical memory, or puts it back as MapSlot made it.
  void SetSlotPresent(uint32_t Slot, uint64_t GuestPhysical, void* Host, size_t Size, bool ReadOnly,
                      bool Present);
  // Takes the first slot away and maps it again, so KVM drops every translation it derived
  // from its pages: a kernel that shadows the guest's page tables would otherwise not see the
  // host change them.
  void ReloadFirstSlot(uint64_t GuestPhysical, void* Host, size_t Size);

  kvm_run& Run() { return *Run_; }
  // Whether the vCPU's CPUID offers UMIP.
  bool HasUmip() const { return Umip_; }
  // KVM_RUN; false when the call was interrupted (a signal, or immediate_exit set).
  bool Enter();

  kvm_regs Registers() const;
  void SetRegisters(const kvm_regs& Registers);
  kvm_sregs SystemRegisters() const;
  void SetSystemRegisters(const kvm_sregs& Registers);
  kvm_fpu Fpu() const;
  void SetFpu(const kvm_fpu& Fpu);
  // Lets an exit that is pending in the kernel (an I/O exit) complete without running the
  // guest, so the registers read next are the ones after the instruction.
  void CompletePendingExit();

 private:
  KvmVm() = default;
  bool Setup(std::string& Error);
  int System_ = -1;
  int Vm_ = -1;
  int Cpu_ = -1;
  kvm_run* Run_ = nullptr;
  size_t RunSize_ = 0;
  uint32_t NextSlot_ = 0;
  bool Umip_ = false;
};

}  // namespace smmsim::kvm

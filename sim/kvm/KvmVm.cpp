#include "sim/kvm/KvmVm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace smmsim::kvm {

namespace {

std::string Failed(const char* Step) { return std::string(Step) + ": " + std::strerror(errno); }

// The register ioctls cannot fail on a vCPU that was set up; if one does, the kernel and
// this process disagree about the VM and nothing it reports could be trusted.
void Check(int Result, const char* Step) {
  if (Result < 0) {
    std::fprintf(stderr, "smmsim: kvm: %s: %s\n", Step, std::strerror(errno));
    std::abort();
  }
}

// struct kvm_cpuid2 as the kernel lays it out: linux/kvm.h declares its entries with a macro
// that, compiled as C++, adds an empty member, moves the entries to offset 12 and changes the
// size the ioctl numbers encode. So the table and the two numbers are spelt out here.
constexpr uint32_t CpuidCapacity = 256;
struct CpuidTable {
  uint32_t Count;
  uint32_t Padding;
  kvm_cpuid_entry2 Entries[CpuidCapacity];
};
constexpr unsigned long GetSupportedCpuid = _IOC(_IOC_READ | _IOC_WRITE, KVMIO, 0x05, 8);
constexpr unsigned long SetCpuid = _IOC(_IOC_WRITE, KVMIO, 0x90, 8);

// The CPUID the kernel supports, as the guest's: long mode and NX must be in it for EFER to
// take them, and CPUID in the image then reads what the host offers.
bool SetGuestCpuid(int System, int Cpu) {
  auto Table = std::make_unique<CpuidTable>();
  Table->Count = CpuidCapacity;
  return ioctl(System, GetSupportedCpuid, Table.get()) == 0 &&
         ioctl(Cpu, SetCpuid, Table.get()) == 0;
}

// Every RDMSR and WRMSR exits to user space: the filter denies all, and denied accesses are
// reported to user space instead of raising #GP in the guest.
bool SendMsrsToUserSpace(int Vm) {
  kvm_enable_cap Capability{};
  Capability.cap = KVM_CAP_X86_USER_SPACE_MSR;
  Capability.args[0] = KVM_MSR_EXIT_REASON_FILTER | KVM_MSR_EXIT_REASON_UNKNOWN |
                       KVM_MSR_EXIT_REASON_INVAL;
  if (ioctl(Vm, KVM_ENABLE_CAP, &Capability) != 0) {
    return false;
  }
  // The kernel refuses a deny-by-default filter without a range; one denying range will do.
  static uint8_t DenyBitmap[1] = {0};
  kvm_msr_filter Filter{};
  Filter.flags = KVM_MSR_FILTER_DEFAULT_DENY;
  Filter.ranges[0].flags = KVM_MSR_FILTER_READ | KVM_MSR_FILTER_WRITE;
  Filter.ranges[0].nmsrs = 8;
  Filter.ranges[0].base = 0;
  Filter.ranges[0].bitmap = DenyBitmap;
  return ioctl(Vm, KVM_X86_SET_MSR_FILTER, &Filter) == 0;
}

}  // namespace

std::unique_ptr<KvmVm> KvmVm::Create(std::string& Error) {
  std::unique_ptr<KvmVm> Vm(new KvmVm());
  if (!Vm->Setup(Error)) {
    return nullptr;
  }
  return Vm;
}

bool KvmVm::Setup(std::string& Error) {
  System_ = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (System_ < 0) {
    Error = Failed("/dev/kvm");
    return false;
  }
  if (ioctl(System_, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
    Error = "/dev/kvm: unexpected API version";
    return false;
  }
  Vm_ = ioctl(System_, KVM_CREATE_VM, 0);
  if (Vm_ < 0) {
    Error = Failed("KVM_CREATE_VM");
    return false;
  }
  if (!SendMsrsToUserSpace(Vm_)) {
    Error = Failed("the MSR filter (KVM_X86_SET_MSR_FILTER)");
    return false;
  }
  Cpu_ = ioctl(Vm_, KVM_CREATE_VCPU, 0);
  if (Cpu_ < 0) {
    Error = Failed("KVM_CREATE_VCPU");
    return false;
  }
  const int Size = ioctl(System_, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (Size <= 0) {
    Error = Failed("KVM_GET_VCPU_MMAP_SIZE");
    return false;
  }
  RunSize_ = static_cast<size_t>(Size);
  void* Mapping = mmap(nullptr, RunSize_, PROT_READ | PROT_WRITE, MAP_SHARED, Cpu_, 0);
  if (Mapping == MAP_FAILED) {
    Error = Failed("mapping the vCPU's run area");
    return false;
  }
  Run_ = static_cast<kvm_run*>(Mapping);
  if (!SetGuestCpuid(System_, Cpu_)) {
    Error = Failed("KVM_SET_CPUID2");
    return false;
  }
  return true;
}

KvmVm::~KvmVm() {
  if (Run_ != nullptr) {
    munmap(Run_, RunSize_);
  }
  for (const int Descriptor : {Cpu_, Vm_, System_}) {
    if (Descriptor >= 0) {
      close(Descriptor);
    }
  }
}

bool KvmVm::MapSlot(uint64_t GuestPhysical, void* Host, size_t Size, std::string& Error) {
  kvm_userspace_memory_region Region{};
  Region.slot = NextSlot_;
  Region.guest_phys_addr = GuestPhysical;
  Region.memory_size = Size;
  Region.userspace_addr = reinterpret_cast<uintptr_t>(Host);
  if (ioctl(Vm_, KVM_SET_USER_MEMORY_REGION, &Region) != 0) {
    Error = Failed("KVM_SET_USER_MEMORY_REGION");
    return false;
  }
  ++NextSlot_;
  return true;
}

bool KvmVm::Enter() {
  if (ioctl(Cpu_, KVM_RUN, 0) == 0) {
    return true;
  }
  if (errno == EINTR || errno == EAGAIN) {
    return false;
  }
  Check(-1, "KVM_RUN");
  return false;
}

kvm_regs KvmVm::Registers() const {
  kvm_regs Registers{};
  Check(ioctl(Cpu_, KVM_GET_REGS, &Registers), "KVM_GET_REGS");
  return Registers;
}

void KvmVm::SetRegisters(const kvm_regs& Registers) {
  Check(ioctl(Cpu_, KVM_SET_REGS, &Registers), "KVM_SET_REGS");
}

kvm_sregs KvmVm::SystemRegisters() const {
  kvm_sregs Registers{};
  Check(ioctl(Cpu_, KVM_GET_SREGS, &Registers), "KVM_GET_SREGS");
  return Registers;
}

void KvmVm::SetSystemRegisters(const kvm_sregs& Registers) {
  Check(ioctl(Cpu_, KVM_SET_SREGS, &Registers), "KVM_SET_SREGS");
}

kvm_fpu KvmVm::Fpu() const {
  kvm_fpu Fpu{};
  Check(ioctl(Cpu_, KVM_GET_FPU, &Fpu), "KVM_GET_FPU");
  return Fpu;
}

void KvmVm::SetFpu(const kvm_fpu& Fpu) { Check(ioctl(Cpu_, KVM_SET_FPU, &Fpu), "KVM_SET_FPU"); }

void KvmVm::SetSingleStep(bool On) {
  kvm_guest_debug Debug{};
  Debug.control = On ? KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP : 0;
  Check(ioctl(Cpu_, KVM_SET_GUEST_DEBUG, &Debug), "KVM_SET_GUEST_DEBUG");
}

void KvmVm::CompletePendingExit() {
  __atomic_store_n(&Run_->immediate_exit, 1, __ATOMIC_RELEASE);
  ioctl(Cpu_, KVM_RUN, 0);
  __atomic_store_n(&Run_->immediate_exit, 0, __ATOMIC_RELEASE);
}

std::optional<std::string> KvmUnavailableReason() {
  static const std::optional<std::string> Reason = []() -> std::optional<std::string> {
    std::string Error;
    if (KvmVm::Create(Error) == nullptr) {
      return Error;
    }
    return std::nullopt;
  }();
  return Reason;
}

}  // namespace smmsim::kvm

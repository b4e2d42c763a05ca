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
// take them, and CPUID in the image then reads what the host offers. Umip: whether leaf 7
// offers UMIP (ECX bit 2).
bool SetGuestCpuid(int System, int Cpu, bool& Umip) {
  auto Table = std::make_unique<CpuidTable>();
  Table->Count = CpuidCapacity;
  if (ioctl(System, GetSupportedCpuid, Table.get()) != 0) {
    return false;
  }
  Umip = false;
  for (uint32_t Index = 0; Index < Table->Count && Index < CpuidCapacity; ++Index) {
    const kvm_cpuid_entry2& Entry = Table->Entries[Index];
    if (Entry.function == 7 && Entry.index == 0) {
      Umip = (Entry.ecx & (1U << 2)) != 0;
    }
  }
  return ioctl(Cpu, SetCpuid, Table.get()) == 0;
}

// Every RDMSR and WRMSR exits to user space: the filter denies all, and denied accesses are
// reported to user space instead of raising #GP in the guest.
bool SendMsrsToUserSpace(int Vm) {
  kvm_enable_cap Capability{};
  Capability.cap = KVM_CAP_X86_USER_SPACE_MSR;
  Capability.args[0] =
      KVM_MSR_EXIT_REASON_FILTER | KVM_MSR_EXIT_REASON_UNKNOWN | KVM_MSR_EXIT_REASON_INVAL;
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
  if (!SetGuestCpuid(System_, Cpu_, Umip_)) {
    Error = Failed("KVM_SET_CPUID2");
    return false;
  }
  // x87 and SSE state enabled in XCR0: a hypervisor that runs the guest on the host's CR4
  // (OSXSAVE set) would otherwise see every SSE instruction fault.
  kvm_xcrs Extended{};
  Extended.nr_xcrs = 1;
  Extended.xcrs[0].xcr = 0;
  Extended.xcrs[0].value = 0x3;
  if (ioctl(Cpu_, KVM_SET_XCRS, &Extended) != 0) {
    Error = Failed("KVM_SET_XCRS");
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

bool KvmVm::MapSlot(uint64_t GuestPhysical, void* Host, size_t Size, std::string& Error,
                    uint32_t* Slot, bool ReadOnly) {
  kvm_userspace_memory_region Region{};
  Region.slot = NextSlot_;
  Region.flags = ReadOnly ? KVM_MEM_READONLY : 0;
  Region.guest_phys_addr = GuestPhysical;
  Region.memory_size = Size;
  Region.userspace_addr = reinterpret_cast<uintptr_t>(Host);
  if (ioctl(Vm_, KVM_SET_USER_MEMORY_REGION, &Region) != 0) {
    Error = Failed("KVM_SET_USER_MEMORY_REGION");
    return false;
  }
  if (Slot != nullptr) {
    *Slot = NextSlot_;
  }
  ++NextSlot_;
  return true;
}

void KvmVm::SetSlotPresent(uint32_t Slot, uint64_t GuestPhysical, void* Host, size_t Size,
                           bool ReadOnly, bool Present) {
  kvm_userspace_memory_region Region{};
  Region.slot = Slot;
  Region.flags = ReadOnly ? KVM_MEM_READONLY : 0;
  Region.guest_phys_addr = GuestPhysical;
  Region.memory_size = Present ? Size : 0;
  Region.userspace_addr = reinterpret_cast<uintptr_t>(Host);
  Check(ioctl(Vm_, KVM_SET_USER_MEMORY_REGION, &Region), "KVM_SET_USER_MEMORY_REGION");
}

void KvmVm::ReloadFirstSlot(uint64_t GuestPhysical, void* Host, size_t Size) {
  kvm_userspace_memory_region Region{};
  Region.slot = 0;
  Region.guest_phys_addr = GuestPhysical;
  Region.memory_size = 0;
  Region.userspace_addr = reinterpret_cast<uintptr_t>(Host);
  Check(ioctl(Vm_, KVM_SET_USER_MEMORY_REGION, &Region), "KVM_SET_USER_MEMORY_REGION");
  Region.memory_size = Size;
  Check(ioctl(Vm_, KVM_SET_USER_MEMORY_REGION, &Region), "KVM_SET_USER_MEMORY_REGION");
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

// The vCPU's x87 and SSE state, through its XSAVE area (whose first 512 bytes are the FXSAVE
// layout): not every kernel keeps KVM_GET_FPU in step with it. struct kvm_xsave ends in a
// flexible array that linux/kvm.h declares in a way C++ sizes differently, so the area and
// the ioctl numbers are spelt out.
struct XsaveArea {
  uint32_t Region[1024];
};
constexpr unsigned long GetXsave = _IOC(_IOC_READ, KVMIO, 0xa4, sizeof(XsaveArea));
constexpr unsigned long SetXsave = _IOC(_IOC_WRITE, KVMIO, 0xa5, sizeof(XsaveArea));
constexpr size_t FxsaveControl = 0;
constexpr size_t FxsaveStatus = 2;
constexpr size_t FxsaveTag = 4;
constexpr size_t FxsaveMxcsr = 24;
constexpr size_t FxsaveRegisters = 32;
constexpr size_t FxsaveXmm = 160;
constexpr size_t XsaveHeader = 512;

kvm_fpu KvmVm::Fpu() const {
  XsaveArea Area{};
  Check(ioctl(Cpu_, GetXsave, &Area), "KVM_GET_XSAVE");
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Area.Region);
  kvm_fpu Fpu{};
  std::memcpy(&Fpu.fcw, Bytes + FxsaveControl, sizeof(Fpu.fcw));
  std::memcpy(&Fpu.fsw, Bytes + FxsaveStatus, sizeof(Fpu.fsw));
  Fpu.ftwx = Bytes[FxsaveTag];
  std::memcpy(&Fpu.mxcsr, Bytes + FxsaveMxcsr, sizeof(Fpu.mxcsr));
  std::memcpy(Fpu.fpr, Bytes + FxsaveRegisters, sizeof(Fpu.fpr));
  std::memcpy(Fpu.xmm, Bytes + FxsaveXmm, sizeof(Fpu.xmm));
  return Fpu;
}

void KvmVm::SetFpu(const kvm_fpu& Fpu) {
  XsaveArea Area{};
  Check(ioctl(Cpu_, GetXsave, &Area), "KVM_GET_XSAVE");
  auto* Bytes = reinterpret_cast<uint8_t*>(Area.Region);
  std::memcpy(Bytes + FxsaveControl, &Fpu.fcw, sizeof(Fpu.fcw));
  std::memcpy(Bytes + FxsaveStatus, &Fpu.fsw, sizeof(Fpu.fsw));
  Bytes[FxsaveTag] = Fpu.ftwx;
  std::memcpy(Bytes + FxsaveMxcsr, &Fpu.mxcsr, sizeof(Fpu.mxcsr));
  std::memcpy(Bytes + FxsaveRegisters, Fpu.fpr, sizeof(Fpu.fpr));
  std::memcpy(Bytes + FxsaveXmm, Fpu.xmm, sizeof(Fpu.xmm));
  // The header's XSTATE_BV: x87 and SSE state are given, not left in their initial state.
  uint64_t Given = 0;
  std::memcpy(&Given, Bytes + XsaveHeader, sizeof(Given));
  Given |= 0x3;
  std::memcpy(Bytes + XsaveHeader, &Given, sizeof(Given));
  Check(ioctl(Cpu_, SetXsave, &Area), "KVM_SET_XSAVE");
}

void KvmVm::CompletePendingExit() {
  __atomic_store_n(&Run_->immediate_exit, 1, __ATOMIC_RELEASE);
  ioctl(Cpu_, KVM_RUN, 0);
  __atomic_store_n(&Run_->immediate_exit, 0, __ATOMIC_RELEASE);
}

}  // namespace smmsim::kvm

// The guest machine on hand-assembled code: each exit reaches the host with what the guest
// did (port, width, value, MSR, service arguments, exception vector and address), and the
// watchdog stops a guest that spins with interrupts off.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "sim/kvm/GuestMachine.h"
#include "sim/kvm/KvmVm.h"

namespace {

using smmsim::kvm::GuestCallResult;
using smmsim::kvm::GuestCallSetup;
using smmsim::kvm::GuestException;
using smmsim::kvm::GuestMachine;
using smmsim::kvm::GuestPageAccess;
using smmsim::kvm::GuestPortAccess;
using smmsim::kvm::GuestStop;

constexpr size_t Page = 4096;
constexpr uint64_t Cr0 = 0x80050033;
constexpr uint64_t Cr4 = 0x620;

// Records every exit; services answer their first argument plus 1, MSR 0x1234 reads 0x55.
class Recorder : public smmsim::kvm::GuestExits {
 public:
  uint32_t OnPort(const GuestPortAccess& Access) override {
    Ports.push_back(Access);
    return 0xFFFFFFFF;
  }
  uint64_t OnService(bool BootTime, size_t Index, const kvm_regs& Registers) override {
    Services.push_back({BootTime, Index, Registers.rcx});
    return Nested ? Nested(Registers) : Registers.rcx + 1;
  }
  std::optional<uint64_t> OnReadMsr(uint32_t Index, uint64_t) override {
    MsrReads.push_back(Index);
    return Index == 0x1234 ? std::optional<uint64_t>(0x55) : std::nullopt;
  }
  bool OnWriteMsr(uint32_t Index, uint64_t Value, uint64_t) override {
    MsrWrites.emplace_back(Index, Value);
    return true;
  }
  void OnException(const GuestException& Exception) override { Exceptions.push_back(Exception); }
  void OnSteppedAccess(uint64_t Rip, uint64_t Address, size_t Size, bool Write) override {
    Stepped.push_back({Rip, Address, Write, Size});
  }
  smmsim::Processor* Cpu() override { return &Held; }

  struct SteppedAccess {
    uint64_t Rip;
    uint64_t Address;
    bool Write;
    size_t Size = 0;  // where the host carried the access out
    bool operator==(const SteppedAccess&) const = default;
  };

  struct Service {
    bool BootTime;
    size_t Index;
    uint64_t FirstArgument;
  };
  std::vector<GuestPortAccess> Ports;
  std::vector<Service> Services;
  std::vector<uint32_t> MsrReads;
  std::vector<std::pair<uint32_t, uint64_t>> MsrWrites;
  std::vector<GuestException> Exceptions;
  std::vector<SteppedAccess> Stepped;
  smmsim::Processor Held;
  // What a service does instead of answering, when set: a call into the guest, say.
  std::function<uint64_t(const kvm_regs&)> Nested;
};

uint8_t* MapPages(size_t Count) {
  void* Mapping =
      mmap(nullptr, Count * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return Mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(Mapping);
}

// A code page, a data page the handler phase hides, and a stack, in one guest machine that
// runs its calls at CPL 0 or at CPL 3, as the parameter says.
class GuestMachineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here: " << *Why;
    }
    std::string Error;
    Machine = GuestMachine::Create(Error);
    ASSERT_NE(Machine, nullptr) << Error;
    Machine->RunAtCpl3(GetParam());
    Pages = MapPages(4);
    ASSERT_NE(Pages, nullptr);
    Code = Pages;
    Data = Pages + Page;
    Stack = Pages + 2 * Page;
    auto& Memory = Machine->Memory();
    ASSERT_TRUE(Memory.AddRegion("code", Address(Code), Code, Page, smmsim::kvm::EveryPhase,
                                 GuestPageAccess{true, false, true}, Error))
        << Error;
    ASSERT_TRUE(Memory.AddRegion("data", Address(Data), Data, Page, smmsim::kvm::EntryPhase,
                                 GuestPageAccess{true, true, false}, Error))
        << Error;
    ASSERT_TRUE(Memory.AddRegion("stack", Address(Stack), Stack, 2 * Page, smmsim::kvm::EveryPhase,
                                 GuestPageAccess{true, true, false}, Error))
        << Error;
  }
  void TearDown() override {
    Machine.reset();
    if (Pages != nullptr) {
      munmap(Pages, 4 * Page);
    }
  }

  static uint64_t Address(const void* Pointer) { return reinterpret_cast<uintptr_t>(Pointer); }

  GuestCallResult Run(std::initializer_list<uint8_t> Bytes, uint8_t Phase = 3,
                      std::chrono::milliseconds Timeout = std::chrono::milliseconds(2000)) {
    std::memset(Code, 0xCC, Page);
    std::copy(Bytes.begin(), Bytes.end(), Code);
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.Arguments = {Address(Data), 0, 0, 0};
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    Setup.Phase = Phase;
    Setup.Timeout = Timeout;
    return Machine->Call(Setup, Exits);
  }

  std::unique_ptr<GuestMachine> Machine;
  Recorder Exits;
  uint8_t* Pages = nullptr;
  uint8_t* Code = nullptr;
  uint8_t* Data = nullptr;
  uint8_t* Stack = nullptr;
};

std::ostream& operator<<(std::ostream& Out, const Recorder::SteppedAccess& Access) {
  return Out << std::hex << "{rip " << Access.Rip << ", " << Access.Address << "/" << Access.Size
             << (Access.Write ? ", write}" : ", read}");
}

TEST_P(GuestMachineTest, OutDxAxExitsWithPortWidthAndValueAndTheRoutineReturns) {
  // mov dx, 0x80; mov ax, 0xB2BF; out dx, ax; ret
  const GuestCallResult Result =
      Run({0x66, 0xBA, 0x80, 0x00, 0x66, 0xB8, 0xBF, 0xB2, 0x66, 0xEF, 0xC3});
  ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
  ASSERT_EQ(Exits.Ports.size(), 1U);
  EXPECT_EQ(Exits.Ports[0].Port, 0x80);
  EXPECT_EQ(Exits.Ports[0].Width, 16);
  EXPECT_FALSE(Exits.Ports[0].IsRead);
  EXPECT_EQ(Exits.Ports[0].Value, 0xB2BFU);
  EXPECT_EQ(Exits.Ports[0].Rip, Address(Code) + 8);
  EXPECT_EQ(Result.Registers.rip, smmsim::kvm::ReturnAddress);
  EXPECT_EQ(Result.Registers.rsp, Address(Stack) + 2 * Page - 32);
}

TEST_P(GuestMachineTest, StringOutputGivesOneAccessPerElement) {
  std::memcpy(Data, "abc", 3);
  // mov rsi, rcx; mov dx, 0x81; mov ecx, 3; rep outsb; ret
  const GuestCallResult Result = Run(
      {0x48, 0x89, 0xCE, 0x66, 0xBA, 0x81, 0x00, 0xB9, 0x03, 0x00, 0x00, 0x00, 0xF3, 0x6E, 0xC3});
  ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
  ASSERT_EQ(Exits.Ports.size(), 3U);
  for (size_t Index = 0; Index < 3; ++Index) {
    EXPECT_EQ(Exits.Ports[Index].Port, 0x81);
    EXPECT_EQ(Exits.Ports[Index].Width, 8);
    EXPECT_EQ(Exits.Ports[Index].Value, static_cast<uint32_t>("abc"[Index]));
  }
}

// A string output whose source the phase leaves unmapped faults at that element, with its
// address, as the processor's access would: the host never reads the memory for the guest.
TEST_P(GuestMachineTest, StringOutputFromAnUnmappedPageFaultsAtItsAddress) {
  std::memcpy(Data, "abc", 3);
  // mov rsi, rcx; mov dx, 0x81; mov ecx, 3; rep outsb; ret   (RCX: the hidden data page)
  const GuestCallResult Result = Run(
      {0x48, 0x89, 0xCE, 0x66, 0xBA, 0x81, 0x00, 0xB9, 0x03, 0x00, 0x00, 0x00, 0xF3, 0x6E, 0xC3},
      smmsim::kvm::HandlerPhase);
  ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
  ASSERT_EQ(Exits.Exceptions.size(), 1U);
  EXPECT_EQ(Exits.Exceptions[0].Vector, 14U);
  EXPECT_EQ(Exits.Exceptions[0].Cr2, Address(Data));
  EXPECT_EQ(Exits.Exceptions[0].ErrorCode & 2, 0U);  // a read
  EXPECT_TRUE(Exits.Ports.empty());
}

TEST_P(GuestMachineTest, ServiceStubHandsTheCallToTheHostAndReturnsItsResult) {
  const uint64_t Stub = Machine->ServiceStub(false, 3);
  // mov rax, Stub; call rax; ret  (RCX, the first argument, is the data page)
  std::vector<uint8_t> Bytes = {0x48, 0xB8};
  for (size_t Shift = 0; Shift < 64; Shift += 8) {
    Bytes.push_back(static_cast<uint8_t>(Stub >> Shift));
  }
  Bytes.insert(Bytes.end(), {0xFF, 0xD0, 0xC3});
  std::memset(Code, 0xCC, Page);
  std::memcpy(Code, Bytes.data(), Bytes.size());
  GuestCallSetup Setup;
  Setup.Routine = Address(Code);
  Setup.Arguments = {41, 0, 0, 0};
  Setup.StackTop = Address(Stack) + 2 * Page;
  Setup.Cr0 = Cr0;
  Setup.Cr4 = Cr4;
  const GuestCallResult Result = Machine->Call(Setup, Exits);
  ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
  ASSERT_EQ(Exits.Services.size(), 1U);
  EXPECT_FALSE(Exits.Services[0].BootTime);
  EXPECT_EQ(Exits.Services[0].Index, 3U);
  EXPECT_EQ(Exits.Services[0].FirstArgument, 41U);
  EXPECT_EQ(Result.Registers.rax, 42U);
}

TEST_P(GuestMachineTest, MsrAccessesExitToTheHostAndAnUnknownOneRaisesGp) {
  // mov ecx, 0x1234; rdmsr; wrmsr; mov ecx, 0x99; rdmsr
  const GuestCallResult Result = Run({0xB9, 0x34, 0x12, 0x00, 0x00, 0x0F, 0x32, 0x0F, 0x30, 0xB9,
                                      0x99, 0x00, 0x00, 0x00, 0x0F, 0x32, 0xC3});
  ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
  EXPECT_EQ(Exits.MsrReads, (std::vector<uint32_t>{0x1234, 0x99}));
  ASSERT_EQ(Exits.MsrWrites.size(), 1U);
  EXPECT_EQ(Exits.MsrWrites[0], (std::pair<uint32_t, uint64_t>{0x1234, 0x55}));
  ASSERT_TRUE(Result.Exception.has_value());
  EXPECT_EQ(Result.Exception->Vector, 13U);
  EXPECT_EQ(Result.Exception->Rip, Address(Code) + 14);
}

TEST_P(GuestMachineTest, AbsentPageFaultsWithItsAddressInTheHandlerPhase) {
  // mov rax, [rcx]; ret   (the data page is present during the entry phase only)
  const GuestCallResult Entry = Run({0x48, 0x8B, 0x01, 0xC3}, smmsim::kvm::EntryPhase);
  EXPECT_EQ(Entry.Stop, GuestStop::Returned) << Entry.Detail;
  const GuestCallResult Handler = Run({0x48, 0x8B, 0x01, 0xC3}, smmsim::kvm::HandlerPhase);
  ASSERT_EQ(Handler.Stop, GuestStop::Exception) << Handler.Detail;
  ASSERT_EQ(Exits.Exceptions.size(), 1U);
  EXPECT_EQ(Exits.Exceptions[0].Vector, 14U);
  EXPECT_EQ(Exits.Exceptions[0].Cr2, Address(Data));
  EXPECT_EQ(Exits.Exceptions[0].Rip, Address(Code));
  EXPECT_EQ(Exits.Exceptions[0].ErrorCode & 3, 0U);  // not present, a read
}

// The first access the phase does not allow ends the call: no instruction after it runs,
// whatever shadow or repetition the faulting one carries.
TEST_P(GuestMachineTest, TheFirstAccessOutsideThePhaseEndsTheCall) {
  const struct {
    const char* What;
    std::vector<uint8_t> Code;
    size_t Faulting;  // offset of the instruction the call ends at
  } Cases[] = {
      // mov ax, ss; mov [rcx], ax; mov ss, [rcx]; mov byte [rcx+8], 0x5A; ret
      {"a load of SS, whose shadow holds back the next trap",
       {0x66, 0x8C, 0xD0, 0x66, 0x89, 0x01, 0x8E, 0x11, 0xC6, 0x41, 0x08, 0x5A, 0xC3},
       3},
      // mov rdi, rcx; mov ecx, 16; mov al, 0x5A; rep stosb; ret
      {"a repeated string store",
       {0x48, 0x89, 0xCF, 0xB9, 0x10, 0x00, 0x00, 0x00, 0xB0, 0x5A, 0xF3, 0xAA, 0xC3},
       10},
      // mov rax, [rcx]; mov byte [rcx+8], 0x5A; ret
      {"a read then a write", {0x48, 0x8B, 0x01, 0xC6, 0x41, 0x08, 0x5A, 0xC3}, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Exits.Exceptions.clear();
    std::memset(Data, 0, Page);
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Case.Code.data(), Case.Code.size());
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.Arguments = {Address(Data), 0, 0, 0};
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    Setup.Phase = smmsim::kvm::HandlerPhase;
    const GuestCallResult Result = Machine->Call(Setup, Exits);
    ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
    ASSERT_EQ(Exits.Exceptions.size(), 1U);
    EXPECT_EQ(Exits.Exceptions[0].Vector, 14U);
    EXPECT_EQ(Exits.Exceptions[0].Cr2, Address(Data));
    EXPECT_EQ(Exits.Exceptions[0].Rip, Address(Code) + Case.Faulting);
    for (size_t Offset = 0; Offset < 16; ++Offset) {
      EXPECT_EQ(Data[Offset], 0) << Offset;
    }
    EXPECT_FALSE(Machine->Memory().IsPresent(Address(Data)));
  }
}

// RFLAGS at the return are the processor's, as the routine left them: NT set just before the
// `ret` comes back set, though a resumed CPL 3 guest loses it on some hypervisors.
TEST_P(GuestMachineTest, FlagsAtTheReturnAreTheOnesTheRoutineLeft) {
  // pushfq; or qword [rsp], 0x4000; popfq; ret
  const GuestCallResult Result =
      Run({0x9C, 0x48, 0x81, 0x0C, 0x24, 0x00, 0x40, 0x00, 0x00, 0x9D, 0xC3});
  ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
  EXPECT_EQ(Result.Registers.rflags & 0x4000, 0x4000U);
  EXPECT_EQ(Result.Registers.rip, smmsim::kvm::ReturnAddress);
  EXPECT_EQ(Result.Registers.rsp, Address(Stack) + 2 * Page - 32);
}

// Alignment checks are off in SMM: a misaligned load with AC set runs, and AC stays set.
TEST_P(GuestMachineTest, AMisalignedLoadWithAcSetIsNoFault) {
  // pushfq; or dword [rsp], 0x40000; popfq; mov rax, [rcx+1]; pushfq; pop rdx; push 2; popfq;
  // ret
  const GuestCallResult Result = Run({0x9C, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D, 0x48,
                                      0x8B, 0x41, 0x01, 0x9C, 0x5A, 0x6A, 0x02, 0x9D, 0xC3});
  ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
  EXPECT_TRUE(Exits.Exceptions.empty());
  EXPECT_EQ(Result.Registers.rdx & 0x40100, 0x40000U);  // AC still set, no trap flag left
}

// The guest's own pages lie at addresses that say nothing of the host, and at CPL 3 image code
// can neither read nor write them; a store to the bridge page from anything but a service stub
// ends the call as an access there.
TEST_P(GuestMachineTest, TheGuestsOwnPagesAreOutOfTheImagesReach) {
  using smmsim::kvm::BridgeAddress;
  using smmsim::kvm::DescriptorAddress;
  using smmsim::kvm::ExceptionStackTop;
  using smmsim::kvm::ExceptionStubAddress;
  const auto Load = [](uint64_t At) {
    // mov rax, At; mov rax, [rax]; ret
    std::vector<uint8_t> Code = {0x48, 0xB8};
    for (size_t Shift = 0; Shift < 64; Shift += 8) {
      Code.push_back(static_cast<uint8_t>(At >> Shift));
    }
    Code.insert(Code.end(), {0x48, 0x8B, 0x00, 0xC3});
    return Code;
  };
  std::vector<uint8_t> Store = Load(BridgeAddress);
  Store[11] = 0x89;  // mov [rax], rax
  const struct {
    const char* What;
    std::vector<uint8_t> Code;
    uint64_t Accessed;
    bool OnlyAtCpl3;
  } Cases[] = {
      {"the IDT", Load(DescriptorAddress + 0x800), DescriptorAddress + 0x800, true},
      {"the TSS", Load(DescriptorAddress + 0x104), DescriptorAddress + 0x104, true},
      {"the exception stack", Load(ExceptionStackTop - 8), ExceptionStackTop - 8, true},
      {"an exception stub", Load(ExceptionStubAddress), ExceptionStubAddress, true},
      {"a read of the bridge page", Load(BridgeAddress + 1), BridgeAddress + 1, false},
      {"a write of the bridge page", Store, BridgeAddress, false},
  };
  const bool Cpl3 = Machine->RunsAtCpl3();
  for (const auto& Case : Cases) {
    if (Case.OnlyAtCpl3 && !Cpl3) {
      continue;
    }
    SCOPED_TRACE(Case.What);
    Exits.Exceptions.clear();
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Case.Code.data(), Case.Code.size());
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    const GuestCallResult Result = Machine->Call(Setup, Exits);
    ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
    ASSERT_EQ(Exits.Exceptions.size(), 1U);
    EXPECT_EQ(Exits.Exceptions[0].Vector, 14U);
    EXPECT_EQ(Exits.Exceptions[0].Cr2, Case.Accessed);
    // An MMIO exit leaves RIP past the instruction on some kernels; on it on others.
    const uint64_t Rip = Exits.Exceptions[0].Rip;
    EXPECT_TRUE(Rip == Address(Code) + 10 ||
                (Case.Accessed >= BridgeAddress && Rip == Address(Code) + 13))
        << std::hex << Rip - Address(Code);
  }
  // sidt: the guest's address, or (UMIP at CPL 3) a #GP.
  const GuestCallResult Sidt = Run({0x0F, 0x01, 0x09, 0x48, 0x8B, 0x41, 0x02, 0xC3});
  if (Cpl3 && Machine->HasUmip()) {
    ASSERT_EQ(Sidt.Stop, GuestStop::Exception);
    EXPECT_EQ(Sidt.Exception->Vector, 13U);
  } else {
    ASSERT_EQ(Sidt.Stop, GuestStop::Returned) << Sidt.Detail;
    EXPECT_EQ(Sidt.Registers.rax, DescriptorAddress + 0x800);
  }
}

// At CPL 0 the image may load page tables of its own; memory the phase takes away is gone
// from the guest's physical memory too, and the guest's stubs cannot be written through them.
TEST_P(GuestMachineTest, PageTablesOfTheImagesOwnFindNothingThePhaseTakesAway) {
  if (Machine->RunsAtCpl3()) {
    GTEST_SKIP() << "only code at CPL 0 loads CR3";
  }
  uint8_t* Own = MapPages(4);  // PML4, PDPT, PD, PT
  ASSERT_NE(Own, nullptr);
  std::string Error;
  auto& Memory = Machine->Memory();
  ASSERT_TRUE(Memory.AddRegion("own tables", Address(Own), Own, 4 * Page, smmsim::kvm::EveryPhase,
                               GuestPageAccess{true, true, false}, Error))
      << Error;
  const uint64_t Tables = Memory.RegionAt(Address(Own))->Physical;
  const uint64_t CodeAt = Address(Code);
  // The data page and the service stubs, mapped writable beside the code in the same table.
  const uint64_t Near = (CodeAt & ~uint64_t{0x1FFFFF}) + (((CodeAt >> 12) + 1) & 511) * Page;
  const uint64_t Stubs = (CodeAt & ~uint64_t{0x1FFFFF}) + (((CodeAt >> 12) + 2) & 511) * Page;
  const auto Entry = [&](size_t Table, uint64_t Virtual, int Shift, uint64_t Value) {
    std::memcpy(Own + Table * Page + ((Virtual >> Shift) & 511) * 8, &Value, 8);
  };
  Entry(0, CodeAt, 39, (Tables + Page) | 7);
  Entry(1, CodeAt, 30, (Tables + 2 * Page) | 7);
  Entry(2, CodeAt, 21, (Tables + 3 * Page) | 7);
  Entry(3, CodeAt, 12, Memory.RegionAt(CodeAt)->Physical | 7);
  Entry(3, Near, 12, Memory.RegionAt(Address(Data))->Physical | 7);
  Entry(3, Stubs, 12, Memory.RegionAt(smmsim::kvm::ServiceStubAddress)->Physical | 7);
  std::memset(Data, 0x5A, Page);
  const auto Through = [&](uint64_t At, bool Write) {
    // mov rax, Tables; mov cr3, rax; mov rbx, At; mov rax, [rbx] (or mov [rbx], rax);
    // xor eax, eax; mov cr3, rax; ret
    std::vector<uint8_t> Bytes = {0x48, 0xB8};
    for (size_t Shift = 0; Shift < 64; Shift += 8) {
      Bytes.push_back(static_cast<uint8_t>(Tables >> Shift));
    }
    Bytes.insert(Bytes.end(), {0x0F, 0x22, 0xD8, 0x48, 0xBB});
    for (size_t Shift = 0; Shift < 64; Shift += 8) {
      Bytes.push_back(static_cast<uint8_t>(At >> Shift));
    }
    Bytes.insert(Bytes.end(), {0x48, static_cast<uint8_t>(Write ? 0x89 : 0x8B), 0x03, 0x31, 0xC0,
                               0x0F, 0x22, 0xD8, 0xC3});
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Bytes.data(), Bytes.size());
    GuestCallSetup Setup;
    Setup.Routine = CodeAt;
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    Setup.Phase = smmsim::kvm::HandlerPhase;
    return Machine->Call(Setup, Exits);
  };
  const GuestCallResult Read = Through(Near, false);
  EXPECT_EQ(Read.Stop, GuestStop::Failed) << Read.Detail;
  EXPECT_NE(Read.Registers.rax, 0x5A5A5A5A5A5A5A5AU);
  const GuestCallResult Write = Through(Stubs, true);
  EXPECT_EQ(Write.Stop, GuestStop::Failed) << Write.Detail;
  uint8_t First = 0;
  ASSERT_TRUE(Memory.Read(smmsim::kvm::ServiceStubAddress, &First, 1));
  EXPECT_EQ(First, 0x88);  // the stub's store, as it was
  // During the entry the data page is there again, through the guest's own tables.
  EXPECT_EQ(Run({0x48, 0x8B, 0x01, 0xC3}, smmsim::kvm::EntryPhase).Registers.rax,
            0x5A5A5A5A5A5A5A5AU);
}

// The bytes XMMn holds in the vector tests: byte k is n * 16 + k.
std::array<uint8_t, 16> XmmBytes(unsigned Number) {
  std::array<uint8_t, 16> Bytes{};
  for (unsigned Byte = 0; Byte < 16; ++Byte) {
    Bytes[Byte] = static_cast<uint8_t>(Number * 16 + Byte);
  }
  return Bytes;
}

// A vector-state instruction as image code runs it: at CPL 3 natively, at CPL 0 natively, by
// the hypervisor's emulator or, where that refuses it, carried out by the machine (here:
// stmxcsr and ldmxcsr).
struct VectorCase {
  const char* What;
  std::vector<uint8_t> Code;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> DataBefore;  // offset, bytes
  std::vector<std::pair<size_t, std::vector<uint8_t>>> DataAfter;   // in the data page
  std::vector<unsigned> XmmAfter;                                   // hold XmmBytes(n + 10)
  std::optional<size_t> FaultCr2;         // a page fault's address, as an offset in the data page
  std::optional<size_t> StackAfter;       // the stack's offset that holds XmmBytes(6) afterwards
  std::optional<size_t> StackMxcsrAfter;  // the stack's offset that holds MXCSR afterwards
  std::optional<uint32_t> MxcsrAfter;
  std::optional<unsigned> Vector;  // the call ends at this exception
  uint8_t Phase = smmsim::kvm::EveryPhase;
  // A fault whose vector this machine's hypervisor gives its own way at CPL 3 (measured: #UD
  // where the processor raises #GP); there only that the call ends at an exception is checked.
  bool VectorOnlyAtCpl0 = false;
};

class VectorTest : public GuestMachineTest {
 protected:
  GuestCallResult RunVector(const VectorCase& Case) {
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Case.Code.data(), Case.Code.size());
    std::memset(Data, 0, Page);
    std::memset(Stack, 0, 2 * Page);
    for (const auto& [Offset, Bytes] : Case.DataBefore) {
      std::memcpy(Data + Offset, Bytes.data(), Bytes.size());
    }
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.Arguments = {Address(Data), 8, Address(Data) + 0x100, 0};
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    Setup.Phase = Case.Phase;
    Setup.Timeout = std::chrono::milliseconds(2000);
    Setup.Mxcsr = 0x1FA0;  // the masks and the precision flag
    for (unsigned Index = 0; Index < Setup.Xmm.size(); ++Index) {
      std::memcpy(Setup.Xmm[Index].data(), XmmBytes(6 + Index).data(), 16);
    }
    return Machine->Call(Setup, Exits);
  }
};

std::vector<uint8_t> Bytes(const std::array<uint8_t, 16>& From) {
  return std::vector<uint8_t>(From.begin(), From.end());
}

TEST_P(VectorTest, EachFormMovesTheVectorStateItNames) {
  // movups xmm0, [rip+0x39] (the 16 bytes at code+0x40); movups [rcx], xmm0; ret
  std::vector<uint8_t> RipRelative = {0x0F, 0x10, 0x05, 0x39, 0, 0, 0, 0x0F, 0x11, 0x01, 0xC3};
  RipRelative.resize(0x40, 0xCC);
  const std::array<uint8_t, 16> Constant = XmmBytes(3);
  RipRelative.insert(RipRelative.end(), Constant.begin(), Constant.end());
  const VectorCase Cases[] = {
      {.What = "stmxcsr [rcx+80]; ret",
       .Code = {0x0F, 0xAE, 0x59, 0x50, 0xC3},
       .DataAfter = {{80, {0xA0, 0x1F, 0, 0}}}},
      {.What = "ldmxcsr [rcx+80]; ret",
       .Code = {0x0F, 0xAE, 0x51, 0x50, 0xC3},
       .DataBefore = {{80, {0xC0, 0x9F, 0, 0}}},
       .MxcsrAfter = 0x9FC0},
      {.What = "the exit context's saves: stmxcsr, movdqu of xmm6, xmm7, xmm8 and xmm15",
       .Code = {0x0F, 0xAE, 0x59, 0x50,                       // stmxcsr [rcx+80]
                0xF3, 0x0F, 0x7F, 0x71, 0x58,                 // movdqu [rcx+88], xmm6
                0xF3, 0x0F, 0x7F, 0x79, 0x68,                 // movdqu [rcx+104], xmm7
                0xF3, 0x44, 0x0F, 0x7F, 0x41, 0x78,           // movdqu [rcx+120], xmm8
                0xF3, 0x44, 0x0F, 0x7F, 0xB9, 0xE8, 0, 0, 0,  // movdqu [rcx+232], xmm15
                0xC3},
       .DataAfter = {{80, {0xA0, 0x1F, 0, 0}},
                     {88, Bytes(XmmBytes(6))},
                     {104, Bytes(XmmBytes(7))},
                     {120, Bytes(XmmBytes(8))},
                     {232, Bytes(XmmBytes(15))}}},
      {.What = "the exit context's restores: ldmxcsr, movdqu into xmm6 and xmm15",
       .Code = {0x0F, 0xAE, 0x51, 0x50,                       // ldmxcsr [rcx+80]
                0xF3, 0x0F, 0x6F, 0x71, 0x58,                 // movdqu xmm6, [rcx+88]
                0xF3, 0x44, 0x0F, 0x6F, 0xB9, 0xE8, 0, 0, 0,  // movdqu xmm15, [rcx+232]
                0xC3},
       .DataBefore = {{80, {0x80, 0x1F, 0, 0}},
                      {88, Bytes(XmmBytes(10 + 6))},
                      {232, Bytes(XmmBytes(10 + 15))}},
       .XmmAfter = {6, 15},
       .MxcsrAfter = 0x1F80},
      {.What = "movdqa [rcx+rdx*4+0x10], xmm7 (RDX 8); ret",
       .Code = {0x66, 0x0F, 0x7F, 0x7C, 0x91, 0x10, 0xC3},
       .DataAfter = {{0x30, Bytes(XmmBytes(7))}}},
      {.What = "movups xmm0, [rip+disp32]; movups [rcx], xmm0; ret",
       .Code = RipRelative,
       .DataAfter = {{0, Bytes(Constant)}}},
      {.What = "movaps xmm1, [rcx+0x20]; movaps [r8+0x40], xmm1 (R8 data+0x100); ret",
       .Code = {0x0F, 0x28, 0x49, 0x20, 0x41, 0x0F, 0x29, 0x48, 0x40, 0xC3},
       .DataBefore = {{0x20, Bytes(XmmBytes(2))}},
       .DataAfter = {{0x140, Bytes(XmmBytes(2))}}},
      {.What = "movdqu [rsp-4064], xmm6 across the stack's two pages; ret",
       .Code = {0xF3, 0x0F, 0x7F, 0xB4, 0x24, 0x20, 0xF0, 0xFF, 0xFF, 0xC3},
       .StackAfter = Page - 8},
      {.What = "ldmxcsr [rcx+rdx*4+0x10] (RDX 8); stmxcsr [rcx]; ret",
       .Code = {0x0F, 0xAE, 0x54, 0x91, 0x10, 0x0F, 0xAE, 0x19, 0xC3},
       .DataBefore = {{0x30, {0x40, 0x1F, 0, 0}}},
       .DataAfter = {{0, {0x40, 0x1F, 0, 0}}},
       .MxcsrAfter = 0x1F40},
      {.What = "stmxcsr [rsp-4058] across the stack's two pages; ret",
       .Code = {0x0F, 0xAE, 0x9C, 0x24, 0x26, 0xF0, 0xFF, 0xFF, 0xC3},
       .StackMxcsrAfter = Page - 2},
      {.What = "stmxcsr [rcx] while the phase hides the data page",
       .Code = {0x0F, 0xAE, 0x19, 0xC3},
       .FaultCr2 = 0,
       .Vector = 14,
       .Phase = smmsim::kvm::HandlerPhase},
      {.What = "movdqa [rcx+8], xmm6: misaligned",
       .Code = {0x66, 0x0F, 0x7F, 0x71, 0x08, 0xC3},
       .DataAfter = {{8, std::vector<uint8_t>(16, 0)}},
       .Vector = 13},
      {.What = "movdqu [rcx], xmm6 while the phase hides the data page",
       .Code = {0xF3, 0x0F, 0x7F, 0x31, 0xC3},
       .FaultCr2 = 0,
       .Vector = 14,
       .Phase = smmsim::kvm::HandlerPhase},
      {.What = "ldmxcsr of a reserved bit",
       .Code = {0x0F, 0xAE, 0x11, 0xC3},
       .DataBefore = {{0, {0x80, 0x1F, 0x01, 0}}},
       .MxcsrAfter = 0x1FA0,
       .Vector = 13,
       .VectorOnlyAtCpl0 = true},
  };
  for (const VectorCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Exits.Exceptions.clear();
    const GuestCallResult Result = RunVector(Case);
    if (Case.Vector.has_value()) {
      ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
      ASSERT_TRUE(Result.Exception.has_value());
      if (!Case.VectorOnlyAtCpl0 || !Machine->RunsAtCpl3()) {
        EXPECT_EQ(Result.Exception->Vector, *Case.Vector);
      }
      EXPECT_EQ(Result.Exception->Rip, Address(Code));
      if (Case.FaultCr2.has_value()) {
        EXPECT_EQ(Result.Exception->Cr2, Address(Data) + *Case.FaultCr2);
        EXPECT_EQ(Result.Exception->ErrorCode & 2, 2U);  // a write
      }
    } else {
      ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
    }
    for (const auto& [Offset, Expected] : Case.DataAfter) {
      EXPECT_EQ(std::vector<uint8_t>(Data + Offset, Data + Offset + Expected.size()), Expected)
          << "at data+" << Offset;
    }
    for (const unsigned Number : Case.XmmAfter) {
      EXPECT_EQ(std::vector<uint8_t>(Result.Fpu.xmm[Number], Result.Fpu.xmm[Number] + 16),
                Bytes(XmmBytes(10 + Number)))
          << "xmm" << Number;
    }
    if (Case.MxcsrAfter.has_value()) {
      EXPECT_EQ(Result.Fpu.mxcsr, *Case.MxcsrAfter);
    }
    if (Case.StackMxcsrAfter.has_value()) {
      EXPECT_EQ(
          std::vector<uint8_t>(Stack + *Case.StackMxcsrAfter, Stack + *Case.StackMxcsrAfter + 4),
          std::vector<uint8_t>({0xA0, 0x1F, 0, 0}));
    }
    if (Case.StackAfter.has_value()) {
      EXPECT_EQ(std::vector<uint8_t>(Stack + *Case.StackAfter, Stack + *Case.StackAfter + 16),
                Bytes(XmmBytes(6)));
    }
  }
}

// A store into the code page through a RIP-relative operand: the page is read-only, and the
// access is the page fault it would be, the code unchanged. A store to the bridge page is the
// page fault at its address any access of image code there is.
TEST_P(VectorTest, AStoreToAReadOnlyOrAbsentPageFaultsThere) {
  const struct {
    const char* What;
    std::vector<uint8_t> Code;
    uint64_t Cr2;  // 0: code+8
  } Cases[] = {
      {"movdqu [rip+0], xmm6", {0xF3, 0x0F, 0x7F, 0x35, 0, 0, 0, 0, 0xC3}, 0},
      {"stmxcsr [rip+1]", {0x0F, 0xAE, 0x1D, 1, 0, 0, 0, 0xC3}, 0},
      // mov rax, BridgeAddress + 0x10; stmxcsr [rax]; ret
      {"stmxcsr on the bridge page",
       {0x48, 0xB8, 0x10, 0x90, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xAE, 0x18, 0xC3},
       smmsim::kvm::BridgeAddress + 0x10},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const VectorCase Run{.What = Case.What, .Code = Case.Code};
    std::vector<uint8_t> Unchanged(16, 0xCC);
    for (size_t Index = 8; Index < Case.Code.size(); ++Index) {
      Unchanged[Index - 8] = Case.Code[Index];
    }
    const GuestCallResult Result = RunVector(Run);
    ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
    EXPECT_EQ(Result.Exception->Vector, 14U);
    EXPECT_EQ(Result.Exception->Cr2, Case.Cr2 == 0 ? Address(Code) + 8 : Case.Cr2);
    EXPECT_EQ(Result.Exception->ErrorCode & 2, 2U);  // a write
    EXPECT_EQ(std::vector<uint8_t>(Code + 8, Code + 24), Unchanged);
  }
}

// An SSE instruction outside the set the machine carries out stays what the hypervisor makes
// of it: it runs where the hypervisor runs it, and ends the call where it cannot.
TEST_P(VectorTest, AFormOutsideTheSetIsNotCarriedOut) {
  // movapd [rcx], xmm6; ret
  const VectorCase Case{.What = "", .Code = {0x66, 0x0F, 0x29, 0x31, 0xC3}};
  const GuestCallResult Result = RunVector(Case);
  if (Result.Stop == GuestStop::Failed) {
    EXPECT_EQ(Result.Detail, "the hypervisor could not emulate the instruction");
    EXPECT_EQ(Result.Registers.rip, Address(Code));
    EXPECT_EQ(std::vector<uint8_t>(Data, Data + 16), std::vector<uint8_t>(16, 0));
  } else {
    ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
    EXPECT_EQ(std::vector<uint8_t>(Data, Data + 16), Bytes(XmmBytes(6)));
  }
}

INSTANTIATE_TEST_SUITE_P(AtEachLevel, VectorTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Level) {
                           return Level.param ? "Cpl3" : "Cpl0";
                         });

struct ExceptionCase {
  const char* What;
  std::vector<uint8_t> Code;
  uint64_t FaultingAddress;  // the instruction's offset in the code page, or where a jump went
  unsigned Vector;
  // How a system-call instruction (or INT1) ends depends on the hypervisor (a software one
  // emulates SYSCALL and INT n its own way); only that the call ends there is the same
  // everywhere.
  bool OnlyEndsTheCall = false;
};

TEST_P(GuestMachineTest, ExceptionsReachTheHostWithTheirVectorAndAddress) {
  const ExceptionCase Cases[] = {
      {"ud2", {0x0F, 0x0B}, 0, 6},
      {"divide by zero", {0x31, 0xC9, 0xF7, 0xF1}, 2, 0},
      {"syscall without EFER.SCE", {0x0F, 0x05}, 0, 6, true},
      {"int 0x80 past the IDT", {0xCD, 0x80}, 0, 13, true},
      // A #DB trap that is no single step of the engine's: the call ends there (a software
      // hypervisor's emulator refuses it at CPL 0).
      {"int1; ret", {0xF1, 0xC3}, 1, 1, true},
      // mov rax, 0x1000001000; jmp rax
      {"jump to no page",
       {0x48, 0xB8, 0x00, 0x10, 0, 0, 0x10, 0, 0, 0, 0xFF, 0xE0},
       0x1000001000,
       14},
  };
  for (const ExceptionCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Exits.Exceptions.clear();
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Case.Code.data(), Case.Code.size());
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    const GuestCallResult Result = Machine->Call(Setup, Exits);
    if (Case.OnlyEndsTheCall) {
      EXPECT_TRUE(Result.Stop == GuestStop::Exception || Result.Stop == GuestStop::Failed);
      continue;
    }
    ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
    ASSERT_TRUE(Result.Exception.has_value());
    EXPECT_EQ(Result.Exception->Vector, Case.Vector);
    const uint64_t Expected =
        Case.FaultingAddress < Page ? Address(Code) + Case.FaultingAddress : Case.FaultingAddress;
    EXPECT_EQ(Result.Exception->Rip, Expected);
    if (Case.Vector == 14) {
      EXPECT_EQ(Result.Exception->Cr2, Expected);
    }
  }
}

TEST_P(GuestMachineTest, HaltTripleFaultAndTheWatchdogEndTheCall) {
  // At CPL 3 both HLT and LIDT are privileged instructions the host does not carry out.
  const bool Cpl3 = Machine->RunsAtCpl3();
  EXPECT_EQ(Run({0xF4}).Stop, Cpl3 ? GuestStop::Exception : GuestStop::Halted);
  // push 0; push 0; lidt [rsp+6] (an empty IDT); ud2
  EXPECT_EQ(Run({0x6A, 0x00, 0x6A, 0x00, 0x0F, 0x01, 0x5C, 0x24, 0x06, 0x0F, 0x0B}).Stop,
            Cpl3 ? GuestStop::Exception : GuestStop::TripleFault);
  // cli; jmp $
  const GuestCallResult Spin = Run({0xFA, 0xEB, 0xFE}, 3, std::chrono::milliseconds(50));
  EXPECT_EQ(Spin.Stop, GuestStop::TimedOut);
  EXPECT_EQ(Spin.Registers.rip, Address(Code) + 1);
  // The machine runs the next call as before.
  EXPECT_EQ(Run({0xC3}).Stop, GuestStop::Returned);
}

// A service that calls into the guest again: the nested call runs on the stack below the
// caller's frame in a phase of its own, and the caller goes on with its registers, its phase
// and (for a service reached under the caller's own trap flag) its exception frame as they were.
TEST_P(GuestMachineTest, AServiceMayCallIntoTheGuestAndTheCallerGoesOn) {
  const uint64_t Stub = Machine->ServiceStub(false, 2);
  // push rbx; mov rbx, rcx; [pushfq; or qword [rsp], 0x100; popfq;] mov rax, Stub; call rax;
  // [pushfq; and qword [rsp], ~0x100; popfq;] add rax, [rbx]; pop rbx; ret
  const std::vector<uint8_t> SetTrap = {0x9C, 0x48, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D};
  const std::vector<uint8_t> ClearTrap = {0x9C, 0x48, 0x81, 0x24, 0x24,
                                          0xFF, 0xFE, 0xFF, 0xFF, 0x9D};
  // The nested routine, in the handler phase (the data page hidden): mov rbx, 1; push rbx;
  // push rbx; add rsp, 16; then either mov eax, 5; ret, or a read of the data page.
  const std::vector<uint8_t> NestedStart = {0x48, 0xC7, 0xC3, 0x01, 0x00, 0x00, 0x00,
                                            0x53, 0x53, 0x48, 0x83, 0xC4, 0x10};
  const struct {
    const char* What;
    bool Traced;
    std::vector<uint8_t> NestedEnd;
    GuestStop NestedStop;
    uint64_t Result;  // the caller's: the nested call's RAX plus the data page's 100
  } Cases[] = {
      {"a nested call that returns",
       false,
       {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3},
       GuestStop::Returned,
       105},
      {"a nested call that faults", false, {0x48, 0x8B, 0x01, 0xC3}, GuestStop::Exception, 100},
      {"a traced service's nested call",
       true,
       {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3},
       GuestStop::Returned,
       105},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::vector<uint8_t> Outer = {0x53, 0x48, 0x89, 0xCB};
    if (Case.Traced) {
      Outer.insert(Outer.end(), SetTrap.begin(), SetTrap.end());
    }
    Outer.insert(Outer.end(), {0x48, 0xB8});
    for (size_t Shift = 0; Shift < 64; Shift += 8) {
      Outer.push_back(static_cast<uint8_t>(Stub >> Shift));
    }
    Outer.insert(Outer.end(), {0xFF, 0xD0});
    if (Case.Traced) {
      Outer.insert(Outer.end(), ClearTrap.begin(), ClearTrap.end());
    }
    Outer.insert(Outer.end(), {0x48, 0x03, 0x03, 0x5B, 0xC3});
    std::vector<uint8_t> Inner = NestedStart;
    Inner.insert(Inner.end(), Case.NestedEnd.begin(), Case.NestedEnd.end());
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Outer.data(), Outer.size());
    std::memcpy(Code + 0x800, Inner.data(), Inner.size());
    std::memset(Data, 0, Page);
    Data[0] = 100;
    Exits.Exceptions.clear();
    std::optional<GuestCallResult> Inside;
    uint64_t CallerRsp = 0;
    Exits.Nested = [&](const kvm_regs& Registers) {
      CallerRsp = Registers.rsp;
      EXPECT_EQ(Machine->Depth(), 1U);
      GuestCallSetup Setup;
      Setup.Routine = Address(Code) + 0x800;
      Setup.Arguments = {Address(Data), 0, 0, 0};
      Setup.StackTop = Registers.rsp & ~uint64_t{15};
      Setup.Cr0 = Cr0;
      Setup.Cr4 = Cr4;
      Setup.Phase = smmsim::kvm::HandlerPhase;
      Inside = Machine->Call(Setup, Exits);
      return Inside->Stop == GuestStop::Returned ? Inside->Registers.rax : 0;
    };
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.Arguments = {Address(Data), 0, 0, 0};
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.CalleeSaved = {0xB0B, 2, 3, 4, 5, 6, 7, 8};
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    Setup.Phase = smmsim::kvm::EntryPhase;
    Setup.Timeout = std::chrono::milliseconds(2000);
    const GuestCallResult Result = Machine->Call(Setup, Exits);
    Exits.Nested = nullptr;
    ASSERT_TRUE(Inside.has_value());
    EXPECT_EQ(Inside->Stop, Case.NestedStop) << Inside->Detail;
    if (Case.NestedStop == GuestStop::Returned) {
      // The nested call's frame lies just below the caller's.
      EXPECT_EQ(Inside->Registers.rsp, (CallerRsp & ~uint64_t{15}) - 32);
    }
    ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
    EXPECT_EQ(Result.Registers.rax, Case.Result);
    EXPECT_EQ(Result.Registers.rbx, 0xB0BU);
    EXPECT_EQ(Result.Registers.rsp, Address(Stack) + 2 * Page - 32);
    EXPECT_EQ(Machine->Depth(), 0U);
  }
}

// Two pages the host opens one instruction at a time, as it keeps OS memory: every access of
// the guest's reaches it with the instruction, the address and whether it writes, and the
// access itself goes through to the pages.
class SteppedMemoryTest : public GuestMachineTest {
 protected:
  void SetUp() override {
    GuestMachineTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    Os = MapPages(2);
    ASSERT_NE(Os, nullptr);
    std::string Error;
    ASSERT_TRUE(Machine->Memory().AddSteppedRegion("os", Address(Os), Os, 2 * Page,
                                                   GuestPageAccess{true, true, false}, Error))
        << Error;
  }
  void TearDown() override {
    GuestMachineTest::TearDown();
    if (Os != nullptr) {
      munmap(Os, 2 * Page);
    }
  }
  GuestCallResult RunOn(const std::vector<uint8_t>& Bytes, uint64_t Second = 0,
                        std::vector<std::pair<uint64_t, size_t>> Hidden = {}) {
    Exits.Stepped.clear();
    Exits.Exceptions.clear();
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Bytes.data(), Bytes.size());
    GuestCallSetup Setup;
    Setup.Routine = Address(Code);
    Setup.Arguments = {Address(Os), Second, Address(Data), 0};
    Setup.StackTop = Address(Stack) + 2 * Page;
    Setup.Cr0 = Cr0;
    Setup.Cr4 = Cr4;
    Setup.Phase = smmsim::kvm::EntryPhase;
    Setup.Hidden = std::move(Hidden);
    Setup.Timeout = std::chrono::milliseconds(2000);
    return Machine->Call(Setup, Exits);
  }
  uint8_t* Os = nullptr;
};

TEST_P(SteppedMemoryTest, EachAccessIsToldWithItsInstructionAndGoesThrough) {
  using Access = Recorder::SteppedAccess;
  const uint64_t O = Address(Os);
  const uint64_t C = Address(Code);
  const struct {
    const char* What;
    std::vector<uint8_t> Code;
    std::vector<Access> Told;  // Rip as an offset into the code page
    uint64_t Rax;
  } Cases[] = {
      // A plain MOV is carried out by the host, told with its operand's size.
      // mov rax, [rcx+8]; ret
      {"a load", {0x48, 0x8B, 0x41, 0x08, 0xC3}, {{0, O + 8, false, 8}}, 0x0807060504030201},
      // mov [rcx+16], rdx; mov rax, rdx; ret
      {"a store",
       {0x48, 0x89, 0x51, 0x10, 0x48, 0x89, 0xD0, 0xC3},
       {{0, O + 16, true, 8}},
       0x1122334455667788},
      // movzx eax, word [rcx+0xFFE]; ret: one access over both pages
      {"a load across the two pages",
       {0x0F, 0xB7, 0x81, 0xFE, 0x0F, 0x00, 0x00, 0xC3},
       {{0, O + 0xFFE, false, 2}},
       0xFFFE},
      // Any other instruction runs on the page opened for it, stepped.
      // add rax, [rcx]; add rax, [rcx+8]; ret: the page is closed again after each
      {"two loads of one page",
       {0x48, 0x03, 0x01, 0x48, 0x03, 0x41, 0x08, 0xC3},
       {{0, O, false}, {3, O + 8, false}},
       0x0807060504030201},
      // add eax, [rcx+0xFFE]; ret: one instruction, both pages, each from its first byte there
      {"an addition across the two pages",
       {0x03, 0x81, 0xFE, 0x0F, 0x00, 0x00, 0xC3},
       {{0, O + 0xFFE, false}, {0, O + 0x1000, false}},
       0xA1A0FFFE},
      // add rdx, [rcx+8]; mov rax, rdx; ret: RAX and RDX as the image left them around the
      // step
      {"an addition into RDX",
       {0x48, 0x03, 0x51, 0x08, 0x48, 0x89, 0xD0, 0xC3},
       {{0, O + 8, false}},
       0x1122334455667788 + 0x0807060504030201},
      // add qword [rcx+8], 1; mov rax, [rcx+8]; ret: a read-modify-write is a write
      {"an increment in place",
       {0x48, 0x83, 0x41, 0x08, 0x01, 0x48, 0x8B, 0x41, 0x08, 0xC3},
       {{0, O + 8, true}, {5, O + 8, false, 8}},
       0x0807060504030202},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::memset(Os, 0, 2 * Page);
    for (size_t Index = 0; Index < 8; ++Index) {
      Os[8 + Index] = static_cast<uint8_t>(Index + 1);
    }
    Os[0xFFE] = 0xFE;
    Os[0xFFF] = 0xFF;
    Os[0x1000] = 0xA0;
    Os[0x1001] = 0xA1;
    const GuestCallResult Result = RunOn(Case.Code, 0x1122334455667788);
    ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
    EXPECT_EQ(Result.Registers.rax, Case.Rax);
    std::vector<Access> Expected = Case.Told;
    for (Access& Each : Expected) {
      Each.Rip += C;
    }
    EXPECT_EQ(Exits.Stepped, Expected);
    EXPECT_FALSE(Machine->Memory().IsPresent(O));
    EXPECT_FALSE(Machine->Memory().IsPresent(O + Page));
    if (Case.Code[1] == 0x89) {
      EXPECT_EQ(std::memcmp(Os + 16, "\x88\x77\x66\x55\x44\x33\x22\x11", 8), 0);
    }
  }
}

// The MOV forms the host carries out: each register comes back as the processor would leave
// it (high bytes, sign and zero extension, a 32-bit load clearing the upper half, a 16-bit one
// keeping it), each memory operand found through its ModRM, SIB and displacement.
TEST_P(SteppedMemoryTest, EachMoveFormLeavesItsRegisterAsTheProcessorWould) {
  using Access = Recorder::SteppedAccess;
  const uint64_t O = Address(Os);
  const std::vector<uint8_t> AllOnes = {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};  // mov rax, -1
  const auto After = [&](std::vector<uint8_t> Bytes) {
    Bytes.insert(Bytes.begin(), AllOnes.begin(), AllOnes.end());
    return Bytes;
  };
  const struct {
    const char* What;
    std::vector<uint8_t> Code;  // then ret
    std::vector<Access> Told;   // Rip as an offset into the code page
    uint64_t Rax;
  } Cases[] = {
      {"mov ah, [rcx+8]", {0x8A, 0x61, 0x08}, {{0, O + 8, false, 1}}, 0x0100},
      {"movsx rax, byte [rcx+16]",
       {0x48, 0x0F, 0xBE, 0x41, 0x10},
       {{0, O + 16, false, 1}},
       0xFFFFFFFFFFFFFF80},
      {"movsxd rax, dword [rcx+13]",
       {0x48, 0x63, 0x41, 0x0D},
       {{0, O + 13, false, 4}},
       0xFFFFFFFF80080706},
      {"mov eax, [rcx+8] clears the upper half",
       After({0x8B, 0x41, 0x08}),
       {{7, O + 8, false, 4}},
       0x04030201},
      {"mov ax, [rcx+8] keeps it",
       After({0x66, 0x8B, 0x41, 0x08}),
       {{7, O + 8, false, 2}},
       0xFFFFFFFFFFFF0201},
      // mov dword [rcx+24], 0x12345678; mov rax, [rcx+24]
      {"an immediate store",
       {0xC7, 0x41, 0x18, 0x78, 0x56, 0x34, 0x12, 0x48, 0x8B, 0x41, 0x18},
       {{0, O + 24, true, 4}, {7, O + 24, false, 8}},
       0x12345678},
      // mov eax, 4; mov [rcx+rax*2+32], dl; movzx eax, byte [rcx+40]
      {"a scaled index",
       {0xB8, 0x04, 0x00, 0x00, 0x00, 0x88, 0x54, 0x41, 0x20, 0x0F, 0xB6, 0x41, 0x28},
       {{5, O + 40, true, 1}, {9, O + 40, false, 1}},
       0x88},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::memset(Os, 0, 2 * Page);
    for (size_t Index = 0; Index < 8; ++Index) {
      Os[8 + Index] = static_cast<uint8_t>(Index + 1);
    }
    Os[16] = 0x80;
    std::vector<uint8_t> Bytes = Case.Code;
    Bytes.push_back(0xC3);
    const GuestCallResult Result = RunOn(Bytes, 0x1122334455667788);
    ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
    EXPECT_EQ(Result.Registers.rax, Case.Rax);
    std::vector<Access> Expected = Case.Told;
    for (Access& Each : Expected) {
      Each.Rip += Address(Code);
    }
    EXPECT_EQ(Exits.Stepped, Expected);
  }
}

// A string move that touches a stepped page is carried out by the host element by element,
// each side on stepped pages told once as the span it covered; an element the guest cannot
// reach stops it there with the page fault the guest would take.
TEST_P(SteppedMemoryTest, AStringMoveIsCarriedOutAndToldAsItsSpans) {
  using Access = Recorder::SteppedAccess;
  const uint64_t O = Address(Os);
  // mov rsi, rcx; lea rsi, [rsi+8]; mov rdi, r8; mov ecx, 3; then the move; ret
  const std::vector<uint8_t> Setup = {0x48, 0x89, 0xCE, 0x48, 0x8D, 0x76, 0x08, 0x4C,
                                      0x89, 0xC7, 0xB9, 0x03, 0x00, 0x00, 0x00};
  const struct {
    const char* What;
    std::vector<uint8_t> Move;  // at offset 15
    uint8_t Phase;
    std::vector<Access> Told;  // Rip as an offset into the code page
    const char* Data;          // the data page's first bytes after it, if it returned
    const char* Stepped;       // the stepped page's bytes at 8 after it
    uint64_t Ax;               // RAX's low 16 bits at the return, when not 0
  } Cases[] = {
      {"rep movsb into the data page",
       {0xF3, 0xA4},
       smmsim::kvm::EntryPhase,
       {{15, O + 8, false, 3}},
       "abc",
       "abc",
       0},
      // xchg rsi, rdi; mov ax, 'zz'; rep stosb: into the stepped page
      {"rep stosb into the stepped page",
       {0x48, 0x87, 0xF7, 0x66, 0xB8, 0x7A, 0x7A, 0xF3, 0xAA},
       smmsim::kvm::EntryPhase,
       {{22, O + 8, true, 3}},
       "\0\0\0",
       "zzz",
       0x7A7A},
      // lodsw: one element, into AX
      {"lodsw",
       {0x66, 0xAD},
       smmsim::kvm::EntryPhase,
       {{15, O + 8, false, 2}},
       "\0\0\0",
       "abc",
       0x6261},
      // The data page is absent under a handler's rules: the first element's write faults.
      {"rep movsb into an absent page",
       {0xF3, 0xA4},
       smmsim::kvm::HandlerPhase,
       {{15, O + 8, false, 1}},
       nullptr,
       "abc",
       0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::memset(Os, 0, 2 * Page);
    std::memcpy(Os + 8, "abc", 3);
    std::memset(Data, 0, Page);
    std::vector<uint8_t> Bytes = Setup;
    Bytes.insert(Bytes.end(), Case.Move.begin(), Case.Move.end());
    Bytes.push_back(0xC3);
    Exits.Stepped.clear();
    Exits.Exceptions.clear();
    std::memset(Code, 0xCC, Page);
    std::memcpy(Code, Bytes.data(), Bytes.size());
    GuestCallSetup Call;
    Call.Routine = Address(Code);
    Call.Arguments = {O, 0, Address(Data), 0};
    Call.StackTop = Address(Stack) + 2 * Page;
    Call.Cr0 = Cr0;
    Call.Cr4 = Cr4;
    Call.Phase = Case.Phase;
    Call.Timeout = std::chrono::milliseconds(2000);
    const GuestCallResult Result = Machine->Call(Call, Exits);
    std::vector<Access> Expected = Case.Told;
    for (Access& Each : Expected) {
      Each.Rip += Address(Code);
    }
    EXPECT_EQ(Exits.Stepped, Expected);
    EXPECT_EQ(std::memcmp(Os + 8, Case.Stepped, 3), 0);
    if (Case.Data == nullptr) {
      ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
      ASSERT_EQ(Exits.Exceptions.size(), 1U);
      EXPECT_EQ(Exits.Exceptions[0].Vector, 14U);
      EXPECT_EQ(Exits.Exceptions[0].Cr2, Address(Data));
      EXPECT_EQ(Exits.Exceptions[0].Rip, Address(Code) + 15);
      EXPECT_EQ(Exits.Exceptions[0].ErrorCode & 3, 2U);  // not present, a write
      continue;
    }
    ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
    EXPECT_EQ(std::memcmp(Data, Case.Data, 3), 0);
    if (Case.Ax != 0) {
      EXPECT_EQ(Result.Registers.rax & 0xFFFF, Case.Ax);
    }
    EXPECT_FALSE(Machine->Memory().IsPresent(O));
  }
}

// The trap flag that steps the access is the host's: the image reads its flags as it left
// them, and its own trap flag survives the step.
TEST_P(SteppedMemoryTest, TheImageNeverSeesTheStepsTrapFlag) {
  // add rax, [rcx]; pushfq; pop rax; ret
  const GuestCallResult Result = RunOn({0x48, 0x03, 0x01, 0x9C, 0x58, 0xC3});
  ASSERT_EQ(Result.Stop, GuestStop::Returned) << Result.Detail;
  EXPECT_EQ(Result.Registers.rax & 0x100, 0U);
  EXPECT_EQ(Exits.Stepped.size(), 1U);
}

// Executing a stepped page, or touching one the call hides, is no access the host opens: the
// call ends at the page fault.
TEST_P(SteppedMemoryTest, AFetchOrAHiddenPageEndsTheCallUntold) {
  // jmp rcx
  GuestCallResult Result = RunOn({0xFF, 0xE1});
  ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
  ASSERT_EQ(Exits.Exceptions.size(), 1U);
  EXPECT_EQ(Exits.Exceptions[0].Vector, 14U);
  EXPECT_EQ(Exits.Exceptions[0].Cr2, Address(Os));
  EXPECT_TRUE(Exits.Stepped.empty());
  // mov rax, [rcx + 0x1000]; ret, the second page hidden
  Result = RunOn({0x48, 0x8B, 0x81, 0x00, 0x10, 0x00, 0x00, 0xC3}, 0, {{Address(Os) + Page, Page}});
  ASSERT_EQ(Result.Stop, GuestStop::Exception) << Result.Detail;
  ASSERT_EQ(Exits.Exceptions.size(), 1U);
  EXPECT_EQ(Exits.Exceptions[0].Cr2, Address(Os) + Page);
  EXPECT_TRUE(Exits.Stepped.empty());
}

INSTANTIATE_TEST_SUITE_P(AtEachLevel, SteppedMemoryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Level) {
                           return Level.param ? "Cpl3" : "Cpl0";
                         });

INSTANTIATE_TEST_SUITE_P(AtEachLevel, GuestMachineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Level) {
                           return Level.param ? "Cpl3" : "Cpl0";
                         });

}  // namespace

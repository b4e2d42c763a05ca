#include "sim/kvm/GuestCode.h"

#include <cstring>
#include <initializer_list>

namespace smmsim::kvm {

namespace {

constexpr uint16_t CodeSelector = 0x08;
constexpr uint16_t DataSelector = 0x10;
constexpr uint16_t TaskSelector = 0x18;
// The low bits 3 are the requested privilege level. The user selectors start at 0x28 because the
// 64-bit TSS descriptor at 0x18 takes two slots.
constexpr uint16_t UserCodeSelector = 0x28 | 3;
constexpr uint16_t UserDataSelector = 0x30 | 3;
constexpr size_t TssOffset = 0x100;
constexpr size_t IdtOffset = 0x800;
constexpr uint32_t TssLimit = 0x67;
constexpr uint64_t EferLongModeEnable = 0x100;
constexpr uint64_t EferLongModeActive = 0x400;
constexpr uint64_t EferNoExecuteEnable = 0x800;

constexpr uint8_t OutBridge[] = {0xE6, static_cast<uint8_t>(BridgePort)};  // out 0xEB, al
constexpr uint8_t Halt = 0xF4;
constexpr uint8_t Breakpoint = 0xCC;

// Copies bytewise because the TSS has 64-bit fields at offsets 4 and 36, which are not multiples
// of 8.
void Put64(uint8_t* At, uint64_t Value) { std::memcpy(At, &Value, sizeof(Value)); }

// One stub: Prefix, the bridge's out, then a halt the host never lets it reach.
void PutStub(uint8_t* Slot, const uint8_t* Prefix, size_t PrefixSize) {
  std::memset(Slot, Breakpoint, StubSize);
  if (PrefixSize != 0) {
    std::memcpy(Slot, Prefix, PrefixSize);
  }
  std::memcpy(Slot + PrefixSize, OutBridge, sizeof(OutBridge));
  Slot[PrefixSize + sizeof(OutBridge)] = Halt;
}

// mov [rip + disp32], al, to the bridge page's byte Offset; then a halt never reached.
void PutBridgeStub(uint8_t* Slot, uint64_t SlotVirtual, uint64_t Bridge, size_t Offset) {
  std::memset(Slot, Breakpoint, StubSize);
  constexpr size_t Length = 6;
  // The processor counts from the end of the six-byte instruction: a slot at 0x1000, the bridge at
  // 0x5000 and Offset 1 give 0x5001 - 0x1006 = 0x3FFB. The target must lie within 2 GiB of the
  // slot to fit. The store changes no register, so a service's arguments are still in place.
  const auto Displacement = static_cast<int32_t>(static_cast<int64_t>(Bridge + Offset) -
                                                 static_cast<int64_t>(SlotVirtual + Length));
  Slot[0] = 0x88;
  Slot[1] = 0x05;
  std::memcpy(Slot + 2, &Displacement, sizeof(Displacement));
  Slot[Length] = Halt;
}

kvm_segment FlatSegment(uint16_t Selector, uint8_t Type, bool Code) {
  kvm_segment Segment{};
  Segment.dpl = Selector & 3;
  Segment.base = 0;
  Segment.limit = 0xFFFFFFFF;
  Segment.selector = Selector;
  Segment.type = Type;
  Segment.present = 1;
  Segment.db = Code ? 0 : 1;
  Segment.s = 1;
  Segment.l = Code ? 1 : 0;
  Segment.g = 1;
  return Segment;
}

}  // namespace

// Has to match what the processor does: the stub pushes a zero where this is false, and a wrong
// answer would shift the frame by eight bytes.
bool PushesErrorCode(unsigned Vector) {
  switch (Vector) {
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
    case 21:
    case 29:
    case 30:
      return true;
    default:
      return false;
  }
}

const char* ExceptionName(unsigned Vector) {
  static constexpr const char* Names[ExceptionVectors] = {
      "#DE (divide error)",
      "#DB (debug)",
      "NMI",
      "#BP (breakpoint)",
      "#OF (overflow)",
      "#BR (bound range)",
      "#UD (invalid opcode)",
      "#NM (device not available)",
      "#DF (double fault)",
      "vector 9",
      "#TS (invalid TSS)",
      "#NP (segment not present)",
      "#SS (stack fault)",
      "#GP (general protection)",
      "#PF (page fault)",
      "vector 15",
      "#MF (x87 floating point)",
      "#AC (alignment check)",
      "#MC (machine check)",
      "#XM (SIMD floating point)",
      "#VE (virtualization)",
      "#CP (control protection)",
  };
  return Vector < ExceptionVectors && Names[Vector] != nullptr ? Names[Vector] : "exception";
}

void BuildDescriptorPage(uint8_t* Page) {
  std::memset(Page, 0, 4096);
  // Null, 64-bit code (P, S, type 0xB, L, G), data (P, S, type 3, D/B, G), then the TSS. Each
  // type has its accessed bit set, so the processor never writes this read-only page.
  Put64(Page + CodeSelector, 0x00AF9B000000FFFFULL);
  Put64(Page + DataSelector, 0x00CF93000000FFFFULL);
  const uint64_t Tss = DescriptorAddress + TssOffset;
  uint64_t Low =
      TssLimit | ((Tss & 0xFFFFFF) << 16) | (uint64_t{0x8B} << 40) | (((Tss >> 24) & 0xFF) << 56);
  Put64(Page + TaskSelector, Low);
  Put64(Page + TaskSelector + 8, Tss >> 32);
  // The same flat segments at DPL 3.
  Put64(Page + (UserCodeSelector & ~3), 0x00AFFB000000FFFFULL);
  Put64(Page + (UserDataSelector & ~3), 0x00CFF3000000FFFFULL);
  // TSS: RSP0 at offset 4 and IST1 at offset 36; the I/O map base past the limit, so no port is
  // allowed by it.
  Put64(Page + TssOffset + 4, ExceptionStackTop);
  Put64(Page + TssOffset + 36, ExceptionStackTop);
  const uint16_t NoIoMap = TssLimit + 1;
  std::memcpy(Page + TssOffset + 102, &NoIoMap, sizeof(NoIoMap));
  for (unsigned Vector = 0; Vector < ExceptionVectors; ++Vector) {
    const uint64_t Handler = ExceptionStubAddress + Vector * StubSize;
    uint8_t* Gate = Page + IdtOffset + size_t{Vector} * 16;
    const uint64_t GateLow = (Handler & 0xFFFF) | (uint64_t{CodeSelector} << 16) |
                             (uint64_t{1} << 32) /* IST1 */ | (uint64_t{0x8E} << 40) |
                             (((Handler >> 16) & 0xFFFF) << 48);
    Put64(Gate, GateLow);
    Put64(Gate + 8, Handler >> 32);
  }
}

void BuildExceptionStubPage(uint8_t* Page) {
  std::memset(Page, Breakpoint, 4096);
  for (unsigned Vector = 0; Vector < ExceptionVectors; ++Vector) {
    // push 0 (for vectors without an error code), push vector.
    uint8_t Prefix[4];
    size_t Size = 0;
    if (!PushesErrorCode(Vector)) {
      Prefix[Size++] = 0x6A;
      Prefix[Size++] = 0x00;
    }
    Prefix[Size++] = 0x6A;
    Prefix[Size++] = static_cast<uint8_t>(Vector);
    PutStub(Page + Vector * StubSize, Prefix, Size);
    // Past the bridge: drop vector and error code, return to the interrupted code (the host
    // has set the frame to where it goes on).
    constexpr uint8_t Return[] = {0x48, 0x83, 0xC4, 0x10, 0x48, 0xCF};
    std::memcpy(Page + Vector * StubSize + Size + sizeof(OutBridge), Return, sizeof(Return));
  }
  PutStub(Page + PortProbeOffset, nullptr, 0);
  // invlpg [rax]; invlpg [rdx]; mov rax, [rsp-8]; mov rdx, [rsp-16]; add rsp, 16; iretq
  constexpr uint8_t FlushReturn[] = {0x0F, 0x01, 0x38, 0x0F, 0x01, 0x3A, 0x48, 0x8B,
                                     0x44, 0x24, 0xF8, 0x48, 0x8B, 0x54, 0x24, 0xF0,
                                     0x48, 0x83, 0xC4, 0x10, 0x48, 0xCF};
  std::memcpy(Page + FlushReturnOffset, FlushReturn, sizeof(FlushReturn));
}

void BuildServicePage(uint8_t* Page, uint64_t Virtual, size_t First, size_t Count) {
  std::memset(Page, Breakpoint, 4096);
  for (size_t Index = 0; Index < Count; ++Index) {
    PutBridgeStub(Page + Index * StubSize, Virtual + Index * StubSize, BridgeAddress,
                  First + Index);
  }
  if (Virtual == BootStubAddress) {
    constexpr uint8_t SseProbe[] = {0x0F, 0x57, 0xC0, 0xC3};
    std::memcpy(Page + SseProbeOffset, SseProbe, sizeof(SseProbe));
  }
}

// CS and SS change together because their privilege levels have to agree. FS and GS bases are
// reset to zero on the way.
void SetCodeLevel(kvm_sregs& Registers, bool User) {
  Registers.cs = FlatSegment(User ? UserCodeSelector : CodeSelector, 0xB, true);
  for (kvm_segment* Data :
       {&Registers.ds, &Registers.es, &Registers.fs, &Registers.gs, &Registers.ss}) {
    *Data = FlatSegment(User ? UserDataSelector : DataSelector, 0x3, false);
  }
}

void SetLongMode(kvm_sregs& Registers, uint64_t RootTable, uint64_t Cr0, uint64_t Cr4, bool User) {
  SetCodeLevel(Registers, User);
  kvm_segment Task{};
  Task.base = DescriptorAddress + TssOffset;
  Task.limit = TssLimit;
  Task.selector = TaskSelector;
  Task.type = 0xB;  // busy 64-bit TSS
  Task.present = 1;
  Registers.tr = Task;
  kvm_segment Local{};
  Local.unusable = 1;
  Registers.ldt = Local;
  Registers.gdt.base = DescriptorAddress;
  Registers.gdt.limit = (UserDataSelector & ~3) + 8 - 1;
  Registers.idt.base = DescriptorAddress + IdtOffset;
  Registers.idt.limit = ExceptionVectors * 16 - 1;
  Registers.cr0 = Cr0;
  Registers.cr3 = RootTable;
  Registers.cr4 = Cr4;
  Registers.efer = EferLongModeEnable | EferLongModeActive | EferNoExecuteEnable;
}

}  // namespace smmsim::kvm

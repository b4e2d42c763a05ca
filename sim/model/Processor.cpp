/*
 * Holds the emulated register state of one CPU and the record of the privileged instructions
 * carried out on it. Model-specific registers live in a fixed array of slots, which Reset fills
 * from a small table and which lookups scan in order, so finding or changing one allocates
 * nothing. Record stamps each event and appends it to the ring, and FormatProcessorEvent later
 * turns an event into report text.
 */
#include "sim/model/Processor.h"

#include <iterator>

#include "sim/model/EventLog.h"
#include "sim/rules/TrapRing.h"

namespace smmsim {

namespace {

struct ResetMsr {
  uint32_t Index;
  uint64_t Value;
};

// A few registers an SMM driver may touch, with the values a booted platform holds.
constexpr ResetMsr ResetMsrs[] = {
    {0x0000001B, 0xFEE00800},          // IA32_APIC_BASE: enabled (bit 8 added on CPU 0)
    {0x00000277, 0x0007040600070406},  // IA32_PAT: the power-on attribute table
    {0x000002FF, 0x00000C06},          // IA32_MTRR_DEF_TYPE: MTRRs on, write-back
    {0xC0000080, 0x00000D01},          // IA32_EFER: SCE, LME, LMA, NXE
};
// Reset copies the table into the slots by position without a bound check of its own, so this must
// hold.
static_assert(std::size(ResetMsrs) <= SimulatedMsrCapacity);
constexpr uint32_t ApicBaseMsr = 0x1B;
constexpr uint64_t ApicBaseBootstrap = uint64_t{1} << 8;

}  // namespace

Processor::Processor(size_t Index) : Index_(Index) { Reset(); }

void Processor::Reset() {
  Registers_ = ProcessorRegisters{};
  // Clearing every slot first drops registers that SetMsr added since the last reset.
  for (MsrSlot& Slot : MsrFile_) {
    Slot = MsrSlot{};
  }
  for (size_t Each = 0; Each < std::size(ResetMsrs); ++Each) {
    MsrFile_[Each] = MsrSlot{ResetMsrs[Each].Index, true, ResetMsrs[Each].Value};
  }
  // Only the bootstrap processor carries the BSP flag.
  if (Index_ == 0) {
    *FindMsr(ApicBaseMsr) |= ApicBaseBootstrap;
  }
}

uint64_t* Processor::FindMsr(uint32_t Index) {
  for (MsrSlot& Slot : MsrFile_) {
    // Held must be tested too: an empty slot has Index 0 and would otherwise answer for register
    // 0.
    if (Slot.Held && Slot.Index == Index) {
      return &Slot.Value;
    }
  }
  return nullptr;
}

bool Processor::SetMsr(uint32_t Index, uint64_t Value) {
  // Looking for the register before a free slot keeps each index in one slot at most. A full file
  // therefore still accepts a new value for a register it holds.
  if (uint64_t* Held = FindMsr(Index)) {
    *Held = Value;
    return true;
  }
  for (MsrSlot& Slot : MsrFile_) {
    if (!Slot.Held) {
      Slot = MsrSlot{Index, true, Value};
      return true;
    }
  }
  return false;
}

void Processor::RemoveMsr(uint32_t Index) {
  for (MsrSlot& Slot : MsrFile_) {
    if (Slot.Held && Slot.Index == Index) {
      Slot = MsrSlot{};
    }
  }
}

std::optional<uint64_t> Processor::Msr(uint32_t Index) const {
  for (const MsrSlot& Slot : MsrFile_) {
    if (Slot.Held && Slot.Index == Index) {
      return Slot.Value;
    }
  }
  return std::nullopt;
}

// Goes in slot order, which need not be the order of adding, as SetMsr reuses the first slot
// RemoveMsr emptied.
std::vector<std::pair<uint32_t, uint64_t>> Processor::Msrs() const {
  std::vector<std::pair<uint32_t, uint64_t>> Held;
  for (const MsrSlot& Slot : MsrFile_) {
    if (Slot.Held) {
      Held.emplace_back(Slot.Index, Slot.Value);
    }
  }
  return Held;
}

void Processor::Record(ProcessorEvent Event) {
  // The number comes from a counter port writes share, and it replaces whatever the caller put
  // there.
  Event.Sequence = NextTrapSequence();
  Events_.Append(Event);
}

namespace {

std::string InstructionText(const ProcessorEvent& Event) {
  const std::string ControlRegister = "CR" + std::to_string(Event.Register);
  switch (Event.Kind) {
    case ProcessorEventKind::ReadControlRegister:
      return "mov " + ControlRegister + " -> " + HexText(Event.Value);
    case ProcessorEventKind::WriteControlRegister:
      return "mov " + ControlRegister + " <- " + HexText(Event.Value);
    case ProcessorEventKind::WriteBackInvalidate:
      return "wbinvd";
    case ProcessorEventKind::ReadMsr:
      return "rdmsr " + HexText(Event.Register) + " -> " + HexText(Event.Value);
    case ProcessorEventKind::WriteMsr:
      return "wrmsr " + HexText(Event.Register) + " <- " + HexText(Event.Value);
    case ProcessorEventKind::ClearInterruptFlag:
      return "cli";
    case ProcessorEventKind::SetInterruptFlag:
      return "sti";
    case ProcessorEventKind::AdvanceShadowStack:
      return "incssp " + std::to_string(Event.Value);
  }
  // Reached only by a value outside the enumeration, since each named kind returns above.
  return "processor event " + std::to_string(static_cast<unsigned>(Event.Kind));
}

}  // namespace

std::string FormatProcessorEvent(const ProcessorEvent& Event) {
  return InstructionText(Event) +
         (Event.OtherCpu >= 0 ? " on CPU " + std::to_string(Event.OtherCpu) : std::string());
}

}  // namespace smmsim

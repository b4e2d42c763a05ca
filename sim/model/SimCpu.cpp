#include "sim/model/SimCpu.h"

#include <iterator>

#include "sim/model/EventLog.h"
#include "sim/rules/TrapRing.h"

namespace smmsim {

namespace {

struct MsrSlot {
  uint32_t Index = 0;
  bool Held = false;
  uint64_t Value = 0;
};

// A few registers an SMM driver may touch, with the values a booted platform holds.
constexpr MsrSlot ResetMsrs[] = {
    {0x0000001B, true, 0xFEE00900},          // IA32_APIC_BASE: enabled, bootstrap processor
    {0x00000277, true, 0x0007040600070406},  // IA32_PAT: the power-on attribute table
    {0x000002FF, true, 0x00000C06},          // IA32_MTRR_DEF_TYPE: MTRRs on, write-back
    {0xC0000080, true, 0x00000D01},          // IA32_EFER: SCE, LME, LMA, NXE
};
static_assert(std::size(ResetMsrs) <= SimulatedMsrCapacity);

constexpr MsrSlot EmptySlot{};

constinit SimCpuRegisters Registers{};
constinit MsrSlot MsrFile[SimulatedMsrCapacity] = {ResetMsrs[0], ResetMsrs[1], ResetMsrs[2],
                                                   ResetMsrs[3]};
constinit TrapRing<ProcessorEvent, TrapRecordLimit> EventRing;

}  // namespace

SimCpuRegisters& SimulatedCpu() { return Registers; }

void ResetSimulatedCpu() {
  Registers = SimCpuRegisters{};
  for (MsrSlot& Slot : MsrFile) {
    Slot = EmptySlot;
  }
  for (size_t Index = 0; Index < std::size(ResetMsrs); ++Index) {
    MsrFile[Index] = ResetMsrs[Index];
  }
}

uint64_t* FindSimulatedMsr(uint32_t Index) {
  for (MsrSlot& Slot : MsrFile) {
    if (Slot.Held && Slot.Index == Index) {
      return &Slot.Value;
    }
  }
  return nullptr;
}

bool SetSimulatedMsr(uint32_t Index, uint64_t Value) {
  if (uint64_t* Held = FindSimulatedMsr(Index)) {
    *Held = Value;
    return true;
  }
  for (MsrSlot& Slot : MsrFile) {
    if (!Slot.Held) {
      Slot = MsrSlot{Index, true, Value};
      return true;
    }
  }
  return false;
}

void RemoveSimulatedMsr(uint32_t Index) {
  for (MsrSlot& Slot : MsrFile) {
    if (Slot.Held && Slot.Index == Index) {
      Slot = EmptySlot;
    }
  }
}

std::optional<uint64_t> SimulatedMsr(uint32_t Index) {
  if (const uint64_t* Held = FindSimulatedMsr(Index)) {
    return *Held;
  }
  return std::nullopt;
}

std::vector<std::pair<uint32_t, uint64_t>> SimulatedMsrs() {
  std::vector<std::pair<uint32_t, uint64_t>> Held;
  for (const MsrSlot& Slot : MsrFile) {
    if (Slot.Held) {
      Held.emplace_back(Slot.Index, Slot.Value);
    }
  }
  return Held;
}

void RecordProcessorEvent(ProcessorEvent Event) {
  Event.Sequence = NextTrapSequence();
  EventRing.Append(Event);
}

size_t ProcessorEventCount() { return EventRing.Count(); }

std::vector<ProcessorEvent> ProcessorEventsSince(size_t Mark) { return EventRing.Since(Mark); }

std::string FormatProcessorEvent(const ProcessorEvent& Event) {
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
  return "processor event " + std::to_string(static_cast<unsigned>(Event.Kind));
}

}  // namespace smmsim

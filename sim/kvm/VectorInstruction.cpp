/*
 * Decodes a small set of SSE loads and stores from raw bytes and carries out their data half on a
 * kvm_fpu image. DecodeVectorInstruction matches prefix, opcode and ModRM against the Forms table
 * and fills a VectorInstruction; VectorOperandAddress turns its operand into an address, and
 * VectorStoreBytes or VectorLoadBytes then copies between a buffer and the vector state. Nothing
 * here reaches guest memory or tests alignment: the decoder only reports Aligned, and acting on it
 * is left to the caller.
 */
#include "sim/kvm/VectorInstruction.h"

#include <cstring>

namespace smmsim::kvm {

namespace {

constexpr uint8_t OperandSizePrefix = 0x66;
constexpr uint8_t RepPrefix = 0xF3;
constexpr uint8_t RexW = 8;
constexpr uint8_t RexR = 4;
constexpr uint8_t RexX = 2;
constexpr uint8_t RexB = 1;
// MXCSR bits 16 to 31 are reserved on every processor with SSE2 (DAZ included below them):
// LDMXCSR of a value with any of them set raises #GP.
constexpr uint32_t MxcsrReserved = 0xFFFF0000;

// One opcode of the set: the mandatory prefix it needs (0: none), the byte after 0F, and for
// 0F AE the ModRM reg field that selects it.
struct VectorForm {
  uint8_t Prefix;
  uint8_t Opcode;
  std::optional<uint8_t> Extension;
  VectorOperation Operation;
  bool Aligned;
};

// No two rows match the same bytes, so their order is free. The prefix must match exactly: F3 0F
// 10 is movss, a 4-byte load, and must not pass for movups.
constexpr VectorForm Forms[] = {
    {0, 0xAE, 3, VectorOperation::StoreMxcsr, false},                  // stmxcsr
    {0, 0xAE, 2, VectorOperation::LoadMxcsr, false},                   // ldmxcsr
    {RepPrefix, 0x6F, std::nullopt, VectorOperation::LoadXmm, false},  // movdqu xmm, m
    {RepPrefix, 0x7F, std::nullopt, VectorOperation::StoreXmm, false},
    {OperandSizePrefix, 0x6F, std::nullopt, VectorOperation::LoadXmm, true},  // movdqa
    {OperandSizePrefix, 0x7F, std::nullopt, VectorOperation::StoreXmm, true},
    {0, 0x10, std::nullopt, VectorOperation::LoadXmm, false},  // movups
    {0, 0x11, std::nullopt, VectorOperation::StoreXmm, false},
    {0, 0x28, std::nullopt, VectorOperation::LoadXmm, true},  // movaps
    {0, 0x29, std::nullopt, VectorOperation::StoreXmm, true},
};

// Bytes must hold 1 to 8 bytes; an empty span would make the sign shift below undefined, so the
// decoder skips the call when there is no displacement. The single byte F8 gives 0xF8, its top bit
// is set, and filling the bits from 8 up yields -8.
int64_t SignedLittleEndian(std::span<const uint8_t> Bytes) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Bytes.size(); ++Index) {
    Value |= uint64_t{Bytes[Index]} << (8 * Index);
  }
  const unsigned Bits = static_cast<unsigned>(Bytes.size() * 8);
  if (Bits < 64 && (Value >> (Bits - 1)) != 0) {
    Value |= ~uint64_t{0} << Bits;
  }
  return static_cast<int64_t>(Value);
}

}  // namespace

std::optional<VectorInstruction> DecodeVectorInstruction(std::span<const uint8_t> Bytes) {
  size_t At = 0;
  uint8_t Prefix = 0;
  if (At < Bytes.size() && (Bytes[At] == OperandSizePrefix || Bytes[At] == RepPrefix)) {
    Prefix = Bytes[At++];
  }
  uint8_t Rex = 0;
  // REX counts only directly before 0F. In 48 66 0F the byte after REX is 66, so the check below
  // refuses it.
  if (At < Bytes.size() && (Bytes[At] & 0xF0) == 0x40) {
    Rex = Bytes[At++];
  }
  if (At + 3 > Bytes.size() || Bytes[At] != 0x0F) {
    return std::nullopt;
  }
  const uint8_t Opcode = Bytes[At + 1];
  const uint8_t ModRm = Bytes[At + 2];
  At += 3;
  const uint8_t Mod = ModRm >> 6;
  const uint8_t Reg = (ModRm >> 3) & 7;
  const uint8_t Rm = ModRm & 7;
  if (Mod == 3) {
    return std::nullopt;
  }
  const VectorForm* Form = nullptr;
  for (const VectorForm& Each : Forms) {
    if (Each.Prefix == Prefix && Each.Opcode == Opcode &&
        (!Each.Extension.has_value() || *Each.Extension == Reg)) {
      Form = &Each;
      break;
    }
  }
  // REX.W turns other 0F AE forms into their 64-bit kinds; none is asked of these two.
  if (Form == nullptr || (Form->Extension.has_value() && (Rex & RexW) != 0)) {
    return std::nullopt;
  }
  VectorInstruction Found;
  Found.Operation = Form->Operation;
  Found.Aligned = Form->Aligned;
  // For 0F AE the reg field is part of the opcode, so Xmm stays 0. F3 44 0F 6F 45 F0 has REX.R set
  // and reg 0, which gives XMM8; its operand is register 5 with displacement -16, and Length is 6.
  if (!Form->Extension.has_value()) {
    Found.Xmm = static_cast<uint8_t>(Reg | ((Rex & RexR) != 0 ? 8 : 0));
  }
  VectorOperand& Operand = Found.Operand;
  size_t DisplacementSize = Mod == 1 ? 1 : Mod == 2 ? 4 : 0;
  // Tested without REX.B: R12 shares the low bits of RSP and needs a SIB byte too.
  if (Rm == 4) {
    if (At >= Bytes.size()) {
      return std::nullopt;
    }
    const uint8_t Sib = Bytes[At++];
    const auto Index = static_cast<uint8_t>(((Sib >> 3) & 7) | ((Rex & RexX) != 0 ? 8 : 0));
    const auto Base = static_cast<uint8_t>((Sib & 7) | ((Rex & RexB) != 0 ? 8 : 0));
    Operand.Scale = static_cast<uint8_t>(1U << (Sib >> 6));
    // Tested with REX.X included: 4 means no index, while 12 (R12) is a valid one.
    if (Index != 4) {
      Operand.Index = Index;
    }
    if ((Sib & 7) == 5 && Mod == 0) {
      DisplacementSize = 4;  // no base
    } else {
      Operand.Base = Base;
    }
  } else if (Rm == 5 && Mod == 0) {
    Operand.RipRelative = true;
    DisplacementSize = 4;
  } else {
    Operand.Base = static_cast<uint8_t>(Rm | ((Rex & RexB) != 0 ? 8 : 0));
  }
  if (At + DisplacementSize > Bytes.size()) {
    return std::nullopt;
  }
  Operand.Displacement =
      DisplacementSize == 0 ? 0 : SignedLittleEndian(Bytes.subspan(At, DisplacementSize));
  Found.Length = At + DisplacementSize;
  return Found;
}

uint64_t VectorOperandAddress(const VectorInstruction& Instruction,
                              std::span<const uint64_t, 16> General, uint64_t InstructionAddress) {
  const VectorOperand& Operand = Instruction.Operand;
  // Unsigned arithmetic wraps as addresses do: displacement -16 added to a base of 0x1000 gives
  // 0xFF0.
  uint64_t Address = static_cast<uint64_t>(Operand.Displacement);
  if (Operand.RipRelative) {
    Address += InstructionAddress + Instruction.Length;
  }
  if (Operand.Base.has_value()) {
    Address += General[*Operand.Base];
  }
  if (Operand.Index.has_value()) {
    Address += General[*Operand.Index] * Operand.Scale;
  }
  return Address;
}

void VectorStoreBytes(const VectorInstruction& Instruction, const kvm_fpu& Fpu, uint8_t* Out) {
  if (Instruction.Operation == VectorOperation::StoreMxcsr) {
    std::memcpy(Out, &Fpu.mxcsr, sizeof(Fpu.mxcsr));
  } else {
    std::memcpy(Out, Fpu.xmm[Instruction.Xmm], sizeof(Fpu.xmm[0]));
  }
}

bool VectorLoadBytes(const VectorInstruction& Instruction, const uint8_t* In, kvm_fpu& Fpu) {
  if (Instruction.Operation == VectorOperation::LoadMxcsr) {
    uint32_t Value = 0;
    std::memcpy(&Value, In, sizeof(Value));
    // Tested on a local copy, so a refused value never reaches Fpu.
    if ((Value & MxcsrReserved) != 0) {
      return false;
    }
    Fpu.mxcsr = Value;
  } else {
    std::memcpy(Fpu.xmm[Instruction.Xmm], In, sizeof(Fpu.xmm[0]));
  }
  return true;
}

}  // namespace smmsim::kvm

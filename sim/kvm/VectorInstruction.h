// The vector-state instructions the kvm engine carries out itself when the hypervisor cannot
// (a kernel that runs CPL 0 guest code by emulating it, with no SSE in its emulator): STMXCSR
// and LDMXCSR with a memory operand, and the 128-bit moves MOVDQU, MOVDQA, MOVUPS and MOVAPS
// between an XMM register and memory, in both directions. The decoder takes these encodings
// exactly and nothing else; engine-free, so it is tested without a guest.
#pragma once

#include <linux/kvm.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace smmsim::kvm {

enum class VectorOperation : uint8_t {
  StoreMxcsr,  // stmxcsr m32
  LoadMxcsr,   // ldmxcsr m32
  StoreXmm,    // movdqu/movdqa/movups/movaps m128, xmm
  LoadXmm,     // movdqu/movdqa/movups/movaps xmm, m128
};

// A memory operand as ModRM, SIB and displacement give it (64-bit addressing only).
struct VectorOperand {
  std::optional<uint8_t> Base;   // general register number (0 = RAX ... 15 = R15)
  std::optional<uint8_t> Index;  // never RSP
  uint8_t Scale = 1;
  bool RipRelative = false;  // relative to the next instruction
  int64_t Displacement = 0;
};

struct VectorInstruction {
  VectorOperation Operation = VectorOperation::StoreMxcsr;
  uint8_t Xmm = 0;       // XMM0 to XMM15, for the moves
  bool Aligned = false;  // movdqa/movaps: #GP unless the address is a multiple of 16
  VectorOperand Operand;
  size_t Length = 0;

  size_t AccessSize() const {
    return Operation == VectorOperation::StoreMxcsr || Operation == VectorOperation::LoadMxcsr ? 4
                                                                                               : 16;
  }
  bool Writes() const {
    return Operation == VectorOperation::StoreMxcsr || Operation == VectorOperation::StoreXmm;
  }
};

// The instruction at the start of Bytes when it is one of the forms above with all its bytes
// present: at most one mandatory prefix (F3 for movdqu, 66 for movdqa, none otherwise), then
// an optional REX, 0F, the opcode, a ModRM naming memory, SIB and displacement as it says.
// Any other prefix (address size, segment, lock, a second one), a VEX form, a register
// operand or a missing byte gives nothing.
std::optional<VectorInstruction> DecodeVectorInstruction(std::span<const uint8_t> Bytes);

// The operand's linear address: General holds RAX to R15 by number, InstructionAddress is
// where the instruction starts (flat 64-bit segments, so no segment base is added).
uint64_t VectorOperandAddress(const VectorInstruction& Instruction,
                              std::span<const uint64_t, 16> General, uint64_t InstructionAddress);

// What a store writes (AccessSize() bytes into Out) from the vCPU's vector state.
void VectorStoreBytes(const VectorInstruction& Instruction, const kvm_fpu& Fpu, uint8_t* Out);
// What a load read (AccessSize() bytes) put into the vector state; false, the state unchanged,
// for LDMXCSR of a value with a reserved bit set (the #GP it raises).
bool VectorLoadBytes(const VectorInstruction& Instruction, const uint8_t* In, kvm_fpu& Fpu);

}  // namespace smmsim::kvm

// The decoder of the vector-state instructions the kvm engine carries out in the hypervisor's
// place: each encoding it takes, with its operand as the ModRM, SIB and REX bits give it
// (worked out by hand from the encoding rules), and the neighbours it must refuse.
#include "sim/kvm/VectorInstruction.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using smmsim::kvm::DecodeVectorInstruction;
using smmsim::kvm::VectorInstruction;
using smmsim::kvm::VectorOperandAddress;
using smmsim::kvm::VectorOperation;

// Stands for an absent base or index. Encoded register numbers run from 0 to 15, so 0xFF cannot be
// mistaken for one.
constexpr uint8_t None = 0xFF;

// The rows below fill this by position, so a field moved or inserted here shifts the values after
// it in each row.
struct DecodeCase {
  const char* What;
  std::vector<uint8_t> Bytes;
  VectorOperation Operation;
  // The ModRM reg field, plus 8 when REX.R is set. The two MXCSR rows expect 0, because there the
  // reg field selects the operation (/2 loads, /3 stores) and names no register.
  uint8_t Xmm;
  // True for the movdqa and movaps forms, whose memory operand must lie on a 16-byte boundary; the
  // movdqu, movups and MXCSR rows expect false.
  bool Aligned;
  uint8_t Base;   // None: no base
  uint8_t Index;  // None: no index
  // The factor itself (1, 2, 4 or 8), not the two SIB bits that encode it; 1 where there is no
  // index.
  uint8_t Scale;
  bool RipRelative;
  // Signed, as the processor extends it: the disp8 0xF0 is -0x10. That is why +0xE8 needs a disp32
  // in its row: as a disp8 it would mean -0x18.
  int64_t Displacement;
  // Counts prefixes, REX, opcode, ModRM, SIB and displacement. A RIP-relative operand depends on
  // it, since its address counts from the end of the instruction.
  size_t Length;
};

TEST(VectorInstruction, DecodesEachFormWithItsOperand) {
  // Worked example, 66 0F 7F 7C 91 10: ModRM 7C is mod 01, reg 7, rm 100, so a SIB and a disp8
  // follow; SIB 91 is scale 4, index 2 (RDX), base 1 (RCX). The special cases have rows too: index
  // 100 means none unless REX.X makes it R12, and base 101 means none under mod 00 but R13 under
  // mod 01 with REX.B.
  const DecodeCase Cases[] = {
      {"stmxcsr [rcx+0x50]",
       {0x0F, 0xAE, 0x59, 0x50},
       VectorOperation::StoreMxcsr,
       0,
       false,
       1,
       None,
       1,
       false,
       0x50,
       4},
      {"ldmxcsr [rcx+0x50]",
       {0x0F, 0xAE, 0x51, 0x50},
       VectorOperation::LoadMxcsr,
       0,
       false,
       1,
       None,
       1,
       false,
       0x50,
       4},
      {"movdqu [rcx+0x58], xmm6",
       {0xF3, 0x0F, 0x7F, 0x71, 0x58},
       VectorOperation::StoreXmm,
       6,
       false,
       1,
       None,
       1,
       false,
       0x58,
       5},
      {"movdqu [rcx+0x78], xmm8 (REX.R)",
       {0xF3, 0x44, 0x0F, 0x7F, 0x41, 0x78},
       VectorOperation::StoreXmm,
       8,
       false,
       1,
       None,
       1,
       false,
       0x78,
       6},
      {"movdqu xmm15, [rcx+0xE8] (disp32)",
       {0xF3, 0x44, 0x0F, 0x6F, 0xB9, 0xE8, 0, 0, 0},
       VectorOperation::LoadXmm,
       15,
       false,
       1,
       None,
       1,
       false,
       0xE8,
       9},
      {"movdqa [rcx+rdx*4+0x10], xmm7",
       {0x66, 0x0F, 0x7F, 0x7C, 0x91, 0x10},
       VectorOperation::StoreXmm,
       7,
       true,
       1,
       2,
       4,
       false,
       0x10,
       6},
      {"movdqa xmm1, [rax]",
       {0x66, 0x0F, 0x6F, 0x08},
       VectorOperation::LoadXmm,
       1,
       true,
       0,
       None,
       1,
       false,
       0,
       4},
      {"movups xmm0, [rip-0x20]",
       {0x0F, 0x10, 0x05, 0xE0, 0xFF, 0xFF, 0xFF},
       VectorOperation::LoadXmm,
       0,
       false,
       None,
       None,
       1,
       true,
       -0x20,
       7},
      {"movups [r13+0], xmm2 (REX.B, rm 101 with mod 01)",
       {0x41, 0x0F, 0x11, 0x55, 0x00},
       VectorOperation::StoreXmm,
       2,
       false,
       13,
       None,
       1,
       false,
       0,
       5},
      {"movaps xmm9, [rsp-0x10] (SIB, no index)",
       {0x44, 0x0F, 0x28, 0x4C, 0x24, 0xF0},
       VectorOperation::LoadXmm,
       9,
       true,
       4,
       None,
       1,
       false,
       -0x10,
       6},
      {"movaps [r12*8+0x1000] (SIB, no base)",
       {0x42, 0x0F, 0x29, 0x1C, 0xE5, 0x00, 0x10, 0, 0},
       VectorOperation::StoreXmm,
       3,
       true,
       None,
       12,
       8,
       false,
       0x1000,
       9},
      {"movaps [r13+r12*2], xmm3 (REX.XB, base 101 with mod 01)",
       {0x43, 0x0F, 0x29, 0x5C, 0x65, 0x00},
       VectorOperation::StoreXmm,
       3,
       true,
       13,
       12,
       2,
       false,
       0,
       6},
      {"movdqu [rbx], xmm0 with REX.W, which changes nothing",
       {0xF3, 0x48, 0x0F, 0x7F, 0x03},
       VectorOperation::StoreXmm,
       0,
       false,
       3,
       None,
       1,
       false,
       0,
       5},
  };
  for (const DecodeCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const std::optional<VectorInstruction> Found = DecodeVectorInstruction(Case.Bytes);
    // An assertion here leaves the whole test, not just this round, because the lines below
    // dereference the result; the remaining rows are then not tried.
    ASSERT_TRUE(Found.has_value());
    EXPECT_EQ(Found->Operation, Case.Operation);
    EXPECT_EQ(Found->Xmm, Case.Xmm);
    EXPECT_EQ(Found->Aligned, Case.Aligned);
    // An absent register becomes None, so one comparison catches a wrong register, a missing one
    // and one that should not be there.
    EXPECT_EQ(Found->Operand.Base.value_or(None), Case.Base);
    EXPECT_EQ(Found->Operand.Index.value_or(None), Case.Index);
    EXPECT_EQ(Found->Operand.Scale, Case.Scale);
    EXPECT_EQ(Found->Operand.RipRelative, Case.RipRelative);
    EXPECT_EQ(Found->Operand.Displacement, Case.Displacement);
    EXPECT_EQ(Found->Length, Case.Length);
    // Trailing bytes (the next instruction) change nothing.
    std::vector<uint8_t> Longer = Case.Bytes;
    // A decoder that took the length from the size of its input would pass the first check and
    // fail here: a 4-byte row would come back as 7.
    Longer.insert(Longer.end(), {0xC3, 0xCC, 0xCC});
    const std::optional<VectorInstruction> Again = DecodeVectorInstruction(Longer);
    ASSERT_TRUE(Again.has_value());
    EXPECT_EQ(Again->Length, Case.Length);
  }
}

// Many rows lie one prefix, one bit or one missing byte from a form the decoder accepts. REX.W,
// for example, is accepted on movdqu in the test above but refused on stmxcsr. The cut-off rows,
// down to the empty one, require a refusal when the bytes end before the operand is complete.
TEST(VectorInstruction, RefusesEveryOtherEncoding) {
  const struct {
    const char* What;
    std::vector<uint8_t> Bytes;
  } Cases[] = {
      {"movdqu xmm0, xmm1 (register operand)", {0xF3, 0x0F, 0x6F, 0xC1}},
      {"0F AE /3 with a register ModRM", {0x0F, 0xAE, 0xD8}},
      {"fxsave [rcx]", {0x0F, 0xAE, 0x01}},
      {"xsave [rcx]", {0x0F, 0xAE, 0x21}},
      {"fxsave64 (REX.W 0F AE /0)", {0x48, 0x0F, 0xAE, 0x01}},
      {"stmxcsr with REX.W", {0x48, 0x0F, 0xAE, 0x19}},
      {"movapd [rcx], xmm6 (66 0F 29)", {0x66, 0x0F, 0x29, 0x31}},
      {"movupd xmm0, [rcx] (66 0F 10)", {0x66, 0x0F, 0x10, 0x01}},
      {"movss xmm0, [rcx] (F3 0F 10)", {0xF3, 0x0F, 0x10, 0x01}},
      {"lddqu-like F2 0F 6F", {0xF2, 0x0F, 0x6F, 0x01}},
      {"movq mm0, [rcx] (0F 6F without prefix)", {0x0F, 0x6F, 0x01}},
      {"xorps xmm0, xmm0", {0x0F, 0x57, 0xC0}},
      {"vmovdqu (VEX)", {0xC5, 0xFA, 0x6F, 0x01}},
      {"address-size prefix", {0x67, 0xF3, 0x0F, 0x6F, 0x01}},
      {"segment prefix", {0x65, 0xF3, 0x0F, 0x7F, 0x01}},
      {"lock prefix", {0xF0, 0x0F, 0x11, 0x01}},
      {"two mandatory prefixes", {0x66, 0xF3, 0x0F, 0x6F, 0x01}},
      {"REX before the prefix", {0x44, 0xF3, 0x0F, 0x6F, 0x01}},
      {"missing displacement byte", {0xF3, 0x0F, 0x7F, 0x71}},
      {"missing disp32 bytes of a RIP-relative operand", {0x0F, 0x10, 0x05, 0x00, 0x00, 0x00}},
      {"missing SIB", {0x0F, 0x28, 0x04}},
      {"missing ModRM", {0x0F, 0x29}},
      {"nothing", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    EXPECT_FALSE(DecodeVectorInstruction(Case.Bytes).has_value());
  }
}

TEST(VectorInstruction, OperandAddressesFollowBaseIndexScaleAndTheNextInstruction) {
  // Indexed by the register's number in the encoding, so entry 4 is RSP (0x5000) and entry 12 is
  // R12 (0xD000). The values all differ, so that picking the wrong register changes the sum.
  std::array<uint64_t, 16> General{};
  for (size_t Index = 0; Index < General.size(); ++Index) {
    General[Index] = 0x1000 * (Index + 1);  // RAX 0x1000, RCX 0x2000, ... R15 0x10000
  }
  const struct {
    const char* What;
    std::vector<uint8_t> Bytes;
    uint64_t Expected;
  } Cases[] = {
      {"[rcx+0x50]", {0x0F, 0xAE, 0x59, 0x50}, 0x2050},
      {"[rcx+rdx*4+0x10]", {0x66, 0x0F, 0x7F, 0x7C, 0x91, 0x10}, 0x2000 + 0x3000 * 4 + 0x10},
      {"[rsp-0x10]", {0x44, 0x0F, 0x28, 0x4C, 0x24, 0xF0}, 0x5000 - 0x10},
      {"[r12*8+0x1000]", {0x42, 0x0F, 0x29, 0x1C, 0xE5, 0x00, 0x10, 0, 0}, 0xD000 * 8 + 0x1000},
      // The instruction at 0x400000 is 7 bytes long: RIP-relative counts from 0x400007.
      {"[rip-0x20]", {0x0F, 0x10, 0x05, 0xE0, 0xFF, 0xFF, 0xFF}, 0x400007 - 0x20},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const std::optional<VectorInstruction> Found = DecodeVectorInstruction(Case.Bytes);
    ASSERT_TRUE(Found.has_value());
    // The last argument is the address of the instruction itself; the function has to add the
    // decoded length. Only the RIP-relative row depends on it, giving 0x3FFFE7.
    EXPECT_EQ(VectorOperandAddress(*Found, General, 0x400000), Case.Expected);
  }
}

// The data each form moves, on a vector state whose XMMn byte k is n * 16 + k: a store takes
// the register its ModRM names (REX.R included) or MXCSR, a load puts the bytes there and
// nowhere else.
TEST(VectorInstruction, MovesTheBytesOfTheRegisterItNames) {
  kvm_fpu Fpu{};
  for (unsigned Number = 0; Number < 16; ++Number) {
    for (unsigned Byte = 0; Byte < 16; ++Byte) {
      // The largest value is 15 * 16 + 15 = 255, so all 256 bytes differ and a byte taken from the
      // wrong register or position shows.
      Fpu.xmm[Number][Byte] = static_cast<uint8_t>(Number * 16 + Byte);
    }
  }
  // Differs from the processor's reset value, 0x1F80, so a default cannot pass for the stored one.
  // It is stored low byte first: A0 1F 00 00.
  Fpu.mxcsr = 0x1FA0;
  const struct {
    const char* What;
    std::vector<uint8_t> Bytes;
    std::vector<uint8_t> Stored;  // for a store: what it writes
  } Stores[] = {
      {"stmxcsr", {0x0F, 0xAE, 0x19}, {0xA0, 0x1F, 0, 0}},
      {"movdqu [rcx], xmm6",
       {0xF3, 0x0F, 0x7F, 0x31},
       {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E,
        0x6F}},
      {"movaps [rcx], xmm15",
       {0x44, 0x0F, 0x29, 0x39},
       {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE,
        0xFF}},
  };
  for (const auto& Case : Stores) {
    SCOPED_TRACE(Case.What);
    const std::optional<VectorInstruction> Found = DecodeVectorInstruction(Case.Bytes);
    ASSERT_TRUE(Found.has_value());
    // Must hold before the store: Out is sized from the expected bytes, and a wider access would
    // write past its end.
    ASSERT_EQ(Found->AccessSize(), Case.Stored.size());
    std::vector<uint8_t> Out(Case.Stored.size());
    smmsim::kvm::VectorStoreBytes(*Found, Fpu, Out.data());
    EXPECT_EQ(Out, Case.Stored);
  }
  // None of these bytes occurs in XMM9 beforehand (0x90 to 0x9F), so a byte the load leaves out is
  // noticed.
  const uint8_t Loaded[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x5A};
  // movdqu xmm9, [rcx]: only XMM9 changes.
  kvm_fpu After = Fpu;
  const std::optional<VectorInstruction> Load =
      DecodeVectorInstruction(std::vector<uint8_t>{0xF3, 0x44, 0x0F, 0x6F, 0x09});
  // ModRM 09 has reg 1, and REX.R in the prefix 44 makes it 9.
  ASSERT_TRUE(Load.has_value());
  ASSERT_TRUE(smmsim::kvm::VectorLoadBytes(*Load, Loaded, After));
  for (unsigned Number = 0; Number < 16; ++Number) {
    SCOPED_TRACE(Number);
    // The other fifteen registers are compared with the untouched Fpu, from which After was
    // copied.
    EXPECT_EQ(std::memcmp(After.xmm[Number], Number == 9 ? Loaded : Fpu.xmm[Number], 16), 0);
  }
  EXPECT_EQ(After.mxcsr, 0x1FA0U);
  // ldmxcsr: the value, or #GP and no change for a reserved bit (16 to 31).
  const std::optional<VectorInstruction> Ldmxcsr =
      DecodeVectorInstruction(std::vector<uint8_t>{0x0F, 0xAE, 0x11});
  ASSERT_TRUE(Ldmxcsr.has_value());
  // 0xFFFF sets all the bits that may be set, and 0x10000 is the lowest reserved one. 0x80001F80
  // has a valid low half but is refused whole, not masked.
  const struct {
    uint32_t Value;
    bool Taken;
  } Values[] = {{0x9FC0, true}, {0xFFFF, true}, {0x10000, false}, {0x80001F80, false}};
  for (const auto& Each : Values) {
    SCOPED_TRACE(Each.Value);
    // A new copy each round, so a refused value is checked against 0x1FA0 and not against what an
    // earlier round loaded.
    kvm_fpu State = Fpu;
    uint8_t In[4];
    std::memcpy(In, &Each.Value, 4);
    EXPECT_EQ(smmsim::kvm::VectorLoadBytes(*Ldmxcsr, In, State), Each.Taken);
    EXPECT_EQ(State.mxcsr, Each.Taken ? Each.Value : 0x1FA0U);
  }
}

}  // namespace

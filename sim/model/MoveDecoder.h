// The two kinds of instruction both engines carry out themselves when image code touches OS
// memory: string moves (MOVS, STOS, LODS) and plain MOVs between a register or an immediate and
// memory. Decoding only: the engines read the bytes and the registers and do the move. Engine
// free, so process and kvm decode alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace smmsim {

// A string move (MOVS, STOS, LODS) as its prefixes shape it.
struct StringMove {
  uint8_t Opcode = 0;
  size_t Length = 0;   // of the instruction
  size_t Element = 1;  // bytes
  bool Repeat = false;
  uint64_t AddressMask = ~uint64_t{0};
  uint8_t Segment = 0;  // an override of the source's
};

// The string move Code starts with; none for anything else. Reads no byte past Count.
std::optional<StringMove> DecodeStringMove(const uint8_t* Code, size_t Count);

// Elements one stop or exit carries out at most, so the watchdog still finds the image between.
inline constexpr uint64_t StringMoveBatch = 65536;
inline constexpr uint64_t RflagsDirection = 0x400;

// A plain MOV between a register or an immediate and memory (88, 89, 8A, 8B, C6, C7, MOVZX,
// MOVSX, MOVSXD), as its prefixes and ModRM shape it.
struct PlainMove {
  size_t Length = 0;
  size_t Size = 1;          // bytes of memory
  size_t RegisterSize = 1;  // bytes of the register loaded
  bool Store = false;
  bool SignExtend = false;
  bool Immediate = false;
  uint64_t Value = 0;  // the immediate, sign-extended
  uint8_t Register = 0;
  bool HighByte = false;  // AH, CH, DH or BH
  uint64_t Address = 0;
};

// The registers an address is formed from: the general ones as the encoding numbers them
// (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 ... R15), RIP and the FS and GS bases.
struct MoveRegisters {
  std::array<uint64_t, 16> General{};
  uint64_t Rip = 0;
  uint64_t FsBase = 0;
  uint64_t GsBase = 0;
};

// The plain MOV Code starts with, its memory operand's address formed from Registers; none for
// anything else (67 and other prefixes are left to a step). Reads no byte past Count.
std::optional<PlainMove> DecodePlainMove(const uint8_t* Code, size_t Count,
                                         const MoveRegisters& Registers);

}  // namespace smmsim

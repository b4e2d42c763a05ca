#include "sim/model/MoveDecoder.h"

#include <algorithm>

namespace smmsim {

namespace {

// Size (0 to 8) little-endian bytes at Bytes, sign-extended to 64 bits.
uint64_t SignExtended(const uint8_t* Bytes, size_t Size) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Size; ++Index) {
    Value |= uint64_t{Bytes[Index]} << (8 * Index);
  }
  const uint64_t Top = Size == 0 || Size >= 8 ? 0 : uint64_t{1} << (8 * Size - 1);
  return (Value ^ Top) - Top;
}

}  // namespace

std::optional<StringMove> DecodeStringMove(const uint8_t* Code, size_t Count) {
  StringMove Move;
  bool OperandSize16 = false;
  size_t At = 0;
  for (; At < Count; ++At) {
    const uint8_t Byte = Code[At];
    if (Byte == 0xF3 || Byte == 0xF2) {
      Move.Repeat = true;
    } else if (Byte == 0x66) {
      OperandSize16 = true;
    } else if (Byte == 0x67) {
      Move.AddressMask = 0xFFFFFFFF;
    } else if (Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0x26 || Byte == 0x64 ||
               Byte == 0x65) {
      Move.Segment = Byte;
    } else {
      break;
    }
  }
  bool Wide = false;
  if (At < Count && (Code[At] & 0xF0) == 0x40) {
    Wide = (Code[At] & 8) != 0;
    ++At;
  }
  if (At >= Count) {
    return std::nullopt;
  }
  Move.Opcode = Code[At];
  if (Move.Opcode != 0xA4 && Move.Opcode != 0xA5 && Move.Opcode != 0xAA && Move.Opcode != 0xAB &&
      Move.Opcode != 0xAC && Move.Opcode != 0xAD) {
    return std::nullopt;
  }
  if ((Move.Opcode & 1) != 0) {
    Move.Element = Wide ? 8 : OperandSize16 ? 2 : 4;
  }
  Move.Length = At + 1;
  return Move;
}

std::optional<PlainMove> DecodePlainMove(const uint8_t* Code, size_t Count,
                                         const MoveRegisters& Registers) {
  size_t At = 0;
  bool OperandSize16 = false;
  uint8_t Segment = 0;
  for (; At < Count; ++At) {
    const uint8_t Byte = Code[At];
    if (Byte == 0x66) {
      OperandSize16 = true;
    } else if (Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0x26 || Byte == 0x64 ||
               Byte == 0x65) {
      Segment = Byte;
    } else {
      break;  // anything else (67 included) is left to the step
    }
  }
  uint8_t Rex = 0;
  if (At < Count && (Code[At] & 0xF0) == 0x40) {
    Rex = Code[At++];
  }
  if (At >= Count) {
    return std::nullopt;
  }
  PlainMove Move;
  const bool Wide = (Rex & 8) != 0;
  const size_t Operand = Wide ? 8 : OperandSize16 ? 2 : 4;
  uint8_t Opcode = Code[At++];
  if (Opcode == 0x0F) {
    if (At >= Count) {
      return std::nullopt;
    }
    Opcode = Code[At++];
    if (Opcode != 0xB6 && Opcode != 0xB7 && Opcode != 0xBE && Opcode != 0xBF) {
      return std::nullopt;
    }
    Move.Size = (Opcode & 1) != 0 ? 2 : 1;
    Move.RegisterSize = Operand;
    Move.SignExtend = Opcode >= 0xBE;
  } else if (Opcode == 0x88 || Opcode == 0x8A || Opcode == 0xC6) {
    Move.Size = Move.RegisterSize = 1;
  } else if (Opcode == 0x89 || Opcode == 0x8B || Opcode == 0xC7) {
    Move.Size = Move.RegisterSize = Operand;
  } else if (Opcode == 0x63 && Wide) {
    Move.Size = 4;
    Move.RegisterSize = 8;
    Move.SignExtend = true;
  } else {
    return std::nullopt;
  }
  Move.Store = Opcode == 0x88 || Opcode == 0x89 || Opcode == 0xC6 || Opcode == 0xC7;
  Move.Immediate = Opcode == 0xC6 || Opcode == 0xC7;
  if (At >= Count) {
    return std::nullopt;
  }
  const uint8_t ModRm = Code[At++];
  const uint8_t Mod = ModRm >> 6;
  const uint8_t Reg = static_cast<uint8_t>(((ModRm >> 3) & 7) | ((Rex & 4) << 1));
  uint8_t Rm = ModRm & 7;
  if (Mod == 3 || (Move.Immediate && (ModRm & 0x38) != 0)) {
    return std::nullopt;
  }
  Move.Register = Reg;
  Move.HighByte = Move.RegisterSize == 1 && Rex == 0 && Reg >= 4 && Reg < 8;
  uint64_t Address = 0;
  bool RipRelative = false;
  if (Rm == 4) {
    if (At >= Count) {
      return std::nullopt;
    }
    const uint8_t Sib = Code[At++];
    const uint8_t Index = static_cast<uint8_t>(((Sib >> 3) & 7) | ((Rex & 2) << 2));
    const uint8_t BaseNumber = static_cast<uint8_t>((Sib & 7) | ((Rex & 1) << 3));
    if (Index != 4) {
      Address += Registers.General[Index] << (Sib >> 6);
    }
    if ((Sib & 7) == 5 && Mod == 0) {
      Rm = 0xFF;  // a disp32 and no base
    } else {
      Address += Registers.General[BaseNumber];
    }
  } else if (Rm == 5 && Mod == 0) {
    RipRelative = true;
  } else {
    Address += Registers.General[Rm | static_cast<uint8_t>((Rex & 1) << 3)];
  }
  const size_t DisplacementSize = Mod == 1 ? 1 : (Mod == 2 || Rm == 0xFF || RipRelative) ? 4 : 0;
  if (At + DisplacementSize > Count) {
    return std::nullopt;
  }
  const uint64_t Displacement = SignExtended(Code + At, DisplacementSize);
  At += DisplacementSize;
  if (Move.Immediate) {
    const size_t ImmediateSize = std::min<size_t>(Move.Size, 4);
    if (At + ImmediateSize > Count) {
      return std::nullopt;
    }
    Move.Value = SignExtended(Code + At, ImmediateSize);
    At += ImmediateSize;
  }
  Move.Length = At;
  Address += Displacement;
  if (RipRelative) {
    Address += Registers.Rip + Move.Length;
  }
  Address += Segment == 0x64 ? Registers.FsBase : Segment == 0x65 ? Registers.GsBase : 0;
  Move.Address = Address;
  return Move;
}

}  // namespace smmsim

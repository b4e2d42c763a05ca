/*
 * Models the registers each CPU had when an SMI interrupted it, and the I/O instruction behind
 * that SMI. A static table gives each item its name, width and whether it may be written, and
 * every lookup goes through it. Each CPU has configured values, which last, and current ones,
 * which BeginSmi copies from them afresh. Check decides whether an access is allowed and must come
 * before Read or Write, which index the CPU without testing it. The rest converts values and I/O
 * records to and from text.
 */
#include "sim/model/SaveState.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sim/model/EventLog.h"
#include "sim/rules/Violation.h"

namespace smmsim {

namespace {

constexpr size_t IoInfoWidth = sizeof(EFI_SMM_SAVE_STATE_IO_INFO);

// Every item the protocol numbers, with its width. The segment selectors are 4 bytes wide
// here and CR4 8, so a driver reading a selector as 2 bytes or CR4 as 4 is served as well
// (a read narrower than the item gives its low bytes).
constexpr SaveStateRegisterInfo Registers[] = {
    {"gdtbase", EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 8, true},
    {"idtbase", EFI_SMM_SAVE_STATE_REGISTER_IDTBASE, 8, true},
    {"ldtbase", EFI_SMM_SAVE_STATE_REGISTER_LDTBASE, 8, true},
    {"gdtlimit", EFI_SMM_SAVE_STATE_REGISTER_GDTLIMIT, 4, true},
    {"idtlimit", EFI_SMM_SAVE_STATE_REGISTER_IDTLIMIT, 4, true},
    {"ldtlimit", EFI_SMM_SAVE_STATE_REGISTER_LDTLIMIT, 4, true},
    {"ldtinfo", EFI_SMM_SAVE_STATE_REGISTER_LDTINFO, 4, true},
    {"es", EFI_SMM_SAVE_STATE_REGISTER_ES, 4, true},
    {"cs", EFI_SMM_SAVE_STATE_REGISTER_CS, 4, true},
    {"ss", EFI_SMM_SAVE_STATE_REGISTER_SS, 4, true},
    {"ds", EFI_SMM_SAVE_STATE_REGISTER_DS, 4, true},
    {"fs", EFI_SMM_SAVE_STATE_REGISTER_FS, 4, true},
    {"gs", EFI_SMM_SAVE_STATE_REGISTER_GS, 4, true},
    {"ldtr_sel", EFI_SMM_SAVE_STATE_REGISTER_LDTR_SEL, 4, true},
    {"tr_sel", EFI_SMM_SAVE_STATE_REGISTER_TR_SEL, 4, true},
    {"dr7", EFI_SMM_SAVE_STATE_REGISTER_DR7, 8, true},
    {"dr6", EFI_SMM_SAVE_STATE_REGISTER_DR6, 8, true},
    {"r8", EFI_SMM_SAVE_STATE_REGISTER_R8, 8, true},
    {"r9", EFI_SMM_SAVE_STATE_REGISTER_R9, 8, true},
    {"r10", EFI_SMM_SAVE_STATE_REGISTER_R10, 8, true},
    {"r11", EFI_SMM_SAVE_STATE_REGISTER_R11, 8, true},
    {"r12", EFI_SMM_SAVE_STATE_REGISTER_R12, 8, true},
    {"r13", EFI_SMM_SAVE_STATE_REGISTER_R13, 8, true},
    {"r14", EFI_SMM_SAVE_STATE_REGISTER_R14, 8, true},
    {"r15", EFI_SMM_SAVE_STATE_REGISTER_R15, 8, true},
    {"rax", EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, true},
    {"rbx", EFI_SMM_SAVE_STATE_REGISTER_RBX, 8, true},
    {"rcx", EFI_SMM_SAVE_STATE_REGISTER_RCX, 8, true},
    {"rdx", EFI_SMM_SAVE_STATE_REGISTER_RDX, 8, true},
    {"rsp", EFI_SMM_SAVE_STATE_REGISTER_RSP, 8, true},
    {"rbp", EFI_SMM_SAVE_STATE_REGISTER_RBP, 8, true},
    {"rsi", EFI_SMM_SAVE_STATE_REGISTER_RSI, 8, true},
    {"rdi", EFI_SMM_SAVE_STATE_REGISTER_RDI, 8, true},
    {"rip", EFI_SMM_SAVE_STATE_REGISTER_RIP, 8, true},
    {"rflags", EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, 8, true},
    {"cr0", EFI_SMM_SAVE_STATE_REGISTER_CR0, 8, true},
    {"cr3", EFI_SMM_SAVE_STATE_REGISTER_CR3, 8, true},
    {"cr4", EFI_SMM_SAVE_STATE_REGISTER_CR4, 8, true},
    {"fcw", EFI_SMM_SAVE_STATE_REGISTER_FCW, 2, true},
    {"fsw", EFI_SMM_SAVE_STATE_REGISTER_FSW, 2, true},
    {"ftw", EFI_SMM_SAVE_STATE_REGISTER_FTW, 2, true},
    {"opcode", EFI_SMM_SAVE_STATE_REGISTER_OPCODE, 2, true},
    {"fp_eip", EFI_SMM_SAVE_STATE_REGISTER_FP_EIP, 8, true},
    {"fp_cs", EFI_SMM_SAVE_STATE_REGISTER_FP_CS, 2, true},
    {"dataoffset", EFI_SMM_SAVE_STATE_REGISTER_DATAOFFSET, 8, true},
    {"fp_ds", EFI_SMM_SAVE_STATE_REGISTER_FP_DS, 2, true},
    {"mm0", EFI_SMM_SAVE_STATE_REGISTER_MM0, 8, true},
    {"mm1", EFI_SMM_SAVE_STATE_REGISTER_MM1, 8, true},
    {"mm2", EFI_SMM_SAVE_STATE_REGISTER_MM2, 8, true},
    {"mm3", EFI_SMM_SAVE_STATE_REGISTER_MM3, 8, true},
    {"mm4", EFI_SMM_SAVE_STATE_REGISTER_MM4, 8, true},
    {"mm5", EFI_SMM_SAVE_STATE_REGISTER_MM5, 8, true},
    {"mm6", EFI_SMM_SAVE_STATE_REGISTER_MM6, 8, true},
    {"mm7", EFI_SMM_SAVE_STATE_REGISTER_MM7, 8, true},
    {"xmm0", EFI_SMM_SAVE_STATE_REGISTER_XMM0, 16, true},
    {"xmm1", EFI_SMM_SAVE_STATE_REGISTER_XMM1, 16, true},
    {"xmm2", EFI_SMM_SAVE_STATE_REGISTER_XMM2, 16, true},
    {"xmm3", EFI_SMM_SAVE_STATE_REGISTER_XMM3, 16, true},
    {"xmm4", EFI_SMM_SAVE_STATE_REGISTER_XMM4, 16, true},
    {"xmm5", EFI_SMM_SAVE_STATE_REGISTER_XMM5, 16, true},
    {"xmm6", EFI_SMM_SAVE_STATE_REGISTER_XMM6, 16, true},
    {"xmm7", EFI_SMM_SAVE_STATE_REGISTER_XMM7, 16, true},
    {"xmm8", EFI_SMM_SAVE_STATE_REGISTER_XMM8, 16, true},
    {"xmm9", EFI_SMM_SAVE_STATE_REGISTER_XMM9, 16, true},
    {"xmm10", EFI_SMM_SAVE_STATE_REGISTER_XMM10, 16, true},
    {"xmm11", EFI_SMM_SAVE_STATE_REGISTER_XMM11, 16, true},
    {"xmm12", EFI_SMM_SAVE_STATE_REGISTER_XMM12, 16, true},
    {"xmm13", EFI_SMM_SAVE_STATE_REGISTER_XMM13, 16, true},
    {"xmm14", EFI_SMM_SAVE_STATE_REGISTER_XMM14, 16, true},
    {"xmm15", EFI_SMM_SAVE_STATE_REGISTER_XMM15, 16, true},
    // Read-only, as they describe the interruption rather than hold a register: a write
    // cannot change which I/O instruction ran, the mode the CPU was in or its APIC ID.
    {"io", EFI_SMM_SAVE_STATE_REGISTER_IO, static_cast<uint8_t>(IoInfoWidth), false},
    {"lma", EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, false},
    {"processor_id", EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, 8, false},
};

// Puts the lowest byte first, whatever the host's byte order: 0x1234 becomes 0x34, 0x12 and then
// zeros. Bytes past the eighth stay 0.
SaveStateValue LowBytes(uint64_t Value) {
  SaveStateValue Bytes{};
  for (size_t Index = 0; Index < sizeof(Value); ++Index) {
    Bytes[Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
  return Bytes;
}

std::optional<unsigned> HexDigit(char Character) {
  if (Character >= '0' && Character <= '9') {
    return static_cast<unsigned>(Character - '0');
  }
  if (Character >= 'a' && Character <= 'f') {
    return static_cast<unsigned>(Character - 'a' + 10);
  }
  if (Character >= 'A' && Character <= 'F') {
    return static_cast<unsigned>(Character - 'A' + 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SaveStateRegisterInfo> FindSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER Register) {
  for (const SaveStateRegisterInfo& Each : Registers) {
    if (Each.Register == Register) {
      return Each;
    }
  }
  return std::nullopt;
}

std::optional<SaveStateRegisterInfo> FindSaveStateRegister(std::string_view Name) {
  for (const SaveStateRegisterInfo& Each : Registers) {
    // The match is exact and the table is in lower case, so "rax" is found and "RAX" is not.
    if (Name == Each.Name) {
      return Each;
    }
  }
  return std::nullopt;
}

std::string SaveStateRegisterText(EFI_SMM_SAVE_STATE_REGISTER Register) {
  const std::optional<SaveStateRegisterInfo> Found = FindSaveStateRegister(Register);
  if (!Found.has_value()) {
    // An item the table does not hold is still printable, by its number.
    return "register " + std::to_string(Register);
  }
  std::string Text = Found->Name;
  for (char& Character : Text) {
    if (Character >= 'a' && Character <= 'z') {
      Character = static_cast<char>(Character - 'a' + 'A');
    }
  }
  return Text;
}

// Walks from the highest byte of the width down to the lowest and leaves out leading zeros. The
// bytes 0x05, 0x0A print as "0xA05": 0x0A comes first and gives one digit, while 0x05 follows
// printed text and keeps both.
std::string SaveStateValueText(const SaveStateValue& Value, size_t Width) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Text;
  // The test reads Index before lowering it, so the body sees Width - 1 down to 0 and the unsigned
  // counter ends the loop without wrapping into it.
  for (size_t Index = std::min(Width, SaveStateValueBytes); Index-- > 0;) {
    const uint8_t Byte = Value[Index];
    // Holds only until the first digit is out; from then on a small byte needs its zero.
    if (Text.empty() && Byte < 0x10) {
      if (Byte != 0) {
        Text += Digits[Byte];
      }
      continue;
    }
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 0xF];
  }
  // Nothing was written when all bytes are 0, and "0x" alone would be no number.
  return "0x" + (Text.empty() ? std::string("0") : Text);
}

// Hexadecimal text is read here digit by digit because an item can be wider than the 64 bits
// ParseNumber returns. Other text goes to ParseNumber, a bare "0x" included.
std::optional<SaveStateValue> ParseSaveStateValue(std::string_view Text, size_t Width) {
  SaveStateValue Value{};
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    std::string_view Hex = Text.substr(2);
    // Padding zeros must not count towards the length limit below. One digit is always left, so
    // "0x000" still reads as 0.
    while (Hex.size() > 1 && Hex[0] == '0') {
      Hex.remove_prefix(1);
    }
    if (Hex.size() > 2 * SaveStateValueBytes) {
      return std::nullopt;
    }
    for (size_t Index = 0; Index < Hex.size(); ++Index) {
      const std::optional<unsigned> Digit = HexDigit(Hex[Hex.size() - 1 - Index]);
      if (!Digit.has_value()) {
        return std::nullopt;
      }
      // Digits are taken from the last one back, two to a byte, the even ones in the low half. For
      // "0x1A5", 5 and then A make byte 0 0xA5, and 1 goes into byte 1.
      Value[Index / 2] = static_cast<uint8_t>(Value[Index / 2] | (*Digit << (4 * (Index % 2))));
    }
  } else {
    const std::optional<uint64_t> Number = ParseNumber(Text);
    if (!Number.has_value()) {
      return std::nullopt;
    }
    Value = LowBytes(*Number);
  }
  // A value too large for the item is refused rather than cut: a width of 2 takes 0xFFFF but not
  // 0x10000.
  for (size_t Index = Width; Index < SaveStateValueBytes; ++Index) {
    if (Value[Index] != 0) {
      return std::nullopt;
    }
  }
  return Value;
}

// Describes a one-byte OUT of the command value to the command port, in the form BeginSmi takes
// for the CPU that caused the SMI.
EFI_SMM_SAVE_STATE_IO_INFO SoftwareSmiIoInfo(UINT8 CommandValue) {
  EFI_SMM_SAVE_STATE_IO_INFO Info{};
  Info.IoData = CommandValue;
  Info.IoPort = SoftwareSmiCommandPort;
  Info.IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8;
  Info.IoType = EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT;
  return Info;
}

// Writes the record much like the instruction it stands for: a repeated string output starts with
// "rep outs". A type with neither direction flag is shown as its raw number.
std::string IoInfoText(const EFI_SMM_SAVE_STATE_IO_INFO& Info) {
  std::string Text;
  const UINT32 Type = Info.IoType;
  Text += (Type & EFI_SMM_SAVE_STATE_IO_TYPE_INPUT) != 0    ? "in"
          : (Type & EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT) != 0 ? "out"
                                                            : "type " + HexText(Type);
  if ((Type & EFI_SMM_SAVE_STATE_IO_TYPE_STRING) != 0) {
    Text += "s";
  }
  // The prefix goes in front of the finished mnemonic, so it has to come after the "s" is added.
  if ((Type & EFI_SMM_SAVE_STATE_IO_TYPE_REP_PREFIX) != 0) {
    Text = "rep " + Text;
  }
  Text += " " + HexText(Info.IoPort) + ", ";
  // The width codes run from 0 for 8 bits to 3 for 64, so shifting 8 by the code gives the bits: 8
  // << 2 is 32. The comparison also keeps the shift small for unknown codes.
  Text += Info.IoWidth <= EFI_SMM_SAVE_STATE_IO_WIDTH_UINT64
              ? std::to_string(8U << Info.IoWidth) + "-bit"
              : "width " + std::to_string(Info.IoWidth);
  return Text + ", data " + HexText(Info.IoData);
}

SaveState::SaveState(size_t CpuCount, const std::vector<SaveStateSetting>& Settings)
    : Cpus_(CpuCount) {
  for (const SaveStateSetting& Setting : Settings) {
    // A setting for a CPU or register that does not exist is dropped without an error. Of two
    // settings for the same item the later one wins.
    if (Setting.Cpu < Cpus_.size() && FindSaveStateRegister(Setting.Register).has_value()) {
      Cpus_[Setting.Cpu].Configured[Setting.Register] = Setting.Value;
    }
  }
  // Lets values be read before the first BeginSmi.
  for (Cpu& Each : Cpus_) {
    Each.Current = Each.Configured;
  }
}

// Starts each SMI from the configured values, so what a handler wrote during the last one does not
// carry over. Only the CPU named by SmiCpu gets the I/O record; an index out of range leaves every
// CPU without one.
void SaveState::BeginSmi(size_t SmiCpu, const std::optional<EFI_SMM_SAVE_STATE_IO_INFO>& Io) {
  for (Cpu& Each : Cpus_) {
    Each.Current = Each.Configured;
    Each.Io.reset();
  }
  if (SmiCpu < Cpus_.size()) {
    Cpus_[SmiCpu].Io = Io;
  }
}

SaveStateAnswer SaveState::Check(size_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                 bool ForWrite) const {
  // Has to be the first test, because the I/O test at the end indexes Cpus_ with this number.
  if (Cpu >= Cpus_.size()) {
    return {EFI_INVALID_PARAMETER, "no CPU " + std::to_string(Cpu) + " (" +
                                       std::to_string(Cpus_.size()) +
                                       (Cpus_.size() == 1 ? " CPU)" : " CPUs)")};
  }
  const std::optional<SaveStateRegisterInfo> Item = FindSaveStateRegister(Register);
  if (!Item.has_value()) {
    return {EFI_NOT_FOUND, "no such register"};
  }
  // The I/O record is read whole; any other item also in a power of two of its low bytes.
  const bool WidthFits = Register == EFI_SMM_SAVE_STATE_REGISTER_IO
                             ? Width == IoInfoWidth
                             : Width != 0 && Width <= Item->Width && (Width & (Width - 1)) == 0;
  // A power of two has a single bit set, so Width & (Width - 1) is 0 for it. An 8-byte item takes
  // 1, 2, 4 or 8 bytes; 3 fails because 3 & 2 is 2, and 16 because it is wider than the item.
  if (!WidthFits) {
    return {EFI_INVALID_PARAMETER, "width " + std::to_string(Width) + ", the register is " +
                                       std::to_string(Item->Width) + " bytes wide"};
  }
  if (ForWrite && !Item->Writable) {
    return {EFI_UNSUPPORTED, "read-only"};
  }
  // The record exists only on the CPU whose I/O instruction raised the current SMI, so the same
  // read can succeed on one CPU and fail on another.
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO && !Cpus_[Cpu].Io.has_value()) {
    return {EFI_NOT_FOUND, "the SMI came from no I/O instruction of this CPU"};
  }
  return {};
}

SaveStateValue SaveState::ValueOf(size_t Index, EFI_SMM_SAVE_STATE_REGISTER Register) const {
  const Cpu& Each = Cpus_[Index];
  // A configured or written value comes before the defaults below, so a setting can change the
  // mode or the APIC ID a CPU reports.
  if (const auto Found = Each.Current.find(Register); Found != Each.Current.end()) {
    return Found->second;
  }
  // Unset items read 0, but for those that describe the CPU: a 64-bit system was
  // interrupted, and each CPU's APIC ID is its index.
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_LMA) {
    return LowBytes(EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT);
  }
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) {
    return LowBytes(Index);
  }
  return {};
}

// The caller has passed Check, and Into has room for Width bytes. The I/O record comes from Io and
// not from the register map, so a value configured for that item is not what is read.
void SaveState::Read(size_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, size_t Width,
                     uint8_t* Into) const {
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO) {
    // Field by field, so the record's padding reads 0.
    const EFI_SMM_SAVE_STATE_IO_INFO Info = Cpus_[Cpu].Io.value_or(EFI_SMM_SAVE_STATE_IO_INFO{});
    uint8_t Bytes[IoInfoWidth] = {};
    std::memcpy(Bytes + offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoData), &Info.IoData,
                sizeof(Info.IoData));
    std::memcpy(Bytes + offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoPort), &Info.IoPort,
                sizeof(Info.IoPort));
    std::memcpy(Bytes + offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoWidth), &Info.IoWidth,
                sizeof(Info.IoWidth));
    std::memcpy(Bytes + offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoType), &Info.IoType,
                sizeof(Info.IoType));
    std::memcpy(Into, Bytes, std::min(Width, IoInfoWidth));
    return;
  }
  const SaveStateValue Value = ValueOf(Cpu, Register);
  // The lowest byte is first, so a narrow copy gives the low part of the register: 2 bytes of
  // 0x11223344 read as 0x3344.
  std::memcpy(Into, Value.data(), std::min(Width, SaveStateValueBytes));
}

void SaveState::Write(size_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, size_t Width,
                      const uint8_t* From) {
  // A narrower write replaces the low bytes and keeps the rest, as a store into the save
  // state's memory would.
  SaveStateValue Value = ValueOf(Cpu, Register);
  // Starting from the present value is what keeps the upper bytes: writing 0xAAAA as 2 bytes over
  // 0x11223344 leaves 0x1122AAAA.
  std::memcpy(Value.data(), From, std::min(Width, SaveStateValueBytes));
  // Only the current values change, so the write is seen by later reads until the next BeginSmi.
  Cpus_[Cpu].Current[Register] = Value;
}

}  // namespace smmsim

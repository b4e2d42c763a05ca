// The save state of each simulated processor, as the MM CPU protocol reads and writes it: the
// registers of the context the SMI interrupted, by the protocol's register numbers, and the
// record of the I/O instruction that raised the SMI. What --save-state gives is the context
// every SMI interrupts; a handler's writes last until its SMI ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/MmProtocols.h"

namespace smmsim {

// The widest item, an XMM register.
inline constexpr size_t SaveStateValueBytes = 16;
using SaveStateValue = std::array<uint8_t, SaveStateValueBytes>;

struct SaveStateRegisterInfo {
  const char* Name = "";  // as the option and the report name it: "rax", "gdtbase", "xmm15"
  EFI_SMM_SAVE_STATE_REGISTER Register = 0;
  uint8_t Width = 0;  // bytes
  bool Writable = true;
};

// The item the protocol numbers Register, or none for a number it leaves unused.
std::optional<SaveStateRegisterInfo> FindSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER Register);
// By its lower-case name.
std::optional<SaveStateRegisterInfo> FindSaveStateRegister(std::string_view Name);
// "RAX", "GDTBASE", or "register 99" for a number the protocol leaves unused.
std::string SaveStateRegisterText(EFI_SMM_SAVE_STATE_REGISTER Register);

// The low Width bytes of Value as one hex number: "0x1234".
std::string SaveStateValueText(const SaveStateValue& Value, size_t Width);
// A value for an item Width bytes wide: decimal, or hex after 0x (up to 32 digits); none
// when it is no number or needs more than Width bytes.
std::optional<SaveStateValue> ParseSaveStateValue(std::string_view Text, size_t Width);

// One value --save-state gives: CPU's Register holds Value.
struct SaveStateSetting {
  size_t Cpu = 0;
  EFI_SMM_SAVE_STATE_REGISTER Register = 0;
  SaveStateValue Value{};
};

// What a read or write of the protocol comes to: its status and, on a failure, why.
struct SaveStateAnswer {
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Why;
};

// The I/O instruction a software SMI comes from: the 8-bit out of its command value to the
// command port.
inline constexpr UINT16 SoftwareSmiCommandPort = 0xB2;
EFI_SMM_SAVE_STATE_IO_INFO SoftwareSmiIoInfo(UINT8 CommandValue);
// "out 0xB2, 8-bit, data 0xBF": the record as the report names it.
std::string IoInfoText(const EFI_SMM_SAVE_STATE_IO_INFO& Info);

class SaveState {
 public:
  // CpuCount processors, each holding Settings' values for it (those for a CPU past the last
  // are left out: the command refuses them before a run).
  SaveState(size_t CpuCount, const std::vector<SaveStateSetting>& Settings);

  size_t CpuCount() const { return Cpus_.size(); }

  // A new SMI interrupts the configured context again; Io is the I/O instruction of SmiCpu
  // that raised it (none: the SMI came from no I/O instruction).
  void BeginSmi(size_t SmiCpu, const std::optional<EFI_SMM_SAVE_STATE_IO_INFO>& Io);

  // Whether a read (or a write) of Width bytes of Register on Cpu is one the protocol serves;
  // the statuses are the protocol's: EFI_INVALID_PARAMETER for a CPU out of range or a
  // width the item does not take, EFI_NOT_FOUND for an unused number or an absent I/O
  // record, EFI_UNSUPPORTED for a write of a read-only item.
  SaveStateAnswer Check(size_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                        bool ForWrite) const;
  // After a Check that succeeded: the low Width bytes of the item, or of Value into it.
  void Read(size_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, size_t Width, uint8_t* Into) const;
  void Write(size_t Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, size_t Width, const uint8_t* From);

 private:
  struct Cpu {
    std::map<EFI_SMM_SAVE_STATE_REGISTER, SaveStateValue> Configured;
    std::map<EFI_SMM_SAVE_STATE_REGISTER, SaveStateValue> Current;
    std::optional<EFI_SMM_SAVE_STATE_IO_INFO> Io;
  };
  SaveStateValue ValueOf(size_t Index, EFI_SMM_SAVE_STATE_REGISTER Register) const;

  std::vector<Cpu> Cpus_;
};

}  // namespace smmsim

// The MM CPU protocol: ReadSaveState and WriteSaveState on each processor's save state
// (sim/model/SaveState.h). The buffer is checked as every service checks what the image hands
// it, and only once the rest of the call is known to be served, with the width it names.
#include <cstring>
#include <string>

#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

std::string FormatSaveStateWrite(const SaveStateWrite& Write) {
  return "CPU " + std::to_string(Write.Cpu) + " " + SaveStateRegisterText(Write.Register) + " <- " +
         SaveStateValueText(Write.Value, Write.Width) + " (" + std::to_string(Write.Width) +
         (Write.Width == 1 ? " byte)" : " bytes)");
}

struct SimFirmware::MmCpuCallbacks : CallbackSupport {
  // Both services: the call named, the protocol's checks, then the buffer's; Buffer is read
  // for a write and written for a read.
  static EFI_STATUS Access(SimFirmware& Self, bool ValidThis, UINTN Width,
                           EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, void* Buffer,
                           bool ForWrite, const void* ServiceFrame) {
    FirmwareCall Call =
        MakeCall(ForWrite ? FirmwareService::WriteSaveState : FirmwareService::ReadSaveState,
                 "CPU " + std::to_string(CpuIndex) + ", " + SaveStateRegisterText(Register) +
                     ", width " + std::to_string(Width));
    const SaveStateAnswer Answer = Self.SaveState_->Check(CpuIndex, Register, Width, ForWrite);
    if (!ValidThis) {
      Call.Status = EFI_INVALID_PARAMETER;
      Call.Outcome = "not the simulator's MM CPU protocol";
    } else if (EfiIsError(Answer.Status)) {
      Call.Status = Answer.Status;
      Call.Outcome = Answer.Why;
    } else if (Buffer == nullptr) {
      Call.Status = EFI_INVALID_PARAMETER;
      Call.Outcome = "null buffer";
    } else {
      // Check passed: Width is at most the widest item, so the copies below are bounded.
      uint8_t Bytes[sizeof(EFI_SMM_SAVE_STATE_IO_INFO)] = {};
      static_assert(sizeof(Bytes) >= SaveStateValueBytes);
      if (ForWrite) {
        if (!Passable(Self, Call, Buffer, Width, "buffer", ServiceFrame)) {
          return Call.Status;
        }
        ReadImageBytes(Buffer, Bytes, Width);
        SaveStateWrite Write{CpuIndex, Register, Width, {}};
        std::memcpy(Write.Value.data(), Bytes, Width);
        Call.Arguments += ", value " + SaveStateValueText(Write.Value, Width);
        Self.SaveState_->Write(CpuIndex, Register, Width, Bytes);
        if (Self.SaveStateWrites_.size() < SaveStateWriteRecordLimit) {
          Self.SaveStateWrites_.push_back(Write);
        } else {
          ++Self.SaveStateWritesCut_;
        }
      } else {
        if (!PassableOut(Self, Call, Buffer, Width, "buffer", ServiceFrame)) {
          return Call.Status;
        }
        Self.SaveState_->Read(CpuIndex, Register, Width, Bytes);
        WriteImageBytes(Buffer, Bytes, Width);
        if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO) {
          EFI_SMM_SAVE_STATE_IO_INFO Info{};
          std::memcpy(&Info, Bytes, sizeof(Info));
          Call.Outcome = IoInfoText(Info);
        } else {
          SaveStateValue Value{};
          std::memcpy(Value.data(), Bytes, Width);
          Call.Outcome = SaveStateValueText(Value, Width);
        }
      }
      Call.Status = EFI_SUCCESS;
    }
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI ReadSaveState(const EFI_SMM_CPU_PROTOCOL* This, UINTN Width,
                                         EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                         VOID* Buffer) {
    SimFirmware& Self = Active();
    return Access(Self, This == &Self.MmCpu_, Width, Register, CpuIndex, Buffer, false,
                  __builtin_frame_address(0));
  }

  static EFI_STATUS EFIAPI WriteSaveState(const EFI_SMM_CPU_PROTOCOL* This, UINTN Width,
                                          EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                          const VOID* Buffer) {
    SimFirmware& Self = Active();
    return Access(Self, This == &Self.MmCpu_, Width, Register, CpuIndex, const_cast<VOID*>(Buffer),
                  true, __builtin_frame_address(0));
  }
};

void SimFirmware::InstallMmCpu() {
  MmCpu_.ReadSaveState = MmCpuCallbacks::ReadSaveState;
  MmCpu_.WriteSaveState = MmCpuCallbacks::WriteSaveState;
}

}  // namespace smmsim

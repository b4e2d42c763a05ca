// The MM CPU protocol against the save state --save-state describes: what each read gives,
// the statuses of what it refuses, the I/O record of a software SMI, and the writes a handler
// makes, as SMI handlers in this process see them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "sim/model/SaveState.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::SaveStateSetting;
using smmsim::SaveStateValue;
using smmsim::SimConfig;
using smmsim::SimFirmware;

SaveStateValue Bytes(uint64_t Low, uint64_t High = 0) {
  SaveStateValue Value{};
  std::memcpy(Value.data(), &Low, sizeof(Low));
  std::memcpy(Value.data() + 8, &High, sizeof(High));
  return Value;
}

EFI_SMM_CPU_PROTOCOL* LocateMmCpu(SimFirmware& Firmware) {
  VOID* Interface = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmmLocateProtocol(&EfiSmmCpuProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  return static_cast<EFI_SMM_CPU_PROTOCOL*>(Interface);
}

// Two CPUs; CPU 0 has RAX, CS and XMM1 set, CPU 1 RAX only.
SimConfig TwoCpus() {
  SimConfig Config;
  Config.CpuCount = 2;
  Config.SaveState = {
      {0, EFI_SMM_SAVE_STATE_REGISTER_RAX, Bytes(0x1122334455667788)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_CS, Bytes(0x10)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_XMM1, Bytes(0x0123456789ABCDEF, 0xFEDCBA9876543210)},
      {1, EFI_SMM_SAVE_STATE_REGISTER_RAX, Bytes(0x2A)},
  };
  return Config;
}

TEST(SaveState, AReadGivesTheLowBytesOfWhatWasSetAndZeroForWhatWasNot) {
  SimFirmware Firmware(TwoCpus());
  EFI_SMM_CPU_PROTOCOL* Cpu = LocateMmCpu(Firmware);
  ASSERT_NE(Cpu, nullptr);
  struct Case {
    UINTN Cpu;
    EFI_SMM_SAVE_STATE_REGISTER Register;
    UINTN Width;
    SaveStateValue Expected;
  };
  const Case Cases[] = {
      {0, EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, Bytes(0x1122334455667788)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_RAX, 4, Bytes(0x55667788)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, Bytes(0x88)},
      {1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 8, Bytes(0x2A)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_RBX, 8, Bytes(0)},
      {1, EFI_SMM_SAVE_STATE_REGISTER_CS, 4, Bytes(0)},
      // Selectors may be read as 2 bytes or 4.
      {0, EFI_SMM_SAVE_STATE_REGISTER_CS, 2, Bytes(0x10)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_CS, 4, Bytes(0x10)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_XMM1, 16, Bytes(0x0123456789ABCDEF, 0xFEDCBA9876543210)},
      {0, EFI_SMM_SAVE_STATE_REGISTER_CR4, 4, Bytes(0)},
      // Unset, these describe the CPU: a 64-bit system, APIC IDs by index.
      {0, EFI_SMM_SAVE_STATE_REGISTER_LMA, 1, Bytes(64)},
      {1, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, 8, Bytes(1)},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(smmsim::SaveStateRegisterText(Each.Register) + " of CPU " +
                 std::to_string(Each.Cpu) + ", width " + std::to_string(Each.Width));
    SaveStateValue Buffer;
    Buffer.fill(0xCC);
    ASSERT_EQ(Cpu->ReadSaveState(Cpu, Each.Width, Each.Register, Each.Cpu, Buffer.data()),
              EFI_SUCCESS);
    SaveStateValue Expected = Each.Expected;
    // Nothing past Width is written.
    std::memset(Expected.data() + Each.Width, 0xCC, Expected.size() - Each.Width);
    EXPECT_EQ(Buffer, Expected);
  }
  EXPECT_EQ(smmsim::FormatCall(Firmware.Log().Calls().back()),
            "SmmCpu.ReadSaveState(CPU 1, PROCESSOR_ID, width 8) -> EFI_SUCCESS: 0x1");
}

// Each refusal with the protocol's status, the buffer left alone and the reason in the call's
// line.
TEST(SaveState, WhatTheProtocolRefusesGetsItsStatusAndTouchesNothing) {
  SimFirmware Firmware(TwoCpus());
  EFI_SMM_CPU_PROTOCOL* Cpu = LocateMmCpu(Firmware);
  ASSERT_NE(Cpu, nullptr);
  EFI_SMM_CPU_PROTOCOL Other = *Cpu;
  struct Case {
    const EFI_SMM_CPU_PROTOCOL* This;
    UINTN Cpu;
    UINTN Width;
    EFI_STATUS Status;
    const char* Line;
    EFI_SMM_SAVE_STATE_REGISTER Register;
    bool Write;
    bool NullBuffer;
  };
  const Case Cases[] = {
      {Cpu, 2, 8, EFI_INVALID_PARAMETER,
       "SmmCpu.ReadSaveState(CPU 2, RAX, width 8) -> EFI_INVALID_PARAMETER: no CPU 2 (2 CPUs)",
       EFI_SMM_SAVE_STATE_REGISTER_RAX, false, false},
      {Cpu, ~UINTN{0}, 8, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_RAX, true,
       false},
      {Cpu, 0, 8, EFI_NOT_FOUND,
       "SmmCpu.ReadSaveState(CPU 0, register 0, width 8) -> EFI_NOT_FOUND: no such register", 0,
       false, false},
      {Cpu, 0, 4, EFI_NOT_FOUND, nullptr, 11, false, false},
      {Cpu, 0, 8, EFI_NOT_FOUND, nullptr, 47, true, false},
      {Cpu, 0, 8, EFI_NOT_FOUND, nullptr, 55, false, false},
      {Cpu, 0, 16, EFI_NOT_FOUND, nullptr, 288, false, false},
      {Cpu, 0, 8, EFI_NOT_FOUND, nullptr, 515, false, false},
      {Cpu, 0, 16, EFI_INVALID_PARAMETER,
       "SmmCpu.ReadSaveState(CPU 0, RAX, width 16) -> EFI_INVALID_PARAMETER: width 16, the "
       "register is 8 bytes wide",
       EFI_SMM_SAVE_STATE_REGISTER_RAX, false, false},
      {Cpu, 0, 0, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_RAX, false, false},
      {Cpu, 0, 3, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_RAX, true, false},
      {Cpu, 0, 4, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_FCW, false, false},
      {Cpu, 0, 8, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_LMA, false, false},
      {Cpu, 0, 8, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_IO, false, false},
      // No SMI runs: no I/O instruction raised one.
      {Cpu, 0, 24, EFI_NOT_FOUND,
       "SmmCpu.ReadSaveState(CPU 0, IO, width 24) -> EFI_NOT_FOUND: the SMI came from no I/O "
       "instruction of this CPU",
       EFI_SMM_SAVE_STATE_REGISTER_IO, false, false},
      {Cpu, 0, 24, EFI_UNSUPPORTED, nullptr, EFI_SMM_SAVE_STATE_REGISTER_IO, true, false},
      {Cpu, 0, 1, EFI_UNSUPPORTED, nullptr, EFI_SMM_SAVE_STATE_REGISTER_LMA, true, false},
      {Cpu, 1, 8, EFI_UNSUPPORTED,
       "SmmCpu.WriteSaveState(CPU 1, PROCESSOR_ID, width 8) -> EFI_UNSUPPORTED: read-only",
       EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, true, false},
      {Cpu, 0, 8, EFI_INVALID_PARAMETER,
       "SmmCpu.ReadSaveState(CPU 0, RAX, width 8) -> EFI_INVALID_PARAMETER: null buffer",
       EFI_SMM_SAVE_STATE_REGISTER_RAX, false, true},
      {Cpu, 0, 8, EFI_INVALID_PARAMETER, nullptr, EFI_SMM_SAVE_STATE_REGISTER_RAX, true, true},
      {&Other, 0, 8, EFI_INVALID_PARAMETER,
       "SmmCpu.ReadSaveState(CPU 0, RAX, width 8) -> EFI_INVALID_PARAMETER: not the "
       "simulator's MM CPU protocol",
       EFI_SMM_SAVE_STATE_REGISTER_RAX, false, false},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(std::string(Each.Write ? "write " : "read ") +
                 smmsim::SaveStateRegisterText(Each.Register) + " of CPU " +
                 std::to_string(Each.Cpu) + ", width " + std::to_string(Each.Width));
    uint8_t Buffer[32];
    std::memset(Buffer, 0xCC, sizeof(Buffer));
    VOID* Given = Each.NullBuffer ? nullptr : Buffer;
    const EFI_STATUS Status =
        Each.Write ? Cpu->WriteSaveState(Each.This, Each.Width, Each.Register, Each.Cpu, Given)
                   : Cpu->ReadSaveState(Each.This, Each.Width, Each.Register, Each.Cpu, Given);
    EXPECT_EQ(Status, Each.Status) << smmsim::StatusName(Status);
    for (const uint8_t Byte : Buffer) {
      ASSERT_EQ(Byte, 0xCC);
    }
    if (Each.Line != nullptr) {
      EXPECT_EQ(smmsim::FormatCall(Firmware.Log().Calls().back()), Each.Line);
    }
  }
  // A refusal changed nothing: CPU 0's RAX reads as set.
  uint64_t Rax = 0;
  ASSERT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Rax), EFI_SUCCESS);
  EXPECT_EQ(Rax, 0x1122334455667788U);
  EXPECT_TRUE(Firmware.Errors().empty());
}

// What the handlers below saw, and what they are to write.
struct Seen {
  EFI_SMM_CPU_PROTOCOL* Cpu = nullptr;
  std::vector<EFI_STATUS> IoStatus;  // one per CPU
  uint8_t Io[2][sizeof(EFI_SMM_SAVE_STATE_IO_INFO)] = {};
  uint8_t SwContext[sizeof(EFI_SMM_SW_CONTEXT)] = {};
  UINTN Writes = 0;
  uint64_t RaxBefore = 0;
  uint64_t RaxAfter = 0;
};
Seen Handlers;

EFI_STATUS EFIAPI ReadsTheIoRecordOfEachCpu(EFI_HANDLE, const VOID*, VOID* CommBuffer,
                                            UINTN* CommBufferSize) {
  if (CommBuffer != nullptr && CommBufferSize != nullptr &&
      *CommBufferSize == sizeof(Handlers.SwContext)) {
    std::memcpy(Handlers.SwContext, CommBuffer, sizeof(Handlers.SwContext));
  }
  Handlers.IoStatus.clear();
  for (UINTN Index = 0; Index < 2; ++Index) {
    std::memset(Handlers.Io[Index], 0xCC, sizeof(Handlers.Io[Index]));
    Handlers.IoStatus.push_back(
        Handlers.Cpu->ReadSaveState(Handlers.Cpu, sizeof(EFI_SMM_SAVE_STATE_IO_INFO),
                                    EFI_SMM_SAVE_STATE_REGISTER_IO, Index, Handlers.Io[Index]));
  }
  return EFI_SUCCESS;
}

// Reads RAX, writes its low half Writes times, reads it again.
EFI_STATUS EFIAPI WritesEaxAndReadsRaxBack(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  EFI_SMM_CPU_PROTOCOL* Cpu = Handlers.Cpu;
  Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Handlers.RaxBefore);
  for (UINTN Index = 0; Index < Handlers.Writes; ++Index) {
    const UINT32 Eax = 0xAABBCC00 | static_cast<UINT32>(Index & 0xFF);
    Cpu->WriteSaveState(Cpu, sizeof(Eax), EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Eax);
  }
  Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Handlers.RaxAfter);
  return EFI_SUCCESS;
}

EFI_HANDLE RegisterSoftware(SimFirmware& Firmware, EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                            UINTN Value) {
  VOID* Interface = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  auto* Dispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {Value};
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Dispatch->Register(Dispatch, Handler, &Context, &Handle), EFI_SUCCESS);
  return Handle;
}

// A software SMI comes from the SMI CPU's 8-bit out of its value to port 0xB2; the other CPU
// and SMIs of other kinds have no I/O record, unless the next SMI is said to come from one.
TEST(SaveState, TheIoRecordIsTheSmiCpusWriteOfTheCommandPort) {
  SimConfig Config = TwoCpus();
  Config.SmiCpu = 1;
  SimFirmware Firmware(Config);
  Handlers = Seen{};
  Handlers.Cpu = LocateMmCpu(Firmware);
  ASSERT_NE(Handlers.Cpu, nullptr);
  RegisterSoftware(Firmware, ReadsTheIoRecordOfEachCpu, 0x5A);
  EFI_HANDLE Root = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(ReadsTheIoRecordOfEachCpu, nullptr, &Root),
            EFI_SUCCESS);

  ASSERT_EQ(Firmware.RaiseSoftwareSmi(0x5A).Runs.size(), 1U);
  ASSERT_EQ(Handlers.IoStatus, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_SUCCESS}));
  // IoData 0x5A, IoPort 0xB2, IoWidth 0 (8-bit), IoType 2 (out), padding 0.
  const uint8_t Expected[24] = {0x5A, 0, 0, 0, 0, 0, 0, 0, 0xB2, 0, 0, 0,
                                0,    0, 0, 0, 2, 0, 0, 0, 0,    0, 0, 0};
  EXPECT_EQ(std::memcmp(Handlers.Io[1], Expected, sizeof(Expected)), 0);
  // The software context names the SMI CPU and the value, its padding 0.
  const uint8_t Context[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Handlers.SwContext, Context, sizeof(Context)), 0);
  EXPECT_EQ(smmsim::FormatCall(Firmware.Log().Calls().back()),
            "SmmCpu.ReadSaveState(CPU 1, IO, width 24) -> EFI_SUCCESS: out 0xB2, 8-bit, data 0x5A");

  ASSERT_EQ(Firmware.RaiseRootSmi().Runs.size(), 1U);
  EXPECT_EQ(Handlers.IoStatus, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_NOT_FOUND}));

  EFI_SMM_SAVE_STATE_IO_INFO Trapped{};
  Trapped.IoData = 0x1234;
  Trapped.IoPort = 0x510;
  Trapped.IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16;
  Trapped.IoType = EFI_SMM_SAVE_STATE_IO_TYPE_INPUT;
  Firmware.RaiseNextSmiFromIo(Trapped);
  ASSERT_EQ(Firmware.RaiseRootSmi().Runs.size(), 1U);
  EXPECT_EQ(Handlers.IoStatus, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_SUCCESS}));
  EXPECT_EQ(smmsim::FormatCall(Firmware.Log().Calls().back()),
            "SmmCpu.ReadSaveState(CPU 1, IO, width 24) -> EFI_SUCCESS: in 0x510, 16-bit, data "
            "0x1234");
  // Only that one SMI.
  ASSERT_EQ(Firmware.RaiseRootSmi().Runs.size(), 1U);
  EXPECT_EQ(Handlers.IoStatus, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_NOT_FOUND}));
}

// An IO trap SMI's record is the trapped out, as wide as the value needs.
TEST(SaveState, AnIoTrapSmiCarriesTheTrappedWrite) {
  SimConfig Config;
  SimFirmware Firmware(Config);
  Handlers = Seen{};
  Handlers.Cpu = LocateMmCpu(Firmware);
  ASSERT_NE(Handlers.Cpu, nullptr);
  VOID* Interface = nullptr;
  ASSERT_EQ(
      Firmware.Smst()->SmmLocateProtocol(&EfiSmmIoTrapDispatch2ProtocolGuid, nullptr, &Interface),
      EFI_SUCCESS);
  auto* Dispatch = static_cast<EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Trap = {0x510, 4, WriteTrap};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Dispatch->Register(Dispatch, ReadsTheIoRecordOfEachCpu, &Trap, &Handle), EFI_SUCCESS);
  struct Case {
    UINT32 Value;
    const char* Line;
  };
  const Case Cases[] = {
      {0x5A, "out 0x512, 8-bit, data 0x5A"},
      {0x1234, "out 0x512, 16-bit, data 0x1234"},
      {0x12345, "out 0x512, 32-bit, data 0x12345"},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Line);
    ASSERT_EQ(Firmware.RaiseIoTrap(0x512, Each.Value).Runs.size(), 1U);
    EXPECT_EQ(Handlers.IoStatus[0], EFI_SUCCESS);
    EXPECT_EQ(
        smmsim::FormatCall(Firmware.Log().Calls()[Firmware.Log().Size() - 2]),
        std::string("SmmCpu.ReadSaveState(CPU 0, IO, width 24) -> EFI_SUCCESS: ") + Each.Line);
  }
}

// A 4-byte write keeps RAX's high half; the handler's run lists it; the next SMI interrupts
// the configured context again.
TEST(SaveState, AWriteLastsForItsSmiAndIsListedUnderItsHandler) {
  SimFirmware Firmware(TwoCpus());
  Handlers = Seen{};
  Handlers.Cpu = LocateMmCpu(Firmware);
  ASSERT_NE(Handlers.Cpu, nullptr);
  const EFI_HANDLE Handle = RegisterSoftware(Firmware, WritesEaxAndReadsRaxBack, 0x20);
  Handlers.Writes = 1;
  const smmsim::SmiRecord First = Firmware.RaiseSoftwareSmi(0x20);
  ASSERT_EQ(First.Runs.size(), 1U);
  EXPECT_EQ(Handlers.RaxBefore, 0x1122334455667788U);
  EXPECT_EQ(Handlers.RaxAfter, 0x11223344AABBCC00U);
  const smmsim::HandlerRun& Run = First.Runs[0];
  EXPECT_EQ(Run.Handle, Handle);
  ASSERT_EQ(Run.SaveStateWrites.size(), 1U);
  EXPECT_EQ(smmsim::FormatSaveStateWrite(Run.SaveStateWrites[0]),
            "CPU 0 RAX <- 0xAABBCC00 (4 bytes)");
  EXPECT_EQ(smmsim::FormatCall(Run.Calls[1]),
            "SmmCpu.WriteSaveState(CPU 0, RAX, width 4, value 0xAABBCC00) -> EFI_SUCCESS");

  Handlers.Writes = smmsim::SaveStateWriteRecordLimit + 5;
  const smmsim::SmiRecord Second = Firmware.RaiseSoftwareSmi(0x20);
  ASSERT_EQ(Second.Runs.size(), 1U);
  EXPECT_EQ(Handlers.RaxBefore, 0x1122334455667788U);
  // The last write is the one that stays.
  const uint64_t Last = 0xAABBCC00 | ((smmsim::SaveStateWriteRecordLimit + 4) & 0xFF);
  EXPECT_EQ(Handlers.RaxAfter, 0x1122334400000000U | Last);
  EXPECT_EQ(Second.Runs[0].SaveStateWrites.size(), smmsim::SaveStateWriteRecordLimit);
  EXPECT_EQ(Second.Runs[0].SaveStateWritesCut, 5U);
}

TEST(SaveStateValue, ValuesAreReadAsWideAsTheirRegister) {
  struct Case {
    const char* Text;
    size_t Width;
    std::optional<SaveStateValue> Value;
  };
  const Case Cases[] = {
      {"65535", 2, Bytes(0xFFFF)},
      {"65536", 2, std::nullopt},
      {"0xFFFF", 2, Bytes(0xFFFF)},
      {"0x10000", 2, std::nullopt},
      {"0x00000000000000000000000000000000000000001", 1, Bytes(1)},
      {"0xFFFFFFFFFFFFFFFF", 8, Bytes(~uint64_t{0})},
      {"0x10000000000000000", 8, std::nullopt},
      {"0x10000000000000000", 16, Bytes(0, 1)},
      {"0xfedcba98765432100123456789abcdef", 16, Bytes(0x0123456789ABCDEF, 0xFEDCBA9876543210)},
      {"0x1fedcba98765432100123456789abcdef", 16, std::nullopt},
      {"0x", 8, std::nullopt},
      {"0xG", 8, std::nullopt},
      {"-1", 8, std::nullopt},
      {"", 8, std::nullopt},
  };
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Text);
    EXPECT_EQ(smmsim::ParseSaveStateValue(Each.Text, Each.Width), Each.Value);
  }
  EXPECT_EQ(smmsim::SaveStateValueText(Bytes(0), 8), "0x0");
  EXPECT_EQ(smmsim::SaveStateValueText(Bytes(0x0ABC), 2), "0xABC");
  EXPECT_EQ(smmsim::SaveStateValueText(Bytes(0x1122334455667788), 4), "0x55667788");
  EXPECT_EQ(smmsim::SaveStateValueText(Bytes(5, 0x10), 16), "0x100000000000000005");
}

}  // namespace

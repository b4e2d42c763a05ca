// Pointers code of the image hands the simulated firmware are used only when they lie in
// memory the image may pass; any other is refused and reported as the image's misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/MmProtocols.h"
#include "sim/inprocess/Isolation.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::SimFirmware;

// What the routines below reach, set before each call: the tables, and memory outside
// everything the image may pass (host heap).
EFI_SYSTEM_TABLE* System = nullptr;
EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
EFI_SMM_ACCESS2_PROTOCOL* Access = nullptr;
EFI_GUID* GuidInSmram = nullptr;
uint8_t* HostMemory = nullptr;
EFI_SMM_CPU_PROTOCOL* MmCpu = nullptr;

// Called through the thunk, so they run as image code does: on the image's stack.
EFI_STATUS EFIAPI LocateWithHostGuid(UINT64, UINT64, UINT64, UINT64) {
  VOID* Interface = nullptr;
  return System->BootServices->LocateProtocol(reinterpret_cast<EFI_GUID*>(HostMemory), nullptr,
                                              &Interface);
}
EFI_STATUS EFIAPI LocateIntoHostMemory(UINT64, UINT64, UINT64, UINT64) {
  return Smst->SmmLocateProtocol(GuidInSmram, nullptr, reinterpret_cast<VOID**>(HostMemory));
}
EFI_STATUS EFIAPI AllocateIntoHostMemory(UINT64, UINT64, UINT64, UINT64) {
  return Smst->SmmAllocatePool(EfiRuntimeServicesData, 16, reinterpret_cast<VOID**>(HostMemory));
}
EFI_STATUS EFIAPI CapabilitiesWithHostSize(UINT64, UINT64, UINT64, UINT64) {
  return Access->GetCapabilities(Access, reinterpret_cast<UINTN*>(HostMemory), nullptr);
}
EFI_STATUS EFIAPI LocateFromSmram(UINT64, UINT64, UINT64, UINT64) {
  VOID* Interface = nullptr;
  return Smst->SmmLocateProtocol(GuidInSmram, nullptr, &Interface);
}

EFI_STATUS EFIAPI InstallIntoHostMemory(UINT64, UINT64, UINT64, UINT64) {
  return Smst->SmmInstallProtocolInterface(reinterpret_cast<EFI_HANDLE*>(HostMemory), GuidInSmram,
                                           EFI_NATIVE_INTERFACE, nullptr);
}
EFI_STATUS EFIAPI IgnoresNotify(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI NotifyForHostGuid(UINT64, UINT64, UINT64, UINT64) {
  VOID* Registration = nullptr;
  return Smst->SmmRegisterProtocolNotify(reinterpret_cast<EFI_GUID*>(HostMemory), IgnoresNotify,
                                         &Registration);
}
EFI_STATUS EFIAPI LocateHandlesIntoHostMemory(UINT64, UINT64, UINT64, UINT64) {
  UINTN Size = 64;
  return Smst->SmmLocateHandle(AllHandles, nullptr, nullptr, &Size,
                               reinterpret_cast<EFI_HANDLE*>(HostMemory));
}

// The buffer is the fifth argument, on the caller's stack.
EFI_STATUS EFIAPI ReadsSaveStateIntoHostMemory(UINT64, UINT64, UINT64, UINT64) {
  return MmCpu->ReadSaveState(MmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, HostMemory);
}
EFI_STATUS EFIAPI WritesSaveStateFromHostMemory(UINT64, UINT64, UINT64, UINT64) {
  return MmCpu->WriteSaveState(MmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, HostMemory);
}
// Writes RAX from its stack and reads it back into its stack.
EFI_STATUS EFIAPI WritesAndReadsSaveStateOnItsStack(UINT64, UINT64, UINT64, UINT64) {
  const UINT64 Written = 0x1234567890;
  UINT64 Read = 0;
  if (MmCpu->WriteSaveState(MmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Written) !=
          EFI_SUCCESS ||
      MmCpu->ReadSaveState(MmCpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Read) != EFI_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  return Read == Written ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}

using Routine = EFI_STATUS(EFIAPI*)(UINT64, UINT64, UINT64, UINT64);

struct PointerCase {
  const char* Name;
  Routine Run;
  EFI_STATUS Status;
  const char* Error;  // the misuse reported, null when none
};

TEST(FirmwarePointers, APointerOutsideTheImageSmramAndItsStackIsRefusedAndNamed) {
  const PointerCase Cases[] = {
      {"protocol GUID in host memory", LocateWithHostGuid, EFI_INVALID_PARAMETER,
       "LocateProtocol: protocol GUID "},
      {"interface written to host memory", LocateIntoHostMemory, EFI_INVALID_PARAMETER,
       "SmmLocateProtocol: interface pointer "},
      {"buffer written to host memory", AllocateIntoHostMemory, EFI_INVALID_PARAMETER,
       "SmmAllocatePool: buffer pointer "},
      {"size read from host memory", CapabilitiesWithHostSize, EFI_INVALID_PARAMETER,
       "SmmAccess2.GetCapabilities: size pointer "},
      {"handle written to host memory", InstallIntoHostMemory, EFI_INVALID_PARAMETER,
       "SmmInstallProtocolInterface: handle pointer "},
      {"notify GUID in host memory", NotifyForHostGuid, EFI_INVALID_PARAMETER,
       "SmmRegisterProtocolNotify: protocol GUID "},
      {"handles written to host memory", LocateHandlesIntoHostMemory, EFI_INVALID_PARAMETER,
       "SmmLocateHandle: handle buffer "},
      {"GUID in SMRAM, interface on the stack", LocateFromSmram, EFI_SUCCESS, nullptr},
      {"save state read into host memory", ReadsSaveStateIntoHostMemory, EFI_INVALID_PARAMETER,
       "SmmCpu.ReadSaveState: buffer "},
      {"save state written from host memory", WritesSaveStateFromHostMemory, EFI_INVALID_PARAMETER,
       "SmmCpu.WriteSaveState: buffer "},
      {"save state written and read on the stack", WritesAndReadsSaveStateOnItsStack, EFI_SUCCESS,
       nullptr},
  };
  for (const PointerCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimFirmware Firmware;
    std::vector<uint8_t> Host(64, 0x5A);
    System = Firmware.SystemTable();
    Smst = Firmware.Smst();
    Access = &Firmware.SmmAccess2();
    HostMemory = Host.data();
    VOID* Buffer = nullptr;
    ASSERT_EQ(Smst->SmmLocateProtocol(&EfiSmmCpuProtocolGuid, nullptr, &Buffer), EFI_SUCCESS);
    MmCpu = static_cast<EFI_SMM_CPU_PROTOCOL*>(Buffer);
    ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(EFI_GUID), &Buffer),
              EFI_SUCCESS);
    GuidInSmram = static_cast<EFI_GUID*>(Buffer);
    std::memcpy(GuidInSmram, &EfiSmmSwDispatch2ProtocolGuid, sizeof(EFI_GUID));

    const smmsim::ImageCallOutcome Outcome =
        smmsim::CallImage(reinterpret_cast<const void*>(Case.Run), {}, {});
    EXPECT_EQ(Outcome.Result, Case.Status);
    EXPECT_EQ(Host, std::vector<uint8_t>(64, 0x5A)) << "the firmware wrote host memory";
    if (Case.Error == nullptr) {
      EXPECT_TRUE(Firmware.Errors().empty()) << Firmware.Errors()[0];
      continue;
    }
    ASSERT_EQ(Firmware.Errors().size(), 1U);
    EXPECT_EQ(Firmware.Errors()[0].rfind(Case.Error, 0), 0U) << Firmware.Errors()[0];
    EXPECT_NE(Firmware.Errors()[0].find(" lies outside the image, SMRAM and its stack"),
              std::string::npos);
  }
}

}  // namespace

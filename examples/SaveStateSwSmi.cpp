// SaveStateSwSmi.efi: a software-SMI handler that answers a request through the save state,
// as a driver serving the operating system does. The caller puts a function number in RAX and
// writes the command value 0x5A to the command port; the handler checks in the save state's
// I/O record that the SMI came from that write, reads RAX from the CPU the software context
// names, and writes its answer back into RAX: 0x00010002 (the version) for function 1, all
// ones for any other.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "firmware/MmProtocols.h"
#include "firmware/SmmProtocols.h"

namespace {

constexpr UINTN RequestCommand = 0x5A;
constexpr UINT16 CommandPort = 0xB2;
constexpr UINT64 GetVersion = 1;
constexpr UINT64 Version = 0x00010002;
constexpr UINT64 Unsupported = ~UINT64{0};

EFI_SMM_CPU_PROTOCOL* MmCpu = nullptr;

}  // namespace

extern "C" {

EFI_STATUS EFIAPI AnswerRequest(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr ||
      *CommBufferSize < sizeof(EFI_SMM_SW_CONTEXT)) {
    return EFI_SUCCESS;
  }
  const auto* Software = static_cast<const EFI_SMM_SW_CONTEXT*>(CommBuffer);
  const UINTN Cpu = Software->SwSmiCpuIndex;
  EFI_SMM_SAVE_STATE_IO_INFO Io;
  if (MmCpu->ReadSaveState(MmCpu, sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, Cpu, &Io) !=
          EFI_SUCCESS ||
      Io.IoPort != CommandPort || (Io.IoType & EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT) == 0 ||
      Io.IoData != Software->CommandPort) {
    return EFI_SUCCESS;  // not the write to the command port: nothing to answer
  }
  UINT64 Rax = 0;
  if (MmCpu->ReadSaveState(MmCpu, sizeof(Rax), EFI_SMM_SAVE_STATE_REGISTER_RAX, Cpu, &Rax) !=
      EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  const UINT64 Answer = Rax == GetVersion ? Version : Unsupported;
  return MmCpu->WriteSaveState(MmCpu, sizeof(Answer), EFI_SMM_SAVE_STATE_REGISTER_RAX, Cpu,
                               &Answer);
}

// The handlers by command value (a table of addresses, which the loader relocates).
struct SoftwareSmi {
  UINTN Command;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
};
extern const SoftwareSmi SoftwareSmis[];
const SoftwareSmi SoftwareSmis[] = {{RequestCommand, AnswerRequest}};

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) {
    return EFI_LOAD_ERROR;
  }
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmCpuProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  MmCpu = static_cast<EFI_SMM_CPU_PROTOCOL*>(Interface);
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  for (const SoftwareSmi& Each : SoftwareSmis) {
    EFI_SMM_SW_REGISTER_CONTEXT Context = {Each.Command};
    EFI_HANDLE Handle = nullptr;
    const EFI_STATUS Status = SwDispatch->Register(SwDispatch, Each.Handler, &Context, &Handle);
    if (EfiIsError(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"

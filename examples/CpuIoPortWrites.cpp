// CpuIoPortWrites.efi: a software SMI handler (command value 0x33) that reaches its ports
// through the SMST's CPU I/O member instead of executing out itself. It writes a progress code
// to port 0x80 (16 bits, which the isolation rules allow) and then an index to the CMOS index
// port 0x70 (which they do not): smmsim lists both writes and reports the second as the
// handler's port violation.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/SmmProtocols.h"

namespace {

EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;

constexpr UINTN PortWritesCommand = 0x33;

}  // namespace

extern "C" EFI_STATUS EFIAPI PortWritesHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  UINT16 ProgressCode = 0xC0DE;
  const EFI_STATUS Status =
      Smst->SmmIo.Io.Write(&Smst->SmmIo, SMM_IO_UINT16, 0x80, 1, &ProgressCode);
  if (EfiIsError(Status)) {
    return Status;
  }
  UINT8 CmosIndex = 0x0E;
  return Smst->SmmIo.Io.Write(&Smst->SmmIo, SMM_IO_UINT8, 0x70, 1, &CmosIndex);
}

// The handler as the image's relocations carry it: an image is loaded at any address.
extern "C" {
extern const EFI_SMM_HANDLER_ENTRY_POINT2 PortWritesHandlerAt;
const EFI_SMM_HANDLER_ENTRY_POINT2 PortWritesHandlerAt = PortWritesHandler;
}

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) {
    return EFI_LOAD_ERROR;
  }
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {PortWritesCommand};
  EFI_HANDLE Handle = nullptr;
  return SwDispatch->Register(SwDispatch, PortWritesHandlerAt, &Context, &Handle);
}

#include "driver/SmiHandlers.h"

#include "base/PortIo.h"
#include "driver/ServiceTables.h"
#include "firmware/Guids.h"

extern "C" {

EFI_STATUS EFIAPI SwSmiPostCodeHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                       VOID* CommBuffer, UINTN* CommBufferSize) {
  (VOID) DispatchHandle;
  (VOID) Context;
  (VOID) CommBufferSize;
  // The buffer may lie at any address: the command byte is read as a byte, never through the
  // 8-byte-aligned structure.
  const auto* SwContext = static_cast<const UINT8*>(CommBuffer);
  if (SwContext != nullptr &&
      SwContext[__builtin_offsetof(EFI_SMM_SW_CONTEXT, CommandPort)] == PostCodeSwSmiValue) {
    WriteIoPort16(PostCodePort, SwSmiPostCode);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AuxiliarySmiPostCodeHandler(EFI_HANDLE DispatchHandle, const VOID* Context,
                                              VOID* CommBuffer, UINTN* CommBufferSize) {
  (VOID) DispatchHandle;
  (VOID) Context;
  (VOID) CommBuffer;
  (VOID) CommBufferSize;
  WriteIoPort16(PostCodePort, AuxiliaryPostCode);
  WriteIoPort16(PostCodePort, AuxiliaryPostCode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NullSmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize) {
  (VOID) DispatchHandle;
  (VOID) Context;
  (VOID) CommBuffer;
  (VOID) CommBufferSize;
  return EFI_SUCCESS;
}
}

namespace {

// The handles of the registrations a failed entry takes back: the SMM core then discards the
// image, and a handler left registered would jump into freed SMRAM. A handle is kept only
// when its registration succeeded, and forgotten once taken back.
struct TakeBackHandles {
  const EFI_SMM_SW_DISPATCH2_PROTOCOL* SwDispatch;
  EFI_HANDLE SwSmi;
  const EFI_SMM_SX_DISPATCH2_PROTOCOL* SxDispatch;
  EFI_HANDLE SleepStates[2];  // S3 entry, then S4 entry
};

TakeBackHandles Registered;

template <typename Protocol>
Protocol* LocateSmmProtocol(const EFI_SMM_SYSTEM_TABLE2& Smst, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  if (Smst.SmmLocateProtocol == nullptr ||
      EfiIsError(Smst.SmmLocateProtocol(&Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<Protocol*>(Interface);
}

VOID RegisterSwSmiHandler(const EFI_SMM_SYSTEM_TABLE2& Smst) {
  auto* SwDispatch =
      LocateSmmProtocol<EFI_SMM_SW_DISPATCH2_PROTOCOL>(Smst, EfiSmmSwDispatch2ProtocolGuid);
  if (SwDispatch == nullptr) {
    return;
  }
  EFI_SMM_SW_REGISTER_CONTEXT Context = {PostCodeSwSmiValue};
  EFI_HANDLE Handle = nullptr;
  Registered.SwDispatch = SwDispatch;
  const EFI_STATUS Status =
      SwDispatch->Register(SwDispatch, SwSmiPostCodeHandler, &Context, &Handle);
  Registered.SwSmi = EfiIsError(Status) ? nullptr : Handle;
}

// The second dispatcher's layout is known only up to Register: a member after it may not be
// an UnRegister at all, so its handler is never taken back.

VOID RegisterAuxiliaryHandler(const EFI_SMM_SYSTEM_TABLE2& Smst) {
  auto* Auxiliary =
      LocateSmmProtocol<AUXILIARY_DISPATCH_PROTOCOL>(Smst, AuxiliaryDispatchProtocolGuid);
  if (Auxiliary == nullptr) {
    return;
  }
  const AUXILIARY_DISPATCH_REGISTER_CONTEXT Context = MakeAuxiliaryContext(5, 0, 48);
  EFI_HANDLE Handle = nullptr;
  Auxiliary->Register(Auxiliary, AuxiliarySmiPostCodeHandler, &Context, &Handle);
}

// The second dispatcher and the S3/S4 handlers are registered only when the sleep-state
// dispatcher is present.
VOID RegisterSleepStateHandlers(const EFI_SMM_SYSTEM_TABLE2& Smst) {
  auto* SxDispatch =
      LocateSmmProtocol<EFI_SMM_SX_DISPATCH2_PROTOCOL>(Smst, EfiSmmSxDispatch2ProtocolGuid);
  if (SxDispatch == nullptr) {
    return;
  }
  RegisterAuxiliaryHandler(Smst);
  Registered.SxDispatch = SxDispatch;
  EFI_SMM_SX_REGISTER_CONTEXT Context = {SxS3, SxEntry};
  for (EFI_HANDLE& Taken : Registered.SleepStates) {
    EFI_HANDLE Handle = nullptr;
    const EFI_STATUS Status = SxDispatch->Register(SxDispatch, NullSmiHandler, &Context, &Handle);
    Taken = EfiIsError(Status) ? nullptr : Handle;
    Context.Type = SxS4;
  }
}

}  // namespace

EFI_STATUS RegisterSmiHandlers() {
  Registered = TakeBackHandles{};
  const EFI_SMM_SYSTEM_TABLE2* Smst = ServiceTables.Smst;
  // Without an SMST nothing can be registered; the image then fails to load.
  if (Smst == nullptr) {
    return EFI_NOT_FOUND;
  }
  RegisterSwSmiHandler(*Smst);
  RegisterSleepStateHandlers(*Smst);
  if (Smst->SmiHandlerRegister == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE RootHandle = nullptr;
  return Smst->SmiHandlerRegister(NullSmiHandler, nullptr, &RootHandle);
}

VOID UnregisterSmiHandlers() {
  // In the reverse order of registration.
  const EFI_SMM_SX_DISPATCH2_PROTOCOL* SxDispatch = Registered.SxDispatch;
  for (UINTN Index = 2; Index > 0; --Index) {
    EFI_HANDLE& Handle = Registered.SleepStates[Index - 1];
    if (Handle != nullptr && SxDispatch->UnRegister != nullptr) {
      SxDispatch->UnRegister(SxDispatch, Handle);
    }
    Handle = nullptr;
  }
  const EFI_SMM_SW_DISPATCH2_PROTOCOL* SwDispatch = Registered.SwDispatch;
  if (Registered.SwSmi != nullptr && SwDispatch->UnRegister != nullptr) {
    SwDispatch->UnRegister(SwDispatch, Registered.SwSmi);
  }
  Registered.SwSmi = nullptr;
}

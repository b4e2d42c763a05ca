// UseAfterFreePages.efi: the entry takes a page of SMRAM with SmmAllocatePages, keeps a
// pointer into it, and gives the page back with SmmFreePages; its software SMI handler
// (command value 0x35) still reads through that pointer. The page is gone once freed: smmsim
// reports the read as a data violation of the handler.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmServices.h"
#include "firmware/SmmProtocols.h"

namespace {

// The table keeps SmmFreePages untyped; its arguments are the boot services' FreePages ones.
typedef EFI_STATUS(EFIAPI* FreePagesService)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

constexpr UINTN UseCommand = 0x35;

volatile UINT64* Stale = nullptr;

}  // namespace

extern "C" EFI_STATUS EFIAPI ReadsFreedPage(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return *Stale == 0x5AFE ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The handler as the image's relocations carry it: an image is loaded at any address.
extern "C" {
extern const EFI_SMM_HANDLER_ENTRY_POINT2 ReadsFreedPageAt;
const EFI_SMM_HANDLER_ENTRY_POINT2 ReadsFreedPageAt = ReadsFreedPage;
}

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = nullptr;
  if (EfiIsError(SystemTable->BootServices->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr,
                                                           &Interface))) {
    return EFI_LOAD_ERROR;
  }
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  const auto* SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(Interface);
  if (EfiIsError(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) {
    return EFI_LOAD_ERROR;
  }
  EFI_PHYSICAL_ADDRESS Page = 0;
  const auto AllocatePages = reinterpret_cast<EFI_SMM_ALLOCATE_PAGES>(Smst->SmmAllocatePages);
  EFI_STATUS Status = AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &Page);
  if (EfiIsError(Status)) {
    return Status;
  }
  Stale = reinterpret_cast<volatile UINT64*>(Page + 0x80);
  *Stale = 0x5AFE;
  Status = reinterpret_cast<FreePagesService>(Smst->SmmFreePages)(Page, 1);
  if (EfiIsError(Status)) {
    return Status;
  }
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {UseCommand};
  EFI_HANDLE Handle = nullptr;
  return SwDispatch->Register(SwDispatch, ReadsFreedPageAt, &Context, &Handle);
}

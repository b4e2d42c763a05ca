#include "driver/Entry.h"

#include "base/ExitContext.h"
#include "driver/ServiceTables.h"
#include "driver/SmiHandlers.h"

EFI_STATUS EntryStatus = EFI_LOAD_ERROR;

namespace {

ExitContext EntryExitContext;

// Keeps an earlier error: a later success must not hide it.
[[noreturn]] VOID ExitEntryRoutine(EFI_STATUS Status) {
  if (!EfiIsError(Status) || EfiIsError(EntryStatus)) {
    EntryStatus = Status;
  }
  ResumeExitContext(&EntryExitContext, ~static_cast<UINTN>(0));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE* SystemTable) {
  ServiceTablesConstructor(ImageHandle, SystemTable);
  EntryStatus = EFI_LOAD_ERROR;
  if (CaptureExitContext(&EntryExitContext) == 0) {
    ExitEntryRoutine(RegisterSmiHandlers());
  }
  // The SMM core discards an image whose entry failed: nothing may be left pointing into it.
  if (EfiIsError(EntryStatus)) {
    UnregisterSmiHandlers();
    ServiceTablesDestructor();
  }
  return EntryStatus;
}

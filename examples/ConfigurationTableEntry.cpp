// ConfigurationTableEntry.efi: a driver that publishes a table of its own in the SMST's
// configuration table, as drivers hand data to each other. The entry adds it, replaces it and
// finds each version by walking NumberOfTableEntries entries of SmmConfigurationTable; its
// software SMI handler (command value 0x36) finds the second version, removes the entry and
// sees it gone. Each step returns an error status of its own when it sees something else.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmServices.h"
#include "firmware/SmmProtocols.h"

extern "C" {
extern const EFI_GUID ExampleTableGuid;
const EFI_GUID ExampleTableGuid = {
    0x3E6C2A71, 0x94B0, 0x4D2F, {0xA8, 0x15, 0x6B, 0x0E, 0xC3, 0x57, 0x29, 0xD4}};
UINT64 FirstTable[2] = {0x7AB1E, 1};
UINT64 SecondTable[2] = {0x7AB1E, 2};
}

namespace {

constexpr UINTN TableCommand = 0x36;

EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;

bool SameGuid(const EFI_GUID& Left, const EFI_GUID& Right) {
  const auto* L = reinterpret_cast<const UINT8*>(&Left);
  const auto* R = reinterpret_cast<const UINT8*>(&Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (L[Index] != R[Index]) {
      return false;
    }
  }
  return true;
}

// The table the SMST's configuration table holds for the example's GUID, or null.
VOID* FindTable() {
  for (UINTN Index = 0; Index < Smst->NumberOfTableEntries; ++Index) {
    if (SameGuid(Smst->SmmConfigurationTable[Index].VendorGuid, ExampleTableGuid)) {
      return Smst->SmmConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS Install(VOID* Table) {
  const auto InstallTable =
      reinterpret_cast<EFI_SMM_INSTALL_CONFIGURATION_TABLE2>(Smst->SmmInstallConfigurationTable);
  return InstallTable(Smst, &ExampleTableGuid, Table, Table != nullptr ? sizeof(FirstTable) : 0);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI RemovesTable(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  if (FindTable() != SecondTable) {
    return EFI_NOT_FOUND;
  }
  const UINTN Before = Smst->NumberOfTableEntries;
  const EFI_STATUS Status = Install(nullptr);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (FindTable() != nullptr || Smst->NumberOfTableEntries != Before - 1) {
    return EFI_DEVICE_ERROR;
  }
  // A second removal finds nothing to remove.
  return Install(nullptr) == EFI_NOT_FOUND ? EFI_SUCCESS : EFI_ABORTED;
}

// The handler as the image's relocations carry it: an image is loaded at any address.
extern "C" {
extern const EFI_SMM_HANDLER_ENTRY_POINT2 RemovesTableAt;
const EFI_SMM_HANDLER_ENTRY_POINT2 RemovesTableAt = RemovesTable;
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
  const UINTN Before = Smst->NumberOfTableEntries;
  EFI_STATUS Status = Install(FirstTable);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (FindTable() != FirstTable || Smst->NumberOfTableEntries != Before + 1) {
    return EFI_NOT_FOUND;
  }
  Status = Install(SecondTable);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // Replaced in place: no second entry for the GUID.
  if (FindTable() != SecondTable || Smst->NumberOfTableEntries != Before + 1) {
    return EFI_NOT_READY;
  }
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {TableCommand};
  EFI_HANDLE Handle = nullptr;
  return SwDispatch->Register(SwDispatch, RemovesTableAt, &Context, &Handle);
}

#include "driver/SmmPool.h"

#include "base/Memory.h"
#include "driver/ServiceTables.h"

VOID* AllocateSmramPool(UINTN Size) {
  const EFI_SMM_SYSTEM_TABLE2* Smst = ServiceTables.Smst;
  if (Smst == nullptr || Smst->SmmAllocatePool == nullptr) {
    return nullptr;
  }
  VOID* Buffer = nullptr;
  if (EfiIsError(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID* AllocateSmramPoolCopy(UINTN Size, const VOID* Source) {
  VOID* Buffer = AllocateSmramPool(Size);
  if (Buffer != nullptr && Size != 0 && Buffer != Source) {
    CopyBytes(Buffer, Source, Size);
  }
  return Buffer;
}

VOID* ReallocateSmramPool(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  VOID* NewBuffer = AllocateSmramPool(NewSize);
  if (NewBuffer == nullptr) {
    return nullptr;
  }
  ZeroBytes(NewBuffer, NewSize);
  if (OldBuffer != nullptr) {
    const UINTN Kept = OldSize < NewSize ? OldSize : NewSize;
    if (Kept != 0 && NewBuffer != OldBuffer) {
      CopyBytes(NewBuffer, OldBuffer, Kept);
    }
    ReleasePool(OldBuffer);
  }
  return NewBuffer;
}

BOOLEAN IsSmramBuffer(UINTN Address) {
  const EFI_SMRAM_DESCRIPTOR* Ranges = ServiceTables.SmramRanges;
  for (UINTN Index = 0; Ranges != nullptr && Index < ServiceTables.SmramRangeCount; ++Index) {
    // Written as a difference so a range that ends at the top of the address space works.
    if (Address >= Ranges[Index].CpuStart &&
        Address - Ranges[Index].CpuStart < Ranges[Index].PhysicalSize) {
      return true;
    }
  }
  return false;
}

VOID FreeSmramPool(VOID* Buffer) {
  const EFI_SMM_SYSTEM_TABLE2* Smst = ServiceTables.Smst;
  if (Smst != nullptr && Smst->SmmFreePool != nullptr) {
    Smst->SmmFreePool(Buffer);
  }
}

// A buffer outside SMRAM goes to the boot services' FreePool, which exists only until the
// operating system takes over: this must never run during an SMI.
VOID ReleasePool(VOID* Buffer) {
  if (IsSmramBuffer(reinterpret_cast<UINTN>(Buffer))) {
    FreeSmramPool(Buffer);
    return;
  }
  const EFI_BOOT_SERVICES* BootServices = ServiceTables.BootServices;
  if (BootServices != nullptr && BootServices->FreePool != nullptr) {
    BootServices->FreePool(Buffer);
  }
}

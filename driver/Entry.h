// The image's entry point, called once by the SMM core after it loads the image into SMRAM.
#pragma once

#include "firmware/SystemTable.h"

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The status the image returns; EFI_LOAD_ERROR until the entry routine has run.
extern EFI_STATUS EntryStatus;

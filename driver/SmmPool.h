// SMM pool allocation. Every allocation of the program comes from the SMM pool; release picks
// the SMM or the boot-services free by whether the buffer lies in SMRAM.
#pragma once

#include "firmware/EfiTypes.h"

// Null when the pool refuses.
VOID* AllocateSmramPool(UINTN Size);
VOID* AllocateSmramPoolCopy(UINTN Size, const VOID* Source);
// The new buffer is zero-filled, then holds min(OldSize, NewSize) bytes of OldBuffer, which is
// released. When the allocation fails, null is returned and OldBuffer is left untouched.
VOID* ReallocateSmramPool(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
VOID ReleasePool(VOID* Buffer);
BOOLEAN IsSmramBuffer(UINTN Address);

// SMM pool allocation. Every allocation of the program comes from the SMM pool; release picks
// the SMM or the boot-services free by whether the buffer lies in SMRAM.
#pragma once

#include "firmware/EfiTypes.h"

// These routines have C linkage so the image's map names them plainly for the simulator.

// Null when the pool refuses.
extern "C" VOID* AllocateSmramPool(UINTN Size);
extern "C" VOID* AllocateSmramPoolCopy(UINTN Size, const VOID* Source);
// The new buffer is zero-filled, then holds min(OldSize, NewSize) bytes of OldBuffer, which is
// released. When the allocation fails, null is returned and OldBuffer is left untouched.
extern "C" VOID* ReallocateSmramPool(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
// Never during an SMI: a buffer outside SMRAM goes to the boot services' FreePool.
extern "C" VOID ReleasePool(VOID* Buffer);
// Back to the SMM pool without asking where the buffer lies: for a buffer known to come from
// AllocateSmramPool before the SMRAM map is known.
VOID FreeSmramPool(VOID* Buffer);
extern "C" BOOLEAN IsSmramBuffer(UINTN Address);

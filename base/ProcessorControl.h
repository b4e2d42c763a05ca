// One-instruction wrappers around x86-64 processor operations an SMM driver may need. Each is
// a leaf routine without state, in the Microsoft x64 convention in both builds. Nothing in the
// driver calls them; they are part of the image's library.
#pragma once

#include "firmware/EfiTypes.h"

extern "C" {
// CPUID with EAX = ECX = Leaf; writes each register through its pointer when not null.
// Returns Leaf.
UINT32 EFIAPI QueryCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
// CPUID with EAX = Leaf and ECX = *Ecx (which must not be null); returns EAX.
UINT32 EFIAPI QueryCpuidSubleaf(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
// RDMSR: EDX is the high half, EAX the low half.
UINT64 EFIAPI ReadModelSpecificRegister(UINT32 Index);
// WRMSR with the low half in EAX and the high half in EDX; returns Value.
UINT64 EFIAPI WriteModelSpecificRegister(UINT32 Index, UINT64 Value);
// WBINVD, CR0 |= 0x60000000 (no write-through, cache disable), WBINVD.
VOID EFIAPI CachesOff(VOID);
// CR0 &= 0x9FFFFFFF, then WBINVD.
VOID EFIAPI CachesOn(VOID);
// PAUSE.
VOID EFIAPI SpinWaitHint(VOID);
// 1 when RFLAGS.IF (bit 9) is set.
BOOLEAN EFIAPI InterruptsEnabled(VOID);
// STI.
VOID EFIAPI AllowInterrupts(VOID);
// CLI.
VOID EFIAPI BlockInterrupts(VOID);
// *Target = (*Target & Mask) | Set: one plain read, one plain write; not atomic.
VOID EFIAPI MaskAndSet32(UINT32* Target, UINT32 Set, UINT32 Mask);
}

// What the guest runs besides the image: the descriptor tables (GDT with a 64-bit TSS, an IDT
// for the 32 exception vectors on a stack of their own) and the stub page. Each exception
// stub pushes its vector (and a zero where the processor pushes no error code) and hands
// control to the host with `out BridgePort, al`, an I/O exit; the host sets the frame and the
// stub returns through it with IRETQ. The return stub (where the routine the host called
// returns to) and the service stubs (one of 16 bytes per firmware service) store a byte to the
// bridge page instead, an MMIO exit whose offset names the stub.
#pragma once

#include <linux/kvm.h>

#include <cstddef>
#include <cstdint>

namespace smmsim::kvm {

// A port no device of the simulated platform decodes; image code that uses it is an ordinary
// port access, since only the stubs' own `out` counts as the bridge.
inline constexpr uint16_t BridgePort = 0xEB;
// The return and service stubs write a byte to a page of their own that no memory backs (an
// MMIO exit, taken at CPL 3 without an exception): the byte's offset names the stub, 0 the
// return, 1 + n service n of the stub page, BootServiceBridge + n of the boot-time page.
inline constexpr size_t BootServiceBridge = 0x800;

inline constexpr size_t ExceptionVectors = 32;
inline constexpr size_t StubSize = 16;
inline constexpr size_t ReturnStubOffset = 0x200;
// xorps xmm0, xmm0; ret: tells whether the guest runs SSE at the CPL calls run at.
inline constexpr size_t SseProbeOffset = 0x300;
// out 0xEB, al alone: tells where the kernel leaves RIP at a port exit.
inline constexpr size_t PortProbeOffset = 0x310;
inline constexpr size_t ServiceStubOffset = 0x400;
inline constexpr size_t ServiceStubCapacity = (4096 - ServiceStubOffset) / StubSize;

// The page of descriptor tables at Base (a guest virtual address): GDT at +0, TSS at +0x100,
// IDT at +0x800, whose gates lead to StubPage's exception stubs on IST1 = ExceptionStackTop.
void BuildDescriptorPage(uint8_t* Page, uint64_t Base, uint64_t StubPage,
                         uint64_t ExceptionStackTop);
// The stub page at Virtual: exception stubs, the return stub, then ServiceStubCapacity service
// stubs, the last two kinds writing to the bridge page at Bridge.
void BuildStubPage(uint8_t* Page, uint64_t Virtual, uint64_t Bridge);
// A page of service stubs only, from offset 0 (the boot-time services' page).
void BuildServicePage(uint8_t* Page, uint64_t Virtual, uint64_t Bridge);

// 64-bit long mode at CPL 0 with paging from RootTable: flat code and data segments, the TSS
// and the two tables of BuildDescriptorPage.
void SetLongMode(kvm_sregs& Registers, uint64_t DescriptorPage, uint64_t RootTable, uint64_t Cr0,
                 uint64_t Cr4, bool User);
// The code and data segments of CPL 0, or of CPL 3 when User is set.
void SetCodeLevel(kvm_sregs& Registers, bool User);

// Exceptions that push an error code.
bool PushesErrorCode(unsigned Vector);
// "#GP (general protection)", "#PF (page fault)", ...
const char* ExceptionName(unsigned Vector);

}  // namespace smmsim::kvm

// What the guest runs besides the image: the descriptor tables (GDT with a 64-bit TSS, an IDT
// for the 32 exception vectors on a stack of their own) and the stub pages. Each exception
// stub pushes its vector (and a zero where the processor pushes no error code) and hands
// control to the host with `out BridgePort, al`, an I/O exit; the host sets the frame and the
// stub returns through it with IRETQ. The service stubs (one of 16 bytes per firmware
// service) store a byte to the bridge page instead, an MMIO exit whose offset names the stub.
// A routine returns to an address that is never present (see ReturnAddress).
#pragma once

#include <linux/kvm.h>

#include <cstddef>
#include <cstdint>

namespace smmsim::kvm {

// A port no device of the simulated platform decodes; only an exception stub's own `out`
// there is the bridge (a port access of image code is an ordinary one).
inline constexpr uint16_t BridgePort = 0xEB;
// The service stubs write a byte to a page of their own that no memory backs (an MMIO exit,
// taken at CPL 3 without an exception): the byte's offset names the stub, 1 + n service n of
// the SMM stub page, BootServiceBridge + n of the boot-time page.
inline constexpr size_t BootServiceBridge = 0x800;

inline constexpr size_t ExceptionVectors = 32;
inline constexpr size_t StubSize = 16;

// The guest's own pages lie at fixed addresses in the upper half, where no mapping of the
// host process can be: the descriptor tables and the stubs say nothing of the host, and
// `sidt` or `sgdt` reveal only these numbers.
inline constexpr uint64_t SystemBase = 0xFFFFFFFFFFE00000ULL;
// GDT at +0, TSS at +0x100, IDT at +0x800; supervisor-only and read-only.
inline constexpr uint64_t DescriptorAddress = SystemBase;
// The exception stubs (supervisor-only code), then the port probe.
inline constexpr uint64_t ExceptionStubAddress = SystemBase + 0x1000;
inline constexpr size_t PortProbeOffset = 0x300;  // out 0xEB, al: where RIP is at a port exit
// Where an exception stub goes on instead when the host changed the tables under two pages:
// invlpg [rax]; invlpg [rdx]; RAX and RDX back from just below the stub's stack; then the
// stub's own return. The host sets RAX and RDX to the pages.
inline constexpr size_t FlushReturnOffset = 0x380;
// The SMM service stubs (user code: the image calls them at CPL 3).
inline constexpr uint64_t ServiceStubAddress = SystemBase + 0x2000;
inline constexpr size_t ServiceStubCapacity = 4096 / StubSize;
// The boot-time service stubs (present during the entry only), then the SSE probe.
inline constexpr uint64_t BootStubAddress = SystemBase + 0x3000;
inline constexpr size_t SseProbeOffset = 0xF00;  // xorps xmm0, xmm0; ret
inline constexpr size_t BootStubCapacity = SseProbeOffset / StubSize;
// Two pages of exception stack (supervisor-only) above a page that is never present.
inline constexpr uint64_t ExceptionStackTop = SystemBase + 0x7000;
// Where every routine the host calls returns to: a page that is never present, so the return
// is a fetch fault whose frame the processor pushes onto the exception stack, out of the
// image's reach, before anything else runs (RFLAGS as the image left them, NT included).
inline constexpr uint64_t ReturnAddress = SystemBase + 0x8000;
// The page the service stubs store to.
inline constexpr uint64_t BridgeAddress = SystemBase + 0x9000;
// A user stack for the machine's own probes, present only while they run.
inline constexpr uint64_t ProbeStackTop = SystemBase + 0xB000;

// The page of descriptor tables: GDT at +0, TSS at +0x100, IDT at +0x800, whose gates lead to
// the exception stubs on IST1 = ExceptionStackTop.
void BuildDescriptorPage(uint8_t* Page);
// The exception stubs' page.
void BuildExceptionStubPage(uint8_t* Page);
// A page of Count service stubs from offset 0, the n-th storing to the bridge page's byte
// First + n; at Virtual.
void BuildServicePage(uint8_t* Page, uint64_t Virtual, size_t First, size_t Count);

// 64-bit long mode at CPL 0 with paging from RootTable: flat code and data segments, the TSS
// and the two tables of BuildDescriptorPage.
void SetLongMode(kvm_sregs& Registers, uint64_t RootTable, uint64_t Cr0, uint64_t Cr4, bool User);
// The code and data segments of CPL 0, or of CPL 3 when User is set.
void SetCodeLevel(kvm_sregs& Registers, bool User);

// Exceptions that push an error code.
bool PushesErrorCode(unsigned Vector);
// "#GP (general protection)", "#PF (page fault)", ...
const char* ExceptionName(unsigned Vector);

}  // namespace smmsim::kvm

// StartupThisApOnFourCpus.efi: a software SMI handler (command value 0x34) that runs a
// procedure on every other processor with SmmStartupThisAp, one at a time, each with a slot of
// its own, and returns EFI_SUCCESS only when every procedure filled its slot and the service
// refused the calling CPU and a CPU past the last with EFI_INVALID_PARAMETER. Each procedure
// reads IA32_APIC_BASE, so the report shows the processor it ran on (an application
// processor: the BSP flag, bit 8, clear). Meant for smmsim --cpus 4.
#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmServices.h"
#include "firmware/SmmProtocols.h"

namespace {

EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;

constexpr UINTN StartupCommand = 0x34;
constexpr UINTN MaximumCpus = 64;
constexpr UINT32 ApicBaseMsr = 0x1B;

struct ApSlot {
  UINTN Cpu;        // the CPU the handler asked for
  UINT64 ApicBase;  // what the procedure read there
  UINTN Runs;
};
ApSlot Slots[MaximumCpus];

}  // namespace

extern "C" void EFIAPI ApProcedure(VOID* Argument) {
  auto* Slot = static_cast<ApSlot*>(Argument);
  UINT32 Low = 0;
  UINT32 High = 0;
  asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(ApicBaseMsr));
  Slot->ApicBase = (static_cast<UINT64>(High) << 32) | Low;
  ++Slot->Runs;
}

extern "C" EFI_STATUS EFIAPI StartupHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  const auto Startup = reinterpret_cast<EFI_SMM_STARTUP_THIS_AP>(Smst->SmmStartupThisAp);
  const UINTN Self = Smst->CurrentlyExecutingCpu;
  const UINTN Count = Smst->NumberOfCpus;
  if (Count > MaximumCpus) {
    return EFI_UNSUPPORTED;
  }
  if (Startup(ApProcedure, Self, &Slots[Self]) != EFI_INVALID_PARAMETER ||
      Startup(ApProcedure, Count, &Slots[0]) != EFI_INVALID_PARAMETER) {
    return EFI_DEVICE_ERROR;
  }
  for (UINTN Cpu = 0; Cpu < Count; ++Cpu) {
    if (Cpu == Self) {
      continue;
    }
    Slots[Cpu].Cpu = Cpu;
    const EFI_STATUS Status = Startup(ApProcedure, Cpu, &Slots[Cpu]);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // The service returns once the procedure has run.
    if (Slots[Cpu].Runs != 1) {
      return EFI_NOT_READY;
    }
  }
  return EFI_SUCCESS;
}

// The handler as the image's relocations carry it: an image is loaded at any address.
extern "C" {
extern const EFI_SMM_HANDLER_ENTRY_POINT2 StartupHandlerAt;
const EFI_SMM_HANDLER_ENTRY_POINT2 StartupHandlerAt = StartupHandler;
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
  if (EfiIsError(Smst->SmmLocateProtocol(&EfiSmmSwDispatch2ProtocolGuid, nullptr, &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto* SwDispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL*>(Interface);
  EFI_SMM_SW_REGISTER_CONTEXT Context = {StartupCommand};
  EFI_HANDLE Handle = nullptr;
  return SwDispatch->Register(SwDispatch, StartupHandlerAt, &Context, &Handle);
}

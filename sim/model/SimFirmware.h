// The simulated platform firmware: system table and boot services, the SMST with its SMRAM
// pool, SMM Base2 and SMM Access2, the MM CPU protocol with each processor's save state, the
// software, sleep-state and second dispatchers and the child dispatchers (periodic timer, USB,
// GPI, standby and power button, IO trap). It
// records every call in an event log, can be told to fail in the ways real firmware may, and
// dispatches SMIs to the handlers registered with it.
//
// Firmware callbacks reach the simulator through one global pointer: only one instance may be
// alive at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "firmware/MmProtocols.h"
#include "firmware/MmServices.h"
#include "firmware/SmmProtocols.h"
#include "sim/image/PeImage.h"
#include "sim/model/BootMemory.h"
#include "sim/model/Communicate.h"
#include "sim/model/EventLog.h"
#include "sim/model/ImageMemory.h"
#include "sim/model/IoTrap.h"
#include "sim/model/OsMemory.h"
#include "sim/model/Processor.h"
#include "sim/model/ProtocolDatabase.h"
#include "sim/model/SaveState.h"
#include "sim/model/SmramPages.h"
#include "sim/model/SmramPool.h"

namespace smmsim {

// The protocols the simulator offers (each installed in its database when the firmware
// starts); any of them can be made absent.
enum class SimProtocol : uint8_t {
  SmmBase2,
  SmmAccess2,
  SwDispatch,
  SxDispatch,
  AuxiliaryDispatch,
  MmCpu,
};
inline constexpr size_t SimProtocolCount = 6;

// The three dispatchers whose registration can be made to fail.
enum class SimDispatcher : uint8_t { Software, SleepState, Auxiliary };
inline constexpr size_t SimDispatcherCount = 3;

struct SimFaults {
  std::array<bool, SimProtocolCount> Absent{};
  // EFI_SUCCESS means no fault; an error status is returned and nothing is registered.
  std::array<EFI_STATUS, SimDispatcherCount> RegisterStatus{};
  EFI_STATUS SmiHandlerRegisterStatus = EFI_SUCCESS;
  // SmmAllocatePool refuses once this many allocations have succeeded.
  std::optional<size_t> PoolAllocationLimit;
  // SmmAllocatePool refuses its Nth call (from 1) only, and every request of this size.
  std::optional<size_t> FailAllocationNumber;
  std::optional<UINTN> FailAllocationSize;
  // A lookup that finds the protocol hands back a null interface all the same.
  std::array<bool, SimProtocolCount> NullInterface{};
  // The status a lookup that finds the protocol returns: EFI_SUCCESS, or a warning, say.
  std::array<EFI_STATUS, SimProtocolCount> LocateStatus{};
  // The SMST has no SmiHandlerRegister.
  bool NoSmiHandlerRegister = false;

  SimFaults& MakeAbsent(SimProtocol Protocol) {
    Absent[static_cast<size_t>(Protocol)] = true;
    return *this;
  }
  SimFaults& FailRegister(SimDispatcher Dispatcher, EFI_STATUS Status) {
    RegisterStatus[static_cast<size_t>(Dispatcher)] = Status;
    return *this;
  }
  SimFaults& LocateAsNull(SimProtocol Protocol) {
    NullInterface[static_cast<size_t>(Protocol)] = true;
    return *this;
  }
  SimFaults& LocateWithStatus(SimProtocol Protocol, EFI_STATUS Status) {
    LocateStatus[static_cast<size_t>(Protocol)] = Status;
    return *this;
  }
  SimFaults& RootRegisterReturns(EFI_STATUS Status) {
    SmiHandlerRegisterStatus = Status;
    return *this;
  }
  SimFaults& LimitPool(size_t Allocations) {
    PoolAllocationLimit = Allocations;
    return *this;
  }
  SimFaults& WithoutSmiHandlerRegister() {
    NoSmiHandlerRegister = true;
    return *this;
  }
};

// Where the root SMI's communication buffer lies: nowhere (a hardware SMI), or somewhere a
// handler must not trust without checking.
enum class CommBufferPlacement : uint8_t {
  None,
  OutsideSmram,  // 64 bytes outside SMRAM
  SmramEdge,     // 64 bytes whose second half lies in SMRAM (a page of its own, so described)
  LyingSize,     // 64 bytes outside SMRAM whose size says 1 MiB, all of it closed to handlers
};

inline constexpr size_t MaximumCpuCount = 64;
// The images one firmware takes (SimFirmware::AddImage).
inline constexpr size_t ImageLimit = 64;
// Entries the SMST configuration table holds; SmmInstallConfigurationTable refuses one more
// with EFI_OUT_OF_RESOURCES.
inline constexpr size_t ConfigurationTableCapacity = 32;

struct SimConfig {
  SimFaults Faults;
  CommBufferPlacement RootCommBuffer = CommBufferPlacement::None;
  // Two ranges by default, so code that tests range boundaries meets a real one.
  std::vector<size_t> SmramRangeSizes = {size_t{64} * 1024, size_t{64} * 1024};
  // Whether the SMST configuration table holds the SMM runtime-services entry.
  bool SmmRuntimeServicesEntry = true;
  // Whether the image's SMI handlers run under the isolation rules (sim/rules/), and
  // the stack each may use.
  bool Isolation = true;
  size_t HandlerStackLimit = size_t{4} * 1024;
  // The memory of the interrupted system (sim/model/OsMemory.h).
  OsMemoryConfig Os;
  // The processors (1 to MaximumCpuCount; the firmware takes 1 for 0 and MaximumCpuCount for
  // more) and the one that raised the SMIs (CPU 0 when it names none of them).
  size_t CpuCount = 1;
  size_t SmiCpu = 0;
  // What each CPU's save state holds for the context an SMI interrupts (sim/model/SaveState.h).
  std::vector<SaveStateSetting> SaveState;
};

enum class SmiKind : uint8_t {
  Software,
  SleepState,
  Auxiliary,
  Root,
  PeriodicTimer,
  Usb,
  Gpi,
  StandbyButton,
  PowerButton,
  IoTrap,
};

// The rates the periodic timer dispatcher offers, longest first, in units of 100 ns (64, 32,
// 16 and 8 ms): GetNextShorterInterval hands them out in this order.
inline constexpr size_t PeriodicTimerIntervalCount = 4;
inline constexpr UINT64 PeriodicTimerIntervals[PeriodicTimerIntervalCount] = {640000, 320000,
                                                                              160000, 80000};
// The general-purpose inputs the GPI dispatcher serves: 0 to NumberOfGpis - 1.
inline constexpr UINTN NumberOfGpis = 16;

struct HandlerRegistration {
  SmiKind Kind = SmiKind::Root;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler = nullptr;
  EFI_HANDLE Handle = nullptr;
  // The register context as the dispatcher copied it; only the one of Kind is meaningful.
  EFI_SMM_SW_REGISTER_CONTEXT Software{};
  EFI_SMM_SX_REGISTER_CONTEXT SleepState{};
  AUXILIARY_DISPATCH_REGISTER_CONTEXT Auxiliary{};
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT PeriodicTimer{};
  EFI_SMM_USB_REGISTER_CONTEXT Usb{};
  EFI_SMM_GPI_REGISTER_CONTEXT Gpi{};
  EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT StandbyButton{};
  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT PowerButton{};
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT IoTrap{};
  // SmiHandlerRegister's handler type; none for a root handler.
  std::optional<EFI_GUID> HandlerType;
  // Set by the dispatcher's UnRegister: no SMI reaches the handler any more.
  bool Unregistered = false;
};

// The firmware holds at most this many registrations, those unregistered since included; a
// registration past it fails with EFI_OUT_OF_RESOURCES.
inline constexpr size_t RegistrationLimit = 1024;
// Misuse lines kept (Errors()); later ones are counted (ErrorsCut()).
inline constexpr size_t MisuseListLimit = 100;
// OS memory accesses a handler run keeps; later ones are counted.
inline constexpr size_t OsAccessRecordLimit = 256;
// Save-state writes a handler run keeps; later ones are counted.
inline constexpr size_t SaveStateWriteRecordLimit = 256;

// A WriteSaveState that took effect: Width bytes of Value into CPU's Register.
struct SaveStateWrite {
  size_t Cpu = 0;
  EFI_SMM_SAVE_STATE_REGISTER Register = 0;
  size_t Width = 0;
  SaveStateValue Value{};
};

// "CPU 0 RAX <- 0x1234 (8 bytes)".
std::string FormatSaveStateWrite(const SaveStateWrite& Write);

struct HandlerRun {
  EFI_HANDLE Handle = nullptr;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<PortWrite> PortWrites;
  std::vector<ProcessorEvent> ProcessorEvents;  // instructions the trap emulated
  std::vector<FirmwareCall> Calls;              // firmware calls the handler made
  // Everything the trap recorded, whether the rings still held it or not, and the calls the
  // full call log could not keep.
  TrapTally Tally;
  size_t CallsCut = 0;
  // For a handler of the image, called through the return thunk: what it broke, whether it
  // was stopped before its return, and the deepest stack it used.
  bool InImage = false;
  ImageCallOutcome Call;
  // Its accesses to OS memory, in order (at most OsAccessRecordLimit; the rest counted).
  std::vector<OsAccess> OsAccesses;
  size_t OsAccessesCut = 0;
  // A protocol notify's run (SimFirmware::SignalProtocol): the function, Handle the protocol's.
  EFI_SMM_NOTIFY_FN Notify = nullptr;
  // Not called: the routine lies in an image the SMM core unloaded after its entry failed.
  bool ImageUnloaded = false;
  // For a handler of a communicate call: the message as the handler left it (MessageLength
  // bytes), and the size it left in *CommBufferSize.
  std::optional<std::vector<uint8_t>> Message;
  UINTN SizeLeft = 0;
  // Its save-state writes, in order (at most SaveStateWriteRecordLimit; the rest counted).
  std::vector<SaveStateWrite> SaveStateWrites;
  size_t SaveStateWritesCut = 0;
  // What the dispatcher handed the handler besides its registered context, in words
  // ("ElapsedTime 640000"); empty when nothing.
  std::string Context;
};

// "S3 entry", "S5 exit": a sleep-state event as the records and the log name it.
std::string SleepStateText(const EFI_SMM_SX_REGISTER_CONTEXT& Context);

struct SmiRecord {
  SmiKind Kind = SmiKind::Root;
  std::string Description;  // "software SMI 0xBF", "S3 entry", ...
  std::vector<HandlerRun> Runs;
  size_t PortWriteCount() const;
};

// Adds Found (and Cut more not kept) to a call's findings, keeping the last
// ViolationRecordLimit as an engine does.
void MergeFindings(ImageCallOutcome& Into, const std::vector<Violation>& Found, size_t Cut);

// A communicate call's SMI, and what SmiManage returned for it.
struct CommunicateResult {
  SmiRecord Smi;
  EFI_STATUS Status = EFI_NOT_FOUND;
};

class SimFirmware {
 public:
  explicit SimFirmware(SimConfig Config = {});
  ~SimFirmware();
  SimFirmware(const SimFirmware&) = delete;
  SimFirmware& operator=(const SimFirmware&) = delete;

  // The instance the firmware callbacks serve; Current() is null when there is none.
  static SimFirmware& Active();
  static SimFirmware* Current();

  // The engine that runs the image elsewhere, asked what the image may hand the services and
  // where its stack lies (null: the rules of direct calls, sim/model/DirectCalls.h). It must detach
  // (null) before it goes, while this firmware lives.
  void AttachEngine(const ImageMemoryAccess* Engine) { Engine_ = Engine; }
  const ImageMemoryAccess* Engine() const { return Engine_; }

  const SimConfig& Config() const { return Config_; }
  // The processor executing image code now: the one that raised the SMIs (SimConfig::SmiCpu),
  // or the one SmmStartupThisAp runs a procedure on while it runs. Each processor holds its
  // registers, MSRs and the instructions it carried out; each firmware has its own, at reset
  // state, so nothing carries over from another run.
  Processor& Cpu() { return *Cpus_[Executing_]; }
  const Processor& Cpu() const { return *Cpus_[Executing_]; }
  size_t ExecutingCpu() const { return Executing_; }
  size_t CpuCount() const { return Cpus_.size(); }
  Processor& CpuAt(size_t Index) { return *Cpus_.at(Index); }
  const Processor& CpuAt(size_t Index) const { return *Cpus_.at(Index); }
  EFI_SYSTEM_TABLE* SystemTable() { return &Boot_.Tables().SystemTable; }
  // The handle each image's entry is called with, one of its own per image, in the order the
  // images were added (Index below ImageLimit); ImageHandle() is the first's.
  EFI_HANDLE ImageHandle(size_t Index = 0) { return &ImageHandleObjects_.at(Index); }
  EFI_SMM_SYSTEM_TABLE2* Smst() { return &Smst_; }
  // The system table's runtime services, and the SMST configuration table's entry.
  const VOID* BootRuntimeServices() { return &Boot_.Tables().RuntimeServices; }
  const VOID* SmmRuntimeServices() const { return &SmmRuntimeServices_; }

  const SmramPool& Pool() const { return Pool_; }
  // The pages SmmAllocatePages handed out and SmmFreePages took back.
  const SmramPages& Pages() const { return Pages_; }

  // A rule a service saw the running call break (a port access through the SMST's CPU I/O,
  // what a procedure SmmStartupThisAp ran broke): added to the findings of the handler run in
  // progress, after the engine's. Outside a handler run nothing is checked, and it is dropped.
  void AddCallFinding(const Violation& Found);
  // Whether the call in progress runs under the isolation rules.
  bool CallIsolated() const { return CallIsolated_; }

  // The memory of the interrupted system: mapped when the firmware is made; when that failed
  // Base() is null and OsMemoryError() says why (the run ends with it, exit status 2).
  const OsMemory& Os() const { return Os_; }
  const std::string& OsMemoryError() const { return OsError_; }
  // An engine reports each access image code makes to OS memory while a call runs; it is
  // recorded for the handler run, and a violation comes back when the access breaks a rule
  // (the engine adds it to the call's findings), none when it is allowed.
  std::optional<Violation> NoteOsAccess(const OsAccess& Access);
  // SMRAM pages taken back from the image (SmmFreePages): every engine closes them to image
  // code, at the start of each call and after the service that added them, so a later
  // access is a violation. The list only grows; its size says what an engine has applied.
  const std::vector<std::pair<uint64_t, size_t>>& ClosedSmramPages() const { return ClosedSmram_; }
  void CloseSmramPages(uint64_t Start, size_t Size) { ClosedSmram_.emplace_back(Start, Size); }
  // The descriptors GetCapabilities reports.
  const std::vector<EFI_SMRAM_DESCRIPTOR>& SmramDescriptors() const { return Descriptors_; }

  // A buffer of the boot-services pool: outside SMRAM, released by FreePool.
  VOID* AllocateBootPool(size_t Size);
  bool IsLiveBootPoolBuffer(const VOID* Buffer) const;
  // The pages the boot-services pool hands out: an engine opens them to the entry, which runs
  // with boot services, and closes them while a handler runs.
  const SmramRange& BootPoolPages() { return Boot_.Pool().Ranges()[0]; }

  const EventLog& Log() const { return Log_; }
  // Every registration made, in order, those unregistered since included.
  const std::vector<HandlerRegistration>& Registrations() const { return Registrations_; }
  // The registrations still in force whose handler lies in an image (the image at Index only,
  // when one is given): after an entry that failed, handlers that would jump into an image the
  // SMM core discards.
  std::vector<HandlerRegistration> LiveRegistrationsIntoImage(
      std::optional<size_t> Index = std::nullopt) const;
  // A handle's number in registration order, from 1; 0 for a handle this firmware never gave.
  size_t HandleNumber(EFI_HANDLE Handle) const;
  std::vector<HandlerRegistration> RegistrationsOf(SmiKind Kind) const;
  // Misuse the firmware noticed (double free, freeing a buffer it never gave out), one line each.
  const std::vector<std::string>& Errors() const { return Errors_; }
  size_t ErrorsCut() const { return ErrorsCut_; }
  // Misuse a service met while it served the image, one line.
  void RecordMisuse(std::string Text) { RecordError(std::move(Text)); }
  void ClearErrors() {
    Errors_.clear();
    ErrorsCut_ = 0;
  }

  // Address space in SMRAM for the images, as the SMM core loads drivers there: each image
  // loaded into it becomes an SMRAM range of its own when AddImage (or SetImageRange) names
  // it. It is the process's one image space (sim/model/ImageSpace.h).
  const ImagePlacement& ImageSpace() const { return ImageSpace_; }
  // Where the next image goes: past every image added so far, at a page boundary.
  ImagePlacement NextImagePlacement() const;
  // The image range of the smmsim run: an image loaded, its name in address descriptions
  // ("image" for a lone image, the file's stem among several), the namer of its routines by
  // RVA (none: plain offsets), and whether the SMM core unloaded it (its entry failed).
  using ImageSymbolNamer = std::function<std::optional<std::string>(uint32_t Rva)>;
  struct SimImage {
    const VOID* Base = nullptr;
    size_t Size = 0;
    std::string Name;
    ImageSymbolNamer Namer;
    bool Unloaded = false;
  };
  // Adds an image, in the order their entries run (at most ImageLimit); returns its index.
  // Addresses inside it are printed as offsets into it, "Name+0x1A0", or "Routine (Name+0x1A0)"
  // where its namer knows the RVA.
  size_t AddImage(const VOID* Base, size_t Size, std::string Name, ImageSymbolNamer Namer = {});
  const std::deque<SimImage>& Images() const { return Images_; }
  // The image holding Address, if one does.
  const SimImage* ImageHolding(const VOID* Address) const;
  // The SMM core discards the image at Index: its handlers and notifies are no longer called.
  void UnloadImage(size_t Index);
  // One image only, named "image" (a null Base forgets every image): the convenience of tests
  // and of runs of a lone image, whose routines SetImageSymbolNamer names.
  void SetImageRange(const VOID* Base, size_t Size);
  // "null", "image+0x3380", "Producer+0x1A0", "smram+0x10", "bootpool#2+0x0", or plain hex.
  std::string DescribeAddress(const VOID* Address) const;
  // The SMM Access2 interface the firmware hands out, so a test can make it misbehave.
  EFI_SMM_ACCESS2_PROTOCOL& SmmAccess2() { return Boot_.Tables().SmmAccess2; }
  // Names routines of an image added without a namer of its own by RVA in every address
  // description, e.g. "SwSmiPostCodeHandler (image+0x7690)"; an empty namer forgets it.
  void SetImageSymbolNamer(ImageSymbolNamer Namer) { ImageSymbolNamer_ = std::move(Namer); }
  // How the image's handlers are called: by the engine that runs the image, which sets its
  // own; without one, directly in this process when that is attached (sim/model/DirectCalls.h).
  using ImageCaller = std::function<ImageCallOutcome(
      const void* Routine, std::array<uint64_t, 4> Arguments, const ImageCallOptions& Options)>;
  void SetImageCaller(ImageCaller Caller) { ImageCaller_ = std::move(Caller); }

  // SMI dispatch: each calls the handlers registered for the event, in registration order,
  // and records the dispatch.
  SmiRecord RaiseSoftwareSmi(UINT8 CommandValue);
  SmiRecord RaiseSleepState(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase);
  SmiRecord RaiseAuxiliaryEvent();
  SmiRecord RaiseRootSmi();
  // The child dispatchers' events (sim/model/ChildDispatchers.cpp). A periodic-timer SMI
  // reaches every registration, each as if its period had just run out (ElapsedTime: the
  // period rounded up to whole ticks); a USB SMI every
  // registration; a GPI SMI those of input Gpi; a button SMI those of the entry phase; an IO
  // trap SMI, a write of Value to Port, those whose range holds Port and that trap writes.
  SmiRecord RaisePeriodicTimer();
  SmiRecord RaiseUsb();
  SmiRecord RaiseGpi(UINTN Gpi);
  SmiRecord RaiseStandbyButton();
  SmiRecord RaisePowerButton();
  SmiRecord RaiseIoTrap(UINT16 Port, UINT32 Value);
  const std::vector<SmiRecord>& SmiHistory() const { return History_; }
  // A communicate call (sim/model/Communicate.h): the header for HandlerType with Message is
  // written into the communication region and the handlers registered for HandlerType run as
  // SmiManage runs them, with CommBuffer = the message and *CommBufferSize = its length; while
  // they run, an access of the region past the message breaks the communicate rule.
  CommunicateResult Communicate(const EFI_GUID& HandlerType, std::span<const uint8_t> Message);
  // The communication region: the start of OS memory; empty when OS memory is not mapped.
  std::span<uint8_t> CommunicationRegion() const;
  // The next SMI raised comes from this I/O instruction of the SMI CPU: its save state's IO
  // record (a software SMI sets its own). Every other SMI comes from none.
  void RaiseNextSmiFromIo(const EFI_SMM_SAVE_STATE_IO_INFO& Io) { NextSmiIo_ = Io; }
  // The save state the MM CPU protocol reads and writes.
  const SaveState& CpuSaveStates() const { return *SaveState_; }

  // The SMM protocol database every image shares, and the one the boot services' LocateProtocol
  // reads (SMM Base2 and Access2).
  const ProtocolDatabase& SmmProtocols() const { return SmmProtocols_; }
  const ProtocolDatabase& BootProtocols() const { return BootProtocols_; }
  // The protocols a lookup asked for that neither the simulator nor an image has installed
  // so far, in the order first asked for: one an image installed after the lookup (a later
  // image, a signal) is not among them.
  std::vector<EFI_GUID> NotOfferedProtocols() const;
  // Notifies an install fired while an engine ran the image. Under an engine that nests
  // calls (and in this process) they run inside the install, under the rules of the call that
  // installed (a handler's, or the entry's), and RunPendingNotifies hands back their outcomes.
  // An engine that cannot call back into the image inside a service leaves them pending: they
  // run here, right after the image call that installed, under Options, each a call of its own.
  // So are those of an install made between calls (the simulator's own) while an engine is
  // attached: never in this process.
  size_t PendingNotifyCount() const { return PendingNotifies_.size(); }
  std::vector<ImageCallOutcome> RunPendingNotifies(const ImageCallOptions& Options);

  // Signals a phase as the SMM core does: installs Protocol with a null interface on a new
  // handle of the SMM database (end of DXE, then ready to lock, after the last entry). Each
  // notify it fires runs as a call of its own under a handler's rules, and so do those their
  // installs fire; each run is recorded as a handler's is, with the notify's status.
  struct SignalRecord {
    EFI_GUID Protocol{};
    EFI_STATUS Status = EFI_SUCCESS;  // the install's
    EFI_HANDLE Handle = nullptr;
    std::vector<HandlerRun> Notifies;
  };
  SignalRecord SignalProtocol(const EFI_GUID& Protocol);

 private:
  // The EFIAPI entry points of the tables, one group per source with what the groups share
  // (sim/FirmwareCallbacks.h): the boot-time services (BootServiceCallbacks.cpp), the SMST's
  // (SmstCallbacks.cpp) and the dispatchers' (DispatcherCallbacks.cpp). Each Install fills
  // the tables of its group.
  struct CallbackSupport;
  struct BootServiceCallbacks;
  struct SmstCallbacks;
  struct DispatcherCallbacks;
  struct CpuIoCallbacks;
  struct CommunicateCallbacks;
  struct MmCpuCallbacks;
  void InstallBootServices();
  void InstallCommunicate();
  void InstallSmst();
  void InstallDispatchers();
  void InstallCpuIo();
  void InstallMmCpu();
  struct ChildDispatcherCallbacks;
  void InstallChildDispatchers();

  struct BootPoolBuffer {
    size_t Serial = 0;
    size_t Size = 0;
  };

  bool Absent(SimProtocol Protocol) const {
    return Config_.Faults.Absent[static_cast<size_t>(Protocol)];
  }
  EFI_STATUS RegisterFault(SimDispatcher Dispatcher) const {
    return Config_.Faults.RegisterStatus[static_cast<size_t>(Dispatcher)];
  }
  EFI_HANDLE AddRegistration(HandlerRegistration Registration);
  // Software-SMI handlers registered for Value.
  size_t SoftwareHandlerCount(UINTN Value) const;
  void RecordError(std::string Text) {
    if (Errors_.size() < MisuseListLimit) {
      Errors_.push_back(std::move(Text));
    } else {
      ++ErrorsCut_;
    }
  }
  // BuffersFromImage: Context, CommBuffer and CommBufferSize are what image code handed
  // SmiManage, memory of its own, so nothing is passed to the handler besides them.
  HandlerRun RunHandler(const HandlerRegistration& Registration, const VOID* Context,
                        size_t ContextSize, VOID* CommBuffer, UINTN* CommBufferSize,
                        bool BuffersFromImage = false);
  // SmiManage's walk (sim/model/Communicate.h) over the handlers of HandlerType, root ones
  // for none; After sees each run before the next handler starts.
  struct ManageResult {
    EFI_STATUS Status = EFI_NOT_FOUND;
    std::vector<HandlerRun> Runs;
  };
  ManageResult Manage(const std::optional<EFI_GUID>& HandlerType, const VOID* Context,
                      VOID* CommBuffer, UINTN* CommBufferSize, bool BuffersFromImage,
                      const std::function<void(HandlerRun&)>& After);
  // Findings of handlers that ran nested in the running call (SmiManage from image code),
  // added to that call's own once it returns.
  void AddNestedFindings(const ImageCallOutcome& Nested);
  // Runs Call (which sets Run's status and outcome) and fills Run with what happened meanwhile:
  // port writes, processor events, firmware calls, OS memory accesses.
  template <typename Calls>
  void Capture(HandlerRun& Run, Calls Call);
  // The rules a handler runs under, without the buffers it is passed.
  ImageCallOptions HandlerOptions() const;
  // Adds what handlers nested in the call (SmiManage from image code) broke to Call's findings.
  void MergeNestedInto(ImageCallOutcome& Call);
  // Runs the notifies left pending under Options, their findings added to Call's.
  void RunPendingInto(ImageCallOutcome& Call, const ImageCallOptions& Options);
  // Calls image code through the engine's caller, or in this process when none is set.
  ImageCallOutcome CallIntoImage(const void* Routine, std::array<uint64_t, 4> Arguments,
                                 const ImageCallOptions& Options);
  // Whether Routine lies in an image the SMM core unloaded.
  bool InUnloadedImage(const void* Routine) const;
  // Tells the trap and the in-process calls where the images lie.
  void ImagesChanged();
  // An IO trap range a registration with Address 0 may take: Length ports, aligned to the
  // power of two that holds them, clear of every live trap; none when no such range is left.
  std::optional<UINT16> FreeIoTrapRange(UINT16 Length) const;
  SmiRecord& Record(SmiRecord Smi);
  // The root SMI's communication buffer as the configuration places it, and the size it claims.
  std::pair<VOID*, UINTN> UntrustedCommBuffer();
  // Runs Run for each registration IsMatch accepts and records the SMI.
  template <typename Matches, typename Dispatch>
  SmiRecord DispatchToMatching(SmiRecord Smi, Matches IsMatch, Dispatch Run);
  std::string DescribeHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler) const;
  // Installs the protocols the simulator offers in the two databases, each on a handle of
  // its own, but those a fault makes absent.
  void InstallOfferedProtocols();
  // Calls a fired notify in this process, or keeps it for RunPendingNotifies under an engine.
  void FireNotify(const ProtocolDatabase::Fired& Notify);
  EFI_STATUS CallNotify(const ProtocolDatabase::Fired& Notify, const ImageCallOptions* Options,
                        ImageCallOutcome* Outcome);
  void NoteNotOffered(const EFI_GUID& Protocol);
  // Calls Procedure(Argument) as CPU Cpu, under the handler rules, and adds what it broke to
  // the findings of the handler run in progress.
  void RunProcedure(EFI_AP_PROCEDURE Procedure, size_t Cpu, VOID* Argument);
  // The descriptors: the pool's ranges, then the image's when it lies in SMRAM.
  void DescribeSmram();
  // The SMST's and the dispatchers' services run on the simulator's own stack.
  void RouteServicesThroughOwnStack();
  // The pages of an edge or lying-size communication buffer, closed while a handler runs.
  void MapUntrustedCommBuffer();
  std::optional<std::string> DescribeUntrustedCommBuffer(uintptr_t Address) const;

  SimConfig Config_;
  // On the heap: the engines mirror this object's bytes for the image, and the processors'
  // state and records are none of the image's business.
  std::vector<std::unique_ptr<Processor>> Cpus_;
  size_t Executing_ = 0;
  SmramPool Pool_;
  SmramPages Pages_{Pool_};
  BootMemory Boot_;
  std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors_;
  EventLog Log_;
  std::vector<std::string> Errors_;
  size_t ErrorsCut_ = 0;
  std::vector<HandlerRegistration> Registrations_;
  std::vector<SmiRecord> History_;
  size_t PoolAllocations_ = 0;
  size_t PoolRequests_ = 0;
  std::map<VOID*, BootPoolBuffer, std::less<>> BootPool_;
  std::deque<size_t> HandleObjects_;  // what the handles point at
  size_t BootPoolSerial_ = 0;
  // A deque: the names are handed to the fault reports, so they may not move.
  std::deque<SimImage> Images_;
  ImagePlacement ImageSpace_;
  ImageSymbolNamer ImageSymbolNamer_;
  ImageCaller ImageCaller_;
  const ImageMemoryAccess* Engine_ = nullptr;
  uint8_t* CommPages_ = nullptr;  // an edge or lying-size buffer's own mapping
  size_t CommPagesSize_ = 0;

  OsMemory Os_;
  std::string OsError_;
  std::vector<OsAccess> OsAccesses_;  // since the handler run began
  size_t OsAccessesCut_ = 0;
  // The communicate call's message while its handlers run.
  std::optional<CommunicateWindow> Window_;
  ImageCallOutcome NestedFindings_;
  size_t HandlerDepth_ = 0;  // handler runs under way, the nested included
  std::vector<std::pair<uint64_t, size_t>> ClosedSmram_;
  // What services found while the handler run in progress ran, and whether the call in
  // progress is under the rules.
  std::vector<Violation> CallFindings_;
  size_t CallFindingsCut_ = 0;
  bool CallIsolated_ = false;
  // The CPUs running image code now, the SMI's first: SmmStartupThisAp refuses each as busy.
  std::vector<size_t> RunningCpus_;
  // Where the watchdog found a procedure of SmmStartupThisAp the handler run waited for.
  std::optional<uint64_t> ProcedureStoppedAt_;

  // On the heap, as the processor is.
  std::unique_ptr<SaveState> SaveState_;
  std::optional<EFI_SMM_SAVE_STATE_IO_INFO> NextSmiIo_;
  std::vector<SaveStateWrite> SaveStateWrites_;  // since the handler run began
  size_t SaveStateWritesCut_ = 0;

  ProtocolDatabase SmmProtocols_;
  ProtocolDatabase BootProtocols_;
  std::vector<ProtocolDatabase::Fired> PendingNotifies_;
  // The rules a notify run inside an install gets (a handler's while one runs), and the
  // outcomes of those that ran, for RunPendingNotifies.
  ImageCallOptions NotifyOptions_;
  std::vector<ImageCallOutcome> NestedNotifies_;
  std::vector<EFI_GUID> NotOffered_;
  std::deque<EFI_GUID> NotifyGuids_;  // what the notifies' Protocol arguments point at

  // What the image handles point at, in this object as the one handle always was.
  std::array<UINT8, ImageLimit> ImageHandleObjects_{};
  RuntimeServicesTable SmmRuntimeServices_{};
  EFI_SMM_SYSTEM_TABLE2 Smst_{};
  // In this object, which the engines mirror, so the image reads what the SMST points at.
  EFI_CONFIGURATION_TABLE SmmConfigurationTable_[ConfigurationTableCapacity]{};
  UINTN CpuSaveStateSize_[MaximumCpuCount]{};
  VOID* CpuSaveState_[MaximumCpuCount]{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch_{};
  EFI_SMM_SX_DISPATCH2_PROTOCOL SxDispatch_{};
  AUXILIARY_DISPATCH_PROTOCOL AuxiliaryDispatch_{};
  EFI_SMM_CPU_PROTOCOL MmCpu_{};
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL PeriodicTimerDispatch_{};
  EFI_SMM_USB_DISPATCH2_PROTOCOL UsbDispatch_{};
  EFI_SMM_GPI_DISPATCH2_PROTOCOL GpiDispatch_{};
  EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL StandbyButtonDispatch_{};
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL PowerButtonDispatch_{};
  EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL IoTrapDispatch_{};
  // The intervals GetNextShorterInterval hands out pointers to: part of this object, so the
  // engines mirror them where the image may read them.
  UINT64 TimerIntervals_[PeriodicTimerIntervalCount]{};
};

}  // namespace smmsim

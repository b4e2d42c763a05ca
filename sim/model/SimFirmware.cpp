#include "sim/model/SimFirmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "firmware/EfiStatusValues.h"
#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "sim/model/DirectCalls.h"
#include "sim/model/ImageSpace.h"
#include "sim/model/ServiceStack.h"

namespace smmsim {

namespace {

// "" for the start of a named object, "+0x3" past it.
std::string OffsetText(uint64_t Offset) { return Offset == 0 ? "" : "+" + HexText(Offset); }

SimFirmware* ActiveFirmware = nullptr;

}  // namespace

namespace {

// SMRAM as drivers see it once the SMM core runs them: closed, locked and cacheable.
constexpr UINT64 SmramClosed = 0x2;
constexpr UINT64 SmramLocked = 0x4;
constexpr UINT64 SmramCacheable = 0x8;

constexpr size_t PageSize = 4096;
constexpr UINTN RealCommBufferSize = 64;
constexpr UINTN LyingCommBufferSize = UINTN{1} << 20;

template <typename Routine>
void OnOwnStack(Routine& Service) {
  if (Service != nullptr) {
    Service = reinterpret_cast<Routine>(
        const_cast<void*>(ServiceOnOwnStack(reinterpret_cast<const void*>(Service))));
  }
}

}  // namespace

std::string SleepStateText(const EFI_SMM_SX_REGISTER_CONTEXT& Context) {
  std::string Text = "S" + std::to_string(Context.Type);
  if (Context.Phase == SxEntry) {
    return Text + " entry";
  }
  if (Context.Phase == SxExit) {
    return Text + " exit";
  }
  return Text + " phase " + std::to_string(Context.Phase);
}

size_t SmiRecord::PortWriteCount() const {
  size_t Count = 0;
  for (const HandlerRun& Run : Runs) {
    Count += Run.Tally.PortWrites;
  }
  return Count;
}

namespace {

SimConfig WithProcessorsInRange(SimConfig Config) {
  Config.CpuCount = std::clamp<size_t>(Config.CpuCount, 1, MaximumCpuCount);
  if (Config.SmiCpu >= Config.CpuCount) {
    Config.SmiCpu = 0;
  }
  return Config;
}

}  // namespace

SimFirmware::SimFirmware(SimConfig Config)
    : Config_(WithProcessorsInRange(std::move(Config))),
      Executing_(Config_.SmiCpu),
      Pool_(Config_.SmramRangeSizes),
      SaveState_(std::make_unique<SaveState>(Config_.CpuCount, Config_.SaveState)) {
  for (size_t Index = 0; Index < Config_.CpuCount; ++Index) {
    Cpus_.push_back(std::make_unique<Processor>(Index));
  }
  if (ActiveFirmware != nullptr) {
    std::fprintf(stderr, "smmsim: only one simulated firmware may be active at a time\n");
    std::abort();
  }
  ActiveFirmware = this;
  const auto [Arena, ArenaSize] = ImageSpaceReservation();
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    Direct->Attach(Cpu());
    Direct->ImageSpace(Arena, ArenaSize);
  }
  ImageSpace_ = ImagePlacement{Arena, ArenaSize};
  if (!Os_.Map(Config_.Os, OsError_)) {
    OsError_ = "--os-memory: " + OsError_;
  }
  MapUntrustedCommBuffer();
  NameAreaInFaultReports("smram", Pool_.Arena(), Pool_.ArenaSize());
  DescribeSmram();
  InstallBootServices();
  InstallSmst();
  InstallCommunicate();
  InstallDispatchers();
  InstallMmCpu();
  InstallCpuIo();
  InstallChildDispatchers();
  InstallOfferedProtocols();
  RouteServicesThroughOwnStack();
}

void SimFirmware::RouteServicesThroughOwnStack() {
  OnOwnStack(Smst_.SmmAllocatePool);
  OnOwnStack(Smst_.SmmFreePool);
  OnOwnStack(Smst_.SmmLocateProtocol);
  OnOwnStack(Smst_.SmmInstallProtocolInterface);
  OnOwnStack(Smst_.SmmUninstallProtocolInterface);
  OnOwnStack(Smst_.SmmHandleProtocol);
  OnOwnStack(Smst_.SmmRegisterProtocolNotify);
  TakesFiveArguments(reinterpret_cast<const void*>(Smst_.SmmLocateHandle));
  OnOwnStack(Smst_.SmmLocateHandle);
  OnOwnStack(Smst_.SmmInstallConfigurationTable);
  OnOwnStack(Smst_.SmmAllocatePages);
  OnOwnStack(Smst_.SmmFreePages);
  OnOwnStack(Smst_.SmmStartupThisAp);
  for (EFI_SMM_CPU_IO2* Member : {&Smst_.SmmIo.Mem.Read, &Smst_.SmmIo.Mem.Write,
                                  &Smst_.SmmIo.Io.Read, &Smst_.SmmIo.Io.Write}) {
    TakesFiveArguments(reinterpret_cast<const void*>(*Member));
    OnOwnStack(*Member);
  }
  OnOwnStack(Smst_.SmiHandlerRegister);
  OnOwnStack(Smst_.SmiHandlerUnRegister);
  OnOwnStack(Smst_.SmiManage);
  OnOwnStack(SwDispatch_.Register);
  OnOwnStack(SwDispatch_.UnRegister);
  OnOwnStack(SxDispatch_.Register);
  OnOwnStack(SxDispatch_.UnRegister);
  OnOwnStack(AuxiliaryDispatch_.Register);
  TakesFiveArguments(reinterpret_cast<const void*>(MmCpu_.ReadSaveState));
  TakesFiveArguments(reinterpret_cast<const void*>(MmCpu_.WriteSaveState));
  OnOwnStack(MmCpu_.ReadSaveState);
  OnOwnStack(MmCpu_.WriteSaveState);
  OnOwnStack(PeriodicTimerDispatch_.Register);
  OnOwnStack(PeriodicTimerDispatch_.UnRegister);
  OnOwnStack(PeriodicTimerDispatch_.GetNextShorterInterval);
  OnOwnStack(UsbDispatch_.Register);
  OnOwnStack(UsbDispatch_.UnRegister);
  OnOwnStack(GpiDispatch_.Register);
  OnOwnStack(GpiDispatch_.UnRegister);
  OnOwnStack(StandbyButtonDispatch_.Register);
  OnOwnStack(StandbyButtonDispatch_.UnRegister);
  OnOwnStack(PowerButtonDispatch_.Register);
  OnOwnStack(PowerButtonDispatch_.UnRegister);
  OnOwnStack(IoTrapDispatch_.Register);
  OnOwnStack(IoTrapDispatch_.UnRegister);
}

// The edge buffer straddles two pages of its own: the first outside SMRAM, the second an
// SMRAM range. The lying-size buffer's real 64 bytes start a mapping as large as it claims,
// whose other pages are never accessible. Both are closed while a handler runs.
void SimFirmware::MapUntrustedCommBuffer() {
  const CommBufferPlacement Placement = Config_.RootCommBuffer;
  if (Placement != CommBufferPlacement::SmramEdge && Placement != CommBufferPlacement::LyingSize) {
    return;
  }
  const bool Edge = Placement == CommBufferPlacement::SmramEdge;
  CommPagesSize_ = Edge ? 2 * PageSize : LyingCommBufferSize;
  void* Pages =
      mmap(nullptr, CommPagesSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  const size_t Open = Edge ? CommPagesSize_ : PageSize;
  if (Pages == MAP_FAILED || mprotect(Pages, Open, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "smmsim: cannot map the communication buffer\n");
    std::exit(1);
  }
  CommPages_ = static_cast<uint8_t*>(Pages);
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    Direct->Guard(CommPages_, Open, PROT_READ | PROT_WRITE);
  }
  NameAreaInFaultReports("commbuffer pages", CommPages_, CommPagesSize_);
}

std::optional<std::string> SimFirmware::DescribeUntrustedCommBuffer(uintptr_t Address) const {
  const auto Pages = reinterpret_cast<uintptr_t>(CommPages_);
  if (CommPages_ == nullptr || Address - Pages >= CommPagesSize_) {
    return std::nullopt;
  }
  if (Config_.RootCommBuffer == CommBufferPlacement::LyingSize) {
    return "commbuffer+" + HexText(Address - Pages);
  }
  const uintptr_t Start = Pages + PageSize - RealCommBufferSize / 2;
  const std::string Where = Address >= Start ? "commbuffer+" + HexText(Address - Start)
                                             : "commbuffer-" + HexText(Start - Address);
  return Where + (Address >= Pages + PageSize ? ", in SMRAM" : ", outside SMRAM");
}

SimFirmware::~SimFirmware() {
  DirectCalls* Direct = AttachedDirectCalls();
  if (Direct != nullptr) {
    Direct->Release(*Cpus_[Config_.SmiCpu]);
  }
  if (!Images_.empty()) {
    SetImageRange(nullptr, 0);
  }
  if (Direct != nullptr) {
    Direct->Smram({});
  }
  NameAreaInFaultReports(nullptr, Pool_.Arena(), 0);
  if (CommPages_ != nullptr) {
    NameAreaInFaultReports(nullptr, CommPages_, 0);
    if (Direct != nullptr) {
      Direct->Unguard(CommPages_);
    }
    munmap(CommPages_, CommPagesSize_);
  }
  ActiveFirmware = nullptr;
}

SimFirmware* SimFirmware::Current() { return ActiveFirmware; }

namespace {

// The engine running a call into the image, if one does.
const ImageMemoryAccess* RunningEngine() {
  const ImageMemoryAccess* Engine = ActiveFirmware != nullptr ? ActiveFirmware->Engine() : nullptr;
  return Engine != nullptr && Engine->InCall() ? Engine : nullptr;
}

}  // namespace

bool ImageMayHand(const void* Address, size_t Size, const void* ServiceFrame) {
  if (Address == nullptr) {
    return true;
  }
  if (const ImageMemoryAccess* Engine = RunningEngine()) {
    return Engine->MayPass(Address, Size);
  }
  const DirectCalls* Direct = AttachedDirectCalls();
  return Direct == nullptr || !Direct->InCall() || Direct->MayPass(Address, Size, ServiceFrame);
}

bool ImageMayWrite(void* Address, size_t Size) {
  const ImageMemoryAccess* Engine = RunningEngine();
  if (Address == nullptr || Size == 0 || Engine == nullptr) {
    return true;
  }
  // The bytes written back as they were: only whether the image's own view takes a write is
  // asked, and the image stands still while its service runs.
  std::vector<uint8_t> Held(Size);
  return Engine->Read(Address, Held.data(), Size) && Engine->Write(Address, Held.data(), Size);
}

namespace {

// A service that meets memory the image handed it where the image itself could not touch it
// (its read-only data, a gap between SMRAM ranges) was given a pointer it cannot use: misuse
// of the firmware, recorded as such; the copy does not happen.
void RecordUnusablePointer(const char* Access, const void* Address, size_t Size) {
  ActiveFirmware->RecordMisuse(std::string("a service was to ") + Access + " " +
                               std::to_string(Size) + " bytes at " +
                               ActiveFirmware->DescribeAddress(Address) +
                               " the image handed it, where the image itself cannot " + Access +
                               ": a pointer the firmware cannot use");
}

}  // namespace

void ReadImageBytes(const void* Address, void* Into, size_t Size) {
  const ImageMemoryAccess* Engine = RunningEngine();
  if (Engine == nullptr) {
    std::memcpy(Into, Address, Size);
  } else if (!Engine->Read(Address, Into, Size)) {
    std::memset(Into, 0, Size);
    RecordUnusablePointer("read", Address, Size);
  }
}

void WriteImageBytes(void* Address, const void* From, size_t Size) {
  const ImageMemoryAccess* Engine = RunningEngine();
  if (Engine == nullptr) {
    std::memcpy(Address, From, Size);
  } else if (!Engine->Write(Address, From, Size)) {
    RecordUnusablePointer("write", Address, Size);
  }
}

SimFirmware& SimFirmware::Active() {
  if (ActiveFirmware == nullptr) {
    std::fprintf(stderr, "smmsim: a firmware service was called with no simulator active\n");
    std::abort();
  }
  return *ActiveFirmware;
}

VOID* SimFirmware::AllocateBootPool(size_t Size) {
  VOID* Buffer = Boot_.Pool().Allocate(Size);
  if (Buffer == nullptr) {
    std::fprintf(stderr, "smmsim: the boot-services pool is exhausted\n");
    std::abort();
  }
  BootPool_[Buffer] = BootPoolBuffer{++BootPoolSerial_, Size};
  return Buffer;
}

bool SimFirmware::IsLiveBootPoolBuffer(const VOID* Buffer) const {
  return BootPool_.find(Buffer) != BootPool_.end();
}

std::vector<HandlerRegistration> SimFirmware::RegistrationsOf(SmiKind Kind) const {
  std::vector<HandlerRegistration> Found;
  for (const HandlerRegistration& Registration : Registrations_) {
    if (Registration.Kind == Kind) {
      Found.push_back(Registration);
    }
  }
  return Found;
}

std::vector<HandlerRegistration> SimFirmware::LiveRegistrationsIntoImage(
    std::optional<size_t> Index) const {
  std::vector<HandlerRegistration> Found;
  for (const HandlerRegistration& Registration : Registrations_) {
    const SimImage* Holder = ImageHolding(reinterpret_cast<const VOID*>(Registration.Handler));
    if (!Registration.Unregistered && Holder != nullptr &&
        (!Index.has_value() || Holder == &Images_[*Index])) {
      Found.push_back(Registration);
    }
  }
  return Found;
}

size_t SimFirmware::SoftwareHandlerCount(UINTN Value) const {
  size_t Count = 0;
  for (const HandlerRegistration& Registration : Registrations_) {
    Count += !Registration.Unregistered && Registration.Kind == SmiKind::Software &&
                     Registration.Software.SwSmiInputValue == Value
                 ? 1
                 : 0;
  }
  return Count;
}

ImagePlacement SimFirmware::NextImagePlacement() const {
  const auto Space = reinterpret_cast<uintptr_t>(ImageSpace_.Base);
  size_t Used = 0;
  for (const SimImage& Image : Images_) {
    const uintptr_t Start = reinterpret_cast<uintptr_t>(Image.Base) - Space;
    if (Start < ImageSpace_.Capacity) {
      Used = std::max(Used, Start + (Image.Size + PageSize - 1) / PageSize * PageSize);
    }
  }
  Used = std::min(Used, ImageSpace_.Capacity);
  return ImagePlacement{ImageSpace_.Base + Used, ImageSpace_.Capacity - Used};
}

size_t SimFirmware::AddImage(const VOID* Base, size_t Size, std::string Name,
                             ImageSymbolNamer Namer) {
  if (Images_.size() == ImageLimit) {
    std::fprintf(stderr, "smmsim: the firmware takes at most %zu images\n", ImageLimit);
    std::abort();
  }
  Images_.push_back(SimImage{Base, Size, std::move(Name), std::move(Namer), false});
  ImagesChanged();
  return Images_.size() - 1;
}

void SimFirmware::SetImageRange(const VOID* Base, size_t Size) {
  for (const SimImage& Image : Images_) {
    NameAreaInFaultReports(nullptr, Image.Base, 0);
  }
  Images_.clear();
  if (Base != nullptr) {
    Images_.push_back(SimImage{Base, Size, "image", {}, false});
  }
  ImagesChanged();
}

// A lone image is the trap's image, whose fault reports give RVAs; among several each is an
// area the reports name by offset, so no RVA is given against the wrong image.
void SimFirmware::ImagesChanged() {
  uintptr_t Start = 0;
  uintptr_t End = 0;
  for (const SimImage& Image : Images_) {
    const auto Base = reinterpret_cast<uintptr_t>(Image.Base);
    Start = Start == 0 ? Base : std::min(Start, Base);
    End = std::max(End, Base + Image.Size);
    if (Images_.size() > 1) {
      NameImageInFaultReports(Image.Name.c_str(), Image.Base, Image.Size);
    }
  }
  if (Images_.size() == 1) {
    SetTrapImage(Images_[0].Base, Images_[0].Size);
  } else {
    SetTrapImage(nullptr, 0);
  }
  // The in-process calls know one range of image code: the one that spans them all.
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    Direct->Image(std::bit_cast<const VOID*>(Start), End - Start);
  }
  DescribeSmram();
}

const SimFirmware::SimImage* SimFirmware::ImageHolding(const VOID* Address) const {
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  for (const SimImage& Image : Images_) {
    if (Image.Base != nullptr && Value - reinterpret_cast<uintptr_t>(Image.Base) < Image.Size) {
      return &Image;
    }
  }
  return nullptr;
}

void SimFirmware::UnloadImage(size_t Index) {
  if (Index < Images_.size()) {
    Images_[Index].Unloaded = true;
  }
}

bool SimFirmware::InUnloadedImage(const void* Routine) const {
  const SimImage* Holder = ImageHolding(Routine);
  return Holder != nullptr && Holder->Unloaded;
}

void SimFirmware::DescribeSmram() {
  std::vector<std::pair<const void*, size_t>> Smram;
  for (const SmramRange& Range : Pool_.Ranges()) {
    Smram.emplace_back(Range.Base, Range.Size);
  }
  // Each image loaded into the image space is an SMRAM range of its own, in load order.
  const auto Space = reinterpret_cast<uintptr_t>(ImageSpace_.Base);
  for (const SimImage& Image : Images_) {
    if (reinterpret_cast<uintptr_t>(Image.Base) - Space < ImageSpace_.Capacity) {
      Smram.emplace_back(Image.Base, (Image.Size + PageSize - 1) / PageSize * PageSize);
    }
  }
  if (Config_.RootCommBuffer == CommBufferPlacement::SmramEdge) {
    Smram.emplace_back(CommPages_ + PageSize, PageSize);
  }
  Descriptors_.clear();
  for (const auto& [Base, Size] : Smram) {
    const auto Start = reinterpret_cast<uintptr_t>(Base);
    Descriptors_.push_back(
        EFI_SMRAM_DESCRIPTOR{Start, Start, Size, SmramClosed | SmramLocked | SmramCacheable});
  }
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    Direct->Smram(Smram);
  }
}

void SimFirmware::AddCallFinding(const Violation& Found) {
  if (HandlerDepth_ == 0) {
    return;
  }
  // The last ViolationRecordLimit are kept, as an engine keeps a call's.
  if (CallFindings_.size() == ViolationRecordLimit) {
    CallFindings_.erase(CallFindings_.begin());
    ++CallFindingsCut_;
  }
  CallFindings_.push_back(Found);
}

void MergeFindings(ImageCallOutcome& Into, const std::vector<Violation>& Found, size_t Cut) {
  Into.Violations.insert(Into.Violations.end(), Found.begin(), Found.end());
  Into.ViolationsCut += Cut;
  if (Into.Violations.size() > ViolationRecordLimit) {
    const size_t Over = Into.Violations.size() - ViolationRecordLimit;
    Into.Violations.erase(Into.Violations.begin(),
                          Into.Violations.begin() + static_cast<std::ptrdiff_t>(Over));
    Into.ViolationsCut += Over;
  }
}

std::optional<Violation> SimFirmware::NoteOsAccess(const OsAccess& Access) {
  if (OsAccesses_.size() < OsAccessRecordLimit) {
    OsAccesses_.push_back(Access);
  } else {
    ++OsAccessesCut_;
  }
  // OS memory is the system's to serve; only a communicate call's region past its message is
  // out of a handler's bounds.
  return Window_.has_value() ? PastMessage(Access, *Window_) : std::nullopt;
}

std::string SimFirmware::DescribeAddress(const VOID* Address) const {
  if (Address == nullptr) {
    return "null";
  }
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  if (std::optional<std::string> Untrusted = DescribeUntrustedCommBuffer(Value)) {
    return *Untrusted;
  }
  if (Os_.Holds(Value, 1)) {
    return "os+" + HexText(Value - reinterpret_cast<uintptr_t>(Os_.Base()));
  }
  if (const SimImage* Image = ImageHolding(Address)) {
    const uintptr_t Rva = Value - reinterpret_cast<uintptr_t>(Image->Base);
    std::string Where = Image->Name + "+" + HexText(Rva);
    const ImageSymbolNamer& Namer = Image->Namer ? Image->Namer : ImageSymbolNamer_;
    if (Namer) {
      if (const std::optional<std::string> Name = Namer(static_cast<uint32_t>(Rva))) {
        return *Name + " (" + Where + ")";
      }
    }
    return Where;
  }
  if (const std::optional<uint64_t> Offset = Pool_.ArenaOffset(Address)) {
    return "smram+" + HexText(*Offset);
  }
  if (std::optional<std::string> Boot = Boot_.Describe(Address)) {
    return *Boot;
  }
  auto After = BootPool_.upper_bound(Address);
  if (After != BootPool_.begin()) {
    const auto& [Start, Buffer] = *std::prev(After);
    const uintptr_t Offset = Value - reinterpret_cast<uintptr_t>(Start);
    if (Offset <= Buffer.Size) {
      return "bootpool#" + std::to_string(Buffer.Serial) + "+" + HexText(Offset);
    }
  }
  const DirectCalls* Direct = AttachedDirectCalls();
  const auto [Stack, StackSize] = Engine_ != nullptr  ? Engine_->Stack()
                                  : Direct != nullptr ? Direct->Stack()
                                                      : std::pair<const void*, size_t>{};
  if (Value - reinterpret_cast<uintptr_t>(Stack) < StackSize) {
    return "stack+" + HexText(Value - reinterpret_cast<uintptr_t>(Stack));
  }
  // Handles are the simulator's own memory, at addresses that change from run to run.
  for (size_t Index = 0; Index < ImageHandleObjects_.size(); ++Index) {
    const auto Handle = reinterpret_cast<uintptr_t>(&ImageHandleObjects_[Index]);
    if (Value - Handle < sizeof(UINT8)) {
      return Images_.size() > 1 && Index < Images_.size()
                 ? "the image handle of " + Images_[Index].Name
                 : "the image handle";
    }
  }
  if (const size_t Number = SmmProtocols_.HandleNumber(Address); Number != 0) {
    return "protocol handle " + std::to_string(Number);
  }
  if (const size_t Number = SmmProtocols_.RegistrationNumber(Address); Number != 0) {
    return "notify registration " + std::to_string(Number);
  }
  for (size_t Index = 0; Index < Registrations_.size(); ++Index) {
    const auto Handle = reinterpret_cast<uintptr_t>(Registrations_[Index].Handle);
    if (Value - Handle < sizeof(size_t)) {
      return "handle " + std::to_string(Index + 1) + OffsetText(Value - Handle);
    }
  }
  return HexText(Value);
}

std::string SimFirmware::DescribeHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler) const {
  return DescribeAddress(reinterpret_cast<const VOID*>(Handler));
}

EFI_HANDLE SimFirmware::AddRegistration(HandlerRegistration Registration) {
  // Each handle is an object of its own that never moves; it prints as its number.
  HandleObjects_.push_back(Registrations_.size() + 1);
  Registration.Handle = &HandleObjects_.back();
  Registrations_.push_back(Registration);
  return Registrations_.back().Handle;
}

size_t SimFirmware::HandleNumber(EFI_HANDLE Handle) const {
  for (size_t Index = 0; Index < Registrations_.size(); ++Index) {
    if (Registrations_[Index].Handle == Handle) {
      return Index + 1;
    }
  }
  return 0;
}

ImageCallOptions SimFirmware::HandlerOptions() const {
  ImageCallOptions Options;
  Options.Isolated = Config_.Isolation;
  Options.StackLimit = Config_.HandlerStackLimit;
  return Options;
}

void SimFirmware::RunPendingInto(ImageCallOutcome& Call, const ImageCallOptions& Options) {
  for (const ImageCallOutcome& Notify : RunPendingNotifies(Options)) {
    Call.Violations.insert(Call.Violations.end(), Notify.Violations.begin(),
                           Notify.Violations.end());
    Call.ViolationsCut += Notify.ViolationsCut;
    Call.TimedOut = Call.TimedOut || Notify.TimedOut;
  }
}

ImageCallOutcome SimFirmware::CallIntoImage(const void* Routine, std::array<uint64_t, 4> Arguments,
                                            const ImageCallOptions& Options) {
  if (ImageCaller_) {
    return ImageCaller_(Routine, Arguments, Options);
  }
  if (DirectCalls* Direct = AttachedDirectCalls()) {
    return Direct->Call(Routine, Arguments, Options);
  }
  std::fprintf(stderr, "smmsim: a call reached the image with no engine to run it\n");
  std::abort();
}

template <typename Calls>
void SimFirmware::Capture(HandlerRun& Run, Calls Call) {
  DirectCalls* Direct = AttachedDirectCalls();
  if (Direct != nullptr) {
    Direct->Rearm();
  }
  const size_t FirstWrite = PortWriteCount();
  std::vector<size_t> FirstEvents;
  for (const std::unique_ptr<Processor>& Each : Cpus_) {
    FirstEvents.push_back(Each->EventCount());
  }
  const size_t FirstCall = Log_.Size();
  const size_t FirstCut = Log_.Cut();
  const TrapTally FirstTally = TrapTallyNow(Cpu());
  // What services found in a run nested in this one (SmiManage) is that run's.
  std::vector<Violation> OuterFindings = std::exchange(CallFindings_, {});
  const size_t OuterFindingsCut = std::exchange(CallFindingsCut_, 0);
  const bool OuterIsolated = CallIsolated_;
  const std::optional<uint64_t> OuterStoppedAt = std::exchange(ProcedureStoppedAt_, std::nullopt);
  RunningCpus_.push_back(Executing_);
  // A run nested in another (SmiManage from image code) keeps its own accesses and findings,
  // and gives them to the outer run when it ends.
  std::vector<OsAccess> OuterAccesses = std::exchange(OsAccesses_, {});
  const size_t OuterAccessesCut = std::exchange(OsAccessesCut_, 0);
  ImageCallOutcome OuterNested = std::exchange(NestedFindings_, {});
  const bool Nested = HandlerDepth_++ != 0;
  std::vector<SaveStateWrite> OuterWrites = std::exchange(SaveStateWrites_, {});
  const size_t OuterWritesCut = std::exchange(SaveStateWritesCut_, 0);
  Call();
  MergeFindings(Run.Call, CallFindings_, CallFindingsCut_);
  // The watchdog stopped the call inside a procedure it waited for: the report names the
  // instruction the procedure was at, not the call of the service.
  if (ProcedureStoppedAt_.has_value()) {
    Run.Call.TimedOut = true;
    Run.Call.Stopped = true;
    Run.Call.StoppedAt = *ProcedureStoppedAt_;
  }
  ProcedureStoppedAt_ = OuterStoppedAt;
  CallFindings_ = std::move(OuterFindings);
  CallFindingsCut_ = OuterFindingsCut;
  CallIsolated_ = OuterIsolated;
  RunningCpus_.pop_back();
  Run.OsAccesses = std::exchange(OsAccesses_, std::move(OuterAccesses));
  Run.OsAccessesCut = std::exchange(OsAccessesCut_, OuterAccessesCut);
  NestedFindings_ = std::move(OuterNested);
  --HandlerDepth_;
  if (Nested) {
    // The outer run lists what the handlers it called touched, as it lists their calls.
    for (const OsAccess& Access : Run.OsAccesses) {
      if (OsAccesses_.size() < OsAccessRecordLimit) {
        OsAccesses_.push_back(Access);
      } else {
        ++OsAccessesCut_;
      }
    }
    OsAccessesCut_ += Run.OsAccessesCut;
  } else {
    OsAccesses_.clear();
    OsAccessesCut_ = 0;
  }
  Run.SaveStateWrites = std::exchange(SaveStateWrites_, std::move(OuterWrites));
  Run.SaveStateWritesCut = std::exchange(SaveStateWritesCut_, OuterWritesCut);
  if (Nested) {
    // The outer run lists the writes of the handlers it called, as it lists their calls.
    SaveStateWrites_.insert(SaveStateWrites_.end(), Run.SaveStateWrites.begin(),
                            Run.SaveStateWrites.end());
    SaveStateWritesCut_ += Run.SaveStateWritesCut;
  } else {
    SaveStateWrites_.clear();
    SaveStateWritesCut_ = 0;
  }
  Run.PortWrites = PortWritesSince(FirstWrite);
  Run.Tally = TrapTallySince(FirstTally, Cpu());
  // The instructions of every processor the run used (procedures SmmStartupThisAp ran),
  // back in the order they ran.
  Run.Tally.ProcessorEvents = 0;
  for (size_t Index = 0; Index < Cpus_.size(); ++Index) {
    std::vector<ProcessorEvent> Events = Cpus_[Index]->EventsSince(FirstEvents[Index]);
    if (Index != Executing_) {
      for (ProcessorEvent& Event : Events) {
        Event.OtherCpu = static_cast<int32_t>(Index);
      }
    }
    Run.ProcessorEvents.insert(Run.ProcessorEvents.end(), Events.begin(), Events.end());
    Run.Tally.ProcessorEvents += Cpus_[Index]->EventCount() - FirstEvents[Index];
  }
  std::stable_sort(Run.ProcessorEvents.begin(), Run.ProcessorEvents.end(),
                   [](const ProcessorEvent& Left, const ProcessorEvent& Right) {
                     return Left.Sequence < Right.Sequence;
                   });
  Run.Calls.assign(Log_.Calls().begin() + static_cast<std::ptrdiff_t>(FirstCall),
                   Log_.Calls().end());
  Run.CallsCut = Log_.Cut() - FirstCut;
}

void SimFirmware::MergeNestedInto(ImageCallOutcome& Call) {
  Call.Violations.insert(Call.Violations.end(), NestedFindings_.Violations.begin(),
                         NestedFindings_.Violations.end());
  Call.ViolationsCut += NestedFindings_.ViolationsCut;
  if (NestedFindings_.TimedOut && !Call.TimedOut) {
    Call.TimedOut = true;
    Call.StoppedAt = NestedFindings_.StoppedAt;
  }
}

HandlerRun SimFirmware::RunHandler(const HandlerRegistration& Registration, const VOID* Context,
                                   size_t ContextSize, VOID* CommBuffer, UINTN* CommBufferSize,
                                   bool BuffersFromImage) {
  HandlerRun Run;
  Run.Handle = Registration.Handle;
  Run.Handler = Registration.Handler;
  const auto* Routine = reinterpret_cast<const VOID*>(Registration.Handler);
  // The SMM core freed the image; the registration still points there, and is not called.
  if (InUnloadedImage(Routine)) {
    Run.ImageUnloaded = true;
    Run.Status = EFI_NOT_STARTED;
    return Run;
  }
  // With an engine attached every handler is the image's to run there, wherever it points:
  // nothing the image registered runs in the simulator's own process.
  Run.InImage = ImageHolding(Routine) != nullptr || ImageCaller_;
  Capture(Run, [&] {
    if (!Run.InImage) {
      CallIsolated_ = false;
      Run.Status = Registration.Handler(Registration.Handle, Context, CommBuffer, CommBufferSize);
      return;
    }
    ImageCallOptions Options = HandlerOptions();
    const UINTN CommBytes =
        CommBuffer != nullptr && CommBufferSize != nullptr ? *CommBufferSize : 0;
    if (!BuffersFromImage) {
      Options.Passed = {{Context, Context != nullptr ? ContextSize : 0},
                        {CommBufferSize, CommBufferSize != nullptr ? sizeof(UINTN) : 0}};
      if (Os_.Holds(reinterpret_cast<uintptr_t>(CommBuffer), CommBytes)) {
        // A communicate message: OS memory, which the engine maps in place.
      } else if (Registration.Kind == SmiKind::Root && !Registration.HandlerType.has_value()) {
        Options.Untrusted = {CommBuffer, CommBytes};
      } else {
        // The software dispatcher's own context, built in SMRAM.
        Options.Passed.emplace_back(CommBuffer, CommBytes);
      }
    }
    const std::array<uint64_t, 4> Arguments = {
        reinterpret_cast<uintptr_t>(Registration.Handle), reinterpret_cast<uintptr_t>(Context),
        reinterpret_cast<uintptr_t>(CommBuffer), reinterpret_cast<uintptr_t>(CommBufferSize)};
    // A notify the handler's installs fire inside them runs under the handler's rules.
    const ImageCallOptions CallerNotifyOptions = NotifyOptions_;
    NotifyOptions_ = HandlerOptions();
    CallIsolated_ = Options.Isolated;
    Run.Call = CallIntoImage(Routine, Arguments, Options);
    NotifyOptions_ = CallerNotifyOptions;
    Run.Status = Run.Call.Result;
    // Handlers that ran nested in this one broke the rules in its name.
    MergeNestedInto(Run.Call);
    // Notifies the handler's installs fired run under the handler's rules, their findings
    // counted as the handler's.
    RunPendingInto(Run.Call, HandlerOptions());
  });
  return Run;
}

void SimFirmware::RunProcedure(EFI_AP_PROCEDURE Procedure, size_t Cpu, VOID* Argument) {
  DirectCalls* Direct = AttachedDirectCalls();
  const size_t Caller = std::exchange(Executing_, Cpu);
  RunningCpus_.push_back(Cpu);
  ImageCallOptions Options;
  Options.Isolated = Config_.Isolation;
  Options.StackLimit = Config_.HandlerStackLimit;
  const bool OuterIsolated = std::exchange(CallIsolated_, Options.Isolated);
  if (Direct != nullptr) {
    Direct->Attach(*Cpus_[Cpu]);
  }
  const auto* Routine = reinterpret_cast<const VOID*>(Procedure);
  const bool InImage = ImageHolding(Routine) != nullptr;
  ImageCallOutcome Outcome;
  if (ImageCaller_) {
    Outcome = ImageCaller_(Routine, {reinterpret_cast<uintptr_t>(Argument), 0, 0, 0}, Options);
  } else if (InImage && Direct != nullptr) {
    Outcome = Direct->Call(Routine, {reinterpret_cast<uintptr_t>(Argument), 0, 0, 0}, Options);
  } else {
    CallIsolated_ = false;
    Procedure(Argument);
  }
  if (Direct != nullptr) {
    Direct->Attach(*Cpus_[Caller]);
  }
  CallIsolated_ = OuterIsolated;
  RunningCpus_.pop_back();
  Executing_ = Caller;
  CallFindingsCut_ += Outcome.ViolationsCut;
  for (const Violation& Found : Outcome.Violations) {
    AddCallFinding(Found);
  }
  if (Outcome.TimedOut) {
    ProcedureStoppedAt_ = Outcome.StoppedAt;
  }
}

SmiRecord& SimFirmware::Record(SmiRecord Smi) {
  History_.push_back(std::move(Smi));
  return History_.back();
}

// Handlers may register more handlers while they run, so the walk covers the registrations
// that existed when the SMI arrived, by index, each on a copy.
template <typename Matches, typename Dispatch>
SmiRecord SimFirmware::DispatchToMatching(SmiRecord Smi, Matches IsMatch, Dispatch Run) {
  // Every SMI interrupts the configured context afresh.
  SaveState_->BeginSmi(Config_.SmiCpu, std::exchange(NextSmiIo_, std::nullopt));
  const size_t Count = Registrations_.size();
  for (size_t Index = 0; Index < Count; ++Index) {
    const HandlerRegistration Registration = Registrations_[Index];
    if (!Registration.Unregistered && IsMatch(Registration)) {
      Smi.Runs.push_back(Run(Registration));
    }
  }
  return Record(std::move(Smi));
}

SmiRecord SimFirmware::RaiseSoftwareSmi(UINT8 CommandValue) {
  NextSmiIo_ = SoftwareSmiIoInfo(CommandValue);
  return DispatchToMatching(
      SmiRecord{SmiKind::Software, "software SMI " + HexText(CommandValue), {}},
      [CommandValue](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::Software &&
               Registration.Software.SwSmiInputValue == CommandValue;
      },
      [this, CommandValue](const HandlerRegistration& Registration) {
        EFI_SMM_SW_REGISTER_CONTEXT Context = Registration.Software;
        // Names the CPU that wrote the command port: the one that raised the SMIs. Zeroed
        // whole first: its padding goes to the image too, and must not carry host bytes.
        EFI_SMM_SW_CONTEXT SwContext;
        std::memset(&SwContext, 0, sizeof(SwContext));
        SwContext.SwSmiCpuIndex = Config_.SmiCpu;
        SwContext.CommandPort = CommandValue;
        UINTN Size = sizeof(SwContext);
        return RunHandler(Registration, &Context, sizeof(Context), &SwContext, &Size);
      });
}

SmiRecord SimFirmware::RaiseSleepState(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase) {
  const EFI_SMM_SX_REGISTER_CONTEXT Event{Type, Phase};
  return DispatchToMatching(
      SmiRecord{SmiKind::SleepState, SleepStateText(Event), {}},
      [Event](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::SleepState &&
               Registration.SleepState.Type == Event.Type &&
               Registration.SleepState.Phase == Event.Phase;
      },
      [this](const HandlerRegistration& Registration) {
        EFI_SMM_SX_REGISTER_CONTEXT Context = Registration.SleepState;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

SmiRecord SimFirmware::RaiseAuxiliaryEvent() {
  return DispatchToMatching(
      SmiRecord{SmiKind::Auxiliary, "second dispatcher event", {}},
      [](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::Auxiliary;
      },
      [this](const HandlerRegistration& Registration) {
        AUXILIARY_DISPATCH_REGISTER_CONTEXT Context = Registration.Auxiliary;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

std::pair<VOID*, UINTN> SimFirmware::UntrustedCommBuffer() {
  switch (Config_.RootCommBuffer) {
    case CommBufferPlacement::SmramEdge:
      return {CommPages_ + PageSize - RealCommBufferSize / 2, RealCommBufferSize};
    case CommBufferPlacement::LyingSize:
      return {CommPages_, LyingCommBufferSize};
    default:
      return {Boot_.CommunicationPage(), RealCommBufferSize};
  }
}

SmiRecord SimFirmware::RaiseRootSmi() {
  return DispatchToMatching(
      SmiRecord{SmiKind::Root, "root SMI", {}},
      [](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::Root && !Registration.HandlerType.has_value();
      },
      [this](const HandlerRegistration& Registration) {
        if (Config_.RootCommBuffer == CommBufferPlacement::None) {
          return RunHandler(Registration, nullptr, 0, nullptr, nullptr);
        }
        const auto [Buffer, Claimed] = UntrustedCommBuffer();
        UINTN Size = Claimed;
        return RunHandler(Registration, nullptr, 0, Buffer, &Size);
      });
}

SmiRecord SimFirmware::RaisePeriodicTimer() {
  return DispatchToMatching(
      SmiRecord{SmiKind::PeriodicTimer, "periodic timer SMI", {}},
      [](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::PeriodicTimer;
      },
      [this](const HandlerRegistration& Registration) {
        EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context = Registration.PeriodicTimer;
        // Each SMI is the moment every registration's period runs out. The dispatcher looks
        // only at its ticks, so what has passed since the handler last ran (or was
        // registered) is the first whole number of ticks that reaches the period.
        const UINT64 Tick = Context.SmiTickInterval;
        const UINT64 Ticks = Context.Period / Tick + (Context.Period % Tick != 0 ? 1 : 0);
        EFI_SMM_PERIODIC_TIMER_CONTEXT Timer{Ticks > ~UINT64{0} / Tick ? ~UINT64{0} : Ticks * Tick};
        UINTN Size = sizeof(Timer);
        const std::string Given = "ElapsedTime " + std::to_string(Timer.ElapsedTime);
        HandlerRun Run = RunHandler(Registration, &Context, sizeof(Context), &Timer, &Size);
        Run.Context = Given;
        return Run;
      });
}

SmiRecord SimFirmware::RaiseUsb() {
  return DispatchToMatching(
      SmiRecord{SmiKind::Usb, "USB SMI", {}},
      [](const HandlerRegistration& Registration) { return Registration.Kind == SmiKind::Usb; },
      [this](const HandlerRegistration& Registration) {
        // Built field by field on zeroed bytes: the padding after Type tells the handler nothing.
        EFI_SMM_USB_REGISTER_CONTEXT Context{};
        Context.Type = Registration.Usb.Type;
        Context.Device = Registration.Usb.Device;
        HandlerRun Run = RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
        Run.Context = Registration.Usb.Type == UsbLegacy ? "Type UsbLegacy" : "Type UsbWake";
        return Run;
      });
}

SmiRecord SimFirmware::RaiseGpi(UINTN Gpi) {
  return DispatchToMatching(
      SmiRecord{SmiKind::Gpi, "GPI SMI " + std::to_string(Gpi), {}},
      [Gpi](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::Gpi && Registration.Gpi.GpiNum == Gpi;
      },
      [this](const HandlerRegistration& Registration) {
        EFI_SMM_GPI_REGISTER_CONTEXT Context = Registration.Gpi;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

// A button SMI is the press: the handlers of the entry phase run; those registered for the
// exit phase are kept but no step of the scenario reaches them.
SmiRecord SimFirmware::RaiseStandbyButton() {
  return DispatchToMatching(
      SmiRecord{SmiKind::StandbyButton, "standby button SMI", {}},
      [](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::StandbyButton &&
               Registration.StandbyButton.Phase == EfiStandbyButtonEntry;
      },
      [this](const HandlerRegistration& Registration) {
        EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT Context = Registration.StandbyButton;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

SmiRecord SimFirmware::RaisePowerButton() {
  return DispatchToMatching(
      SmiRecord{SmiKind::PowerButton, "power button SMI", {}},
      [](const HandlerRegistration& Registration) {
        return Registration.Kind == SmiKind::PowerButton &&
               Registration.PowerButton.Phase == EfiPowerButtonEntry;
      },
      [this](const HandlerRegistration& Registration) {
        EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context = Registration.PowerButton;
        return RunHandler(Registration, &Context, sizeof(Context), nullptr, nullptr);
      });
}

SmiRecord SimFirmware::RaiseIoTrap(UINT16 Port, UINT32 Value) {
  // The save state's I/O record: the trapped out, as wide as the narrowest of 8, 16 and 32
  // bits that holds Value (the step names no width).
  EFI_SMM_SAVE_STATE_IO_INFO Io{};
  Io.IoData = Value;
  Io.IoPort = Port;
  Io.IoWidth = Value <= 0xFF     ? EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8
               : Value <= 0xFFFF ? EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16
                                 : EFI_SMM_SAVE_STATE_IO_WIDTH_UINT32;
  Io.IoType = EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT;
  NextSmiIo_ = Io;
  return DispatchToMatching(
      SmiRecord{
          SmiKind::IoTrap, "IO trap SMI " + HexText(Port) + ", write of " + HexText(Value), {}},
      [Port](const HandlerRegistration& Registration) {
        const EFI_SMM_IO_TRAP_REGISTER_CONTEXT& Trap = Registration.IoTrap;
        return Registration.Kind == SmiKind::IoTrap && Trap.Type != ReadTrap &&
               Port >= Trap.Address && uint32_t{Port} - Trap.Address < Trap.Length;
      },
      [this, Value](const HandlerRegistration& Registration) {
        EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context = Registration.IoTrap;
        EFI_SMM_IO_TRAP_CONTEXT Trapped{Value};
        UINTN Size = sizeof(Trapped);
        HandlerRun Run = RunHandler(Registration, &Context, sizeof(Context), &Trapped, &Size);
        Run.Context = "WriteData " + HexText(Value);
        return Run;
      });
}

void SimFirmware::InstallOfferedProtocols() {
  BootTables& Boot = Boot_.Tables();
  struct Offered {
    const EFI_GUID* Guid;
    SimProtocol Protocol;
    VOID* Instance;
    ProtocolDatabase* Database;
  };
  const Offered Protocols[] = {
      {&EfiSmmBase2ProtocolGuid, SimProtocol::SmmBase2, &Boot.SmmBase2, &BootProtocols_},
      {&EfiSmmAccess2ProtocolGuid, SimProtocol::SmmAccess2, &Boot.SmmAccess2, &BootProtocols_},
      {&EfiSmmSwDispatch2ProtocolGuid, SimProtocol::SwDispatch, &SwDispatch_, &SmmProtocols_},
      {&EfiSmmSxDispatch2ProtocolGuid, SimProtocol::SxDispatch, &SxDispatch_, &SmmProtocols_},
      {&AuxiliaryDispatchProtocolGuid, SimProtocol::AuxiliaryDispatch, &AuxiliaryDispatch_,
       &SmmProtocols_},
  };
  const auto InstallOffered = [this](const Offered& Each) {
    if (!Absent(Each.Protocol)) {
      EFI_HANDLE Handle = nullptr;
      std::vector<ProtocolDatabase::Fired> None;
      Each.Database->Install(Handle, *Each.Guid, Each.Instance, None);
    }
  };
  for (const Offered& Each : Protocols) {
    InstallOffered(Each);
  }
  // The child dispatchers, each on a handle of its own after those; no fault removes them.
  const std::pair<const EFI_GUID*, VOID*> Children[] = {
      {&EfiSmmPeriodicTimerDispatch2ProtocolGuid, &PeriodicTimerDispatch_},
      {&EfiSmmUsbDispatch2ProtocolGuid, &UsbDispatch_},
      {&EfiSmmGpiDispatch2ProtocolGuid, &GpiDispatch_},
      {&EfiSmmStandbyButtonDispatch2ProtocolGuid, &StandbyButtonDispatch_},
      {&EfiSmmPowerButtonDispatch2ProtocolGuid, &PowerButtonDispatch_},
      {&EfiSmmIoTrapDispatch2ProtocolGuid, &IoTrapDispatch_},
  };
  for (const auto& [Guid, Instance] : Children) {
    EFI_HANDLE Handle = nullptr;
    std::vector<ProtocolDatabase::Fired> None;
    SmmProtocols_.Install(Handle, *Guid, Instance, None);
  }
  // Then the MM CPU protocol.
  InstallOffered({&EfiSmmCpuProtocolGuid, SimProtocol::MmCpu, &MmCpu_, &SmmProtocols_});
}

std::vector<EFI_GUID> SimFirmware::NotOfferedProtocols() const {
  std::vector<EFI_GUID> Missing;
  for (const EFI_GUID& Each : NotOffered_) {
    if (!SmmProtocols_.EverInstalled(Each)) {
      Missing.push_back(Each);
    }
  }
  return Missing;
}

void SimFirmware::NoteNotOffered(const EFI_GUID& Protocol) {
  for (const EFI_GUID& Each : NotOffered_) {
    if (EfiGuidEquals(Each, Protocol)) {
      return;
    }
  }
  NotOffered_.push_back(Protocol);
}

void SimFirmware::FireNotify(const ProtocolDatabase::Fired& Notify) {
  const ImageMemoryAccess* Engine = RunningEngine();
  if (Engine_ == nullptr) {
    CallNotify(Notify, nullptr, nullptr);
  } else if (Engine != nullptr && Engine->NestsCalls() && ImageCaller_) {
    ImageCallOutcome Outcome;
    CallNotify(Notify, &NotifyOptions_, &Outcome);
    NestedNotifies_.push_back(std::move(Outcome));
  } else {
    // Also an install of the simulator's own between calls: the image's notify never runs in
    // this process while an engine runs the image, and RunPendingNotifies says under which rules.
    PendingNotifies_.push_back(Notify);
  }
}

EFI_STATUS SimFirmware::CallNotify(const ProtocolDatabase::Fired& Notify,
                                   const ImageCallOptions* Options, ImageCallOutcome* Outcome) {
  FirmwareCall Call;
  Call.Service = FirmwareService::ProtocolNotify;
  Call.Protocol = Notify.Protocol;
  Call.Arguments = DescribeAddress(reinterpret_cast<const VOID*>(Notify.Function)) + ", " +
                   ProtocolName(Notify.Protocol) + ", " + DescribeAddress(Notify.Interface) +
                   ", protocol handle " + std::to_string(SmmProtocols_.HandleNumber(Notify.Handle));
  const size_t At = Log_.Size();
  // The SMM core freed the image the function lies in: the call is not made.
  if (InUnloadedImage(reinterpret_cast<const void*>(Notify.Function))) {
    Call.Status = EFI_NOT_STARTED;
    Call.Outcome = "(not called: its image was unloaded)";
    Log_.Record(Call);
    if (Outcome != nullptr) {
      Outcome->Result = EFI_NOT_STARTED;
    }
    return EFI_NOT_STARTED;
  }
  Log_.Record(Call);
  NotifyGuids_.push_back(Notify.Protocol);
  const EFI_GUID* Guid = &NotifyGuids_.back();
  EFI_STATUS Status = EFI_SUCCESS;
  if (Options == nullptr) {
    Status = Notify.Function(Guid, Notify.Interface, Notify.Handle);
  } else {
    ImageCallOptions Passing = *Options;
    Passing.Passed.emplace_back(Guid, sizeof(EFI_GUID));
    *Outcome = CallIntoImage(
        reinterpret_cast<const VOID*>(Notify.Function),
        {reinterpret_cast<uintptr_t>(Guid), reinterpret_cast<uintptr_t>(Notify.Interface),
         reinterpret_cast<uintptr_t>(Notify.Handle), 0},
        Passing);
    Status = Outcome->Result;
  }
  Log_.SetStatus(At, Status);
  return Status;
}

std::vector<ImageCallOutcome> SimFirmware::RunPendingNotifies(const ImageCallOptions& Options) {
  std::vector<ImageCallOutcome> Outcomes = std::move(NestedNotifies_);
  NestedNotifies_.clear();
  const bool TimedOut = std::any_of(Outcomes.begin(), Outcomes.end(),
                                    [](const ImageCallOutcome& Each) { return Each.TimedOut; });
  // A notify may install more, which queue behind it; a stopped call ends the walk.
  for (size_t Index = 0; Index < PendingNotifies_.size() && ImageCaller_ && !TimedOut; ++Index) {
    const ProtocolDatabase::Fired Notify = PendingNotifies_[Index];
    ImageCallOutcome Outcome;
    CallNotify(Notify, &Options, &Outcome);
    Outcomes.push_back(Outcome);
    if (Outcome.TimedOut) {
      break;
    }
  }
  PendingNotifies_.clear();
  return Outcomes;
}

}  // namespace smmsim

namespace smmsim {

SimFirmware::SignalRecord SimFirmware::SignalProtocol(const EFI_GUID& Protocol) {
  SignalRecord Signal;
  Signal.Protocol = Protocol;
  std::vector<ProtocolDatabase::Fired> Fire;
  Signal.Status = SmmProtocols_.Install(Signal.Handle, Protocol, nullptr, Fire);
  for (const ProtocolDatabase::Fired& Notify : Fire) {
    HandlerRun Run;
    Run.Handle = Notify.Handle;
    Run.Notify = Notify.Function;
    // As for a handler: with an engine attached every notify is the image's to run there.
    Run.InImage =
        ImageHolding(reinterpret_cast<const void*>(Notify.Function)) != nullptr || ImageCaller_;
    Capture(Run, [&] {
      // The notify's own line opens the call log; the run keeps what came after it.
      if (!Run.InImage) {
        CallIsolated_ = false;
        Run.Status = CallNotify(Notify, nullptr, nullptr);
        return;
      }
      const ImageCallOptions Options = HandlerOptions();
      // What its own installs fire inside them runs under the same rules.
      const ImageCallOptions CallerNotifyOptions = NotifyOptions_;
      NotifyOptions_ = Options;
      CallIsolated_ = Options.Isolated;
      Run.Status = CallNotify(Notify, &Options, &Run.Call);
      NotifyOptions_ = CallerNotifyOptions;
      MergeNestedInto(Run.Call);
      RunPendingInto(Run.Call, Options);
    });
    Run.ImageUnloaded = InUnloadedImage(reinterpret_cast<const void*>(Notify.Function));
    if (!Run.Calls.empty()) {
      Run.Calls.erase(Run.Calls.begin());
    }
    const bool Stopped = Run.Call.TimedOut;
    Signal.Notifies.push_back(std::move(Run));
    if (Stopped) {
      break;
    }
  }
  return Signal;
}

}  // namespace smmsim

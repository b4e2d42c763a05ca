#include "sim/model/Communicate.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/AddressParsing.h"
#include "sim/model/DirectCalls.h"
#include "sim/model/EventLog.h"
#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

std::optional<EFI_GUID> ParseRegistryGuid(std::string_view Text) {
  constexpr size_t RegistryLength = 36;
  if (Text.size() != RegistryLength) {
    return std::nullopt;
  }
  CHAR16 Wide[RegistryLength + 1] = {};
  for (size_t Index = 0; Index < RegistryLength; ++Index) {
    Wide[Index] = static_cast<unsigned char>(Text[Index]);
  }
  EFI_GUID Guid{};
  if (ParseGuidText(Wide, &Guid) != EFI_SUCCESS) {
    return std::nullopt;
  }
  return Guid;
}

std::string CommunicateText(const EFI_GUID& HandlerType, size_t MessageLength) {
  return "communicate " + ProtocolName(HandlerType) + ", " +
         (MessageLength == 0 ? std::string("empty message")
                             : std::to_string(MessageLength) + "-byte message");
}

bool ManageWalk::Take(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) {
    Handled_ = true;
    return Root_;
  }
  if (Status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
    Handled_ = true;
  } else if (Status == EFI_WARN_INTERRUPT_SOURCE_PENDING) {
    Processed_ = true;
  } else if (Status == EFI_INTERRUPT_PENDING) {
    NotQuiesced_ = true;
    return Root_;
  }
  return true;
}

EFI_STATUS ManageWalk::Result() const {
  if (NotQuiesced_) {
    return EFI_INTERRUPT_PENDING;
  }
  if (Handled_) {
    return EFI_SUCCESS;
  }
  return Processed_ ? EFI_WARN_INTERRUPT_SOURCE_PENDING : EFI_NOT_FOUND;
}

std::optional<Violation> PastMessage(const OsAccess& Access, const CommunicateWindow& Window) {
  const uint64_t MessageEnd = Window.Message + Window.Length;
  const uint64_t Bytes = Access.Size != 0 ? Access.Size : 1;
  const uint64_t AccessEnd = Access.Address + Bytes;
  // Overlaps [MessageEnd, RegionEnd): the first byte it reached there names the place.
  if (AccessEnd <= MessageEnd || Access.Address >= Window.RegionEnd || AccessEnd < Access.Address) {
    return std::nullopt;
  }
  const uint64_t First = std::max(Access.Address, MessageEnd);
  Violation Found;
  Found.Rule = IsolationRule::Pointer;
  Found.Kind = Access.Write ? ViolationKind::PastMessageWrite : ViolationKind::PastMessageRead;
  // The record's width holds up to 255 bytes; a longer span (a string move) goes unsized.
  Found.Width = Access.Size <= 255 ? static_cast<uint8_t>(Access.Size) : 0;
  Found.Rip = Access.Rip;
  Found.Address = First;
  Found.Before = First - Window.Message;
  Found.After = Window.Length;
  return Found;
}

std::span<uint8_t> SimFirmware::CommunicationRegion() const {
  if (Os_.Base() == nullptr) {
    return {};
  }
  return {Os_.Base(), CommunicationRegionSize(Os_.Size())};
}

CommunicateResult SimFirmware::Communicate(const EFI_GUID& HandlerType,
                                           std::span<const uint8_t> Message) {
  SmiRecord Smi{SmiKind::Root, CommunicateText(HandlerType, Message.size()), {}};
  const std::span<uint8_t> Region = CommunicationRegion();
  if (Region.size() < CommunicateHeaderSize + Message.size()) {
    // The command bounds the message by the region; a caller that did not is told here.
    RecordError("a communicate message of " + std::to_string(Message.size()) +
                " bytes does not fit the " + std::to_string(Region.size()) +
                "-byte communication region");
    return {Record(std::move(Smi)), EFI_BAD_BUFFER_SIZE};
  }
  // A fresh region each call, so nothing of an earlier call's reply is left past the message.
  std::fill(Region.begin(), Region.end(), uint8_t{0});
  const UINTN Length = Message.size();
  std::memcpy(Region.data(), &HandlerType, sizeof(EFI_GUID));
  std::memcpy(Region.data() + __builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength),
              &Length, sizeof(Length));
  if (!Message.empty()) {
    std::memcpy(Region.data() + CommunicateHeaderSize, Message.data(), Message.size());
  }
  uint8_t* const Data = Region.data() + CommunicateHeaderSize;
  UINTN Size = Length;
  const std::optional<CommunicateWindow> Outer = std::exchange(
      Window_, CommunicateWindow{reinterpret_cast<uintptr_t>(Data), Length,
                                 reinterpret_cast<uintptr_t>(Region.data() + Region.size())});
  ManageResult Result = Manage(HandlerType, nullptr, Data, &Size, false, [&](HandlerRun& Run) {
    Run.Message.emplace(Data, Data + Length);
    Run.SizeLeft = Size;
  });
  Window_ = Outer;
  // As the SMM core hands the size back to its caller: what the last handler left.
  std::memcpy(Region.data() + __builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength), &Size,
              sizeof(Size));
  Smi.Runs = std::move(Result.Runs);
  return {Record(std::move(Smi)), Result.Status};
}

SimFirmware::ManageResult SimFirmware::Manage(const std::optional<EFI_GUID>& HandlerType,
                                              const VOID* Context, VOID* CommBuffer,
                                              UINTN* CommBufferSize, bool BuffersFromImage,
                                              const std::function<void(HandlerRun&)>& After) {
  ManageWalk Walk(!HandlerType.has_value());
  ManageResult Result;
  // Handlers registered while the walk runs are not reached; one unregistered before it is
  // reached is skipped.
  const size_t Count = Registrations_.size();
  for (size_t Index = 0; Index < Count; ++Index) {
    const HandlerRegistration Registration = Registrations_[Index];
    const bool Matches =
        Registration.Kind == SmiKind::Root &&
        Registration.HandlerType.has_value() == HandlerType.has_value() &&
        (!HandlerType.has_value() || EfiGuidEquals(*Registration.HandlerType, *HandlerType));
    if (Registration.Unregistered || !Matches) {
      continue;
    }
    HandlerRun Run =
        RunHandler(Registration, Context, 0, CommBuffer, CommBufferSize, BuffersFromImage);
    if (After) {
      After(Run);
    }
    const bool TimedOut = Run.Call.TimedOut;
    // A handler stopped before it returned gave no status: it did not handle the source.
    const bool More = Walk.Take(Run.Call.Stopped ? EFI_NOT_FOUND : Run.Status);
    Result.Runs.push_back(std::move(Run));
    if (TimedOut || !More) {
      break;
    }
  }
  Result.Status = Walk.Result();
  return Result;
}

struct SimFirmware::CommunicateCallbacks : CallbackSupport {
  // The SMST's SmiManage: the handlers of HandlerType (root ones for none) with the caller's
  // buffers, as a communicate call reaches them. From image code each runs as a call nested
  // in the caller's, under a handler's rules, its findings counted as the caller's.
  static EFI_STATUS EFIAPI SmiManage(const EFI_GUID* HandlerType, const VOID* Context,
                                     VOID* CommBuffer, UINTN* CommBufferSize) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(FirmwareService::SmiManage, "");
    if (!Passable(Self, Call, HandlerType, sizeof(EFI_GUID), "handler type GUID",
                  __builtin_frame_address(0))) {
      return Call.Status;
    }
    std::optional<EFI_GUID> Type;
    if (HandlerType != nullptr) {
      Type = LoadUnaligned<EFI_GUID>(HandlerType);
    }
    const ImageMemoryAccess* Engine = Self.Engine();
    const DirectCalls* Direct = AttachedDirectCalls();
    const bool FromEngine = Engine != nullptr && Engine->InCall();
    // The size by its value: where it lies (the dispatcher's copy, a frame of the caller's)
    // says little. SmiManage itself never reads it, so one it cannot read is no misuse.
    const bool FromImage = FromEngine || (Direct != nullptr && Direct->InCall());
    UINTN Size = 0;
    bool SizeRead = false;
    if (CommBufferSize != nullptr && FromEngine) {
      SizeRead = Engine->Read(CommBufferSize, &Size, sizeof(Size));
    } else if (CommBufferSize != nullptr && !FromImage) {
      std::memcpy(&Size, CommBufferSize, sizeof(Size));
      SizeRead = true;
    }
    Call.Arguments = (Type.has_value() ? "type " + ProtocolName(*Type) : std::string("root")) +
                     ", context " + Self.DescribeAddress(Context) + ", buffer " +
                     Self.DescribeAddress(CommBuffer) + ", size " +
                     (CommBufferSize == nullptr ? std::string("null")
                      : SizeRead                ? std::to_string(Size)
                                                : "at " + Self.DescribeAddress(CommBufferSize));
    if (FromImage && !(FromEngine && Engine->NestsCalls())) {
      Call.Status = EFI_UNSUPPORTED;
      Call.Outcome = "the engine cannot call the image from inside a service";
      Self.Log_.Record(Call);
      return Call.Status;
    }
    if (Self.HandlerDepth_ >= ManageNestingLimit) {
      Call.Status = EFI_OUT_OF_RESOURCES;
      Call.Outcome =
          "nested " + std::to_string(Self.HandlerDepth_) + " handlers deep, the simulator's limit";
      Self.Log_.Record(Call);
      return Call.Status;
    }
    // Recorded before the handlers run, so their calls follow it in the log.
    const size_t At = Self.Log_.Size();
    Self.Log_.Record(Call);
    ManageResult Result =
        Self.Manage(Type, Context, CommBuffer, CommBufferSize, FromImage, nullptr);
    std::string Reached;
    for (const HandlerRun& Run : Result.Runs) {
      Reached += (Reached.empty() ? "" : ", ") + Self.DescribeHandler(Run.Handler) + " (handle " +
                 std::to_string(Self.HandleNumber(Run.Handle)) + ") -> " +
                 (Run.Call.Stopped ? std::string("stopped") : StatusName(Run.Status));
      if (FromImage) {
        Self.AddNestedFindings(Run.Call);
      }
    }
    Self.Log_.SetStatus(At, Result.Status);
    Self.Log_.SetOutcome(At, Reached.empty() ? std::string("no handler") : Reached);
    return Result.Status;
  }
};

void SimFirmware::AddNestedFindings(const ImageCallOutcome& Nested) {
  NestedFindings_.Violations.insert(NestedFindings_.Violations.end(), Nested.Violations.begin(),
                                    Nested.Violations.end());
  NestedFindings_.ViolationsCut += Nested.ViolationsCut;
  NestedFindings_.TimedOut = NestedFindings_.TimedOut || Nested.TimedOut;
  if (Nested.TimedOut) {
    NestedFindings_.StoppedAt = Nested.StoppedAt;
  }
}

void SimFirmware::InstallCommunicate() { Smst_.SmiManage = CommunicateCallbacks::SmiManage; }

}  // namespace smmsim

// The SMST's CPU I/O member (SmmIo): Count reads or writes of 1, 2, 4 or 8 bytes each, of
// memory or of I/O ports, the address stepping by the width. A port access is recorded as the
// trap records the image's own in and out instructions, and while a handler runs under the
// isolation rules it is checked against the same table of allowed ports: a refused one is a
// port violation of that handler, as if it had executed the instruction itself.
#include <algorithm>
#include <bit>
#include <iterator>
#include <string>
#include <vector>

#include "sim/model/FirmwareCallbacks.h"

namespace smmsim {

namespace {

// One call moves at most this many bytes: a larger transfer is refused before any is made.
constexpr UINTN CpuIoTransferLimit = UINTN{1} << 20;
constexpr uint64_t PortSpaceSize = 0x10000;
// Values the call line lists; the rest are counted.
constexpr size_t ListedValues = 8;

bool PortAllowed(uint16_t Port, uint8_t Bits) {
  return std::any_of(
      std::begin(AllowedPorts), std::end(AllowedPorts),
      [&](const AllowedPort& Each) { return Each.Port == Port && Each.Width == Bits; });
}

std::string ValuesText(const std::vector<uint64_t>& Values, UINTN Count) {
  std::string Text;
  for (const uint64_t Value : Values) {
    Text += (Text.empty() ? "" : " ") + HexText(Value);
  }
  if (Count > Values.size()) {
    Text += " and " + std::to_string(Count - Values.size()) + " more";
  }
  return Text;
}

}  // namespace

struct SimFirmware::CpuIoCallbacks : CallbackSupport {
  enum class Space : uint8_t { Memory, Port };

  static EFI_STATUS Access(FirmwareService Service, Space Where, bool Write, EFI_SMM_IO_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID* Buffer, const void* ServiceFrame) {
    SimFirmware& Self = Active();
    FirmwareCall Call = MakeCall(Service, "");
    const bool KnownWidth = Width <= SMM_IO_UINT64;
    const UINTN Bytes = KnownWidth ? UINTN{1} << Width : 0;
    Call.Arguments =
        (KnownWidth ? std::to_string(Bytes * 8) + "-bit" : "width " + std::to_string(Width)) +
        ", " +
        (Where == Space::Port ? "port " + HexText(Address)
                              : Self.DescribeAddress(std::bit_cast<const VOID*>(Address))) +
        ", count " + std::to_string(Count);
    Call.Status = EFI_INVALID_PARAMETER;
    // x86 has no 8-byte port access.
    if (!KnownWidth || Buffer == nullptr || (Where == Space::Port && Width == SMM_IO_UINT64)) {
      Self.Log_.Record(Call);
      return Call.Status;
    }
    if (Count > CpuIoTransferLimit / Bytes) {
      Call.Outcome = "more than " + std::to_string(CpuIoTransferLimit) + " bytes in one call";
      Self.Log_.Record(Call);
      return Call.Status;
    }
    const UINTN Size = Count * Bytes;
    Call.Size = Size;
    // The image's buffer: read for a write, written for a read.
    if (Write ? !Passable(Self, Call, Buffer, Size, "buffer", ServiceFrame)
              : !PassableOut(Self, Call, Buffer, Size, "buffer", ServiceFrame)) {
      return Call.Status;
    }
    if (Where == Space::Port) {
      if (Address >= PortSpaceSize || PortSpaceSize - Address < Size) {
        Call.Status = EFI_UNSUPPORTED;
        Call.Outcome = "past the last port";
        Self.Log_.Record(Call);
        return Call.Status;
      }
      return Ports(Self, Call, Write, Bytes, Address, Count, Buffer);
    }
    return Memory(Self, Call, Write, Address, Size, Buffer, ServiceFrame);
  }

  // Each element a port access of its own, recorded; one refused access of the call is one
  // break, as one string instruction is.
  static EFI_STATUS Ports(SimFirmware& Self, FirmwareCall& Call, bool Write, UINTN Bytes,
                          UINT64 Address, UINTN Count, VOID* Buffer) {
    const auto Bits = static_cast<uint8_t>(Bytes * 8);
    const uint32_t Mask = Bits >= 32 ? 0xFFFFFFFFU : (1U << Bits) - 1;
    std::vector<uint64_t> Listed;
    bool Broken = false;
    for (UINTN Index = 0; Index < Count; ++Index) {
      auto* Element = static_cast<uint8_t*>(Buffer) + Index * Bytes;
      PortWrite Access;
      Access.Port = static_cast<uint16_t>(Address + Index * Bytes);
      Access.Width = Bits;
      Access.IsRead = !Write;
      if (Write) {
        uint32_t Value = 0;
        ReadImageBytes(Element, &Value, Bytes);
        Access.Value = Value & Mask;
      } else {
        // No device decodes a port here: it reads as all ones, as the trap answers an `in`.
        Access.Value = Mask;
        WriteImageBytes(Element, &Access.Value, Bytes);
      }
      RecordPortAccess(Access);
      if (Listed.size() < ListedValues) {
        Listed.push_back(Access.Value);
      }
      if (Self.CallIsolated_ && !Broken && (!Write || !PortAllowed(Access.Port, Bits))) {
        Broken = true;
        Violation Found;
        Found.Rule = IsolationRule::Port;
        Found.Kind = Write ? ViolationKind::PortWrite : ViolationKind::PortRead;
        Found.Width = Bits;
        Found.Address = Access.Port;
        Found.What = Write ? "SmmIo.Io.Write" : "SmmIo.Io.Read";
        Self.AddCallFinding(Found);
      }
    }
    Call.Status = EFI_SUCCESS;
    Call.Outcome = Count == 0 ? std::string("nothing moved")
                              : (Write ? "wrote " : "read ") + ValuesText(Listed, Count);
    Self.Log_.Record(Call);
    return Call.Status;
  }

  // Memory the image itself may name (its image, SMRAM, its stack) or OS memory, each OS
  // access noted as the engines note the image's own; any other address is refused, and under
  // the rules it is the data break the image's own access would be.
  static EFI_STATUS Memory(SimFirmware& Self, FirmwareCall& Call, bool Write, UINT64 Address,
                           UINTN Size, VOID* Buffer, const void* ServiceFrame) {
    auto* Target = std::bit_cast<uint8_t*>(Address);
    const bool InOs = Self.Os_.Holds(Address, Size);
    if (Size != 0 && !InOs && !ImageMayHand(Target, Size, ServiceFrame)) {
      Call.Status = EFI_UNSUPPORTED;
      Call.Outcome = "memory the image may not reach";
      if (Self.CallIsolated_) {
        Violation Found;
        Found.Rule = IsolationRule::Data;
        Found.Kind = Write ? ViolationKind::Write : ViolationKind::Read;
        Found.Address = Address;
        Found.What = Write ? "SmmIo.Mem.Write" : "SmmIo.Mem.Read";
        Self.AddCallFinding(Found);
      }
      Self.Log_.Record(Call);
      return Call.Status;
    }
    std::vector<uint8_t> Bytes(Size);
    ReadImageBytes(Write ? static_cast<const void*>(Buffer) : Target, Bytes.data(), Size);
    WriteImageBytes(Write ? static_cast<void*>(Target) : Buffer, Bytes.data(), Size);
    if (InOs && Size != 0) {
      if (const std::optional<Violation> Found =
              Self.NoteOsAccess(OsAccess{0, Address, static_cast<size_t>(Size), Write})) {
        Self.AddCallFinding(*Found);
      }
    }
    Call.Status = EFI_SUCCESS;
    Self.Log_.Record(Call);
    return Call.Status;
  }

  static EFI_STATUS EFIAPI MemRead(const EFI_SMM_CPU_IO2_PROTOCOL* /*This*/, EFI_SMM_IO_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID* Buffer) {
    return Access(FirmwareService::SmmIoMemRead, Space::Memory, false, Width, Address, Count,
                  Buffer, __builtin_frame_address(0));
  }
  static EFI_STATUS EFIAPI MemWrite(const EFI_SMM_CPU_IO2_PROTOCOL* /*This*/,
                                    EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                    VOID* Buffer) {
    return Access(FirmwareService::SmmIoMemWrite, Space::Memory, true, Width, Address, Count,
                  Buffer, __builtin_frame_address(0));
  }
  static EFI_STATUS EFIAPI IoRead(const EFI_SMM_CPU_IO2_PROTOCOL* /*This*/, EFI_SMM_IO_WIDTH Width,
                                  UINT64 Address, UINTN Count, VOID* Buffer) {
    return Access(FirmwareService::SmmIoIoRead, Space::Port, false, Width, Address, Count, Buffer,
                  __builtin_frame_address(0));
  }
  static EFI_STATUS EFIAPI IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL* /*This*/, EFI_SMM_IO_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID* Buffer) {
    return Access(FirmwareService::SmmIoIoWrite, Space::Port, true, Width, Address, Count, Buffer,
                  __builtin_frame_address(0));
  }
};

// The SMST has one CPU I/O member; its This is not checked, as nothing else can be meant.
void SimFirmware::InstallCpuIo() {
  Smst_.SmmIo.Mem.Read = CpuIoCallbacks::MemRead;
  Smst_.SmmIo.Mem.Write = CpuIoCallbacks::MemWrite;
  Smst_.SmmIo.Io.Read = CpuIoCallbacks::IoRead;
  Smst_.SmmIo.Io.Write = CpuIoCallbacks::IoWrite;
}

}  // namespace smmsim

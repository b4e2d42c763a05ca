/*
 * Binds the firmware model's direct calls to the trap and the isolation rules of this folder. The
 * provider keeps no state of its own but forwards to process-wide functions, so with several
 * processors the one attached last is the one the trap works on. The entry-point functions take a
 * shorter way past the provider: they name the image's range, install the trap and enter the
 * routine, in that order.
 */
#include "sim/inprocess/InProcessCalls.h"

#include "sim/inprocess/Isolation.h"
#include "sim/inprocess/Trap.h"
#include "sim/model/DirectCalls.h"

namespace smmsim {

namespace {

class InProcessCalls final : public DirectCalls {
 public:
  void Attach(Processor& Cpu) override {
    InstallIoTrap();
    SetTrapProcessor(&Cpu);
  }
  void Release(Processor& Cpu) override {
    // A processor attached later may have taken the trap over; releasing an older one must not
    // detach it.
    if (TrapProcessorNow() == &Cpu) {
      SetTrapProcessor(nullptr);
    }
  }
  void Rearm() override { InstallIoTrap(); }
  void ImageSpace(const void* Base, size_t Size) override {
    TrapSystemCallsInArena(static_cast<const uint8_t*>(Base), Size);
  }
  void Image(const void* Base, size_t Size) override { SetIsolationImage(Base, Size); }
  void Smram(const std::vector<std::pair<const void*, size_t>>& Ranges) override {
    SetIsolationSmram(Ranges);
  }
  void Guard(const void* Start, size_t Size, int Protection) override {
    GuardDuringIsolation(Start, Size, Protection);
  }
  void Unguard(const void* Start) override { ForgetGuardedMemory(Start); }
  void BootServiceEntries(const void* Start, size_t Stride, const char* const* Names,
                          size_t Count) override {
    SetFirmwareEntryPoints(Start, Stride, Names, Count);
  }
  bool InCall() const override { return InImageCall(); }
  bool MayPass(const void* Address, size_t Size, const void* ServiceFrame) const override {
    return ImageMayPass(Address, Size, ServiceFrame);
  }
  std::pair<const void*, size_t> Stack() const override { return ImageStackRange(); }
  ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                        const ImageCallOptions& Options) override {
    InstallIoTrap();
    return CallImage(Routine, Arguments, Options);
  }
};

}  // namespace

void UseInProcessCalls() {
  // A function-local static, made once and kept until the program exits, so repeated calls attach
  // the same object again.
  static InProcessCalls Provider;
  AttachDirectCalls(&Provider);
}

ImageCallOutcome CallImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware) {
  Firmware.SetImageRange(Image.Base(), Image.SizeOfImage());
  InstallIoTrap();
  return CallImage(Image.AddressOf(Image.EntryPointRva()),
                   {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                    reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                   ImageCallOptions{});
}

EFI_STATUS RunImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware) {
  return CallImageEntryPoint(Image, Firmware).Result;
}

}  // namespace smmsim

// EngineProbe.efi (tests/image/probes/) run by the kvm engine, at CPL 3 or CPL 0, under a
// firmware of its own: the entry has run, and Run calls one of the probe's routines through the
// handler of software SMI 1, with the arguments given, as the firmware dispatches any SMI.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/image/LinkerMap.h"
#include "sim/kvm/KvmEngine.h"
#include "sim/model/SimFirmware.h"
#include "sim/run/ImageRunner.h"

namespace kvmprobe {

// The routines of the probe's software SMI 1, by ProbeAction.
enum class Action : uint64_t {
  Read,
  Write,
  Increment,
  Copy,
  CallAddress,
  Outsb,
  InstallWatched,
  InstallThenRead,
  Fill,
  MoveForms,
};

struct ProbeEngine {
  explicit ProbeEngine(bool Cpl3, smmsim::SimConfig Config = {},
                       std::chrono::milliseconds Timeout = std::chrono::milliseconds(5000))
      : Firmware(std::move(Config)) {
    std::string Error;
    Engine = smmsim::kvm::KvmEngine::Create(Error);
    EXPECT_NE(Engine, nullptr) << Error;
    if (Engine == nullptr) {
      return;
    }
    Engine->RunAt(smmsim::kvm::CplChoice{Cpl3, "asked"});
    Image = smmsim::LoadImageFile(SMMPOSTCODE_IMAGE_DIR "/EngineProbe.efi", Error,
                                  &Firmware.ImageSpace());
    EXPECT_TRUE(Image.has_value()) << Error;
    Map = smmsim::LinkerMap::Load(SMMPOSTCODE_IMAGE_DIR "/EngineProbe.map", Error);
    EXPECT_TRUE(Map.has_value()) << Error;
    if (!Image.has_value() || !Map.has_value()) {
      return;
    }
    Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
    Engine->Prepare(*Image, Firmware, Timeout);
    Firmware.SetImageCaller([this](const void* Routine, std::array<uint64_t, 4> Arguments,
                                   const smmsim::ImageCallOptions& Options) {
      if (BeforeEachCall) {
        BeforeEachCall();
      }
      return Engine->Call(Routine, Arguments, Options);
    });
    Entry = Engine->Call(Image->AddressOf(Image->EntryPointRva()),
                         {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                          reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                         {});
    EXPECT_EQ(Entry.Result, EFI_SUCCESS);
  }
  bool Ready() const {
    return Engine != nullptr && Image.has_value() && Map.has_value() && Entry.Result == 0;
  }

  // The address of a symbol of the probe, by its map name.
  uint64_t Address(const char* Name) const {
    const std::optional<uint32_t> Rva = Map->FindRva(Name);
    EXPECT_TRUE(Rva.has_value()) << Name;
    return reinterpret_cast<uintptr_t>(Image->AddressOf(Rva.value_or(0)));
  }
  // A variable of the probe, as this process sees the image's own memory.
  uint64_t& Variable(const char* Name) const { return *std::bit_cast<uint64_t*>(Address(Name)); }
  uint64_t Os(uint64_t Offset) const {
    return reinterpret_cast<uintptr_t>(Firmware.Os().Base()) + Offset;
  }
  smmsim::HandlerRun Run(Action What, std::array<uint64_t, 3> Arguments) {
    Variable("ProbeAction") = static_cast<uint64_t>(What);
    std::memcpy(std::bit_cast<void*>(Address("ProbeArguments")), Arguments.data(),
                sizeof(Arguments));
    const smmsim::SmiRecord Smi = Firmware.RaiseSoftwareSmi(1);
    EXPECT_EQ(Smi.Runs.size(), 1U);
    return Smi.Runs.empty() ? smmsim::HandlerRun{} : Smi.Runs.front();
  }

  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  std::optional<smmsim::LinkerMap> Map;
  smmsim::ImageCallOutcome Entry;
  // Runs in the image caller before each call the firmware makes into the image.
  std::function<void()> BeforeEachCall;
  std::unique_ptr<smmsim::kvm::KvmEngine> Engine;  // goes first: the guest maps the image
};

inline smmsim::SimConfig Isolation(bool Isolated) {
  smmsim::SimConfig Config;
  Config.Isolation = Isolated;
  return Config;
}

}  // namespace kvmprobe

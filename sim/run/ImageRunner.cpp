#include "sim/run/ImageRunner.h"

#include <utility>
#include <vector>

namespace smmsim {

std::optional<LoadedImage> LoadImageFile(const std::string& Path, std::string& Error,
                                         const ImagePlacement* Placement) {
  std::optional<std::vector<uint8_t>> File = ReadWholeFile(Path, Error);
  if (!File.has_value()) {
    return std::nullopt;
  }
  std::optional<LoadedImage> Image = LoadPeImage(*File, Error, Placement);
  if (!Image.has_value()) {
    Error = Path + ": " + Error;
  }
  return Image;
}

ImageCallOutcome CallImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware) {
  Firmware.SetImageRange(Image.Base(), Image.SizeOfImage());
  return CallImage(Image.AddressOf(Image.EntryPointRva()),
                   {reinterpret_cast<uintptr_t>(Firmware.ImageHandle()),
                    reinterpret_cast<uintptr_t>(Firmware.SystemTable()), 0, 0},
                   ImageCallOptions{});
}

EFI_STATUS RunImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware) {
  return CallImageEntryPoint(Image, Firmware).Result;
}

}  // namespace smmsim

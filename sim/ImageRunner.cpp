#include "sim/ImageRunner.h"

#include <utility>
#include <vector>

namespace smmsim {

std::optional<LoadedImage> LoadImageFile(const std::string& Path, std::string& Error) {
  std::optional<std::vector<uint8_t>> File = ReadWholeFile(Path, Error);
  if (!File.has_value()) {
    return std::nullopt;
  }
  std::optional<LoadedImage> Image = LoadPeImage(*File, Error);
  if (!Image.has_value()) {
    Error = Path + ": " + Error;
  }
  return Image;
}

EFI_STATUS RunImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware) {
  Firmware.SetImageRange(Image.Base(), Image.SizeOfImage());
  const auto Entry = ImageRoutine<ImageEntryPointRoutine>(Image, Image.EntryPointRva());
  return Entry(Firmware.ImageHandle(), Firmware.SystemTable());
}

}  // namespace smmsim

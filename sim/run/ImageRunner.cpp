/*
 * Reads an image file whole and hands its bytes to the PE loader, passing either step's failure
 * back as an empty result.
 */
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
  // The loader sees only bytes, so the path is added here.
  if (!Image.has_value()) {
    Error = Path + ": " + Error;
  }
  return Image;
}

}  // namespace smmsim

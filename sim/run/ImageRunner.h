// Loads an image for the simulated firmware, and finds its own routines by RVA (through the
// linker map).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/SystemTable.h"
#include "sim/image/PeImage.h"
#include "sim/model/SimFirmware.h"

namespace smmsim {

using ImageEntryPointRoutine = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle,
                                                   EFI_SYSTEM_TABLE* SystemTable);

// Reads and loads an image file, at Placement when one is given (SimFirmware::ImageSpace()
// puts it in SMRAM); on failure sets Error to one line naming the file and fault.
std::optional<LoadedImage> LoadImageFile(const std::string& Path, std::string& Error,
                                         const ImagePlacement* Placement = nullptr);

// A routine of the image at Rva, as a pointer of the type the caller names. The image's
// routines all use the Microsoft x64 convention, so Routine must be an EFIAPI type.
template <typename Routine>
Routine ImageRoutine(const LoadedImage& Image, uint32_t Rva) {
  return reinterpret_cast<Routine>(Image.AddressOf(Rva));
}

}  // namespace smmsim

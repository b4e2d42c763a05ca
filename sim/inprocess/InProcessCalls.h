// Image code called directly in this process, for tests and benchmarks: the trap, the image
// arena and the return thunk of this folder, attached to the firmware model as its provider
// of direct calls (sim/model/DirectCalls.h).
#pragma once

#include "firmware/SystemTable.h"
#include "sim/image/PeImage.h"
#include "sim/model/SimFirmware.h"
#include "sim/rules/Violation.h"

namespace smmsim {

// Attaches the in-process machinery; every firmware made afterwards installs the trap and
// runs the image's handlers through the return thunk when no engine runs them. Idempotent.
void UseInProcessCalls();

// Names the image's addresses in the event log and in fault reports, then calls its entry
// point with the simulated image handle and system table, through the return thunk.
ImageCallOutcome CallImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware);
// The same, for callers that need only the status it returned.
EFI_STATUS RunImageEntryPoint(const LoadedImage& Image, SimFirmware& Firmware);

}  // namespace smmsim

// The run smmsim makes of an image: load it and its map into the simulated firmware, call its
// entry point, raise the scenario's SMIs, and decide the exit status, printing the report
// (sim/run/ReportPrinter.h) as it goes. How image code is called is the engine's
// (sim/engine/Engine.h); the run shares everything else.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/engine/Engine.h"
#include "sim/image/PeImage.h"
#include "sim/model/IoTrap.h"
#include "sim/model/SimFirmware.h"

namespace smmsim {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitLoadFailed = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitFirmwareMisuse = 4;
inline constexpr int ExitEntryWarning = 6;
inline constexpr int ExitOutOfMemory = 8;
static_assert(FaultExitStatus == 3);
static_assert(IsolationExitStatus == 5);
static_assert(WatchdogExitStatus == 7);

enum class StepKind : uint8_t {
  SoftwareSmi,
  Auxiliary,
  S3Entry,
  S4Entry,
  Root,
  PeriodicTimer,
  IoTrap,
  PowerButton,
  StandbyButton,
  Gpi,
  Usb,
  Communicate,
};

struct ScenarioStep {
  StepKind Kind = StepKind::Root;
  UINT8 Value = 0;
  // An IO trap step's port and the value written to it; a GPI step's input.
  UINT16 Port = 0;
  UINT32 WriteData = 0;
  UINTN Gpi = 0;
  // A communicate call's handler type and message.
  EFI_GUID Guid = {};
  std::vector<uint8_t> Message = {};
};

// Software SMI 0xBF, software SMI 0x42, the second dispatcher's event, S3 entry, S4 entry and
// a root SMI.
const std::vector<ScenarioStep>& DefaultScenario();
// "software SMI 0xBF", "S3 entry", ...
std::string StepText(const ScenarioStep& Step);

struct RunRequest {
  SimConfig Config;
  std::chrono::milliseconds Timeout{5000};
  std::vector<ScenarioStep> Steps;
  std::string ImagePath;
  std::optional<std::string> MapPath;  // by default IMAGE.map beside the image, when it exists
};

// The whole run, report included; returns the exit status. With JsonPath the report is also
// written there as one JSON document ("-": standard output), whole, even when a fault ends the
// run; a document that cannot be written is one line and exit status 2.
int RunImageScenario(const RunRequest& Request, ImageEngine& Engine,
                     const std::optional<std::string>& JsonPath = std::nullopt);

}  // namespace smmsim

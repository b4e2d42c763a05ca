// Runs of the example drivers: smmsim on each engine this machine has, and the comparison of
// their reports, which must be the same but the first line (the engine's name).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/kvm/KvmEngine.h"

namespace examples {

inline std::string ImagePath(const std::string& Name) {
  return std::string(SMMPOSTCODE_IMAGE_DIR) + "/" + Name + ".efi";
}

struct SmmsimRun {
  std::string Out;
  std::string Err;
  int Status = -1;
};

// smmsim with Arguments (the image paths among them), standard output and error apart.
inline SmmsimRun RunSmmsim(const std::string& Arguments) {
  SmmsimRun Run;
  char ErrPath[] = "/tmp/smmsim-example-XXXXXX";
  const int ErrFile = mkstemp(ErrPath);
  if (ErrFile < 0) {
    return Run;
  }
  close(ErrFile);
  const std::string Command = std::string(SMMPOSTCODE_SMMSIM) + " " + Arguments + " 2>" + ErrPath;
  FILE* Pipe = popen(Command.c_str(), "r");
  char Chunk[4096];
  for (size_t Count; Pipe != nullptr && (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) != 0;) {
    Run.Out.append(Chunk, Count);
  }
  const int Status = Pipe != nullptr ? pclose(Pipe) : -1;
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  if (FILE* Err = std::fopen(ErrPath, "r")) {
    for (size_t Count; (Count = std::fread(Chunk, 1, sizeof(Chunk), Err)) != 0;) {
      Run.Err.append(Chunk, Count);
    }
    std::fclose(Err);
  }
  std::remove(ErrPath);
  return Run;
}

// "process", and "kvm" where /dev/kvm can run the guest.
inline std::vector<std::string> Engines() {
  std::vector<std::string> Names = {"process"};
  if (!smmsim::kvm::KvmUnavailableReason().has_value()) {
    Names.emplace_back("kvm");
  }
  return Names;
}

inline std::string WithoutFirstLine(const std::string& Report) {
  const size_t End = Report.find('\n');
  return End == std::string::npos ? std::string() : Report.substr(End + 1);
}

// The runs of Arguments on each engine, checked to report the same but the first line; none
// when smmsim is not built. With Refused, an engine that takes one image only is left out
// (said on standard error), and Refused says why when no engine took the images.
inline std::vector<SmmsimRun> RunOnEachEngine(const std::string& Arguments,
                                              std::optional<std::string>* Refused = nullptr) {
  std::vector<SmmsimRun> Runs;
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    return Runs;
  }
  for (const std::string& Engine : Engines()) {
    SmmsimRun Run = RunSmmsim("--engine " + Engine + " " + Arguments);
    // An engine that takes one image only says so before anything else.
    if (Refused != nullptr && Run.Out.empty() &&
        Run.Err.find("runs one image at a time") != std::string::npos) {
      std::fprintf(stderr, "the %s engine runs one image at a time here: left out\n",
                   Engine.c_str());
      *Refused = "no engine here runs several images";
      continue;
    }
    Runs.push_back(std::move(Run));
  }
  if (!Runs.empty() && Refused != nullptr) {
    Refused->reset();
  }
  for (size_t Index = 1; Index < Runs.size(); ++Index) {
    EXPECT_EQ(WithoutFirstLine(Runs[Index].Out), WithoutFirstLine(Runs[0].Out));
    EXPECT_EQ(Runs[Index].Err, Runs[0].Err);
    EXPECT_EQ(Runs[Index].Status, Runs[0].Status);
  }
  return Runs;
}

}  // namespace examples

// A console reporter that also keeps each benchmark's time, so a program can print its ratio
// rows after the usual table: the median when the run is repeated, else the one run's time.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RunTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run& Each : Runs) {
      const bool Median = Each.run_type == Run::RT_Aggregate && Each.aggregate_name == "median";
      if (Each.run_type == Run::RT_Iteration || Median) {
        const std::string& Args = Each.run_name.args;
        Times[Each.run_name.function_name + (Args.empty() ? "" : "/" + Args)] =
            Each.GetAdjustedRealTime();
      }
    }
  }

  // Nanoseconds of the benchmark so named ("Pci/fmt", "BM_SyntheticToText/100"), 0 if none ran.
  double TimeOf(const std::string& Name) const {
    const auto Found = Times.find(Name);
    return Found != Times.end() ? Found->second : 0.0;
  }

 private:
  std::map<std::string, double> Times;
};

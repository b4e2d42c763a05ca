// `devpath boot-entries` on a folder of many entries (a BootOrder and N Boot#### files of the
// typical Linux entry), read and listed as the command does; and the variable-file reader
// beside the one it replaced, which zero-filled a 1 MiB buffer for every file before reading
// it. Both readers run over the same files in the same run, so their ratio is the gain.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/BootEntryFixtures.h"
#include "tools/BootEntries.h"

namespace {

// The folders written so far, by entry count; main removes them at the end.
std::vector<std::pair<size_t, std::string>>& WrittenFolders() {
  static std::vector<std::pair<size_t, std::string>> Folders;
  return Folders;
}

// A folder of Count entries, written once per count.
const std::string& EntryFolder(size_t Count) {
  std::vector<std::pair<size_t, std::string>>& Folders = WrittenFolders();
  for (const auto& [Written, Folder] : Folders) {
    if (Written == Count) {
      return Folder;
    }
  }
  bootfixtures::Fixture Machine = {"bench-" + std::to_string(Count), {}, {}, 0};
  std::vector<uint16_t> Order;
  for (size_t Index = 0; Index < Count; ++Index) {
    char Number[8];
    std::snprintf(Number, sizeof(Number), "%04zX", Index);
    Machine.Files.push_back(bootfixtures::BootOption(
        Number, 1, u"debian", bootfixtures::PathBytes(bootfixtures::DebianPath)));
    Order.push_back(static_cast<uint16_t>(Index));
  }
  Machine.Files.push_back(bootfixtures::Variable("BootOrder", bootfixtures::OptionNumbers(Order)));
  const std::string Folder = std::filesystem::temp_directory_path().string() + "/devpath-bench-" +
                             std::to_string(getpid()) + "-" + std::to_string(Count);
  bootfixtures::WriteFixture(Folder, Machine);
  Folders.emplace_back(Count, Folder);
  return Folders.back().second;
}

std::vector<std::string> FilesOf(const std::string& Folder) {
  std::vector<std::string> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    Files.push_back(Entry.path().string());
  }
  return Files;
}

// The reader as it was: a buffer of the 1 MiB limit and one byte, zero-filled, for each file.
std::vector<uint8_t> ReadIntoLimitBuffer(const std::string& Path) {
  std::vector<uint8_t> Bytes;
  const int File = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (File < 0) {
    return Bytes;
  }
  Bytes.resize(static_cast<size_t>(devpath::LargestVariableFile) + 1);
  size_t Filled = 0;
  for (ssize_t Read = 1; Read > 0 && Filled < Bytes.size(); Filled += static_cast<size_t>(Read)) {
    Read = read(File, Bytes.data() + Filled, Bytes.size() - Filled);
    if (Read <= 0) {
      break;
    }
  }
  close(File);
  Bytes.resize(Filled);
  Bytes.shrink_to_fit();
  return Bytes;
}

void BootEntriesListed(benchmark::State& State) {
  const std::string& Folder = EntryFolder(static_cast<size_t>(State.range(0)));
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    const devpath::Converted<devpath::BootEntryList> List = devpath::ReadBootEntries(Folder);
    std::ostringstream Out;
    devpath::WriteBootEntries(Out, List.Value, false);
    benchmark::DoNotOptimize(Out.str().size());
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BootEntriesListed)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void VariableFilesReadSizedFromTheFile(benchmark::State& State) {
  const std::vector<std::string> Files = FilesOf(EntryFolder(static_cast<size_t>(State.range(0))));
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    for (const std::string& File : Files) {
      benchmark::DoNotOptimize(
          devpath::ReadVariableFile(File, devpath::LargestVariableFile).Value.size());
    }
  }
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(Files.size()));
}
BENCHMARK(VariableFilesReadSizedFromTheFile)->Arg(10000)->Unit(benchmark::kMillisecond);

void VariableFilesReadIntoAZeroFilledLimitBuffer(benchmark::State& State) {
  const std::vector<std::string> Files = FilesOf(EntryFolder(static_cast<size_t>(State.range(0))));
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    for (const std::string& File : Files) {
      benchmark::DoNotOptimize(ReadIntoLimitBuffer(File).size());
    }
  }
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(Files.size()));
}
BENCHMARK(VariableFilesReadIntoAZeroFilledLimitBuffer)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int ArgumentCount, char** Arguments) {
  benchmark::Initialize(&ArgumentCount, Arguments);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [Count, Folder] : WrittenFolders()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  return 0;
}

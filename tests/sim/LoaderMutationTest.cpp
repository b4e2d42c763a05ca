// Damaged copies of the real image, made from a fixed seed, each run by smmsim: every run
// must end with one of the documented exit statuses, never by a signal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMSIM_SLOW_BUILD 1
#endif
#endif
#ifdef SMMSIM_SLOW_BUILD
constexpr size_t MutantCount = 800;
#else
constexpr size_t MutantCount = 3000;
#endif
constexpr size_t Parallel = 8;

Bytes ReadImage() {
  std::ifstream File(SMMPOSTCODE_TEST_IMAGE, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// One to four bytes changed: half the changes land in the headers, where the loader looks,
// the rest anywhere, code and data included.
Bytes Mutate(const Bytes& Original, std::mt19937_64& Random) {
  Bytes Mutant = Original;
  const size_t Changes = 1 + Random() % 4;
  for (size_t Change = 0; Change < Changes; ++Change) {
    const size_t Limit = Random() % 2 == 0 ? std::min<size_t>(0x400, Mutant.size()) : Mutant.size();
    const size_t At = Random() % Limit;
    if (Random() % 2 == 0) {
      Mutant[At] ^= static_cast<uint8_t>(1U << (Random() % 8));
    } else {
      Mutant[At] = static_cast<uint8_t>(Random());
    }
  }
  return Mutant;
}

// Starts smmsim on Path with its output thrown away; CPU time is capped so a mutant that
// spins outside the watchdog's reach ends by a signal the test reports.
pid_t Start(const std::string& Path) {
  const pid_t Child = fork();
  if (Child == 0) {
    const rlimit Cpu{20, 20};
    setrlimit(RLIMIT_CPU, &Cpu);
    if (freopen("/dev/null", "w", stdout) == nullptr ||
        freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execl(SMMPOSTCODE_SMMSIM, SMMPOSTCODE_SMMSIM, "--engine", "process", "--timeout", "500",
          Path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return Child;
}

TEST(LoaderMutation, EveryDamagedImageEndsWithADocumentedExitStatus) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const Bytes Original = ReadImage();
  ASSERT_FALSE(Original.empty());
  const std::string Folder = ::testing::TempDir() + "smmsim-mutants-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(Folder.c_str(), 0700), 0);
  const std::set<int> Documented = {0, 1, 3, 4, 5, 6, 7};
  std::mt19937_64 Random(0x5EED1005);
  std::map<int, size_t> Outcomes;
  std::map<pid_t, std::pair<size_t, std::string>> Running;
  const auto WaitForOne = [&] {
    int Status = 0;
    const pid_t Done = wait(&Status);
    ASSERT_GT(Done, 0);
    const auto [Number, Path] = Running.at(Done);
    Running.erase(Done);
    const bool Signalled = WIFSIGNALED(Status);
    const int Exit = Signalled ? -WTERMSIG(Status) : WEXITSTATUS(Status);
    ++Outcomes[Exit];
    if (Signalled || Documented.count(Exit) == 0) {
      // Kept for replay under a name no later mutant takes.
      const std::string Kept = Folder + "/failed" + std::to_string(Number) + ".efi";
      rename(Path.c_str(), Kept.c_str());
      ADD_FAILURE() << "mutant " << Number << (Signalled ? " ended by signal " : " exit ")
                    << (Signalled ? -Exit : Exit) << "; kept as " << Kept;
      return;
    }
    unlink(Path.c_str());
  };
  for (size_t Number = 0; Number < MutantCount; ++Number) {
    const Bytes Mutant = Mutate(Original, Random);
    const std::string Path = Folder + "/mutant" + std::to_string(Number % (Parallel * 2)) + ".efi";
    while (Running.size() >= Parallel) {
      WaitForOne();
    }
    // A file a running child might still read is never rewritten: the names cycle through
    // twice as many as run at once, and a name is reused only after its run ended.
    bool InUse = true;
    while (InUse) {
      InUse = false;
      for (const auto& Entry : Running) {
        InUse = InUse || Entry.second.second == Path;
      }
      if (InUse) {
        WaitForOne();
      }
    }
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(Mutant.data()),
               static_cast<std::streamsize>(Mutant.size()));
    Running[Start(Path)] = {Number, Path};
  }
  while (!Running.empty()) {
    WaitForOne();
  }
  std::ostringstream Summary;
  for (const auto& [Exit, Count] : Outcomes) {
    Summary << " exit " << Exit << ": " << Count;
  }
  std::printf("mutants by outcome:%s\n", Summary.str().c_str());
  // The mutants reach past the loader too: some images run.
  EXPECT_GT(MutantCount - Outcomes[1], 0U) << Summary.str();
  rmdir(Folder.c_str());  // left in place when it holds a failed mutant
}

}  // namespace

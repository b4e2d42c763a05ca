#include "sim/kvm/CplChoice.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace smmsim::kvm {

namespace {

constexpr std::chrono::milliseconds ProbeTimeout{500};

// The child of ChooseCpl: the entry alone, at CPL 0, standard output discarded and standard
// error into Errors. Never returns.
[[noreturn]] void RunEntryAtCpl0(const RunRequest& Request, int Errors) {
  const int Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (Null < 0 || dup2(Null, STDOUT_FILENO) < 0 || dup2(Errors, STDERR_FILENO) < 0) {
    _exit(ExitUsage);
  }
  std::string Why;
  std::unique_ptr<KvmEngine> Engine = KvmEngine::Create(Why);
  if (Engine == nullptr) {
    std::fprintf(stderr, "smmsim: kvm: %s\n", Why.c_str());
    _exit(FaultExitStatus);
  }
  Engine->RunAt(CplChoice{false, ""});
  RunRequest EntryOnly = Request;
  EntryOnly.Steps.clear();
  // Long enough to meet what this kernel cannot run at CPL 0; an entry still running then
  // runs there.
  EntryOnly.Timeout =
      Request.Timeout.count() == 0 ? ProbeTimeout : std::min(Request.Timeout, ProbeTimeout);
  const int Status = RunImageScenario(EntryOnly, *Engine);
  std::fflush(nullptr);
  _exit(Status);
}

}  // namespace

CplChoice ChooseCpl(CplOption Option, const RunRequest& Request) {
  if (Option == CplOption::Zero) {
    return CplChoice{false, ""};
  }
  if (Option == CplOption::Three) {
    return CplChoice{true, "as --cpl 3 asks"};
  }
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) {
    return CplChoice{true, "the CPL 0 probe could not start"};
  }
  std::fflush(nullptr);
  const pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    RunEntryAtCpl0(Request, Pipe[1]);
  }
  close(Pipe[1]);
  std::string Errors;
  char Buffer[512];
  ssize_t Got = 0;
  while ((Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0 || (Got < 0 && errno == EINTR)) {
    if (Got > 0 && Errors.size() < 4096) {
      Errors.append(Buffer, static_cast<size_t>(Got));
    }
  }
  close(Pipe[0]);
  int Status = 0;
  if (Child < 0 || waitpid(Child, &Status, 0) != Child) {
    return CplChoice{true, "the CPL 0 probe could not start"};
  }
  const int Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  if (Code != FaultExitStatus && Code >= 0) {
    return CplChoice{false, ""};
  }
  std::string First = Errors.substr(0, Errors.find('\n'));
  for (const char* Prefix : {"smmsim: fault: ", "smmsim: "}) {
    if (First.rfind(Prefix, 0) == 0) {
      First = First.substr(std::string(Prefix).size());
      break;
    }
  }
  // "WHAT in the guest, at PLACE" reads "at CPL 0 WHAT at PLACE".
  const size_t Guest = First.find(" in the guest, at ");
  if (Guest != std::string::npos) {
    First = First.substr(0, Guest) + " at " + First.substr(Guest + 18);
  }
  return CplChoice{
      true, "at CPL 0 " +
                (First.empty() ? "the entry ended with status " + std::to_string(Code) : First)};
}

}  // namespace smmsim::kvm

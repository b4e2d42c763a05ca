// The devpath command run as a subprocess with its standard streams wired as a user's shell
// would: input from a device, a file or a pipe that another process keeps feeding, output
// into a given file (/dev/full), or everything on a pseudo-terminal. Every run is bounded by
// an alarm, so a command that blocks or reads forever fails its test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"

namespace devpathplumbing {

using commandtest::CommandResult;

constexpr unsigned AlarmSeconds = 30;

// Standard input: a file opened for reading, or a pipe fed Chunk Repeats times by a
// separate process (Endless: until the reader closes it).
struct Input {
  std::string File = "/dev/null";
  std::string Chunk;
  size_t Repeats = 0;
  bool Endless = false;
};

inline Input FromFile(const std::string& Path) { return {Path, "", 0, false}; }
inline Input FromPipe(const std::string& Chunk, size_t Repeats) {
  return {"", Chunk, Repeats, false};
}
inline Input EndlessPipe(const std::string& Chunk) { return {"", Chunk, 0, true}; }

inline std::vector<char*> ArgumentVector(std::vector<std::string>& Words) {
  std::vector<char*> Argv;
  Argv.reserve(Words.size() + 1);
  for (std::string& Word : Words) {
    Argv.push_back(Word.data());
  }
  Argv.push_back(nullptr);
  return Argv;
}

inline void FeedPipe(int Write, const Input& In) {
  signal(SIGPIPE, SIG_IGN);
  for (size_t Round = 0; In.Endless || Round < In.Repeats; ++Round) {
    for (size_t Done = 0; Done < In.Chunk.size();) {
      const ssize_t Written = write(Write, In.Chunk.data() + Done, In.Chunk.size() - Done);
      if (Written <= 0) {
        _exit(0);  // the reader closed its end
      }
      Done += static_cast<size_t>(Written);
    }
  }
  _exit(0);
}

inline CommandResult Finish(pid_t Child, const std::string& OutPath, const std::string& ErrPath) {
  CommandResult Result;
  int Status = 0;
  if (waitpid(Child, &Status, 0) == Child) {
    Result.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    Result.Signal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
  }
  if (!OutPath.empty()) {
    Result.Out = commandtest::ReadFile(OutPath);
    unlink(OutPath.c_str());
  }
  Result.Err = commandtest::ReadFile(ErrPath);
  unlink(ErrPath.c_str());
  return Result;
}

// Runs devpath with In as standard input and standard output into OutFile (captured into
// Result.Out when OutFile is empty); standard error is captured.
inline CommandResult RunWired(std::vector<std::string> Arguments, const Input& In,
                              const std::string& OutFile = "") {
  const std::string Base = ::testing::TempDir() + "plumbing-" + std::to_string(getpid());
  const std::string OutPath = OutFile.empty() ? Base + ".out" : "";
  const std::string ErrPath = Base + ".err";
  Arguments.insert(Arguments.begin(), SMMPOSTCODE_DEVPATH);
  int Pipe[2] = {-1, -1};
  pid_t Feeder = -1;
  if (In.File.empty()) {
    if (pipe(Pipe) != 0) {
      ADD_FAILURE() << "no pipe";
      return {};
    }
    Feeder = fork();
    if (Feeder == 0) {
      close(Pipe[0]);
      FeedPipe(Pipe[1], In);
    }
    close(Pipe[1]);
  }
  const pid_t Child = fork();
  if (Child == 0) {
    alarm(AlarmSeconds);
    const int Stdin = In.File.empty() ? Pipe[0] : open(In.File.c_str(), O_RDONLY);
    const int Stdout = OutFile.empty() ? open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                       : open(OutFile.c_str(), O_WRONLY);
    const int Stderr = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Stdin < 0 || Stdout < 0 || Stderr < 0 || dup2(Stdin, STDIN_FILENO) < 0 ||
        dup2(Stdout, STDOUT_FILENO) < 0 || dup2(Stderr, STDERR_FILENO) < 0) {
      _exit(127);
    }
    std::vector<char*> Argv = ArgumentVector(Arguments);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  if (Pipe[0] >= 0) {
    close(Pipe[0]);
  }
  CommandResult Result = Finish(Child, OutPath, ErrPath);
  if (Feeder > 0) {
    kill(Feeder, SIGKILL);
    waitpid(Feeder, nullptr, 0);
  }
  return Result;
}

// Runs devpath with standard output on a pseudo-terminal (raw mode, so the bytes arrive as
// written); Result.Out is what the terminal received, Result.Err standard error.
inline CommandResult RunOnTerminal(std::vector<std::string> Arguments) {
  const std::string ErrPath =
      ::testing::TempDir() + "plumbing-" + std::to_string(getpid()) + ".tty.err";
  Arguments.insert(Arguments.begin(), SMMPOSTCODE_DEVPATH);
  termios Raw = {};
  cfmakeraw(&Raw);
  int Terminal = -1;
  const pid_t Child = forkpty(&Terminal, nullptr, &Raw, nullptr);
  if (Child == 0) {
    alarm(AlarmSeconds);
    const int Stderr = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Stderr < 0 || dup2(Stderr, STDERR_FILENO) < 0) {
      _exit(127);
    }
    std::vector<char*> Argv = ArgumentVector(Arguments);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  std::string Screen;
  char Block[4096];
  for (;;) {
    const ssize_t Read = read(Terminal, Block, sizeof(Block));
    if (Read <= 0) {
      break;  // EIO once the child has closed the terminal
    }
    Screen.append(Block, static_cast<size_t>(Read));
  }
  close(Terminal);
  CommandResult Result = Finish(Child, "", ErrPath);
  Result.Out = Screen;
  return Result;
}

}  // namespace devpathplumbing

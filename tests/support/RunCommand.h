// Runs a built command as a subprocess, its standard output and error caught in files and
// its standard input fed from a file, for tests of tools' exit statuses and messages.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace commandtest {

// Runs a program with fork and execv, waits for it, and returns how it ended with everything it
// wrote. Input, output and errors pass through files rather than pipes, so the child cannot block
// on a full pipe while the parent waits. The file names depend only on the process id, so calls
// within one process must not overlap.
struct CommandResult {
  int ExitStatus = -1;  // -1 when the command did not exit normally
  int Signal = 0;
  std::string Out;
  std::string Err;
};

inline std::string ReadFile(const std::string& Path) {
  std::ifstream File(Path, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

inline CommandResult RunCommand(const std::string& Program,
                                const std::vector<std::string>& Arguments,
                                const std::string& Input = "") {
  const std::string Base = ::testing::TempDir() + "command-" + std::to_string(getpid());
  const std::string InPath = Base + ".in";
  const std::string OutPath = Base + ".out";
  const std::string ErrPath = Base + ".err";
  // The temporary stream closes at the end of this statement, so the input is on file before the
  // child opens it.
  std::ofstream(InPath, std::ios::binary) << Input;
  std::vector<std::string> Words = {Program};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> Argv;
  Argv.reserve(Words.size() + 1);
  for (std::string& Word : Words) {
    // Argv points into the strings of Words, so Words must not change from here on.
    Argv.push_back(Word.data());
  }
  Argv.push_back(nullptr);

  const pid_t Child = fork();
  if (Child == 0) {
    const int In = open(InPath.c_str(), O_RDONLY);
    const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (In < 0 || Out < 0 || Err < 0 || dup2(In, STDIN_FILENO) < 0 ||
        dup2(Out, STDOUT_FILENO) < 0 || dup2(Err, STDERR_FILENO) < 0) {
      // _exit leaves without flushing stdio buffers or running exit handlers copied from the test
      // process.
      _exit(127);
    }
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  CommandResult Result;
  int Status = 0;
  // On this path ExitStatus stays -1 and the three files are left in place.
  if (Child < 0 || waitpid(Child, &Status, 0) != Child) {
    ADD_FAILURE() << "cannot run " << Words[0];
    return Result;
  }
  if (WIFEXITED(Status)) {
    Result.ExitStatus = WEXITSTATUS(Status);
  } else if (WIFSIGNALED(Status)) {
    Result.Signal = WTERMSIG(Status);
  }
  Result.Out = ReadFile(OutPath);
  Result.Err = ReadFile(ErrPath);
  unlink(InPath.c_str());
  unlink(OutPath.c_str());
  unlink(ErrPath.c_str());
  return Result;
}

}  // namespace commandtest

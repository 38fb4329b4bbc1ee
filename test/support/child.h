// A program run by a test as a child process, driven through pipes on its standard input and
// output (the fixture servers' command channels).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::testsupport {

// Started on construction (argv[0] is the program's path; a failure to start fails the running
// test); killed by PID and waited for when destroyed unless Stop ran first. Standard error is
// inherited; no signal is blocked in the child.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, without its newline; "" at the end of output.
  std::string ReadLine();
  // Writes line and a newline to standard input, failing the running test when it cannot.
  void WriteLine(const std::string& line);
  // Sends SIGTERM, waits, and returns the exit status (-1 when it did not exit by itself).
  int Stop();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// The key=value words of a line such as a fixture's first one ("addr=127.0.0.1:5 key=..."); words
// without "=" are skipped.
std::map<std::string, std::string> LineFields(const std::string& line);

// Waits for the child pid to exit and reaps it, for at most limit; false when it still runs.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit);
// Ends the child pid: SIGTERM, up to grace for it to exit, then SIGKILL and up to grace again.
void EndChild(pid_t pid, std::chrono::milliseconds grace);

// Starts argv (argv[0] is the program's path) with standard output and error written to the
// file log, made afresh, env's variables set and no signal blocked; the child's PID, or -1 when
// it cannot be started (the log or the program cannot be opened).
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace qv::testsupport

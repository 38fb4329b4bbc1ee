#include "menubar-app/qt/x_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace qv::app::qt::testing {

pid_t spawnQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

XServer::XServer() {
  for (int n = 90; n < 200 && display_.empty(); ++n) {
    if (!pathExists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !pathExists("/tmp/.X" + std::to_string(n) + "-lock"))
      display_ = ":" + std::to_string(n);
  }
  if (display_.empty()) {
    error_ = "no free display number";
    return;
  }
  pid_ = spawnQuiet({"Xvfb", display_, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  if (pid_ <= 0) {
    error_ = "Xvfb did not start";
    return;
  }
  const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
  for (int i = 0; i < 250 && !pathExists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!pathExists(socket)) error_ = "Xvfb did not open " + socket;
}

XServer::~XServer() { stopProcess(pid_); }

}  // namespace qv::app::qt::testing

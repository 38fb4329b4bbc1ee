#include "menubar-app/core/pkexec_executor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qv::app {

int32_t PkexecExecutor::createAuthorization(uint32_t, Authorization& out) {
  out = next_++;
  return 0;
}

void PkexecExecutor::freeAuthorization(Authorization, uint32_t) {}

PrivilegedExecutor::Function PkexecExecutor::lookUpExecute(const std::string&, const std::string&) {
  if (launcher_.empty() || launcher_.front() != '/' || ::access(launcher_.c_str(), X_OK) != 0) {
    return 0;
  }
  Function f = next_++;
  qv::MutexLock lock(mu_);
  children_[f];
  return f;
}

void PkexecExecutor::closeExecute(Function function) {
  std::vector<pid_t> pids;
  {
    qv::MutexLock lock(mu_);
    auto it = children_.find(function);
    if (it == children_.end()) return;
    pids = std::move(it->second);
    children_.erase(it);
  }
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int32_t PkexecExecutor::execute(Function function, Authorization, const std::string& tool, uint32_t,
                                int& socket) {
  socket = -1;
  {
    qv::MutexLock lock(mu_);
    if (children_.find(function) == children_.end()) return EINVAL;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ends[1], 0);
  posix_spawn_file_actions_adddup2(&fa, ends[1], 1);
  // The tool gets its two streams on the socket, standard error as ours, and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(launcher_.c_str()), const_cast<char*>(tool.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, launcher_.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Only the tool keeps its end, so our reads see end of file once it is gone.
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    return rc;
  }
  {
    qv::MutexLock lock(mu_);
    children_[function].push_back(pid);
  }
  socket = ends[0];
  return 0;
}

}  // namespace qv::app

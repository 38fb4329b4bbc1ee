#include "platform/proc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"

extern char** environ;

namespace qv::proc {
namespace {

// How often a child that closed its output but has not exited is checked for, at most.
constexpr auto kMaxReapPoll = std::chrono::milliseconds(50);
constexpr size_t kReadChunk = 64 << 10;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  r = Fd(p[0]);
  w = Fd(p[1]);
  return Error();
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string WithOutput(std::string text, std::string_view output) {
  const std::string_view trimmed = TrimRight(output, kSpaceTabCRLF);
  if (!trimmed.empty()) {
    text += ": ";
    text += trimmed;
  }
  return text;
}

// Blocks SIGPIPE on this thread while it writes to the child's stdin, so a child that exits
// without reading gives EPIPE instead of killing us; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (got_epipe_ && !sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void NoteEpipe() { got_epipe_ = true; }

 private:
  sigset_t old_;
  bool got_epipe_ = false;
};

struct WaitResult {
  int exit_code = 0;
  int term_signal = 0;
};

WaitResult Decode(int status) {
  WaitResult r;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
  return r;
}

// Reaps pid with a blocking wait; only used once the child was killed or has exited.
int WaitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGINT:
      return "interrupt";
    case SIGPIPE:
      return "broken pipe";
    default:
      return StrCat("signal ", sig);
  }
}

}  // namespace

std::string Describe(const Command& cmd) {
  std::string s = cmd.path;
  for (const auto& a : cmd.args) {
    s += ' ';
    s += a;
  }
  return s;
}

Error ExitError(const Command& cmd, const Output& out) {
  std::string status = out.term_signal != 0 ? "signal: " + SignalName(out.term_signal)
                                            : StrCat("exit status ", out.exit_code);
  return Error::New(WithOutput(StrCat(Describe(cmd), ": ", status), out.output));
}

Error StatusError(const Output& out) {
  if (out.term_signal != 0) return Error::New(StrCat("signal: ", out.term_signal));
  if (out.exit_code != 0) return Error::New(StrCat("exit status ", out.exit_code));
  return Error();
}

std::string ToolPath(std::string_view root, std::string_view tool) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string out(root);
  if (!tool.empty() && tool.front() != '/') out += '/';
  out += tool;
  return out;
}

Result<Output> Run(const Context& parent, const Command& cmd) {
  if (cmd.path.empty() || cmd.path.front() != '/') {
    return Error::New(StrCat("proc: ", cmd.path, ": program path is not absolute"));
  }
  // The time-out is a child context, so it follows the caller's clock like any other deadline.
  CancelContext scoped =
      cmd.timeout > Duration::zero() ? WithTimeout(parent, cmd.timeout) : WithCancel(parent);
  const Context& ctx = scoped.ctx;
  if (ctx.Done()) return Wrap(ctx.Err(), Describe(cmd));

  Fd out_r, out_w, in_r, in_w, wake_r, wake_w;
  QV_RETURN_IF_ERROR(Wrap(MakePipe(out_r, out_w), "proc"));
  QV_RETURN_IF_ERROR(Wrap(MakePipe(wake_r, wake_w), "proc"));
  if (cmd.input) QV_RETURN_IF_ERROR(Wrap(MakePipe(in_r, in_w), "proc"));
  SetNonBlocking(out_r.get());
  SetNonBlocking(wake_r.get());
  SetNonBlocking(wake_w.get());
  if (in_w.valid()) SetNonBlocking(in_w.get());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_r.valid()) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  if (cmd.merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours beyond the three standard streams reaches the child, even a descriptor
  // some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all_default;
  sigemptyset(&empty);
  sigfillset(&all_default);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::FromErrno(rc, Describe(cmd));
  // Only the child keeps these ends, so EOF on out_r means every writer is gone.
  out_w.Reset();
  in_r.Reset();

  // Wakes the loop below when ctx ends; stopped before the pipe closes (declared after it).
  Context::Registration wake = ctx.AfterFunc([fd = wake_w.get()] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  });

  SigpipeGuard sigpipe;
  Output out;
  std::string_view pending = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  if (in_w.valid() && pending.empty()) in_w.Reset();
  bool killed = false;
  int status = 0;
  auto reap_poll = std::chrono::milliseconds(1);
  std::string buf(kReadChunk, '\0');
  auto append = [&](size_t got) {
    size_t room = cmd.max_output > out.output.size() ? cmd.max_output - out.output.size() : 0;
    size_t keep = std::min(room, got);
    out.output.append(buf.data(), keep);
    if (keep < got) out.truncated = true;
  };

  while (true) {
    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      // Keep what is already buffered, but do not wait for EOF: a process that left the
      // group could hold the pipe open for ever.
      while (out_r.valid()) {
        ssize_t got = ::read(out_r.get(), buf.data(), buf.size());
        if (got <= 0) break;
        append(static_cast<size_t>(got));
      }
      status = WaitBlocking(pid);
      break;
    }
    if (!out_r.valid()) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
    }

    pollfd fds[3];
    int n = 0;
    int out_idx = -1, in_idx = -1;
    fds[n++] = {wake_r.get(), POLLIN, 0};
    if (out_r.valid()) {
      out_idx = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (in_w.valid()) {
      in_idx = n;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    int timeout_ms = -1;
    if (!out_r.valid()) {
      // Output closed but the child still runs: check on it with a growing interval.
      timeout_ms = static_cast<int>(reap_poll.count());
      reap_poll = std::min(reap_poll * 2,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kMaxReapPoll));
    }
    int pr = ::poll(fds, n, timeout_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "poll");
      ::kill(-pid, SIGKILL);
      WaitBlocking(pid);
      return Wrap(err, Describe(cmd));
    }
    if (fds[0].revents != 0) {
      char drain[16];
      while (::read(wake_r.get(), drain, sizeof drain) > 0) {
      }
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0) {
      ssize_t got = ::read(out_r.get(), buf.data(), buf.size());
      if (got > 0) {
        append(static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.Reset();
      }
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t put = ::write(in_w.get(), pending.data(), pending.size());
      if (put > 0) {
        pending.remove_prefix(static_cast<size_t>(put));
        if (pending.empty()) in_w.Reset();
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE): what it did not take is dropped, as a pipe would.
        if (errno == EPIPE) sigpipe.NoteEpipe();
        out.input_unread = true;
        in_w.Reset();
      }
    }
  }

  if (!pending.empty() && cmd.input) out.input_unread = true;
  WaitResult wr = Decode(status);
  out.exit_code = wr.exit_code;
  out.term_signal = wr.term_signal;
  if (killed) {
    Error why = ctx.Err();
    std::string text = Describe(cmd);
    if (!parent.Done() && why.IsDeadline()) {
      text += StrCat(": killed after time-out of ",
                     std::chrono::duration<double>(cmd.timeout).count(), "s");
    } else {
      text += ": " + why.message();
    }
    return Error::New(WithOutput(std::move(text), out.output), why.kind());
  }
  if (cmd.check_exit && (out.exit_code != 0 || out.term_signal != 0)) return ExitError(cmd, out);
  return out;
}

}  // namespace qv::proc

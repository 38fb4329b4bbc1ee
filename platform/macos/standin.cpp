/*
 * Runs as whichever tool argv[0] names in a tool folder. It reads the folder's mode and refuses
 * any form the tool's check rejects. It then answers from the first matching script rule, from the
 * tool's own state-based answer, or, in translate mode, by carrying the call out. Each call is
 * written as one JSON line to log.jsonl while an exclusive flock on that file is held. The same
 * lock makes the times counts hold across parallel calls and serialises translations of tools not
 * marked concurrent. Failures of the program itself print a "qv-macos:" line on stderr and exit
 * with the header's statuses.
 */
#include "platform/macos/standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/macos/ip.h"
#include "platform/macos/tools.h"

namespace qv::macos {
namespace {

namespace json = boost::json;

// Bounds on what the stand-in reads, so a runaway test cannot make it eat the machine.
constexpr size_t kMaxSettingsFile = 16 << 20;
constexpr size_t kMaxStdin = 16 << 20;

// Holds the exit status and the text that Fail prints.
struct Failure {
  int exit;
  std::string reason;
};

// Retries on EINTR. It stops silently on an error or a zero-byte write, so the rest of the output
// is dropped.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The whole file; nullopt with errno set when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path, bool* missing) {
  // missing distinguishes an absent file from other failures. errno is saved across close so
  // callers' strerror shows the read's error. A file over kMaxSettingsFile (16 MiB) fails with
  // EFBIG.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxSettingsFile) {
      ::close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// Reads until EOF or an error, keeping what was read. It stops once the text passes kMaxStdin, so
// up to one 64 KiB chunk beyond 16 MiB may be kept.
std::string ReadStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxStdin) break;
  }
  return out;
}

// argv is compared with the whole call, macOS path first, and prefix turns that into a leading
// match. With no times, a rule answers without limit.
struct Rule {
  std::vector<std::string> argv;
  bool prefix = false;
  std::optional<int64_t> times;
  std::string out, err;
  int exit = 0;
};

// Gives nullopt if the value is not an array or any element is not a string.
std::optional<std::vector<std::string>> Strings(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

// The rules of script.json; a missing script has none. Unknown keys are errors, so a typo in a
// test's rule does not silently match nothing.
std::optional<Failure> LoadScript(const std::string& path, std::vector<Rule>& rules) {
  // A missing file means no rules and no failure. So does an object without "rules".
  bool missing = false;
  auto text = ReadFile(path, &missing);
  if (!text) {
    if (missing) return std::nullopt;
    return Failure{kExitBadSetup, StrCat("read ", path, ": ", std::strerror(errno))};
  }
  boost::system::error_code ec;
  json::value doc = json::parse(*text, ec);
  auto bad = [&](std::string why) { return Failure{kExitBadSetup, StrCat(path, ": ", why)}; };
  if (ec) return bad(ec.message());
  if (!doc.is_object()) return bad("not an object");
  for (const auto& [k, v] : doc.as_object()) {
    if (k != "rules") return bad(StrCat("unknown key \"", std::string_view(k), "\""));
  }
  const json::value* list = doc.as_object().if_contains("rules");
  if (!list) return std::nullopt;
  if (!list->is_array()) return bad("rules is not a list");
  size_t index = 0;
  for (const auto& rv : list->as_array()) {
    // Indexes count from 0 in file order. These are the numbers the log records as "rule".
    std::string where = StrCat("rule ", index++, ": ");
    if (!rv.is_object()) return bad(where + "not an object");
    Rule r;
    bool have_argv = false;
    for (const auto& [k, v] : rv.as_object()) {
      if (k == "argv" || k == "argv_prefix") {
        auto s = Strings(v);
        // Each rule takes one argv or argv_prefix list. A second one fails the script, just as a
        // list holding non-strings does.
        if (!s || have_argv) return bad(where + "needs one argv or argv_prefix list of texts");
        r.argv = std::move(*s);
        r.prefix = k == "argv_prefix";
        have_argv = true;
      } else if (k == "times") {
        // times must be a positive integer, so 0 is rejected.
        if (!v.is_int64() || v.as_int64() < 1) return bad(where + "times must be at least 1");
        r.times = v.as_int64();
      } else if (k == "stdout" || k == "stderr") {
        if (!v.is_string()) return bad(where + std::string(k) + " must be a text");
        (k == "stdout" ? r.out : r.err) = std::string(v.as_string());
      } else if (k == "exit") {
        // exit must fit a process status, 0 to 255.
        if (!v.is_int64() || v.as_int64() < 0 || v.as_int64() > 255) {
          return bad(where + "exit must be 0 to 255");
        }
        r.exit = static_cast<int>(v.as_int64());
      } else {
        return bad(where + StrCat("unknown key \"", std::string_view(k), "\""));
      }
    }
    if (!have_argv) return bad(where + "needs argv or argv_prefix");
    rules.push_back(std::move(r));
  }
  return std::nullopt;
}

// With prefix, ["/sbin/route", "-n"] matches ["/sbin/route", "-n", "get", "default"] but not
// ["/sbin/route"]. Without prefix, the lists must be equal.
bool Matches(const Rule& r, const std::vector<std::string>& call) {
  if (r.prefix) {
    return r.argv.size() <= call.size() && std::equal(r.argv.begin(), r.argv.end(), call.begin());
  }
  return r.argv == call;
}

// How often each rule has answered so far, from the log (read under its lock).
std::vector<int64_t> RuleUses(int fd, size_t rules) {
  // Reads the whole log with pread from offset 0, which leaves O_APPEND writes unaffected. It then
  // counts each line's integer "rule". Lines that don't parse, null rules, and indexes past the
  // current rule count are ignored. The counts rely on the script keeping its rule order between
  // calls.
  std::vector<int64_t> uses(rules, 0);
  std::string text;
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    boost::system::error_code ec;
    json::value line = json::parse(std::string_view(text).substr(pos, nl - pos), ec);
    pos = nl + 1;
    if (ec || !line.is_object()) continue;
    const json::value* rule = line.as_object().if_contains("rule");
    if (rule && rule->is_int64() && rule->as_int64() >= 0 &&
        static_cast<size_t>(rule->as_int64()) < rules) {
      ++uses[static_cast<size_t>(rule->as_int64())];
    }
  }
  return uses;
}

// Opens and locks a file for appending; the lock goes with the descriptor.
int OpenLocked(const std::string& path, std::string* why) {
  // Creates the log if it is absent and blocks until the exclusive lock is held, retrying after
  // EINTR. Closing the descriptor releases the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = StrCat("open ", path, ": ", std::strerror(errno));
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *why = StrCat("lock ", path, ": ", std::strerror(errno));
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// A single write; a short write counts as failure and leaves write's errno.
bool Append(int fd, const std::string& line) {
  std::string s = line + "\n";
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// True only when this process's network namespace is provably a test's: one that `ip netns add`
// made (listed under /var/run/netns) and not the one of process 1. Process 1's may be hidden
// from us (inside a container), so the listing is what proves it.
bool InOwnNetworkNamespace() {
  // Namespaces are compared by the device and inode of their ns/net files. If /proc/1's file
  // cannot be stat'ed, that comparison is skipped and the netns listing alone decides.
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  struct stat init {};
  if (::stat("/proc/1/ns/net", &init) == 0 && init.st_dev == self.st_dev &&
      init.st_ino == self.st_ino) {
    return false;
  }
  DIR* dir = ::opendir("/var/run/netns");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    struct stat ns {};
    std::string path = StrCat("/var/run/netns/", e->d_name);
    if (::stat(path.c_str(), &ns) == 0 && ns.st_dev == self.st_dev && ns.st_ino == self.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Appends one line to standin/refused.
bool RecordRefusal(const std::string& dir, std::string_view tool, const json::array& args,
                   const std::string& reason) {
  // Opens, appends and closes on each call. Both callers hold the log's lock while calling it.
  json::object ref;
  ref["tool"] = tool;
  ref["args"] = args;
  ref["reason"] = reason;
  int fd = ::open((dir + "/refused").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = Append(fd, json::serialize(ref));
  ::close(fd);
  return ok;
}

// Writes the reason to stderr and returns the exit status for the caller to return.
int Fail(const Failure& f) {
  WriteAll(2, StrCat("qv-macos: ", f.reason, "\n"));
  return f.exit;
}

}  // namespace

int StandInMain(int argc, char** argv) {
  // A missing argv[0] becomes an empty name, which FindTool then has to reject.
  std::string_view argv0 = argc > 0 && argv[0] ? argv[0] : "";
  std::string folder;
  const Tool* tool = FindTool(argv0, &folder);
  if (!tool) {
    return Fail(
        {kExitUnknownTool, StrCat("\"", argv0, "\" names no macOS tool below a tool folder")});
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string dir = folder + "/standin";

  bool missing = false;
  auto mode = ReadFile(dir + "/mode", &missing);
  if (!mode) return Fail({kExitBadSetup, StrCat("read ", dir, "/mode: ", std::strerror(errno))});
  // Trailing spaces and newlines are trimmed, so "translate\n" reads as translate.
  mode->resize(TrimRight(*mode, kSpaceLF).size());
  const bool translate = *mode == "translate";
  if (!translate && *mode != "record") {
    return Fail({kExitBadSetup, StrCat("unknown mode \"", *mode, "\"")});
  }
  // A test that forgot its namespace must not touch the host's addresses and routes.
  if (translate && !InOwnNetworkNamespace()) {
    return Fail({kExitHostNamespace,
                 "refusing to translate in the host's network namespace (or cannot tell)"});
  }

  std::optional<std::string> input;
  // Stdin is read only for tools that take it; otherwise the log's "stdin" is null.
  if (tool->reads_stdin) input = ReadStdin();

  json::object entry;
  entry["tool"] = tool->path;
  json::array jargs;
  for (const auto& a : args) jargs.emplace_back(a);
  entry["args"] = jargs;
  entry["stdin"] = input ? json::value(*input) : json::value(nullptr);

  std::string why;
  const std::string log_path = dir + "/log.jsonl";
  // The lock is held from here until the call's log line is written, except during a concurrent
  // tool's translation.
  int log = OpenLocked(log_path, &why);
  if (log < 0) return Fail({kExitBadSetup, why});

  // The check runs before the script is loaded, so a refused form never reaches a rule. It is
  // logged with a null rule and also recorded in refused.
  if (std::string reason = tool->check(args); !reason.empty()) {
    entry["rule"] = nullptr;
    entry["exit"] = kExitRefused;
    entry["refused"] = reason;
    // If writing refused fails, the log line is not written either.
    bool ok = RecordRefusal(dir, tool->path, jargs, reason) && Append(log, json::serialize(entry));
    ::close(log);
    if (!ok) return Fail({kExitBadSetup, StrCat("write ", dir, ": ", std::strerror(errno))});
    return Fail({kExitRefused, StrCat(tool->path, ": refused: ", reason)});
  }

  std::vector<Rule> rules;
  if (auto f = LoadScript(dir + "/script.json", rules)) {
    ::close(log);
    return Fail(*f);
  }
  std::vector<std::string> call = {std::string(tool->path)};
  call.insert(call.end(), args.begin(), args.end());
  // Only rules with times need the log's count of earlier answers; reading it is skipped
  // otherwise, since the log grows with every call.
  bool counted =
      std::any_of(rules.begin(), rules.end(), [](const Rule& r) { return r.times.has_value(); });
  std::vector<int64_t> uses =
      counted ? RuleUses(log, rules.size()) : std::vector<int64_t>(rules.size(), 0);
  const Rule* chosen = nullptr;
  for (size_t i = 0; i < rules.size(); ++i) {
    // A used-up rule is skipped and later rules are tried. For example, with rule 0 (times 1) and
    // rule 1 on the same argv, the first call gets rule 0's answer and every later call gets rule
    // 1's.
    if (rules[i].times && uses[i] >= *rules[i].times) continue;
    if (!Matches(rules[i], call)) continue;
    chosen = &rules[i];
    entry["rule"] = static_cast<int64_t>(i);
    break;
  }
  std::optional<Answer> answer;
  // This answer is used only when the translate branch below is not taken.
  if (!chosen && tool->answer) answer = tool->answer(dir + "/state", args);
  if (!chosen) entry["rule"] = nullptr;
  if (!chosen && translate && tool->translate) {
    // Carried out under the log's lock, so calls of tools that keep state reach ip one at a
    // time; a concurrent tool's call takes the lock again only to log itself once done.
    const std::string state_dir = dir + "/state";
    ::mkdir(state_dir.c_str(), 0755);
    // Releasing the lock lets concurrent tools' calls translate in parallel. The log is reopened
    // and locked again only to write the line.
    if (tool->concurrent) ::close(log);
    Translation t = tool->translate(ToolCall{args, input, state_dir});
    if (tool->concurrent && (log = OpenLocked(log_path, &why)) < 0) {
      return Fail({kExitBadSetup, why});
    }
    json::array ip;
    for (const auto& run : t.ip) {
      json::object o;
      json::array a;
      for (const auto& x : run.args) a.emplace_back(x);
      o["path"] = run.path;
      o["args"] = a;
      o["exit"] = run.exit;
      o["output"] = run.output;
      ip.push_back(o);
    }
    entry["ip"] = ip;
    // An unexpected failure overrides the translation's exit, and its out and err are not written.
    int exit = t.unexpected.empty() ? t.exit : kExitBadSetup;
    entry["exit"] = exit;
    if (!t.refused.empty()) {
      entry["refused"] = t.refused;
      if (!RecordRefusal(dir, tool->path, jargs, t.refused)) {
        ::close(log);
        return Fail({kExitBadSetup, StrCat("write ", dir, "/refused: ", std::strerror(errno))});
      }
    }
    bool written = Append(log, json::serialize(entry));
    // errno is saved before close, which may change it.
    int write_errno = errno;
    ::close(log);
    if (!written) {
      return Fail({kExitBadSetup, StrCat("write ", log_path, ": ", std::strerror(write_errno))});
    }
    if (!t.unexpected.empty()) return Fail({kExitBadSetup, t.unexpected});
    WriteAll(1, t.out);
    WriteAll(2, t.err);
    return t.exit;
  }
  // The logged exit is the rule's, else the answer's, else kExitNoRule.
  entry["exit"] = chosen ? chosen->exit : answer ? answer->exit : kExitNoRule;
  bool written = Append(log, json::serialize(entry));
  int write_errno = errno;
  ::close(log);
  if (!written) {
    return Fail({kExitBadSetup, StrCat("write ", log_path, ": ", std::strerror(write_errno))});
  }
  if (answer) {
    WriteAll(1, answer->out);
    WriteAll(2, answer->err);
    return answer->exit;
  }
  // With no rule and no answer, the call is named on stderr and the exit is kExitNoRule.
  if (!chosen) {
    std::string text = std::string(tool->path);
    for (const auto& a : args) text += " " + a;
    return Fail({kExitNoRule, StrCat("no rule answers ", text)});
  }
  WriteAll(1, chosen->out);
  WriteAll(2, chosen->err);
  return chosen->exit;
}

}  // namespace qv::macos

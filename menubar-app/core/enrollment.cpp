#include "menubar-app/core/enrollment.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "menubar-app/core/root_tool.h"
#include "platform/base/utf8.h"

namespace qv::app {

namespace EnrollmentCode {
namespace {

constexpr std::string_view kPrefix = "quorvalen-";
constexpr size_t kGroups = 3;
constexpr size_t kGroupLength = 4;

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string normalized(std::string_view code) {
  std::string_view s = TrimUnicodeSpace(code);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == 0x0130) {
      // The one unconditional lower-case mapping to more than one code point: I with dot above
      // is i and a combining dot, so it never passes for a plain i.
      out += "i\xcc\x87";
    } else {
      AppendRune(out, SimpleLower(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool valid(std::string_view code) {
  const std::string c = normalized(code);
  if (c.size() != kPrefix.size() + kGroups * (kGroupLength + 1) - 1) return false;
  if (std::string_view(c).substr(0, kPrefix.size()) != kPrefix) return false;
  for (size_t i = kPrefix.size(); i < c.size(); ++i) {
    const bool hyphenPlace = (i - kPrefix.size()) % (kGroupLength + 1) == kGroupLength;
    if (hyphenPlace ? c[i] != '-' : !lowerAlnum(c[i])) return false;
  }
  return true;
}

}  // namespace EnrollmentCode

std::string EnrollmentFailure::description() const {
  switch (kind_) {
    case Kind::authorization:
      return "Administrator authorization failed (" + std::to_string(status_) + ").";
    case Kind::execution:
      return "The enrollment helper could not start (" + std::to_string(status_) + ").";
    case Kind::failed:
      return message_.empty() ? "Enrollment did not complete." : message_;
    case Kind::unavailable:
      return "The privileged enrollment service is unavailable on this Mac.";
  }
  return message_;
}

namespace PrivilegedEnrollment {
namespace {

EnrollmentResult failure(EnrollmentFailure f) { return EnrollmentResult{std::move(f), {}}; }

// Invalid sequences become U+FFFD, one per bad byte.
std::string decodeUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  while (!bytes.empty()) {
    DecodedRune d = DecodeRune(bytes);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(bytes.substr(0, d.size));
    }
    bytes.remove_prefix(d.size);
  }
  return out;
}

// The last kFailureLines non-empty lines, joined by "\n".
std::string lastLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  size_t from = lines.size() > kFailureLines ? lines.size() - kFailureLines : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// One write; a socket gets no SIGPIPE when the tool has already gone.
ssize_t writeOnce(int fd, const std::string& bytes) {
  while (true) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string readToEnd(int fd) {
  std::string out;
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

EnrollmentResult execute(PrivilegedExecutor& executor, const std::string& toolPath,
                         const std::string& code) {
  if (!checkRootOwnedTool(toolPath).ok()) return failure(EnrollmentFailure::unavailable());

  PrivilegedExecutor::Authorization auth = 0;
  const int32_t created = executor.createAuthorization(kAuthorizationFlags, auth);
  if (created != 0) {
    if (auth != 0) executor.freeAuthorization(auth, 0);
    return failure(EnrollmentFailure::authorization(created));
  }
  if (auth == 0) return failure(EnrollmentFailure::authorization(0));

  const PrivilegedExecutor::Function function =
      executor.lookUpExecute(kSecurityFramework, kExecuteSymbol);
  if (function == 0) {
    executor.freeAuthorization(auth, 0);
    return failure(EnrollmentFailure::unavailable());
  }
  // From here every way out closes the function's library and frees the authorisation.
  struct CleanUp {
    PrivilegedExecutor& executor;
    PrivilegedExecutor::Function function;
    PrivilegedExecutor::Authorization auth;
    ~CleanUp() {
      executor.closeExecute(function);
      executor.freeAuthorization(auth, 0);
    }
  } cleanUp{executor, function, auth};

  int sock = -1;
  const int32_t status = executor.execute(function, auth, toolPath, 0, sock);
  if (status != 0 || sock < 0) {
    if (sock >= 0) ::close(sock);
    return failure(EnrollmentFailure::execution(status));
  }

  const std::string line = code + "\n";
  const ssize_t written = writeOnce(sock, line);
  if (written < 0 || static_cast<size_t>(written) < line.size()) {
    ::close(sock);
    return failure(EnrollmentFailure::failed(kNotDelivered));
  }
  // The tool reads end of input after the code.
  ::shutdown(sock, SHUT_WR);
  const std::string bytes = readToEnd(sock);
  ::close(sock);

  std::string text = decodeUtf8(bytes);
  if (text.find(kSuccessMarker) != std::string::npos) return EnrollmentResult{{}, std::move(text)};
  return failure(EnrollmentFailure::failed(lastLines(text)));
}

void run(MainExecutor& main, System system, std::string_view code, Completion done) {
  std::string normal = EnrollmentCode::normalized(code);
  if (!EnrollmentCode::valid(normal)) {
    main.post(
        [done = std::move(done)] { done(failure(EnrollmentFailure::failed(kInvalidFormat))); });
    return;
  }
  auto work = [&main, system = std::move(system), normal = std::move(normal), done]() mutable {
    EnrollmentResult r = system.executor ? execute(*system.executor, system.toolPath, normal)
                                         : failure(EnrollmentFailure::unavailable());
    main.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    main.post([done = std::move(done), status = e.code().value()] {
      done(failure(EnrollmentFailure::execution(status)));
    });
  }
}

}  // namespace PrivilegedEnrollment

}  // namespace qv::app

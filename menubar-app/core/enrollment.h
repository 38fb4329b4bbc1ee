// Joining a mesh with a one-use code: the code's form, and the exchange with the enrollment tool
// that runs as administrator, reads the code on its standard input and says on its output
// whether it enrolled this machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar-app/core/executor.h"
#include "menubar-app/core/privileged_executor.h"

namespace qv::app {

namespace EnrollmentCode {

// Without leading and trailing white space and line ends (Unicode's), in lower case.
std::string normalized(std::string_view code);
// normalized(code) is "quorvalen-" and three groups of four of [a-z0-9], joined by hyphens.
bool valid(std::string_view code);

}  // namespace EnrollmentCode

class EnrollmentFailure {
 public:
  enum class Kind { authorization, execution, failed, unavailable };

  static EnrollmentFailure authorization(int32_t status) { return {Kind::authorization, status}; }
  static EnrollmentFailure execution(int32_t status) { return {Kind::execution, status}; }
  static EnrollmentFailure failed(std::string message) {
    return {Kind::failed, 0, std::move(message)};
  }
  static EnrollmentFailure unavailable() { return {Kind::unavailable, 0}; }

  Kind kind() const { return kind_; }
  int32_t status() const { return status_; }
  const std::string& message() const { return message_; }
  // What the panel shows after its prefix; English only.
  std::string description() const;

  bool operator==(const EnrollmentFailure&) const = default;

 private:
  EnrollmentFailure(Kind kind, int32_t status, std::string message = {})
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  int32_t status_;
  std::string message_;
};

struct EnrollmentResult {
  std::optional<EnrollmentFailure> failure;  // none: enrolled
  std::string output;                        // the tool's whole output when enrolled
  bool ok() const { return !failure; }
};

namespace PrivilegedEnrollment {

inline constexpr const char* kToolPath = "/usr/local/quorvalen/bin/quorvalen-enroll";
inline constexpr const char* kSecurityFramework =
    "/System/Library/Frameworks/Security.framework/Security";
inline constexpr const char* kExecuteSymbol = "AuthorizationExecuteWithPrivileges";
inline constexpr const char* kSuccessMarker = "Quorvalen enrollment completed.";
// Interaction allowed, extend rights, pre-authorise.
inline constexpr uint32_t kAuthorizationFlags = 19;
inline constexpr size_t kReadChunk = 4096;
// How many of the tool's last non-empty lines a failure keeps.
inline constexpr size_t kFailureLines = 4;

inline constexpr const char* kInvalidFormat =
    "Invalid code format. Expected quorvalen-xxxx-xxxx-xxxx.";
inline constexpr const char* kNotDelivered =
    "The enrollment code could not be delivered to the system helper.";

struct System {
  // Shared with the run's thread, which may outlive the caller's interest in it.
  std::shared_ptr<PrivilegedExecutor> executor;
  std::string toolPath = kToolPath;
};

using Completion = std::function<void(EnrollmentResult)>;

// Normalises code; a code of the wrong form fails at once and nothing runs. Otherwise the
// exchange runs on a detached thread and done gets its result on main. done is called exactly
// once, never from inside run; main must outlive the run, and done must guard what it touches
// (the run may end after its caller has gone).
void run(MainExecutor& main, System system, std::string_view code, Completion done);

// The blocking exchange with the tool for an already normalised, valid code: the tool must be
// owned by root and writable by nobody else, or nothing is asked and the service is unavailable.
EnrollmentResult execute(PrivilegedExecutor& executor, const std::string& toolPath,
                         const std::string& code);

}  // namespace PrivilegedEnrollment

}  // namespace qv::app

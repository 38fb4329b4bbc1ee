/*
 * Implements Error as a shared pointer to an immutable Rep, where a null pointer means success.
 * Wrap links a new Rep to an inner Error, and message, Is and IsErrno walk that chain from the
 * outer layer inward. Sentinels are heap objects made once, so all their copies share one Rep and
 * can be matched by pointer identity.
 */
#include "platform/base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/result.h"

namespace qv {

// One layer of an error; cause is the next inner layer, or an ok Error at the end of the chain.
struct Error::Rep {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  int errnum = 0;
  Error cause;
};

Error Error::New(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::FromErrno(int errnum, std::string_view op) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  auto rep = std::make_shared<Rep>();
  rep->message = op.empty() ? std::string(text) : std::string(op) + ": " + text;
  rep->kind = ErrorKind::kErrno;
  rep->errnum = errnum;
  return Error(std::move(rep));
}

// The sentinels are never destroyed: a thread may still end with one while the process exits and
// its statics are torn down (a connection closing as main returns).
Error Error::Canceled() {
  // Copies share this Rep, so Is(Error::Canceled()) matches through any wrappers, while a fresh
  // New("context canceled") does not.
  static const Error* const e = new Error(New("context canceled", ErrorKind::kCanceled));
  return *e;
}
Error Error::DeadlineExceeded() {
  static const Error* const e =
      new Error(New("context deadline exceeded", ErrorKind::kDeadlineExceeded));
  return *e;
}
Error Error::Timeout() {
  // Shares its kind with DeadlineExceeded, so IsDeadline matches both, yet Is() against one
  // sentinel does not match the other.
  static const Error* const e = new Error(New("i/o timeout", ErrorKind::kDeadlineExceeded));
  return *e;
}
Error Error::Closed() {
  static const Error* const e =
      new Error(New("use of closed network connection", ErrorKind::kClosed));
  return *e;
}
Error Error::Eof() {
  static const Error* const e = new Error(New("EOF", ErrorKind::kEof));
  return *e;
}

// The separator is added only when both the text so far and the next layer's text are non-empty,
// so an empty prefix adds no stray ": ".
std::string Error::message() const {
  if (!rep_) return "";
  std::string out = rep_->message;
  for (const Rep* r = rep_->cause.rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (!out.empty() && !r->message.empty()) out += ": ";
    out += r->message;
  }
  return out;
}

const std::string& Error::own_message() const {
  // Never destroyed: a thread may still return it while the process exits.
  static const std::string* const empty = new std::string();
  return rep_ ? rep_->message : *empty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kGeneric; }

int Error::errno_value() const { return rep_ ? rep_->errnum : 0; }

bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

bool Error::IsErrno(int errnum) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->kind == ErrorKind::kErrno && r->errnum == errnum) return true;
  }
  return false;
}

// A wrapper keeps kind kGeneric and errnum 0, so kind() reports kGeneric while Is(kind) and
// IsErrno still find the inner values through the chain.
Error Wrap(Error cause, std::string prefix) {
  if (cause.ok()) return cause;
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(prefix);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

namespace result_detail {

// Prints the whole chained message and flushes stderr before aborting, so the text is not lost.
void DieReadingValueOf(const Error& error) {
  std::fprintf(stderr, "fatal: value of a failed result: %s\n", error.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace result_detail

}  // namespace qv

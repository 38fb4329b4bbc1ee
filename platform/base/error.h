// Errors as values: a message, an optional cause chain and a kind that callers can test for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// What a caller may want to recognise about an error anywhere in its cause chain.
enum class ErrorKind {
  kGeneric,
  kCanceled,          // the Context was cancelled
  kDeadlineExceeded,  // a Context deadline or an I/O deadline passed
  kClosed,            // the object was closed (possibly from another thread)
  kNotFound,          // a file, key or entry does not exist
  kEof,               // the peer ended the stream
  kErrno,             // a system call failed; errno_value() holds the value
};

// An error value. A default-constructed Error means success. Copies share the same
// immutable representation, so sentinel errors can be compared by identity with Is().
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and kind.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // An error for a failed system call: "<op>: <strerror(errnum)>", or just the strerror text
  // when op is empty.
  static Error FromErrno(int errnum, std::string_view op = {});

  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"
  static Error Timeout();           // "i/o timeout" (kind kDeadlineExceeded)
  static Error Closed();            // "use of closed network connection"
  static Error Eof();               // "EOF"

  bool ok() const { return rep_ == nullptr; }

  // The full text: this layer's message, then ": " and the cause's text, down the chain.
  std::string message() const;
  // Only this layer's own text, without the cause.
  const std::string& own_message() const;
  // The wrapped cause (an ok Error when there is none).
  Error cause() const;

  // The kind of this layer (kGeneric for a plain wrapper).
  ErrorKind kind() const;
  int errno_value() const;

  // True when this error or any cause has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any cause is the same error value as target (sentinel errors).
  bool Is(const Error& target) const;
  // True when this error or any cause is a failed system call with errnum.
  bool IsErrno(int errnum) const;

  // Convenience tests of the whole chain.
  bool IsCanceled() const { return Is(ErrorKind::kCanceled); }
  bool IsDeadline() const { return Is(ErrorKind::kDeadlineExceeded); }
  bool IsClosed() const { return Is(ErrorKind::kClosed); }
  bool IsNotFound() const { return Is(ErrorKind::kNotFound); }
  bool IsEof() const { return Is(ErrorKind::kEof); }

 private:
  struct Rep;
  friend Error Wrap(Error cause, std::string prefix);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Wraps cause behind prefix; the text reads "prefix: <cause>". Wrapping an ok Error gives an ok
// Error, so results can be wrapped unconditionally.
Error Wrap(Error cause, std::string prefix);

}  // namespace qv

// Returns the error from the enclosing function when expr yields a failed Error.
#define QV_RETURN_IF_ERROR(expr)                                     \
  do {                                                               \
    if (::qv::Error qv_err_ = (expr); !qv_err_.ok()) return qv_err_; \
  } while (0)

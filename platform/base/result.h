// Result<T>: a value or an Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace qv {

namespace result_detail {
// Reached by reading the value of a Result that holds an error: the caller's bug, in every build.
// Prints the error, so the report says what failed, and aborts.
[[noreturn]] void DieReadingValueOf(const Error& error);
}  // namespace result_detail

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(!error_.ok() && "Result constructed from an ok Error");
    if (error_.ok()) error_ = Error::New("result: missing value");
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }

  T& value() & {
    if (!ok()) [[unlikely]]
      result_detail::DieReadingValueOf(error_);
    return *value_;
  }
  const T& value() const& {
    if (!ok()) [[unlikely]]
      result_detail::DieReadingValueOf(error_);
    return *value_;
  }
  T&& value() && {
    if (!ok()) [[unlikely]]
      result_detail::DieReadingValueOf(error_);
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace qv

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// QV_ASSIGN_OR_RETURN(auto x, F()); declares x from F()'s value or returns its error.
#define QV_ASSIGN_OR_RETURN(decl, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), decl, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()

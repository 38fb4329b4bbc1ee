// Context: cancellation and deadlines handed down every blocking call, with callbacks that run
// when it ends (used to wake blocked I/O).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace qv {

class Context {
 public:
  struct Impl;

  // A context that never ends, on the real clock.
  Context();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Error::Canceled() or Error::DeadlineExceeded() once done; ok before.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Time> Deadline() const;
  // The time left until Deadline(), if any (may be negative).
  std::optional<Duration> Remaining() const;
  // The clock this context and its children measure deadlines with.
  Clock& clock() const;

  // Blocks until the context is done.
  void Wait() const;

  // Registration of an AfterFunc callback; stops it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Prevents the callback if it has not started; returns true when prevented. Waits for a
    // callback running on another thread to finish.
    bool Stop();

   private:
    friend class Context;
    Registration(std::weak_ptr<Impl> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<Impl> owner_;
    uint64_t id_ = 0;
  };

  // Calls fn once when the context ends, on the thread that ends it; at once, on this thread,
  // when it has already ended.
  [[nodiscard]] Registration AfterFunc(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

using CancelFunc = std::function<void()>;

// A context and the function that cancels it (and all of its children).
struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

// A context that never ends: on the real clock, or on the given clock.
Context Background();
Context Background(Clock& clock);

CancelContext WithCancel(const Context& parent);
// The child ends at deadline (measured with the parent's clock) or when the parent ends.
CancelContext WithDeadline(const Context& parent, Time deadline);
CancelContext WithTimeout(const Context& parent, Duration timeout);

}  // namespace qv

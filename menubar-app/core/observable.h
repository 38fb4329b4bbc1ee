// Observable objects: a change signal that fires before each assignment of a published value,
// so an observer (the panel host) can schedule one redraw for a burst of changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace qv::app {

class Observable {
 public:
  using Observer = std::function<void()>;
  using Token = uint64_t;

  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // The observer runs before every published assignment (and on announceChange).
  Token observe(Observer o) {
    observers_.emplace(next_, std::move(o));
    return next_++;
  }
  void unobserve(Token t) { observers_.erase(t); }

  // Announces a change that no published value carries (a new language choice).
  void announceChange() {
    // Copied: an observer may add or remove observers.
    auto now = observers_;
    for (auto& [token, o] : now) o();
  }

 private:
  std::map<Token, Observer> observers_;
  Token next_ = 1;
};

// A value whose every assignment is announced by its owner before it takes effect.
template <typename T>
class Published {
 public:
  Published(Observable& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T v) {
    owner_.announceChange();
    value_ = std::move(v);
  }

 private:
  Observable& owner_;
  T value_;
};

}  // namespace qv::app

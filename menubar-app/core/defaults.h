// The user's defaults store: typed values under text keys. A stored value may have another type
// than the reader expects (a text where a date belongs), so reads return what is stored and the
// reader decides what a mismatch means.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "menubar-app/core/executor.h"

namespace qv::app {

using DefaultsValue = std::variant<bool, std::string, WallTime, int64_t, double>;

class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<DefaultsValue> value(const std::string& key) const = 0;
  virtual void set(const std::string& key, DefaultsValue v) = 0;
  virtual void remove(const std::string& key) = 0;

  // The stored value when it has type T, else none.
  template <typename T>
  std::optional<T> get(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* p = std::get_if<T>(&*v)) return *p;
    return std::nullopt;
  }
};

// Kept in memory only: tests, and a session without a settings store.
class MemoryDefaults final : public Defaults {
 public:
  std::optional<DefaultsValue> value(const std::string& key) const override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, DefaultsValue v) override { values_[key] = std::move(v); }
  void remove(const std::string& key) override { values_.erase(key); }

 private:
  std::map<std::string, DefaultsValue> values_;
};

}  // namespace qv::app

// The daemon's structured logger: one key=value text line per event,
//   time=2026-12-15T06:30:00.123+01:00 level=INFO msg="relay connected" addr=127.0.0.1:53
// Keys and text values are quoted only when they need it (see qv::NeedsQuoting); an error goes
// under the key "err".
//
// Ownership: the entry program creates one Logger and hands it to every component as
// std::shared_ptr<Logger>; a component keeps the pointer (or a With() child of it) for as long
// as it runs. Tests pass Logger::Discard() or a Logger over a CaptureSink. All methods are
// thread-safe; each line reaches the sink in one Write call made under a lock that the logger
// shares with its children.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/base/time_text.h"

namespace qv::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Accepts those names in any case.
Result<Level> ParseLevel(std::string_view text);

template <typename T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// The value of an attribute. Text passed by reference is not copied: an Attr is meant to be
// built in the argument list of a logging call (or of With, which formats it at once).
class Value {
 public:
  Value(const char* s) : v_(std::string_view(s ? s : "<nil>")) {}  // NOLINT: implicit by design
  Value(std::string_view s) : v_(s) {}                             // NOLINT
  Value(const std::string& s) : v_(std::string_view(s)) {}         // NOLINT
  Value(std::string&& s) : v_(std::move(s)) {}                     // NOLINT
  Value(bool b) : v_(b) {}                                         // NOLINT
  template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  template <std::floating_point T>
  Value(T x) : v_(static_cast<double>(x)) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const Error& e) : v_(e) {}                // NOLINT: an ok Error reads "<nil>"
  Value(const OffsetTime& t) : v_(t) {}           // NOLINT
  Value(Time t) : v_(OffsetTime::FromTime(t)) {}  // NOLINT: written in UTC
  template <HasStringMember T>
  Value(const T& x) : v_(std::string(x.String())) {}  // NOLINT
  // Other pointers would silently read as bool.
  template <typename T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T*)
  = delete;

  // Appends the value as it appears after "key=".
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string_view, std::string, bool, int64_t, uint64_t, double, Duration, Error,
               OffsetTime>
      v_;
};

struct Attr {
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  std::string_view key;
  Value value;
};

// The attribute for an error: err=<its message>.
inline Attr Err(const Error& e) { return Attr("err", e); }

// Where finished lines go. Write receives one whole line ending in '\n' and is called with the
// logger's lock held, so a sink needs no lock of its own unless it is shared between loggers.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line to a file descriptor with write(2) (continuing after a short write).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// Writes each line to a stream and flushes it; the stream must outlive the sink.
class OstreamSink final : public Sink {
 public:
  explicit OstreamSink(std::ostream& out) : out_(&out) {}
  void Write(std::string_view line) override;

 private:
  std::ostream* out_;
};

// Keeps every line (without its '\n'), for tests.
class CaptureSink final : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  size_t writes() const;

 private:
  mutable qv::Mutex mu_;
  std::vector<std::string> lines_;
  size_t writes_ = 0;
};

struct Options {
  Level level = Level::kInfo;
  // The clock that stamps lines; the real clock when null. Must outlive the logger.
  const Clock* clock = nullptr;
  // The UTC offset (seconds east) to write a given instant with; the process's local time zone
  // when empty.
  std::function<int32_t(Time)> utc_offset;
};

// A zone for Options::utc_offset that is always offset_seconds east of UTC.
std::function<int32_t(Time)> FixedZone(int32_t offset_seconds);

class Logger {
 public:
  // Lines to a stream (which must outlive the logger and every child).
  explicit Logger(std::ostream& out, Level level = Level::kInfo);
  explicit Logger(std::shared_ptr<Sink> sink, Options options = {});

  // Lines to standard error, one write(2) each.
  static std::shared_ptr<Logger> Stderr(Level level = Level::kInfo);
  // A logger that writes nothing and reports every level disabled.
  static std::shared_ptr<Logger> Discard();

  bool Enabled(Level level) const;
  // Changes the minimum level of this logger and every logger related to it through With.
  void SetLevel(Level level);
  Level level() const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger whose lines carry these attributes after msg, before the call's own.
  std::shared_ptr<Logger> With(std::initializer_list<Attr> attrs) const;
  std::shared_ptr<Logger> With(const std::vector<Attr>& attrs) const;

 private:
  struct Core;
  Logger(std::shared_ptr<Core> core, std::string prefix);
  void Emit(Level level, std::string_view msg, const Attr* attrs, size_t n) const;

  std::shared_ptr<Core> core_;
  std::string prefix_;  // " k=v" for each With attribute, already formatted
};

// "2006-01-02T15:04:05.000Z07:00": milliseconds (truncated), "Z" for offset 0.
std::string FormatTimeMillis(const OffsetTime& t);

// Go-style shortest 'g' form of a double: "1.5", "1e+06", "1.23456789e+08", "1e-05", "+Inf".
std::string FormatFloat(double x);

}  // namespace qv::log

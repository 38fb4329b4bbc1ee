/*
 * Builds one text line per log event and hands it to a sink. A logger and its With children share
 * one Core holding the sink, clock, zone function, atomic level and write mutex, so SetLevel and
 * the lock reach every related logger; each instance adds only its own preformatted prefix. Log
 * checks the level, then Emit formats the line outside the lock and locks only for the sink's
 * Write.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <ostream>

#include "platform/base/duration_text.h"
#include "platform/base/quote.h"

namespace qv::log {
namespace {

// Below every level: nothing is enabled.
constexpr int kDisabled = std::numeric_limits<int>::max();

// Keys, messages and text values all pass through here, so one quoting rule covers every field of
// a line.
void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

int32_t LocalOffset(Time t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm_local {};
  // When localtime_r fails, the instant is written as UTC.
  if (localtime_r(&secs, &tm_local) == nullptr) return 0;
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

}  // namespace

struct Logger::Core {
  std::shared_ptr<Sink> sink;
  const Clock* clock;
  std::function<int32_t(Time)> utc_offset;
  // Held as int rather than Level so Discard can store kDisabled, a value above every level.
  std::atomic<int> level;
  qv::Mutex mu;  // serialises sink writes
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string upper;
  // ASCII-only upper-casing: "warn" becomes "WARN" and matches; every other byte passes through
  // unchanged.
  for (char c : text) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (upper == LevelName(l)) return l;
  }
  return Error::New("log: unknown level " + Quote(text));
}

std::string FormatFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back as x, in exponent form first to learn the exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  // Skips 'e' and a '+' sign; from_chars reads a '-' itself. For 123456789.0 the text is
  // "1.23456789e+08" and exp is 8, so that text is returned.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Exponent form below 1e-4 and from 1e+6 up (21 digits would be printf's %v, not this).
  if (exp < -4 || exp >= 6) return std::string(s);
  // Fixed form without a precision gives the shortest round-trip digits: 100000.0 ("1e+05", exp 5)
  // prints as "100000", and -0.0 as "-0".
  auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string FormatTimeMillis(const OffsetTime& t) {
  OffsetTime whole = t;
  // The fraction is built here instead: nanos are zeroed for the whole-second text, and the
  // millisecond digits are inserted at offset 19.
  whole.nanos = 0;
  std::string out = FormatRFC3339Nano(whole);
  // Integer division truncates: 123456789 ns gives 123, and 7000000 gives 7, which prints as
  // ".007" since each digit is computed separately.
  const int ms = t.nanos / 1000000;
  const char frac[] = {'.', static_cast<char>('0' + ms / 100),
                       static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
  out.insert(19, frac, sizeof frac);  // after "2006-01-02T15:04:05"
  return out;
}

void Value::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::string_view s) const { AppendText(out, s); }
    void operator()(const std::string& s) const { AppendText(out, s); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t n) const { out += std::to_string(n); }
    void operator()(uint64_t n) const { out += std::to_string(n); }
    void operator()(double x) const { out += FormatFloat(x); }
    void operator()(Duration d) const { out += FormatDuration(d); }
    void operator()(const qv::Error& e) const { AppendText(out, e.ok() ? "<nil>" : e.message()); }
    void operator()(const OffsetTime& t) const { out += FormatTimeMillis(t); }
  };
  std::visit(Visitor{out}, v_);
}

void FdSink::Write(std::string_view line) {
  while (!line.empty()) {
    // A short write leaves the rest in line for the next pass. EINTR retries, and any other error
    // drops the rest of the line.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void OstreamSink::Write(std::string_view line) {
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

void CaptureSink::Write(std::string_view line) {
  qv::MutexLock lock(mu_);
  ++writes_;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  qv::MutexLock lock(mu_);
  return lines_;
}

size_t CaptureSink::writes() const {
  qv::MutexLock lock(mu_);
  return writes_;
}

std::function<int32_t(Time)> FixedZone(int32_t offset_seconds) {
  return [offset_seconds](Time) { return offset_seconds; };
}

Logger::Logger(std::ostream& out, Level level)
    : Logger(std::make_shared<OstreamSink>(out), Options{level, nullptr, {}}) {}

Logger::Logger(std::shared_ptr<Sink> sink, Options options) : core_(std::make_shared<Core>()) {
  core_->sink = std::move(sink);
  // A missing clock or zone falls back to the real clock and the local zone. Children never repeat
  // this, since they share the Core.
  core_->clock = options.clock ? options.clock : &RealClock();
  core_->utc_offset = options.utc_offset ? std::move(options.utc_offset) : LocalOffset;
  core_->level.store(static_cast<int>(options.level));
}

Logger::Logger(std::shared_ptr<Core> core, std::string prefix)
    : core_(std::move(core)), prefix_(std::move(prefix)) {}

std::shared_ptr<Logger> Logger::Stderr(Level level) {
  return std::make_shared<Logger>(std::make_shared<FdSink>(STDERR_FILENO),
                                  Options{level, nullptr, {}});
}

std::shared_ptr<Logger> Logger::Discard() {
  struct Null final : Sink {
    void Write(std::string_view) override {}
  };
  auto logger = std::make_shared<Logger>(std::make_shared<Null>());
  // kDisabled exceeds every level's value, so Enabled is false for all levels. With children share
  // this Core and are disabled too.
  logger->core_->level.store(kDisabled);
  return logger;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= core_->level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) { core_->level.store(static_cast<int>(level)); }

Level Logger::level() const { return static_cast<Level>(core_->level.load()); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (Enabled(level)) Emit(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (Enabled(level)) Emit(level, msg, attrs.data(), attrs.size());
}

void Logger::Emit(Level level, std::string_view msg, const Attr* attrs, size_t n) const {
  const Time now = core_->clock->Now();
  std::string line;
  line.reserve(96 + prefix_.size() + msg.size() + 32 * n);
  line += "time=";
  line += FormatTimeMillis(OffsetTime::FromTime(now, core_->utc_offset(now)));
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  // The prefix already starts each attribute with a space, so it follows msg directly and comes
  // before the call's own attributes.
  line += prefix_;
  for (size_t i = 0; i < n; ++i) {
    line.push_back(' ');
    AppendText(line, attrs[i].key);
    line.push_back('=');
    attrs[i].value.AppendTo(line);
  }
  line.push_back('\n');
  // Only the sink write is locked, so concurrent callers format in parallel and each line still
  // arrives in one Write.
  qv::MutexLock lock(core_->mu);
  core_->sink->Write(line);
}

std::shared_ptr<Logger> Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

std::shared_ptr<Logger> Logger::With(const std::vector<Attr>& attrs) const {
  // Copying the parent's prefix and formatting the new attributes now gives a child every
  // ancestor's attributes, and referenced text need not outlive the call.
  std::string prefix = prefix_;
  for (const Attr& a : attrs) {
    prefix.push_back(' ');
    AppendText(prefix, a.key);
    prefix.push_back('=');
    a.value.AppendTo(prefix);
  }
  // Uses new rather than make_shared, since this constructor is private.
  return std::shared_ptr<Logger>(new Logger(core_, std::move(prefix)));
}

}  // namespace qv::log

// Fuzz targets of the parsers that read outside input. Each target is a body over one input,
// registered by name: built for libFuzzer it is a program of its own, and in the ordinary trees
// every target links into one replay program that runs each file of fuzz/corpus/<name>/ through
// it. A failed check prints what failed and aborts, which both drivers report as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"

namespace qv::fuzz {

using Body = void (*)(std::span<const uint8_t> input);

struct Target {
  const char* name;
  Body body;
};

// Every target linked into this program, in registration order.
std::vector<Target>& Registry();

struct Registrar {
  Registrar(const char* name, Body body) { Registry().push_back({name, body}); }
};

// Prints "fuzz check failed at file:line: why" and aborts.
[[noreturn]] void Fail(const char* file, int line, std::string_view why);

// The input as text, for the targets whose parsers take text.
inline std::string_view Text(std::span<const uint8_t> input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// Reads bytes off the front of an input, giving zeros once it is used up, so a target can
// derive a structured value (a policy, a nonce) from whatever bytes it gets.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  uint8_t Byte() {
    if (in_.empty()) return 0;
    uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // Up to n bytes (fewer at the end of the input).
  std::span<const uint8_t> Take(size_t n) {
    n = n < in_.size() ? n : in_.size();
    auto out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }
  // The text up to the next line feed (which is consumed), or the rest.
  std::string_view Line() {
    std::string_view rest = Text(in_);
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    in_ = in_.subspan(nl == std::string_view::npos ? in_.size() : nl + 1);
    return line;
  }
  std::span<const uint8_t> Rest() { return Take(in_.size()); }
  bool empty() const { return in_.empty(); }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace qv::fuzz

// QV_FUZZ_TARGET(name) { ... input ... } defines and registers the target `name`.
#define QV_FUZZ_TARGET(name)                                                                \
  static void QvFuzzTarget_##name(std::span<const uint8_t> input);                          \
  static const ::qv::fuzz::Registrar qv_fuzz_registrar_##name(#name, &QvFuzzTarget_##name); \
  static void QvFuzzTarget_##name(std::span<const uint8_t> input)

// Aborts with the message (anything StrCat takes) when cond is false.
#define QV_FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                        \
    if (!(cond)) ::qv::fuzz::Fail(__FILE__, __LINE__, ::qv::StrCat(#cond ": ", __VA_ARGS__)); \
  } while (0)

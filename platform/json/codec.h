// Declarative JSON records: a record type lists its fields once, as (key, member, flags), and the
// same list drives writing and reading.
//
//   struct Peer { std::string Name; std::vector<std::string> Tags; };
//   template <> struct qv::json::Codec<Peer> : qv::json::ObjectCodec<Peer> {
//     static constexpr auto Fields() {
//       return std::tuple{Field("name", &Peer::Name), Field("tags", &Peer::Tags, kOmitEmpty)};
//     }
//   };
//   std::string text = json::Marshal(peer);                 // {"name":"a"}
//   Result<Peer> back = json::Unmarshal<Peer>(text);
//
// Writing: keys in the order of Fields(), no white space, no trailing newline, strings escaped as
// in text.h. Empty lists, maps and byte strings are written as null (the form an unset list takes
// in our peers' output) unless the field has kEmptyNotNull. kOmitEmpty leaves a field out when it
// is empty: the empty text, false, 0, an empty list, map or byte string, or an absent optional;
// objects and times are never left out.
//
// Reading: unknown keys are ignored; a key matches its field exactly or, failing that, ignoring
// ASCII case; of duplicate keys the last wins; null reads as the empty value of any type. Wrong
// types, fractions or out-of-range numbers for integers, bad base64 and bad times are errors that
// name the field's path: `json: field "peers[2].key": parse key: want 32 bytes`. Malformed text is
// an error, never an exception.
//
// Built-in codecs: std::string (UTF-8; invalid bytes read as U+FFFD), bool, integers (exact, range
// checked), qv::Bytes (standard base64 with padding), qv::OffsetTime (RFC 3339 with nanoseconds,
// offset kept), std::vector<T>, std::map<std::string, T> (written in key order),
// std::optional<T> (null when absent).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/base/time_text.h"
#include "platform/json/text.h"

namespace qv::json {

// Nesting limit for arrays and objects; our records nest a few levels, so deeper input is hostile.
inline constexpr size_t kMaxDepth = 32;

// Field flags.
enum : unsigned {
  kAlways = 0,
  kOmitEmpty = 1u << 0,     // leave the field out when its value is empty
  kEmptyNotNull = 1u << 1,  // write an empty list, map or byte string as [], {} or "" (not null)
};

// The position of the value being read, for error texts: "peers[2].key".
class Path {
 public:
  void PushKey(std::string_view key) { parts_.emplace_back(key); }
  void PushIndex(size_t index);
  void Pop() { parts_.pop_back(); }
  std::string Text() const;
  bool empty() const { return parts_.empty(); }

 private:
  std::vector<std::string> parts_;  // a key, or "[i]"
};

// "want <want>, got <kind of in>".
Error TypeError(const boost::json::value& in, std::string_view want);
// The member of obj that a field named key reads: the last exact match, else the last match
// ignoring ASCII case, else null.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key);

// Specialise for every type that appears in a record. A codec has
//   static void Write(std::string& out, const T& v);
//   static bool IsEmpty(const T& v);
//   static Error Read(const boost::json::value& in, T& out, Path& path);
// and may have `static constexpr std::string_view kEmptyLiteral` (the kEmptyNotNull form).
// Read leaves path as it was on success; on failure it leaves the failing value's path on it.
template <typename T, typename Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendQuoted(out, v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Error Read(const boost::json::value& in, std::string& out, Path& path);
};

template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool IsEmpty(bool v) { return !v; }
  static Error Read(const boost::json::value& in, bool& out, Path& path);
};

namespace detail {
Error ReadSigned(const boost::json::value& in, int64_t min, int64_t max, std::string_view type,
                 int64_t& out);
Error ReadUnsigned(const boost::json::value& in, uint64_t max, std::string_view type,
                   uint64_t& out);
template <typename T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}
}  // namespace detail

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static void Write(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
  static bool IsEmpty(T v) { return v == 0; }
  static Error Read(const boost::json::value& in, T& out, Path&) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      QV_RETURN_IF_ERROR(detail::ReadSigned(in, std::numeric_limits<T>::min(),
                                            std::numeric_limits<T>::max(),
                                            detail::IntegerTypeName<T>(), v));
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      QV_RETURN_IF_ERROR(
          detail::ReadUnsigned(in, std::numeric_limits<T>::max(), detail::IntegerTypeName<T>(), v));
      out = static_cast<T>(v);
    }
    return {};
  }
};

template <>
struct Codec<Bytes> {
  static constexpr std::string_view kEmptyLiteral = "\"\"";
  static void Write(std::string& out, const Bytes& v);
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
  static Error Read(const boost::json::value& in, Bytes& out, Path& path);
};

template <>
struct Codec<OffsetTime> {
  static void Write(std::string& out, const OffsetTime& v);
  static bool IsEmpty(const OffsetTime&) { return false; }
  static Error Read(const boost::json::value& in, OffsetTime& out, Path& path);
};

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static constexpr std::string_view kEmptyLiteral = "[]";
  static void Write(std::string& out, const std::vector<T>& v) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      Codec<T>::Write(out, v[i]);
    }
    out.push_back(']');
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static Error Read(const boost::json::value& in, std::vector<T>& out, Path& path) {
    if (in.is_null()) {
      out.clear();
      return {};
    }
    const boost::json::array* arr = in.if_array();
    if (arr == nullptr) return TypeError(in, "array");
    out.clear();
    out.resize(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
      path.PushIndex(i);
      QV_RETURN_IF_ERROR(Codec<T>::Read((*arr)[i], out[i], path));
      path.Pop();
    }
    return {};
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kEmptyLiteral = "{}";
  static void Write(std::string& out, const std::map<std::string, T>& v) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(out, key);
      out.push_back(':');
      Codec<T>::Write(out, value);
    }
    out.push_back('}');
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static Error Read(const boost::json::value& in, std::map<std::string, T>& out, Path& path) {
    out.clear();
    if (in.is_null()) return {};
    const boost::json::object* obj = in.if_object();
    if (obj == nullptr) return TypeError(in, "object");
    for (const auto& member : *obj) {
      const std::string_view raw_key(member.key().data(), member.key().size());
      path.PushKey(raw_key);
      QV_RETURN_IF_ERROR(Codec<T>::Read(member.value(), out[ToValidUTF8(raw_key)], path));
      path.Pop();
    }
    return {};
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "null";
    } else {
      Codec<T>::Write(out, *v);
    }
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static Error Read(const boost::json::value& in, std::optional<T>& out, Path& path) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::Read(in, *out, path);
  }
};

namespace detail {
// A key as written after an earlier member, `,"key":`, laid out once when the field list is
// built: every record written scans and quotes its constant keys otherwise. Empty (size 0) when
// the key needs escaping or is too long; AppendKey writes it then.
struct KeyText {
  static constexpr size_t kMax = 64;
  char text[kMax] = {};
  size_t size = 0;
  constexpr explicit KeyText(std::string_view key) {
    if (key.size() + 4 > kMax) return;
    for (char c : key) {
      if (!IsPlainByte(static_cast<unsigned char>(c))) return;
    }
    size_t n = 0;
    text[n++] = ',';
    text[n++] = '"';
    for (char c : key) text[n++] = c;
    text[n++] = '"';
    text[n++] = ':';
    size = n;
  }
};
}  // namespace detail

// One field of a record: its JSON key, the member it holds, and flags.
template <typename S, typename M>
struct FieldDef {
  std::string_view key;
  M S::*member;
  unsigned flags;
  detail::KeyText written;
};

template <typename S, typename M>
constexpr FieldDef<S, M> Field(std::string_view key, M S::*member, unsigned flags = kAlways) {
  return {key, member, flags, detail::KeyText(key)};
}

// Base for the codec of a record S whose Codec<S> has `static constexpr auto Fields()` returning
// a tuple of Field(...)s in writing order.
template <typename S>
struct ObjectCodec {
  static void Write(std::string& out, const S& v) {
    // Built at compile time, key texts included.
    static constexpr auto kFields = Codec<S>::Fields();
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) { (WriteField(out, v, f, first), ...); }, kFields);
    out.push_back('}');
  }
  static bool IsEmpty(const S&) { return false; }
  static Error Read(const boost::json::value& in, S& out, Path& path) {
    if (in.is_null()) {
      out = S{};
      return {};
    }
    const boost::json::object* obj = in.if_object();
    if (obj == nullptr) return TypeError(in, "object");
    static constexpr auto kFields = Codec<S>::Fields();
    Error err;
    std::apply(
        [&](const auto&... f) {
          ((err.ok() ? (void)(err = ReadField(*obj, out, f, path)) : void()), ...);
        },
        kFields);
    return err;
  }

 private:
  template <typename M>
  static void WriteField(std::string& out, const S& v, const FieldDef<S, M>& f, bool& first) {
    const M& value = v.*(f.member);
    const bool empty = Codec<M>::IsEmpty(value);
    if ((f.flags & kOmitEmpty) && empty) return;
    if (f.written.size != 0) {
      const size_t skip = first ? 1 : 0;  // no comma before the first member
      out.append(f.written.text + skip, f.written.size - skip);
    } else {
      AppendKey(out, f.key, !first);
    }
    first = false;
    if constexpr (requires { Codec<M>::kEmptyLiteral; }) {
      if ((f.flags & kEmptyNotNull) && empty) {
        out += Codec<M>::kEmptyLiteral;
        return;
      }
    }
    Codec<M>::Write(out, value);
  }
  template <typename M>
  static Error ReadField(const boost::json::object& obj, S& out, const FieldDef<S, M>& f,
                         Path& path) {
    const boost::json::value* in = FindMember(obj, f.key);
    if (in == nullptr) return {};
    path.PushKey(f.key);
    QV_RETURN_IF_ERROR(Codec<M>::Read(*in, out.*(f.member), path));
    path.Pop();
    return {};
  }
};

// An upstream for the scratch arena of a large text: blocks of 2 MiB and more are whole pages
// the kernel may back with huge pages, so that building the tree of a map of thousands of peers
// does not take a page fault every 4 KiB; smaller blocks come from the heap.
boost::json::memory_resource* LargeBlockResource();

// Parses one JSON text (depth limited to kMaxDepth; invalid UTF-8 is kept for the codecs to
// replace). The tree's memory comes from sp. Errors read "json: <reason> at offset N".
Result<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr sp = {});

// "json: <cause>" at the root, else "json: field \"<path>\": <cause>".
Error LocateError(Error cause, const Path& path);

template <typename T>
std::string Marshal(const T& v) {
  std::string out;
  Codec<T>::Write(out, v);
  return out;
}

// Marshal laid out with Indent, for files people read.
template <typename T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal(v), prefix, indent);
}

// Reads a parsed tree into out; fields absent from the tree keep their values.
template <typename T>
Error ReadValue(const boost::json::value& in, T& out) {
  Path path;
  Error err;
  try {
    err = Codec<T>::Read(in, out, path);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  if (!err.ok()) return LocateError(std::move(err), path);
  return {};
}

namespace detail {
// Parses text into a scratch arena and calls read(value); exceptions become errors.
Error WithParsed(std::string_view text, Error (*read)(const boost::json::value&, void*), void* arg);
}  // namespace detail

// Parses text and reads it into out; fields absent from the text keep their values.
template <typename T>
Error UnmarshalInto(std::string_view text, T& out) {
  return detail::WithParsed(
      text,
      [](const boost::json::value& v, void* arg) { return ReadValue(v, *static_cast<T*>(arg)); },
      &out);
}

template <typename T>
Result<T> Unmarshal(std::string_view text) {
  T v{};
  QV_RETURN_IF_ERROR(UnmarshalInto(text, v));
  return v;
}

}  // namespace qv::json

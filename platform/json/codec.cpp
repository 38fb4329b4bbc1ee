#include "platform/json/codec.h"

#include <sys/mman.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "platform/base/ascii.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"

namespace qv::json {
namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string DoubleText(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string_view AsView(const boost::json::string& s) { return {s.data(), s.size()}; }

}  // namespace

void Path::PushIndex(size_t index) {
  // Built piece by piece: GCC 12 reports a false -Wrestrict for "[" + to_string(i) at -O3.
  std::string part = "[";
  part += std::to_string(index);
  part += ']';
  parts_.push_back(std::move(part));
}

std::string Path::Text() const {
  std::string out;
  for (const auto& p : parts_) {
    if (!out.empty() && p.front() != '[') out.push_back('.');
    out += p;
  }
  return out;
}

Error TypeError(const boost::json::value& in, std::string_view want) {
  return Error::New(StrCat("want ", want, ", got ", KindName(in)));
}

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
  // The parser keeps only the last of duplicate keys.
  if (const boost::json::value* v = obj.if_contains(key)) return v;
  const boost::json::value* found = nullptr;
  for (const auto& member : obj) {
    if (EqualFoldASCII(member.key(), key)) found = &member.value();
  }
  return found;
}

Error Codec<std::string>::Read(const boost::json::value& in, std::string& out, Path&) {
  if (in.is_null()) {
    out.clear();
    return {};
  }
  const boost::json::string* s = in.if_string();
  if (s == nullptr) return TypeError(in, "string");
  out = ToValidUTF8(AsView(*s));
  return {};
}

Error Codec<bool>::Read(const boost::json::value& in, bool& out, Path&) {
  if (in.is_null()) {
    out = false;
    return {};
  }
  const bool* b = in.if_bool();
  if (b == nullptr) return TypeError(in, "boolean");
  out = *b;
  return {};
}

namespace detail {

Error ReadSigned(const boost::json::value& in, int64_t min, int64_t max, std::string_view type,
                 int64_t& out) {
  switch (in.kind()) {
    case boost::json::kind::null:
      out = 0;
      return {};
    case boost::json::kind::int64: {
      const int64_t v = in.get_int64();
      if (v < min || v > max) return Error::New(StrCat("number ", v, " out of range for ", type));
      out = v;
      return {};
    }
    case boost::json::kind::uint64:
      // The parser uses uint64 only above the int64 range.
      return Error::New(StrCat("number ", in.get_uint64(), " out of range for ", type));
    case boost::json::kind::double_:
      // Fractions, exponents and integers too large for 64 bits all arrive as doubles.
      return Error::New(StrCat("number ", DoubleText(in.get_double()), " is not a ", type));
    default:
      return TypeError(in, "number");
  }
}

Error ReadUnsigned(const boost::json::value& in, uint64_t max, std::string_view type,
                   uint64_t& out) {
  switch (in.kind()) {
    case boost::json::kind::null:
      out = 0;
      return {};
    case boost::json::kind::int64: {
      const int64_t v = in.get_int64();
      if (v < 0 || static_cast<uint64_t>(v) > max) {
        return Error::New(StrCat("number ", v, " out of range for ", type));
      }
      out = static_cast<uint64_t>(v);
      return {};
    }
    case boost::json::kind::uint64: {
      const uint64_t v = in.get_uint64();
      if (v > max) return Error::New(StrCat("number ", v, " out of range for ", type));
      out = v;
      return {};
    }
    case boost::json::kind::double_:
      return Error::New(StrCat("number ", DoubleText(in.get_double()), " is not a ", type));
    default:
      return TypeError(in, "number");
  }
}

Error WithParsed(std::string_view text, Error (*read)(const boost::json::value&, void*),
                 void* arg) {
  try {
    // The tree lives only while it is read, so an arena serves it, its first block about the
    // size of the text.
    boost::json::monotonic_resource arena(std::max<size_t>(text.size(), 1024),
                                          LargeBlockResource());
    QV_ASSIGN_OR_RETURN(boost::json::value tree, Parse(text, boost::json::storage_ptr(&arena)));
    return read(tree, arg);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace detail

void Codec<Bytes>::Write(std::string& out, const Bytes& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out.push_back('"');
  out += Base64Encode(v, Base64::kStd);
  out.push_back('"');
}

Error Codec<Bytes>::Read(const boost::json::value& in, Bytes& out, Path&) {
  if (in.is_null()) {
    out.clear();
    return {};
  }
  const boost::json::string* s = in.if_string();
  if (s == nullptr) return TypeError(in, "base64 string");
  std::string_view text = AsView(*s);
  auto decoded = Base64Decode(text, Base64::kStd);
  if (decoded.ok()) {
    out = std::move(*decoded);
    return {};
  }
  // Line breaks inside base64 are ignored, as our peers' decoders do. The decoder refuses them,
  // so only a text it refused is looked at for them.
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::move(decoded).error();
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  QV_ASSIGN_OR_RETURN(out, Base64Decode(compact, Base64::kStd));
  return {};
}

void Codec<OffsetTime>::Write(std::string& out, const OffsetTime& v) {
  AppendQuoted(out, FormatRFC3339Nano(v));
}

Error Codec<OffsetTime>::Read(const boost::json::value& in, OffsetTime& out, Path&) {
  if (in.is_null()) {
    out = OffsetTime{};
    return {};
  }
  const boost::json::string* s = in.if_string();
  if (s == nullptr) return TypeError(in, "time string");
  QV_ASSIGN_OR_RETURN(out, ParseRFC3339(AsView(*s)));
  return {};
}

namespace {

class LargeBlocks final : public boost::json::memory_resource {
  // Also the huge page size: a huge page backs only a whole aligned 2 MiB of a mapping, and
  // every 4 KiB around it takes a fault of its own (1,000 of them in a 4 MiB mapping that starts
  // off the boundary cost twenty times its huge pages here).
  static constexpr size_t kLarge = size_t{2} << 20;

  void* do_allocate(size_t n, size_t align) override {
    if (n < kLarge || align > 4096) return ::operator new(n, std::align_val_t(align));
    if (n > SIZE_MAX - 2 * kLarge) throw std::bad_alloc();
    // Whole huge pages on their boundary: one more is mapped and the ends cut off to it.
    const size_t len = (n + kLarge - 1) & ~(kLarge - 1);
    void* raw =
        mmap(nullptr, len + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const size_t head = -reinterpret_cast<uintptr_t>(raw) & (kLarge - 1);
    char* const p = static_cast<char*>(raw) + head;
    if (head != 0) munmap(raw, head);
    munmap(p + len, kLarge - head);
#ifdef MADV_HUGEPAGE
    (void)madvise(p, len, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
    try {
      qv::MutexLock lock(mu_);
      mapped_.emplace(p, len);
    } catch (...) {
      munmap(p, len);
      throw;
    }
    return p;
  }
  // The size handed back is not trusted: Boost's monotonic resource returns its blocks with a
  // size short of the one it asked for. The mapping's own length is kept instead, and ordinary
  // blocks go back through the unsized delete.
  void do_deallocate(void* p, size_t, size_t align) override {
    size_t mapped = 0;
    {
      qv::MutexLock lock(mu_);
      if (auto it = mapped_.find(p); it != mapped_.end()) {
        mapped = it->second;
        mapped_.erase(it);
      }
    }
    if (mapped != 0) {
      munmap(p, mapped);
    } else {
      ::operator delete(p, std::align_val_t(align));
    }
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  qv::Mutex mu_;
  std::unordered_map<void*, size_t> mapped_ QV_GUARDED_BY(mu_);  // the large blocks and lengths
};

}  // namespace

boost::json::memory_resource* LargeBlockResource() {
  static LargeBlocks blocks;
  return &blocks;
}

Result<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr sp) {
  try {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    // Strings are made valid by the codecs (bad bytes become U+FFFD) rather than refused.
    opt.allow_invalid_utf8 = true;
    boost::json::parser parser(boost::json::storage_ptr(), opt);
    parser.reset(std::move(sp));
    boost::system::error_code ec;
    const size_t n = parser.write(text.data(), text.size(), ec);
    if (ec) return Error::New(StrCat("json: ", ec.message(), " at offset ", n));
    return parser.release();
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

Error LocateError(Error cause, const Path& path) {
  if (path.empty()) return Wrap(std::move(cause), "json");
  return Wrap(std::move(cause), StrCat("json: field ", Quote(path.Text())));
}

}  // namespace qv::json

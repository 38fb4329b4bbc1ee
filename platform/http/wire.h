// Reading and writing HTTP/1.1 messages over a Conn with Beast's parsers. Internal to this
// library: only .cpp files include it, so Beast stays out of the public headers.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/base/quote.h"
#include "platform/http/message.h"
#include "platform/net/conn.h"

namespace qv::http::detail {

namespace bhttp = boost::beast::http;

// Bytes read from a connection and not parsed yet.
class InBuffer {
 public:
  std::string_view view() const { return std::string_view(data_).substr(pos_); }
  bool empty() const { return pos_ == data_.size(); }
  void Consume(size_t n) { pos_ += n; }
  // Reads at least one more byte from c, keeping what is unparsed.
  Error Fill(net::Conn& c, const Context& ctx) {
    if (pos_ > 0) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = data_.size();
    data_.resize(old + kChunk);
    auto n = c.Read(ctx, MutableByteView(reinterpret_cast<uint8_t*>(data_.data()) + old, kChunk));
    data_.resize(old + (n.ok() ? *n : 0));
    return n.ok() ? Error() : n.error();
  }

 private:
  static constexpr size_t kChunk = 16 << 10;
  std::string data_;
  size_t pos_ = 0;
};

// Why parsing stopped; the server maps these to status codes.
enum class ParseFailure { kNone, kHeaderTooLarge, kBodyTooLarge, kMalformed, kIo };

struct ParseError {
  Error err;
  ParseFailure failure = ParseFailure::kNone;
  bool got_bytes = false;  // some bytes of the message had arrived
};

inline ParseFailure Classify(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return ParseFailure::kHeaderTooLarge;
  if (ec == bhttp::error::body_limit) return ParseFailure::kBodyTooLarge;
  return ParseFailure::kMalformed;
}

// Reads until parser p has the whole header, which may be at most limit bytes from the first
// byte of the start line to the empty line. on_first_byte runs once bytes start arriving.
template <class Parser>
ParseError ReadHead(net::Conn& c, const Context& ctx, InBuffer& in, Parser& p, size_t limit,
                    const std::function<void()>& on_first_byte = {}) {
  bool notified = false;
  bool need_more = in.empty();
  size_t parsed = 0;  // header bytes the parser has taken so far
  while (true) {
    if (need_more) {
      Error e = in.Fill(c, ctx);
      if (!e.ok()) {
        bool some = p.got_some() || !in.empty();
        if (e.IsEof() && some) e = Error::New("unexpected EOF", ErrorKind::kEof);
        return {e, ParseFailure::kIo, some};
      }
    }
    if (!notified && on_first_byte) {
      notified = true;
      on_first_byte();
    }
    boost::system::error_code ec;
    // The parser never sees more than the header may hold, so what it waits for stays bounded.
    size_t room = limit - parsed;
    std::string_view v = in.view().substr(0, room);
    size_t used = p.put(boost::asio::const_buffer(v.data(), v.size()), ec);
    in.Consume(used);
    parsed += used;
    if (p.is_header_done()) return {};
    if (ec == bhttp::error::need_more) {
      if (v.size() >= room) {
        return {Error::New("http: header too large"), ParseFailure::kHeaderTooLarge, true};
      }
      need_more = true;
      continue;
    }
    if (ec) return {Error::New(ec.message()), Classify(ec), true};
    need_more = in.empty();
  }
}

// Reads the body of a parser whose header is done, handing each piece to sink. A chunk-size
// line (extensions included) or the trailer block longer than line_limit fails the read: the
// parser holds either whole until its end arrives, and the body limit counts neither.
template <class Parser>
ParseError ReadBody(net::Conn& c, const Context& ctx, InBuffer& in, Parser& p, size_t line_limit,
                    const std::function<Error(std::string_view)>& sink) {
  char tmp[16 << 10];
  bool need_more = in.empty();
  while (!p.is_done()) {
    p.get().body().data = tmp;
    p.get().body().size = sizeof tmp;
    boost::system::error_code ec;
    if (need_more) {
      Error e = in.Fill(c, ctx);
      if (e.IsEof()) {
        p.put_eof(ec);
        if (ec) return {Error::New("unexpected EOF", ErrorKind::kEof), ParseFailure::kIo, true};
        continue;
      }
      if (!e.ok()) return {e, ParseFailure::kIo, true};
    }
    std::string_view v = in.view();
    size_t used = p.put(boost::asio::const_buffer(v.data(), v.size()), ec);
    in.Consume(used);
    size_t got = sizeof tmp - p.get().body().size;
    if (got > 0) {
      Error e = sink(std::string_view(tmp, got));
      if (!e.ok()) return {e, ParseFailure::kIo, true};
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) {
      // Only an incomplete chunk line or trailer block is left unparsed while the parser waits.
      if (in.view().size() > line_limit) {
        return {Error::New("http: chunk line or trailer too large"), ParseFailure::kHeaderTooLarge,
                true};
      }
      need_more = true;
      continue;
    }
    if (ec) return {Error::New(ec.message()), Classify(ec), true};
    need_more = in.empty();
  }
  return {};
}

// Why a message's framing is refused (status 400, or 501 for a coding we do not decode); a
// zero status when Transfer-Encoding and Content-Length leave one reading of where the body ends.
struct FramingFault {
  int status = 0;
  std::string why;
};

// Accepts a Transfer-Encoding only as a single, final "chunked". Anything else would have two
// readers disagree on where the body ends, and the rest would be read as the next message.
template <class Msg>
FramingFault CheckFraming(const Msg& m) {
  auto [first, last] = m.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return {};
  if (m.count(bhttp::field::content_length) > 0) {
    return {400, "Transfer-Encoding together with Content-Length"};
  }
  // HTTP/1.0 has no transfer codings, so such a message's framing cannot be trusted.
  if (m.version() < 11) return {400, "Transfer-Encoding in an HTTP/1.0 message"};
  std::string all;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    if (!all.empty()) all += ", ";
    all += v;
    while (true) {
      size_t comma = v.find(',');
      std::string_view item = TrimSpaceTab(v.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  size_t chunked = 0;
  for (std::string_view cd : codings) chunked += EqualFoldASCII(cd, "chunked") ? 1 : 0;
  if (codings.empty() || chunked != 1 || !EqualFoldASCII(codings.back(), "chunked")) {
    return {400, "unsupported transfer encoding " + Quote(all)};
  }
  if (codings.size() > 1) return {501, "unsupported transfer encoding " + Quote(all)};
  return {};
}

// True when a header name or value could break the message framing.
inline bool BadFieldText(std::string_view s, bool name) {
  if (name && s.empty()) return true;
  for (char ch : s) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return true;
    if (name && (ch == ':' || ch == ' ' || ch == '\t')) return true;
  }
  return false;
}

// Copies our fields into a Beast header, refusing text that would split the message.
template <class Fields>
Error CopyFields(const Header& from, Fields& to) {
  for (const auto& [name, value] : from.fields()) {
    if (BadFieldText(name, true) || BadFieldText(value, false)) {
      return Error::New("http: invalid header field " + name);
    }
    to.insert(name, value);
  }
  return Error();
}

template <class Msg>
std::string HeadText(const Msg& m) {
  std::ostringstream os;
  os << m.base();
  return os.str();
}

template <class Fields>
void CopyFieldsBack(const Fields& from, Header& to) {
  for (const auto& f : from) to.Add(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace qv::http::detail

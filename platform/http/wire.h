// Reading and writing HTTP/1.1 messages over a Conn with Beast's parsers. Internal to this
// library: only .cpp files include it, so Beast stays out of the public headers.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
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

// Reads until parser p has the whole header. on_first_byte runs once bytes start arriving.
template <class Parser>
ParseError ReadHead(net::Conn& c, const Context& ctx, InBuffer& in, Parser& p,
                    const std::function<void()>& on_first_byte = {}) {
  bool notified = false;
  bool need_more = in.empty();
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
    std::string_view v = in.view();
    size_t used = p.put(boost::asio::const_buffer(v.data(), v.size()), ec);
    in.Consume(used);
    if (p.is_header_done()) return {};
    if (ec == bhttp::error::need_more) {
      need_more = true;
      continue;
    }
    if (ec) return {Error::New(ec.message()), Classify(ec), true};
    need_more = in.empty();
  }
}

// Reads the body of a parser whose header is done, handing each piece to sink.
template <class Parser>
ParseError ReadBody(net::Conn& c, const Context& ctx, InBuffer& in, Parser& p,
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
      need_more = true;
      continue;
    }
    if (ec) return {Error::New(ec.message()), Classify(ec), true};
    need_more = in.empty();
  }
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

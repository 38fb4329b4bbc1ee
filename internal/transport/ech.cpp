/*
 * Looks up a host's Encrypted Client Hello configuration list over DNS-over-HTTPS with JSON
 * answers. `fetchECHConfigList` sends one bounded GET to the resolver. Each answer of type 65 goes
 * through `parseGenericRDATA` to get binary record data, then through `echFromSVCB` to get the ech
 * parameter, and the first non-empty value is returned. Every failure along the way yields empty
 * bytes instead of an error.
 */
#include "internal/transport/ech.h"

#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/pqcrypto/tls_config.h"
#include "platform/base/encoding.h"

namespace qv::transport {
namespace {
// SvcParamKey 5 is "ech" in RFC 9460.
constexpr uint16_t kSvcParamEch = 5;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// 65 is the DNS HTTPS record type. Other answers, such as CNAMEs (type 5), are skipped.
constexpr int64_t kTypeHTTPS = 65;

// The dialer used when the lookup gives none: a TLS dialer asking for the platform's default key
// exchange.
http::Dialer DefaultDialer() {
  tls::ClientConfig cfg;
  cfg.key_exchange = tls::KeyExchange::kPlatformDefault;
  return pqcrypto::TLSDialer(cfg);
}

}  // namespace

Bytes fetchECHConfigList(const Context& ctx, std::string_view host, const EchLookup& lookup) {
  // `lookup_ctx` ends at `kEchLookupTimeout` or when `ctx` ends, whichever comes first. `cancel`
  // runs as soon as `Do` returns, and the rest works only on the returned response.
  auto [lookup_ctx, cancel] = WithTimeout(ctx, kEchLookupTimeout);
  http::ClientOptions opts;
  opts.dialer = lookup.dialer ? lookup.dialer : DefaultDialer();
  // No connection is kept idle after the one request, since the client lives only for this call.
  opts.max_idle_per_host = 0;
  // The body is capped at 64 << 10 = 65536 bytes.
  opts.max_response_body = 64 << 10;
  http::Client client(std::move(opts));
  http::Request req;
  // The host is query-escaped. The resolver is used as given, so it should not end in "/".
  req.url = lookup.resolver + "/dns-query?type=HTTPS&name=" + http::QueryEscape(host);
  req.header.Set("Accept", "application/dns-json");
  auto resp = client.Do(lookup_ctx, req);
  cancel();
  if (!resp.ok()) return {};
  // Read whatever the status: some resolvers answer errors with a JSON body as well.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(resp->body, ec);
  if (ec || !doc.is_object()) return {};
  const auto* answers = doc.as_object().if_contains("Answer");
  if (answers == nullptr || !answers->is_array()) return {};
  for (const auto& a : answers->as_array()) {
    if (!a.is_object()) continue;
    const auto* type = a.as_object().if_contains("type");
    const auto* data = a.as_object().if_contains("data");
    if (type == nullptr || data == nullptr || !data->is_string()) continue;
    // `to_number` fails on a non-numeric type, and such answers are skipped. `ec` is reused from
    // the parse, which succeeded.
    auto t = type->to_number<int64_t>(ec);
    if (ec || t != kTypeHTTPS) continue;
    Bytes ech = echFromSVCB(parseGenericRDATA(std::string_view(data->as_string())));
    if (!ech.empty()) return ech;
  }
  return {};
}

// Splits on whitespace, needs "\#" first and at least three fields, then joins the hex from the
// third field on. The declared length in the second field is not used. Example: "\# 3 0001 00"
// joins "000100" and gives bytes 00 01 00. Odd-length or non-hex text gives empty.
Bytes parseGenericRDATA(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() < 3 || !fields[0].starts_with("\\#")) return {};
  std::string hex;
  for (size_t f = 2; f < fields.size(); ++f) hex += fields[f];
  auto data = HexDecode(hex);
  return data.ok() ? std::move(*data) : Bytes{};
}

// Layout: 2-byte priority, target name as length-prefixed labels ending in a zero byte, then
// parameters of 2-byte key, 2-byte length and value. Example: 00 01 | 00 | 00 05 00 03 0a 0b 0c.
// The name ends at index 2, so p = 3; key 5 with length 3 fits, giving 0a 0b 0c.
Bytes echFromSVCB(ByteView d) {
  if (d.size() < 3) return {};
  size_t p = 2;  // priority
  // Target name: uncompressed labels up to and including the root's zero byte.
  for (;;) {
    if (p >= d.size()) return {};
    uint8_t len = d[p++];
    if (len == 0) break;
    // A label that runs past the end is caught on the next pass by the `p >= size` test.
    p += len;
  }
  while (p + 4 <= d.size()) {
    uint16_t key = static_cast<uint16_t>(d[p] << 8 | d[p + 1]);
    uint16_t len = static_cast<uint16_t>(d[p + 2] << 8 | d[p + 3]);
    p += 4;
    // A value longer than the remaining data makes the whole record count as malformed.
    if (p + len > d.size()) return {};
    // The first key 5 wins wherever it sits. A zero-length value returns empty, which the caller
    // treats as no configuration.
    if (key == kSvcParamEch) return Bytes(d.begin() + p, d.begin() + p + len);
    p += len;
  }
  return {};
}

}  // namespace qv::transport

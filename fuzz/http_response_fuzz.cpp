// HTTP responses as the client reads them (the coordination server's, a UPnP gateway's): a
// response the client returns has a three-digit status, header fields that cannot split a
// message, and a body within the limit, whatever redirects the input asks for.
#include <memory>

#include "fuzz/fuzz_target.h"
#include "fuzz/input_conn.h"
#include "platform/base/quote.h"
#include "platform/http/client.h"

QV_FUZZ_TARGET(http_response) {
  namespace http = qv::http;
  using namespace qv::fuzz;
  qv::fuzz::Reader r(input);
  const size_t chunk = 1 + r.Byte() % 128;
  const bool head = (r.Byte() & 1) != 0;
  const qv::ByteView stream = r.Rest();
  auto sink = std::make_shared<qv::fuzz::ConnSink>();
  http::ClientOptions opt;
  opt.max_response_header = kMaxHeader;
  opt.max_response_body = kMaxBody;
  opt.check_redirect = http::FollowUpTo(2);
  // Every connection, redirects included, answers with the same input.
  opt.dialer = [&](const qv::Context&, std::string_view scheme,
                   std::string_view) -> qv::Result<std::unique_ptr<qv::net::Conn>> {
    if (scheme != "http") return qv::Error::New("fuzz: only http");
    return std::unique_ptr<qv::net::Conn>(
        std::make_unique<qv::fuzz::InputConn>(stream, chunk, sink));
  };
  http::Client client(opt);
  http::Request req;
  req.method = head ? "HEAD" : "GET";
  req.url = "http://192.0.2.1/description.xml";
  auto resp = client.Do(qv::Background(), req);
  if (!resp.ok()) return;
  QV_FUZZ_CHECK(resp->status >= 100 && resp->status <= 999, "status ", resp->status);
  QV_FUZZ_CHECK(resp->body.size() <= kMaxBody, "a body of ", resp->body.size(), " bytes");
  QV_FUZZ_CHECK(!head || resp->body.empty(), "a body of ", resp->body.size(),
                " bytes answering HEAD");
  for (const auto& [name, value] : resp->header.fields()) {
    QV_FUZZ_CHECK(!name.empty() && !SplitsMessage(name) && !SplitsMessage(value), "the field ",
                  qv::Quote(name));
  }
}

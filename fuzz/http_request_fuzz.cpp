// HTTP requests as the server reads them: the handler only sees header fields that cannot
// split a message and bodies within the limit, every answer written is an HTTP/1.1 status
// line, and the connection always ends.
#include <chrono>
#include <memory>

#include "fuzz/fuzz_target.h"
#include "fuzz/input_conn.h"
#include "platform/base/quote.h"
#include "platform/http/server.h"

QV_FUZZ_TARGET(http_request) {
  namespace http = qv::http;
  using namespace qv::fuzz;
  qv::fuzz::Reader r(input);
  const size_t chunk = 1 + r.Byte() % 128;
  const qv::ByteView stream = r.Rest();
  auto sink = std::make_shared<qv::fuzz::ConnSink>();
  {
    http::ServerOptions opt;
    opt.max_header_bytes = kMaxHeader;
    opt.max_body_bytes = kMaxBody;
    opt.handler = [](http::ResponseWriter& w, const http::Request& req) {
      for (const auto& [name, value] : req.header.fields()) {
        QV_FUZZ_CHECK(!name.empty() && !SplitsMessage(name) && !SplitsMessage(value),
                      "the handler got the field ", qv::Quote(name));
      }
      QV_FUZZ_CHECK(req.body.size() <= kMaxBody, "a body of ", req.body.size(), " bytes");
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(req.body);
    };
    http::Server server(opt);
    QV_FUZZ_CHECK(server.ServeConn(std::make_unique<qv::fuzz::InputConn>(stream, chunk, sink)).ok(),
                  "ServeConn failed");
    QV_FUZZ_CHECK(sink->WaitClosed(std::chrono::seconds(10)),
                  "the server still holds the connection 10 s after its input ended");
  }
  const std::string out = sink->written();
  QV_FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 "), "the server wrote ",
                qv::Quote(out.substr(0, 40)));
}

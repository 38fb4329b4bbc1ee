// Helpers shared by the HTTP tests: in-memory connections to a server and raw exchanges.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/context.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/pipe.h"
#include "test/support/counting_conn.h"

namespace qv::http::testing {

// A dialer whose every connection is an in-memory pipe served by server; counts dials.
inline Dialer PipeDialer(Server& server, std::atomic<int>* dials = nullptr,
                         std::vector<std::string>* host_ports = nullptr) {
  return [&server, dials, host_ports](const Context&, std::string_view,
                                      std::string_view hp) -> Result<std::unique_ptr<net::Conn>> {
    if (dials) ++*dials;
    if (host_ports) host_ports->push_back(std::string(hp));
    auto [a, b] = net::Pipe();
    QV_RETURN_IF_ERROR(server.ServeConn(std::move(b)));
    return std::move(a);
  };
}

// Reads from c until the end of the stream (or 5 s pass); returns what arrived.
inline std::string ReadAll(net::Conn& c) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  std::string out;
  char buf[4096];
  while (true) {
    auto n = c.Read(ctx, MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads one answer framed by Content-Length from a kept-alive connection, waiting until ctx ends
// at most; the answer's bytes, or the read error (Error::Eof() when the server closed first).
inline Result<std::string> ReadResponse(net::Conn& c, const Context& ctx) {
  std::string out;
  char buf[4096];
  while (true) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = out.find("\r\nContent-Length: ");
      size_t len = at < end ? std::strtoul(out.c_str() + at + 18, nullptr, 10) : 0;
      if (out.size() >= end + 4 + len) return out;
    }
    auto n = c.Read(ctx, MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n.ok()) return n.error();
    out.append(buf, *n);
  }
}

// Whether the server closed c: the end of the stream (or a reset) within wait, not a time-out
// and not more bytes.
inline bool ClosedByServer(net::Conn& c, Duration wait) {
  c.SetReadDeadline(std::chrono::system_clock::now() + wait).ok();
  char buf[64];
  auto n = c.Read(Background(), MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  c.SetReadDeadline(net::kNoDeadline).ok();
  return !n.ok() && !n.error().IsDeadline();
}

// Sends request bytes to a new connection of server (from another thread, so a server that
// answers early cannot deadlock the pipe) and returns everything it answered until it closed.
// When server_read is set, it receives how many bytes the server read.
inline std::string RawExchange(Server& server, std::string request, size_t* server_read = nullptr) {
  auto [a, b] = net::Pipe();
  auto count = std::make_shared<std::atomic<size_t>>(0);
  if (!server.ServeConn(std::make_unique<testsupport::CountingConn>(std::move(b), count)).ok())
    return "";
  net::Conn* client = a.get();
  std::thread writer([client, request = std::move(request)] {
    client->Write(Background(), AsBytes(request)).ok();
  });
  std::string out = ReadAll(*client);
  client->Close().ok();
  writer.join();
  if (server_read) *server_read = *count;
  return out;
}

}  // namespace qv::http::testing

// A loopback TCP server for the app's HTTP tests that answers each connection with what the test
// scripts (bytes, a close, nothing at all), and keeps every request head it read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/net/tcp.h"

namespace qv::app::testing {

class ScriptedServer {
 public:
  // Gets the connection, the request head (up to the blank line) and a context that ends when
  // the server stops; whatever it does not close is closed after it returns.
  using Script = std::function<void(net::Conn& c, const std::string& head, const Context& stop)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = std::move(net::ListenTCP("127.0.0.1:0").value());
    stop_ = WithCancel(Background());
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stop_.cancel();
    (void)listener_->Close();
    accept_.join();
    for (auto& t : conns_) t.join();
  }

  std::string addr() const { return listener_->Addr(); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }
  std::vector<std::string> heads() const {
    qv::MutexLock lock(mu_);
    return heads_;
  }
  void setScript(Script s) {
    qv::MutexLock lock(mu_);
    script_ = std::move(s);
  }

  // Scripts.
  static Script reply(std::string bytes) {
    return [bytes](net::Conn& c, const std::string&, const Context& stop) {
      (void)c.Write(stop, AsBytes(bytes));
    };
  }
  static Script answer(int status, std::string body, std::string type = "application/json") {
    return reply("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                 "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body);
  }
  static Script hang() {
    return [](net::Conn&, const std::string&, const Context& stop) { stop.Wait(); };
  }
  static Script closeAtOnce() {
    return [](net::Conn& c, const std::string&, const Context&) { (void)c.Close(); };
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept(stop_.ctx);
      if (!c.ok()) return;
      std::shared_ptr<net::Conn> conn = std::move(c).value();
      qv::MutexLock lock(mu_);
      conns_.emplace_back([this, conn] { serve(*conn); });
    }
  }
  void serve(net::Conn& c) {
    std::string head;
    uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(stop_.ctx, MutableByteView(buf, sizeof buf));
      if (!n.ok()) return;
      head.append(reinterpret_cast<const char*>(buf), *n);
    }
    Script s;
    {
      qv::MutexLock lock(mu_);
      heads_.push_back(head);
      s = script_;
    }
    s(c, head, stop_.ctx);
    (void)c.Close();
  }

  mutable qv::Mutex mu_;
  Script script_;
  std::vector<std::string> heads_;
  std::vector<std::thread> conns_;
  std::unique_ptr<net::Listener> listener_;
  CancelContext stop_;
  std::thread accept_;
};

}  // namespace qv::app::testing

// A stand-in for the daemon's local API on a unix socket in a temporary folder, for the
// command-line client's tests: canned replies by path, every request kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/http/server.h"
#include "platform/net/unix_socket.h"
#include "test/support/temp_dir.h"

namespace qv::cli::testing {

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  bool stall = false;  // never answers
};

// Paths without a reply get the text 404 the daemon's router gives.
class FakeAPI {
 public:
  FakeAPI() : dir_("qv-cli"), socket_(dir_.File("api.sock")) {
    server_ = std::make_unique<http::Server>(http::ServerOptions{
        .handler = [this](http::ResponseWriter& w, const http::Request& r) { Handle(w, r); }});
    auto l = net::ListenUnix(socket_);
    if (!l.ok()) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener_ = std::move(*l);
    serving_ = std::thread([this] { server_->Serve(*listener_).ok(); });
  }
  ~FakeAPI() {
    {
      qv::MutexLock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  const std::string& socket() const { return socket_; }
  void Set(const std::string& path, Reply r) {
    qv::MutexLock lock(mu_);
    replies_[path] = std::move(r);
  }
  std::vector<http::Request> requests() const {
    qv::MutexLock lock(mu_);
    return requests_;
  }
  // Waits (in real time, bounded) until n requests have arrived.
  bool WaitForRequests(size_t n) {
    qv::UniqueLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&]() QV_REQUIRES(mu_) { return requests_.size() >= n; });
  }

 private:
  void Handle(http::ResponseWriter& w, const http::Request& r) {
    Reply reply{404, "text/plain; charset=utf-8", "404 page not found\n"};
    {
      qv::UniqueLock lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
      if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
      if (reply.stall) {
        cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return released_; });
        return;
      }
    }
    if (!reply.content_type.empty()) w.header().Set("Content-Type", reply.content_type);
    w.WriteHeader(reply.status);
    w.Write(reply.body).ok();
  }

  testsupport::TempDir dir_;
  std::string socket_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<net::Listener> listener_;
  std::thread serving_;
  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  std::map<std::string, Reply> replies_;
  std::vector<http::Request> requests_;
  bool released_ = false;
};

}  // namespace qv::cli::testing

// A stand-in for the daemon behind the local API: serves a status record the test sets, records
// every call in order, fails a method with a text the test chooses, and can hold the exit command
// until released (to show that other requests do not wait for it).
#pragma once

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/localapi.h"
#include "platform/base/mutex.h"

namespace qv::testsupport {

class FakeLocalDaemon final : public daemon::LocalAPIDaemon {
 public:
  daemon::Status Status() const override {
    qv::MutexLock lock(mu_);
    calls_.push_back("Status");
    return status_;
  }
  Error SetExit(std::string_view name) override {
    qv::UniqueLock lock(mu_);
    calls_.push_back("SetExit(" + std::string(name) + ")");
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return !hold_; });
    --held_;
    if (Error e = FailLocked("SetExit"); !e.ok()) return e;
    status_.SelectedExit = std::string(name);
    return Error();
  }
  Error ClearExit() override {
    qv::MutexLock lock(mu_);
    calls_.push_back("ClearExit");
    if (Error e = FailLocked("ClearExit"); !e.ok()) return e;
    status_.SelectedExit.clear();
    status_.ActiveExit.clear();
    return Error();
  }
  Error SetInternetFallback(bool enabled) override {
    qv::MutexLock lock(mu_);
    calls_.push_back(std::string("SetInternetFallback(") + (enabled ? "true" : "false") + ")");
    if (Error e = FailLocked("SetInternetFallback"); !e.ok()) return e;
    status_.InternetFallback = enabled;
    return Error();
  }
  Error SetSystemLocation(double latitude, double longitude) override {
    qv::MutexLock lock(mu_);
    calls_.push_back("SetSystemLocation(" + Num(latitude) + "," + Num(longitude) + ")");
    return FailLocked("SetSystemLocation");
  }
  std::optional<std::string> Resolve(std::string_view name) const override {
    qv::MutexLock lock(mu_);
    calls_.push_back("Resolve(" + std::string(name) + ")");
    auto it = names_.find(std::string(name));
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }

  void SetStatus(daemon::Status s) {
    qv::MutexLock lock(mu_);
    status_ = std::move(s);
  }
  void SetName(std::string name, std::string ip) {
    qv::MutexLock lock(mu_);
    names_[std::move(name)] = std::move(ip);
  }
  // Every later call of method fails with text, until cleared with "".
  void Fail(const std::string& method, std::string text) {
    qv::MutexLock lock(mu_);
    fail_[method] = std::move(text);
  }
  std::vector<std::string> Calls() {
    qv::MutexLock lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    qv::MutexLock lock(mu_);
    calls_.clear();
  }
  // While held, SetExit waits inside until Release.
  void Hold() {
    qv::MutexLock lock(mu_);
    hold_ = true;
  }
  void Release() {
    qv::MutexLock lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until a SetExit call is waiting inside.
  bool WaitHeld() {
    qv::UniqueLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&]() QV_REQUIRES(mu_) { return held_ > 0; });
  }

 private:
  static std::string Num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  Error FailLocked(const std::string& method) {
    auto it = fail_.find(method);
    if (it == fail_.end() || it->second.empty()) return Error();
    return Error::New(it->second);
  }

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  daemon::Status status_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> fail_;
  mutable std::vector<std::string> calls_;
  bool hold_ = false;
  int held_ = 0;
};

// A daemon that keeps its record in the shared form and hands out its snapshot, as the real one
// does, taken under its lock per request.
class SnapshotDaemon final : public daemon::LocalAPIDaemon {
 public:
  SnapshotDaemon() = default;
  explicit SnapshotDaemon(daemon::Status s) { status_.edit() = std::move(s); }
  daemon::Status Status() const override { return *StatusSnapshot(); }
  std::shared_ptr<const daemon::Status> StatusSnapshot() const override {
    qv::MutexLock lock(mu_);
    return status_.snapshot();
  }
  void Edit(const std::function<void(daemon::Status&)>& f) {
    qv::MutexLock lock(mu_);
    f(status_.edit());
  }
  Error SetExit(std::string_view) override { return Error(); }
  Error ClearExit() override { return Error(); }
  Error SetInternetFallback(bool) override { return Error(); }
  Error SetSystemLocation(double, double) override { return Error(); }
  std::optional<std::string> Resolve(std::string_view) const override { return std::nullopt; }

 private:
  mutable qv::Mutex mu_;
  daemon::SharedStatus status_;
};

}  // namespace qv::testsupport

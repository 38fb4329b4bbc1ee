// The app's one connection to the daemon: polls its status over the loopback listener every two
// seconds, publishes the last status and whether the daemon answered, sends the user's route and
// fallback changes and forwards the system location. Everything runs on the main executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/core/env.h"
#include "menubar-app/core/executor.h"
#include "menubar-app/core/location_manager.h"
#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/mesh_status.h"
#include "menubar-app/core/observable.h"

namespace qv::app {

using namespace std::chrono_literals;

struct QueryItem {
  std::string name;
  std::string value;
  bool operator==(const QueryItem&) const = default;
};

// The shortest text that reads back as exactly v, written the way the app's platform writes a
// double: "0.5", "-122.0", "0.0001", "1e-05", "1e+16", "-0.0".
std::string doubleDescription(double v);
// Items in order, each name=value, joined with "&"; "" when there are none. Bytes a query may
// hold stay as they are, except "&" and "=" (they would split the item) and "+" (the daemon reads
// it as a space); every other byte is %XX.
std::string percentEncodedQuery(const std::vector<QueryItem>& items);

class Store final : public Observable, public std::enable_shared_from_this<Store> {
 public:
  // The daemon's loopback listener; the daemon serves it when started with -gui on this address.
  static constexpr std::string_view kBase = "http://127.0.0.1:8088";
  static constexpr Duration kPollInterval = 2s;
  // Changes and location reports; the status poll takes the client's default.
  static constexpr Duration kRequestTimeout = 60s;
  // Accuracy asked of the location service.
  static constexpr double kLocationAccuracyMeters = 3000;

  // Builds the store and starts polling. base is for tests that run a listener elsewhere.
  static std::shared_ptr<Store> create(AppEnv& env, std::string base = std::string(kBase));
  // Stops the timer; polls still running find the store gone.
  ~Store();

  // The last status decoded from a good poll; a failed poll leaves it.
  Published<std::optional<MeshStatus>> status{*this, std::nullopt};
  // False after a failed poll or change, true again after the next good poll.
  Published<bool> reachable{*this, true};
  // A route change in progress: the exit's name, "" for direct; set by the panel, cleared here.
  Published<std::optional<std::string>> requestedExit{*this, std::nullopt};

  // One status poll; done runs once it has written its result. The store is held until then.
  void refresh(std::function<void()> done = {});
  // One change request (POST base + path + query); returns at once. A 2xx answer is followed by
  // one full poll, then requestedExit is cleared; anything else sets reachable to false and
  // clears requestedExit. The answer's body is never read.
  void mutate(std::string path, std::vector<QueryItem> query = {});
  // Sends one location; its answer is ignored.
  void reportSystemLocation(Coordinate coordinate);

  const std::string& base() const { return base_; }

 private:
  struct Tag {};

 public:
  Store(Tag, AppEnv& env, std::string base);

 private:
  void start();
  // The poll behind refresh and the timer. A timer's poll holds the store only weakly, so a
  // released store is not kept alive by polls that a slow daemon leaves hanging.
  void poll(bool hold, std::function<void()> done);
  void applyPoll(const Result<HttpResponse>& answer);
  std::string url(std::string_view path, const std::vector<QueryItem>& query) const;

  AppEnv& env_;
  const std::string base_;
  std::optional<TaskHandle> timer_;
  std::unique_ptr<SystemLocationReporter> locationReporter_;
};

}  // namespace qv::app

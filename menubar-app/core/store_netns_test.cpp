// The store against a real quorvalend: the demo's mesh comes up with a serving its loopback
// listener on 127.0.0.1:8088, and the store runs on a thread inside a's namespace. It sees the
// first status, an exit change it sends, the daemon stopping (unreachable, the last status kept)
// and starting again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "menubar-app/core/defaults.h"
#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/platform_http_client.h"
#include "menubar-app/core/seam_fakes.h"
#include "menubar-app/core/store.h"
#include "platform/base/bytes.h"
#include "test/demo/scenario.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// The daemon answers in real time while the poll timer runs on the executor's clock, moved on
// two seconds for every half second of real waiting.
bool waitFor(ManualExecutor& ex, const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ex.runUntil(cond, 500ms)) return true;
    ex.advance(Store::kPollInterval);
  }
  return cond();
}

Error StoreAgainstA(demo::Mesh& mesh) {
  Error result;
  mesh.InNamespace("a", [&] {
    ManualExecutor ex;
    PlatformHttpClient http(ex);  // its workers start here, inside a's namespace
    MemoryDefaults defaults;
    testing::FixedLanguages languages;
    testing::RecordingWorkspace workspace;
    testing::ScriptedAlerts alerts;
    AppEnv env{ex, defaults, languages, workspace, alerts, http, {}};
    auto store = Store::create(env);  // http://127.0.0.1:8088, as the app has it
    auto fail = [&](const std::string& what) {
      const auto& s = store->status.get();
      result = Error::New(StrCat(what, " (reachable ", store->reachable.get(), ", state ",
                                 s ? s->state : "none", ", selected exit ",
                                 s ? s->selectedExit : "-", ")"));
    };

    if (!waitFor(
            ex, [&] { return store->status.get() && store->reachable.get(); }, 20s)) {
      return fail("no first status from a's loopback listener");
    }
    std::cout << "   first status: state " << store->status.get()->state << ", "
              << store->status.get()->peers.size() << " peers, self "
              << store->status.get()->selfNode.name << std::endl;
    if (store->status.get()->selfNode.name != "mac-a") return fail("the status is not a's");

    // An exit change: the status after it shows the exit selected, then none once cleared.
    store->requestedExit.set("mac-b");
    store->mutate("/localapi/exit/use", {{"name", "mac-b"}});
    if (!waitFor(
            ex, [&] { return !store->requestedExit.get().has_value(); }, 20s) ||
        !store->reachable.get() || store->status.get()->selectedExit != "mac-b") {
      return fail("exit use mac-b not seen in the next status");
    }
    std::cout << "   after exit use: selected exit " << store->status.get()->selectedExit
              << ", active exit " << store->status.get()->activeExit << std::endl;
    store->requestedExit.set("");
    store->mutate("/localapi/exit/clear");
    if (!waitFor(
            ex, [&] { return !store->requestedExit.get().has_value(); }, 20s) ||
        !store->reachable.get() || !store->status.get()->selectedExit.empty()) {
      return fail("exit clear not seen in the next status");
    }

    // The daemon stops: unreachable, the last status stays on show.
    const MeshStatus last = *store->status.get();
    if (Error e = mesh.StopNode("a"); !e.ok()) {
      result = e;
      return;
    }
    if (!waitFor(
            ex, [&] { return !store->reachable.get(); }, 20s)) {
      return fail("still reachable with a's daemon stopped");
    }
    if (store->status.get() != last) return fail("the last status was not kept");
    if (ex.pendingTimed() != 1) return fail("the poll timer stopped");
    std::cout << "   daemon stopped: unreachable, last status kept (state " << last.state << ")"
              << std::endl;

    // And starts again.
    if (Error e = mesh.StartNode("a"); !e.ok()) {
      result = e;
      return;
    }
    if (!waitFor(
            ex, [&] { return store->reachable.get(); }, 60s)) {
      return fail("not reachable again once a's daemon restarted");
    }
    std::cout << "   after the restart: state " << store->status.get()->state << std::endl;
  });
  return result;
}

TEST(StoreNetns, AgainstARealDaemonStoppedAndStartedAgain) {
  const demo::Programs programs = demo::BuiltPrograms();
  if (std::string why = demo::UnavailableReason(programs); !why.empty()) GTEST_SKIP() << why;
  demo::Options opt;
  opt.last_step = 3;
  opt.daemon_flags = {{"a", {"-gui", "127.0.0.1:8088"}}};
  opt.while_running = demo::ExtraStep{"the app's store in a", StoreAgainstA};
  const demo::Report report = demo::RunScenario(programs, std::cout, opt);
  ASSERT_TRUE(report.unavailable.empty()) << report.unavailable;
  std::cout << demo::SummaryTable(report);
  const demo::StepResult* failed = report.firstFailure();
  ASSERT_EQ(failed, nullptr) << "step " << failed->number << " (" << failed->name
                             << ") fails: " << failed->detail;
}

}  // namespace
}  // namespace qv::app

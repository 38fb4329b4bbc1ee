// The command-line client against the daemon's own local API route table, served on a unix
// socket over a scripted daemon: both halves of the wire agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "cmd/quorvalen/cli.h"
#include "internal/daemon/localapi.h"
#include "internal/daemon/status/status_json.h"
#include "platform/base/mutex.h"
#include "test/support/temp_dir.h"

namespace qv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScriptedDaemon final : public daemon::LocalAPIDaemon {
 public:
  daemon::Status Status() const override {
    qv::MutexLock lock(mu_);
    return status_;
  }
  Error SetExit(std::string_view name) override {
    qv::MutexLock lock(mu_);
    calls_.push_back("SetExit(" + std::string(name) + ")");
    if (name == "nope") return Error::New("exit \"nope\" not found in the network map");
    status_.SelectedExit = std::string(name);
    return {};
  }
  Error ClearExit() override {
    qv::MutexLock lock(mu_);
    calls_.push_back("ClearExit()");
    if (fail_clear_) return Error::New("clear exit: route restore failed");
    status_.SelectedExit.clear();
    status_.ActiveExit.clear();
    return {};
  }
  Error SetInternetFallback(bool) override { return {}; }
  Error SetSystemLocation(double, double) override { return {}; }
  std::optional<std::string> Resolve(std::string_view name) const override {
    if (name == "nas.alice.quorvalen.internal") return "100.64.0.7";
    return std::nullopt;
  }

  void SetStatus(daemon::Status s) {
    qv::MutexLock lock(mu_);
    status_ = std::move(s);
  }
  void FailClear() {
    qv::MutexLock lock(mu_);
    fail_clear_ = true;
  }
  std::vector<std::string> calls() const {
    qv::MutexLock lock(mu_);
    return calls_;
  }

 private:
  mutable qv::Mutex mu_;
  daemon::Status status_;
  std::vector<std::string> calls_;
  bool fail_clear_ = false;
};

class CLIWithLocalAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.File("quorvalend.sock");
    auto l = daemon::listenLocal(socket_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    mux_ = daemon::buildMux(daemon_);
    auto [ctx, cancel] = WithCancel(Background());
    stop_ = cancel;
    serving_ = std::thread(
        [this, ctx = ctx] { daemon::serveListener(ctx, *listener_, mux_.AsHandler()).ok(); });
  }
  void TearDown() override {
    if (stop_) stop_();
    if (serving_.joinable()) serving_.join();
  }

  struct Outcome {
    std::string out, err;
    int status;
  };
  Outcome RunCLI(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = cli::Run(
        args,
        [this](const char* name) -> const char* {
          return std::string_view(name) == "QUORVALEN_SOCKET" ? socket_.c_str() : nullptr;
        },
        out, err);
    return {out.str(), err.str(), status};
  }

  testsupport::TempDir dir_{"qv-cli-api"};
  std::string socket_;
  ScriptedDaemon daemon_;
  std::unique_ptr<net::Listener> listener_;
  http::Mux mux_;
  CancelFunc stop_;
  std::thread serving_;
};

TEST_F(CLIWithLocalAPI, EveryCommandRoundTrips) {
  daemon::Status st;
  st.State = "Running";
  st.CoordURL = "https://c.test";
  st.Version = 5;
  st.Self = {.Name = "mac", .MeshIP = "100.64.0.1", .KeyShort = "k1"};
  st.Peers = {{.Name = "b x",
               .MeshIP = "100.64.0.2",
               .KeyShort = "k2",
               .Role = "exit",
               .Online = true,
               .PathType = "direct"}};
  st.DNS = "system";
  daemon_.SetStatus(st);

  Outcome o = RunCLI({"status"});
  EXPECT_EQ(o.out,
            "State:   Running\n"
            "Coord:   https://c.test\n"
            "Self:    100.64.0.1  mac  (k1)\n"
            "Exit:    none (direct egress)\n"
            "Kill sw: off\n"
            "DNS:     system\n"
            "Netmap:  v5, 1 peer\n"
            "\n"
            "MESH IP     NAME  ROLE  PATH    ONLINE  KEY\n"
            "100.64.0.2  b x   exit  direct  yes     k2\n");
  EXPECT_EQ(o.status, 0);

  o = RunCLI({"status", "--json"});
  EXPECT_EQ(o.out, json::MarshalIndent(st, "", "  ") + "\n");

  // A name with a space and a plus sign arrives as it was typed.
  o = RunCLI({"exit", "use", "b x+"});
  EXPECT_EQ(o.out,
            "Now routing all traffic through exit \"b x+\".\n"
            "Exit:    b x+ (connecting; not carrying traffic yet)\n");
  EXPECT_EQ(o.status, 0);

  o = RunCLI({"exit", "use", "nope"});
  EXPECT_EQ(o.err, "quorvalen: exit \"nope\" not found in the network map\n");
  EXPECT_EQ(o.status, 1);

  o = RunCLI({"exit", "none"});
  EXPECT_EQ(o.out, "Direct egress resumed (no exit node).\nExit:    none (direct egress)\n");
  EXPECT_EQ(o.status, 0);

  daemon_.FailClear();
  o = RunCLI({"exit", "clear"});
  EXPECT_EQ(o.err, "quorvalen: clear exit: route restore failed\n");
  EXPECT_EQ(o.status, 1);

  EXPECT_EQ(daemon_.calls(), (std::vector<std::string>{"SetExit(b x+)", "SetExit(nope)",
                                                       "ClearExit()", "ClearExit()"}));

  o = RunCLI({"dns", "nas.alice.quorvalen.internal"});
  EXPECT_EQ(o.out, "100.64.0.7\n");
  EXPECT_EQ(o.status, 0);
  o = RunCLI({"dns", "x.quorvalen.internal"});
  EXPECT_EQ(o.err, "quorvalen: x.quorvalen.internal not found\n");
  EXPECT_EQ(o.status, 1);
}

TEST_F(CLIWithLocalAPI, AStoppedAPIIsUnreachable) {
  stop_();
  serving_.join();
  const Outcome o = RunCLI({"status"});
  EXPECT_THAT(o.err, StartsWith("quorvalen: cannot reach quorvalend at " + socket_ + ": "));
  EXPECT_THAT(o.err, HasSubstr("\nis the daemon running? start it with: quorvalend\n"));
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace qv::cli

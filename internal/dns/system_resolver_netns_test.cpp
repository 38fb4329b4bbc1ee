// The resolver takeover for real inside a namespace: the stand-in's tools in translate mode keep
// a model of the Mac's network services and write its resolv.conf, the mesh name server listens
// on 127.0.0.1:53, and dig (with that resolv.conf bound over /etc/resolv.conf in a mount
// namespace of its own, so the host's file is never touched) asks whatever the system resolver
// currently names. The router namespace holds the network's own resolver.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/dns/server.h"
#include "internal/dns/system_resolver.h"
#include "internal/dns/test_nodes.h"
#include "internal/dns/test_upstream.h"
#include "platform/base/bytes.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/net/udp.h"
#include "platform/proc/runner.h"
#include "test/support/netns.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::dns {
namespace {

using ::testing::HasSubstr;
using testsupport::Netns;
using testsupport::ReadFile;

// The router's resolver: every A question answered with 198.51.100.7.
constexpr const char* kRouterDNS = "192.168.50.1";
constexpr const char* kRouterAnswer = "198.51.100.7";

class RouterResolver {
 public:
  explicit RouterResolver(Netns& ns) {
    ns.Do([&] {
      auto c = net::ListenUDP(StrCat(kRouterDNS, ":53"));
      ASSERT_TRUE(c.ok()) << c.error().message();
      conn_ = std::move(*c);
    });
    if (conn_) thread_ = std::thread([this] { Run(); });
  }
  ~RouterResolver() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    Bytes buf(kMaxMessage);
    for (;;) {
      auto r = conn_->ReadFrom(stop_.ctx, buf);
      if (!r.ok()) return;
      Bytes reply = testing::FakeUpstream::Reply(ByteView(buf.data(), r->n));
      if (!reply.empty()) (void)conn_->WriteTo(stop_.ctx, reply, r->from);
    }
  }

  CancelContext stop_ = WithCancel(Background());
  std::unique_ptr<net::UDPConn> conn_;
  std::thread thread_;
};

class ResolverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"dig", "unshare", "mount"}) {
      if (testsupport::SystemTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    // Names inside the namespaces only; the pair is made inside mac.
    auto pair = testsupport::MakeRoutedPair("en0", "rt0", "utun3");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    mac_ = std::move(pair->mac);
    router_ = std::move(pair->router);
    router_dns_ = std::make_unique<RouterResolver>(*router_);
    folder_.SetMode("translate");
  }

  void TearDown() override {
    serve_ctx_.cancel();
    if (serve_.joinable()) serve_.join();
    if (server_ && mac_) mac_->Do([&] { server_.reset(); });
  }

  // Wi-Fi on en0 with servers from DHCP (the router) and the given manual ones, after a
  // disabled service (whose servers would show as a scoped resolver if it were enabled).
  void WriteServices(const std::vector<std::string>& manual) {
    std::string list;
    for (const auto& s : manual) list += (list.empty() ? "\"" : ", \"") + s + "\"";
    std::ofstream(folder_.StateFile("network.json"))
        << R"({"services": [)"
        << R"({"name": "USB 10/100/1000 LAN", "device": "en7", "enabled": false, )"
        << R"("dhcp_dns": ["10.7.0.1"]},)"
        << R"({"name": "Wi-Fi", "device": "en0", "dns": [)" << list << R"(], "dhcp_dns": [")"
        << kRouterDNS << R"("]}]})";
  }

  // The mesh name server on 127.0.0.1:53 forwarding to upstreams; its threads, and so the
  // sockets of its forwards, live in mac.
  void StartMeshServer(std::vector<std::string> upstreams) {
    mac_->Do([&] {
      auto zone = NewZone("mesh.test");
      std::vector<types::Node> peers = {testing::MakeNode("Box", "alice", {"100.64.0.5"})};
      zone->Rebuild(testing::MakeNode("self", "alice", {"100.64.0.1"}), peers);
      auto s = NewServer(zone, "127.0.0.1:53", std::move(upstreams));
      ASSERT_TRUE(s.ok()) << s.error().message();
      server_ = std::move(*s);
      serve_ = std::thread([this] { (void)server_->Serve(serve_ctx_.ctx); });
    });
  }

  std::unique_ptr<SystemResolver> NewResolver() {
    std::unique_ptr<SystemResolver> r;
    mac_->Do([&] { r = NewSystemResolver(tools_, state_.path(), logger_); });
    return r;
  }
  template <typename F>
  auto InMac(F fn) {
    decltype(fn()) out{};
    mac_->Do([&] { out = fn(); });
    return out;
  }

  // What the system resolver answers for name, as dig without a server sees it.
  std::string Lookup(const std::string& name) {
    const std::string script =
        "mount --bind \"$0\" /etc/resolv.conf && exec dig +short +time=3 +tries=2 \"$1\" A";
    auto out =
        mac_->Run(testsupport::SystemTool("unshare"),
                  {"--mount", "/bin/sh", "-c", script, folder_.StateFile("resolv.conf"), name},
                  std::chrono::seconds(20));
    return out.ok() ? *out : "failed: " + out.error().message();
  }

  std::string ManualServers() {
    proc::RealRunner real;
    proc::ToolRunner tools(folder_.root(), real);
    std::string text;
    mac_->Do([&] {
      auto out = tools.Run(Background(),
                           {.path = "/usr/sbin/networksetup", .args = {"-getdnsservers", "Wi-Fi"}});
      text = out.ok() ? out->output : "failed: " + out.error().message();
    });
    return text;
  }

  bool HasBackup() const { return std::filesystem::exists(state_.File(kResolverBackupFile)); }

  std::unique_ptr<Netns> mac_, router_;
  std::unique_ptr<RouterResolver> router_dns_;
  macos::testing::ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  testsupport::TempDir state_{"qv-resolver-state"};
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Logger> logger_ = std::make_shared<log::Logger>(sink_);
  CancelContext serve_ctx_ = WithCancel(Background());
  std::unique_ptr<Server> server_;
  std::thread serve_;
};

TEST_F(ResolverNetns, TakesOverAndHandsBackTheService) {
  struct Case {
    const char* name;
    std::vector<std::string> manual;
    std::string restored;  // what -getdnsservers shows after Restore
  };
  const std::vector<Case> cases = {
      {"DHCP servers only", {}, "There aren't any DNS Servers set on Wi-Fi.\n"},
      {"a manual server", {kRouterDNS}, StrCat(kRouterDNS, "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteServices(c.manual);
    ASSERT_EQ(ManualServers(), c.restored);
    auto resolver = NewResolver();
    auto ups = InMac([&] { return resolver->CurrentUpstreams(); });
    ASSERT_EQ(ups, (std::vector<std::string>{StrCat(kRouterDNS, ":53")}));
    if (!server_) StartMeshServer(ups);

    ASSERT_TRUE(InMac([&] { return resolver->Install("127.0.0.1"); }).ok());
    EXPECT_EQ(ManualServers(), "127.0.0.1\n");
    EXPECT_TRUE(HasBackup());
    // Mesh names from the zone, others through the router's resolver.
    EXPECT_EQ(Lookup("box.alice.mesh.test"), "100.64.0.5\n");
    EXPECT_EQ(Lookup("www.example.org"), StrCat(kRouterAnswer, "\n"));

    ASSERT_TRUE(InMac([&] { return resolver->Restore(); }).ok());
    EXPECT_EQ(ManualServers(), c.restored);
    EXPECT_FALSE(HasBackup());
    EXPECT_THAT(ReadFile(folder_.StateFile("resolv.conf")),
                HasSubstr(StrCat("nameserver ", kRouterDNS, "\n")));
    // The router's resolver answers every name now, mesh names too.
    EXPECT_EQ(Lookup("box.alice.mesh.test"), StrCat(kRouterAnswer, "\n"));
    EXPECT_THAT(folder_.argvs(), ::testing::Contains(std::vector<std::string>{
                                     "/usr/bin/killall", "-HUP", "mDNSResponder"}));
    folder_.ClearLog();
  }
}

// A daemon killed while it held the service: the next start puts the servers back from the
// backup; without the backup, the DHCP servers are found behind the loopback one.
TEST_F(ResolverNetns, ADaemonKilledWhileHoldingTheServiceIsUndone) {
  WriteServices({"9.9.9.9"});
  auto first = NewResolver();
  ASSERT_TRUE(InMac([&] { return first->Install("127.0.0.1"); }).ok());
  mac_->Do([&] { first.reset(); });  // never restored
  ASSERT_EQ(ManualServers(), "127.0.0.1\n");
  auto second = NewResolver();
  EXPECT_EQ(ManualServers(), "9.9.9.9\n");
  EXPECT_FALSE(HasBackup());
  EXPECT_THAT(sink_->Lines().back(),
              HasSubstr("restored resolver settings left by an earlier run"));

  // The same kill with the backup lost as well.
  ASSERT_TRUE(InMac([&] { return second->Install("127.0.0.1"); }).ok());
  mac_->Do([&] { second.reset(); });
  std::filesystem::remove(state_.File(kResolverBackupFile));
  auto third = NewResolver();
  EXPECT_EQ(ManualServers(), "127.0.0.1\n");
  EXPECT_EQ(InMac([&] { return third->CurrentUpstreams(); }),
            (std::vector<std::string>{StrCat(kRouterDNS, ":53")}));
  ASSERT_TRUE(InMac([&] { return third->Install("127.0.0.1"); }).ok());
  ASSERT_TRUE(InMac([&] { return third->Restore(); }).ok());
  EXPECT_EQ(ManualServers(), "There aren't any DNS Servers set on Wi-Fi.\n");
}

// A backup left for a service the Mac no longer has: the stand-in exits 4 as networksetup does,
// the backup is dropped with a warning, and the takeover of the service that is there works.
TEST_F(ResolverNetns, ABackupOfAServiceThatIsGoneDoesNotBlockTheTakeover) {
  WriteServices({"9.9.9.9"});
  state_.WriteFile(kResolverBackupFile,
                   R"({"service":"Thunderbolt Bridge","servers":["1.1.1.1"]})");
  auto resolver = NewResolver();
  EXPECT_FALSE(HasBackup());
  EXPECT_THAT(sink_->Lines().back(),
              HasSubstr("its network service no longer exists\" service=\"Thunderbolt Bridge\""));
  EXPECT_EQ(ManualServers(), "9.9.9.9\n");

  ASSERT_TRUE(InMac([&] { return resolver->Install("127.0.0.1"); }).ok());
  EXPECT_EQ(ManualServers(), "127.0.0.1\n");
  ASSERT_TRUE(InMac([&] { return resolver->Restore(); }).ok());
  EXPECT_EQ(ManualServers(), "9.9.9.9\n");
  EXPECT_FALSE(HasBackup());
}

}  // namespace
}  // namespace qv::dns

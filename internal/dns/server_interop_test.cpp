// The name server against independent DNS software on loopback: dig (BIND 9) as the client and
// dnsmasq as a real upstream.
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dns/server.h"
#include "internal/dns/test_nodes.h"
#include "internal/dns/test_upstream.h"
#include "platform/net/udp.h"
#include "platform/proc/command.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::dns {
namespace {

using testing::FakeUpstream;
using Mode = FakeUpstream::Mode;

constexpr std::string_view kMeshSuffix = "mesh.test";

struct Dig {
  std::string status;                // "NOERROR", "NXDOMAIN", ...
  std::set<std::string> flags;       // "qr", "aa", ...
  std::vector<std::string> answers;  // records, fields separated by one space
  size_t size = 0;                   // "MSG SIZE rcvd"
  std::string output;
};

// Runs dig against server with the options, the name and the type, and reads its report.
Dig RunDig(const net::AddrPort& server, const std::vector<std::string>& options,
           const std::string& name, const std::string& type) {
  proc::Command cmd;
  cmd.path = testsupport::SystemTool("dig");
  cmd.args = {"@" + server.Addr().String(), "-p", std::to_string(server.Port()), "+tries=1"};
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  cmd.args.push_back(name);
  cmd.args.push_back(type);
  cmd.timeout = 30s;
  cmd.check_exit = false;
  Dig d;
  auto out = proc::Run(Background(), cmd);
  if (!out.ok()) {
    d.output = out.error().message();
    return d;
  }
  d.output = out->output;
  std::istringstream in(d.output);
  bool answers = false;
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("status: "); at != std::string::npos) {
      d.status = line.substr(at + 8, line.find(',', at) - at - 8);
    } else if (line.rfind(";; flags: ", 0) == 0) {
      std::istringstream words(line.substr(10, line.find(';', 10) - 10));
      for (std::string w; words >> w;) d.flags.insert(w);
    } else if (line.rfind(";; MSG SIZE  rcvd: ", 0) == 0) {
      d.size = std::stoul(line.substr(19));
    } else if (line == ";; ANSWER SECTION:") {
      answers = true;
    } else if (line.empty()) {
      answers = false;
    } else if (answers) {
      std::istringstream words(line);
      std::string rec;
      for (std::string w; words >> w;) rec += (rec.empty() ? "" : " ") + w;
      d.answers.push_back(rec);
    }
  }
  return d;
}

using testing::MakeNode;

// A free UDP port on 127.0.0.1 for a peer to bind.
uint16_t FreePort() {
  auto c = net::ListenUDP("127.0.0.1:0");
  if (!c.ok()) return 0;
  return (*c)->LocalAddr().Port();
}

class ServerInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::SystemTool("dig").empty()) {
      GTEST_SKIP() << "dig is not installed (bind9-dnsutils; run scripts/bootstrap)";
    }
  }
  void TearDown() override {
    ctx_.cancel();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  void Start(std::vector<std::string> upstreams) {
    auto zone = NewZone(kMeshSuffix);
    std::vector<types::Node> peers = {MakeNode("Box", "alice", {"100.64.0.5", "fd7a::5"})};
    zone->Rebuild(MakeNode("self", "alice", {"100.64.0.1"}), peers);
    auto s = NewServer(zone, "127.0.0.1:0", std::move(upstreams));
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    serve_ = std::thread([this] { (void)server_->Serve(ctx_.ctx); });
  }

  // dnsmasq answering names under up.test from a hosts file; returns its address. The port is
  // found free and then handed over, so a parallel test can take it first: a start that loses
  // the port is retried on another.
  std::string StartDnsmasq(const std::string& hosts) {
    const std::string bin = testsupport::SystemTool("dnsmasq");
    if (bin.empty()) return "";
    dir_.WriteFile("hosts", hosts);
    std::string output;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = FreePort();
      proc::Command cmd;
      cmd.path = bin;
      cmd.args = {"--keep-in-foreground",
                  "--conf-file=/dev/null",
                  "--no-resolv",
                  "--no-hosts",
                  "--addn-hosts=" + dir_.File("hosts"),
                  "--local=/up.test/",
                  "--local-ttl=300",
                  "--listen-address=127.0.0.1",
                  "--bind-interfaces",
                  "--port=" + std::to_string(port),
                  "--pid-file=",
                  "--user=root"};
      dnsmasq_ = std::make_unique<testsupport::PeerProcess>(cmd);
      // Ready once it answers.
      const net::AddrPort addr(net::IPAddr::MustParse("127.0.0.1"), port);
      auto client = net::ListenUDP("127.0.0.1:0");
      if (!client.ok()) return "";
      Bytes q = testing::MakeQuery(1, "ready.up.test", kTypeA);
      for (int i = 0; i < 100 && !dnsmasq_->Exited(); ++i) {
        (void)(*client)->WriteTo(Background(), q, addr);
        auto ctx = WithTimeout(Background(), 100ms);
        Bytes buf(kMaxMessage);
        if ((*client)->ReadFrom(ctx.ctx, buf).ok()) return addr.String();
      }
      output = dnsmasq_->Output();
      if (output.find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "dnsmasq did not start: " << output;
    return "";
  }

  CancelContext ctx_ = WithCancel(Background());
  std::unique_ptr<Server> server_;
  std::thread serve_;
  testsupport::TempDir dir_{"qv-dns-interop"};
  std::unique_ptr<testsupport::PeerProcess> dnsmasq_;
};

TEST_F(ServerInteropTest, DigGetsZoneAnswers) {
  Start({});
  struct Case {
    std::string name, type;
    std::string status;
    std::set<std::string> flags;
    std::vector<std::string> answers;
  };
  for (const Case& c : std::vector<Case>{
           {"box.alice.mesh.test",
            "A",
            "NOERROR",
            {"qr", "aa"},
            {"box.alice.mesh.test. 300 IN A 100.64.0.5"}},
           {"box.alice.mesh.test",
            "AAAA",
            "NOERROR",
            {"qr", "aa"},
            {"box.alice.mesh.test. 300 IN AAAA fd7a::5"}},
           {"self.alice.mesh.test", "AAAA", "NOERROR", {"qr", "aa"}, {}},
           {"box.alice.mesh.test", "MX", "NOERROR", {"qr", "aa"}, {}},
           {"BoX.ALICE.Mesh.TEST",
            "A",
            "NOERROR",
            {"qr", "aa"},
            {"BoX.ALICE.Mesh.TEST. 300 IN A 100.64.0.5"}},
           {"nobody.alice.mesh.test", "A", "NXDOMAIN", {"qr", "aa"}, {}},
           {"mesh.test", "A", "NXDOMAIN", {"qr", "aa"}, {}},
           // No upstreams: authoritative NXDOMAIN, and no recursion offered.
           {"example.org", "A", "NXDOMAIN", {"qr", "aa"}, {}},
       }) {
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"+time=5"}, std::vector<std::string>{"+time=5", "+noedns"}}) {
      Dig d = RunDig(server_->LocalAddr(), opts, c.name, c.type);
      SCOPED_TRACE(c.name + " " + c.type + " " + opts.back() + "\n" + d.output);
      EXPECT_EQ(d.status, c.status);
      EXPECT_EQ(d.flags, c.flags);
      EXPECT_EQ(d.answers, c.answers);
    }
  }
}

TEST_F(ServerInteropTest, ForwardsThroughDnsmasq) {
  if (testsupport::SystemTool("dnsmasq").empty()) {
    GTEST_SKIP() << "dnsmasq is not installed (dnsmasq-base; run scripts/bootstrap)";
  }
  const std::string upstream = StartDnsmasq("100.64.1.1 one.bob.up.test\n");
  ASSERT_FALSE(upstream.empty());
  Start({upstream});
  Dig d = RunDig(server_->LocalAddr(), {"+time=5"}, "ONE.bob.up.test", "A");
  EXPECT_EQ(d.status, "NOERROR") << d.output;
  EXPECT_EQ(d.answers, std::vector<std::string>{"ONE.bob.up.test. 300 IN A 100.64.1.1"})
      << d.output;
  d = RunDig(server_->LocalAddr(), {"+time=5"}, "two.bob.up.test", "A");
  EXPECT_EQ(d.status, "NXDOMAIN") << d.output;
  // The zone is still ours, now offering recursion.
  d = RunDig(server_->LocalAddr(), {"+time=5"}, "box.alice.mesh.test", "A");
  EXPECT_EQ(d.flags, (std::set<std::string>{"qr", "aa", "ra"})) << d.output;
  EXPECT_EQ(d.answers, std::vector<std::string>{"box.alice.mesh.test. 300 IN A 100.64.0.5"});
}

// A 3,000-byte upstream reply reaches a client that said it takes 4,096 bytes; one without
// EDNS gets the header and question with TC set (it would retry over TCP, which this server
// does not offer; +ignore keeps the truncated answer).
TEST_F(ServerInteropTest, LargeRepliesAndTheClientLimit) {
  FakeUpstream up(Mode::kLarge);
  Start({up.addr()});
  Dig small =
      RunDig(server_->LocalAddr(), {"+time=5", "+noedns", "+ignore"}, "big.example.org", "A");
  EXPECT_EQ(small.status, "NOERROR") << small.output;
  EXPECT_TRUE(small.flags.contains("tc")) << small.output;
  EXPECT_TRUE(small.answers.empty()) << small.output;
  EXPECT_EQ(small.size, 12 + 17 + 4u) << small.output;

  Dig large = RunDig(server_->LocalAddr(), {"+time=5", "+bufsize=4096"}, "big.example.org", "A");
  EXPECT_EQ(large.status, "NOERROR") << large.output;
  EXPECT_FALSE(large.flags.contains("tc")) << large.output;
  EXPECT_EQ(large.size, 3000u) << large.output;
  ASSERT_EQ(large.answers.size(), 2u) << large.output;
  EXPECT_EQ(large.answers[0], "big.example.org. 300 IN A 198.51.100.7");
}

// The real per-upstream deadline, once: a silent upstream gives SERVFAIL after 3 s.
TEST_F(ServerInteropTest, SilentUpstreamGivesServFailAfterTheDeadline) {
  FakeUpstream silent(Mode::kSilent);
  Start({silent.addr()});
  const auto start = std::chrono::steady_clock::now();
  Dig d = RunDig(server_->LocalAddr(), {"+time=10"}, "example.org", "A");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.status, "SERVFAIL") << d.output;
  EXPECT_EQ(silent.queries(), 1u);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace qv::dns

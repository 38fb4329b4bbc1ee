// The local API as curl, an independent HTTP client, sees it on both real listeners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/daemon/localapi.h"
#include "platform/base/bytes.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"
#include "platform/proc/command.h"
#include "test/support/localapi_fake.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeLocalDaemon;

struct CurlAnswer {
  int status = 0;
  std::string head;  // the header block as received
  std::string body;
};

// Runs curl with -s -i and splits what it printed; the last header block wins (none is
// followed here, so there is one).
CurlAnswer Curl(const std::string& curl, std::vector<std::string> args) {
  std::vector<std::string> all = {"-s", "-i", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = proc::Run(
      Background(),
      proc::Command{.path = curl, .args = all, .check_exit = false, .merge_stderr = false});
  CurlAnswer a;
  if (!out.ok()) return a;
  const std::string& s = out->output;
  size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos || s.size() < 12) return a;
  a.status = std::atoi(s.substr(9, 3).c_str());
  a.head = s.substr(0, end + 2);
  a.body = s.substr(end + 4);
  return a;
}

// Waits until something accepts at the address (or the server ended).
template <typename Dial>
bool WaitAccepting(std::future<Error>& server, Dial dial) {
  for (int i = 0; i < 2000; ++i) {
    if (server.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
    if (dial()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(LocalAPICurl, RoutesAndGuardOnBothListeners) {
  std::string curl = testsupport::SystemTool("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";

  testsupport::TempDir dir("qv-lapi-curl");
  std::string sock = dir.File("quorvalend.sock");
  auto probe = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  std::string gui = (*probe)->Addr();
  (*probe)->Close().ok();
  std::string port = gui.substr(gui.rfind(':') + 1);

  FakeLocalDaemon d;
  Status st;
  st.State = "Running";
  st.Peers = {PeerStatus{.Name = "<b>gw</b>", .MeshIP = "100.64.0.2", .Role = "exit"}};
  d.SetStatus(st);
  d.SetName("laptop.mesh.", "100.64.0.9");
  d.Fail("ClearExit", "state: disk full");
  d.Fail("SetSystemLocation", "invalid system location");

  auto [ctx, cancel] = WithCancel(Background());
  LocalAPI api = NewLocalAPI(d, sock);
  auto unix_done = std::async(std::launch::async, [&, c = ctx] { return api.Serve(c); });
  auto gui_done = std::async(std::launch::async, [&, c = ctx] { return api.ServeGUI(c, gui); });
  ASSERT_TRUE(WaitAccepting(unix_done, [&] { return net::DialUnix(Background(), sock).ok(); }));
  ASSERT_TRUE(WaitAccepting(gui_done, [&] { return net::DialTCP(Background(), gui).ok(); }));

  const std::string csp = StrCat("Content-Security-Policy: ", kContentSecurityPolicy, "\r\n");
  struct Case {
    bool on_gui;
    std::vector<std::string> args;  // before the URL
    std::string target;
    int status;
    std::vector<std::string> head;  // header lines that must be present
    std::string body;               // exact, unless "*"
  } cases[] = {
      {false, {}, "/gui", 200, {"Content-Type: text/html; charset=utf-8\r\n"}, "*"},
      {false, {}, "/gui/", 404, {"X-Content-Type-Options: nosniff\r\n"}, "404 page not found\n"},
      {false,
       {"-X", "POST"},
       "/localapi/status",
       405,
       {"Allow: GET, HEAD\r\n"},
       "Method Not Allowed\n"},
      {false, {"-X", "DELETE"}, "/nothing", 405, {"Allow: GET, HEAD\r\n"}, "Method Not Allowed\n"},
      {false, {"-I"}, "/localapi/status", 200, {"Content-Type: application/json\r\n"}, ""},
      {false, {"-X", "POST"}, "/localapi/exit/use?name=a%20b%2Bc%26d", 204, {}, ""},
      {false,
       {"-X", "POST"},
       "/localapi/exit/clear",
       500,
       {"Content-Type: text/plain; charset=utf-8\r\n"},
       "state: disk full\n"},
      {false,
       {"-X", "POST"},
       "/localapi/settings/internet-fallback?enabled=yes",
       400,
       {},
       "enabled must be true or false\n"},
      {false, {"-X", "POST"}, "/localapi/settings/internet-fallback?enabled=1", 204, {}, ""},
      {false,
       {"-X", "POST"},
       "/localapi/location/system?latitude=NaN&longitude=0",
       400,
       {},
       "invalid system location\n"},
      {false, {}, "/localapi/resolve?name=laptop.mesh.", 200, {}, "{\"ip\":\"100.64.0.9\"}\n"},
      {false, {}, "/localapi/resolve?name=nobody", 404, {}, "NXDOMAIN\n"},
      {false,
       {"--path-as-is"},
       "/localapi/./status?x=1",
       301,
       {"Location: /localapi/status?x=1\r\n"},
       "*"},
      {false, {"-H", "Host: evil.example"}, "/localapi/status", 200, {}, "*"},
      {true,
       {},
       "/",
       200,
       {csp, "X-Frame-Options: DENY\r\n", "Referrer-Policy: no-referrer\r\n"},
       "*"},
      {true, {}, "/localapi/status", 200, {csp, "X-Content-Type-Options: nosniff\r\n"}, "*"},
      {true, {"-H", "Host: evil.example"}, "/localapi/status", 403, {csp}, "forbidden host\n"},
      {true, {"-H", "Host: LOCALHOST.:" + port}, "/localapi/status", 200, {csp}, "*"},
      {true, {"-H", "Host: [::1]:" + port}, "/localapi/status", 200, {csp}, "*"},
      {true,
       {"-X", "POST", "-H", "Sec-Fetch-Site: cross-site"},
       "/localapi/exit/use?name=x",
       403,
       {csp},
       "cross-site request denied\n"},
      {true,
       {"-X", "POST", "-H", "Origin: http://localhost:" + port},
       "/localapi/exit/use?name=x",
       403,
       {csp},
       "cross-origin request denied\n"},
      {true,
       {"-X", "POST", "-H", "Origin: http://" + gui},
       "/localapi/exit/use?name=same",
       204,
       {csp},
       ""},
      {true, {"-H", "Origin: http://evil.example"}, "/localapi/status", 200, {csp}, "*"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.on_gui) {
      args.push_back("http://" + gui + c.target);
    } else {
      args.insert(args.begin(), {"--unix-socket", sock});
      args.push_back("http://localapi" + c.target);
    }
    SCOPED_TRACE(StrCat(c.on_gui ? "gui " : "unix ", c.target, " ", c.args.empty() ? "" : c.args[0],
                        c.args.size() > 1 ? " " + c.args[1] : ""));
    CurlAnswer a = Curl(curl, args);
    EXPECT_EQ(a.status, c.status);
    for (const auto& h : c.head) EXPECT_THAT(a.head, HasSubstr(h));
    if (!c.on_gui) {
      EXPECT_THAT(a.head, ::testing::Not(HasSubstr("Content-Security-Policy")));
    }
    if (c.status == 204) {
      EXPECT_THAT(a.head, ::testing::Not(HasSubstr("\r\nContent-Type:")));
    }
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
  }
  auto calls = d.Calls();
  EXPECT_THAT(calls, ::testing::Contains("SetExit(a b+c&d)"));
  EXPECT_THAT(calls, ::testing::Contains("SetExit(same)"));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("SetExit(x)")))
      << "a refused request never reaches the daemon";

  cancel();
  EXPECT_TRUE(unix_done.get().ok());
  EXPECT_TRUE(gui_done.get().ok());
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace qv::daemon

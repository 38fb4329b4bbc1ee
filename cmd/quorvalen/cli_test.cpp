// The command-line client run in-process against a fake local API on a unix socket.
#include "cmd/quorvalen/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/quorvalen/fake_local_api.h"
#include "internal/daemon/localapi_client.h"
#include "platform/base/clock.h"
#include "platform/base/quote.h"
#include "platform/base/utf8.h"
#include "platform/net/unix_socket.h"
#include "test/support/temp_dir.h"

namespace qv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::FakeAPI;
using testing::Reply;

struct Outcome {
  std::string out, err;
  int status = -1;
};

using Env = std::map<std::string, std::string>;

Outcome RunCLI(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  std::ostringstream out, err;
  Outcome o;
  o.status = Run(
      ctx, args,
      [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

Outcome RunCLI(const std::vector<std::string>& args, const Env& env) {
  return RunCLI(Background(), args, env);
}

constexpr std::string_view kUsage =
    "quorvalen — Quorvalen CLI\n"
    "\n"
    "Usage:\n"
    "  quorvalen --lang <locale> ... select en, zh-Hans or ja for this command\n"
    "  quorvalen status [--json]     show mesh state and peers\n"
    "  quorvalen exit list           list available exit nodes\n"
    "  quorvalen version             print version\n"
    "\n"
    "Set QUORVALEN_LANG to keep a language choice across commands.\n";

// Three peers as the daemon writes them: one exit in use, one offline, one relayed.
constexpr std::string_view kThreePeers =
    R"({"state":"Running","coordURL":"https://coord.example.test","netmapVersion":42,)"
    R"("self":{"name":"mac.alice","meshIP":"100.64.0.1","keyShort":"a1b2c3d4","role":"member","online":true,"pathType":"-"},)"
    R"("peers":[{"name":"fra-exit","meshIP":"100.64.0.10","keyShort":"e5f6a7b8","role":"exit","online":true,"pathType":"direct"},)"
    R"({"name":"nas","meshIP":"100.64.0.7","keyShort":"0c0d0e0f","role":"member","platform":"linux","online":false,"pathType":"-"},)"
    R"({"name":"phone.alice","meshIP":"100.64.0.123","keyShort":"99887766","role":"member","online":true,"pathType":"relay"}],)"
    R"("enrollmentRequired":false,"activeExit":"fra-exit","exitTrafficVerified":true,"killSwitch":true,)"
    R"("internetFallback":false,"dns":"100.64.0.10:53"})";

constexpr std::string_view kStatusEn =
    "State:   Running\n"
    "Coord:   https://coord.example.test\n"
    "Self:    100.64.0.1  mac.alice  (a1b2c3d4)\n"
    "Exit:    fra-exit (all traffic routed via this exit)\n"
    "Kill sw: ARMED (fail closed)\n"
    "DNS:     100.64.0.10:53\n"
    "Netmap:  v42, 3 peers\n"
    "\n"
    "MESH IP       NAME         ROLE    PATH    ONLINE  KEY\n"
    "100.64.0.10   fra-exit     exit    direct  yes     e5f6a7b8\n"
    "100.64.0.7    nas          member  -       no      0c0d0e0f\n"
    "100.64.0.123  phone.alice  member  relay   yes     99887766\n";

// Columns are lined up by terminal width: each CJK character takes two.
constexpr std::string_view kStatusJa =
    "状態：   Running\n"
    "コーディネータ： https://coord.example.test\n"
    "自機：   100.64.0.1  mac.alice  (a1b2c3d4)\n"
    "出口：   fra-exit（全トラフィックをこの出口経由）\n"
    "キルスイッチ：有効（フェイルクローズ）\n"
    "DNS：    100.64.0.10:53\n"
    "ネットマップ： v42、3 ピア\n"
    "\n"
    "MESH IP       名前         ロール  パス    オンライン  キー\n"
    "100.64.0.10   fra-exit     exit    direct  はい        e5f6a7b8\n"
    "100.64.0.7    nas          member  -       いいえ      0c0d0e0f\n"
    "100.64.0.123  phone.alice  member  relay   はい        99887766\n";

constexpr std::string_view kStatusZh =
    "状态：   Running\n"
    "协调器： https://coord.example.test\n"
    "本机：   100.64.0.1  mac.alice  (a1b2c3d4)\n"
    "出口：   fra-exit（所有流量经此出口）\n"
    "断网保护：已启用（隧道断则断网）\n"
    "DNS：    100.64.0.10:53\n"
    "网络图： v42，3 个对端\n"
    "\n"
    "MESH IP       名称         角色    路径    在线  密钥\n"
    "100.64.0.10   fra-exit     exit    direct  是    e5f6a7b8\n"
    "100.64.0.7    nas          member  -       否    0c0d0e0f\n"
    "100.64.0.123  phone.alice  member  relay   是    99887766\n";

class CLI : public ::testing::Test {
 protected:
  Env EnvWith(Env extra = {}) const {
    extra.emplace("QUORVALEN_SOCKET", api_.socket());
    return extra;
  }
  void SetStatus(std::string body) { api_.Set("/localapi/status", Reply{.body = std::move(body)}); }

  FakeAPI api_;
};

TEST_F(CLI, CommandLines) {
  api_.Set("/localapi/status", Reply{.body = std::string(kThreePeers)});
  const std::string unknown_lang =
      std::string("quorvalen: --lang requires a language such as en, ") + "zh-Hans or ja\n\n" +
      std::string(kUsage);
  const std::string exit_usage =
      "usage:\n"
      "  quorvalen exit list            list available exit nodes\n"
      "  quorvalen exit use <name>      route all traffic through an exit node\n"
      "  quorvalen exit clear           resume direct egress\n";
  const struct {
    std::vector<std::string> args;
    Env env;
    std::string out, err;
    int status;
  } cases[] = {
      {{}, {}, "", std::string(kUsage), 2},
      {{"help"}, {}, "", std::string(kUsage), 0},
      {{"-h", "more", "words"}, {}, "", std::string(kUsage), 0},
      {{"--help"}, {}, "", std::string(kUsage), 0},
      {{"version"}, {}, "quorvalen (Quorvalen) — M1 dev build\n", "", 0},
      {{"--lang=ja", "version", "x"}, {}, "quorvalen (Quorvalen) — M1 dev build\n", "", 0},
      {{"bogus\tx"},
       {},
       "",
       "quorvalen: unknown command \"bogus\\tx\"\n\n" + std::string(kUsage),
       2},
      {{"Status"}, {}, "", "quorvalen: unknown command \"Status\"\n\n" + std::string(kUsage), 2},
      {{"--lang"}, {}, "", unknown_lang, 2},
      {{"--lang", ""}, {}, "", unknown_lang, 2},
      {{"--lang", "ja", "--lang"}, {}, "", unknown_lang, 2},
      {{"--lang", "ja"}, {}, "", std::string(kUsage), 2},
      {{"--lang="}, {}, "", "quorvalen: unknown command \"--lang=\"\n\n" + std::string(kUsage), 2},
      {{"--lang=", "status"},
       {},
       "",
       "quorvalen: unknown command \"--lang=\"\n\n" + std::string(kUsage),
       2},
      {{"status", "--lang", "ja"}, {}, std::string(kStatusEn), "", 0},
      {{"status"}, {{"QUORVALEN_LANG", "ja"}}, std::string(kStatusJa), "", 0},
      {{"status"}, {{"LANG", "ja_JP.UTF-8"}}, std::string(kStatusJa), "", 0},
      {{"--lang", "ja", "--lang=zh-Hans", "status"}, {}, std::string(kStatusZh), "", 0},
      {{"--lang=zh-Hans", "--lang", "en", "status"},
       {{"QUORVALEN_LANG", "ja"}},
       std::string(kStatusEn),
       "",
       0},
      {{"exit"}, {}, "", exit_usage, 2},
      {{"exit", "foo"}, {}, "", exit_usage, 2},
      {{"exit", ""}, {}, "", exit_usage, 2},
      {{"exit", "use"}, {}, "", "usage: quorvalen exit use <name|mesh-ip>\n", 2},
      {{"exit", "use", ""}, {}, "", "usage: quorvalen exit use <name|mesh-ip>\n", 2},
      {{"dns"},
       {},
       "",
       "usage: quorvalen dns <name>   resolve a DododADA name (e.g. "
       "laptop.alice.quorvalen.internal)\n",
       2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += Quote(a) + " ";
    const Outcome o = RunCLI(c.args, EnvWith(c.env));
    EXPECT_EQ(o.out, c.out) << line;
    EXPECT_EQ(o.err, c.err) << line;
    EXPECT_EQ(o.status, c.status) << line;
  }
}

TEST_F(CLI, StatusLinesFollowTheRecord) {
  // No own mesh address: no self line; no DNS: no DNS line; an exit only selected.
  SetStatus(R"({"state":"Starting","coordURL":"https://c.test","netmapVersion":1,)"
            R"("self":{"name":"mac","meshIP":"","keyShort":"k"},)"
            R"("peers":[{"name":"x","meshIP":"100.64.0.2","keyShort":"kk","role":"exit",)"
            R"("online":false,"pathType":"-"}],"activeExit":"","selectedExit":"x","dns":""})");
  Outcome o = RunCLI({"status"}, EnvWith());
  EXPECT_EQ(o.out,
            "State:   Starting\n"
            "Coord:   https://c.test\n"
            "Exit:    x (connecting; not carrying traffic yet)\n"
            "Kill sw: off\n"
            "Netmap:  v1, 1 peer\n"
            "\n"
            "MESH IP     NAME  ROLE  PATH  ONLINE  KEY\n"
            "100.64.0.2  x     exit  -     no      kk\n");
  EXPECT_EQ(o.status, 0);

  SetStatus(R"({"state":"Running","coordURL":"c","netmapVersion":0,"peers":null,"dns":"system"})");
  o = RunCLI({"status", "extra"}, EnvWith());
  EXPECT_EQ(o.out,
            "State:   Running\n"
            "Coord:   c\n"
            "Exit:    none (direct egress)\n"
            "Kill sw: off\n"
            "DNS:     system\n"
            "Netmap:  v0, 0 peers\n"
            "\n"
            "No peers yet.\n");
}

TEST_F(CLI, StatusJsonIsTheRecordReindented) {
  // As a daemon writes it: null peers, text that HTML escaping touches, a fractional time with
  // an offset, selectedExit and platform left out; an unknown key from a newer daemon.
  SetStatus(
      R"({"state":"Running","coordURL":"https://c.test/?a=1&b=<2>","netmapVersion":7,)"
      R"("self":{"name":"mac","meshIP":"100.64.0.1","keyShort":"k","role":"member","online":true,"pathType":"-"},)"
      R"("peers":null,"enrollmentRequired":false,"activeExit":"","exitTrafficVerified":false,)"
      R"("killSwitch":false,"internetFallback":true,"dns":"system","future":{"x":1},)"
      R"("exitClients":[{"name":"tv","meshIP":"100.64.0.9","state":"active","online":true,)"
      R"("lastSeen":"2026-03-01T10:20:30.25+01:00"}]})");
  const std::string want = R"({
  "state": "Running",
  "coordURL": "https://c.test/?a=1\u0026b=\u003c2\u003e",
  "netmapVersion": 7,
  "self": {
    "name": "mac",
    "meshIP": "100.64.0.1",
    "keyShort": "k",
    "role": "member",
    "online": true,
    "pathType": "-"
  },
  "peers": null,
  "enrollmentRequired": false,
  "activeExit": "",
  "exitTrafficVerified": false,
  "killSwitch": false,
  "internetFallback": true,
  "dns": "system",
  "exitClients": [
    {
      "name": "tv",
      "meshIP": "100.64.0.9",
      "state": "active",
      "online": true,
      "lastSeen": "2026-03-01T10:20:30.25+01:00"
    }
  ]
}
)";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"status", "--json"}, {"status", "foo", "--json"}}) {
    const Outcome o = RunCLI(args, EnvWith());
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

TEST_F(CLI, ExitList) {
  SetStatus(R"({"peers":[{"name":"a","meshIP":"100.64.0.2","role":"exit","online":true},)"
            R"({"name":"m","meshIP":"100.64.0.3","role":"member","online":true},)"
            R"({"name":"bb","meshIP":"100.64.0.4","role":"exit","online":false},)"
            R"({"name":"c","meshIP":"100.64.0.5","role":"exit","online":true}],)"
            R"("activeExit":"a","selectedExit":"bb"})");
  Outcome o = RunCLI({"exit", "list"}, EnvWith());
  // A row without a marker still pads its last tab-terminated cell.
  EXPECT_EQ(o.out,
            "MESH IP     NAME  ONLINE  ACTIVE\n"
            "100.64.0.2  a     yes     ← in use\n"
            "100.64.0.4  bb    no      ← connecting\n"
            "100.64.0.5  c     yes     \n");
  EXPECT_EQ(o.status, 0);

  SetStatus(R"({"peers":[{"name":"m","meshIP":"100.64.0.3","role":"member","online":true}]})");
  o = RunCLI({"--lang", "zh-Hans", "exit", "list"}, EnvWith());
  EXPECT_EQ(o.out, "MESH IP  名称  在线  当前使用\n暂无可用出口节点。\n");
  EXPECT_EQ(o.status, 0);
}

// Names in CJK, fullwidth and Hangul, and a name with a combining accent: every column starts
// in the same terminal column on each line.
TEST_F(CLI, TablesLineUpByTerminalWidth) {
  SetStatus(
      R"({"state":"Running","netmapVersion":3,"peers":[)"
      R"({"name":"東京-exit","meshIP":"100.64.0.10","keyShort":"k1","role":"exit","online":true,"pathType":"direct"},)"
      R"({"name":"ｓｅｏｕｌ","meshIP":"100.64.0.11","keyShort":"k2","role":"exit","online":false,"pathType":"relay"},)"
      R"({"name":"cafe\u0301","meshIP":"100.64.0.12","keyShort":"k3","role":"member","online":true,"pathType":"direct"},)"
      R"({"name":"서울","meshIP":"100.64.0.13","keyShort":"k4","role":"member","online":true,"pathType":"-"}],)"
      R"("activeExit":"東京-exit","selectedExit":"ｓｅｏｕｌ"})");
  Outcome o = RunCLI({"status"}, EnvWith());
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("\n\n"
                               "MESH IP      NAME        ROLE    PATH    ONLINE  KEY\n"
                               "100.64.0.10  東京-exit   exit    direct  yes     k1\n"
                               "100.64.0.11  ｓｅｏｕｌ  exit    relay   no      k2\n"
                               "100.64.0.12  cafe\u0301        member  direct  yes     k3\n"
                               "100.64.0.13  서울        member  -       yes     k4\n"))
      << o.out;

  o = RunCLI({"--lang", "ja", "exit", "list"}, EnvWith());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "MESH IP      名前        オンライン  使用中\n"
            "100.64.0.10  東京-exit   はい        ← 使用中\n"
            "100.64.0.11  ｓｅｏｕｌ  いいえ      ← 接続中\n");
}

TEST_F(CLI, RequestsSentToTheLocalAPI) {
  api_.Set("/localapi/exit/use", Reply{.status = 204, .content_type = "", .body = ""});
  api_.Set("/localapi/exit/clear", Reply{.status = 204, .content_type = "", .body = ""});
  api_.Set("/localapi/resolve", Reply{.body = "{\"ip\":\"100.64.0.7\"}\n"});
  SetStatus(R"({"activeExit":"","selectedExit":"a b+c"})");

  Outcome o = RunCLI({"exit", "use", "a b+c", "ignored"}, EnvWith());
  EXPECT_EQ(o.out,
            "Now routing all traffic through exit \"a b+c\".\n"
            "Exit:    a b+c (connecting; not carrying traffic yet)\n");
  EXPECT_EQ(o.status, 0);
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/localapi/exit/use?name=a+b%2Bc");
  EXPECT_EQ(reqs[0].host, "localapi");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/localapi/status");
  EXPECT_EQ(reqs[1].host, "localapi");

  SetStatus(R"({"activeExit":""})");
  const Outcome clear = RunCLI({"exit", "clear"}, EnvWith());
  const Outcome none = RunCLI({"exit", "none"}, EnvWith());
  EXPECT_EQ(clear.out, "Direct egress resumed (no exit node).\nExit:    none (direct egress)\n");
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(none.out, clear.out);
  EXPECT_EQ(none.err, clear.err);
  EXPECT_EQ(none.status, clear.status);
  reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i : {2u, 4u}) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/localapi/exit/clear");
    EXPECT_EQ(reqs[i].header.Get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].body, "");
  }

  o = RunCLI({"dns", "nas.alice.quorvalen.internal", "x"}, EnvWith());
  EXPECT_EQ(o.out, "100.64.0.7\n");
  EXPECT_EQ(o.status, 0);
  reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[6].method, "GET");
  EXPECT_EQ(reqs[6].target, "/localapi/resolve?name=nas.alice.quorvalen.internal");
}

TEST_F(CLI, HostileRepliesGiveErrorLines) {
  // Each case has a server of its own; SOCK stands for its socket.
  const std::string cannot_reach = "quorvalen: cannot reach quorvalend at SOCK: ";
  const std::string hint = "is the daemon running? start it with: quorvalend\n";
  const Reply text404{404, "text/plain; charset=utf-8", "404 page not found\n"};
  const Reply empty500{500, "", ""};
  const std::string big(10 << 20, 'x');
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    Reply reply;
    std::string out, err_start, err_end;
    int status;
  } cases[] = {
      {"status 404",
       {"status"},
       "/localapi/status",
       text404,
       "",
       cannot_reach + "decode status: json: ",
       hint,
       1},
      {"status empty 500",
       {"status"},
       "/localapi/status",
       empty500,
       "",
       cannot_reach + "decode status: json: ",
       hint,
       1},
      {"status malformed",
       {"status", "--json"},
       "/localapi/status",
       Reply{.body = R"({"state":)"},
       "",
       cannot_reach + "decode status: json: ",
       hint,
       1},
      {"status wrong type",
       {"status"},
       "/localapi/status",
       Reply{.body = R"({"peers":"x"})"},
       "",
       cannot_reach + "decode status: json: field \"peers\": ",
       hint,
       1},
      {"status too big",
       {"status"},
       "/localapi/status",
       Reply{.body = "{\"state\":\"" + big + "\"}"},
       "",
       cannot_reach + "GET http://localapi/localapi/status: ",
       hint,
       1},
      {"exit list 404",
       {"exit", "list"},
       "/localapi/status",
       text404,
       "",
       "quorvalen: cannot reach quorvalend: decode status: json: ",
       "\n",
       1},
      {"refused use",
       {"exit", "use", "zz"},
       "/localapi/exit/use",
       Reply{400, "text/plain; charset=utf-8", " \n no exit node named \"zz\"\n\n"},
       "",
       "quorvalen: no exit node named \"zz\"\n",
       "",
       1},
      {"refused use, huge text",
       {"exit", "use", "zz"},
       "/localapi/exit/use",
       Reply{400, "text/plain", big},
       "",
       "quorvalen: " + std::string(4096, 'x') + "\n",
       "",
       1},
      {"failed clear, empty",
       {"exit", "clear"},
       "/localapi/exit/clear",
       empty500,
       "",
       "quorvalen: HTTP status 500\n",
       "",
       1},
      {"use 404",
       {"exit", "use", "a"},
       "/nowhere",
       {},
       "",
       "quorvalen: 404 page not found\n",
       "",
       1},
      // The change went through; only the current exit line is missing.
      {"use, status gone",
       {"exit", "use", "a"},
       "/localapi/exit/use",
       Reply{204, "", ""},
       "Now routing all traffic through exit \"a\".\n",
       "",
       "",
       0},
      {"dns 404",
       {"dns", "nas"},
       "/localapi/resolve",
       Reply{404, "text/plain", "NXDOMAIN\n"},
       "",
       "quorvalen: nas not found\n",
       "",
       1},
      {"dns 500",
       {"dns", "nas"},
       "/localapi/resolve",
       empty500,
       "",
       "quorvalen: nas not found\n",
       "",
       1},
      {"dns malformed",
       {"dns", "nas"},
       "/localapi/resolve",
       Reply{.body = R"({"ip":7})"},
       "",
       "quorvalen: decode resolve reply: json: field \"ip\": ",
       "\n",
       1},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    api.Set(c.path, c.reply);
    const Outcome o = RunCLI(c.args, {{"QUORVALEN_SOCKET", api.socket()}});
    EXPECT_EQ(o.out, c.out) << c.name;
    std::string err_start = c.err_start;
    if (auto at = err_start.find("SOCK"); at != std::string::npos) {
      err_start.replace(at, 4, api.socket());
    }
    EXPECT_THAT(o.err, StartsWith(err_start)) << c.name;
    EXPECT_THAT(o.err, ::testing::EndsWith(c.err_end)) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
  }
}

TEST(CLIUnreachable, NoDaemonAtTheSocket) {
  testsupport::TempDir dir("qv-cli");
  const std::string sock = dir.File("none.sock");
  const Env env{{"QUORVALEN_SOCKET", sock}};
  const std::string dial = "dial unix " + sock + ": connect: No such file or directory";
  Outcome o = RunCLI({"status"}, env);
  EXPECT_EQ(o.err, "quorvalen: cannot reach quorvalend at " + sock + ": " + dial +
                       "\nis the daemon running? start it with: quorvalend\n");
  EXPECT_EQ(o.status, 1);
  o = RunCLI({"exit", "list"}, env);
  EXPECT_EQ(o.err, "quorvalen: cannot reach quorvalend: " + dial + "\n");
  EXPECT_EQ(o.status, 1);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"exit", "use", "a"}, {"exit", "clear"}, {"dns", "a"}}) {
    o = RunCLI(args, env);
    EXPECT_EQ(o.err, "quorvalen: " + dial + "\n") << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.status, 1) << args[0];
  }
}

TEST(CLIUnreachable, AStaleSocketFileNamesTheSocket) {
  testsupport::TempDir dir("qv-cli");
  const std::string sock = dir.File("stale.sock");
  {
    // Bound and closed without removing the file: what a crashed daemon leaves behind.
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof sun.sun_path);
    std::memcpy(sun.sun_path, sock.data(), sock.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << std::strerror(errno);
    ::close(fd);
  }
  const Outcome o = RunCLI({"status"}, {{"QUORVALEN_SOCKET", sock}});
  EXPECT_EQ(o.err, "quorvalen: cannot reach quorvalend at " + sock + ": dial unix " + sock +
                       ": connect: Connection refused"
                       "\nis the daemon running? start it with: quorvalend\n");
  EXPECT_EQ(o.status, 1);
}

// Reads fd to its end.
std::string ReadAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Runs the built client with the permissions of the user nobody when this test runs as root,
// the command line in this process otherwise. The child only drops its privileges and executes
// the program: after a fork of this threaded process, running our own code there could wait on
// a lock that another thread held at the fork. Nothing when the child could not drop them.
std::optional<Outcome> RunCLIUnprivileged(const std::vector<std::string>& args, const Env& env) {
  if (::geteuid() != 0) return RunCLI(args, env);
  constexpr uid_t kNobody = 65534;
  constexpr int kCannotDrop = 100;
  std::vector<std::string> argv_s{QV_QUORVALEN_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> envp_s;
  for (const auto& [k, v] : env) envp_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envp_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(err[1], 2) < 0) {
      ::_exit(kCannotDrop);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kCannotDrop);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // The client writes a line or two: neither pipe fills while the other is read.
  o.out = ReadAll(out[0]);
  o.err = ReadAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  if (pid < 0) return std::nullopt;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) == kCannotDrop) return std::nullopt;
  o.status = WEXITSTATUS(wstatus);
  return o;
}

// The daemon's socket belongs to root with mode 0600: anyone else is refused, and starting the
// daemon would not help them.
TEST(CLIUnreachable, ARefusedSocketAsksForRoot) {
  testsupport::TempDir dir("qv-cli");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string sock = dir.File("root.sock");
  auto l = net::ListenUnix(sock);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(sock.c_str(), 0), 0);  // our own socket, made unusable
  }
  const Env env{{"QUORVALEN_SOCKET", sock}};
  const std::string refused = "dial unix " + sock + ": permission denied: run as root\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"status"}, "quorvalen: cannot reach quorvalend at " + sock + ": " + refused},
      {{"status", "--json"}, "quorvalen: cannot reach quorvalend at " + sock + ": " + refused},
      {{"exit", "list"}, "quorvalen: cannot reach quorvalend: " + refused},
      {{"exit", "use", "a"}, "quorvalen: " + refused},
      {{"exit", "clear"}, "quorvalen: " + refused},
      {{"dns", "a"}, "quorvalen: " + refused},
  };
  for (const auto& c : cases) {
    const std::optional<Outcome> o = RunCLIUnprivileged(c.args, env);
    if (!o) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(o->err, c.err) << c.args[0];
    EXPECT_EQ(o->out, "") << c.args[0];
    EXPECT_EQ(o->status, 1) << c.args[0];
  }
}

// EPERM (a sandbox or security module refusing the connection) reads as EACCES does; other
// dial failures keep their own text, and every text names the socket.
TEST(CLIUnreachable, DialErrorsNameTheSocket) {
  const std::string sock = "/run/qv/local.sock";
  const std::string at = "dial unix " + sock;
  const struct {
    Error dial;
    std::string want;
    bool permission;
  } cases[] = {
      {Wrap(Error::FromErrno(EACCES, "connect"), at), at + ": permission denied: run as root",
       true},
      {Wrap(Error::FromErrno(EPERM, "connect"), at), at + ": permission denied: run as root", true},
      {Wrap(Error::FromErrno(ENOENT, "connect"), at), at + ": connect: No such file or directory",
       false},
      {Wrap(Error::FromErrno(ECONNREFUSED, "connect"), at), at + ": connect: Connection refused",
       false},
      {Error::DeadlineExceeded(), at + ": context deadline exceeded", false},
  };
  for (const auto& c : cases) {
    const Error e = daemon::LocalDialError(sock, c.dial);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.Is(daemon::ErrSocketPermission()), c.permission) << c.want;
  }
}

TEST(CLIUnreachable, AStalledDaemonTimesOutAfterThreeSeconds) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"status"}, {"exit", "use", "a"}, {"dns", "a"}}) {
    FakeAPI api;
    for (const char* path : {"/localapi/status", "/localapi/exit/use", "/localapi/resolve"}) {
      api.Set(path, Reply{.stall = true});
    }
    FakeClock clock;
    auto run = std::async(std::launch::async, [&] {
      return RunCLI(Background(clock), args, {{"QUORVALEN_SOCKET", api.socket()}});
    });
    ASSERT_TRUE(api.WaitForRequests(1)) << args[0];
    clock.Advance(2900ms);
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << args[0];
    clock.Advance(100ms);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << args[0];
    const Outcome o = run.get();
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_THAT(o.err, StartsWith("quorvalen: ")) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
  }
}

TEST(CLIUnreachable, AReplyCutShort) {
  testsupport::TempDir dir("qv-cli");
  const std::string sock = dir.File("cut.sock");
  auto l = net::ListenUnix(sock);
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::thread server([&] {
    auto c = (*l)->Accept(Background());
    if (!c.ok()) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n =
          (*c)->Read(Background(), MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      if (!n.ok()) return;
      got.append(buf, *n);
    }
    const std::string partial =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
        "{\"state\":\"Running\",\"peers\":[";
    (*c)->Write(Background(), AsBytes(partial)).ok();
    (*c)->Close().ok();
  });
  const Outcome o = RunCLI({"status"}, {{"QUORVALEN_SOCKET", sock}});
  server.join();
  EXPECT_THAT(o.err, StartsWith("quorvalen: cannot reach quorvalend at " + sock + ": "));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

// Every byte the CLI writes, apart from its own line ends, is printable: nothing from a reply
// can move the cursor, set the title, clear the screen or reorder a line.
void ExpectPrintable(const std::string& text, const char* what) {
  std::string_view s = text;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    const bool bad = (d.size == 1 && r == kRuneError) || (r < 0x20 && r != '\n') ||
                     (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
                     (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
    ASSERT_FALSE(bad) << what << ": U+" << std::hex << static_cast<uint32_t>(r) << " in "
                      << Quote(text);
    s.remove_prefix(d.size);
  }
}

TEST_F(CLI, TerminalEscapesNeverReachTheScreen) {
  const std::string evil = "\\u001b]2;pwned\\u0007\\u001b[2J\\tx\\ny\\u202eab\\u0085";
  SetStatus(R"({"state":")" + evil + R"(","coordURL":")" + evil + R"(","self":{"name":")" + evil +
            R"(","meshIP":")" + evil + R"(","keyShort":")" + evil + R"("},"peers":[{"name":")" +
            evil + R"(","meshIP":")" + evil + R"(","keyShort":")" + evil +
            R"(","role":"exit","pathType":")" + evil + R"("}],"activeExit":")" + evil +
            R"(","dns":")" + evil + R"("})");
  api_.Set("/localapi/resolve", Reply{.body = R"({"ip":")" + evil + R"("})"});
  api_.Set("/localapi/exit/use", Reply{400, "text/plain",
                                       "\x1b[31mno\x07\xc2\x9b"
                                       "2J"});

  const Outcome st = RunCLI({"status"}, EnvWith());
  EXPECT_EQ(st.status, 0);
  ExpectPrintable(st.out, "status");
  // Nine lines, a blank one, the header and one peer row: a LF in a name split nothing.
  EXPECT_EQ(std::count(st.out.begin(), st.out.end(), '\n'), 10);
  EXPECT_THAT(st.out, HasSubstr("State:   \xef\xbf\xbd]2;pwned\xef\xbf\xbd\xef\xbf\xbd[2J"
                                "\xef\xbf\xbdx\xef\xbf\xbdy\xef\xbf\xbd"
                                "ab\xef\xbf\xbd\n"));

  const Outcome list = RunCLI({"exit", "list"}, EnvWith());
  EXPECT_EQ(list.status, 0);
  ExpectPrintable(list.out, "exit list");
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2);

  const Outcome dns = RunCLI({"dns", "a"}, EnvWith());
  EXPECT_EQ(dns.status, 0);
  ExpectPrintable(dns.out, "dns");

  const Outcome use = RunCLI({"exit", "use", "a"}, EnvWith());
  EXPECT_EQ(use.status, 1);
  ExpectPrintable(use.err, "exit use");
  EXPECT_EQ(use.err,
            "quorvalen: \xef\xbf\xbd[31mno\xef\xbf\xbd\xef\xbf\xbd"
            "2J\n");
}

}  // namespace
}  // namespace qv::cli

// The command-line client against real daemons: the demo's mesh runs through its pings, then
// quorvalen in a's namespace reads the status, selects b as the exit by name and by mesh address,
// clears it and resolves c's name; once the daemons stopped, it says it cannot reach them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/status/mesh.h"
#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"
#include "internal/dns/zone.h"
#include "platform/base/ascii.h"
#include "platform/json/codec.h"
#include "platform/json/text.h"
#include "test/demo/scenario.h"
#include "test/support/peer_process.h"

namespace qv::demo {
namespace {

using namespace std::chrono_literals;

const EnvVars kEnglish = {{"QUORVALEN_LANG", "en"}};
// Selecting an exit makes it carry traffic once the daemon has checked the path through it.
constexpr auto kInUseLimit = 20s;

// The daemon's status record as it wrote it, fetched without the client.
Result<std::string> RawStatus(Mesh& m, const std::string& node) {
  return m.Run(node, testsupport::SystemTool("curl"),
               {"-sS", "-f", "--unix-socket", m.Socket(node), "http://localapi/localapi/status"});
}

// Cells lined up as the client's table shows them: each cell but a line's last padded with
// spaces to its column's widest plus two (every row here has all the columns).
std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(width[i] + 2 - row[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string ExitLine(const daemon::Status& st) {
  if (!st.ActiveExit.empty())
    return "Exit:    " + st.ActiveExit + " (all traffic routed via this exit)\n";
  if (!st.SelectedExit.empty()) {
    return "Exit:    " + st.SelectedExit + " (connecting; not carrying traffic yet)\n";
  }
  return "Exit:    none (direct egress)\n";
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// What `quorvalen status` shows for the record, in English.
std::string StatusText(const daemon::Status& st) {
  std::ostringstream t;
  t << "State:   " << st.State << "\nCoord:   " << st.CoordURL << "\n";
  if (!st.Self.MeshIP.empty()) {
    t << "Self:    " << st.Self.MeshIP << "  " << st.Self.Name << "  (" << st.Self.KeyShort
      << ")\n";
  }
  t << ExitLine(st) << (st.KillSwitch ? "Kill sw: ARMED (fail closed)\n" : "Kill sw: off\n");
  if (!st.DNS.empty()) t << "DNS:     " << st.DNS << "\n";
  t << "Netmap:  v" << st.Version << ", " << st.Peers.size()
    << (st.Peers.size() == 1 ? " peer" : " peers") << "\n\n";
  if (st.Peers.empty()) return t.str() + "No peers yet.\n";
  std::vector<std::vector<std::string>> rows = {
      {"MESH IP", "NAME", "ROLE", "PATH", "ONLINE", "KEY"}};
  for (const auto& p : st.Peers) {
    rows.push_back({p.MeshIP, p.Name, p.Role, p.PathType, YesNo(p.Online), p.KeyShort});
  }
  return t.str() + Aligned(rows);
}

// What `quorvalen exit list` shows for the record, in English.
std::string ExitListText(const daemon::Status& st) {
  std::vector<std::vector<std::string>> rows = {{"MESH IP", "NAME", "ONLINE", "ACTIVE"}};
  for (const auto& p : st.Peers) {
    if (p.Role != "exit") continue;
    const std::string marker = p.Name == st.ActiveExit     ? "← in use"
                               : p.Name == st.SelectedExit ? "← connecting"
                                                           : "";
    rows.push_back({p.MeshIP, p.Name, YesNo(p.Online), marker});
  }
  return Aligned(rows) + (rows.size() == 1 ? "No exit nodes available.\n" : "");
}

// Runs the client in a and compares what it printed with expected(record), the record read just
// before and after it; the record moves with paths and maps, so a run it changed under is
// repeated.
Error ExpectFromRecord(Mesh& m, const std::vector<std::string>& args,
                       const std::function<std::string(const std::string& raw)>& expected) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto before = RawStatus(m, "a");
    if (!before.ok()) return before.error();
    auto run = m.Quorvalen("a", args, kEnglish);
    if (!run.ok()) return run.error();
    auto after = RawStatus(m, "a");
    if (!after.ok()) return after.error();
    if (*before != *after) continue;
    EXPECT_EQ(run->status, 0) << args[0];
    EXPECT_EQ(run->output, expected(*before)) << args[0];
    return {};
  }
  return Error::New("a's status record changed during every run of quorvalen " + args[0]);
}

Result<daemon::Status> Record(Mesh& m, const std::string& node) {
  auto raw = RawStatus(m, node);
  if (!raw.ok()) return raw.error();
  return json::Unmarshal<daemon::Status>(*raw);
}

const daemon::PeerStatus* PeerNamed(const daemon::Status& st, const std::string& name) {
  for (const auto& p : st.Peers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// `exit list` until b's row is marked in use.
Error WaitInUse(Mesh& m, const std::string& b_ip) {
  const auto end = std::chrono::steady_clock::now() + kInUseLimit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    auto run = m.Quorvalen("a", {"exit", "list"}, kEnglish);
    if (!run.ok()) return run.error();
    last = run->output;
    std::istringstream lines(last);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(b_ip + " ") && line.find(" mac-b ") != std::string::npos &&
          line.ends_with("  ← in use")) {
        return {};
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  return Error::New("b not marked in use within 20 s; exit list:\n" + last);
}

Error Statuses(Mesh& m) {
  const auto text = [](const std::string& raw) {
    auto st = json::Unmarshal<daemon::Status>(raw);
    return st.ok() ? StatusText(*st) : st.error().message();
  };
  if (Error e = ExpectFromRecord(m, {"status"}, text); !e.ok()) return e;
  // The client decodes the record and writes it again: nothing may change but the layout.
  return ExpectFromRecord(m, {"status", "--json"}, [](const std::string& raw) {
    return json::Indent(TrimRight(raw, kSpaceLF), "", "  ") + "\n";
  });
}

Error ExitList(Mesh& m) {
  return ExpectFromRecord(m, {"exit", "list"}, [](const std::string& raw) {
    auto st = json::Unmarshal<daemon::Status>(raw);
    return st.ok() ? ExitListText(*st) : st.error().message();
  });
}

Error ClientAgainstTheMesh(Mesh& m) {
  auto st = Record(m, "a");
  if (!st.ok()) return st.error();
  const daemon::PeerStatus* b = PeerNamed(*st, "mac-b");
  if (b == nullptr || b->Role != "exit") return Error::New("a's record lists no exit mac-b");
  const std::string b_ip = b->MeshIP;
  EXPECT_TRUE(st->ActiveExit.empty() && st->SelectedExit.empty()) << "an exit before any choice";
  if (Error e = Statuses(m); !e.ok()) return e;
  if (Error e = ExitList(m); !e.ok()) return e;

  for (const std::string& choice : {std::string("mac-b"), b_ip}) {
    SCOPED_TRACE("exit use " + choice);
    auto use = m.Quorvalen("a", {"exit", "use", choice}, kEnglish);
    if (!use.ok()) return use.error();
    EXPECT_EQ(use->status, 0);
    const std::string using_line = "Now routing all traffic through exit \"" + choice + "\".\n";
    EXPECT_TRUE(use->output ==
                    using_line + "Exit:    mac-b (connecting; not carrying traffic yet)\n" ||
                use->output == using_line + "Exit:    mac-b (all traffic routed via this exit)\n")
        << use->output;
    if (Error e = WaitInUse(m, b_ip); !e.ok()) return e;
    // Active: the exit line and the armed kill switch, as the record has them.
    if (Error e = Statuses(m); !e.ok()) return e;

    auto clear = m.Quorvalen("a", {"exit", "clear"}, kEnglish);
    if (!clear.ok()) return clear.error();
    EXPECT_EQ(clear->status, 0);
    EXPECT_EQ(clear->output,
              "Direct egress resumed (no exit node).\nExit:    none (direct egress)\n");
    auto cleared = Record(m, "a");
    if (!cleared.ok()) return cleared.error();
    EXPECT_TRUE(cleared->ActiveExit.empty() && cleared->SelectedExit.empty());
    // b's row again without a marker.
    if (Error e = ExitList(m); !e.ok()) return e;
  }

  // c's name as the zone holds it, and c's address from its own daemon.
  auto coord = m.CoordState();
  if (!coord.ok()) return coord.error();
  auto c_node = std::find_if(coord->Peers.begin(), coord->Peers.end(),
                             [](const types::Node& n) { return n.Name == "mac-c"; });
  if (c_node == coord->Peers.end()) return Error::New("the coordinator lists no mac-c");
  std::string name = dns::Zone(std::string(daemon::kMeshDomain)).FQDN(c_node->Name, c_node->User);
  name.pop_back();  // as a user types it, without the root's dot
  auto c = Record(m, "c");
  if (!c.ok()) return c.error();
  EXPECT_FALSE(c->Self.MeshIP.empty());
  auto dns = m.Quorvalen("a", {"dns", name}, kEnglish);
  if (!dns.ok()) return dns.error();
  EXPECT_EQ(dns->status, 0);
  EXPECT_EQ(dns->output, c->Self.MeshIP + "\n") << "dns " << name;
  return {};
}

Error ClientWithoutTheDaemon(Mesh& m) {
  const std::string sock = m.Socket("a");
  const struct {
    std::vector<std::string> args;
    std::string head, tail;  // around the client's own error text
  } cases[] = {
      {{"status"},
       "quorvalen: cannot reach quorvalend at " + sock + ": ",
       "\nis the daemon running? start it with: quorvalend\n"},
      {{"exit", "list"}, "quorvalen: cannot reach quorvalend: ", "\n"},
  };
  for (const auto& c : cases) {
    auto run = m.Quorvalen("a", c.args, kEnglish);
    if (!run.ok()) return run.error();
    EXPECT_EQ(run->status, 1) << c.args[0];
    const std::string& out = run->output;
    if (!out.starts_with(c.head) || !out.ends_with(c.tail) ||
        out.size() <= c.head.size() + c.tail.size()) {
      ADD_FAILURE() << "quorvalen " << c.args[0] << " printed:\n" << out;
      continue;
    }
    const std::string reason =
        out.substr(c.head.size(), out.size() - c.head.size() - c.tail.size());
    EXPECT_EQ(reason.find('\n'), std::string::npos) << out;
  }
  return {};
}

TEST(Client, AgainstTheDemoMesh) {
  const Programs programs = BuiltPrograms();
  if (std::string why = UnavailableReason(programs); !why.empty()) GTEST_SKIP() << why;
  Options opt;
  opt.last_step = 3;
  opt.while_running = ExtraStep{"quorvalen in a: status, exits, dns", ClientAgainstTheMesh};
  opt.after_stop = ExtraStep{"quorvalen in a without its daemon", ClientWithoutTheDaemon};
  const Report report = RunScenario(programs, std::cout, opt);
  ASSERT_TRUE(report.unavailable.empty()) << report.unavailable;
  std::cout << SummaryTable(report);
  if (const StepResult* failed = report.firstFailure()) {
    FAIL() << "step " << failed->number << " (" << failed->name << ") fails: " << failed->detail
           << "; it needs " << StepNeeds(failed->number);
  }
  EXPECT_EQ(report.steps.size(), 7u) << "steps 0-3, the client, stopping, the client again";
}

}  // namespace
}  // namespace qv::demo

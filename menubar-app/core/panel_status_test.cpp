#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/panel_test_util.h"
#include "menubar-app/core/route_button_style.h"

namespace qv::app {
namespace {

using namespace view;
using testing::PanelRig;
using testing::peer;
using testing::runningStatus;

MeshStatus withExits(MeshStatus s, std::vector<std::string> names) {
  int i = 10;
  for (auto& n : names) s.peers.push_back(peer(n, "100.64.0." + std::to_string(i++), "exit"));
  return s;
}

Found routeCard(const ViewNode& root) {
  return find(root, [](const ViewNode& n) { return n.props.background.has_value(); });
}
Found routeButton(const ViewNode& root, Color c) {
  return find(root, [c](const ViewNode& n) {
    return n.kind == Kind::button && n.props.routeStyle && n.props.routeStyle->color == c;
  });
}

void useChinese(PanelRig& rig) { rig.defaults.set(Copy::kLanguageKey, std::string("chinese")); }

// The route card and both buttons over every combination the rules tell apart: the daemon's
// active and selected exit and whether exit traffic is verified, a request in flight, and the
// exit chosen in the picker.
TEST(PanelRoute, CardAndButtonsFollowTheRouteState) {
  struct Case {
    const char* name;
    std::string active, selected;
    bool verified;
    std::optional<std::string> requested;
    std::string picked;
    Color color;
    bool spinner;
    std::string text, textZh;
    std::string exitLabel;
    bool exitSelected, exitDisabled;
    std::string directLabel;
    bool directSelected, directDisabled;
  };
  const std::string useExit = "Use EXIT", useDirect = "Use DIRECT";
  const std::string exitOk = "✓ EXIT verified", directOk = "✓ DIRECT verified";
  const std::vector<Case> cases = {
      {"active, not verified", "nyc", "nyc", false, std::nullopt, "nyc", Color::orange, true,
       "EXIT route active · verifying traffic…", "EXIT 路由已启用 · 正在验证流量…", useExit, false,
       false, useDirect, false, false},
      {"selected, not active", "", "nyc", false, std::nullopt, "nyc", Color::orange, true,
       "Establishing EXIT · nyc…", "正在建立 EXIT · nyc…", useExit, false, false, useDirect, false,
       false},
      {"direct", "", "", false, std::nullopt, "nyc", Color::blue, false, "DIRECT verified",
       "DIRECT 已验证", useExit, false, false, directOk, true, false},
      {"direct, verified flag ignored", "", "", true, std::nullopt, "lon", Color::blue, false,
       "DIRECT verified", "DIRECT 已验证", useExit, false, false, directOk, true, false},
      {"exit verified and picked", "nyc", "nyc", true, std::nullopt, "nyc", Color::green, false,
       "EXIT verified · nyc", "EXIT 已验证 · nyc", exitOk, true, false, useDirect, false, false},
      {"exit verified, another picked", "nyc", "nyc", true, std::nullopt, "lon", Color::green,
       false, "EXIT verified · nyc", "EXIT 已验证 · nyc", useExit, false, false, useDirect, false,
       false},
      {"nothing picked", "", "", false, std::nullopt, "", Color::blue, false, "DIRECT verified",
       "DIRECT 已验证", useExit, false, true, directOk, true, false},
      {"exit requested", "", "", false, "lon", "lon", Color::orange, true, "Selecting EXIT · lon…",
       "正在选择 EXIT · lon…", useExit, false, true, useDirect, false, true},
      {"direct requested over a verified exit", "nyc", "nyc", true, "", "nyc", Color::orange, true,
       "Switching to DIRECT…", "正在切换到 DIRECT…", useExit, false, true, useDirect, false, true},
      {"request over the verified picked exit", "nyc", "nyc", true, "nyc", "nyc", Color::orange,
       true, "Selecting EXIT · nyc…", "正在选择 EXIT · nyc…", useExit, false, true, useDirect,
       false, true},
  };
  const std::map<std::string, std::string> zh = {{useExit, "使用 EXIT"},
                                                 {useDirect, "使用 DIRECT"},
                                                 {exitOk, "✓ EXIT 已验证"},
                                                 {directOk, "✓ DIRECT 已验证"}};
  for (bool chinese : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (chinese ? " (zh)" : ""));
      PanelRig rig;
      if (chinese) useChinese(rig);
      MeshStatus s = withExits(runningStatus(), {"nyc", "lon"});
      s.activeExit = c.active;
      s.selectedExit = c.selected;
      s.exitTrafficVerified = c.verified;
      rig.serve(s);
      rig.open();
      ASSERT_EQ(rig.panel->state().picked, "") << "a first drawing runs no change action";
      if (!c.picked.empty()) {
        ASSERT_TRUE(choose(rig.tree(), chinese ? "出口设备" : "Exit device", c.picked));
      }
      if (c.requested) rig.store->requestedExit.set(*c.requested);
      const ViewNode& t = rig.tree();
      EXPECT_EQ(rig.panel->state().picked, c.picked);

      Found card = routeCard(t);
      ASSERT_TRUE(card);
      EXPECT_EQ(card.node->props.background, (Card{c.color, 0.1, 9}));
      ASSERT_EQ(card.node->children.size(), 2u);
      const ViewNode& icon = card.node->children[0];
      if (c.spinner) {
        EXPECT_EQ(icon.kind, Kind::progress);
        EXPECT_TRUE(icon.props.small);
      } else {
        EXPECT_EQ(icon.kind, Kind::image);
        EXPECT_EQ(icon.symbol, "checkmark.seal.fill");
        EXPECT_EQ(icon.props.color, c.color);
      }
      EXPECT_EQ(card.node->children[1].text, chinese ? c.textZh : c.text);

      Found exit = routeButton(t, Color::green), direct = routeButton(t, Color::blue);
      ASSERT_TRUE(exit);
      ASSERT_TRUE(direct);
      EXPECT_EQ(exit.node->text, chinese ? zh.at(c.exitLabel) : c.exitLabel);
      EXPECT_EQ(exit.node->props.routeStyle->selected, c.exitSelected);
      EXPECT_EQ(exit.disabled, c.exitDisabled);
      EXPECT_EQ(direct.node->text, chinese ? zh.at(c.directLabel) : c.directLabel);
      EXPECT_EQ(direct.node->props.routeStyle->selected, c.directSelected);
      EXPECT_EQ(direct.disabled, c.directDisabled);
    }
  }
}

// The buttons set the request before sending it; the card shows it until the request and the
// poll after it have ended, and a refused request only clears it.
TEST(PanelRoute, ButtonsRequestTheRouteAndShowItUntilTheRequestEnds) {
  PanelRig rig;
  MeshStatus s = withExits(runningStatus(), {"nyc", "lon"});
  rig.serve(s);
  rig.open();
  ASSERT_TRUE(choose(rig.tree(), "Exit device", "lon"));
  ASSERT_TRUE(click(rig.tree(), "Use EXIT"));
  EXPECT_EQ(rig.store->requestedExit.get(), std::optional<std::string>("lon"));
  EXPECT_EQ(routeCard(rig.tree()).node->children[1].text, "Selecting EXIT · lon…");
  EXPECT_FALSE(click(rig.tree(), "Use DIRECT")) << "disabled while a request runs";
  EXPECT_EQ(rig.http.log.back(), "POST http://127.0.0.1:8088/localapi/exit/use?name=lon");
  rig.http.answer("POST", 200);
  rig.ex.runUntilIdle();
  EXPECT_TRUE(rig.store->requestedExit.get().has_value()) << "held until the poll after it";
  s.activeExit = s.selectedExit = "lon";
  s.exitTrafficVerified = true;
  rig.serve(s);
  EXPECT_FALSE(rig.store->requestedExit.get().has_value());
  EXPECT_EQ(routeCard(rig.tree()).node->children[1].text, "EXIT verified · lon");
  EXPECT_TRUE(findButton(rig.tree(), "✓ EXIT verified"));
  // A verified button sends its request again.
  ASSERT_TRUE(click(rig.tree(), "✓ EXIT verified"));
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.http.log.back(), "POST http://127.0.0.1:8088/localapi/exit/use?name=lon");
  rig.http.answer("POST", 500);
  rig.ex.runUntilIdle();
  EXPECT_FALSE(rig.store->requestedExit.get().has_value());
  EXPECT_FALSE(rig.store->reachable.get());

  ASSERT_TRUE(click(rig.tree(), "Use DIRECT"));
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.store->requestedExit.get(), std::optional<std::string>(""));
  EXPECT_EQ(routeCard(rig.tree()).node->children[1].text, "Switching to DIRECT…");
  EXPECT_EQ(rig.http.log.back(), "POST http://127.0.0.1:8088/localapi/exit/clear");
}

// The exit choice through a run of statuses and appearances; each step's expected choice
// follows from the one before.
TEST(PanelRoute, PickedFollowsTheActiveExitAndTheListOfExits) {
  struct Step {
    const char* what;
    std::vector<std::string> exits;
    std::string active;
    bool appear = false;
    std::string choose;  // the user picks this exit first
    std::string picked;
  };
  const std::vector<Step> steps = {
      {"first drawing: exits listed, nothing active", {"nyc", "lon"}, "", false, "", ""},
      {"appears with no active exit", {"nyc", "lon"}, "", true, "", ""},
      {"the list changes: the first exit", {"nyc", "lon", "ams"}, "", false, "", "nyc"},
      {"the user picks ams", {"nyc", "lon", "ams"}, "", false, "ams", "ams"},
      {"a list that still holds it", {"ams", "nyc"}, "", false, "", "ams"},
      {"a list without it", {"lon"}, "", false, "", "lon"},
      {"an empty list", {}, "", false, "", ""},
      {"exits again", {"nyc", "lon"}, "", false, "", "nyc"},
      {"an active exit", {"nyc", "lon"}, "lon", false, "", "lon"},
      {"the active exit goes away", {"nyc", "lon"}, "", false, "", "lon"},
      {"appears with a choice", {"nyc", "lon"}, "nyc", true, "", "nyc"},
      // The active exit is applied before the list: an active exit missing from the new list
      // gives way to the list's first.
      {"active and list change together", {"par", "nyc"}, "zrh", false, "", "par"},
      {"empty list, active stays", {}, "zrh", false, "", ""},
      {"appears with nothing picked", {}, "zrh", true, "", "zrh"},
  };
  PanelRig rig;
  bool opened = false;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    MeshStatus s = withExits(runningStatus(), st.exits);
    s.activeExit = s.selectedExit = st.active;
    s.exitTrafficVerified = true;
    if (!opened) {
      rig.serve(s);
      rig.open();
      opened = true;
    } else {
      rig.poll(s);
    }
    if (st.appear) rig.panel->appear();
    if (!st.choose.empty()) {
      ASSERT_TRUE(choose(rig.tree(), "Exit device", st.choose));
    }
    rig.ex.runUntilIdle();
    EXPECT_EQ(rig.panel->state().picked, st.picked);
    Found picker = find(rig.tree(), [](const ViewNode& n) {
      return n.kind == Kind::picker && n.text == "Exit device";
    });
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker.node->value, st.picked);
    EXPECT_EQ(picker.disabled, st.exits.empty());
    EXPECT_EQ(picker.node->entries.size(), st.exits.size());
  }
}

TEST(PanelRoute, PickerListsExitsOnlyByTheirIdentityAndShowsNameAndAddress) {
  PanelRig rig;
  MeshStatus s = runningStatus();
  s.peers = {peer("nyc", "100.64.0.10", "exit"), peer("box", "100.64.0.11", "Exit"),
             peer("lon", "fd7a::2", "exit"), peer("ams", "100.64.0.12", "exit-node")};
  rig.serve(s);
  rig.open();
  Found picker = find(rig.tree(), [](const ViewNode& n) {
    return n.kind == Kind::picker && n.text == "Exit device";
  });
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker.node->entries.size(), 2u);
  EXPECT_EQ(picker.node->entries[0].id, "100.64.0.10|nyc");
  EXPECT_EQ(picker.node->entries[0].tag, "nyc");
  EXPECT_EQ(picker.node->entries[0].text, "nyc (100.64.0.10)");
  EXPECT_EQ(picker.node->entries[1].text, "lon (fd7a::2)");
  EXPECT_EQ(rig.panel->exits().size(), 2u);
  EXPECT_FALSE(findText(rig.tree(), "No exit devices available."));
  s.peers.clear();
  rig.poll(s);
  EXPECT_TRUE(findText(rig.tree(), "No exit devices available."));
  EXPECT_FALSE(click(rig.tree(), "Use EXIT"));
}

TEST(PanelStatus, GridShowsTheStatusAndNamesTheStateInChinese) {
  struct Case {
    std::string state;
    std::string active, selected;
    bool killSwitch;
    std::vector<std::string> en, zh;  // the four values
  };
  const std::vector<Case> cases = {
      {"Running",
       "nyc",
       "lon",
       true,
       {"Running", "100.64.0.1  office-mac", "nyc", "On"},
       {"运行中", "100.64.0.1  office-mac", "nyc", "已开启"}},
      {"Starting",
       "",
       "nyc",
       false,
       {"Starting", "100.64.0.1  office-mac", "connecting nyc", "Off"},
       {"启动中", "100.64.0.1  office-mac", "正在连接 nyc", "关闭"}},
      {"Stopped",
       "",
       "",
       false,
       {"Stopped", "100.64.0.1  office-mac", "none (direct)", "Off"},
       {"已停止", "100.64.0.1  office-mac", "无（直连）", "关闭"}},
      {"Paused",
       "",
       "",
       true,
       {"Paused", "100.64.0.1  office-mac", "none (direct)", "On"},
       {"Paused", "100.64.0.1  office-mac", "无（直连）", "已开启"}},
      {"running",
       "",
       "",
       true,
       {"running", "100.64.0.1  office-mac", "none (direct)", "On"},
       {"running", "100.64.0.1  office-mac", "无（直连）", "已开启"}},
  };
  for (bool chinese : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.state + (chinese ? " zh" : ""));
      PanelRig rig;
      if (chinese) useChinese(rig);
      MeshStatus s = runningStatus();
      s.state = c.state;
      s.activeExit = c.active;
      s.selectedExit = c.selected;
      s.killSwitch = c.killSwitch;
      rig.serve(s);
      rig.open();
      Found grid = find(rig.tree(), [](const ViewNode& n) { return n.kind == Kind::grid; });
      ASSERT_TRUE(grid);
      ASSERT_EQ(grid.node->children.size(), 4u);
      const std::vector<std::string> labels =
          chinese ? std::vector<std::string>{"状态", "本机", "出口", "泄漏保护"}
                  : std::vector<std::string>{"State", "This device", "Exit", "Leak protection"};
      for (size_t i = 0; i < 4; ++i) {
        const ViewNode& row = grid.node->children[i];
        ASSERT_EQ(row.children.size(), 2u);
        EXPECT_EQ(row.children[0].text, labels[i]);
        EXPECT_EQ(row.children[0].props.color, Color::secondary);
        EXPECT_EQ(row.children[1].text, (chinese ? c.zh : c.en)[i]);
        EXPECT_EQ(row.children[1].props.lineLimit,
                  i == 1 || i == 2 ? std::optional<int>(1) : std::nullopt);
      }
    }
  }
}

TEST(PanelStatus, ExitClientsShowTheirStateOnlyOnAnExitNode) {
  struct Case {
    std::optional<std::string> selfRole;
    std::vector<std::string> states;
    bool section;
    std::vector<std::string> symbols;
    std::vector<Color> colors;
    std::vector<std::string> sentences;
  };
  const std::string verified = "Verified — traffic is using this EXIT";
  const std::string offline = "Offline — EXIT is not active";
  const std::string waiting = "Selected — waiting for a verified path";
  const std::vector<Case> cases = {
      {"exit",
       {"active", "offline", "connecting", "Active", ""},
       true,
       {"checkmark.seal.fill", "wifi.slash", "clock.arrow.circlepath", "clock.arrow.circlepath",
        "clock.arrow.circlepath"},
       {Color::green, Color::secondary, Color::orange, Color::orange, Color::orange},
       {verified, offline, waiting, waiting, waiting}},
      {"exit", {}, true, {}, {}, {}},
      {std::nullopt, {"active"}, false, {}, {}, {}},
      {"Exit", {"active"}, false, {}, {}, {}},
      {"", {"active"}, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selfRole.value_or("(none)") + " " + std::to_string(c.states.size()));
    PanelRig rig;
    MeshStatus s = runningStatus();
    s.selfNode.role = c.selfRole;
    for (size_t i = 0; i < c.states.size(); ++i) {
      s.exitClients.push_back({"client-" + std::to_string(i), "100.65.0." + std::to_string(i + 2),
                               c.states[i], i % 2 == 0, "2026-03-01T10:00:00Z"});
    }
    rig.serve(s);
    rig.open();
    const ViewNode& t = rig.tree();
    EXPECT_EQ(bool(findText(t, "Devices using this Mac as EXIT")), c.section);
    EXPECT_EQ(bool(findText(t, "No device has selected this Mac as its exit.")),
              c.section && c.states.empty());
    for (size_t i = 0; i < c.symbols.size(); ++i) {
      const ExitClient& client = s.exitClients[i];
      Found row = findRow(t, client.id());
      ASSERT_TRUE(row) << i;
      EXPECT_EQ(row.node->props.alignment, Alignment::top);
      EXPECT_EQ(row.node->props.spacing, std::optional<double>(8));
      ASSERT_EQ(row.node->children.size(), 3u);
      EXPECT_EQ(row.node->children[0].symbol, c.symbols[i]);
      EXPECT_EQ(row.node->children[0].props.color, c.colors[i]);
      const ViewNode& lines = row.node->children[1];
      EXPECT_EQ(lines.children[0].text, client.name + "  " + client.meshIP);
      EXPECT_EQ(lines.children[1].text, c.sentences[i]);
      EXPECT_EQ(lines.children[1].props.color, c.colors[i]);
    }
  }
}

// Every remote-access button clicked, through a workspace that records what it was asked to
// open: links only for the three schemes, only to IP literals, IPv6 in brackets.
TEST(PanelRemoteAccess, LinksGoOnlyToIPLiteralsWithTheThreeSchemes) {
  struct Case {
    Peer p;
    bool listed;
    std::string detail;                // the second line
    std::vector<std::string> buttons;  // labels in order
    std::vector<std::string> opened;   // after clicking each in order
  };
  const std::vector<Case> cases = {
      {peer("deb", "fd7a:115c::5", "plain", "linux", true),
       true,
       "fd7a:115c::5 · linux",
       {"SSH", "VNC"},
       {"ssh://[fd7a:115c::5]", "vnc://[fd7a:115c::5]"}},
      {peer("win", "100.64.0.7", "plain", "windows", true),
       true,
       "100.64.0.7 · windows",
       {"RDP", "SSH"},
       {"rdp://100.64.0.7", "ssh://100.64.0.7"}},
      {peer("mac", "100.64.0.8", "exit", "macos", true),
       true,
       "100.64.0.8 · macos",
       {"Screen", "SSH"},
       {"vnc://100.64.0.8", "ssh://100.64.0.8"}},
      {peer("Win", "100.64.0.9", "plain", "Windows", true), true, "100.64.0.9 · Windows", {}, {}},
      {peer("bare", "100.64.0.10", "plain", std::nullopt, true),
       true,
       "100.64.0.10 · unknown",
       {},
       {}},
      {peer("empty", "", "plain", "linux", true), false, "", {}, {}},
      {peer("closed", "100.64.0.11", "plain", "linux", false), false, "", {}, {}},
      {peer("unsaid", "100.64.0.12", "plain", "linux", std::nullopt), false, "", {}, {}},
      // Addresses a peer could send to steer the link elsewhere: none opens anything.
      {peer("name", "evil.example", "plain", "linux", true),
       true,
       "evil.example · linux",
       {"SSH", "VNC"},
       {}},
      {peer("user", "root@100.64.0.13", "plain", "linux", true),
       true,
       "root@100.64.0.13 · linux",
       {"SSH", "VNC"},
       {}},
      {peer("path", "100.64.0.14/x?y", "plain", "windows", true),
       true,
       "100.64.0.14/x?y · windows",
       {"RDP", "SSH"},
       {}},
      {peer("zone", "fe80::1%en0", "plain", "linux", true),
       true,
       "fe80::1%en0 · linux",
       {"SSH", "VNC"},
       {}},
      {peer("port", "100.64.0.15:22", "plain", "linux", true),
       true,
       "100.64.0.15:22 · linux",
       {"SSH", "VNC"},
       {}},
      {peer("zeros", "100.064.0.16", "plain", "linux", true),
       true,
       "100.064.0.16 · linux",
       {"SSH", "VNC"},
       {}},
  };
  PanelRig rig;
  MeshStatus s = runningStatus();
  for (const Case& c : cases) s.peers.push_back(c.p);
  rig.serve(s);
  rig.open();
  const ViewNode& t = rig.tree();
  ASSERT_TRUE(findText(t, "Remote access"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.name);
    Found row = findRow(t, c.p.id());
    ASSERT_EQ(bool(row), c.listed);
    if (!row) continue;
    EXPECT_EQ(row.node->children[0].children[0].text, c.p.name);
    EXPECT_EQ(row.node->children[0].children[1].text, c.detail);
    std::vector<std::string> labels;
    for (const Found& b :
         findAll(*row.node, [](const ViewNode& n) { return n.kind == Kind::button; })) {
      labels.push_back(b.node->text);
    }
    EXPECT_EQ(labels, c.buttons);
    rig.workspace.opened.clear();
    for (const std::string& label : c.buttons) {
      ASSERT_TRUE(click(*row.node, label));
    }
    EXPECT_EQ(rig.workspace.opened, c.opened);
  }
  rig.workspace.opened.clear();
  for (const char* scheme : {"http", "file", "SSH", "ssh://evil", ""}) {
    rig.panel->openRemoteAccess(scheme, cases[0].p);
  }
  EXPECT_TRUE(rig.workspace.opened.empty());
  rig.panel->openRemoteAccess("rdp", cases[1].p);
  EXPECT_EQ(rig.workspace.opened, (std::vector<std::string>{"rdp://100.64.0.7"}));

  s.peers = {peer("closed", "100.64.0.11", "plain", "linux", false)};
  rig.poll(s);
  EXPECT_FALSE(findText(rig.tree(), "Remote access")) << "no section without a listed peer";
}

// Names and texts from the daemon are shown as they came, whatever they hold.
TEST(PanelStatus, DaemonTextsAreShownLiterally) {
  const std::string hostile = "<b>x</b> %s {0} \x1b[31m\a\n\u202eevil";
  PanelRig rig;
  MeshStatus s = runningStatus();
  s.state = hostile;
  s.selfNode.name = hostile;
  s.peers = {peer(hostile, "100.64.0.7", "exit", "linux", true)};
  s.activeExit = hostile;
  s.exitTrafficVerified = true;
  rig.serve(s);
  rig.open();
  const ViewNode& t = rig.tree();
  EXPECT_TRUE(findText(t, hostile)) << "the State value";
  EXPECT_TRUE(findText(t, "EXIT verified · " + hostile));
  EXPECT_TRUE(findText(t, "100.64.0.1  " + hostile));
  Found row = findRow(t, s.peers[0].id());
  ASSERT_TRUE(row);
  EXPECT_EQ(row.node->children[0].children[0].text, hostile);
  const std::string d = dump(t);
  EXPECT_EQ(d.find('\x1b'), std::string::npos) << "control characters are escaped in dumps";
  EXPECT_EQ(d.find('\a'), std::string::npos);
}

TEST(PanelStatus, FallbackSwitchIsControlledByTheStatus) {
  struct Case {
    std::optional<bool> fallback;
    bool on;
    std::string caption;
    Color color;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "Leak protection stays fail-closed while an exit is selected.",
       Color::secondary},
      {false, false, "Leak protection stays fail-closed while an exit is selected.",
       Color::secondary},
      {true, true,
       "Direct internet is allowed if the exit or Quorvalen data plane fails. Your real IP may "
       "be exposed.",
       Color::orange},
  };
  const std::string label = "Keep internet available if Quorvalen fails";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    PanelRig rig;
    MeshStatus s = runningStatus();
    s.internetFallback = c.fallback;
    rig.serve(s);
    rig.open();
    auto box = [&] {
      return find(rig.tree(),
                  [&](const ViewNode& n) { return n.kind == Kind::checkbox && n.text == label; });
    };
    ASSERT_TRUE(box());
    EXPECT_EQ(box().node->isOn, c.on);
    Found caption = findText(rig.tree(), c.caption);
    ASSERT_TRUE(caption);
    EXPECT_EQ(caption.node->props.color, c.color);
    EXPECT_EQ(caption.node->props.font, Font::caption);

    ASSERT_TRUE(toggle(rig.tree(), label));
    rig.ex.runUntilIdle();
    EXPECT_EQ(
        rig.http.log.back(),
        std::string("POST http://127.0.0.1:8088/localapi/settings/internet-fallback?enabled=") +
            (c.on ? "false" : "true"));
    EXPECT_EQ(box().node->isOn, c.on) << "nothing changes until a status says so";
    EXPECT_FALSE(rig.store->requestedExit.get().has_value());
    rig.http.answer("POST", 200);
    s.internetFallback = !c.on;
    rig.serve(s);
    EXPECT_EQ(box().node->isOn, !c.on);
  }
}

// The middle part and the footer's phase over what the store and the marker file say.
TEST(PanelStatus, MiddleAndFooterFollowStatusReachabilityAndMarker) {
  enum class Middle { enrollment, status, warning, nothing };
  struct Case {
    const char* name;
    std::optional<bool> enrollmentRequired;  // none: no status
    bool failedPoll;
    bool marker;
    Middle middle;
    Color disc;
    std::string phase;
  };
  const std::vector<Case> cases = {
      {"no status, no marker", std::nullopt, false, false, Middle::enrollment, Color::blue,
       "waiting for enrollment"},
      {"no status, no marker, poll failed", std::nullopt, true, false, Middle::enrollment,
       Color::red, "disconnected"},
      {"no status, marker", std::nullopt, false, true, Middle::warning, Color::orange,
       "connecting"},
      {"no status, marker, poll failed", std::nullopt, true, true, Middle::warning, Color::red,
       "disconnected"},
      {"running", false, false, false, Middle::status, Color::green, "connected"},
      {"running, then unreachable", false, true, true, Middle::status, Color::red, "disconnected"},
      {"enrollment required", true, false, false, Middle::enrollment, Color::blue,
       "waiting for enrollment"},
      {"enrollment required, marker", true, false, true, Middle::enrollment, Color::blue,
       "waiting for enrollment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelRig rig;
    rig.setMarker(c.marker);
    if (c.enrollmentRequired) {
      MeshStatus s = runningStatus();
      s.enrollmentRequired = *c.enrollmentRequired;
      rig.serve(s);
    }
    rig.open();
    if (c.failedPoll) {
      rig.ex.advance(Store::kPollInterval);
      rig.failPolls();
    }
    const ViewNode& t = rig.tree();
    EXPECT_EQ(bool(findText(t, "Waiting for enrollment")), c.middle == Middle::enrollment);
    EXPECT_EQ(bool(find(t, [](const ViewNode& n) { return n.props.background.has_value(); })),
              c.middle == Middle::status);
    Found warning = findText(t, "Daemon not running");
    EXPECT_EQ(bool(warning), c.middle == Middle::warning);
    if (warning) {
      EXPECT_EQ(warning.node->symbol, "exclamationmark.triangle");
      EXPECT_EQ(warning.node->props.color, Color::orange);
      EXPECT_TRUE(findText(t,
                           "This device is registered, but the background service is "
                           "unavailable."));
    }
    Found phase = findText(t, c.phase);
    ASSERT_TRUE(phase);
    EXPECT_EQ(phase.node->props.color, Color::secondary);
    Found disc = find(t, [](const ViewNode& n) { return n.kind == Kind::circle; });
    ASSERT_TRUE(disc);
    EXPECT_EQ(disc.node->props.color, c.disc);
    EXPECT_EQ(disc.node->props.frame.width, std::optional<double>(9));
  }
}

TEST(PanelStatus, MarkerIsTestedAgainOnEveryDrawing) {
  PanelRig rig;
  rig.open();
  EXPECT_TRUE(findText(rig.tree(), "waiting for enrollment"));
  rig.setMarker(true);
  rig.ex.advance(Store::kPollInterval);
  rig.failPolls();
  rig.setMarker(true);
  EXPECT_TRUE(findText(rig.tree(), "Daemon not running"));
  EXPECT_FALSE(findText(rig.tree(), "Waiting for enrollment"));
}

// However many published values change in one turn of the loop, the panel is drawn once.
TEST(PanelHostRebuild, ChangesInOneTurnGiveOneRebuild) {
  PanelRig rig;
  rig.open();
  EXPECT_EQ(rig.rebuilds, 1) << "the first drawing";
  rig.rebuilds = 0;
  rig.ex.advance(Store::kPollInterval);
  rig.serve(runningStatus());  // status and reachability
  EXPECT_EQ(rig.rebuilds, 1);
  rig.store->requestedExit.set("a");
  rig.store->requestedExit.set("b");
  rig.store->reachable.set(false);
  rig.updater->setAutomaticUpdates(false);
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.rebuilds, 2);
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.rebuilds, 2) << "nothing more without a change";
  // A panel gone before its turn is not drawn.
  rig.store->reachable.set(true);
  rig.panel.reset();
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.rebuilds, 2);
}

TEST(PanelHeader, LanguagePickerIsSeededWithoutWritingAndSwitchesEveryText) {
  PanelRig rig({"zh-CN"});
  MeshStatus s = runningStatus();
  rig.serve(s);
  rig.open();
  EXPECT_FALSE(rig.defaults.value(Copy::kLanguageKey).has_value()) << "seeding writes nothing";
  Found picker = find(rig.tree(), [](const ViewNode& n) { return n.kind == Kind::picker; });
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker.node->text, "语言");
  EXPECT_TRUE(picker.node->props.labelHidden);
  EXPECT_EQ(picker.node->props.frame.width, std::optional<double>(120));
  EXPECT_EQ(picker.node->value, "system");
  ASSERT_EQ(picker.node->entries.size(), 3u);
  EXPECT_EQ(picker.node->entries[0].text, "跟随系统");
  EXPECT_EQ(picker.node->entries[1].text, "简体中文");
  EXPECT_EQ(picker.node->entries[2].text, "English");
  EXPECT_TRUE(findText(rig.tree(), "DIRECT 已验证"));

  rig.rebuilds = 0;
  ASSERT_TRUE(choose(rig.tree(), "语言", "english"));
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.defaults.get<std::string>(Copy::kLanguageKey), "english");
  const std::string d = rig.dump();
  EXPECT_NE(d.find("DIRECT verified"), std::string::npos);
  EXPECT_EQ(d.find("已验证"), std::string::npos) << d;
  EXPECT_EQ(d.find("语言"), std::string::npos);
  EXPECT_LE(rig.rebuilds, 2);

  // The choice outlives the panel: a new one starts from it.
  rig.panel.reset();
  rig.open();
  EXPECT_EQ(rig.panel->state().language, Copy::Language::english);
  EXPECT_TRUE(findText(rig.tree(), "DIRECT verified"));
  ASSERT_TRUE(choose(rig.tree(), "Language", "system"));
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.defaults.get<std::string>(Copy::kLanguageKey), "system");
  EXPECT_TRUE(findText(rig.tree(), "DIRECT 已验证"));
  EXPECT_FALSE(choose(rig.tree(), "语言", "klingon"));
}

TEST(RouteButtonStyle, SelectedFillsAndPressingDimsOnlyTheFill) {
  struct Case {
    bool selected, pressed;
    Color foreground, fill;
    double fillOpacity, strokeOpacity;
  };
  const std::vector<Case> cases = {
      {true, false, Color::white, Color::green, 1.0, 0.0},
      {true, true, Color::white, Color::green, 0.75, 0.0},
      {false, false, Color::primary, Color::clear, 1.0, 0.65},
      {false, true, Color::primary, Color::clear, 1.0, 0.65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selected) + std::to_string(c.pressed));
    RouteButtonBody b = RouteButtonStyle{c.selected, Color::green}.makeBody(c.pressed);
    EXPECT_EQ(b.foreground, c.foreground);
    EXPECT_EQ(b.fill, c.fill);
    EXPECT_EQ(b.fillOpacity, c.fillOpacity);
    EXPECT_EQ(b.stroke, Color::green);
    EXPECT_EQ(b.strokeOpacity, c.strokeOpacity);
    EXPECT_EQ(b.padding, (Insets{5, 10, 5, 10}));
    EXPECT_EQ(b.cornerRadius, 6);
    EXPECT_EQ(b.strokeWidth, 1);
    EXPECT_EQ(b.miterLimit, 10);
  }
  EXPECT_EQ(RouteButtonStyle::of(RouteStyle{true, Color::blue}).makeBody(false).fill, Color::blue);
}

}  // namespace
}  // namespace qv::app

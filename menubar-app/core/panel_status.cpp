// The status half of the panel: route card, status grid, exit choice, route buttons, the devices
// that use this machine as their exit, remote access and the internet-fallback switch.
#include <string>
#include <vector>

#include "menubar-app/core/panel_host.h"

namespace qv::app {

using namespace view;

namespace {

// A route change is pending, or the daemon's route has not settled.
bool routeInTransition(const MeshStatus& s, const std::optional<std::string>& requested) {
  return requested.has_value() || (!s.activeExit.empty() && !s.exitTrafficVerified) ||
         (!s.selectedExit.empty() && s.activeExit.empty());
}

Color routeColor(const MeshStatus& s, const std::optional<std::string>& requested) {
  if (routeInTransition(s, requested)) return Color::orange;
  return s.activeExit.empty() ? Color::blue : Color::green;
}

struct RemoteButton {
  const char* en;
  const char* zh;
  const char* scheme;
};

// A peer's two remote-access buttons by its exact platform text; none for any other.
const RemoteButton* remoteButtons(const std::optional<std::string>& platform) {
  static const RemoteButton windows[2] = {{"RDP", "RDP", "rdp"}, {"SSH", "SSH", "ssh"}};
  static const RemoteButton macos[2] = {{"Screen", "屏幕", "vnc"}, {"SSH", "SSH", "ssh"}};
  static const RemoteButton linuxButtons[2] = {{"SSH", "SSH", "ssh"}, {"VNC", "VNC", "vnc"}};
  if (!platform) return nullptr;
  if (*platform == "windows") return windows;
  if (*platform == "macos") return macos;
  if (*platform == "linux") return linuxButtons;
  return nullptr;
}

}  // namespace

Fragment PanelHost::statusSection(const MeshStatus& status) {
  std::vector<const Peer*> exits;
  std::vector<const Peer*> remote;
  for (const Peer& p : status.peers) {
    if (p.role == "exit") exits.push_back(&p);
    if (p.remoteAccessAllowed.value_or(false) && !p.meshIP.empty()) remote.push_back(&p);
  }
  const bool exitNode = status.selfNode.role.has_value() && *status.selfNode.role == "exit";
  return Group(routeCard(status), statusGrid(status), Divider(), exitPicker(exits),
               routeButtons(status),
               If(exits.empty(),
                  [&] {
                    return Text(text("No exit devices available.", "暂无可用出口设备。"))
                        .font(Font::caption)
                        .foreground(Color::secondary);
                  }),
               If(exitNode, [&] { return exitClientsSection(status); }),
               If(!remote.empty(), [&] { return remoteAccessSection(remote); }), Divider(),
               fallbackSwitch(status));
}

ViewNode PanelHost::routeCard(const MeshStatus& s) {
  const std::optional<std::string>& r = store_->requestedExit.get();
  const bool transition = routeInTransition(s, r);
  const Color color = routeColor(s, r);
  const std::string& a = s.activeExit;
  std::string line;
  if (r && !r->empty()) {
    line = text("Selecting EXIT · ", "正在选择 EXIT · ") + *r + "…";
  } else if (r) {
    line = text("Switching to DIRECT…", "正在切换到 DIRECT…");
  } else if (!a.empty() && s.exitTrafficVerified) {
    line = text("EXIT verified · ", "EXIT 已验证 · ") + a;
  } else if (!a.empty()) {
    line = text("EXIT route active · verifying traffic…", "EXIT 路由已启用 · 正在验证流量…");
  } else if (!s.selectedExit.empty()) {
    line = text("Establishing EXIT · ", "正在建立 EXIT · ") + s.selectedExit + "…";
  } else {
    line = text("DIRECT verified", "DIRECT 已验证");
  }
  return HStack(
             transition ? ProgressView().small() : Image("checkmark.seal.fill").foreground(color),
             Text(std::move(line)).font(Font::headline))
      .alignment(Alignment::center)
      .spacing(kCardSpacing)
      .padding(kCardPadding)
      .fillWidth(Alignment::leading)
      .background(Card{color, kCardOpacity, kCardCornerRadius});
}

ViewNode PanelHost::statusGrid(const MeshStatus& s) {
  std::string state = s.state;
  if (copy_.chinese()) {
    if (state == "Running") {
      state = "运行中";
    } else if (state == "Starting") {
      state = "启动中";
    } else if (state == "Stopped") {
      state = "已停止";
    }
  }
  std::string exit;
  if (!s.activeExit.empty()) {
    exit = s.activeExit;
  } else if (!s.selectedExit.empty()) {
    exit = text("connecting ", "正在连接 ") + s.selectedExit;
  } else {
    exit = text("none (direct)", "无（直连）");
  }
  auto row = [](std::string label, std::string value) {
    return GridRow(Text(std::move(label)).foreground(Color::secondary), Text(std::move(value)));
  };
  ViewNode self = row(text("This device", "本机"), s.selfNode.meshIP + "  " + s.selfNode.name);
  self.children[1].lineLimit(1);
  ViewNode exitRow = row(text("Exit", "出口"), std::move(exit));
  exitRow.children[1].lineLimit(1);
  return Grid(row(text("State", "状态"), std::move(state)), std::move(self), std::move(exitRow),
              row(text("Leak protection", "泄漏保护"),
                  s.killSwitch ? text("On", "已开启") : text("Off", "关闭")))
      .alignment(Alignment::leading)
      .spacing(kGridColumnSpacing)
      .rowSpacing(kGridRowSpacing);
}

ViewNode PanelHost::exitPicker(const std::vector<const Peer*>& exits) {
  std::vector<PickerEntry> entries;
  entries.reserve(exits.size());
  for (const Peer* p : exits)
    entries.push_back({p->id(), p->name, p->name + " (" + p->meshIP + ")"});
  return Picker(text("Exit device", "出口设备"), state_.picked, std::move(entries),
                [this](const std::string& name) {
                  state_.picked = name;
                  invalidate();
                })
      .disabled(exits.empty());
}

ViewNode PanelHost::routeButtons(const MeshStatus& s) {
  const std::optional<std::string>& r = store_->requestedExit.get();
  const std::string& picked = state_.picked;
  const bool exitVerified =
      s.activeExit == picked && s.exitTrafficVerified && !picked.empty() && !r.has_value();
  const bool directVerified = s.activeExit.empty() && s.selectedExit.empty() && !r.has_value();
  return HStack(Button(exitVerified ? text("✓ EXIT verified", "✓ EXIT 已验证")
                                    : text("Use EXIT", "使用 EXIT"),
                       [this] { useExit(); })
                    .routeStyle({exitVerified, Color::green})
                    .disabled(picked.empty() || r.has_value()),
                Button(directVerified ? text("✓ DIRECT verified", "✓ DIRECT 已验证")
                                      : text("Use DIRECT", "使用 DIRECT"),
                       [this] { useDirect(); })
                    .routeStyle({directVerified, Color::blue})
                    .disabled(r.has_value()))
      .alignment(Alignment::center);
}

void PanelHost::useExit() {
  if (state_.picked.empty()) return;
  const std::string name = state_.picked;
  store_->requestedExit.set(name);
  store_->mutate("/localapi/exit/use", {{"name", name}});
}

void PanelHost::useDirect() {
  store_->requestedExit.set(std::string());
  store_->mutate("/localapi/exit/clear");
}

Fragment PanelHost::exitClientsSection(const MeshStatus& s) {
  auto row = [this](const ExitClient& c) {
    const char* symbol = "clock.arrow.circlepath";
    Color color = Color::orange;
    std::string sentence;
    if (c.state == "active") {
      symbol = "checkmark.seal.fill";
      color = Color::green;
      sentence = text("Verified — traffic is using this EXIT", "已验证——流量正在使用本机出口");
    } else if (c.state == "offline") {
      symbol = "wifi.slash";
      color = Color::secondary;
      sentence = text("Offline — EXIT is not active", "设备离线——出口未生效");
    } else {
      sentence = text("Selected — waiting for a verified path", "已选择——正在等待通道验证");
    }
    return HStack(Image(symbol).foreground(color),
                  VStack(Text(c.name + "  " + c.meshIP).lineLimit(1),
                         Text(std::move(sentence)).font(Font::caption).foreground(color))
                      .alignment(Alignment::leading)
                      .spacing(kRowTextSpacing),
                  Spacer())
        .alignment(Alignment::top)
        .spacing(kClientRowSpacing);
  };
  return Group(
      Divider(),
      Text(text("Devices using this Mac as EXIT", "正在使用本机出口的设备")).font(Font::headline),
      ForEach(
          s.exitClients, [](const ExitClient& c) { return c.id(); }, row),
      If(s.exitClients.empty(), [&] {
        return Text(text("No device has selected this Mac as its exit.",
                         "目前没有设备选择本机作为出口。"))
            .font(Font::caption)
            .foreground(Color::secondary);
      }));
}

Fragment PanelHost::remoteAccessSection(const std::vector<const Peer*>& peers) {
  auto row = [this](const Peer* p) {
    const RemoteButton* buttons = remoteButtons(p->platform);
    auto button = [this, p](const RemoteButton& b) {
      return Button(text(b.en, b.zh),
                    [this, p = *p, scheme = b.scheme] { openRemoteAccess(scheme, p); });
    };
    return HStack(VStack(Text(p->name).lineLimit(1),
                         Text(p->meshIP + " · " +
                              (p->platform ? *p->platform : text("unknown", "未知平台")))
                             .font(Font::caption)
                             .foreground(Color::secondary))
                      .alignment(Alignment::leading)
                      .spacing(kRowTextSpacing),
                  Spacer(),
                  If(buttons != nullptr,
                     [&] { return Group(button(buttons[0]), button(buttons[1])); }))
        .alignment(Alignment::center);
  };
  return Group(Divider(), Text(text("Remote access", "远程访问")).font(Font::headline),
               ForEach(
                   peers, [](const Peer* p) { return p->id(); }, row),
               Text(text("The target service must already be enabled. Credentials stay in the "
                         "selected system app or Keychain.",
                         "目标机器必须已启用对应服务；凭据由系统客户端或钥匙串保存。"))
                   .font(Font::caption)
                   .foreground(Color::secondary));
}

Fragment PanelHost::fallbackSwitch(const MeshStatus& s) {
  const bool on = s.internetFallback.value_or(false);
  // Controlled: the box shows the daemon's value until a later status reports the change.
  return Group(
      Checkbox(text("Keep internet available if Quorvalen fails", "Quorvalen 故障时仍保持联网"), on,
               [this](bool enabled) {
                 store_->mutate("/localapi/settings/internet-fallback",
                                {{"enabled", enabled ? "true" : "false"}});
               }),
      on ? Text(text("Direct internet is allowed if the exit or Quorvalen data plane "
                     "fails. Your real IP may be exposed.",
                     "出口或 Quorvalen 数据通道故障时会自动回到本机直连，真实 IP "
                     "可能暴露。"))
               .font(Font::caption)
               .foreground(Color::orange)
         : Text(text("Leak protection stays fail-closed while an exit is selected.",
                     "使用出口时保持故障即断网，防止真实 IP 泄漏。"))
               .font(Font::caption)
               .foreground(Color::secondary));
}

}  // namespace qv::app

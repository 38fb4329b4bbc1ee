#include "menubar-app/core/panel_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qv::app {

using namespace view;

PanelHost::PanelHost(AppEnv& env, std::shared_ptr<Store> store,
                     std::shared_ptr<UpdateStore> updater, PanelServices services)
    : env_(env),
      store_(std::move(store)),
      updater_(std::move(updater)),
      services_(std::move(services)),
      copy_(env.defaults, env.languages) {
  state_.language = copy_.language();
  storeToken_ = store_->observe([this] { invalidate(); });
  updaterToken_ = updater_->observe([this] { invalidate(); });
  invalidate();
}

PanelHost::~PanelHost() {
  *alive_ = false;
  store_->unobserve(storeToken_);
  updater_->unobserve(updaterToken_);
}

void PanelHost::invalidate() {
  if (rebuildScheduled_) return;
  rebuildScheduled_ = true;
  // Published values announce before they are assigned: the drawing reads them a turn later.
  env_.executor.post([this, alive = std::weak_ptr<bool>(alive_)] {
    auto a = alive.lock();
    if (!a || !*a) return;
    rebuildScheduled_ = false;
    rebuild();
  });
}

void PanelHost::rebuild() {
  tree_ = build();
  if (onRebuild_) onRebuild_(tree_);
}

bool PanelHost::markerExists() const {
  std::error_code ec;
  return std::filesystem::exists(services_.enrolledMarkerPath, ec);
}

std::vector<Peer> PanelHost::exits() const {
  std::vector<Peer> out;
  if (const auto& s = store_->status.get()) {
    for (const Peer& p : s->peers) {
      if (p.role == "exit") out.push_back(p);
    }
  }
  return out;
}

PanelHost::Watched PanelHost::watched() const {
  Watched w{{}, {}, state_.language};
  if (const auto& s = store_->status.get()) {
    w.activeExit = s->activeExit;
    for (const Peer& p : s->peers) {
      if (p.role == "exit") w.exitNames.push_back(p.name);
    }
  }
  return w;
}

void PanelHost::appear() {
  if (!state_.picked.empty()) return;
  const auto& s = store_->status.get();
  state_.picked = s ? s->activeExit : std::string();
  invalidate();
}

void PanelHost::runChangeActions(const Watched& now) {
  if (!drawn_) return;
  const Watched& was = *drawn_;
  if (now.activeExit != was.activeExit && !now.activeExit.empty()) {
    // An active exit that goes away leaves the choice alone.
    state_.picked = now.activeExit;
  }
  if (now.exitNames != was.exitNames) {
    const auto& names = now.exitNames;
    if (std::find(names.begin(), names.end(), state_.picked) == names.end()) {
      state_.picked = names.empty() ? std::string() : names.front();
    }
  }
  if (now.language != was.language) {
    env_.defaults.set(Copy::kLanguageKey, std::string(Copy::rawValue(now.language)));
    // Every text of the panel follows the new choice.
    store_->announceChange();
  }
}

ViewNode PanelHost::build() {
  Watched now = watched();
  runChangeActions(now);
  drawn_ = std::move(now);

  return VStack(header(), middle(), Divider(), updatesSection(), Divider(), footer())
      .alignment(Alignment::leading)
      .spacing(kSpacing)
      .padding(kMargin)
      .width(kWidth);
}

ViewNode PanelHost::header() {
  std::vector<PickerEntry> entries;
  for (Copy::Language l : Copy::allCases()) {
    std::string shown;
    switch (l) {
      case Copy::Language::system:
        shown = text("System", "跟随系统");
        break;
      case Copy::Language::chinese:
        shown = "简体中文";
        break;
      case Copy::Language::english:
        shown = "English";
        break;
    }
    entries.push_back({Copy::id(l), std::string(Copy::rawValue(l)), std::move(shown)});
  }
  auto choose = [this](const std::string& tag) {
    auto l = Copy::fromRawValue(tag);
    if (!l || *l == state_.language) return;
    state_.language = *l;
    invalidate();
  };
  return HStack(Label("Quorvalen", "shield.lefthalf.filled").font(Font::headline), Spacer(),
                Picker(text("Language", "语言"), std::string(Copy::rawValue(state_.language)),
                       std::move(entries), std::move(choose))
                    .labelHidden()
                    .width(kLanguagePickerWidth))
      .alignment(Alignment::center);
}

Fragment PanelHost::middle() {
  const auto& status = store_->status.get();
  const bool enroll = shouldShowEnrollment(status, markerExists());
  // The marker is tested again where the warning needs it.
  const bool warn = !enroll && !status && markerExists();
  return Group(
      If(enroll, [&] { return enrollmentPrompt(); }),
      If(!enroll && status.has_value(), [&] { return statusSection(*status); }), If(warn, [&] {
        return Group(Label(text("Daemon not running", "后台服务未运行"), "exclamationmark.triangle")
                         .foreground(Color::orange),
                     Text(text("This device is registered, but the background service is "
                               "unavailable.",
                               "这台设备已经注册，但后台服务当前不可用。"))
                         .font(Font::caption)
                         .foreground(Color::secondary));
      }));
}

namespace {

// An address a link may carry: an IPv4 or IPv6 literal, nothing a URL would read as more.
bool isIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

void PanelHost::openRemoteAccess(std::string_view scheme, const Peer& peer) {
  if (scheme != "ssh" && scheme != "rdp" && scheme != "vnc") return;
  // The address comes from the network: a host name or anything else would let a peer choose
  // where the link goes and what it carries.
  if (!isIPLiteral(peer.meshIP)) return;
  std::string host =
      peer.meshIP.find(':') != std::string::npos ? "[" + peer.meshIP + "]" : peer.meshIP;
  std::string url(scheme);
  url += "://";
  url += host;
  env_.workspace.open(url);
}

}  // namespace qv::app

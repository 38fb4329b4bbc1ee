// The rest of the panel: the enrollment form, the updates section, the footer and uninstalling.
#include <string>
#include <utility>

#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/panel_host.h"
#include "menubar-app/core/root_tool.h"

namespace qv::app {

using namespace view;

Fragment PanelHost::enrollmentPrompt() {
  const bool busy = state_.enrollmentBusy;
  return Group(
      Label(text("Waiting for enrollment", "等待注册"), "shield.lefthalf.filled")
          .foreground(Color::blue),
      Text(text("Paste the one-use code from your Quorvalen account. No Terminal commands are "
                "required.",
                "粘贴 Quorvalen 账户生成的一次性入网码，无需使用终端命令。"))
          .font(Font::caption)
          .foreground(Color::secondary),
      SecureField("quorvalen-xxxx-xxxx-xxxx", state_.enrollmentCode,
                  [this](const std::string& code) {
                    state_.enrollmentCode = code;
                    invalidate();
                  })
          .disabled(busy),
      HStack(Button(text("Open account", "打开账户"),
                    [this] { env_.workspace.open(services_.accountURL); }),
             Button(text("Complete setup", "完成设置"), [this] { completeEnrollment(); })
                 .shortcut(Shortcut::defaultAction)
                 .disabled(busy || !EnrollmentCode::valid(state_.enrollmentCode)),
             If(busy, [] { return ProgressView().small(); }))
          .alignment(Alignment::center),
      If(!state_.enrollmentError.empty(), [&] {
        return Text(state_.enrollmentError).font(Font::caption).foreground(Color::red).selectable();
      }));
}

void PanelHost::completeEnrollment() {
  std::string code = EnrollmentCode::normalized(state_.enrollmentCode);
  if (!EnrollmentCode::valid(code)) return;
  if (state_.enrollmentBusy) return;
  state_.enrollmentBusy = true;
  state_.enrollmentError.clear();
  invalidate();
  PrivilegedEnrollment::run(env_.executor, services_.enrollment, code,
                            [this, alive = std::weak_ptr<bool>(alive_)](EnrollmentResult r) {
                              auto a = alive.lock();
                              if (a && *a) enrollmentEnded(r);
                            });
}

void PanelHost::enrollmentEnded(const EnrollmentResult& result) {
  if (result.failure) {
    // The prefix in the language chosen when the failure arrives.
    state_.enrollmentError =
        text("Enrollment did not complete: ", "注册未完成：") + result.failure->description();
    state_.enrollmentBusy = false;
    invalidate();
    return;
  }
  // The field empties at once; the busy state lasts until the status poll has ended.
  state_.enrollmentCode.clear();
  invalidate();
  store_->refresh([this, alive = std::weak_ptr<bool>(alive_)] {
    auto a = alive.lock();
    if (!a || !*a) return;
    state_.enrollmentBusy = false;
    invalidate();
  });
}

ViewNode PanelHost::updatesSection() {
  return VStack(HStack(Checkbox(text("Automatic updates", "自动更新"), updater_->automaticUpdates(),
                                [this](bool on) { updater_->setAutomaticUpdates(on); }),
                       Spacer(),
                       Button(text("Check now", "检查更新"), [this] { updater_->check(true); })
                           .disabled(busy(updater_->phase())))
                    .alignment(Alignment::center),
                updateStatus())
      .alignment(Alignment::leading)
      .spacing(kUpdatesSpacing);
}

std::optional<ViewNode> PanelHost::updateStatus() {
  const std::string v = updater_->manifest() ? updater_->manifest()->version : std::string();
  auto working = [](std::string line) {
    return HStack(ProgressView().small(), Text(std::move(line)))
        .alignment(Alignment::center)
        .spacing(kCardSpacing)
        .font(Font::caption)
        .foreground(Color::secondary);
  };
  auto offer = [](std::string line, std::string button, PressAction action) {
    return HStack(Text(std::move(line)), Spacer(), Button(std::move(button), std::move(action)))
        .alignment(Alignment::center)
        .font(Font::caption);
  };
  switch (updater_->phase()) {
    case UpdatePhase::idle:
      return std::nullopt;
    case UpdatePhase::checking:
      return working(text("Checking for updates…", "正在检查更新…"));
    case UpdatePhase::upToDate:
      return Text(text("You have the latest version.", "当前已是最新版本。"))
          .font(Font::caption)
          .foreground(Color::secondary);
    case UpdatePhase::available:
      return offer(text("v" + v + " is available.", "发现 v" + v + "。"), text("Download", "下载"),
                   [this] { updater_->downloadAvailableUpdate(); });
    case UpdatePhase::downloading:
      return working(text("Downloading and verifying…", "正在下载并校验…"));
    case UpdatePhase::ready:
      return offer(text("v" + v + " is ready.", "v" + v + " 已准备好。"), text("Install", "安装"),
                   [this] { updater_->installDownloadedUpdate(); });
    case UpdatePhase::failed:
      return Text(updater_->failureMessage(copy_.chinese()))
          .font(Font::caption)
          .foreground(Color::red);
  }
  return std::nullopt;
}

ViewNode PanelHost::footer() {
  Color color = Color::red;
  std::string phase;
  switch (localConnectionPhase(store_->status.get(), store_->reachable.get(), markerExists())) {
    case LocalConnectionPhase::enrollment:
      color = Color::blue;
      phase = text("waiting for enrollment", "等待输入入网码");
      break;
    case LocalConnectionPhase::connecting:
      color = Color::orange;
      phase = text("connecting", "正在连接");
      break;
    case LocalConnectionPhase::connected:
      color = Color::green;
      phase = text("connected", "已连接");
      break;
    case LocalConnectionPhase::disconnected:
      color = Color::red;
      phase = text("disconnected", "未连接");
      break;
  }
  const std::string& version = services_.version;
  return VStack(
             HStack(Circle(color).width(kPhaseDisc).height(kPhaseDisc),
                    Text(std::move(phase)).foreground(Color::secondary), Spacer(),
                    Text("v" + version)
                        .font(Font::caption)
                        .foreground(Color::secondary)
                        .accessibilityLabel(text("Version ", "版本 ") + version))
                 .alignment(Alignment::center),
             HStack(Button(text("Privacy center…", "隐私中心…"),
                           [this] { LocationPrivacyReminder::openPrivacyCenter(env_.workspace); }),
                    Button(text("Location settings…", "定位设置…"),
                           [this] { LocationPrivacyReminder::openSettings(env_.workspace); }),
                    Button(text("Help", "帮助"),
                           [this] {
                             if (services_.openHelp) services_.openHelp();
                           }),
                    Button(text("Uninstall…", "卸载…"),
                           [this] {
                             // Its alerts are modal and may run other tasks, a rebuild among
                             // them: run it outside the tree whose button started it.
                             env_.executor.post([this, alive = std::weak_ptr<bool>(alive_)] {
                               auto a = alive.lock();
                               if (a && *a) uninstall();
                             });
                           }),
                    Spacer(),
                    Button(text("Quit", "退出"),
                           [this] {
                             if (services_.terminate) services_.terminate();
                           }))
                 .alignment(Alignment::center))
      .alignment(Alignment::center)
      .spacing(kFooterSpacing);
}

void PanelHost::showUninstallFailure(const std::string& informative) {
  Alert failed;
  failed.style = AlertStyle::critical;
  failed.message = text("Uninstall did not finish", "卸载未完成");
  failed.informativeText = informative;
  env_.alerts.run(failed);
}

void PanelHost::uninstall() {
  Alert confirm;
  confirm.style = AlertStyle::warning;
  confirm.message = text("Uninstall Quorvalen?", "卸载 Quorvalen？");
  confirm.informativeText = text(
      "This stops Quorvalen, restores direct networking, and removes the app, device "
      "identity, settings, and logs from this Mac.",
      "这会停止 Quorvalen、恢复本机直连，并删除这台 Mac 上的应用、设备身份、设置和日志。");
  confirm.buttons = {text("Uninstall", "卸载"), text("Cancel", "取消")};
  if (env_.alerts.run(confirm) != 0) return;

  const std::string fallback =
      text("Administrator authorization was cancelled or the uninstall helper failed.",
           "管理员授权被取消，或卸载程序执行失败。");
  // A tool that anyone but root could have replaced is never run as administrator.
  if (Error e = checkRootOwnedTool(services_.uninstallToolPath); !e.ok()) {
    showUninstallFailure(e.message());
    return;
  }
  std::unique_ptr<AdminScript> script =
      services_.adminScripts
          ? services_.adminScripts->create(adminShellScript(services_.uninstallToolPath))
          : nullptr;
  if (!script) {
    showUninstallFailure(fallback);
    return;
  }
  if (std::optional<AdminScriptError> error = script->execute()) {
    showUninstallFailure(error->message ? *error->message : fallback);
    return;
  }
  if (services_.terminate) services_.terminate();
}

}  // namespace qv::app

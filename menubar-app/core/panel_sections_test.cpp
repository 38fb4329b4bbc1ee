#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/panel_test_util.h"
#include "menubar-app/core/pkexec_executor.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/crypto/sha256.h"

namespace qv::app {
namespace {

using namespace view;
using namespace std::chrono_literals;
using testing::PanelRig;
using testing::RootFolder;
using testing::runningStatus;

constexpr const char* kPlaceholder = "quorvalen-xxxx-xxxx-xxxx";

Found completeButton(const ViewNode& t, bool chinese = false) {
  return findButton(t, chinese ? "完成设置" : "Complete setup");
}
Found codeField(const ViewNode& t) {
  return find(t, [](const ViewNode& n) { return n.kind == Kind::secureField; });
}
Found spinnerInForm(const ViewNode& t) {
  Found row = find(t, [](const ViewNode& n) {
    return n.kind == Kind::hstack && !n.children.empty() && n.children[0].text == "Open account";
  });
  if (!row) return row;
  return find(*row.node, [](const ViewNode& n) { return n.kind == Kind::progress; });
}

// Blocks every run in its first call until released, counting the runs that reached it.
class GateExecutor final : public PrivilegedExecutor {
 public:
  int32_t createAuthorization(uint32_t, Authorization&) override {
    ++calls;
    qv::UniqueLock l(mu_);
    cv_.wait(l, [this]() QV_REQUIRES(mu_) { return open_; });
    return -60006;
  }
  void freeAuthorization(Authorization, uint32_t) override {}
  Function lookUpExecute(const std::string&, const std::string&) override { return 0; }
  void closeExecute(Function) override {}
  int32_t execute(Function, Authorization, const std::string&, uint32_t, int&) override {
    return -1;
  }
  void release() {
    qv::MutexLock l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  qv::Mutex mu_;
  qv::CondVar cv_;
  bool open_ = false;
};

// A real enrollment tool run through a stand-in launcher: the code it receives, the order of
// clearing the field, polling and ending the busy state, and the form giving way to the status.
TEST(PanelEnrollment, SuccessClearsTheCodeThenPollsThenEndsBusy) {
  RootFolder tools;
  if (!tools.unusableBecause().empty()) GTEST_SKIP() << tools.unusableBecause();
  const std::string received = tools.path() + "/received";
  const std::string tool =
      tools.write("enroll", "read -r code\nprintf '%s' \"$code\" > '" + received +
                                "'\necho starting\necho 'Quorvalen enrollment completed.'");
  PanelRig rig;
  rig.services.enrollment = {std::make_shared<PkexecExecutor>(tools.launcher()), tool};
  rig.failPolls();
  rig.open();

  ASSERT_TRUE(codeField(rig.tree()));
  EXPECT_TRUE(completeButton(rig.tree()).disabled) << "no code yet";
  EXPECT_EQ(completeButton(rig.tree()).node->props.shortcut, Shortcut::defaultAction);
  ASSERT_TRUE(type(rig.tree(), kPlaceholder, "  QUORVALEN-AB12-CD34-EF56\n"));
  EXPECT_FALSE(completeButton(rig.tree()).disabled);
  EXPECT_FALSE(spinnerInForm(rig.tree()));
  ASSERT_TRUE(click(rig.tree(), "Complete setup"));

  const ViewNode& busy = rig.tree();
  EXPECT_TRUE(rig.panel->state().enrollmentBusy);
  EXPECT_TRUE(codeField(busy).disabled);
  EXPECT_TRUE(completeButton(busy).disabled);
  EXPECT_TRUE(spinnerInForm(busy));
  ASSERT_TRUE(click(busy, "Open account")) << "still works while enrolling";
  EXPECT_EQ(rig.workspace.opened, (std::vector<std::string>{PanelServices::kAccountURL}));

  // The tool ended well: the field is empty before the poll has an answer.
  ASSERT_TRUE(rig.ex.runUntil([&] { return rig.http.open("GET") == 1; }, 10s));
  rig.ex.runUntilIdle();
  EXPECT_EQ(rig.panel->state().enrollmentCode, "");
  EXPECT_TRUE(rig.panel->state().enrollmentBusy);
  EXPECT_TRUE(spinnerInForm(rig.tree()));
  EXPECT_EQ(testing::readFile(received), "quorvalen-ab12-cd34-ef56");

  rig.serve(runningStatus());
  EXPECT_FALSE(rig.panel->state().enrollmentBusy);
  EXPECT_EQ(rig.panel->state().enrollmentError, "");
  EXPECT_FALSE(codeField(rig.tree())) << "the status replaced the form";
  EXPECT_TRUE(findText(rig.tree(), "connected"));
}

// A failure shows its prefix in the language chosen when it arrives; the code stays, and the
// next attempt clears the error when it starts.
TEST(PanelEnrollment, FailureIsPrefixedInTheLanguageOfItsArrival) {
  PanelRig rig;
  rig.services.enrollment = {nullptr, "/nonexistent/enroll"};
  rig.failPolls();
  rig.open();
  ASSERT_TRUE(type(rig.tree(), kPlaceholder, "quorvalen-ab12-cd34-ef56"));
  ASSERT_TRUE(click(rig.tree(), "Complete setup"));
  rig.defaults.set(Copy::kLanguageKey, std::string("chinese"));
  ASSERT_TRUE(rig.ex.runUntil([&] { return !rig.panel->state().enrollmentBusy; }, 10s));
  const std::string error =
      "注册未完成：The privileged enrollment service is unavailable on this Mac.";
  EXPECT_EQ(rig.panel->state().enrollmentError, error);
  EXPECT_EQ(rig.panel->state().enrollmentCode, "quorvalen-ab12-cd34-ef56");
  Found shown = findText(rig.tree(), error);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown.node->props.color, Color::red);
  EXPECT_EQ(shown.node->props.font, Font::caption);
  EXPECT_TRUE(shown.node->props.selectable);
  EXPECT_EQ(rig.http.open("GET"), 0u) << "no poll after a failure";

  ASSERT_TRUE(click(rig.tree(), "完成设置"));
  EXPECT_EQ(rig.panel->state().enrollmentError, "");
  // Drawn at once, before the executor runs: the failure of this attempt may already be queued.
  EXPECT_FALSE(findText(rig.panel->build(), error));
  ASSERT_TRUE(rig.ex.runUntil([&] { return !rig.panel->state().enrollmentBusy; }, 10s));
  rig.defaults.set(Copy::kLanguageKey, std::string("english"));
  // The stored language alone announces no change: draw again before clicking.
  ASSERT_TRUE(click(rig.panel->build(), "Complete setup"));
  ASSERT_TRUE(rig.ex.runUntil([&] { return !rig.panel->state().enrollmentBusy; }, 10s));
  EXPECT_EQ(rig.panel->state().enrollmentError,
            "Enrollment did not complete: The privileged enrollment service is unavailable on "
            "this Mac.");
}

// Return (the default action) and the button do nothing with an invalid code, and nothing more
// while an enrollment runs.
TEST(PanelEnrollment, InvalidCodeOrARunningEnrollmentStartsNothing) {
  auto gate = std::make_shared<GateExecutor>();
  PanelRig rig;
  // Root's own shell passes the ownership check, so the run reaches the executor.
  rig.services.enrollment = {gate, "/bin/sh"};
  rig.failPolls();
  rig.open();
  for (const char* code : {"", "quorvalen-ab12-cd34", "quorvalen-ab12-cd34-ef56x",
                           "quorvalen-ab12 cd34-ef56", "quorvalem-ab12-cd34-ef56"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(type(rig.tree(), kPlaceholder, code));
    EXPECT_TRUE(completeButton(rig.tree()).disabled);
    EXPECT_FALSE(click(rig.tree(), "Complete setup"));
    rig.panel->completeEnrollment();
    rig.ex.runUntilIdle();
    EXPECT_FALSE(rig.panel->state().enrollmentBusy);
  }
  ASSERT_TRUE(type(rig.tree(), kPlaceholder, "quorvalen-ab12-cd34-ef56"));
  rig.panel->completeEnrollment();
  rig.panel->completeEnrollment();
  ASSERT_TRUE(rig.panel->state().enrollmentBusy);
  EXPECT_FALSE(click(rig.tree(), "Complete setup"));
  gate->release();
  ASSERT_TRUE(rig.ex.runUntil([&] { return !rig.panel->state().enrollmentBusy; }, 10s));
  EXPECT_EQ(gate->calls.load(), 1);
  EXPECT_EQ(rig.panel->state().enrollmentError,
            "Enrollment did not complete: Administrator authorization failed (-60006).");
}

// The updater's seven phases as the real updater reaches them, in both languages.
class PanelUpdates : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir("qv-panel-keys");
    signer_ = new testing::OpensslSigner(keys_->path());
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete keys_;
  }

  std::string manifestFor(MainExecutor& ex, const std::string& version) {
    UpdateManifest m = testing::unsignedManifest(version, ex.wallNow(),
                                                 HexEncode(crypto::Sha256(AsBytes(package_))),
                                                 static_cast<int64_t>(package_.size()));
    m.signature = signer_->sign(m.canonicalData());
    return m.encode();
  }

  static testsupport::TempDir* keys_;
  static testing::OpensslSigner* signer_;
  std::string package_ = std::string(3000, 'p');
};
testsupport::TempDir* PanelUpdates::keys_ = nullptr;
testing::OpensslSigner* PanelUpdates::signer_ = nullptr;

TEST_F(PanelUpdates, PhaseLineFollowsTheUpdater) {
  for (bool chinese : {false, true}) {
    SCOPED_TRACE(chinese ? "zh" : "en");
    PanelRig rig;
    if (chinese) rig.defaults.set(Copy::kLanguageKey, std::string("chinese"));
    UpdateStoreOptions o;
    o.publicKey = signer_->publicKeyBase64();
    rig.makeUpdater(std::move(o));
    rig.serve(runningStatus());
    rig.open();
    const std::string check = chinese ? "检查更新" : "Check now";
    // The phase line is the updates section's second child, when there is one.
    auto line = [&]() -> const ViewNode* {
      Found section = find(rig.tree(), [](const ViewNode& n) {
        return n.kind == Kind::vstack && n.props.spacing == std::optional<double>(7);
      });
      if (!section || section.node->children.size() < 2) return nullptr;
      return &section.node->children[1];
    };
    auto lineText = [&]() -> std::string {
      const ViewNode* l = line();
      if (!l) return "(none)";
      if (l->kind == Kind::text) return l->text;
      for (const ViewNode& c : l->children) {
        if (c.kind == Kind::text) return c.text;
      }
      return "?";
    };
    auto checkDisabled = [&] { return findButton(rig.tree(), check).disabled; };

    EXPECT_EQ(rig.updater->phase(), UpdatePhase::idle);
    EXPECT_EQ(lineText(), "(none)");
    EXPECT_FALSE(rig.panel->updateStatus());
    EXPECT_FALSE(checkDisabled());
    const std::string automaticLabel = chinese ? "自动更新" : "Automatic updates";
    Found automatic = find(rig.tree(), [&](const ViewNode& n) {
      return n.kind == Kind::checkbox && n.text == automaticLabel;
    });
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic.node->isOn, rig.updater->automaticUpdates());

    ASSERT_TRUE(click(rig.tree(), check));
    rig.ex.runUntilIdle();
    ASSERT_EQ(rig.updater->phase(), UpdatePhase::checking);
    EXPECT_EQ(lineText(), chinese ? "正在检查更新…" : "Checking for updates…");
    EXPECT_EQ(line()->children[0].kind, Kind::progress);
    EXPECT_EQ(line()->props.font, Font::caption);
    EXPECT_EQ(line()->props.color, Color::secondary);
    EXPECT_EQ(line()->props.spacing, std::optional<double>(7));
    EXPECT_TRUE(checkDisabled());

    rig.session->answerFetch(200, manifestFor(rig.ex, "1.4.0"));
    rig.ex.runUntilIdle();
    ASSERT_EQ(rig.updater->phase(), UpdatePhase::upToDate);
    EXPECT_EQ(lineText(), chinese ? "当前已是最新版本。" : "You have the latest version.");
    EXPECT_EQ(line()->props.color, Color::secondary);
    EXPECT_FALSE(checkDisabled());

    ASSERT_TRUE(click(rig.tree(), check));
    rig.ex.runUntilIdle();
    rig.session->answerFetch(200, manifestFor(rig.ex, "1.5.0"));
    rig.ex.runUntilIdle();
    ASSERT_EQ(rig.updater->phase(), UpdatePhase::available);
    EXPECT_EQ(lineText(), chinese ? "发现 v1.5.0。" : "v1.5.0 is available.");
    EXPECT_EQ(line()->props.font, Font::caption);
    EXPECT_FALSE(checkDisabled());

    ASSERT_TRUE(click(*line(), chinese ? "下载" : "Download"));
    rig.ex.runUntilIdle();
    ASSERT_EQ(rig.updater->phase(), UpdatePhase::downloading);
    EXPECT_EQ(lineText(), chinese ? "正在下载并校验…" : "Downloading and verifying…");
    EXPECT_TRUE(checkDisabled());
    EXPECT_FALSE(findButton(rig.tree(), chinese ? "下载" : "Download").disabled ||
                 findButton(rig.tree(), chinese ? "下载" : "Download"))
        << "no Download button while downloading";

    rig.session->answerDownload(package_);
    rig.ex.runUntilIdle();
    ASSERT_EQ(rig.updater->phase(), UpdatePhase::ready);
    EXPECT_EQ(lineText(), chinese ? "v1.5.0 已准备好。" : "v1.5.0 is ready.");
    EXPECT_FALSE(checkDisabled());
    rig.workspace.opened.clear();
    ASSERT_TRUE(click(*line(), chinese ? "安装" : "Install"));
    ASSERT_EQ(rig.workspace.opened.size(), 1u) << "install runs at once";
    EXPECT_NE(rig.workspace.opened[0].find("Quorvalen-macOS-1.5.0"), std::string::npos);

    ASSERT_TRUE(click(rig.tree(), check));
    rig.ex.runUntilIdle();
    rig.session->answerFetch(500, "");
    rig.ex.runUntilIdle();
    ASSERT_EQ(rig.updater->phase(), UpdatePhase::failed);
    EXPECT_EQ(lineText(), rig.updater->failureMessage(chinese));
    EXPECT_NE(lineText(), rig.updater->failureMessage(!chinese));
    EXPECT_EQ(line()->props.color, Color::red);

    const bool wasOn = rig.updater->automaticUpdates();
    ASSERT_TRUE(toggle(rig.tree(), automaticLabel));
    EXPECT_EQ(rig.defaults.get<bool>(UpdateStore::automaticKey), !wasOn);
  }
}

TEST(PanelFooter, VersionAndCommands) {
  struct Case {
    std::string version;
    bool chinese;
    std::string shown, accessibility;
  };
  const std::vector<Case> cases = {
      {"1.4.0", false, "v1.4.0", "Version 1.4.0"},
      {"1.4.0", true, "v1.4.0", "版本 1.4.0"},
      {"\u2014", false, "v\u2014", "Version \u2014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    PanelRig rig;
    if (c.chinese) rig.defaults.set(Copy::kLanguageKey, std::string("chinese"));
    rig.services.version = c.version;
    rig.serve(runningStatus());
    rig.open();
    Found v = findText(rig.tree(), c.shown);
    ASSERT_TRUE(v);
    EXPECT_EQ(v.node->props.accessibilityLabel, c.accessibility);
    EXPECT_EQ(v.node->props.font, Font::caption);
  }

  PanelRig rig;
  rig.serve(runningStatus());
  rig.open();
  ASSERT_TRUE(click(rig.tree(), "Privacy center…"));
  ASSERT_TRUE(click(rig.tree(), "Location settings…"));
  EXPECT_EQ(rig.workspace.opened,
            (std::vector<std::string>{LocationPrivacyReminder::kPrivacyCenterURL,
                                      LocationPrivacyReminder::kLocationSettingsURL}));
  ASSERT_TRUE(click(rig.tree(), "Help"));
  ASSERT_TRUE(click(rig.tree(), "Quit"));
  EXPECT_EQ(rig.events, (std::vector<std::string>{"help", "terminate"}));
  EXPECT_TRUE(rig.alerts.shown.empty()) << "Quit asks nothing";
}

// Makes no script at all.
class RefusingRunner final : public AdminScriptRunner {
 public:
  std::unique_ptr<AdminScript> create(const std::string& source) override {
    sources.push_back(source);
    return nullptr;
  }
  std::vector<std::string> sources;
};

// The uninstall command over real stand-in tools: the confirmation, the tool's ownership, the
// script, and the outcome the app acts on.
TEST(PanelUninstall, ConfirmsRunsTheRootOwnedToolAndQuitsOnlyOnSuccess) {
  RootFolder tools;
  if (!tools.unusableBecause().empty()) GTEST_SKIP() << tools.unusableBecause();
  const std::string ran = tools.path() + "/ran";
  const std::string dismissing = tools.write(
      "pkexec-dismissed",
      "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126");
  const std::string fallbackEn =
      "Administrator authorization was cancelled or the uninstall helper failed.";
  struct Case {
    const char* name;
    int answer;        // the confirmation's button
    std::string tool;  // the tool script's body
    mode_t mode = 0755;
    bool useDismissingLauncher = false;
    bool refuseScript = false;
    bool chinese = false;
    bool toolRuns;
    std::optional<std::string> failure;  // the critical alert's text; "*path" names the tool
    bool terminates;
  };
  const std::string touch = "touch '" + ran + "'\n";
  const std::vector<Case> cases = {
      {"cancelled", 1, touch, 0755, false, false, false, false, std::nullopt, false},
      {"alert closed", -1, touch, 0755, false, false, false, false, std::nullopt, false},
      {"tool succeeds", 0, touch + "echo removed", 0755, false, false, false, true, std::nullopt,
       true},
      {"tool fails with a message", 0, touch + "echo 'cannot stop the daemon' >&2\nexit 3", 0755,
       false, false, false, true, "cannot stop the daemon", false},
      {"tool fails silently", 0, touch + "exit 1", 0755, false, false, false, true, fallbackEn,
       false},
      {"tool killed", 0, touch + "kill -9 $$", 0755, false, false, false, true, fallbackEn, false},
      {"prompt dismissed", 0, touch, 0755, true, false, false, false,
       "Error executing command as another user: Request dismissed", false},
      {"tool writable by its group", 0, touch, 0775, false, false, false, false, "*path", false},
      {"no script can be made", 0, touch, 0755, false, true, false, false, fallbackEn, false},
      {"no script can be made, Chinese", 0, touch, 0755, false, true, true, false,
       "管理员授权被取消，或卸载程序执行失败。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ran);
    const std::string tool = tools.write("uninstall", c.tool, c.mode);
    PanelRig rig;
    if (c.chinese) rig.defaults.set(Copy::kLanguageKey, std::string("chinese"));
    auto refusing = std::make_shared<RefusingRunner>();
    rig.services.uninstallToolPath = tool;
    if (c.refuseScript) {
      rig.services.adminScripts = refusing;
    } else {
      rig.services.adminScripts = std::make_shared<PkexecScriptRunner>(
          c.useDismissingLauncher ? dismissing : tools.launcher());
    }
    rig.alerts.answer = c.answer;
    rig.serve(runningStatus());
    rig.open();
    ASSERT_TRUE(click(rig.tree(), c.chinese ? "卸载…" : "Uninstall…"));
    EXPECT_TRUE(rig.alerts.shown.empty()) << "the command runs outside the button's tree";
    rig.ex.runUntilIdle();

    ASSERT_GE(rig.alerts.shown.size(), 1u);
    const Alert& confirm = rig.alerts.shown[0];
    EXPECT_EQ(confirm.style, AlertStyle::warning);
    if (c.chinese) {
      EXPECT_EQ(confirm.message, "卸载 Quorvalen？");
      EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"卸载", "取消"}));
    } else {
      EXPECT_EQ(confirm.message, "Uninstall Quorvalen?");
      EXPECT_EQ(confirm.informativeText,
                "This stops Quorvalen, restores direct networking, and removes the app, device "
                "identity, settings, and logs from this Mac.");
      EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));
    }
    EXPECT_EQ(std::filesystem::exists(ran), c.toolRuns);
    ASSERT_EQ(rig.alerts.shown.size(), c.failure ? 2u : 1u);
    if (c.failure) {
      const Alert& failed = rig.alerts.shown[1];
      EXPECT_EQ(failed.style, AlertStyle::critical);
      EXPECT_EQ(failed.message, c.chinese ? "卸载未完成" : "Uninstall did not finish");
      EXPECT_TRUE(failed.buttons.empty()) << "the platform's single default button";
      if (*c.failure == "*path") {
        EXPECT_NE(failed.informativeText.find(tool), std::string::npos) << failed.informativeText;
      } else {
        EXPECT_EQ(failed.informativeText, *c.failure);
      }
    }
    if (c.refuseScript) {
      EXPECT_EQ(refusing->sources, (std::vector<std::string>{"do shell script \"" + tool +
                                                             "\" with administrator privileges"}));
    }
    EXPECT_EQ(rig.events,
              c.terminates ? std::vector<std::string>{"terminate"} : std::vector<std::string>{});
  }
}

TEST(PanelUninstall, ScriptTextIsTheInstalledToolsCommand) {
  EXPECT_EQ(adminShellScript(PanelServices::kUninstallToolPath),
            "do shell script \"/usr/local/quorvalen/bin/quorvalen-uninstall\" with administrator "
            "privileges");
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// An enrollment that ends after its panel has gone touches nothing of it.
TEST(PanelEnrollment, EndingAfterThePanelIsGoneIsIgnored) {
  auto gate = std::make_shared<GateExecutor>();
  PanelRig rig;
  rig.services.enrollment = {gate, "/bin/sh"};
  rig.failPolls();
  rig.open();
  ASSERT_TRUE(view::type(rig.tree(), kPlaceholder, "quorvalen-ab12-cd34-ef56"));
  rig.panel->completeEnrollment();
  rig.ex.runUntilIdle();
  rig.panel.reset();
  const int rebuilds = rig.rebuilds;
  gate->release();
  // The run's thread holds the executor until it has posted its verdict and ended.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gate.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(gate.use_count(), 2) << "the run did not end";
  EXPECT_GE(rig.ex.runUntilIdle(), 1u) << "the verdict ran";
  EXPECT_EQ(gate->calls.load(), 1);
  EXPECT_EQ(rig.rebuilds, rebuilds);
  EXPECT_EQ(rig.http.open("GET"), 0u) << "no poll for a panel that is gone";
}

}  // namespace
}  // namespace qv::app

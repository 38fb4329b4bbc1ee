// The panel: the menu-bar item's content as a view tree, and the host that keeps the panel's own
// state, builds the tree afresh from the daemon client, the updater and that state, and runs the
// panel's change actions. Everything runs on the main executor.
//
// A renderer builds the host once, calls appear() whenever the panel comes on screen, draws
// tree() and draws again on every rebuild signal. The host rebuilds at most once per loop turn,
// however many published values changed in it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/core/admin_script.h"
#include "menubar-app/core/copy.h"
#include "menubar-app/core/enrollment.h"
#include "menubar-app/core/env.h"
#include "menubar-app/core/mesh_status.h"
#include "menubar-app/core/observable.h"
#include "menubar-app/core/store.h"
#include "menubar-app/core/update_store.h"
#include "menubar-app/core/view_tree.h"

namespace qv::app {

// The panel's own state: only the panel changes it, and it lasts as long as the panel.
struct PanelState {
  std::string picked;  // the exit chosen in the picker; "" for none
  std::string enrollmentCode;
  bool enrollmentBusy = false;
  std::string enrollmentError;
  Copy::Language language = Copy::Language::system;
  bool operator==(const PanelState&) const = default;
};

// What the panel reaches beyond its two stores and the app's environment.
struct PanelServices {
  static constexpr const char* kUninstallToolPath = "/usr/local/quorvalen/bin/quorvalen-uninstall";
  // The maker's web console; a placeholder on a reserved domain until the real page is named.
  static constexpr const char* kAccountURL = "https://quorvalen.example/account";

  // The app's version text ("—" when the bundle has none).
  std::string version = "\u2014";
  std::function<void()> openHelp;
  // Ends the application at once.
  std::function<void()> terminate;
  PrivilegedEnrollment::System enrollment;
  std::shared_ptr<AdminScriptRunner> adminScripts;
  std::string uninstallToolPath = kUninstallToolPath;
  std::string enrolledMarkerPath = kEnrolledMarkerPath;
  std::string accountURL = kAccountURL;
};

class PanelHost {
 public:
  static constexpr double kWidth = 430;
  static constexpr double kMargin = 14;
  static constexpr double kSpacing = 10;
  static constexpr double kUpdatesSpacing = 7;
  static constexpr double kFooterSpacing = 8;
  static constexpr double kLanguagePickerWidth = 120;
  static constexpr double kCardSpacing = 7;
  static constexpr double kCardPadding = 9;
  static constexpr double kCardCornerRadius = 9;
  static constexpr double kCardOpacity = 0.1;
  static constexpr double kGridColumnSpacing = 12;
  static constexpr double kGridRowSpacing = 5;
  static constexpr double kClientRowSpacing = 8;
  static constexpr double kRowTextSpacing = 2;
  static constexpr double kPhaseDisc = 9;

  using RebuildHandler = std::function<void(const view::ViewNode&)>;

  // The view state starts empty with the language picker at the current choice. The first
  // drawing comes on the executor's next turn.
  PanelHost(AppEnv& env, std::shared_ptr<Store> store, std::shared_ptr<UpdateStore> updater,
            PanelServices services);
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // One drawing: change actions whose watched value differs from the previous drawing's run
  // first (never for the first drawing), then the tree is made from the current state.
  view::ViewNode build();
  // The tree of the last rebuild (empty before the first).
  const view::ViewNode& tree() const { return tree_; }
  // Called with the new tree after each rebuild.
  void setRebuildHandler(RebuildHandler handler) { onRebuild_ = std::move(handler); }
  // The panel came on screen: an empty exit choice takes the active exit.
  void appear();

  const PanelState& state() const { return state_; }
  // The status's peers whose role is exactly "exit", in status order.
  std::vector<Peer> exits() const;
  // Opens scheme://address for the peer: only ssh, rdp and vnc, and only to an address that is
  // an IP literal (an IPv6 one in brackets); anything else opens nothing.
  void openRemoteAccess(std::string_view scheme, const Peer& peer);
  // Enrolls with the typed code unless it is invalid or an enrollment runs.
  void completeEnrollment();

  // The pieces of the tree, each made from the current state.
  view::Fragment enrollmentPrompt();
  std::optional<view::ViewNode> updateStatus();

 private:
  struct Watched {
    std::string activeExit;
    std::vector<std::string> exitNames;
    Copy::Language language;
  };

  // Schedules one rebuild for this loop turn.
  void invalidate();
  void rebuild();
  void runChangeActions(const Watched& now);
  Watched watched() const;
  bool markerExists() const;
  std::string text(std::string_view en, std::string_view zh) const { return copy_.text(en, zh); }

  view::ViewNode header();
  view::Fragment middle();
  view::Fragment statusSection(const MeshStatus& status);
  view::ViewNode routeCard(const MeshStatus& status);
  view::ViewNode statusGrid(const MeshStatus& status);
  view::ViewNode exitPicker(const std::vector<const Peer*>& exits);
  view::ViewNode routeButtons(const MeshStatus& status);
  view::Fragment exitClientsSection(const MeshStatus& status);
  view::Fragment remoteAccessSection(const std::vector<const Peer*>& peers);
  view::Fragment fallbackSwitch(const MeshStatus& status);
  view::ViewNode updatesSection();
  view::ViewNode footer();

  void enrollmentEnded(const EnrollmentResult& result);
  void useExit();
  void useDirect();
  void uninstall();
  void showUninstallFailure(const std::string& informative);

  AppEnv& env_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<UpdateStore> updater_;
  PanelServices services_;
  Copy copy_;
  PanelState state_;
  std::optional<Watched> drawn_;
  view::ViewNode tree_;
  RebuildHandler onRebuild_;
  bool rebuildScheduled_ = false;
  Observable::Token storeToken_ = 0;
  Observable::Token updaterToken_ = 0;
  // Tasks and completions that may outlive the panel check this first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::app

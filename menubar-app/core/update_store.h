// The app's updater: checks the feed about once a day while automatic updates are on and when
// the user asks, keeps rollback protection, downloads and checks the package into the cache
// folder and hands it to the system installer. Everything runs on the main executor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "menubar-app/core/bundle.h"
#include "menubar-app/core/defaults.h"
#include "menubar-app/core/executor.h"
#include "menubar-app/core/observable.h"
#include "menubar-app/core/platform_seams.h"
#include "menubar-app/core/system_log.h"
#include "menubar-app/core/update_manifest.h"
#include "menubar-app/core/update_security.h"
#include "menubar-app/core/update_session.h"

namespace qv::app {

enum class UpdatePhase { idle, checking, upToDate, available, downloading, ready, failed };

// A check or download is running.
constexpr bool busy(UpdatePhase p) {
  return p == UpdatePhase::checking || p == UpdatePhase::downloading;
}

// What the store reaches outside itself.
struct UpdateStoreEnv {
  MainExecutor& executor;
  Defaults& defaults;
  const Bundle& bundle;
  Workspace& workspace;
  AlertPresenter& alerts;
  const PreferredLanguages& systemLanguages;
  SystemLog& log;
};

// Construction parameters; each unset one takes the app's value.
struct UpdateStoreOptions {
  std::optional<std::string> feedURL{};
  std::optional<std::string> publicKey{};
  std::optional<std::string> pqPublicKey{};
  std::optional<std::filesystem::path> pqVerifierURL{};
  std::optional<std::string> currentVersion{};
  std::optional<std::filesystem::path> cacheRoot{};
  // Unset: an HTTPS session of the store's own with the system's trust anchors.
  std::shared_ptr<UpdateSession> session{};
  bool scheduleAutomaticCheck = true;
  Duration checkDueInterval = std::chrono::seconds(86'400);
  Duration schedulerInitialDelay = std::chrono::seconds(3);
  Duration schedulerPollInterval = std::chrono::seconds(3'600);
  // The running system's version; unset: the platform's.
  std::optional<std::string> systemVersion{};
  // Longest run of the post-quantum verifier.
  Duration pqVerifierLimit = UpdateSecurity::kPQVerifierTimeout;
};

class UpdateStore final : public Observable {
 public:
  static constexpr const char* automaticKey = "updates.automatic";
  static constexpr const char* lastCheckKey = "updates.lastCheck";
  static constexpr const char* highestManifestVersionKey = "updates.highestManifestVersion";
  // The feed body's limit; one byte more fails the check.
  static constexpr size_t kMaxFeedBody = 65'536;
  // Wait for the next bytes of a feed or package answer.
  static constexpr Duration kRequestTimeout = std::chrono::seconds(60);

  UpdateStore(UpdateStoreEnv env, UpdateStoreOptions options = {});
  // Stops the scheduler; transfers still running complete into nothing.
  ~UpdateStore();

  using Done = std::function<void()>;

  // Published state.
  bool automaticUpdates() const { return *automaticUpdates_; }
  UpdatePhase phase() const { return *phase_; }
  const std::optional<UpdateFailure>& failure() const { return *failure_; }
  const std::optional<UpdateManifest>& manifest() const { return *manifest_; }
  const std::optional<std::filesystem::path>& downloadedPackage() const {
    return *downloadedPackage_;
  }

  // The panel's switch: stored every time; switching on checks at once.
  void setAutomaticUpdates(bool on);
  // Checks the feed; done runs when the check (and a download it started) has ended, also when
  // it was dropped because another one runs.
  void check(bool manual, Done done = {});
  // Downloads the offered package without asking afterwards.
  void downloadAvailableUpdate(Done done = {});
  // Checks the stored package again and opens it with the system installer.
  void installDownloadedUpdate();
  // The failure's sentence; the unknown one when there is none.
  std::string failureMessage(bool chinese) const;

  // The scheduler's step and the pieces the checks use.
  void checkIfDue(bool force, Done done = {});
  void download(const UpdateManifest& manifest, bool promptWhenReady, Done done = {});
  void presentInstallPrompt(const std::string& version);

  const std::optional<std::string>& feedURL() const { return feedURL_; }
  const std::string& publicKey() const { return publicKey_; }
  const std::string& pqPublicKey() const { return pqPublicKey_; }
  const std::string& currentVersion() const { return currentVersion_; }
  // The folder packages are stored in.
  std::filesystem::path cacheFolder() const;

 private:
  void scheduleNext(Duration delay);
  void failCheck(const UpdateError& e);
  void failDownload(const UpdateError& e, const std::filesystem::path& temp);
  void finishCheck(const UpdateManifest& m, bool manual, Done done);
  void afterFetch(Result<FetchResult> r, bool manual, Done done);
  void afterDownload(Result<DownloadResult> r, const UpdateManifest& m,
                     const std::filesystem::path& temp, bool promptWhenReady, Done done);
  // Whether a new check or download may start now.
  bool canStart() const { return !busy(*phase_) && !prompting_; }

  UpdateStoreEnv env_;
  Duration checkDueInterval_;
  Duration schedulerInitialDelay_;
  Duration schedulerPollInterval_;
  std::optional<std::string> feedURL_;
  std::string publicKey_;
  std::string pqPublicKey_;
  std::optional<std::filesystem::path> pqVerifierURL_;
  std::string currentVersion_;
  std::optional<std::filesystem::path> cacheRootOverride_;
  std::shared_ptr<UpdateSession> session_;
  std::string systemVersion_;
  Duration pqVerifierLimit_;

  Published<bool> automaticUpdates_;
  Published<UpdatePhase> phase_;
  Published<std::optional<UpdateFailure>> failure_;
  Published<std::optional<UpdateManifest>> manifest_;
  Published<std::optional<std::filesystem::path>> downloadedPackage_;

  // The install prompt is up: its modal loop may run other tasks, which must not start a check
  // that would take the package away under it.
  bool prompting_ = false;
  TaskHandle automaticCheckTask_;
  // Completions of transfers and timers check this before touching the store.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::app

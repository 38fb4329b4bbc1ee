#include "menubar-app/core/update_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <system_error>

#include "menubar-app/core/https_update_session.h"
#include "platform/base/ascii.h"
#include "platform/base/bytes.h"

namespace qv::app {
namespace {

constexpr const char* kFeedURLInfoKey = "QuorvalenUpdateFeedURL";
constexpr const char* kPublicKeyInfoKey = "QuorvalenUpdatePublicKey";
constexpr const char* kPQPublicKeyInfoKey = "QuorvalenUpdatePQPublicKey";
constexpr const char* kVersionInfoKey = "CFBundleShortVersionString";
constexpr const char* kCacheSubfolder = "com.quorvalen.menubar/updates";
// The session's own limits when the app makes it: a wait for the next bytes and a whole
// transfer.
constexpr Duration kSessionIdleTimeout = std::chrono::seconds(20);
constexpr Duration kSessionResourceTimeout = std::chrono::seconds(120);

std::filesystem::path userCacheFolder() {
  if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = ::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".cache";
  }
  return std::filesystem::temp_directory_path();
}

std::string packageFileName(const std::string& version) {
  return StrCat("Quorvalen-macOS-", version, "-universal.pkg");
}

// "file://" and the path with every byte but unreserved ones and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Error fsError(const std::error_code& ec, std::string_view what, const std::filesystem::path& p) {
  return Error::FromErrno(ec.value(), StrCat(what, " ", p.string()));
}

// Stores true on first launch; the value read is the initial one, which no observer hears of.
bool initialAutomatic(Defaults& d) {
  if (!d.value(UpdateStore::automaticKey)) d.set(UpdateStore::automaticKey, true);
  return d.get<bool>(UpdateStore::automaticKey).value_or(false);
}

}  // namespace

UpdateStore::UpdateStore(UpdateStoreEnv env, UpdateStoreOptions o)
    : env_(env),
      checkDueInterval_(o.checkDueInterval),
      schedulerInitialDelay_(o.schedulerInitialDelay),
      schedulerPollInterval_(o.schedulerPollInterval),
      pqVerifierURL_(std::move(o.pqVerifierURL)),
      cacheRootOverride_(std::move(o.cacheRoot)),
      session_(std::move(o.session)),
      systemVersion_(o.systemVersion ? *o.systemVersion : UpdateSecurity::runningSystemVersion()),
      pqVerifierLimit_(o.pqVerifierLimit),
      automaticUpdates_(*this, initialAutomatic(env.defaults)),
      phase_(*this, UpdatePhase::idle),
      failure_(*this, std::nullopt),
      manifest_(*this, std::nullopt),
      downloadedPackage_(*this, std::nullopt) {
  if (o.feedURL) {
    feedURL_ = o.feedURL;
  } else if (auto text = env_.bundle.infoString(kFeedURLInfoKey);
             text && boost::urls::parse_uri(*text)) {
    feedURL_ = *text;
  }
  publicKey_ = o.publicKey ? *o.publicKey : env_.bundle.infoString(kPublicKeyInfoKey).value_or("");
  pqPublicKey_ =
      o.pqPublicKey ? *o.pqPublicKey : env_.bundle.infoString(kPQPublicKeyInfoKey).value_or("");
  currentVersion_ = o.currentVersion ? *o.currentVersion
                                     : env_.bundle.infoString(kVersionInfoKey).value_or("0.0.0");
  if (!session_) {
    HttpsUpdateSessionOptions so;
    so.idleTimeout = kSessionIdleTimeout;
    so.resourceTimeout = kSessionResourceTimeout;
    session_ = std::make_shared<HttpsUpdateSession>(env_.executor, std::move(so));
  }
  if (o.scheduleAutomaticCheck) scheduleNext(schedulerInitialDelay_);
}

UpdateStore::~UpdateStore() {
  *alive_ = false;
  automaticCheckTask_.cancel();
}

std::filesystem::path UpdateStore::cacheFolder() const {
  return cacheRootOverride_ ? *cacheRootOverride_ : userCacheFolder() / kCacheSubfolder;
}

void UpdateStore::scheduleNext(Duration delay) {
  std::weak_ptr<bool> alive = alive_;
  automaticCheckTask_ = env_.executor.postAfter(delay, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    checkIfDue(false, [this, alive] {
      auto b = alive.lock();
      if (b && *b) scheduleNext(schedulerPollInterval_);
    });
  });
}

void UpdateStore::setAutomaticUpdates(bool on) {
  env_.defaults.set(automaticKey, on);
  automaticUpdates_.set(on);
  if (!on) return;
  std::weak_ptr<bool> alive = alive_;
  env_.executor.post([this, alive] {
    auto a = alive.lock();
    if (a && *a && *automaticUpdates_) check(false);
  });
}

void UpdateStore::checkIfDue(bool force, Done done) {
  if (!*automaticUpdates_) {
    if (done) done();
    return;
  }
  if (!force) {
    if (auto last = env_.defaults.get<WallTime>(lastCheckKey)) {
      const Duration elapsed = env_.executor.wallNow() - *last;
      // A date in the future (the clock was set back) counts as due, so checks cannot be
      // silenced by a wrong clock.
      if (elapsed >= Duration::zero() && elapsed < checkDueInterval_) {
        if (done) done();
        return;
      }
    }
  }
  check(false, std::move(done));
}

void UpdateStore::check(bool manual, Done done) {
  if (!canStart()) {
    if (done) done();
    return;
  }
  if (!feedURL_) {
    if (manual) {
      failure_.set(UpdateFailure::configuration);
      phase_.set(UpdatePhase::failed);
    }
    if (done) done();
    return;
  }
  failure_.set(std::nullopt);
  phase_.set(UpdatePhase::checking);
  UpdateRequest req{*feedURL_, {{"Accept", "application/json"}}, kRequestTimeout};
  std::weak_ptr<bool> alive = alive_;
  session_->fetch(std::move(req), kMaxFeedBody,
                  [this, alive, manual, done = std::move(done)](Result<FetchResult> r) mutable {
                    auto a = alive.lock();
                    if (!a || !*a) return;
                    afterFetch(std::move(r), manual, std::move(done));
                  });
}

void UpdateStore::afterFetch(Result<FetchResult> r, bool manual, Done done) {
  auto fail = [&](const UpdateError& e) {
    failCheck(e);
    if (done) done();
  };
  if (!r.ok()) return fail(UpdateError::urlLoading(r.error()));
  const FetchResult& f = *r;
  if (!f.response.http || f.response.status != 200 ||
      !UpdateSecurity::responseIsAllowed(f.response) || f.body.size() > kMaxFeedBody) {
    return fail(UpdateError::badServerResponse());
  }
  auto m = UpdateManifest::decode(f.body);
  if (!m.ok()) return fail(UpdateError::decoding(m.error()));
  UpdateSecurity::VerifyOptions vo{env_.executor.wallNow(), &env_.bundle, pqVerifierLimit_};
  if (auto e = UpdateSecurity::verify(*m, publicKey_, pqPublicKey_, pqVerifierURL_, vo)) {
    return fail(UpdateError::of(*e));
  }
  if (!UpdateSecurity::systemSupports(m->minimumSystemVersion, systemVersion_)) {
    return fail(UpdateError::of(UpdateSecurityError::unsupportedPlatform));
  }
  const auto highest = env_.defaults.get<std::string>(highestManifestVersionKey);
  if (highest &&
      UpdateSecurity::compareVersions(m->version, *highest) == std::strong_ordering::less) {
    return fail(UpdateError::of(UpdateSecurityError::rollbackManifest));
  }
  finishCheck(*m, manual, std::move(done));
}

void UpdateStore::finishCheck(const UpdateManifest& m, bool manual, Done done) {
  const auto highest = env_.defaults.get<std::string>(highestManifestVersionKey);
  if (!highest ||
      UpdateSecurity::compareVersions(*highest, m.version) == std::strong_ordering::less) {
    env_.defaults.set(highestManifestVersionKey, m.version);
  }
  env_.defaults.set(lastCheckKey, env_.executor.wallNow());
  if (UpdateSecurity::compareVersions(currentVersion_, m.version) == std::strong_ordering::less) {
    manifest_.set(m);
    downloadedPackage_.set(std::nullopt);
    phase_.set(UpdatePhase::available);
    if (*automaticUpdates_ && !manual) return download(m, true, std::move(done));
  } else {
    manifest_.set(std::nullopt);
    downloadedPackage_.set(std::nullopt);
    phase_.set(manual ? UpdatePhase::upToDate : UpdatePhase::idle);
  }
  if (done) done();
}

void UpdateStore::failCheck(const UpdateError& e) {
  env_.log.log("Quorvalen update check failed: " + e.description);
  failure_.set(UpdateFailure::classify(e));
  phase_.set(UpdatePhase::failed);
}

void UpdateStore::downloadAvailableUpdate(Done done) {
  if (!*manifest_) {
    if (done) done();
    return;
  }
  const UpdateManifest m = **manifest_;
  download(m, false, std::move(done));
}

void UpdateStore::download(const UpdateManifest& m, bool promptWhenReady, Done done) {
  if (!canStart() || !boost::urls::parse_uri(m.url)) {
    if (done) done();
    return;
  }
  failure_.set(std::nullopt);
  phase_.set(UpdatePhase::downloading);

  // The temporary file lies in the cache folder itself, so the finished package is moved into
  // place by a rename, never copied.
  const std::filesystem::path folder = cacheFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    failDownload(UpdateError::fileSystem(fsError(ec, "create", folder)), {});
    if (done) done();
    return;
  }
  std::string temp_name = (folder / ".download-XXXXXX").string();
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) {
    failDownload(UpdateError::fileSystem(Error::FromErrno(errno, "create " + temp_name)), {});
    if (done) done();
    return;
  }
  ::close(fd);
  const std::filesystem::path temp = temp_name;

  UpdateRequest req{m.url, {}, kRequestTimeout};
  std::weak_ptr<bool> alive = alive_;
  session_->download(std::move(req), temp, m.size,
                     [this, alive, m, temp, promptWhenReady,
                      done = std::move(done)](Result<DownloadResult> r) mutable {
                       auto a = alive.lock();
                       if (!a || !*a) {
                         std::error_code ignored;
                         std::filesystem::remove(temp, ignored);
                         return;
                       }
                       afterDownload(std::move(r), m, temp, promptWhenReady, std::move(done));
                     });
}

void UpdateStore::afterDownload(Result<DownloadResult> r, const UpdateManifest& m,
                                const std::filesystem::path& temp, bool promptWhenReady,
                                Done done) {
  auto fail = [&](const UpdateError& e) {
    failDownload(e, temp);
    if (done) done();
  };
  if (!r.ok()) return fail(UpdateError::urlLoading(r.error()));
  if (!r->response.http || r->response.status != 200 ||
      !UpdateSecurity::responseIsAllowed(r->response)) {
    return fail(UpdateError::badServerResponse());
  }
  if (r->exceededLimit) return fail(UpdateError::of(UpdateSecurityError::checksumMismatch));
  std::error_code ec;
  const auto size = std::filesystem::file_size(temp, ec);
  if (ec) return fail(UpdateError::fileSystem(fsError(ec, "size of", temp)));
  if (static_cast<int64_t>(size) != m.size) {
    return fail(UpdateError::of(UpdateSecurityError::checksumMismatch));
  }
  auto hash = UpdateSecurity::sha256(temp);
  if (!hash.ok()) return fail(UpdateError::fileSystem(hash.error()));
  if (*hash != m.sha256) return fail(UpdateError::of(UpdateSecurityError::checksumMismatch));

  const std::filesystem::path target = cacheFolder() / packageFileName(m.version);
  if (std::filesystem::exists(target, ec)) {
    std::filesystem::remove(target, ec);
    if (ec) return fail(UpdateError::fileSystem(fsError(ec, "remove", target)));
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) return fail(UpdateError::fileSystem(fsError(ec, "move to", target)));

  downloadedPackage_.set(target);
  phase_.set(UpdatePhase::ready);
  if (promptWhenReady) presentInstallPrompt(m.version);
  if (done) done();
}

void UpdateStore::failDownload(const UpdateError& e, const std::filesystem::path& temp) {
  // Nothing of a failed download stays behind.
  if (!temp.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  env_.log.log("Quorvalen update download failed: " + e.description);
  failure_.set(UpdateFailure::classify(e));
  phase_.set(UpdatePhase::failed);
}

void UpdateStore::installDownloadedUpdate() {
  if (!*downloadedPackage_ || !*manifest_) return;
  failure_.set(std::nullopt);
  const std::filesystem::path package = **downloadedPackage_;
  auto fail = [&](const UpdateError& e) {
    env_.log.log("Quorvalen update launch failed: " + e.description);
    failure_.set(UpdateFailure::classify(e));
    phase_.set(UpdatePhase::failed);
  };
  auto hash = UpdateSecurity::sha256(package);
  if (!hash.ok()) return fail(UpdateError::fileSystem(hash.error()));
  if (*hash != (*manifest_)->sha256) {
    return fail(UpdateError::of(UpdateSecurityError::checksumMismatch));
  }
  if (!env_.workspace.open(fileURL(package))) return fail(UpdateError::cannotOpenFile());
}

void UpdateStore::presentInstallPrompt(const std::string& version) {
  // The system's language alone decides, not the app's own choice.
  const auto langs = env_.systemLanguages.preferredLanguages();
  const bool zh = !langs.empty() && AsciiToLower(langs.front()).rfind("zh", 0) == 0;
  Alert alert;
  alert.style = AlertStyle::informational;
  if (zh) {
    alert.message = "更新已准备好";
    alert.informativeText =
        StrCat("Quorvalen v", version, " 已下载并通过签名校验。现在打开系统安装器吗？");
    alert.buttons = {"现在安装", "稍后"};
  } else {
    alert.message = "Update ready";
    alert.informativeText = StrCat("Quorvalen v", version,
                                   " was downloaded and verified. Open the system installer now?");
    alert.buttons = {"Install now", "Later"};
  }
  std::weak_ptr<bool> alive = alive_;
  prompting_ = true;
  const int pressed = env_.alerts.run(alert);
  auto a = alive.lock();
  if (!a || !*a) return;
  prompting_ = false;
  if (pressed == 0) installDownloadedUpdate();
}

std::string UpdateStore::failureMessage(bool chinese) const {
  const UpdateFailure f = *failure_ ? **failure_ : UpdateFailure(UpdateFailure::unknown);
  return std::string(f.message(chinese));
}

}  // namespace qv::app

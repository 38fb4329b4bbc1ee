// Whether an update manifest and a downloaded package may be trusted, and the errors and failure
// sentences of the updater.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar-app/core/bundle.h"
#include "menubar-app/core/executor.h"
#include "menubar-app/core/update_manifest.h"
#include "menubar-app/core/update_session.h"
#include "platform/base/result.h"

namespace qv::app {

enum class UpdateSecurityError {
  malformedManifest,
  unsupportedPlatform,
  unsafeURL,
  invalidPublicKey,
  invalidSignature,
  invalidPQSignature,
  checksumMismatch,
  rollbackManifest,
};

// "UpdateSecurityError.malformedManifest", the form log lines carry.
std::string describe(UpdateSecurityError e);

// Any error the updater meets, by where it came from: the URL loading system (transport errors
// and the codes the updater raises itself), the manifest decoder, the file system, the manifest
// and package checks, or anything else.
struct UpdateError {
  enum class Domain { urlLoading, decoding, fileSystem, security, other };
  Domain domain = Domain::other;
  UpdateSecurityError security = UpdateSecurityError::malformedManifest;  // for Domain::security
  std::string description;

  static UpdateError urlLoading(const Error& transport);
  static UpdateError badServerResponse();
  static UpdateError cannotOpenFile();
  static UpdateError decoding(const Error& e);
  static UpdateError fileSystem(const Error& e);
  static UpdateError of(UpdateSecurityError e);
  static UpdateError other(std::string description);
};

// What the user is told about a failed update.
class UpdateFailure {
 public:
  enum Case {
    network,
    configuration,
    verification,
    unsupportedSystem,
    rollbackProtection,
    checksum,
    localFile,
    unknown,
  };
  constexpr UpdateFailure(Case c) : case_(c) {}  // NOLINT: implicit, as an enumeration value

  static UpdateFailure classify(const UpdateError& error);
  // The sentence in Chinese when chinese is set, else in English.
  std::string_view message(bool chinese) const;

  constexpr Case value() const { return case_; }
  friend constexpr bool operator==(UpdateFailure, UpdateFailure) = default;

 private:
  Case case_;
};

// The checks themselves: stateless and synchronous.
struct UpdateSecurity {
  UpdateSecurity() = delete;

  // Longest run of the post-quantum verifier program; a slower one fails the check.
  static constexpr Duration kPQVerifierTimeout = std::chrono::seconds(10);

  struct VerifyOptions {
    WallTime now;
    // Where the bundled verifier program is looked for; none: there is no bundle.
    const Bundle* bundle = nullptr;
    Duration pqVerifierLimit = kPQVerifierTimeout;
  };

  // The first failed check, in order: the fields, the publication window, the package address,
  // the Ed25519 key and signature, then for schema 2 (or whenever a post-quantum key is
  // configured) the ML-DSA-65 signature through the verifier program. None: trusted.
  static std::optional<UpdateSecurityError> verify(
      const UpdateManifest& manifest, std::string_view publicKeyBase64,
      std::string_view pqPublicKeyBase64, const std::optional<std::filesystem::path>& pqVerifierURL,
      const VerifyOptions& options);

  // An internet date-time to the second with Z or a +hh:mm / -hh:mm offset, nothing else.
  static std::optional<WallTime> parsePublishedAt(std::string_view text);
  // Published no more than 30 days before now and no more than 5 minutes after it, both ends
  // included.
  static bool manifestIsFresh(WallTime published, WallTime now);

  // "Contents/Helpers/quorvalen-pqverify" in the bundle, when it is there and we may run it.
  static std::optional<std::filesystem::path> bundledPQVerifierURL(const Bundle& bundle);
  // Runs the verifier program on text, bounded by limit; true only for a normal exit with
  // status 0 after it took the whole text.
  static bool runPQVerifier(const std::filesystem::path& program, std::string_view publicKeyBase64,
                            std::string_view signatureBase64, std::string_view text,
                            Duration limit);

  // Dot-separated decimal parts without leading zeros, each at most 999999: exactly three when
  // exactSemver, else two or three.
  static std::optional<std::vector<int64_t>> parseVersion(std::string_view text, bool exactSemver);
  // less: lhs is older. Versions compare part by part (1.2 equals 1.2.0); texts that are not both
  // versions compare with digit runs taken by value.
  static std::strong_ordering compareVersions(std::string_view lhs, std::string_view rhs);

  // The file's SHA-256 as 64 lower-case hex digits, read in pieces of at most 1 MiB.
  static Result<std::string> sha256(const std::filesystem::path& file);

  // The answer came, after any redirects, from https on the download host.
  static bool responseIsAllowed(const UpdateResponse& response);
  // Whether a redirect or request to url stays on https and the download host.
  static bool urlIsOnDownloadHost(std::string_view url);

  // The one host packages and the feed come from (a build setting), in lower case.
  static std::string_view downloadHost();
  // The running system's version as major.minor.patch (on this platform a build setting).
  static std::string runningSystemVersion();
  // False when the running system is older than minimumSystemVersion.
  static bool systemSupports(std::string_view minimumSystemVersion,
                             std::string_view running = runningSystemVersion());
};

}  // namespace qv::app

template <>
struct std::hash<qv::app::UpdateFailure> {
  size_t operator()(qv::app::UpdateFailure f) const noexcept {
    return std::hash<int>()(static_cast<int>(f.value()));
  }
};

#include "menubar-app/core/update_security.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/proc/command.h"

#ifndef QV_UPDATE_DOWNLOAD_HOST
#error "QV_UPDATE_DOWNLOAD_HOST must name the download host"
#endif
#ifndef QV_APP_SYSTEM_VERSION
#error "QV_APP_SYSTEM_VERSION must give the system version updates are checked against"
#endif

namespace qv::app {
namespace {

constexpr int64_t kMaxPackageSize = 1'000'000'000;
constexpr int64_t kMaxVersionPart = 999'999;
// How far a publication time may lie behind and ahead of the clock.
constexpr auto kMaxManifestAge = std::chrono::seconds(2'592'000);
constexpr auto kMaxManifestLead = std::chrono::seconds(300);
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kMLDSA65KeySize = 1952;
constexpr size_t kMLDSA65SignatureSize = 3309;
constexpr size_t kHashReadSize = 1 << 20;
constexpr std::string_view kPackagePathPrefix = "/download/Quorvalen-macOS-";
constexpr std::string_view kPackagePathSuffix = "-universal.pkg";
constexpr std::string_view kBundledVerifier = "Contents/Helpers/quorvalen-pqverify";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Strict standard base64 of exactly want bytes.
bool decodesTo(std::string_view text, size_t want, Bytes* out = nullptr) {
  auto raw = Base64Decode(text, Base64::kStd);
  if (!raw.ok() || raw->size() != want) return false;
  if (out) *out = std::move(*raw);
  return true;
}

// A fixed run of decimal digits at text[pos], advancing pos.
bool digits(std::string_view text, size_t& pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool literal(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool packageURLIsSafe(const UpdateManifest& m) {
  auto u = boost::urls::parse_uri(m.url);
  if (!u) return false;
  // The scheme as written: an upper-case one is refused.
  if (u->scheme() != "https") return false;
  if (!u->has_authority() || u->host().empty()) return false;
  if (AsciiToLower(u->host()) != UpdateSecurity::downloadHost()) return false;
  if (u->path() != StrCat(kPackagePathPrefix, m.version, kPackagePathSuffix)) return false;
  // A bare "@", "?" or "#" counts as present.
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  return true;
}

}  // namespace

std::string describe(UpdateSecurityError e) {
  static constexpr std::array<std::string_view, 8> names = {
      "malformedManifest", "unsupportedPlatform", "unsafeURL",        "invalidPublicKey",
      "invalidSignature",  "invalidPQSignature",  "checksumMismatch", "rollbackManifest",
  };
  return StrCat("UpdateSecurityError.", names[static_cast<size_t>(e)]);
}

UpdateError UpdateError::urlLoading(const Error& transport) {
  return {Domain::urlLoading, {}, transport.message()};
}
UpdateError UpdateError::badServerResponse() {
  return {Domain::urlLoading, {}, "the server's answer was not accepted (bad server response)"};
}
UpdateError UpdateError::cannotOpenFile() {
  return {Domain::urlLoading, {}, "the system refused to open the package (cannot open file)"};
}
UpdateError UpdateError::decoding(const Error& e) { return {Domain::decoding, {}, e.message()}; }
UpdateError UpdateError::fileSystem(const Error& e) {
  return {Domain::fileSystem, {}, e.message()};
}
UpdateError UpdateError::of(UpdateSecurityError e) { return {Domain::security, e, describe(e)}; }
UpdateError UpdateError::other(std::string description) {
  return {Domain::other, {}, std::move(description)};
}

UpdateFailure UpdateFailure::classify(const UpdateError& error) {
  switch (error.domain) {
    case UpdateError::Domain::urlLoading:
      return network;
    case UpdateError::Domain::decoding:
      return verification;
    case UpdateError::Domain::fileSystem:
      return localFile;
    case UpdateError::Domain::security:
      switch (error.security) {
        case UpdateSecurityError::malformedManifest:
        case UpdateSecurityError::unsafeURL:
        case UpdateSecurityError::invalidSignature:
        case UpdateSecurityError::invalidPQSignature:
          return verification;
        case UpdateSecurityError::unsupportedPlatform:
          return unsupportedSystem;
        case UpdateSecurityError::invalidPublicKey:
          return configuration;
        case UpdateSecurityError::checksumMismatch:
          return checksum;
        case UpdateSecurityError::rollbackManifest:
          return rollbackProtection;
      }
      return unknown;
    case UpdateError::Domain::other:
      return unknown;
  }
  return unknown;
}

std::string_view UpdateFailure::message(bool chinese) const {
  struct Texts {
    std::string_view en, zh;
  };
  static constexpr std::array<Texts, 8> texts = {{
      {"The official update service could not be reached. Check your network and try again.",
       "无法连接官方更新服务，请检查网络后重试。"},
      {"Update security configuration is missing. Reinstall Quorvalen.",
       "更新安全配置缺失，请重新安装 Quorvalen。"},
      {"The update manifest or signature could not be verified. The update was stopped.",
       "更新签名或清单验证失败，已停止更新。"},
      {"This update does not support the current macOS version.",
       "这个更新不支持当前 macOS 版本。"},
      {"Rollback protection rejected an older update version.",
       "更新版本低于已验证版本，已被回滚保护拦截。"},
      {"The downloaded file failed verification. Download it again.",
       "下载文件校验失败，请重新下载。"},
      {"The update file could not be saved or opened. Check available disk space.",
       "无法保存或打开更新文件，请检查磁盘空间。"},
      {"The update failed. Try again; if it continues, reinstall Quorvalen.",
       "更新失败，请重试；如仍失败，请重新安装。"},
  }};
  const Texts& t = texts[static_cast<size_t>(case_)];
  return chinese ? t.zh : t.en;
}

std::optional<UpdateSecurityError> UpdateSecurity::verify(
    const UpdateManifest& m, std::string_view publicKeyBase64, std::string_view pqPublicKeyBase64,
    const std::optional<std::filesystem::path>& pqVerifierURL, const VerifyOptions& options) {
  using E = UpdateSecurityError;
  if (m.schema != 1 && m.schema != 2) return E::malformedManifest;
  if (m.platform != "macos") return E::malformedManifest;
  if (!parseVersion(m.version, true)) return E::malformedManifest;
  if (!parseVersion(m.minimumSystemVersion, false)) return E::malformedManifest;
  if (!isLowerHex64(m.sha256)) return E::malformedManifest;
  if (m.size < 1 || m.size > kMaxPackageSize) return E::malformedManifest;
  auto published = parsePublishedAt(m.publishedAt);
  if (!published) return E::malformedManifest;
  if (!manifestIsFresh(*published, options.now)) return E::malformedManifest;
  if (!packageURLIsSafe(m)) return E::unsafeURL;

  Bytes key;
  if (!decodesTo(publicKeyBase64, kEd25519KeySize, &key)) return E::invalidPublicKey;
  Bytes signature;
  if (!decodesTo(m.signature, kEd25519SignatureSize, &signature)) return E::invalidPublicKey;
  const std::string text = m.canonicalData();
  if (!crypto::Ed25519Verify(key, AsBytes(text), signature)) return E::invalidSignature;

  if (m.schema == 1) {
    // With a post-quantum key configured, a manifest that carries only the classical signature
    // would let a forger of Ed25519 alone downgrade the check.
    if (!pqPublicKeyBase64.empty()) return E::invalidPQSignature;
    return std::nullopt;
  }
  if (!decodesTo(pqPublicKeyBase64, kMLDSA65KeySize)) return E::invalidPQSignature;
  if (!m.pqSignature || !decodesTo(*m.pqSignature, kMLDSA65SignatureSize)) {
    return E::invalidPQSignature;
  }
  std::optional<std::filesystem::path> program = pqVerifierURL;
  if (!program && options.bundle) program = bundledPQVerifierURL(*options.bundle);
  if (!program) return E::invalidPQSignature;
  if (!runPQVerifier(*program, pqPublicKeyBase64, *m.pqSignature, text, options.pqVerifierLimit)) {
    return E::invalidPQSignature;
  }
  return std::nullopt;
}

std::optional<WallTime> UpdateSecurity::parsePublishedAt(std::string_view t) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(t, pos, 4, year) || !literal(t, pos, '-') || !digits(t, pos, 2, month) ||
      !literal(t, pos, '-') || !digits(t, pos, 2, day) || !literal(t, pos, 'T') ||
      !digits(t, pos, 2, hour) || !literal(t, pos, ':') || !digits(t, pos, 2, minute) ||
      !literal(t, pos, ':') || !digits(t, pos, 2, second)) {
    return std::nullopt;
  }
  int offset_minutes = 0;
  if (literal(t, pos, 'Z')) {
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const int sign = t[pos] == '+' ? 1 : -1;
    ++pos;
    int oh, om;
    if (!digits(t, pos, 2, oh) || !literal(t, pos, ':') || !digits(t, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(second);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      (local - std::chrono::minutes(offset_minutes)).time_since_epoch()));
}

bool UpdateSecurity::manifestIsFresh(WallTime published, WallTime now) {
  return published >= now - kMaxManifestAge && published <= now + kMaxManifestLead;
}

std::optional<std::filesystem::path> UpdateSecurity::bundledPQVerifierURL(const Bundle& bundle) {
  const std::filesystem::path p = bundle.bundlePath() / kBundledVerifier;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  if (::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

bool UpdateSecurity::runPQVerifier(const std::filesystem::path& program,
                                   std::string_view publicKeyBase64,
                                   std::string_view signatureBase64, std::string_view text,
                                   Duration limit) {
  proc::Command cmd;
  std::error_code ec;
  cmd.path = std::filesystem::absolute(program, ec).string();
  if (ec) return false;
  cmd.args = {"-public", std::string(publicKeyBase64), "-signature", std::string(signatureBase64)};
  cmd.input = std::string(text);
  cmd.timeout = limit;
  // Its output is read and dropped as it comes, so a chatty program never blocks on a full pipe.
  cmd.max_output = 0;
  cmd.check_exit = false;
  auto out = proc::Run(Background(), cmd);
  if (!out.ok()) return false;
  // A program that stopped reading early did not judge the whole text.
  return out->exit_code == 0 && out->term_signal == 0 && !out->input_unread;
}

std::optional<std::vector<int64_t>> UpdateSecurity::parseVersion(std::string_view text,
                                                                 bool exactSemver) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (exactSemver ? pieces.size() != 3 : (pieces.size() < 2 || pieces.size() > 3)) {
    return std::nullopt;
  }
  std::vector<int64_t> out;
  for (std::string_view p : pieces) {
    if (p.empty() || (p.size() > 1 && p[0] == '0') || p.size() > 6) return std::nullopt;
    int64_t v = 0;
    for (char c : p) {
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > kMaxVersionPart) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

std::strong_ordering UpdateSecurity::compareVersions(std::string_view lhs, std::string_view rhs) {
  auto a = parseVersion(lhs, false);
  auto b = parseVersion(rhs, false);
  if (a && b) {
    const size_t n = std::max(a->size(), b->size());
    for (size_t i = 0; i < n; ++i) {
      const int64_t x = i < a->size() ? (*a)[i] : 0;
      const int64_t y = i < b->size() ? (*b)[i] : 0;
      if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
  }
  // Digit runs compare by value (leading zeros aside), everything else byte by byte.
  size_t i = 0, j = 0;
  while (i < lhs.size() && j < rhs.size()) {
    if (isDigit(lhs[i]) && isDigit(rhs[j])) {
      size_t ei = i, ej = j;
      while (ei < lhs.size() && isDigit(lhs[ei])) ++ei;
      while (ej < rhs.size() && isDigit(rhs[ej])) ++ej;
      std::string_view x = lhs.substr(i, ei - i), y = rhs.substr(j, ej - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      i = ei;
      j = ej;
      continue;
    }
    const auto x = static_cast<unsigned char>(lhs[i]), y = static_cast<unsigned char>(rhs[j]);
    if (x != y) return x <=> y;
    ++i;
    ++j;
  }
  return (lhs.size() - i) <=> (rhs.size() - j);
}

Result<std::string> UpdateSecurity::sha256(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, StrCat("open ", file.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // an error while closing a file only read changes nothing
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buf(kHashReadSize);
  crypto::Sha256Hasher hasher;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, StrCat("read ", file.string()));
    }
    if (got == 0) break;
    hasher.Update(ByteView(buf.data(), static_cast<size_t>(got)));
  }
  const crypto::Sha256Digest d = hasher.Final();
  return HexEncode(d);
}

bool UpdateSecurity::urlIsOnDownloadHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "https" || !u->has_authority()) return false;
  return AsciiToLower(u->host()) == downloadHost();
}

bool UpdateSecurity::responseIsAllowed(const UpdateResponse& response) {
  return !response.url.empty() && urlIsOnDownloadHost(response.url);
}

std::string_view UpdateSecurity::downloadHost() {
  static const std::string host = AsciiToLower(QV_UPDATE_DOWNLOAD_HOST);
  return host;
}

std::string UpdateSecurity::runningSystemVersion() {
  // Two parts get a patch of 0, as the system reports it.
  std::string v = QV_APP_SYSTEM_VERSION;
  if (auto p = parseVersion(v, false); p && p->size() == 2) v += ".0";
  return v;
}

bool UpdateSecurity::systemSupports(std::string_view minimumSystemVersion,
                                    std::string_view running) {
  return compareVersions(running, minimumSystemVersion) != std::strong_ordering::less;
}

}  // namespace qv::app

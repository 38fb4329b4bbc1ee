// Pieces the updater's tests share: Ed25519 signatures made by the openssl command (an
// implementation independent of ours), manifests that pass every check, and fakes of the seams.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "menubar-app/core/bundle.h"
#include "menubar-app/core/seam_fakes.h"
#include "menubar-app/core/system_log.h"
#include "menubar-app/core/update_manifest.h"
#include "menubar-app/core/update_security.h"
#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/base/time_text.h"
#include "platform/proc/command.h"

namespace qv::app::testing {

inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A script made executable, for fake verifier programs.
inline void writeScript(const std::filesystem::path& p, std::string_view body) {
  writeFile(p, StrCat("#!/bin/sh\n", body, "\n"));
  ::chmod(p.c_str(), 0755);
}

// An Ed25519 key made by `openssl genpkey`; signatures by `openssl pkeyutl`.
class OpensslSigner {
 public:
  explicit OpensslSigner(std::filesystem::path dir) : dir_(std::move(dir)) {
    key_ = dir_ / "ed25519.pem";
    run({"genpkey", "-algorithm", "ed25519", "-out", key_.string()});
    // The public key's DER form ends in the 32 raw key bytes.
    const std::string der = run({"pkey", "-in", key_.string(), "-pubout", "-outform", "DER"});
    if (der.size() >= 32) {
      publicKeyBase64_ = Base64Encode(AsBytes(std::string_view(der).substr(der.size() - 32)));
    }
  }

  const std::string& publicKeyBase64() const { return publicKeyBase64_; }

  std::string sign(std::string_view text) {
    const auto msg = dir_ / "message";
    writeFile(msg, text);
    return Base64Encode(
        AsBytes(run({"pkeyutl", "-sign", "-rawin", "-inkey", key_.string(), "-in", msg.string()})));
  }

 private:
  static std::string run(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.path = "/usr/bin/openssl";
    cmd.args = std::move(args);
    cmd.merge_stderr = false;
    cmd.timeout = std::chrono::seconds(30);
    auto out = proc::Run(Background(), cmd);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? out->output : std::string();
  }

  std::filesystem::path dir_;
  std::filesystem::path key_;
  std::string publicKeyBase64_;
};

inline std::string packageURL(std::string_view version, std::string_view port = "") {
  return StrCat("https://", UpdateSecurity::downloadHost(), port.empty() ? "" : ":", port,
                "/download/Quorvalen-macOS-", version, "-universal.pkg");
}

inline std::string rfc3339(WallTime t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(s - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// A schema-1 manifest for version, published an hour before now, not yet signed.
inline UpdateManifest unsignedManifest(std::string version, WallTime now,
                                       std::string sha256 = std::string(64, 'a'),
                                       int64_t size = 1234) {
  UpdateManifest m;
  m.schema = 1;
  m.platform = "macos";
  m.version = version;
  m.minimumSystemVersion = "13.0";
  m.url = packageURL(version);
  m.sha256 = std::move(sha256);
  m.size = size;
  m.publishedAt = rfc3339(now - std::chrono::hours(1));
  return m;
}

class RecordingLog final : public SystemLog {
 public:
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class StaticBundle final : public Bundle {
 public:
  std::filesystem::path bundlePath() const override { return path; }
  std::optional<std::string> infoString(const std::string& key) const override {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  std::filesystem::path path = "/nonexistent/Quorvalen.app";
  std::map<std::string, std::string> info;
};

// Files in folder (dot files included), by name.
inline std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::app::testing

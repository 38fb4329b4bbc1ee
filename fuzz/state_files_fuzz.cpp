// The daemon's state directory: the node key and the small text files a start loads. Whatever
// the files hold, a start loads the key exactly when it parses (an unreadable key is never
// replaced), reads every other file trimmed, and what it loaded, saved again, loads the same.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/daemon/state_dir.h"
#include "platform/base/utf8.h"

namespace qv::fuzz::state_files_target {

namespace fs = std::filesystem;

// One directory for the process, removed when it exits.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qv-fuzz-state.XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) qv::fuzz::Fail(__FILE__, __LINE__, "mkdtemp failed");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Dir() {
  static const TempDir dir;
  return dir.path();
}

// The input's pieces between 0xFF bytes.
std::vector<std::string> Pieces(qv::ByteView in) {
  std::vector<std::string> out(1);
  for (uint8_t b : in) {
    if (b == 0xFF) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace qv::fuzz::state_files_target

QV_FUZZ_TARGET(state_files) {
  namespace daemon = qv::daemon;
  using namespace qv::fuzz::state_files_target;
  const std::string& dir = Dir();
  const std::string_view names[] = {daemon::kNodeKeyFile, daemon::kNodeIDFile,
                                    daemon::kSessionTokenFile, daemon::kPreferredExitFile,
                                    daemon::kInternetFallbackFile};
  // Pieces in that order (there is at least one); a file without a piece is missing.
  const std::vector<std::string> pieces = Pieces(input);
  for (size_t i = 0; i < std::size(names); ++i) {
    const fs::path path = fs::path(dir) / names[i];
    std::error_code ec;
    fs::remove(path, ec);
    if (i < pieces.size()) std::ofstream(path, std::ios::binary) << pieces[i];
  }
  auto piece = [&](size_t i) {
    return std::string(qv::TrimUnicodeSpace(i < pieces.size() ? pieces[i] : ""));
  };

  // There is always a first piece, so the key file is always there to parse.
  auto st = daemon::loadOrCreateState(dir);
  auto key = qv::types::ParseKey(qv::TrimUnicodeSpace(pieces[0]));
  const bool usable = key.ok() && !key->IsZero();
  QV_FUZZ_CHECK(st.ok() == usable, usable ? "a key that parses is refused: " : "",
                st.ok() ? "a key that does not parse is loaded" : st.error().message());
  if (!usable) return;
  QV_FUZZ_CHECK(st->PrivateKey == *key, "another key is loaded");
  QV_FUZZ_CHECK(st->NodeID == piece(1), "node ID ", st->NodeID);
  QV_FUZZ_CHECK(st->SessionToken == piece(2), "session token ", st->SessionToken);
  QV_FUZZ_CHECK(st->PreferredExit == piece(3), "preferred exit ", st->PreferredExit);
  QV_FUZZ_CHECK(st->InternetFallback == (piece(4) == "true"), "internet fallback");

  QV_FUZZ_CHECK(daemon::saveNodeID(dir, st->NodeID).ok(), "saveNodeID failed");
  QV_FUZZ_CHECK(daemon::saveSessionToken(dir, st->SessionToken).ok(), "saveSessionToken failed");
  QV_FUZZ_CHECK(daemon::savePreferredExit(dir, st->PreferredExit).ok(), "savePreferredExit failed");
  QV_FUZZ_CHECK(daemon::saveInternetFallback(dir, st->InternetFallback).ok(),
                "saveInternetFallback failed");
  auto back = daemon::loadOrCreateState(dir);
  QV_FUZZ_CHECK(back.ok(), "the saved state does not load: ", back.error().message());
  QV_FUZZ_CHECK(back->PrivateKey == st->PrivateKey && back->NodeID == st->NodeID &&
                    back->SessionToken == st->SessionToken &&
                    back->PreferredExit == st->PreferredExit &&
                    back->InternetFallback == st->InternetFallback,
                "the saved state loads differently");
}

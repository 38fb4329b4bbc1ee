#include "internal/daemon/machine_identity.h"

#include <cerrno>
#include <vector>

#include "internal/daemon/labels.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/state_file.h"
#include "platform/base/encoding.h"
#include "platform/base/utf8.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace qv::daemon {
namespace {

constexpr std::string_view kIoregPath = "/usr/sbin/ioreg";
// The property name in its own double quotes: "IOPlatformUUIDx" does not contain it.
constexpr std::string_view kUUIDProperty = "\"IOPlatformUUID\"";
constexpr size_t kInstallationIDBytes = 32;

std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = s.find(sep);; at = s.find(sep)) {
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::string> platformMachineID(const Context& ctx, proc::CommandRunner& tools) {
  proc::Command cmd{.path = std::string(kIoregPath),
                    .args = {"-rd1", "-c", "IOPlatformExpertDevice"},
                    .timeout = proc::kToolTimeout};
  // Whatever ioreg says on standard error is no property line.
  cmd.merge_stderr = false;
  auto out = tools.Run(ctx, cmd);
  if (!out.ok()) return Wrap(std::move(out).error(), "read IOPlatformUUID");
  for (std::string_view line : SplitAt(out->output, '\n')) {
    if (line.find(kUUIDProperty) == std::string_view::npos) continue;
    // "IOPlatformUUID" = "<value>" splits into five pieces; the value is the second to last.
    const std::vector<std::string_view> pieces = SplitAt(line, '"');
    if (pieces.size() <= 3) continue;
    return std::string(TrimUnicodeSpace(pieces[pieces.size() - 2]));
  }
  return Error::New("read IOPlatformUUID: value not found");
}

Result<std::string> loadOrCreateInstallationID(std::string_view dir) {
  const std::string path = statePath(dir, kMachineBindingFile);
  QV_ASSIGN_OR_RETURN(std::string text, readOptionalStateFile(path));
  std::string id(TrimUnicodeSpace(text));
  if (!id.empty()) return id;

  std::array<uint8_t, kInstallationIDBytes> raw{};
  if (Error err = crypto::RandomBytes(raw); !err.ok()) {
    return Wrap(std::move(err), "generate installation identity");
  }
  id = Base64Encode(raw, Base64::kRawUrl);
  Error err = writeNewKey(path, id);
  if (err.IsErrno(EEXIST)) {
    // Another process created it meanwhile, or it holds only white space: never replaced.
    QV_ASSIGN_OR_RETURN(text, readOptionalStateFile(path));
    id = std::string(TrimUnicodeSpace(text));
  } else if (!err.ok()) {
    return Wrap(std::move(err), "persist installation identity");
  }
  if (id.empty()) return Error::New("installation identity is empty");
  return id;
}

std::string deriveMachineIdentity(std::string_view id, const types::Key& public_key) {
  crypto::Sha256Hasher h;
  h.Update(AsBytes(kMachineIdentityLabel));
  h.Update(AsBytes(TrimUnicodeSpace(id)));
  const uint8_t zero = 0;
  h.Update(ByteView(&zero, 1));
  h.Update(public_key.bytes());
  return Base64Encode(h.Final(), Base64::kRawUrl);
}

Result<std::string> loadMachineIdentity(std::string_view dir, const types::Key& public_key,
                                        proc::CommandRunner& tools) {
  // Bounded by the runner's tool time-out; construction has no context of its own to cancel.
  QV_ASSIGN_OR_RETURN(std::string id, platformMachineID(Background(), tools));
  if (id.empty()) {
    QV_ASSIGN_OR_RETURN(id, loadOrCreateInstallationID(dir));
  }
  return deriveMachineIdentity(id, public_key);
}

}  // namespace qv::daemon

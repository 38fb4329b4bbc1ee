/*
 * Run parses the two options, reads the message from the given descriptor, decodes the key and the
 * signature, and checks the signature under the fixed update context. The checks go in that order,
 * so an over-long message is reported even when the key is bad. Each refusal writes one line and
 * returns 1.
 */
#include "cmd/quorvalen-pqverify/verifier.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/flags.h"
#include "platform/pq/ml_dsa.h"

namespace qv::pqverify {
namespace {

// Every refusal goes through here: one line, flushed at once, and exit status 1.
int Fail(std::ostream& err, std::string_view line) {
  err << line << "\n";
  err.flush();
  return 1;
}

// Reads to the end through a limit of max + 1 bytes; false on a read error or too much input.
bool ReadMessage(int fd, std::string* out) {
  out->clear();
  char buf[16384];
  // At most kMaxMessageSize + 1 bytes are ever held. With 65536 bytes held, want is 1; an end of
  // input then returns true, while one more byte makes 65537 and the read returns false.
  while (out->size() <= kMaxMessageSize) {
    size_t want = std::min(sizeof buf, kMaxMessageSize + 1 - out->size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // An interrupted read is retried rather than counted as failed input.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

int Run(int argc, const char* const* argv, int in, std::ostream& err) {
  FlagSet flags("quorvalen-pqverify", ErrorHandling::kContinueOnError);
  flags.SetOutput(err);
  std::string* pub = flags.String("public", "", "base64 ML-DSA-65 public key");
  std::string* sig = flags.String("signature", "", "base64 ML-DSA-65 signature");
  // Help exits 0. Any other parse error exits 2 after the flag set has reported to err.
  if (Error e = flags.Parse(argc, argv); !e.ok()) {
    return e.Is(ErrHelp()) ? 0 : 2;
  }

  std::string message;
  if (!ReadMessage(in, &message)) return Fail(err, "invalid message");

  // Only the standard padded alphabet decodes, so a url-safe or unpadded key is refused here.
  auto key = Base64Decode(*pub, Base64::kStd);
  if (!key.ok() || key->size() != pq::kMlDsa65PublicKeySize) {
    return Fail(err, "invalid public key");
  }
  auto signature = Base64Decode(*sig, Base64::kStd);
  if (!signature.ok() || signature->size() != pq::kMlDsa65SignatureSize) {
    return Fail(err, "invalid signature");
  }
  if (!pq::MlDsa65Verify(*key, AsBytes(message), *signature, AsBytes(kUpdateSignatureContext))) {
    return Fail(err, "verification failed");
  }
  return 0;
}

}  // namespace qv::pqverify

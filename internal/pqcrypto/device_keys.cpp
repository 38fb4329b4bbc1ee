#include "internal/pqcrypto/device_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/atomicfile/atomicfile.h"
#include "internal/pqcrypto/labels.h"
#include "internal/pqcrypto/session.h"
#include "platform/base/ascii.h"
#include "platform/base/encoding.h"
#include "platform/crypto/random.h"

namespace qv::pqcrypto {
namespace {

// A seed file is under a hundred characters; anything longer than this is not one, and reading
// stops here rather than taking in an arbitrarily large file.
constexpr size_t kMaxSeedFileSize = 4096;

// How often a missing seed is looked for again after losing the race to create it; the winner's
// file is complete as soon as its name exists, so one more read normally suffices.
constexpr int kMaxCreateAttempts = 3;

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// Reads an existing seed file, setting its mode to 0600 first. A missing file is reported with
// kind kNotFound; the text is wiped from memory once decoded.
Result<crypto::SecretBytes> ReadSeed(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT)
      return Error::New("open " + path + ": no such file or directory", ErrorKind::kNotFound);
    return Error::FromErrno(e, "open " + path);
  }
  // The seed is a secret: whatever mode it was found with, only the owner may read it.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "chmod " + path);
  }
  crypto::SecretBytes buf(kMaxSeedFileSize + 1);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error::FromErrno(e, "read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);

  const Error invalid = Error::New("invalid key seed " + path);
  if (got > kMaxSeedFileSize) return invalid;
  auto decoded = Base64Decode(TrimAsciiSpace(AsText(buf.view().first(got))), Base64::kStd);
  if (!decoded.ok()) return invalid;
  crypto::SecretBytes seed(*decoded);
  crypto::SecureZero(*decoded);
  if (seed.size() != size) return invalid;
  return seed;
}

}  // namespace

Result<crypto::SecretBytes> loadOrCreateSeed(const std::string& path, size_t size) {
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    auto existing = ReadSeed(path, size);
    if (existing.ok() || !existing.error().IsNotFound()) return existing;

    crypto::SecretBytes seed(size);
    QV_RETURN_IF_ERROR(crypto::RandomBytes(seed.mutable_view()));
    std::string text = Base64Encode(seed.view(), Base64::kStd);
    // Exclusive: a seed that another process put there first is never replaced, so two daemons
    // starting on one directory end up with the same keys.
    Error err = atomicfile::CreateExclusive(path, text);
    crypto::SecureZero(text);
    if (err.IsErrno(EEXIST)) continue;
    QV_RETURN_IF_ERROR(err);
    if (::chmod(path.c_str(), 0600) != 0) return Error::FromErrno(errno, "chmod " + path);
    return seed;
  }
  return Error::New("create key seed " + path + ": removed by another process while being created");
}

Result<DeviceKeys> DeviceKeys::FromSeeds(ByteView kem_seed, ByteView sign_seed) {
  auto kem = pq::MlKem768KeyPairFromSeed(kem_seed);
  if (!kem.ok()) return Wrap(std::move(kem).error(), "parse ML-KEM key");
  QV_ASSIGN_OR_RETURN(pq::MlDsa65KeyPair sign, pq::MlDsa65KeyPairFromSeed(sign_seed));
  return DeviceKeys(std::move(kem).value(), std::move(sign));
}

Result<pq::MlKem768SharedSecret> DeviceKeys::Decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != pq::kMlKem768CiphertextSize) {
    return Error::New(StrCat("pqcrypto: ML-KEM ciphertext is ", ciphertext.size(), " bytes, want ",
                             pq::kMlKem768CiphertextSize));
  }
  return pq::MlKem768Decapsulate(kem_.dk.view(), ciphertext);
}

Result<pq::MlDsa65Signature> DeviceKeys::SignSession(std::string_view initiator_id,
                                                     std::string_view recipient_id,
                                                     ByteView ciphertext) const {
  const Bytes msg = sessionMessage(initiator_id, recipient_id, ciphertext);
  return pq::MlDsa65Sign(sign_.sk.view(), msg, AsBytes(kSessionSignatureContext));
}

Result<DeviceKeys> LoadOrCreateDeviceKeys(std::string_view dir) {
  auto kem_seed = loadOrCreateSeed(Join(dir, kMLKEMSeedFile), kMLKEMSeedSize);
  if (!kem_seed.ok()) return Wrap(std::move(kem_seed).error(), "load ML-KEM key");
  auto kem = pq::MlKem768KeyPairFromSeed(kem_seed->view());
  if (!kem.ok()) return Wrap(std::move(kem).error(), "parse ML-KEM key");
  auto sign_seed = loadOrCreateSeed(Join(dir, kMLDSASeedFile), kMLDSASeedSize);
  if (!sign_seed.ok()) return Wrap(std::move(sign_seed).error(), "load ML-DSA key");
  QV_ASSIGN_OR_RETURN(pq::MlDsa65KeyPair sign, pq::MlDsa65KeyPairFromSeed(sign_seed->view()));
  return DeviceKeys(std::move(kem).value(), std::move(sign));
}

}  // namespace qv::pqcrypto

#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/openssl_error.h"

namespace qv::crypto {

Error RandomBytes(MutableByteView out) {
  // RAND_bytes takes an int length; feed large buffers in pieces.
  constexpr size_t kMaxChunk = INT_MAX / 2;
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min(out.size() - done, kMaxChunk);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return detail::OpenSslError("random");
    }
    done += n;
  }
  return Error();
}

}  // namespace qv::crypto

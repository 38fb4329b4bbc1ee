// The JSON form of the session-secret store's records, for the store and its tests.
#pragma once

#include <tuple>

#include "internal/daemon/secret_store.h"
#include "platform/json/codec.h"

namespace qv::json {

template <>
struct Codec<daemon::pqSecretRecord> : ObjectCodec<daemon::pqSecretRecord> {
  static constexpr auto Fields() {
    using T = daemon::pqSecretRecord;
    return std::tuple{Field("ciphertextHash", &T::CiphertextHash),
                      Field("sharedKey", &T::SharedKey)};
  }
};

template <>
struct Codec<daemon::pqSecretEnvelope> : ObjectCodec<daemon::pqSecretEnvelope> {
  static constexpr auto Fields() {
    using T = daemon::pqSecretEnvelope;
    return std::tuple{Field("nonce", &T::Nonce), Field("ciphertext", &T::Ciphertext)};
  }
};

}  // namespace qv::json

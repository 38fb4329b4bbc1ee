/*
 * Registers an in-process OpenSSL provider that adds X25519MLKEM768 as a TLS 1.3 key-exchange
 * group, wiring key-management and KEM tables to the hybrid primitives. OpenSSL first asks
 * QueryOperation and GetCapabilities what the provider offers. In a handshake the client makes a
 * key pair through Gen and later decapsulates the server's share with it. The server generates an
 * empty key, fills it with the client's share through KeySetParams, and encapsulates against it.
 * Failure reasons from the hybrid code are parked in the thread-local last_error for
 * TakeKeyExchangeError, and LibCtx builds once per process a library context holding the default
 * provider and this one.
 */
#include "platform/tls/provider.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "platform/tls/hybrid_kem.h"
#include "platform/tls/openssl_util.h"

// OpenSSL calls into the provider through C function tables; every entry point catches
// everything so no exception crosses into C, and reports failure as 0 or nullptr.
namespace qv::tls::detail {
namespace {

using Fn = void (*)(void);

// OpenSSL runs provider code on the thread of the SSL call, so the reason of a failure can
// wait here for the handshake code to pick it up.
thread_local Error last_error;

// Keeps the reason and returns 0, the provider's failure value, so call sites can write return
// Fail(err).
int Fail(Error err) {
  last_error = std::move(err);
  return 0;
}

// Security strength given to OpenSSL's security-level checks (ML-KEM-768 is category 3).
constexpr unsigned int kSecurityBits = 192;

// One key of the group: a client key pair of our own, or a peer's public share.
struct HybridKey {
  std::unique_ptr<HybridClientKey> own;  // set when we generated the pair
  HybridClientShare share{};             // the encoded public key
  // Set once share holds a public key; KeyHas, KeyMatch, KeyGetParams and KemEncapsulate depend on
  // it.
  bool has_public = false;
};

// Remembers only the selection bits, which Gen uses to choose between a real key pair and an empty
// key.
struct GenCtx {
  int selection = 0;
};

// Borrows the key handed to KemInit without owning it; a copy made by KemDupCtx points at the same
// key.
struct KemCtx {
  HybridKey* key = nullptr;
};

// --- key management ---

void* KeyNew(void*) { return new (std::nothrow) HybridKey(); }

void KeyFree(void* key) { delete static_cast<HybridKey*>(key); }

// A null key has nothing. Otherwise each requested part must be present: the public part needs
// has_public, and the private part needs a pair of our own.
int KeyHas(const void* keydata, int selection) {
  auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->own == nullptr) return 0;
  return 1;
}

// Copies only the parts named in selection; our own pair is deep-copied through HybridClientKey's
// copy constructor.
void* KeyDup(const void* keydata, int selection) {
  auto* from = static_cast<const HybridKey*>(keydata);
  try {
    auto to = std::make_unique<HybridKey>();
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
      to->share = from->share;
      to->has_public = from->has_public;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && from->own != nullptr) {
      to->own = std::make_unique<HybridClientKey>(*from->own);
    }
    return to.release();
  } catch (...) {
    return nullptr;
  }
}

// Selections without key-pair bits match trivially. Otherwise both keys need public keys with
// equal bytes; private parts are not compared.
int KeyMatch(const void* a, const void* b, int selection) {
  auto* ka = static_cast<const HybridKey*>(a);
  auto* kb = static_cast<const HybridKey*>(b);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  return ka->has_public && kb->has_public && ka->share == kb->share ? 1 : 0;
}

// Size answers are fixed: bits from the client share size, 192 security bits, and the server share
// size as maximum output. For the encoded public key, OpenSSL may first pass null data to learn
// the size; return_size is set either way, and a buffer that is too small fails.
int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kHybridClientShareSize * 8))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kSecurityBits))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kHybridServerShareSize))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING || !key->has_public) return 0;
    p->return_size = key->share.size();
    if (p->data != nullptr) {
      if (p->data_size < key->share.size()) return 0;
      std::memcpy(p->data, key->share.data(), key->share.size());
    }
  }
  return 1;
}

// The parameters KeyGetParams can answer; the null pointers only describe types for OpenSSL.
const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* KeyGettableParams(void*) { return kGettable; }

// The server receives the client's share here. A share whose ML-KEM key fails the FIPS 203
// check is refused now, so the handshake ends with an illegal_parameter alert.
int KeySetParams(void* keydata, const OSSL_PARAM params[]) {
  // A call without an encoded public key changes nothing and succeeds.
  auto* key = static_cast<HybridKey*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data == nullptr) return 0;
  ByteView share(static_cast<const uint8_t*>(p->data), p->data_size);
  if (Error err = HybridCheckClientShare(share); !err.ok()) return Fail(err);
  std::copy(share.begin(), share.end(), key->share.begin());
  key->has_public = true;
  // Taking a peer's share drops any pair of our own, so the key is public-only afterwards and can
  // encapsulate but not decapsulate.
  key->own.reset();
  return 1;
}

const OSSL_PARAM kSettable[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* KeySettableParams(void*) { return kSettable; }

// Also run from GenInit. A missing group name is accepted; any name other than the hybrid group is
// refused.
int GenSetParams(void* genctx, const OSSL_PARAM params[]) {
  if (genctx == nullptr) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p != nullptr) {
    // Only our single group is known to this key type.
    if (p->data_type != OSSL_PARAM_UTF8_STRING || p->data == nullptr ||
        std::string_view(static_cast<const char*>(p->data)) != kX25519MlKem768Name) {
      return 0;
    }
  }
  return 1;
}

const OSSL_PARAM kGenSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* GenSettableParams(void*, void*) { return kGenSettable; }

// Only key-pair or domain-parameter generation is supported; any other selection gets nullptr.
// Params are applied at once, so a wrong group name fails here.
void* GenInit(void*, int selection, const OSSL_PARAM params[]) {
  if ((selection & (OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS)) == 0) {
    return nullptr;
  }
  auto* g = new (std::nothrow) GenCtx();
  if (g == nullptr) return nullptr;
  g->selection = selection;
  if (!GenSetParams(g, params)) {
    delete g;
    return nullptr;
  }
  return g;
}

// Key generation for the client's share; "parameter generation" (what the server does before
// it sets the client's share) gives an empty key.
void* Gen(void* genctx, OSSL_CALLBACK*, void*) {
  // Without key-pair bits the key comes back empty (no public share, no own pair). A failed
  // generation returns nullptr without setting last_error.
  auto* g = static_cast<GenCtx*>(genctx);
  try {
    auto key = std::make_unique<HybridKey>();
    if ((g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
      auto k = HybridGenerateClientKey();
      if (!k.ok()) return nullptr;
      key->share = k->share;
      key->has_public = true;
      key->own = std::make_unique<HybridClientKey>(std::move(*k));
    }
    return key.release();
  } catch (...) {
    return nullptr;
  }
}

void GenCleanup(void* genctx) { delete static_cast<GenCtx*>(genctx); }

// Ends with the {0, nullptr} entry OpenSSL uses as terminator.
const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<Fn>(KeyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<Fn>(KeyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<Fn>(KeyHas)},
    {OSSL_FUNC_KEYMGMT_DUP, reinterpret_cast<Fn>(KeyDup)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<Fn>(KeyMatch)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<Fn>(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<Fn>(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, reinterpret_cast<Fn>(KeySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, reinterpret_cast<Fn>(KeySettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, reinterpret_cast<Fn>(GenInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, reinterpret_cast<Fn>(GenSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, reinterpret_cast<Fn>(GenSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, reinterpret_cast<Fn>(Gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, reinterpret_cast<Fn>(GenCleanup)},
    {0, nullptr},
};

// --- key encapsulation ---

void* KemNewCtx(void*) { return new (std::nothrow) KemCtx(); }

void KemFreeCtx(void* ctx) { delete static_cast<KemCtx*>(ctx); }

// The copy shares the borrowed key pointer with the original.
void* KemDupCtx(void* ctx) { return new (std::nothrow) KemCtx(*static_cast<KemCtx*>(ctx)); }

// Serves both encapsulate and decapsulate init; params are ignored.
int KemInit(void* ctx, void* key, const OSSL_PARAM*) {
  if (ctx == nullptr || key == nullptr) return 0;
  static_cast<KemCtx*>(ctx)->key = static_cast<HybridKey*>(key);
  return 1;
}

// Server side: the client's share is the key; out receives our share.
int KemEncapsulate(void* ctx, unsigned char* out, size_t* outlen, unsigned char* secret,
                   size_t* secretlen) {
  // A null out or secret makes this a size query reporting the fixed server-share and secret
  // sizes; it fails when neither length pointer is given.
  auto* k = static_cast<KemCtx*>(ctx);
  if (out == nullptr || secret == nullptr) {
    if (outlen == nullptr && secretlen == nullptr) return 0;
    if (outlen != nullptr) *outlen = kHybridServerShareSize;
    if (secretlen != nullptr) *secretlen = kHybridSharedSecretSize;
    return 1;
  }
  // Needs the client's share stored by KeySetParams.
  if (k->key == nullptr || !k->key->has_public) return 0;
  // Buffer sizes are checked only when their length pointers are given.
  if ((outlen != nullptr && *outlen < kHybridServerShareSize) ||
      (secretlen != nullptr && *secretlen < kHybridSharedSecretSize)) {
    return 0;
  }
  try {
    auto enc = HybridEncapsulate(k->key->share);
    // The hybrid code's reason goes to last_error for the handshake to report.
    if (!enc.ok()) return Fail(enc.error());
    std::memcpy(out, enc->share.data(), enc->share.size());
    std::memcpy(secret, enc->secret.data(), enc->secret.size());
  } catch (...) {
    return 0;
  }
  if (outlen != nullptr) *outlen = kHybridServerShareSize;
  if (secretlen != nullptr) *secretlen = kHybridSharedSecretSize;
  return 1;
}

// Client side: in is the server's share.
int KemDecapsulate(void* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                   size_t inlen) {
  // A null out makes this a size query for the shared secret.
  auto* k = static_cast<KemCtx*>(ctx);
  if (out == nullptr) {
    if (outlen == nullptr) return 0;
    *outlen = kHybridSharedSecretSize;
    return 1;
  }
  // Needs a pair from Gen; a key holding only a peer's share cannot decapsulate.
  if (k->key == nullptr || k->key->own == nullptr) return 0;
  if (outlen != nullptr && *outlen < kHybridSharedSecretSize) return 0;
  try {
    // The server's share is passed as received; rejecting a bad one is left to HybridDecapsulate,
    // whose error goes to last_error.
    auto ss = HybridDecapsulate(*k->key->own, ByteView(in, inlen));
    if (!ss.ok()) return Fail(ss.error());
    std::memcpy(out, ss->data(), ss->size());
  } catch (...) {
    return 0;
  }
  if (outlen != nullptr) *outlen = kHybridSharedSecretSize;
  return 1;
}

const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, reinterpret_cast<Fn>(KemNewCtx)},
    {OSSL_FUNC_KEM_FREECTX, reinterpret_cast<Fn>(KemFreeCtx)},
    {OSSL_FUNC_KEM_DUPCTX, reinterpret_cast<Fn>(KemDupCtx)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, reinterpret_cast<Fn>(KemInit)},
    {OSSL_FUNC_KEM_ENCAPSULATE, reinterpret_cast<Fn>(KemEncapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, reinterpret_cast<Fn>(KemInit)},
    {OSSL_FUNC_KEM_DECAPSULATE, reinterpret_cast<Fn>(KemDecapsulate)},
    {0, nullptr},
};

// --- the provider ---

const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {kX25519MlKem768Name, "provider=qvhybrid", kKeymgmtFunctions, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Key management and KEM publish the same name with property "provider=qvhybrid", so a fetch by
// group name finds both in this provider.
const OSSL_ALGORITHM kKemAlgorithms[] = {
    {kX25519MlKem768Name, "provider=qvhybrid", kKemFunctions, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Non-const because OSSL_PARAM stores a non-const data pointer.
unsigned int group_id = kX25519MlKem768CodePoint;
unsigned int group_secbits = kSecurityBits;
int group_min_tls = TLS1_3_VERSION;
int group_max_tls = 0;    // no upper limit
int group_min_dtls = -1;  // not for DTLS
int group_max_dtls = -1;
// Marks the group as a KEM, so the TLS 1.3 server encapsulates to the client's share instead of
// doing a Diffie-Hellman derivation.
unsigned int group_is_kem = 1;

// The +1 counts each name's terminating NUL. The group's name, internal name and algorithm are all
// kX25519MlKem768Name, so TLS looks up the tables registered above.
const OSSL_PARAM kGroupParams[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(kX25519MlKem768Name),
                           std::char_traits<char>::length(kX25519MlKem768Name) + 1),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL,
                           const_cast<char*>(kX25519MlKem768Name),
                           std::char_traits<char>::length(kX25519MlKem768Name) + 1),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(kX25519MlKem768Name),
                           std::char_traits<char>::length(kX25519MlKem768Name) + 1),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &group_secbits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &group_min_tls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &group_max_tls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &group_min_dtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &group_max_dtls),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &group_is_kem),
    OSSL_PARAM_END,
};

// no_cache 0 lets OpenSSL keep the returned tables; unknown operations get nullptr, meaning none
// are offered.
const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmtAlgorithms;
    case OSSL_OP_KEM:
      return kKemAlgorithms;
    default:
      return nullptr;
  }
}

int GetCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  // Only TLS-GROUP is answered, with this one group, and cb's result is passed back.
  if (std::string_view(capability) == "TLS-GROUP") return cb(kGroupParams, arg);
  return 1;  // nothing to declare for other capabilities
}

// Nothing to release, since the provider context is null.
void Teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<Fn>(Teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<Fn>(GetCapabilities)},
    {0, nullptr},
};

// The provider keeps no state, so provctx is null and the core's dispatch table goes unused.
int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) {
  *out = kProviderFunctions;
  *provctx = nullptr;
  return 1;
}

// The default provider is loaded first, then this provider is registered under kProviderName and
// loaded. On either failure the context is freed and the error is returned.
Result<OSSL_LIB_CTX*> BuildLibCtx() {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) return OpenSslError("new library context");
  if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
    Error err = OpenSslError("load the default provider");
    OSSL_LIB_CTX_free(ctx);
    return err;
  }
  if (OSSL_PROVIDER_add_builtin(ctx, kProviderName, ProviderInit) != 1 ||
      OSSL_PROVIDER_load(ctx, kProviderName) == nullptr) {
    Error err = OpenSslError("load the X25519MLKEM768 provider");
    OSSL_LIB_CTX_free(ctx);
    return err;
  }
  return ctx;
}

}  // namespace

// Returns this thread's parked reason and clears it, so it cannot be reported twice; an empty
// Error when none is parked.
Error TakeKeyExchangeError() { return std::exchange(last_error, Error()); }

// The function-local static is built on the first call, and C++ guarantees that happens once even
// across threads. A failed build is kept too, so every later call returns the same error.
Result<OSSL_LIB_CTX*> LibCtx() {
  // Kept for the life of the process: connections may outlive any owner we could name.
  static const Result<OSSL_LIB_CTX*> ctx = BuildLibCtx();
  return ctx;
}

}  // namespace qv::tls::detail

#include "internal/sign/verify.h"

#include "internal/sign/canonical.h"
#include "internal/sign/contexts.h"
#include "platform/crypto/ed25519.h"
#include "platform/pq/ml_dsa.h"

namespace qv::sign {
namespace {

constexpr size_t kEd25519KeySize = 32;

// Callers have checked the key and signature lengths before building the form.
bool VerifyEd25519(ByteView key, ByteView signature, const Result<Bytes>& form) {
  // A record that has no form (a zero byte in a text, an address that does not parse) cannot
  // carry a valid signature.
  if (!form.ok()) return false;
  return crypto::Ed25519Verify(key, *form, signature);
}

bool VerifyMlDsa(ByteView key, ByteView signature, const Result<Bytes>& form,
                 const types::Node& node, std::string_view context) {
  if (key.size() != pq::kMlDsa65PublicKeySize || !form.ok()) return false;
  return pq::MlDsa65Verify(key, pqCanonical(*form, node), signature, AsBytes(context));
}

}  // namespace

bool Verify(ByteView authority_key, ByteView signature, const types::Node& node) {
  if (authority_key.size() != kEd25519KeySize || signature.empty()) return false;
  return VerifyEd25519(authority_key, signature, canonical(node));
}

bool VerifyRoutes(ByteView authority_key, ByteView signature, const types::Node& node) {
  if (authority_key.size() != kEd25519KeySize || signature.empty()) return false;
  return VerifyEd25519(authority_key, signature, routeCanonical(node));
}

bool VerifyPQ(ByteView authority_key, ByteView signature, const types::Node& node) {
  if (authority_key.empty() || signature.size() != pq::kMlDsa65SignatureSize) return false;
  return VerifyMlDsa(authority_key, signature, canonical(node), node, kNodeSignatureContext);
}

bool VerifyRoutesPQ(ByteView authority_key, ByteView signature, const types::Node& node) {
  if (authority_key.empty() || signature.size() != pq::kMlDsa65SignatureSize) return false;
  return VerifyMlDsa(authority_key, signature, routeCanonical(node), node, kRouteSignatureContext);
}

}  // namespace qv::sign

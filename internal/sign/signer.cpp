/*
 * Signs a node record by building its node or route form and passing it either to Ed25519 or, with
 * the two post-quantum keys appended by pqCanonical, to ML-DSA-65 under the matching context.
 * SignNode runs the requested pairs and writes the signatures into the record, so any later change
 * to the signed fields leaves them stale.
 */
#include "internal/sign/signer.h"

#include "internal/sign/canonical.h"
#include "internal/sign/contexts.h"

namespace qv::sign {

Result<crypto::Ed25519Signature> Sign(crypto::Ed25519Seed seed, const types::Node& node) {
  QV_ASSIGN_OR_RETURN(Bytes form, canonical(node));
  return crypto::Ed25519Sign(seed, form);
}

Result<crypto::Ed25519Signature> SignRoutes(crypto::Ed25519Seed seed, const types::Node& node) {
  QV_ASSIGN_OR_RETURN(Bytes form, routeCanonical(node));
  return crypto::Ed25519Sign(seed, form);
}

Result<pq::MlDsa65Signature> SignPQ(ByteView private_key, const types::Node& node) {
  QV_ASSIGN_OR_RETURN(Bytes form, canonical(node));
  return pq::MlDsa65Sign(private_key, pqCanonical(form, node), AsBytes(kNodeSignatureContext));
}

Result<pq::MlDsa65Signature> SignRoutesPQ(ByteView private_key, const types::Node& node) {
  QV_ASSIGN_OR_RETURN(Bytes form, routeCanonical(node));
  return pq::MlDsa65Sign(private_key, pqCanonical(form, node), AsBytes(kRouteSignatureContext));
}

// An empty key skips that pair. If the post-quantum step fails after the Ed25519 pair has been
// written, the error is returned and Sig and RouteSig stay set.
Error SignNode(ByteView ed25519_seed, ByteView mldsa_private_key, types::Node& node) {
  if (ed25519_seed.size() == 32) {
    const crypto::Ed25519Seed seed = ed25519_seed.first<32>();
    QV_ASSIGN_OR_RETURN(crypto::Ed25519Signature sig, Sign(seed, node));
    QV_ASSIGN_OR_RETURN(crypto::Ed25519Signature route_sig, SignRoutes(seed, node));
    // Both signatures are computed before either field is assigned, so a failing form leaves the
    // record's pair unchanged.
    node.Sig.assign(sig.begin(), sig.end());
    node.RouteSig.assign(route_sig.begin(), route_sig.end());
  } else if (!ed25519_seed.empty()) {
    return Error::New("sign: Ed25519 authority seed must be 32 bytes");
  }
  if (!mldsa_private_key.empty()) {
    QV_ASSIGN_OR_RETURN(pq::MlDsa65Signature sig, SignPQ(mldsa_private_key, node));
    QV_ASSIGN_OR_RETURN(pq::MlDsa65Signature route_sig, SignRoutesPQ(mldsa_private_key, node));
    node.PQSig.assign(sig.begin(), sig.end());
    node.PQRouteSig.assign(route_sig.begin(), route_sig.end());
  }
  return {};
}

}  // namespace qv::sign

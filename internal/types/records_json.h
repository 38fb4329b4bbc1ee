// JSON codecs of the key and the coordination-server records, for records elsewhere that embed
// them. Most code needs only ToJSON/FromJSON from records.h.
#pragma once

#include <tuple>

#include "internal/types/key.h"
#include "internal/types/records.h"
#include "platform/json/codec.h"

namespace qv::json {

// Write emits the text from MarshalText as a quoted JSON string. The tests expect Read to turn a
// non-string into "want key string, got number" and a key of the wrong length into "parse key:
// want 32 bytes". The path of the field is put before each message.
template <>
struct Codec<types::Key> {
  static void Write(std::string& out, const types::Key& v) { AppendQuoted(out, v.MarshalText()); }
  // A fixed-size key is never empty, so it is always written.
  static bool IsEmpty(const types::Key&) { return false; }
  // Per the tests, a JSON null here reads as the default key. Any other failure fails the whole
  // enclosing record, named by its full path, such as "netmap.self.key".
  static Error Read(const boost::json::value& in, types::Key& out, Path& path);
};

// The order of the tuple is the order of the keys in the written object, which the golden texts in
// the tests rely on.
template <>
struct Codec<types::NodeCapabilities> : ObjectCodec<types::NodeCapabilities> {
  static constexpr auto Fields() {
    using T = types::NodeCapabilities;
    return std::tuple{Field("exit", &T::Exit), Field("relay", &T::Relay)};
  }
};

template <>
struct Codec<types::Node> : ObjectCodec<types::Node> {
  static constexpr auto Fields() {
    using T = types::Node;
    // Only the kOmitEmpty fields drop out when empty. Every other field is always written, and an
    // empty list comes out as null ("meshIPs":null). Unlike the two request records, a node
    // carries locationSource both ways.
    return std::tuple{
        Field("id", &T::ID),
        Field("name", &T::Name),
        Field("user", &T::User),
        Field("platform", &T::Platform, kOmitEmpty),
        Field("locationRegion", &T::LocationRegion, kOmitEmpty),
        Field("locationSource", &T::LocationSource, kOmitEmpty),
        Field("remoteAccessAllowed", &T::RemoteAccessAllowed, kOmitEmpty),
        Field("key", &T::Key),
        Field("pqKemPublicKey", &T::PQKEMPublicKey, kOmitEmpty),
        Field("pqSigningPublicKey", &T::PQSigningPublicKey, kOmitEmpty),
        Field("meshIPs", &T::MeshIPs),
        Field("endpoints", &T::Endpoints),
        Field("discoEndpoints", &T::DiscoEndpoints, kOmitEmpty),
        Field("allowedIPs", &T::AllowedIPs),
        Field("role", &T::Role),
        Field("capabilities", &T::Capabilities),
        Field("tags", &T::Tags),
        Field("online", &T::Online),
        Field("lastSeen", &T::LastSeen),
        Field("selectedExitID", &T::SelectedExitID, kOmitEmpty),
        Field("activeExitID", &T::ActiveExitID, kOmitEmpty),
        Field("sig", &T::Sig, kOmitEmpty),
        Field("routeSig", &T::RouteSig, kOmitEmpty),
        Field("pqSig", &T::PQSig, kOmitEmpty),
        Field("pqRouteSig", &T::PQRouteSig, kOmitEmpty),
    };
  }
};

// All four members are always written, so an empty ciphertext or signature appears as null, not as
// a missing key.
template <>
struct Codec<types::PQSession> : ObjectCodec<types::PQSession> {
  static constexpr auto Fields() {
    using T = types::PQSession;
    return std::tuple{
        Field("initiatorID", &T::InitiatorID),
        Field("recipientID", &T::RecipientID),
        Field("ciphertext", &T::Ciphertext),
        Field("signature", &T::Signature),
    };
  }
};

// Empty peers are written as null, while pqSessions and relays are left out when empty. A missing
// or null key of any kind reads as the empty value.
template <>
struct Codec<types::Netmap> : ObjectCodec<types::Netmap> {
  static constexpr auto Fields() {
    using T = types::Netmap;
    return std::tuple{
        Field("version", &T::Version),
        Field("self", &T::Self),
        Field("peers", &T::Peers),
        Field("pqSessions", &T::PQSessions, kOmitEmpty),
        Field("relays", &T::Relays, kOmitEmpty),
    };
  }
};

// Only the listed members are ever written or read. A sender that adds keys for the members left
// out has them ignored, so those members stay at their defaults after a read.
template <>
struct Codec<types::RegisterRequest> : ObjectCodec<types::RegisterRequest> {
  static constexpr auto Fields() {
    using T = types::RegisterRequest;
    // BindMachineIdentity, LocationSource, Capabilities and User are never sent.
    return std::tuple{
        Field("authKey", &T::AuthKey),
        Field("nodeKey", &T::NodeKey),
        Field("pqKemPublicKey", &T::PQKEMPublicKey, kOmitEmpty),
        Field("pqSigningPublicKey", &T::PQSigningPublicKey, kOmitEmpty),
        Field("hostname", &T::Hostname),
        Field("machineIdentity", &T::MachineIdentity, kOmitEmpty),
        Field("platform", &T::Platform, kOmitEmpty),
        Field("locationRegion", &T::LocationRegion, kOmitEmpty),
        Field("endpoints", &T::Endpoints),
        Field("discoEndpoints", &T::DiscoEndpoints, kOmitEmpty),
        Field("role", &T::Role),
        Field("advertiseRoutes", &T::AdvertiseRoutes),
        Field("tags", &T::Tags),
        Field("sessionToken", &T::SessionToken),
        Field("proof", &T::Proof, kOmitEmpty),
        Field("proofTime", &T::ProofTime, kOmitEmpty),
        Field("proofNonce", &T::ProofNonce, kOmitEmpty),
    };
  }
};

// The netmap is always written in full, even for a default response.
template <>
struct Codec<types::RegisterResponse> : ObjectCodec<types::RegisterResponse> {
  static constexpr auto Fields() {
    using T = types::RegisterResponse;
    return std::tuple{
        Field("nodeID", &T::NodeID),
        Field("netmap", &T::Netmap),
        Field("sessionToken", &T::SessionToken),
    };
  }
};

// knownVersion and endpoints are always written, even at zero or empty. The optional identity,
// location and exit fields drop out when empty.
template <>
struct Codec<types::PollRequest> : ObjectCodec<types::PollRequest> {
  static constexpr auto Fields() {
    using T = types::PollRequest;
    // LocationSource is never sent.
    return std::tuple{
        Field("nodeID", &T::NodeID),
        Field("authKey", &T::AuthKey),
        Field("machineIdentity", &T::MachineIdentity, kOmitEmpty),
        Field("knownVersion", &T::KnownVersion),
        Field("platform", &T::Platform, kOmitEmpty),
        Field("locationRegion", &T::LocationRegion, kOmitEmpty),
        Field("endpoints", &T::Endpoints),
        Field("discoEndpoints", &T::DiscoEndpoints, kOmitEmpty),
        Field("selectedExitID", &T::SelectedExitID, kOmitEmpty),
        Field("activeExitID", &T::ActiveExitID, kOmitEmpty),
        Field("sessionToken", &T::SessionToken),
    };
  }
};

// sessionToken is omitted when empty, so a reply without it reads back as the empty token.
template <>
struct Codec<types::PollResponse> : ObjectCodec<types::PollResponse> {
  static constexpr auto Fields() {
    using T = types::PollResponse;
    return std::tuple{
        Field("changed", &T::Changed),
        Field("netmap", &T::Netmap),
        Field("sessionToken", &T::SessionToken, kOmitEmpty),
    };
  }
};

// ciphertext and signature are always present. Only machineIdentity disappears when empty.
template <>
struct Codec<types::PQSessionRequest> : ObjectCodec<types::PQSessionRequest> {
  static constexpr auto Fields() {
    using T = types::PQSessionRequest;
    return std::tuple{
        Field("nodeID", &T::NodeID),
        Field("peerID", &T::PeerID),
        Field("sessionToken", &T::SessionToken),
        Field("machineIdentity", &T::MachineIdentity, kOmitEmpty),
        Field("ciphertext", &T::Ciphertext),
        Field("signature", &T::Signature),
    };
  }
};

// Both members are plain strings, so a key text here is not parsed or checked as a Key.
template <>
struct Codec<types::CoordKeyResponse> : ObjectCodec<types::CoordKeyResponse> {
  static constexpr auto Fields() {
    using T = types::CoordKeyResponse;
    return std::tuple{Field("publicKey", &T::PublicKey), Field("nonce", &T::Nonce)};
  }
};

// A missing message reads as empty, so only code is needed to decode an error.
template <>
struct Codec<types::ErrorResponse> : ObjectCodec<types::ErrorResponse> {
  static constexpr auto Fields() {
    using T = types::ErrorResponse;
    return std::tuple{Field("code", &T::Code), Field("message", &T::Message)};
  }
};

}  // namespace qv::json

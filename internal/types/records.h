// Records exchanged with the coordination server, and their JSON text.
//
// Every record is a plain value. JSON: ToJSON(record) writes it; FromJSON<Record>(text) reads it.
// Keys are written in the order of the members below; fields marked "omitempty" are left out when
// empty; empty lists and byte strings that are always written appear as null. Fields marked "not
// sent" are for the daemon's own use and are neither written nor read. Readers ignore unknown
// keys, read null as empty, and fail as a whole on a malformed key, naming the field:
// `json: field "peers[2].key": parse key: want 32 bytes`. Address lists stay texts here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/base/time_text.h"

namespace qv::types {

// "plain", "exit" or "subnet-router"; an empty role counts as plain where a role is configured.
using NodeRole = std::string;
inline constexpr std::string_view kRolePlain = "plain";
inline constexpr std::string_view kRoleExit = "exit";
inline constexpr std::string_view kRoleSubnetRouter = "subnet-router";

struct NodeCapabilities {
  bool Exit = false;   // exit
  bool Relay = false;  // relay
  bool operator==(const NodeCapabilities&) const = default;
};

struct Node {
  std::string ID;                           // id
  std::string Name;                         // name
  std::string User;                         // user
  std::string Platform;                     // platform, omitempty
  std::string LocationRegion;               // locationRegion, omitempty
  std::string LocationSource;               // locationSource, omitempty
  bool RemoteAccessAllowed = false;         // remoteAccessAllowed, omitempty
  types::Key Key;                           // key
  Bytes PQKEMPublicKey;                     // pqKemPublicKey, omitempty
  Bytes PQSigningPublicKey;                 // pqSigningPublicKey, omitempty
  std::vector<std::string> MeshIPs;         // meshIPs
  std::vector<std::string> Endpoints;       // endpoints
  std::vector<std::string> DiscoEndpoints;  // discoEndpoints, omitempty
  std::vector<std::string> AllowedIPs;      // allowedIPs
  NodeRole Role;                            // role
  NodeCapabilities Capabilities;            // capabilities
  std::vector<std::string> Tags;            // tags
  bool Online = false;                      // online
  OffsetTime LastSeen;                      // lastSeen
  std::string SelectedExitID;               // selectedExitID, omitempty
  std::string ActiveExitID;                 // activeExitID, omitempty
  Bytes Sig;                                // sig, omitempty
  Bytes RouteSig;                           // routeSig, omitempty
  Bytes PQSig;                              // pqSig, omitempty
  Bytes PQRouteSig;                         // pqRouteSig, omitempty
  bool operator==(const Node&) const = default;
};

struct PQSession {
  std::string InitiatorID;  // initiatorID
  std::string RecipientID;  // recipientID
  Bytes Ciphertext;         // ciphertext
  Bytes Signature;          // signature
  bool operator==(const PQSession&) const = default;
};

struct Netmap {
  uint64_t Version = 0;               // version
  Node Self;                          // self
  std::vector<Node> Peers;            // peers
  std::vector<PQSession> PQSessions;  // pqSessions, omitempty
  std::vector<std::string> Relays;    // relays, omitempty
  bool operator==(const Netmap&) const = default;
};

struct RegisterRequest {
  std::string AuthKey;                       // authKey
  types::Key NodeKey;                        // nodeKey
  Bytes PQKEMPublicKey;                      // pqKemPublicKey, omitempty
  Bytes PQSigningPublicKey;                  // pqSigningPublicKey, omitempty
  std::string Hostname;                      // hostname
  std::string MachineIdentity;               // machineIdentity, omitempty
  bool BindMachineIdentity = false;          // not sent
  std::string Platform;                      // platform, omitempty
  std::string LocationRegion;                // locationRegion, omitempty
  std::string LocationSource;                // not sent
  std::vector<std::string> Endpoints;        // endpoints
  std::vector<std::string> DiscoEndpoints;   // discoEndpoints, omitempty
  NodeRole Role;                             // role
  std::vector<std::string> AdvertiseRoutes;  // advertiseRoutes
  NodeCapabilities Capabilities;             // not sent
  std::vector<std::string> Tags;             // tags
  std::string SessionToken;                  // sessionToken
  std::string User;                          // not sent
  Bytes Proof;                               // proof, omitempty
  int64_t ProofTime = 0;                     // proofTime, omitempty (Unix seconds)
  std::string ProofNonce;                    // proofNonce, omitempty
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterResponse {
  std::string NodeID;        // nodeID
  types::Netmap Netmap;      // netmap
  std::string SessionToken;  // sessionToken (empty: keep the stored token)
  bool operator==(const RegisterResponse&) const = default;
};

struct PollRequest {
  std::string NodeID;                       // nodeID
  std::string AuthKey;                      // authKey
  std::string MachineIdentity;              // machineIdentity, omitempty
  uint64_t KnownVersion = 0;                // knownVersion
  std::string Platform;                     // platform, omitempty
  std::string LocationRegion;               // locationRegion, omitempty
  std::string LocationSource;               // not sent
  std::vector<std::string> Endpoints;       // endpoints
  std::vector<std::string> DiscoEndpoints;  // discoEndpoints, omitempty
  std::string SelectedExitID;               // selectedExitID, omitempty
  std::string ActiveExitID;                 // activeExitID, omitempty
  std::string SessionToken;                 // sessionToken
  bool operator==(const PollRequest&) const = default;
};

struct PollResponse {
  bool Changed = false;      // changed
  types::Netmap Netmap;      // netmap (meaningful only when Changed)
  std::string SessionToken;  // sessionToken, omitempty
  bool operator==(const PollResponse&) const = default;
};

struct PQSessionRequest {
  std::string NodeID;           // nodeID
  std::string PeerID;           // peerID
  std::string SessionToken;     // sessionToken
  std::string MachineIdentity;  // machineIdentity, omitempty
  Bytes Ciphertext;             // ciphertext
  Bytes Signature;              // signature
  bool operator==(const PQSessionRequest&) const = default;
};

struct CoordKeyResponse {
  std::string PublicKey;  // publicKey (standard base64 of 32 bytes, checked by the client)
  std::string Nonce;      // nonce (may be empty)
  bool operator==(const CoordKeyResponse&) const = default;
};

struct ErrorResponse {
  std::string Code;     // code
  std::string Message;  // message
  bool operator==(const ErrorResponse&) const = default;
};

std::string ToJSON(const NodeCapabilities& v);
std::string ToJSON(const Node& v);
std::string ToJSON(const PQSession& v);
std::string ToJSON(const Netmap& v);
std::string ToJSON(const RegisterRequest& v);
std::string ToJSON(const RegisterResponse& v);
std::string ToJSON(const PollRequest& v);
std::string ToJSON(const PollResponse& v);
std::string ToJSON(const PQSessionRequest& v);
std::string ToJSON(const CoordKeyResponse& v);
std::string ToJSON(const ErrorResponse& v);

// Defined for each record type above.
template <typename T>
Result<T> FromJSON(std::string_view text);
template <>
Result<NodeCapabilities> FromJSON<NodeCapabilities>(std::string_view text);
template <>
Result<Node> FromJSON<Node>(std::string_view text);
template <>
Result<PQSession> FromJSON<PQSession>(std::string_view text);
template <>
Result<Netmap> FromJSON<Netmap>(std::string_view text);
template <>
Result<RegisterRequest> FromJSON<RegisterRequest>(std::string_view text);
template <>
Result<RegisterResponse> FromJSON<RegisterResponse>(std::string_view text);
template <>
Result<PollRequest> FromJSON<PollRequest>(std::string_view text);
template <>
Result<PollResponse> FromJSON<PollResponse>(std::string_view text);
template <>
Result<PQSessionRequest> FromJSON<PQSessionRequest>(std::string_view text);
template <>
Result<CoordKeyResponse> FromJSON<CoordKeyResponse>(std::string_view text);
template <>
Result<ErrorResponse> FromJSON<ErrorResponse>(std::string_view text);

}  // namespace qv::types

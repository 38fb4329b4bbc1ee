// The JSON form of the status records, for the code that writes or reads them; kept apart so
// that the daemon's headers do not carry the JSON library.
#pragma once

#include <tuple>

#include "internal/daemon/status/status.h"
#include "platform/json/codec.h"

namespace qv::json {

// The order of the fields is the key order in the written JSON. kOmitEmpty drops platform when it
// is empty and remoteAccessAllowed when it is false.
template <>
struct Codec<daemon::PeerStatus> : ObjectCodec<daemon::PeerStatus> {
  static constexpr auto Fields() {
    using T = daemon::PeerStatus;
    return std::tuple{
        Field("name", &T::Name),
        Field("meshIP", &T::MeshIP),
        Field("keyShort", &T::KeyShort),
        Field("role", &T::Role),
        Field("platform", &T::Platform, kOmitEmpty),
        Field("remoteAccessAllowed", &T::RemoteAccessAllowed, kOmitEmpty),
        Field("online", &T::Online),
        Field("pathType", &T::PathType),
    };
  }
};

// No field carries kOmitEmpty, so all five keys are written for every exit client.
template <>
struct Codec<daemon::ExitClientStatus> : ObjectCodec<daemon::ExitClientStatus> {
  static constexpr auto Fields() {
    using T = daemon::ExitClientStatus;
    return std::tuple{
        Field("name", &T::Name),     Field("meshIP", &T::MeshIP),     Field("state", &T::State),
        Field("online", &T::Online), Field("lastSeen", &T::LastSeen),
    };
  }
};

// peers has no kOmitEmpty, so an empty list is written as null. selectedExit and exitClients are
// dropped when empty. Nested records use the codecs above.
template <>
struct Codec<daemon::Status> : ObjectCodec<daemon::Status> {
  static constexpr auto Fields() {
    using T = daemon::Status;
    return std::tuple{
        Field("state", &T::State),
        Field("coordURL", &T::CoordURL),
        Field("netmapVersion", &T::Version),
        Field("self", &T::Self),
        Field("peers", &T::Peers),
        Field("enrollmentRequired", &T::EnrollmentRequired),
        Field("activeExit", &T::ActiveExit),
        Field("selectedExit", &T::SelectedExit, kOmitEmpty),
        Field("exitTrafficVerified", &T::ExitTrafficVerified),
        Field("killSwitch", &T::KillSwitch),
        Field("internetFallback", &T::InternetFallback),
        Field("dns", &T::DNS),
        Field("exitClients", &T::ExitClients, kOmitEmpty),
    };
  }
};

}  // namespace qv::json

// The JSON form of the cached map's payload and file, for the cache and its tests.
#pragma once

#include <tuple>

#include "internal/daemon/netmap_cache.h"
#include "internal/types/records_json.h"
#include "platform/json/codec.h"

namespace qv::json {

// Fields are written in this order, which is the order the MAC covers. It must match the key order
// that PayloadJSON in netmap_cache.cpp writes by hand.
template <>
struct Codec<daemon::cachedNetmapPayload> : ObjectCodec<daemon::cachedNetmapPayload> {
  static constexpr auto Fields() {
    using T = daemon::cachedNetmapPayload;
    return std::tuple{
        Field("schema", &T::Schema), Field("coordURL", &T::CoordURL), Field("nodeKey", &T::NodeKey),
        Field("role", &T::Role),     Field("netmap", &T::Netmap),
    };
  }
};

// The same keys, with mac last. &T::Schema and the other inherited fields name members of the
// base, so the explicit template arguments make each Field one of the envelope.
template <>
struct Codec<daemon::cachedNetmapEnvelope> : ObjectCodec<daemon::cachedNetmapEnvelope> {
  static constexpr auto Fields() {
    using T = daemon::cachedNetmapEnvelope;
    return std::tuple{
        Field<T, int64_t>("schema", &T::Schema),
        Field<T, std::string>("coordURL", &T::CoordURL),
        Field<T, std::string>("nodeKey", &T::NodeKey),
        Field<T, std::string>("role", &T::Role),
        Field<T, types::Netmap>("netmap", &T::Netmap),
        Field("mac", &T::MAC),
    };
  }
};

}  // namespace qv::json

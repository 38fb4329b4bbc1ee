/*
 * Defines the JSON codec for Key and, through one macro, the ToJSON and FromJSON functions of
 * every record, which hand off to json::Marshal and json::Unmarshal.
 */
#include "internal/types/records.h"

#include "internal/types/records_json.h"

namespace qv::json {

Error Codec<types::Key>::Read(const boost::json::value& in, types::Key& out, Path&) {
  // JSON null reads as the zero key; any other non-string is a type error, and a string goes
  // through UnmarshalText, which leaves out as it was on failure.
  if (in.is_null()) {
    out = types::Key();
    return {};
  }
  const boost::json::string* s = in.if_string();
  if (s == nullptr) return TypeError(in, "key string");
  return out.UnmarshalText(std::string_view(s->data(), s->size()));
}

}  // namespace qv::json

namespace qv::types {

#define QV_TYPES_RECORD(T)                                    \
  std::string ToJSON(const T& v) { return json::Marshal(v); } \
  template <>                                                 \
  Result<T> FromJSON<T>(std::string_view text) {              \
    return json::Unmarshal<T>(text);                          \
  }

QV_TYPES_RECORD(NodeCapabilities)
QV_TYPES_RECORD(Node)
QV_TYPES_RECORD(PQSession)
QV_TYPES_RECORD(Netmap)
QV_TYPES_RECORD(RegisterRequest)
QV_TYPES_RECORD(RegisterResponse)
QV_TYPES_RECORD(PollRequest)
QV_TYPES_RECORD(PollResponse)
QV_TYPES_RECORD(PQSessionRequest)
QV_TYPES_RECORD(CoordKeyResponse)
QV_TYPES_RECORD(ErrorResponse)

#undef QV_TYPES_RECORD

}  // namespace qv::types

/*
 * Builds transports by name. Plain hands the connection back untouched on both sides. New picks
 * obfs, wscamo or tlscamo by exact name match and views the parameter bytes as text for the last
 * two.
 */
#include "internal/transport/transport.h"

#include "internal/transport/obfs.h"
#include "internal/transport/tlscamo.h"
#include "internal/transport/wscamo.h"

namespace qv::transport {

Result<std::unique_ptr<net::Conn>> Plain::Client(const Context&,
                                                 std::unique_ptr<net::Conn> conn) const {
  return conn;
}

Result<std::unique_ptr<net::Conn>> Plain::Server(const Context&,
                                                 std::unique_ptr<net::Conn> conn) const {
  return conn;
}

std::unique_ptr<Transport> New(std::string_view name, ByteView parameter) {
  if (name == "obfs") return NewObfs(parameter);
  if (name == "wscamo") return NewWSCamoClient(AsText(parameter));
  // The empty pin leaves this client unpinned.
  if (name == "tlscamo") return NewTLSCamoClient(AsText(parameter), "");
  return std::make_unique<Plain>();
}

}  // namespace qv::transport

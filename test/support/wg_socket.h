// The configuration socket of a WireGuard device under test (qv-wg or wireguard-go), spoken to
// directly: what a test writes there holds keys, so failures show only the device's errno line.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace qv::testsupport {

// "/var/run/wireguard/<iface>.sock".
std::string WgSocketPath(const std::string& iface);
// One request on the device's socket; the answer up to its closing empty line.
Result<std::string> WgRequest(const std::string& iface, const std::string& request);
// Writes a configuration text ("set=1"); the device must answer errno=0.
testing::AssertionResult WgSet(const std::string& iface, const std::string& text);

}  // namespace qv::testsupport

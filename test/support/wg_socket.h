// The configuration socket of a WireGuard device under test (qv-wg or wireguard-go), spoken to
// directly: what a test writes there holds keys, so failures show only the device's errno line.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "test/support/peer_process.h"

namespace qv::testsupport {

// "/var/run/wireguard/<iface>.sock".
std::string WgSocketPath(const std::string& iface);
// One request on the device's socket; the answer up to its closing empty line.
Result<std::string> WgRequest(const std::string& iface, const std::string& request);
// Writes a configuration text ("set=1"); the device must answer errno=0.
testing::AssertionResult WgSet(const std::string& iface, const std::string& text);
// Waits until the device dev, started for iface, has opened its socket; an error carrying what
// dev wrote when it exits first or limit passes.
Error WaitForWgSocket(const std::string& iface, PeerProcess& dev,
                      Duration limit = std::chrono::seconds(10));

}  // namespace qv::testsupport

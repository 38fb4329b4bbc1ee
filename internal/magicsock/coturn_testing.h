// Test helper: coturn's turnserver as a STUN-only peer, started by the test and ended with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/magicsock/stun.h"
#include "platform/net/udp.h"
#include "test/support/netns.h"
#include "test/support/peer_process.h"

namespace qv::magicsock {

// The turnserver arguments for a STUN-only server on the given listening addresses and port.
inline std::vector<std::string> TurnserverArgs(const std::vector<std::string>& listen,
                                               uint16_t port, const std::string& dir) {
  std::vector<std::string> args = {"-n", "--stun-only"};
  for (const auto& l : listen) {
    args.push_back("-L");
    args.push_back(l);
  }
  args.push_back("-p");
  args.push_back(std::to_string(port));
  for (const char* a : {"--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--fingerprint",
                        "--log-file=stdout", "--simple-log"}) {
    args.push_back(a);
  }
  args.push_back("--pidfile=" + dir + "/turnserver.pid");
  return args;
}

// Sends Binding requests to server every 100 ms until one is answered, for at most 5 s; the
// answer's raw bytes, or empty when none came. Runs in the calling thread's namespace.
inline Bytes WaitForSTUN(const net::AddrPort& server) {
  auto conn = net::DialUDPAddr(server);
  if (!conn.ok()) return {};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint8_t buf[1500];
  while (std::chrono::steady_clock::now() < until) {
    TxID tx = NewTxID().value();
    (void)(*conn)->Write(Background(), EncodeBindingRequest(tx));
    auto tc = WithTimeout(Background(), std::chrono::milliseconds(100));
    auto n = (*conn)->Read(tc.ctx, buf);
    if (n.ok() && ParseBindingResponse(ByteView(buf, *n), tx).ok()) return Bytes(buf, buf + *n);
    if (!n.ok() && !n.error().IsDeadline()) {
      // Refused while the server is still starting: wait out the rest of the 100 ms.
      tc.ctx.Wait();
    }
  }
  return {};
}

}  // namespace qv::magicsock

// Network namespaces for netns tests: each test makes its own, named qvt-<pid>-<n>-<tag> so that
// tests running at the same time never meet, links them with veth pairs, and runs the code under
// test inside one through Do. Everything a Netns made goes away with it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "test/support/peer_process.h"

namespace qv::testsupport {

// Why namespaces cannot be made on this machine (not root, no ip tool, no /dev/net/tun, `ip
// netns` refused), or "" when they can. Tests GTEST_SKIP() with this text.
std::string NetnsUnavailableReason();

class Netns {
 public:
  // A fresh namespace with lo up. Namespaces of this naming left by processes that no longer
  // exist are removed first.
  static Result<std::unique_ptr<Netns>> Create(const std::string& tag);
  // Ends the processes started inside (by PID), stops the Do thread, deletes the namespace.
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside (`ip netns exec`), bounded by limit; a non-zero exit is an error
  // carrying the output. Returns the combined output.
  Result<std::string> Run(const std::string& path, const std::vector<std::string>& args,
                          Duration limit = std::chrono::seconds(10));
  // `ip args...` inside.
  Result<std::string> Ip(const std::vector<std::string>& args);
  // Starts a program inside; it runs until the namespace goes away (or the caller resets it).
  PeerProcess& Start(const std::string& path, const std::vector<std::string>& args);

  // Runs fn on this namespace's own thread, which entered the namespace once and stays there,
  // so sockets, threads and children made by fn live inside. Waits for fn to return.
  void Do(const std::function<void()>& fn);

  // Turns on IPv4 forwarding inside.
  Error EnableForwarding();
  // Loads an nftables rule set inside (`nft -f -`).
  Error Nft(const std::string& ruleset);

 private:
  explicit Netns(std::string name);
  Error StartThread();

  std::string name_;
  std::vector<std::unique_ptr<PeerProcess>> procs_;

  // The Do thread and its queue.
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Links a and b with a veth pair: end name_a in a with addrs_a, end name_b in b with addrs_b
// (prefix texts such as "10.0.0.1/24" or "fd00::1/64", added without duplicate detection), both
// up. The pair is made inside a, so no name ever appears in the host's namespace.
Error Veth(Netns& a, const std::string& name_a, const std::vector<std::string>& addrs_a, Netns& b,
           const std::string& name_b, const std::vector<std::string>& addrs_b);

// A "mac" namespace whose default route leads over a veth pair (mac_veth 192.168.50.2/24 and
// fd00:50::2/64, router_veth .1 and ::1) to a "router" one, with a tun device tun, still down, in
// mac: where code under test changes the routing tables for real.
struct RoutedPair {
  std::unique_ptr<Netns> mac, router;
};
Result<RoutedPair> MakeRoutedPair(const std::string& mac_veth, const std::string& router_veth,
                                  const std::string& tun);

}  // namespace qv::testsupport

// Route changes and look-ups over rtnetlink, in this process's network namespace, made with the
// same requests `ip route` sends, so the kernel ends up holding the same routes either way and
// refuses the same changes. Answers and failures are given in ip's words (its exit status, its
// error lines, the fields of its JSON route records), so a call carried out here reads in the
// stand-in's log as the ip command it stands for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/ip.h"

namespace qv::macos {

// One change, as `ip [-6] route add|del [blackhole] DST [via [inet|inet6] GW] [dev DEV]` gives
// it. The family is the destination's (an IPv4-mapped destination of an IPv6 route given as such).
struct NetlinkRouteChange {
  bool add = false;
  bool v6 = false;
  net::IPPrefix dst{};
  bool blackhole = false;
  std::optional<net::IPAddr> gateway{};  // of either family
  std::string dev{};                     // "" for none
};

// What ip would have answered: its exit status and its output (error lines, or the route
// records as `ip -j` prints them, with the fields "type", "dst", "gateway" and "dev").
struct NetlinkAnswer {
  int exit = 0;
  std::string output;
};

NetlinkAnswer NetlinkChangeRoute(const NetlinkRouteChange& change);
// `ip -j [-6] route get fibmatch ADDR [oif DEV]`: the table entry the look-up of addr matches.
NetlinkAnswer NetlinkGetRoute(bool v6, const net::IPAddr& addr, const std::string& oif);
// `ip -j [-6] route show default` and `ip -j [-6] route show type blackhole`: the main table's
// routes of one family that are default routes, or blackholes.
enum class NetlinkRouteFilter { kDefault, kBlackhole };
NetlinkAnswer NetlinkListRoutes(bool v6, NetlinkRouteFilter filter);

}  // namespace qv::macos

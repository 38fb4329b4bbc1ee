// The split-tunnel rule file: while the selected exit is active, address ranges of "direct"
// rules go around the tunnel and those of "block" rules are blackholed. Host names, suffixes and
// the default action are read and kept but do not steer anything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::routing {

// "direct", "tunnel" or "block" in a rule; the default action may be any text.
using Action = std::string;
inline constexpr std::string_view kActionDirect = "direct";
inline constexpr std::string_view kActionTunnel = "tunnel";
inline constexpr std::string_view kActionBlock = "block";

// One rule object of the file.
struct Rule {
  std::vector<std::string> domains;
  std::vector<std::string> suffixes;
  std::vector<std::string> cidrs;
  // Address ranges under free labels; the labels carry no meaning.
  std::map<std::string, std::vector<std::string>> geoip;
  Action action;
};

struct suffixRule {
  std::string suffix;
  Action action;
};

struct cidrRule {
  net::IPPrefix prefix;  // as written, host bits included
  Action action;
};

// The parsed rule set; built once, then only read, so it needs no lock.
class Engine {
 public:
  // Prefixes of the address rules with that action, longest first.
  std::vector<net::IPPrefix> DirectPrefixes() const { return prefixesFor(Action(kActionDirect)); }
  std::vector<net::IPPrefix> BlockPrefixes() const { return prefixesFor(Action(kActionBlock)); }

  const std::map<std::string, Action>& exact() const { return exact_; }
  const std::vector<suffixRule>& suffixes() const { return suffixes_; }
  const std::vector<cidrRule>& cidrs() const { return cidrs_; }
  const Action& def() const { return def_; }

 private:
  friend Result<Engine> build(const Action& def, const std::vector<Rule>& rules);
  std::vector<net::IPPrefix> prefixesFor(const Action& action) const;

  std::map<std::string, Action> exact_;  // normalised host name -> action; later rules win
  std::vector<suffixRule> suffixes_;     // longest suffix first
  std::vector<cidrRule> cidrs_;          // longest prefix first
  Action def_;
};

// Decodes the file and builds the engine. Errors: "routing: parse: <json error naming the
// field>", or the rule errors of build.
Result<Engine> Parse(std::string_view file);

// The engine for a default action ("tunnel" when empty) and rules. Fails on the first bad rule
// ("routing: rule 2: invalid action \"Direct\"", "routing: rule 0: bad cidr \"x\": <cause>",
// "routing: rule 1: bad geoip cidr \"x\": <cause>"); no partial engine.
Result<Engine> build(const Action& def, const std::vector<Rule>& rules);

// Trimmed of surrounding white space, lower-cased, one trailing dot dropped.
std::string normalizeHost(std::string_view host);

}  // namespace qv::routing

// The pf rule sets the daemon loads, compiled into the nft table that carries them out in a
// test's namespace. Exit NAT's translation lines become a postrouting chain; the kill switch's
// filter lines become one output chain. pf takes the last matching rule and the kill switch puts
// "block out all" before every pass, so the filter compiles to accepts in a chain whose policy
// is drop. Any other line, or a pass before the block, is refused as pf's syntax error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::macos {

inline constexpr std::string_view kPfTable = "inet qv_pf";

struct PfRuleSet {
  std::vector<std::string> nat;     // postrouting rules, in nft's words
  bool blocks = false;              // "block out all": outgoing packets no rule passes drop
  std::vector<std::string> filter;  // output rules that accept, in nft's words
  int bad_line = 0;                 // 1-based; 0 when every line compiled
  std::string why;
};

PfRuleSet CompilePf(std::string_view text);

// One nft transaction that makes the table's chains hold exactly the rule set, so no packet
// meets a half-loaded one; only the table is touched, never the rest of the namespace's rules.
std::string PfReplaceTable(const PfRuleSet& rules);
std::string PfDeleteTable();

}  // namespace qv::macos

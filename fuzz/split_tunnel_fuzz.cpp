// The split-tunnel rule file: an engine that builds holds only the three actions, suffixes and
// prefixes longest first, and its address rules, written back as rules of prefix texts, build
// the same address rules. (Host names are normalised once, by design not idempotently: "a.."
// keeps one dot, so they are not written back.)
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/routing/rules.h"
#include "platform/base/quote.h"

namespace qv::fuzz::split_tunnel_target {

bool KnownAction(const qv::routing::Action& a) {
  return a == qv::routing::kActionDirect || a == qv::routing::kActionTunnel ||
         a == qv::routing::kActionBlock;
}

}  // namespace qv::fuzz::split_tunnel_target

QV_FUZZ_TARGET(split_tunnel) {
  namespace routing = qv::routing;
  using qv::fuzz::split_tunnel_target::KnownAction;
  auto e = routing::Parse(qv::fuzz::Text(input));
  if (!e.ok()) return;
  QV_FUZZ_CHECK(!e->def().empty(), "an empty default action");
  std::vector<routing::Rule> rules;
  for (const auto& [host, action] : e->exact()) {
    QV_FUZZ_CHECK(KnownAction(action), "the action ", qv::Quote(action), " of ", qv::Quote(host));
  }
  for (size_t i = 0; i < e->suffixes().size(); ++i) {
    const auto& s = e->suffixes()[i];
    QV_FUZZ_CHECK(KnownAction(s.action), "the action ", qv::Quote(s.action));
    QV_FUZZ_CHECK(i == 0 || e->suffixes()[i - 1].suffix.size() >= s.suffix.size(), "the suffix ",
                  qv::Quote(s.suffix), " follows a shorter one");
  }
  for (size_t i = 0; i < e->cidrs().size(); ++i) {
    const auto& c = e->cidrs()[i];
    QV_FUZZ_CHECK(KnownAction(c.action), "the action ", qv::Quote(c.action));
    QV_FUZZ_CHECK(c.prefix.IsValid(), "an invalid prefix");
    QV_FUZZ_CHECK(i == 0 || e->cidrs()[i - 1].prefix.Bits() >= c.prefix.Bits(), "the prefix ",
                  c.prefix.String(), " follows a shorter one");
    routing::Rule rule;
    rule.cidrs = {c.prefix.String()};
    rule.action = c.action;
    rules.push_back(std::move(rule));
  }
  for (const auto& prefixes : {e->DirectPrefixes(), e->BlockPrefixes()}) {
    for (size_t i = 1; i < prefixes.size(); ++i) {
      QV_FUZZ_CHECK(prefixes[i - 1].Bits() >= prefixes[i].Bits(), "prefixes out of order");
    }
  }

  auto again = routing::build(e->def(), rules);
  QV_FUZZ_CHECK(again.ok(), "the engine's rules do not build: ", again.error().message());
  QV_FUZZ_CHECK(again->def() == e->def(), "the default differs once rebuilt");
  QV_FUZZ_CHECK(again->cidrs().size() == e->cidrs().size(), "the address rules differ in number");
  for (size_t i = 0; i < e->cidrs().size(); ++i) {
    QV_FUZZ_CHECK(again->cidrs()[i].prefix == e->cidrs()[i].prefix &&
                      again->cidrs()[i].action == e->cidrs()[i].action,
                  "the prefix ", e->cidrs()[i].prefix.String(), " differs once rebuilt");
  }
}

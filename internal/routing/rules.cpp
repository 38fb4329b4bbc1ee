/*
 * Builds a routing Engine from a JSON rule file. Parse decodes the file into a default action and
 * an ordered list of rules, then build checks each rule's action. It puts the rule's domains into
 * an exact-match map, its suffixes into a list, and its CIDRs and geoip CIDRs into one prefix
 * list. Suffixes are then sorted longest first and prefixes most specific first. The first invalid
 * action or unparsable prefix stops the build, with an error naming the zero-based index of the
 * rule.
 */
#include "internal/routing/rules.h"

#include <algorithm>

#include "platform/base/ascii.h"
#include "platform/base/quote.h"
#include "platform/json/codec.h"

namespace qv::routing {
namespace {

// The file as a whole; other keys are ignored.
struct RuleFile {
  // The "default" key; when it is absent or empty, build uses the tunnel action.
  std::string Default;
  std::vector<Rule> Rules;
};

// Accepts only the direct, tunnel and block actions, so an empty or misspelled action fails the
// build.
bool ValidAction(const Action& a) {
  return a == kActionDirect || a == kActionTunnel || a == kActionBlock;
}

}  // namespace
}  // namespace qv::routing

// Maps the JSON keys of one rule to Rule's fields for the json codec.
template <>
struct qv::json::Codec<qv::routing::Rule> : qv::json::ObjectCodec<qv::routing::Rule> {
  static constexpr auto Fields() {
    using R = qv::routing::Rule;
    return std::tuple{Field("domains", &R::domains), Field("suffixes", &R::suffixes),
                      Field("cidrs", &R::cidrs), Field("geoip", &R::geoip),
                      Field("action", &R::action)};
  }
};

template <>
struct qv::json::Codec<qv::routing::RuleFile> : qv::json::ObjectCodec<qv::routing::RuleFile> {
  static constexpr auto Fields() {
    using F = qv::routing::RuleFile;
    return std::tuple{Field("default", &F::Default), Field("rules", &F::Rules)};
  }
};

namespace qv::routing {

// Trims ASCII whitespace, lowercases, and drops one trailing dot. For example, " Example.COM. "
// becomes "example.com".
std::string normalizeHost(std::string_view host) {
  std::string out = AsciiToLower(TrimAsciiSpace(host));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Collects, in cidrs_ order, which after build is most specific first, the prefixes of entries
// with exactly this action.
std::vector<net::IPPrefix> Engine::prefixesFor(const Action& action) const {
  std::vector<net::IPPrefix> out;
  for (const auto& r : cidrs_) {
    if (r.action == action) out.push_back(r.prefix);
  }
  return out;
}

Result<Engine> build(const Action& def, const std::vector<Rule>& rules) {
  Engine e;
  e.def_ = def.empty() ? Action(kActionTunnel) : def;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (!ValidAction(r.action)) {
      return Error::New(StrCat("routing: rule ", i, ": invalid action ", Quote(r.action)));
    }
    // When the same normalised domain appears again, the later rule's action replaces the earlier
    // one.
    for (const auto& d : r.domains) e.exact_[normalizeHost(d)] = r.action;
    for (const auto& s : r.suffixes) e.suffixes_.push_back({normalizeHost(s), r.action});
    for (const auto& c : r.cidrs) {
      auto p = net::ParsePrefix(c);
      if (!p.ok()) return Wrap(p.error(), StrCat("routing: rule ", i, ": bad cidr ", Quote(c)));
      e.cidrs_.push_back({*p, r.action});
    }
    // The geoip labels are not kept; every prefix in every list joins cidrs_ with the rule's
    // action.
    for (const auto& [label, list] : r.geoip) {
      for (const auto& c : list) {
        auto p = net::ParsePrefix(c);
        if (!p.ok()) {
          return Wrap(p.error(), StrCat("routing: rule ", i, ": bad geoip cidr ", Quote(c)));
        }
        e.cidrs_.push_back({*p, r.action});
      }
    }
  }
  // Stable sorts keep file order among suffixes of equal length and among prefixes of equal bit
  // count.
  std::stable_sort(e.suffixes_.begin(), e.suffixes_.end(),
                   [](const auto& a, const auto& b) { return a.suffix.size() > b.suffix.size(); });
  std::stable_sort(e.cidrs_.begin(), e.cidrs_.end(),
                   [](const auto& a, const auto& b) { return a.prefix.Bits() > b.prefix.Bits(); });
  return e;
}

// JSON errors are wrapped with "routing: parse", and rule errors come back from build unchanged.
Result<Engine> Parse(std::string_view file) {
  RuleFile doc;
  Error err = json::UnmarshalInto(file, doc);
  if (!err.ok()) return Wrap(std::move(err), "routing: parse");
  return build(doc.Default, doc.Rules);
}

}  // namespace qv::routing

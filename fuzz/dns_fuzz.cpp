// DNS queries and replies: every reply the server builds for a query it parsed parses again,
// carries the query's question unchanged, and is taken as an answer to it.
#include <optional>

#include "fuzz/fuzz_target.h"
#include "internal/dns/message.h"

namespace qv::fuzz::dns_target {

bool SameQuestion(const qv::dns::Question& a, const qv::dns::Question& b) {
  return a.name == b.name && a.wire_name == b.wire_name && a.type == b.type && a.qclass == b.qclass;
}

}  // namespace qv::fuzz::dns_target

QV_FUZZ_TARGET(dns) {
  namespace dns = qv::dns;
  using qv::fuzz::dns_target::SameQuestion;
  auto q = dns::ParseMessage(input);
  if (!q.ok()) return;
  QV_FUZZ_CHECK(q->question.wire_name.size() <= dns::kMaxName, "a name of ",
                q->question.wire_name.size(), " bytes");
  QV_FUZZ_CHECK(dns::ClientUDPLimit(*q) >= dns::kMinUDPLimit, "a UDP limit under 512");

  const std::optional<qv::net::IPAddr> addrs[] = {std::nullopt,
                                                  qv::net::IPAddr::MustParse("192.0.2.1"),
                                                  qv::net::IPAddr::MustParse("2001:db8::1")};
  for (const auto& addr : addrs) {
    const qv::Bytes reply = dns::BuildZoneReply(*q, addr.has_value(), dns::kRcodeNXDomain, addr);
    auto r = dns::ParseMessage(reply);
    QV_FUZZ_CHECK(r.ok(), "the zone reply does not parse: ", r.ok() ? "" : r.error().message());
    QV_FUZZ_CHECK(SameQuestion(r->question, q->question), "the zone reply changed the question");
    QV_FUZZ_CHECK(r->header.rcode() == dns::kRcodeNXDomain, "rcode ", r->header.rcode());
    QV_FUZZ_CHECK(dns::Answers(*r, *q), "the zone reply does not answer its query");
  }

  auto fail = dns::ParseMessage(dns::BuildServFail(input));
  QV_FUZZ_CHECK(fail.ok(), "the failure reply does not parse");
  QV_FUZZ_CHECK(SameQuestion(fail->question, q->question),
                "the failure reply changed the question");
  QV_FUZZ_CHECK(fail->header.response() && fail->header.rcode() == dns::kRcodeServFail, "flags ",
                fail->header.flags);
  QV_FUZZ_CHECK(fail->udp_size == q->udp_size, "the failure reply changed the OPT size");

  auto cut = dns::ParseMessage(dns::BuildTruncated(*q));
  QV_FUZZ_CHECK(cut.ok(), "the truncated reply does not parse");
  QV_FUZZ_CHECK(SameQuestion(cut->question, q->question),
                "the truncated reply changed the question");
  QV_FUZZ_CHECK((cut->header.flags & dns::kFlagTC) != 0, "TC is not set");
}

// Address, prefix and endpoint texts, which reach the daemon in maps, relay lists and tool
// output: each value parsed is written in a form that parses back to it.
#include "fuzz/fuzz_target.h"
#include "platform/base/quote.h"
#include "platform/net/ip.h"

QV_FUZZ_TARGET(ip_text) {
  namespace net = qv::net;
  const std::string_view text = qv::fuzz::Text(input);
  if (auto a = net::ParseAddr(text); a.ok()) {
    auto back = net::ParseAddr(a->String());
    QV_FUZZ_CHECK(back.ok() && *back == *a, qv::Quote(text), " is written ", qv::Quote(a->String()),
                  ", which parses to another address");
  }
  if (auto p = net::ParsePrefix(text); p.ok()) {
    auto back = net::ParsePrefix(p->String());
    QV_FUZZ_CHECK(back.ok() && *back == *p, qv::Quote(text), " is written ", qv::Quote(p->String()),
                  ", which parses to another prefix");
    QV_FUZZ_CHECK(p->Masked().Contains(p->Addr()), "the prefix ", p->String(),
                  " does not contain its own address");
  }
  if (auto ep = net::ParseAddrPort(text); ep.ok()) {
    auto back = net::ParseAddrPort(ep->String());
    QV_FUZZ_CHECK(back.ok() && *back == *ep, qv::Quote(text), " is written ",
                  qv::Quote(ep->String()), ", which parses to another endpoint");
  }
  if (auto hp = net::SplitHostPort(text); hp.ok()) {
    const std::string joined = net::JoinHostPort(hp->first, hp->second);
    auto back = net::SplitHostPort(joined);
    QV_FUZZ_CHECK(back.ok() && *back == *hp, qv::Quote(text), " is joined again as ",
                  qv::Quote(joined), ", which splits differently");
  }
}

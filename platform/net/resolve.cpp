#include "platform/net/resolve.h"

#include <netdb.h>

#include <string>
#include <thread>

#include "platform/base/bytes.h"
#include "platform/base/mutex.h"

namespace qv::net {
namespace {

bool IsLocalhost(std::string_view h) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return out;
  };
  std::string l = lower(h);
  if (!l.empty() && l.back() == '.') l.pop_back();
  return l == "localhost" || (l.size() > 10 && l.ends_with(".localhost"));
}

// Text that only an address parser could mean: IPv6-ish, or digits and dots (no top-level
// domain is all digits), or a hex number.
bool LooksNumeric(std::string_view h) {
  if (h.find_first_of(":%") != std::string_view::npos) return true;
  if (h.find_first_not_of("0123456789.") == std::string_view::npos) return true;
  return h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X') &&
         h.find_first_not_of("0123456789abcdefABCDEF.", 2) == std::string_view::npos;
}

// One lookup, shared between the caller and the resolver thread so either may leave first.
struct Lookup {
  qv::Mutex mu;
  qv::CondVar cv;
  bool done = false;
  Result<std::vector<IPAddr>> result = Error::New("lookup: not finished");
};

Result<std::vector<IPAddr>> SystemLookup(const std::string& name) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    bool no_such = rc == EAI_NONAME || rc == EAI_NODATA;
    return Error::New(::gai_strerror(rc), no_such ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  std::vector<IPAddr> addrs;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    AddrPort ap = AddrPort::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (ap.IsValid()) addrs.push_back(ap.Addr());
  }
  ::freeaddrinfo(res);
  return addrs;
}

qv::Mutex g_lookup_mu;
BlockingLookup& LookupFn() {
  static BlockingLookup fn QV_GUARDED_BY(g_lookup_mu);
  return fn;
}

}  // namespace

void SetBlockingLookupForTesting(BlockingLookup fn) {
  qv::MutexLock lock(g_lookup_mu);
  LookupFn() = std::move(fn);
}

Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host) {
  if (host.empty()) return Error::New("lookup: empty host name");
  if (auto ip = ParseAddr(host); ip.ok()) {
    return std::vector<IPAddr>{*ip};
  } else if (LooksNumeric(host)) {
    // The system resolver would read "1.2.3.04" or "10.1" in the old inet_aton forms and
    // connect somewhere the text does not plainly say.
    return ip.error();
  }
  if (IsLocalhost(host)) {
    return std::vector<IPAddr>{IPAddr::From4({127, 0, 0, 1}), IPAddr::IPv6Loopback()};
  }
  QV_RETURN_IF_ERROR(ctx.Err());

  BlockingLookup fn;
  {
    qv::MutexLock lock(g_lookup_mu);
    fn = LookupFn();
  }
  if (!fn) fn = SystemLookup;

  auto l = std::make_shared<Lookup>();
  try {
    // getaddrinfo cannot be interrupted; the thread finishes on its own after we gave up.
    std::thread([l, fn = std::move(fn), name = std::string(host)] {
      auto r = fn(name);
      {
        qv::MutexLock lock(l->mu);
        l->result = std::move(r);
        l->done = true;
      }
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::FromErrno(e.code().value(), "lookup: start resolver thread");
  }

  auto reg = ctx.AfterFunc([l] {
    qv::MutexLock lock(l->mu);
    l->cv.notify_all();
  });
  qv::UniqueLock lock(l->mu);
  l->cv.wait(lock, [&]() QV_REQUIRES(l->mu) { return l->done || ctx.Done(); });
  if (!l->done) return Wrap(ctx.Err(), StrCat("lookup ", host));
  if (!l->result.ok()) return Wrap(l->result.error(), StrCat("lookup ", host));
  // Dedupe while keeping the resolver's order.
  std::vector<IPAddr> out;
  for (auto& a : *l->result) {
    bool seen = false;
    for (auto& b : out) seen = seen || b == a;
    if (!seen) out.push_back(a);
  }
  if (out.empty())
    return Error::New(StrCat("lookup ", host, ": no addresses"), ErrorKind::kNotFound);
  return out;
}

Result<std::vector<AddrPort>> LookupHostPort(const Context& ctx, std::string_view host_port) {
  QV_ASSIGN_OR_RETURN(auto hp, SplitHostPort(host_port));
  QV_ASSIGN_OR_RETURN(uint16_t port, ParsePort(hp.second));
  QV_ASSIGN_OR_RETURN(std::vector<IPAddr> addrs, LookupHost(ctx, hp.first));
  std::vector<AddrPort> out;
  out.reserve(addrs.size());
  for (const IPAddr& a : addrs) out.emplace_back(a, port);
  return out;
}

}  // namespace qv::net

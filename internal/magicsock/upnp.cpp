/*
 * Maps a UDP port through a UPnP gateway. mapUPnP requires an IPv4 local address and calls
 * discoverUPnP, which sends one SSDP search and collects distinct location URLs from replies whose
 * host passes SafeURL and upnpHostAllowed. mapUPnPLocation tries each URL in turn: it fetches the
 * description with capped bodies and host-locked redirects, decodes the device tree without
 * recursion, and picks the first WAN connection service. It then resolves the control URL against
 * the description URL, requires the same host, and sends GetExternalIPAddress and AddPortMapping
 * as SOAP posts. Errors are shared static values, except HTTP status, XML syntax and transport
 * errors.
 */
#include "internal/magicsock/upnp.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <set>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"
#include "platform/base/quote.h"
#include "platform/net/udp.h"

namespace qv::magicsock {
namespace {

// A matching service type must be one of these prefixes followed only by a decimal version;
// validUPnPServiceType checks both parts.
constexpr std::string_view kWANIPPrefix = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr std::string_view kWANPPPPrefix = "urn:schemas-upnp-org:service:WANPPPConnection:";

// The address of an absolute URL's host when it is an IP literal; the zero value otherwise
// (names, IPvFuture, percent-escapes: the text must be the literal that gets dialled).
net::IPAddr HostLiteral(const boost::urls::url_view& u) {
  // For IPv6 the text is the address without its brackets, so ParseAddr sees only the address
  // itself.
  std::string_view text;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      text = u.encoded_host();
      break;
    case boost::urls::host_type::ipv6:
      text = u.encoded_host_address();
      break;
    default:
      return net::IPAddr();
  }
  auto a = net::ParseAddr(text);
  return a.ok() ? *a : net::IPAddr();
}

// A URL may be fetched only if it is plain http (the scheme compared case-insensitively), has no
// user info, and its host is an IP literal in a private, link-local or loopback range. Host names
// are always rejected here.
bool SafeURL(const boost::urls::url_view& u) {
  if (!EqualFoldASCII(u.scheme(), "http")) return false;
  if (u.has_userinfo()) return false;
  net::IPAddr a = HostLiteral(u);
  if (!a.IsValid()) return false;
  // The range checks below treat ::ffff:a.b.c.d as a.b.c.d; a URL naming that form names an
  // IPv6 address, which is none of the ranges.
  if (a.Is4In6()) return false;
  return a.IsPrivate() || a.IsLinkLocalUnicast() || a.IsLoopback();
}

// Drops an XML namespace prefix: "s:Envelope" gives "Envelope", and a name with no colon is
// returned whole.
std::string_view LocalName(const char* qualified) {
  std::string_view n(qualified);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The character data directly inside an element.
std::string Text(const pugi::xml_node& n) {
  // Text inside nested elements is not included: for <a>1<b>2</b>3</a> the result is "13".
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Returns a null node when no child matches; Text of that null node is an empty string, so a
// missing serviceType or controlURL reads as empty.
pugi::xml_node FirstChild(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return pugi::xml_node();
}

// Calls fn for each direct child element with the given local name, in document order, ignoring
// any namespace prefix.
template <typename Fn>
void EachChild(const pugi::xml_node& n, std::string_view local, Fn&& fn) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) fn(c);
  }
}

// pugixml expands only the predefined and numeric references and never reads a DTD, so a
// description cannot pull in entities or external files.
constexpr unsigned kParseOptions = pugi::parse_default;

// The offset and description come from the pugixml parse result, so callers see where the document
// broke.
Error XMLError(const pugi::xml_parse_result& r) {
  return Error::New(StrCat("XML syntax error at offset ", r.offset, ": ", r.description()));
}

// The next node after n in document order inside the tree, without recursion.
pugi::xml_node NextInOrder(pugi::xml_node n) {
  // Visits a node's first child, otherwise its next sibling, otherwise the next sibling of its
  // nearest ancestor that has one. The result is a pre-order walk that ends with a null node once
  // the document root is reached.
  if (pugi::xml_node c = n.first_child()) return c;
  while (n) {
    if (pugi::xml_node s = n.next_sibling()) return s;
    n = n.parent();
  }
  return pugi::xml_node();
}

}  // namespace

// Each of these returns the same static Error object on every call.
Error ErrUPnPNeedsIPv4() {
  static const Error e = Error::New("magicsock: UPnP discovery requires IPv4");
  return e;
}
Error ErrNoUPnPIGD() {
  static const Error e = Error::New("magicsock: no UPnP IGD discovered");
  return e;
}
Error ErrUnsafeUPnPRedirect() {
  static const Error e = Error::New("unsafe UPnP redirect");
  return e;
}
Error ErrUnsafeUPnPControlURL() {
  static const Error e = Error::New("unsafe UPnP control URL");
  return e;
}
Error ErrUPnPServiceMissing() {
  static const Error e = Error::New("WANIPConnection/WANPPPConnection service missing");
  return e;
}
Error ErrUPnPResponseTooLarge() {
  static const Error e = Error::New("UPnP response too large");
  return e;
}
Error ErrUPnPAddressMissing() {
  static const Error e = Error::New("UPnP external address missing");
  return e;
}

std::string ssdpHeader(std::string_view reply, std::string_view name) {
  while (true) {
    size_t end = reply.find("\r\n");
    std::string_view line = reply.substr(0, end);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualFoldASCII(TrimAsciiSpace(line.substr(0, colon)), name)) {
      return std::string(TrimAsciiSpace(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) return "";
    reply.remove_prefix(end + 2);
  }
}

// A string that does not parse as an absolute URI is unsafe.
bool safeUPnPURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u && SafeURL(*u);
}

// Yields the zero address for an unparseable URL or a host that is not an IP literal, and this is
// what the redirect and control-URL host comparisons use.
net::IPAddr mustURLAddress(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u ? HostLiteral(*u) : net::IPAddr();
}

bool upnpHostAllowed(const net::IPAddr& host, const net::IPAddr& responder,
                     const net::IPAddr& gateway) {
  net::IPAddr from = responder.Unmap();
  if (host != from && host != gateway.Unmap()) return false;
  // Another program on this host is no gateway: loopback only answers for a loopback responder.
  if (host.IsLoopback() && !from.IsLoopback()) return false;
  return true;
}

// Accepts only the two WAN prefixes followed by a version from 1 to 65535: ":2" passes, while
// ":0", ":1a" and ":65536" fail. Leading zeros pass, so ":01" reads as 1.
bool validUPnPServiceType(std::string_view type) {
  std::string_view version;
  if (type.starts_with(kWANIPPrefix)) {
    version = type.substr(kWANIPPrefix.size());
  } else if (type.starts_with(kWANPPPPrefix)) {
    version = type.substr(kWANPPPPrefix.size());
  } else {
    return false;
  }
  // Plain decimal digits only: no sign, no letters, no white space.
  if (version.empty()) return false;
  if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned long long v = 0;
  // from_chars reports a value too large for unsigned long long as an error, so very long digit
  // strings fail here as well.
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), v);
  return ec == std::errc() && v >= 1 && v <= 65535;
}

// Only the first device element under the document element is read, as the root device. A
// description without one yields an empty root, not an error; only XML syntax errors fail.
Result<upnpRoot> decodeUPnPDescription(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), kParseOptions);
  if (!r) return XMLError(r);
  upnpRoot root;
  pugi::xml_node top = doc.document_element();
  pugi::xml_node dev = top ? FirstChild(top, "device") : pugi::xml_node();
  if (!dev) return root;

  // An explicit stack: a hostile description may nest devices far deeper than any gateway.
  struct Pending {
    pugi::xml_node node;
    upnpDevice* out;
    size_t depth;
  };
  // Each entry pairs an XML device with the upnpDevice it fills and its nesting depth; the root
  // device is depth 0.
  std::vector<Pending> stack = {{dev, &root.Device, 0}};
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    EachChild(p.node, "serviceList", [&](const pugi::xml_node& list) {
      EachChild(list, "service", [&](const pugi::xml_node& s) {
        p.out->Services.push_back(upnpService{
            .ServiceType = Text(FirstChild(s, "serviceType")),
            .ControlURL = Text(FirstChild(s, "controlURL")),
        });
      });
    });
    // A device at the depth limit keeps its services, but its child devices are dropped.
    if (p.depth >= kUPnPMaxDeviceDepth) continue;
    std::vector<pugi::xml_node> children;
    EachChild(p.node, "deviceList", [&](const pugi::xml_node& list) {
      EachChild(list, "device", [&](const pugi::xml_node& d) { children.push_back(d); });
    });
    // Sized once, so the pointers handed to the stack stay valid.
    p.out->Devices.resize(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      // Children are pushed in document order and taken from the top, so they are processed in
      // reverse. Each one still lands at its own index, so the output keeps document order.
      stack.push_back({children[i], &p.out->Devices[i], p.depth + 1});
    }
  }
  return root;
}

// The root device's own services come first; only then are nested devices searched. The first
// service with a valid type wins, and a copy of it is returned.
std::optional<upnpService> findUPnPService(const std::vector<upnpService>& services,
                                           const std::vector<upnpDevice>& devices) {
  for (const auto& s : services) {
    if (validUPnPServiceType(s.ServiceType)) return s;
  }
  // Depth first in document order: the stack holds the devices still to visit, next on top.
  std::vector<const upnpDevice*> stack;
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const upnpDevice* d = stack.back();
    stack.pop_back();
    for (const auto& s : d->Services) {
      if (validUPnPServiceType(s.ServiceType)) return s;
    }
    for (auto it = d->Devices.rbegin(); it != d->Devices.rend(); ++it) stack.push_back(&*it);
  }
  return std::nullopt;
}

// Reads a whole response body. A non-2xx status or a body over kUPnPMaxBody is refused while the
// response is streamed, and the first such refusal sets refused.
Result<std::string> readUPnPBody(const Context& ctx, http::Client& client,
                                 const http::Request& req) {
  std::string body;
  Error refused;
  const http::HeadCheck check = [&](const http::Response& head) -> Error {
    if (head.status < 200 || head.status > 299) {
      refused = Error::New(StrCat("UPnP HTTP status ", head.status));
      return refused;
    }
    return Error();
  };
  const http::BodySink sink = [&](std::string_view piece) -> Error {
    // body never grows past kUPnPMaxBody, so the subtraction cannot wrap: with 10 bytes of room
    // left, an 11-byte piece is refused and nothing of it is kept.
    if (piece.size() > kUPnPMaxBody - body.size()) {
      refused = ErrUPnPResponseTooLarge();
      return refused;
    }
    body.append(piece);
    return Error();
  };
  // The head check and body sink run during Do, so refused is set by the time it returns.
  auto resp = client.Do(ctx, req, sink, check);
  // Our own refusals carry the texts callers know, not the transport's wrapping of them.
  if (!refused.ok()) return refused;
  if (!resp.ok()) return resp.error();
  return body;
}

// arguments must already be XML; it is placed inside the action element exactly as given.
std::string upnpSOAPBody(std::string_view service_type, std::string_view action,
                         std::string_view arguments) {
  return StrCat(
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:",
      action, " xmlns:u=\"", service_type, "\">", arguments, "</u:", action,
      "></s:Body></s:Envelope>");
}

// The external port is the same as the internal port. The lease is truncated to whole seconds, so
// 90.7 s is sent as 90.
std::string upnpAddPortMappingArguments(uint16_t port, const net::IPAddr& local, Duration lease) {
  return StrCat("<NewRemoteHost></NewRemoteHost><NewExternalPort>", port,
                "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>", port,
                "</NewInternalPort><NewInternalClient>", local.String(),
                "</NewInternalClient><NewEnabled>1</NewEnabled>"
                "<NewPortMappingDescription>Quorvalen</NewPortMappingDescription>"
                "<NewLeaseDuration>",
                std::chrono::duration_cast<std::chrono::seconds>(lease).count(),
                "</NewLeaseDuration>");
}

// Sends one SOAP action as a POST to the control URL and returns the raw reply body, with the same
// status and size limits as the description fetch.
Result<std::string> upnpSOAP(const Context& ctx, http::Client& client,
                             const std::string& control_url, std::string_view service_type,
                             std::string_view action, std::string_view arguments) {
  http::Request req;
  req.method = "POST";
  req.url = control_url;
  req.header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  // Header names go out as given; this is the spelling gateways have always been sent.
  req.header.Set("Soapaction", Quote(StrCat(service_type, "#", action)));
  req.body = upnpSOAPBody(service_type, action, arguments);
  return readUPnPBody(ctx, client, req);
}

Result<net::IPAddr> extractUPnPAddress(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), kParseOptions);
  // What parsed before a syntax error is read as far as it goes; an element still open at the
  // error (on the last-child path from the top) was cut short and is not believed.
  std::set<pugi::xml_node> unfinished;
  if (!r) {
    // On a syntax error the elements still open are the chain of last children from the document
    // down; all of them are marked unfinished.
    for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) unfinished.insert(n);
  }
  // The walk is iterative, so deep nesting in a reply cannot exhaust the stack.
  for (pugi::xml_node n = doc.first_child(); n; n = NextInOrder(n)) {
    if (n.type() != pugi::node_element || LocalName(n.name()) != "NewExternalIPAddress") continue;
    if (unfinished.contains(n)) continue;
    auto a = net::ParseAddr(TrimAsciiSpace(Text(n)));
    // Unmapped first: ::ffff:0.0.0.0 is no address either.
    if (a.ok() && !a->Unmap().IsUnspecified()) return a->Unmap();
  }
  return ErrUPnPAddressMissing();
}

// host is the description URL's literal and stays fixed: redirects and the control URL must keep
// it, and it is reported as the gateway.
Result<PortMapping> mapUPnPLocation(const Context& ctx, const std::string& url,
                                    const net::IPAddr& local, uint16_t port, Duration lease) {
  const net::IPAddr host = mustURLAddress(url);
  http::ClientOptions opts;
  opts.timeout = kUPnPRequestTimeout;
  opts.max_response_body = kUPnPMaxBody;
  // Counts the requests already made in via, so a chain of redirects ends at kUPnPMaxRequests.
  // Each hop must also pass the safe-URL rules and keep the original host.
  opts.check_redirect = [host](const http::Request& next, const std::vector<http::Request>& via) {
    // A redirect may not lead anywhere the description itself could not be fetched from.
    if (via.size() >= kUPnPMaxRequests || !safeUPnPURL(next.url) ||
        mustURLAddress(next.url) != host) {
      return ErrUnsafeUPnPRedirect();
    }
    return Error();
  };
  http::Client client(std::move(opts));

  http::Request get;
  get.url = url;
  // The same client, with its limits and redirect check, fetches the description and then sends
  // both SOAP requests.
  QV_ASSIGN_OR_RETURN(std::string desc, readUPnPBody(ctx, client, get));
  QV_ASSIGN_OR_RETURN(upnpRoot root, decodeUPnPDescription(desc));
  auto service = findUPnPService(root.Device.Services, root.Device.Devices);
  if (!service) return ErrUPnPServiceMissing();

  auto base = boost::urls::parse_uri(url);
  auto ref = boost::urls::parse_uri_reference(service->ControlURL);
  if (!base || !ref) return ErrUnsafeUPnPControlURL();
  boost::urls::url control;
  // The resolved control URL must itself be safe and on the description's host; otherwise nothing
  // is posted to it.
  if (!boost::urls::resolve(*base, *ref, control) || !SafeURL(control) ||
      HostLiteral(control) != host) {
    return ErrUnsafeUPnPControlURL();
  }
  const std::string control_url(control.buffer());

  // The external address is asked for first; if it is missing or unparseable, no mapping is
  // requested.
  QV_ASSIGN_OR_RETURN(std::string reply, upnpSOAP(ctx, client, control_url, service->ServiceType,
                                                  "GetExternalIPAddress", ""));
  QV_ASSIGN_OR_RETURN(net::IPAddr external, extractUPnPAddress(reply));
  // Only the success of AddPortMapping matters; its reply body is not read.
  auto added = upnpSOAP(ctx, client, control_url, service->ServiceType, "AddPortMapping",
                        upnpAddPortMappingArguments(port, local, lease));
  if (!added.ok()) return added.error();
  // The external endpoint combines the gateway's reported address with the requested port, because
  // the mapping asks for the same port outside and inside.
  return PortMapping{
      .External = net::AddrPort(external, port),
      .Gateway = host.Unmap(),
      .InternalPort = port,
      .Protocol = "upnp",
      .Lifetime = lease,
  };
}

// Binds an ephemeral port on local, so the search leaves from the chosen interface and the replies
// come back to this socket.
Result<std::vector<std::string>> discoverUPnP(const Context& ctx, const net::IPAddr& local,
                                              const UPnPScope& scope) {
  QV_ASSIGN_OR_RETURN(auto conn, net::ListenUDPAddr(net::AddrPort(local, 0)));
  // Closes the socket on every return path, errors included.
  struct Closer {
    net::UDPConn& c;
    ~Closer() { (void)c.Close(); }
  } closer{*conn};
  QV_RETURN_IF_ERROR(conn->WriteTo(ctx, AsBytes(kSSDPSearch), scope.ssdp_target));

  // Waits kSSDPWait, or less if the context ends sooner; the read deadline then ends the
  // collecting loop below.
  Duration wait = kSSDPWait;
  if (auto left = ctx.Remaining(); left && *left < wait) wait = *left;
  QV_RETURN_IF_ERROR(conn->SetReadDeadline(RealClock().Now() + wait));

  std::vector<std::string> urls;
  // The receive buffer is allocated on the heap instead of the stack.
  auto buf = std::make_unique<std::array<uint8_t, kSSDPReadBuffer>>();
  // Collection stops at kSSDPMaxLocations URLs, or at the first read error, which is normally the
  // deadline.
  while (urls.size() < kSSDPMaxLocations) {
    auto got = conn->ReadFrom(ctx, *buf);
    if (!got.ok()) break;
    std::string location = ssdpHeader(AsText(ByteView(buf->data(), got->n)), "location");
    auto u = boost::urls::parse_uri(location);
    if (!u || !SafeURL(*u)) continue;
    // Rejects a location whose literal host is neither the replying address nor the gateway, and a
    // loopback location offered by a reply from elsewhere.
    if (!upnpHostAllowed(HostLiteral(*u), got->from.Addr(), scope.gateway)) continue;
    std::string text(u->buffer());
    // Duplicates are compared on the parsed URL's text, so a gateway that answers several times is
    // tried once.
    if (std::find(urls.begin(), urls.end(), text) != urls.end()) continue;
    urls.push_back(std::move(text));
  }
  if (urls.empty()) return ErrNoUPnPIGD();
  return urls;
}

// Only IPv4 is supported: any other local address fails before a packet is sent.
Result<PortMapping> mapUPnP(const Context& ctx, const net::IPAddr& local, uint16_t port,
                            Duration lease, const UPnPScope& scope) {
  if (!local.Is4()) return ErrUPnPNeedsIPv4();
  QV_ASSIGN_OR_RETURN(std::vector<std::string> urls, discoverUPnP(ctx, local, scope));
  Error last;
  // Locations are tried in the order they were discovered, and the first successful mapping is
  // returned.
  for (const auto& url : urls) {
    auto m = mapUPnPLocation(ctx, url, local, port, lease);
    if (m.ok()) return m;
    last = m.error();
  }
  // When every location fails, only the last error is reported, wrapped with the UPnP mapping
  // context.
  return Wrap(last, "magicsock: UPnP mapping");
}

}  // namespace qv::magicsock

#include "internal/control/client.h"

#include <chrono>

#include "internal/pop/proof.h"
#include "platform/base/ascii.h"
#include "platform/base/encoding.h"
#include "platform/net/ip.h"
#include "platform/net/tcp.h"
#include "platform/tls/tls.h"

namespace qv::control {
namespace {

// Idle connections kept by the camouflaged client.
constexpr size_t kCamoMaxIdle = 4;
// Idle connections kept to the coordinator otherwise: as many as the daemon publishes
// post-quantum sessions over at once, so a batch of them opens no connection after its first.
constexpr size_t kMaxIdle = 8;
constexpr Duration kIdleTimeout = 90s;

std::string schemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  return AsciiToLower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
}

std::string hostOf(std::string_view host_port) {
  auto hp = net::SplitHostPort(host_port);
  return hp.ok() ? hp->first : std::string(host_port);
}

// Never from https down to http; every other hop as the HTTP client does by default.
http::RedirectPolicy redirectPolicy() {
  return http::FollowUpTo(
      kMaxRedirects, [](const http::Request& next, const std::vector<http::Request>& via) {
        if (!via.empty() && schemeOf(via.back().url) == "https" && schemeOf(next.url) != "https") {
          return Error::New("control: refusing redirect from https to http");
        }
        return Error();
      });
}

http::Dialer tcpDialer(const ClientOptions& opt) {
  return opt.tcp_dialer ? opt.tcp_dialer : http::TCPDialer();
}

template <typename T>
Result<T> decode(const std::string& body) {
  return types::FromJSON<T>(body);
}

}  // namespace

struct ClientFactory {
  static std::unique_ptr<Client> Make(std::string base_url, std::string auth_key,
                                      ClientOptions options) {
    return std::unique_ptr<Client>(
        new Client(std::move(base_url), std::move(auth_key), std::move(options)));
  }
  static void SetHTTP(Client& c, http::ClientOptions o) {
    o.timeout = c.opt_.timeout;
    o.check_redirect = redirectPolicy();
    o.max_response_body = kMaxResponseBytes;
    c.hc_ = std::make_unique<http::Client>(std::move(o));
  }
  static const ClientOptions& Options(const Client& c) { return c.opt_; }
};

namespace {

Result<std::string> checkBaseURL(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string scheme = schemeOf(base);
  if (scheme != "http" && scheme != "https") {
    return Error::New(
        StrCat("control: coordination server address \"", base, "\" is neither http nor https"));
  }
  return base;
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view base_url, std::string auth_key,
                                          ClientOptions options) {
  QV_ASSIGN_OR_RETURN(std::string base, checkBaseURL(base_url));
  auto c = ClientFactory::Make(base, std::move(auth_key), std::move(options));
  const ClientOptions& opt = ClientFactory::Options(*c);
  http::ClientOptions ho;
  ho.max_idle_per_host = kMaxIdle;
  ho.idle_timeout = kIdleTimeout;
  ho.dialer = [tcp = tcpDialer(opt), roots = opt.roots](
                  const Context& ctx, std::string_view scheme,
                  std::string_view hp) -> Result<std::unique_ptr<net::Conn>> {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<net::Conn> raw, tcp(ctx, scheme, hp));
    if (scheme != "https") return raw;
    tls::ClientConfig tc;
    tc.server_name = hostOf(hp);
    tc.alpn = {"http/1.1"};
    tc.key_exchange = tls::KeyExchange::kHybridOnly;
    tc.roots = roots;
    QV_ASSIGN_OR_RETURN(std::unique_ptr<tls::TlsConn> conn, tls::Client(ctx, std::move(raw), tc));
    return std::unique_ptr<net::Conn>(std::move(conn));
  };
  ClientFactory::SetHTTP(*c, std::move(ho));
  return c;
}

Result<std::unique_ptr<Client>> NewCamoClient(std::string_view base_url, std::string auth_key,
                                              std::shared_ptr<const transport::Transport> camo,
                                              std::string front_door, ClientOptions options) {
  if (!camo) return Error::New("control: camouflage client without a transport");
  QV_ASSIGN_OR_RETURN(std::string base, checkBaseURL(base_url));
  auto c = ClientFactory::Make(base, std::move(auth_key), std::move(options));
  const ClientOptions& opt = ClientFactory::Options(*c);
  const std::string name = camo->Name();
  if (schemeOf(base) == "https" && name != "tlscamo" && name != "wss" && opt.logger) {
    opt.logger->Warn(
        StrCat("control: coordinator link through transport ", name, " is not protected by TLS"));
  }
  http::ClientOptions ho;
  ho.max_idle_per_host = kCamoMaxIdle;
  ho.idle_timeout = kIdleTimeout;
  ho.dialer = [tcp = tcpDialer(opt), camo, front_door](
                  const Context& ctx, std::string_view scheme,
                  std::string_view hp) -> Result<std::unique_ptr<net::Conn>> {
    if (scheme != "https") return tcp(ctx, scheme, hp);
    // Whatever host the address names, the connection goes to the front door.
    auto raw = tcp(ctx, scheme, front_door);
    if (!raw.ok()) return Wrap(raw.error(), StrCat("camo: dial front door ", front_door));
    auto conn = camo->Client(ctx, std::move(*raw));
    if (!conn.ok()) return Wrap(conn.error(), StrCat("camo: ", camo->Name(), " handshake"));
    return std::move(*conn);
  };
  ClientFactory::SetHTTP(*c, std::move(ho));
  return c;
}

Client::Client(std::string base_url, std::string auth_key, ClientOptions options)
    : baseURL_(std::move(base_url)),
      authKey_(std::move(auth_key)),
      opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : RealClock()) {}

Client::~Client() = default;

void Client::SetNodeKey(const types::Key& node_private) {
  qv::MutexLock lock(mu_);
  nodePriv_ = node_private;
}

void Client::SetMachineIdentity(std::string identity) {
  qv::MutexLock lock(mu_);
  machineIdentity_ = std::move(identity);
}

void Client::SetToken(std::string token) {
  qv::MutexLock lock(mu_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  qv::MutexLock lock(mu_);
  return token_;
}

Client::RequestContext Client::requestContext(const Context& ctx) {
  CancelContext scoped = WithCancel(ctx);
  qv::MutexLock lock(mu_);
  const uint64_t id = ++nextRequestID_;
  inflight_[id] = scoped.cancel;
  return RequestContext(this, std::move(scoped), id);
}

void Client::release(const RequestContext& rc) {
  rc.scoped_.cancel();
  qv::MutexLock lock(mu_);
  inflight_.erase(rc.id_);
}

void Client::ResetNetwork() {
  std::vector<CancelFunc> cancels;
  {
    qv::MutexLock lock(mu_);
    for (const auto& [id, cancel] : inflight_) cancels.push_back(cancel);
  }
  // Outside the lock: a cancelled request releases its entry under it.
  for (const auto& cancel : cancels) cancel();
  hc_->CloseIdleConnections();
}

Result<std::string> Client::readLimitedResponse(const Context& ctx, const http::Request& req,
                                                int& status) {
  std::string body;
  bool too_large = false;
  const http::BodySink sink = [&](std::string_view piece) -> Error {
    if (body.size() + piece.size() > kMaxResponseBytes) {
      too_large = true;
      return Error::New("response too large");
    }
    body.append(piece);
    return Error();
  };
  auto resp = hc_->Do(ctx, req, sink);
  if (too_large) return Error::New(StrCat("coord response exceeds ", kMaxResponseBytes, " bytes"));
  if (!resp.ok()) return resp.error();
  status = resp->status;
  // A redirect that was not followed keeps its body in the response itself.
  if (body.empty() && !resp->body.empty()) body = std::move(resp->body);
  return body;
}

Error Client::post(const Context& ctx, std::string_view path, const std::string& body,
                   std::string* reply) {
  const auto rc = requestContext(ctx);
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.header.Set("Content-Type", "application/json");
  req.body = body;
  int status = 0;
  QV_ASSIGN_OR_RETURN(std::string got, readLimitedResponse(rc.ctx(), req, status));
  if (status >= 200 && status <= 299) {
    if (reply) *reply = std::move(got);
    return Error();
  }
  auto er = types::FromJSON<types::ErrorResponse>(got);
  if (er.ok() && !er->Code.empty()) {
    return APIError{status, er->Code, er->Message}.ToError();
  }
  return Error::New(StrCat("coord ", path, ": status ", status));
}

Result<Client::CoordKey> Client::coordKey(const Context& ctx) {
  const auto rc = requestContext(ctx);
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/v1/coordkey";
  int status = 0;
  QV_ASSIGN_OR_RETURN(std::string body, readLimitedResponse(rc.ctx(), req, status));
  if (status < 200 || status > 299) {
    return Error::New(StrCat("coord /v1/coordkey: status ", status));
  }
  QV_ASSIGN_OR_RETURN(types::CoordKeyResponse ck, decode<types::CoordKeyResponse>(body));
  auto raw = Base64Decode(ck.PublicKey, Base64::kStd);
  if (!raw.ok() || raw->size() != types::Key::kSize) return Error::New("bad coord key");
  std::array<uint8_t, types::Key::kSize> k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return CoordKey{ck.Nonce, types::Key(k)};
}

Result<types::RegisterResponse> Client::Register(const Context& ctx, types::RegisterRequest req) {
  req.AuthKey = authKey_;
  req.SessionToken = Token();
  auto ck = coordKey(ctx);
  if (!ck.ok()) return Wrap(ck.error(), "fetch coord key");

  types::Key node_priv;
  {
    qv::MutexLock lock(mu_);
    node_priv = nodePriv_;
    if (req.MachineIdentity.empty()) req.MachineIdentity = machineIdentity_;
  }
  req.ProofTime =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  req.ProofNonce = ck->nonce;
  QV_ASSIGN_OR_RETURN(types::Key node_pub, node_priv.Public());

  Bytes transcript;
  if (!ck->nonce.empty()) {
    pop::Challenge ch;
    ch.NodeKey = node_pub;
    ch.Endpoints = req.Endpoints;
    ch.DiscoEndpoints = req.DiscoEndpoints;
    ch.PQKeys = {req.PQKEMPublicKey, req.PQSigningPublicKey};
    transcript = pop::ChallengeContext(req.ProofTime, ck->nonce, req.Role, req.AdvertiseRoutes, ch);
  } else {
    transcript = pop::Context(req.ProofTime, req.Role, req.AdvertiseRoutes, node_pub);
  }
  // A low-order coordinator key fails here, before anything is sent.
  QV_ASSIGN_OR_RETURN(pop::Proof proof, pop::Prove(transcript, node_priv, ck->key));
  req.Proof.assign(proof.begin(), proof.end());

  std::string body;
  QV_RETURN_IF_ERROR(post(ctx, "/v1/register", types::ToJSON(req), &body));
  QV_ASSIGN_OR_RETURN(types::RegisterResponse resp, decode<types::RegisterResponse>(body));
  if (!resp.SessionToken.empty()) SetToken(resp.SessionToken);
  return resp;
}

Result<types::PollResponse> Client::PollWithRuntime(
    const Context& ctx, std::string node_id, uint64_t known_version,
    std::vector<std::string> endpoints, std::vector<std::string> disco_endpoints,
    std::string platform, std::string location_region, std::string selected_exit_id,
    std::string active_exit_id) {
  types::PollRequest req;
  {
    qv::MutexLock lock(mu_);
    req.MachineIdentity = machineIdentity_;
  }
  req.SessionToken = Token();
  req.NodeID = std::move(node_id);
  req.AuthKey = authKey_;
  req.KnownVersion = known_version;
  req.Platform = std::move(platform);
  req.LocationRegion = std::move(location_region);
  req.Endpoints = std::move(endpoints);
  req.DiscoEndpoints = std::move(disco_endpoints);
  req.SelectedExitID = std::move(selected_exit_id);
  req.ActiveExitID = std::move(active_exit_id);

  std::string body;
  QV_RETURN_IF_ERROR(post(ctx, "/v1/poll", types::ToJSON(req), &body));
  QV_ASSIGN_OR_RETURN(types::PollResponse resp, decode<types::PollResponse>(body));
  if (!resp.SessionToken.empty()) SetToken(resp.SessionToken);
  return resp;
}

Error Client::PublishPQSession(const Context& ctx, std::string node_id, std::string peer_id,
                               Bytes ciphertext, Bytes signature) {
  types::PQSessionRequest req;
  req.NodeID = std::move(node_id);
  req.PeerID = std::move(peer_id);
  req.SessionToken = Token();
  {
    qv::MutexLock lock(mu_);
    req.MachineIdentity = machineIdentity_;
  }
  req.Ciphertext = std::move(ciphertext);
  req.Signature = std::move(signature);
  return post(ctx, "/v1/pqsession", types::ToJSON(req), nullptr);
}

}  // namespace qv::control

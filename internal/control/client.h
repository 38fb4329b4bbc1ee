// The coordination-server client: coordinator key, registration with a proof of the node key,
// long polls for network maps, and publication of post-quantum sessions. One per daemon.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/api_error.h"
#include "internal/transport/transport.h"
#include "internal/types/key.h"
#include "internal/types/records.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"
#include "platform/tls/config.h"

namespace qv::control {

// Bounds every request, a whole long poll included.
inline constexpr Duration kRequestTimeout = 60s;
// Largest reply body accepted.
inline constexpr size_t kMaxResponseBytes = 8 << 20;
// Redirects followed in a row.
inline constexpr int kMaxRedirects = 10;

// Knobs for tests and for the daemon's logger; the defaults are the product's behaviour.
struct ClientOptions {
  // Proof times are read from it; the real clock when null.
  Clock* clock = nullptr;
  Duration timeout = kRequestTimeout;
  // Trust anchors for https; null: the system roots.
  std::shared_ptr<const tls::TrustAnchors> roots;
  // Opens the TCP connections (to the server, or to the front door); unset: TCP.
  http::Dialer tcp_dialer;
  std::shared_ptr<log::Logger> logger;  // null: discard
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetNodeKey(const types::Key& node_private);
  void SetMachineIdentity(std::string identity);
  void SetToken(std::string token);
  std::string Token() const;

  // Cancels every request in flight, then drops idle connections.
  void ResetNetwork();

  // Fetches the coordinator key and nonce, proves the node key and registers. A non-empty
  // session token in the reply replaces the client's.
  Result<types::RegisterResponse> Register(const Context& ctx, types::RegisterRequest req);
  // One long poll; the server answers when the map changes past known_version or its own
  // time-out passes.
  Result<types::PollResponse> PollWithRuntime(const Context& ctx, std::string node_id,
                                              uint64_t known_version,
                                              std::vector<std::string> endpoints,
                                              std::vector<std::string> disco_endpoints,
                                              std::string platform, std::string location_region,
                                              std::string selected_exit_id,
                                              std::string active_exit_id);
  Error PublishPQSession(const Context& ctx, std::string node_id, std::string peer_id,
                         Bytes ciphertext, Bytes signature);

  const std::string& base_url() const { return baseURL_; }

 private:
  friend struct ClientFactory;
  struct Inflight;
  Client(std::string base_url, std::string auth_key, ClientOptions options);

  // One request's cancellable context, registered for ResetNetwork; released (cancelled and
  // unregistered) when the request returns.
  class RequestContext {
   public:
    RequestContext(Client* owner, CancelContext scoped, uint64_t id)
        : owner_(owner), scoped_(std::move(scoped)), id_(id) {}
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
    ~RequestContext() { owner_->release(*this); }
    const Context& ctx() const { return scoped_.ctx; }

   private:
    friend class Client;
    Client* owner_;
    CancelContext scoped_;
    uint64_t id_;
  };
  RequestContext requestContext(const Context& ctx);
  void release(const RequestContext& rc);

  Result<std::string> readLimitedResponse(const Context& ctx, const http::Request& req,
                                          int& status);
  Error post(const Context& ctx, std::string_view path, const std::string& body,
             std::string* reply);
  struct CoordKey {
    std::string nonce;
    types::Key key;
  };
  Result<CoordKey> coordKey(const Context& ctx);

  const std::string baseURL_;
  const std::string authKey_;
  ClientOptions opt_;
  Clock& clock_;
  std::unique_ptr<http::Client> hc_;

  mutable qv::Mutex mu_;
  std::string token_ QV_GUARDED_BY(mu_);
  types::Key nodePriv_ QV_GUARDED_BY(mu_);
  std::string machineIdentity_ QV_GUARDED_BY(mu_);
  uint64_t nextRequestID_ QV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, CancelFunc> inflight_ QV_GUARDED_BY(mu_);
};

// Plain HTTP for an http address; for https, TLS 1.3 with the hybrid X25519MLKEM768 key
// exchange only, offering HTTP/1.1 alone. Trailing "/" of base_url are cut.
Result<std::unique_ptr<Client>> NewClient(std::string_view base_url, std::string auth_key,
                                          ClientOptions options = {});
// As NewClient, but every connection for an https address is a TCP connection to front_door
// wrapped in transport, carrying HTTP/1.1 directly; http addresses are dialled as they are.
Result<std::unique_ptr<Client>> NewCamoClient(std::string_view base_url, std::string auth_key,
                                              std::shared_ptr<const transport::Transport> camo,
                                              std::string front_door, ClientOptions options = {});

}  // namespace qv::control

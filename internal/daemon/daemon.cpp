/*
 * Constructs a daemon in a fixed order: it checks the configuration (an http or https coordinator
 * URL with a host, a state directory, and a role that fits its routes), fills every unset seam
 * with its real implementation, and takes the state-directory lock before it reads or changes
 * anything there. Next it loads or creates the device key, the post-quantum keys and secrets, the
 * machine identity and any cached map, builds the coordinator client and assembles the daemon.
 * Status readers get the shared status snapshot, with its state field taken from state_ under the
 * mutex.
 */
#include "internal/daemon/daemon.h"

#include <algorithm>

#include "internal/daemon/coord_client.h"
#include "internal/daemon/listen_port.h"
#include "internal/daemon/machine_identity.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/probe_pool.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/status/mesh.h"
#include "internal/daemon/timing.h"
#include "internal/dns/system_resolver.h"
#include "internal/magicsock/probe.h"
#include "internal/netguard/enforcer.h"
#include "internal/wgengine/stub_engine.h"
#include "platform/base/ascii.h"
#include "platform/base/quote.h"
#include "platform/net/resolve.h"

namespace qv::daemon {

namespace {

// Roles and routes that go together; names compare exactly.
Error validateRoleConfig(const Config& cfg) {
  const std::string_view role = cfg.Role;
  // The role is checked by exact name; an empty role was already turned into the plain role by
  // New, so only a misspelt or unknown name fails here.
  if (role != types::kRolePlain && role != types::kRoleExit && role != types::kRoleSubnetRouter) {
    return Error::New("invalid node role " + Quote(role));
  }
  // Routes are accepted only for the subnet-router role, so an exit or plain node that lists
  // routes fails at construction.
  if (!cfg.AdvertiseRoutes.empty() && role != types::kRoleSubnetRouter) {
    return Error::New("advertise-routes requires the subnet-router role");
  }
  return {};
}

// The product's tools: every platform tool by its absolute path below "/".
std::shared_ptr<proc::CommandRunner> hostTools() {
  // The static runner lives for the whole process, so every ToolRunner made from it can keep
  // referring to it.
  static proc::RealRunner real;
  return std::make_shared<proc::ToolRunner>("/", real);
}

void fillSeams(Config& cfg) {
  // Each seam is filled only when it is unset, so a test's clock, tools, factories and probes are
  // kept as given.
  if (cfg.clock == nullptr) cfg.clock = &RealClock();
  if (!cfg.tools) cfg.tools = hostTools();
  if (!cfg.resolverFactory) {
    cfg.resolverFactory = [](proc::CommandRunner& tools, std::string state_dir,
                             std::shared_ptr<log::Logger> logger) {
      return std::shared_ptr<dns::SystemResolver>(
          dns::NewSystemResolver(tools, std::move(state_dir), std::move(logger)));
    };
  }
  if (!cfg.natFactory) {
    cfg.natFactory = [](std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools) {
      return exitstack::New(std::move(logger), tools);
    };
  }
  if (!cfg.listInterfaces) cfg.listInterfaces = [] { return net::Interfaces(); };
  if (!cfg.legacyProbe) cfg.legacyProbe = magicsock::ProbeAll;
  if (!cfg.lookupHost) {
    cfg.lookupHost = [](const Context& ctx, std::string_view host) {
      return net::LookupHost(ctx, host);
    };
  }
}

}  // namespace

Result<std::unique_ptr<Daemon>> New(Config cfg) {
  const auto url = parseCoordURL(cfg.CoordURL);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return Error::New("invalid coord URL " + Quote(cfg.CoordURL) + ": expected http(s)://host");
  }
  if (cfg.StateDir.empty()) return Error::New("state directory is required");
  if (cfg.Role.empty()) cfg.Role = types::kRolePlain;
  if (Error err = validateRoleConfig(cfg); !err.ok()) return err;

  if (!cfg.Logger) cfg.Logger = log::Logger::Stderr();
  if (!cfg.Engine) cfg.Engine = wgengine::NewStub(cfg.Logger);
  if (!cfg.Enforcer) cfg.Enforcer = netguard::NewStubEnforcer(cfg.Logger);
  fillSeams(cfg);

  // Before anything of the directory or the host changes: two daemons on one directory would
  // fight over the resolver, the packet filter and the tunnel.
  auto lock = lockStateDir(cfg.StateDir);
  if (!lock.ok()) return lock.error();
  auto state = loadOrCreateState(cfg.StateDir);
  if (!state.ok()) return state.error();
  auto pub = state->PrivateKey.Public();
  if (!pub.ok()) return pub.error();
  // A listen port of 0 means "derive one from the device's public key".
  if (cfg.ListenPort == 0) cfg.ListenPort = deviceListenPort(*pub);

  auto keys = pqcrypto::LoadOrCreateDeviceKeys(cfg.StateDir);
  if (!keys.ok()) return keys.error();
  auto secrets = loadPQSecrets(cfg.StateDir, state->PrivateKey);
  if (!secrets.ok()) return secrets.error();
  auto identity = loadMachineIdentity(cfg.StateDir, *pub, *cfg.tools);
  if (!identity.ok()) return Wrap(identity.error(), "load physical machine identity");

  types::Netmap bootstrap;
  // The cached map is loaded against the coordinator URL, the role and the private key. Not found
  // is the normal first start; any other error is logged and the daemon starts with an empty
  // bootstrap map.
  auto cached = loadCachedNetmap(cfg.StateDir, cfg.CoordURL, cfg.Role, state->PrivateKey);
  if (cached.ok()) {
    bootstrap = std::move(*cached);
  } else if (!cached.error().IsNotFound()) {
    cfg.Logger->Warn("ignoring invalid last-known-good netmap", {log::Err(cached.error())});
  }

  auto client = newCoordClient(cfg);
  if (!client.ok()) return client.error();
  // Plain http is allowed, but a warning is logged because the control link then has no TLS.
  if (url->scheme == "http") {
    cfg.Logger->Warn("control: coordinator " + cfg.CoordURL +
                     " is plain http; the link is not protected by TLS");
  }

  std::unique_ptr<Daemon> d(new Daemon());
  d->stateLock_ = std::move(*lock);
  d->probes_ = std::make_unique<probePool>(kProbeWorkers);
  d->log_ = cfg.Logger;
  d->engine_ = cfg.Engine;
  d->guard_ = cfg.Enforcer;
  d->zone_ = dns::NewZone(AsciiToLower(kMeshDomain));
  d->priv_ = state->PrivateKey;
  d->machineIdentity_ = *identity;
  d->pqKeys_ = std::make_shared<const pqcrypto::DeviceKeys>(std::move(*keys));

  (*client)->SetNodeKey(state->PrivateKey);
  (*client)->SetMachineIdentity(*identity);
  (*client)->SetToken(state->SessionToken);
  d->client_ = std::move(*client);

  {
    // Nobody else has the daemon yet; the lock only keeps the rule that these fields need it.
    qv::MutexLock lock(d->mu_);
    d->state_ = std::string(kStateStopped);
    d->nodeID_ = state->NodeID;
    d->pqSecrets_ = std::move(*secrets);
    d->exit_.preferredExit = state->PreferredExit;
    d->exit_.internetFallback = state->InternetFallback;
    d->bootstrapNetmap_ = std::move(bootstrap);
    Status& status = d->status_.edit();
    status.State = std::string(kStateStopped);
    status.CoordURL = cfg.CoordURL;
    status.InternetFallback = state->InternetFallback;
    // Whether enrollment is needed is judged from the stored node ID and session token together
    // with the configured auth key; session() later sets or clears it after each registration.
    status.EnrollmentRequired = enrollmentRequired(state->NodeID, state->SessionToken, cfg.AuthKey);
  }
  // The configuration is moved in last, because every step above still reads cfg.
  d->cfg_ = std::move(cfg);
  return d;
}

Daemon::~Daemon() { stopTasks(); }

types::Key Daemon::PublicKey() const {
  auto pub = priv_.Public();
  // A zero key stands for a private key whose public half cannot be derived.
  return pub.ok() ? *pub : types::Key{};
}

void Daemon::setState(std::string_view s) {
  qv::MutexLock lock(mu_);
  state_ = std::string(s);
  status_.edit().State = state_;
}

void Daemon::markControlRetrying() {
  qv::MutexLock lock(mu_);
  // Running once any map has been committed (version not 0), so a poll failure after registration
  // keeps Running; before that, the daemon drops back to Starting.
  state_ = std::string(lastNetmap_.Version != 0 ? kStateRunning : kStateStarting);
  status_.edit().State = state_;
}

daemon::Status Daemon::Status() const { return *StatusSnapshot(); }

std::shared_ptr<const daemon::Status> Daemon::StatusSnapshot() const {
  std::shared_ptr<const daemon::Status> s;
  std::string state;
  {
    qv::MutexLock lock(mu_);
    s = status_.snapshot();
    // When the state fields agree, the shared snapshot is returned without a copy.
    if (s->State == state_) return s;
    state = state_;
  }
  // The state field follows state_; every writer sets both, so this copy is the exception.
  auto copy = std::make_shared<daemon::Status>(*s);
  copy->State = std::move(state);
  return copy;
}

}  // namespace qv::daemon

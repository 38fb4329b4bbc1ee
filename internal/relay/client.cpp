#include "internal/relay/client.h"

#include "internal/relay/admission.h"
#include "internal/relay/frames.h"
#include "platform/net/tcp.h"

namespace qv::relay {

struct ClientAccess {
  static std::unique_ptr<Client> Make(types::Key self, std::unique_ptr<net::Conn> nc,
                                      std::string remote) {
    return std::unique_ptr<Client>(new Client(self, std::move(nc), std::move(remote)));
  }
};

Client::~Client() { Close().ok(); }

Error Client::Send(ByteView packet, const types::Key& dst) {
  if (packet.size() > kMaxPacketSize) return ErrFrameTooLarge();
  const Bytes payload = encodeForward(dst, packet);
  qv::MutexLock lock(mu_);
  if (closed_.load()) return Error::Closed();
  return writeFrame(*nc_, Background(), FrameType::FrameForward, payload);
}

Error Client::Receive(const Context& ctx, const PacketHandler& handler) {
  // The watcher: the end of ctx closes the client, which ends the read below.
  Context::Registration watcher = ctx.AfterFunc([this] { Close().ok(); });
  Error err;
  for (;;) {
    auto frame = readFrame(*nc_, Background());
    if (!frame.ok()) {
      err = std::move(frame).error();
      break;
    }
    if (frame->type != static_cast<uint8_t>(FrameType::FrameDeliver)) continue;
    auto keyed = decodeKeyed(frame->payload);
    if (!keyed.ok()) continue;  // too short to name a source: skipped, the stream goes on
    handler(keyed->second, keyed->first);
  }
  watcher.Stop();
  return err;
}

Error Client::Close() {
  if (closed_.exchange(true)) return Error();
  // Closing the connection wakes a sender blocked in a write; its lock is never needed here.
  return nc_->Close();
}

Time handshakeDeadline(Time now, Duration timeout, const Context& ctx) {
  // Socket deadlines run on the real clock; the context may measure on another, so only the
  // time it has left carries over.
  Duration left = timeout;
  if (auto r = ctx.Remaining(); r && *r < left) left = *r;
  return now + left;
}

namespace {

Error admit(const Context& ctx, net::Conn& nc, ByteView admission, const types::Key& node_private,
            const types::Key& self) {
  QV_RETURN_IF_ERROR(writeFrame(nc, ctx, FrameType::FrameHello, self.bytes()));

  QV_ASSIGN_OR_RETURN(Frame challenge, readFrame(nc, ctx));
  if (challenge.type != static_cast<uint8_t>(FrameType::FrameChallenge) ||
      challenge.payload.size() != kChallengePayloadSize) {
    return Error::New(StrCat("relay: expected challenge, got ", int{challenge.type}));
  }
  // The relay's key is whatever its challenge says: no relay key is configured.
  auto keyed = decodeKeyed(challenge.payload);
  if (!keyed.ok()) return keyed.error();
  const types::Key relay_public = keyed->first;
  const ByteView nonce = keyed->second;

  QV_ASSIGN_OR_RETURN(ProofBytes node_proof, proofFor(nonce, node_private, relay_public));
  Bytes proof(node_proof.begin(), node_proof.end());
  if (!admission.empty()) {
    const ProofBytes extra = admissionProof(admission, nonce, self);
    proof.insert(proof.end(), extra.begin(), extra.end());
  }
  QV_RETURN_IF_ERROR(writeFrame(nc, ctx, FrameType::FrameProof, proof));

  QV_ASSIGN_OR_RETURN(Frame reply, readFrame(nc, ctx));
  if (reply.type != static_cast<uint8_t>(FrameType::FrameBindOK)) {
    return Error::New(StrCat("relay: unexpected bind reply ", int{reply.type}));
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<Client>> DialWithAdmission(const Context& ctx, std::string_view addr,
                                                  const transport::Transport* transport,
                                                  ByteView admission,
                                                  const types::Key& node_private,
                                                  const DialOptions& options) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<net::Conn> raw, net::DialTCP(ctx, addr));
  QV_RETURN_IF_ERROR(
      raw->SetDeadline(handshakeDeadline(RealClock().Now(), options.handshake_timeout, ctx)));
  // Remembered before the transport hides the socket.
  std::string remote = raw->RemoteAddr();

  std::unique_ptr<net::Conn> nc;
  if (transport == nullptr) {
    nc = std::move(raw);
  } else {
    QV_ASSIGN_OR_RETURN(nc, transport->Client(ctx, std::move(raw)));
  }

  auto self = node_private.Public();
  if (!self.ok()) {
    nc->Close().ok();
    return self.error();
  }
  Error e = admit(ctx, *nc, admission, node_private, *self);
  if (e.ok()) e = nc->SetDeadline(net::kNoDeadline);
  if (!e.ok()) {
    nc->Close().ok();
    return e;
  }
  return ClientAccess::Make(*self, std::move(nc), std::move(remote));
}

}  // namespace qv::relay

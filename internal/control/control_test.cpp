/*
 * Exercises the coordination-server client against an in-process fixture server (CoordServer)
 * started on a loopback port. The helpers near the top start a fixture, build a client and
 * register a fresh node with one sample request, so most tests register first and then poll or
 * publish with the same client, whose token Register has set. The fixture's FailNext sets the
 * status and body it returns on a path, which lets tests inject refusals, oversized bodies,
 * redirects and bad coordinator keys without a real misbehaving server. Later groups repeat
 * registration and polling over TLS with chosen key exchanges and through camouflaged transports
 * that reach a front door.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/control/api_error.h"
#include "internal/control/client.h"
#include "internal/pop/proof.h"
#include "internal/sign/verify.h"
#include "internal/transport/obfs.h"
#include "internal/transport/tlscamo.h"
#include "internal/transport/wscamo.h"
#include "internal/transport/wss.h"
#include "platform/base/encoding.h"
#include "platform/crypto/ed25519.h"
#include "platform/http/client.h"
#include "platform/pq/ml_dsa.h"
#include "platform/tls/testing/certs.h"
#include "test/fixtures/coord_server.h"

namespace qv::control {
namespace {

using namespace std::chrono_literals;
using fixtures::CoordServer;
using fixtures::CoordServerOptions;

// A fresh random key per call, so every registration in a test is a distinct node to the fixture.
types::Key NewKey() {
  auto k = types::GenerateKey();
  EXPECT_TRUE(k.ok());
  return *k;
}

// Port 0 lets the system pick a free port; tests read the chosen address back through URL() or
// Addr(). On failure the error is recorded and null is returned.
std::unique_ptr<CoordServer> StartCoord(CoordServerOptions opt = {}) {
  auto s = CoordServer::Start("127.0.0.1:0", std::move(opt));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// The auth key defaults to "auth", the same string the register test lists in the fixture's
// accepted keys and expects to see on the wire.
std::unique_ptr<Client> MustClient(const std::string& url, ClientOptions opt = {},
                                   std::string auth = "auth") {
  auto c = NewClient(url, std::move(auth), std::move(opt));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Fills every field the proof covers: two endpoints and two routes, so the reordering case has
// something to reverse, one disco endpoint, and both post-quantum public keys as fixed-length runs
// of one byte value.
types::RegisterRequest SampleRequest(const types::Key& priv) {
  types::RegisterRequest r;
  r.NodeKey = priv.Public().value();
  r.Hostname = "mac-1";
  r.Platform = "macos";
  r.Endpoints = {"192.0.2.10:41641", "10.0.0.5:41641"};
  r.DiscoEndpoints = {"10.0.0.5:41642"};
  r.Role = "subnet-router";
  r.AdvertiseRoutes = {"192.168.7.0/24", "10.9.0.0/16"};
  r.PQKEMPublicKey = Bytes(1184, 0x11);
  r.PQSigningPublicKey = Bytes(1952, 0x22);
  return r;
}

// Keeps the client together with its reply, so a test can go on polling with the client that now
// holds the session token.
struct Registered {
  std::unique_ptr<Client> client;
  types::RegisterResponse resp;
};

// The node key is set on the client before Register because Register signs the proof with it, and
// the request carries the public half of that same key. If registration fails, resp stays
// default-constructed, so its NodeID is empty and callers that assert on NodeID stop there.
Registered RegisterNew(CoordServer& s, ClientOptions opt = {}) {
  Registered r;
  r.client = MustClient(s.URL(), std::move(opt));
  const types::Key priv = NewKey();
  r.client->SetNodeKey(priv);
  auto resp = r.client->Register(Background(), SampleRequest(priv));
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  if (resp.ok()) r.resp = *resp;
  return r;
}

// The third case puts parentheses and a colon in the code and message, so an exact round trip
// shows that AsAPIError recovers the fields from the error itself and not by parsing the text
// back.
TEST(APIError, TextAndRecoveryThroughWrapping) {
  const struct {
    APIError e;
    std::string text;
  } cases[] = {
      {{403, "unauthorized", "bad key"}, "coord error unauthorized (403): bad key"},
      {{409, "machine_identity_conflict", ""}, "coord error machine_identity_conflict (409): "},
      {{500, "odd (code)", "a (1): b"}, "coord error odd (code) (500): a (1): b"},
  };
  // Each case checks the text, the conversion to Error, a Wrap prefix, and recovery of Status,
  // Code and Message through that wrapping.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.String(), c.text);
    const Error err = c.e.ToError();
    EXPECT_EQ(err.message(), c.text);
    const Error wrapped = Wrap(err, "control session");
    EXPECT_EQ(wrapped.message(), "control session: " + c.text);
    auto back = AsAPIError(wrapped);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->Status, c.e.Status);
    EXPECT_EQ(back->Code, c.e.Code);
    EXPECT_EQ(back->Message, c.e.Message);
  }
  // Errors that only read like a refusal are not one.
  EXPECT_FALSE(AsAPIError(Error::New("coord error unauthorized (403): bad key")).has_value());
  // The wrap text here mimics the refusal prefix, but the wrapped error is a plain one, so nothing
  // is recovered.
  EXPECT_FALSE(AsAPIError(Wrap(Error::New("bad key"), "coord error x (403)")).has_value());
  // A default Error carries no APIError either.
  EXPECT_FALSE(AsAPIError(Error()).has_value());
}

// All three trailing slashes are cut, while an ftp scheme and an empty address are both refused at
// construction.
TEST(NewClient, ChecksAndTrimsTheAddress) {
  auto c = NewClient("http://127.0.0.1:9///", "k");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->base_url(), "http://127.0.0.1:9");
  EXPECT_FALSE(NewClient("ftp://example", "k").ok());
  EXPECT_FALSE(NewClient("", "k").ok());
}

// Runs once with a fixture that hands out a nonce and once with one that hands out an empty nonce;
// both must register, store the node ID and take the token the fixture issued.
TEST(Register, ProvesTheKeyAndStoresIDAndToken) {
  for (bool empty_nonce : {false, true}) {
    CoordServerOptions opt;
    opt.empty_nonce = empty_nonce;
    opt.auth_keys = {"auth"};
    auto s = StartCoord(opt);
    auto r = RegisterNew(*s);
    ASSERT_FALSE(r.resp.NodeID.empty()) << empty_nonce;
    // TokenOf asks the fixture what token it issued for the node, so equality shows the client
    // stored the token from the reply.
    EXPECT_EQ(r.client->Token(), s->TokenOf(r.resp.NodeID));
    EXPECT_FALSE(r.client->Token().empty());
    EXPECT_EQ(r.resp.Netmap.Self.ID, r.resp.NodeID);
    EXPECT_EQ(r.resp.Netmap.Self.Name, "mac-1");
    // One registration per fixture: Register makes no second attempt or hidden retry.
    EXPECT_EQ(s->registrations(), 1u);

    // The wire form: the nonce is left out when empty, the proof time is always there.
    const std::string body = s->LastRegisterBody();
    // The left side is true when the key is absent, so the check passes only when "proofNonce" is
    // missing exactly in the empty-nonce run.
    EXPECT_EQ(body.find("\"proofNonce\"") == std::string::npos, empty_nonce) << body.substr(0, 300);
    EXPECT_NE(body.find("\"proofTime\":"), std::string::npos);
    EXPECT_NE(body.find("\"authKey\":\"auth\""), std::string::npos);
  }
}

// Drives the fixture with a bare http::Client and hand-built requests, bypassing Client, so any
// single field can be altered after the proof was computed.
TEST(Register, TheFixtureRefusesAProofWithAnyFieldChanged) {
  CoordServerOptions opt;
  auto s = StartCoord(opt);
  http::Client hc(http::ClientOptions{});
  const types::Key priv = NewKey();

  // Builds a request proved over its own fields, then lets the case change one afterwards.
  auto attempt = [&](const std::function<void(types::RegisterRequest&)>& change) {
    // A new coordinator key and nonce are fetched for every attempt, because a nonce proves one
    // registration only, as the end of this test shows.
    auto ck = hc.Get(Background(), s->URL() + "/v1/coordkey");
    EXPECT_TRUE(ck.ok());
    auto key = types::FromJSON<types::CoordKeyResponse>(ck->body);
    types::RegisterRequest req = SampleRequest(priv);
    req.AuthKey = "auth";
    // The proof time is in whole Unix seconds from the real clock.
    req.ProofTime =
        std::chrono::duration_cast<std::chrono::seconds>(RealClock().Now().time_since_epoch())
            .count();
    req.ProofNonce = key->Nonce;
    // The challenge covers the node key, both endpoint lists and both post-quantum keys;
    // ChallengeContext adds the time, nonce, role and advertised routes on top.
    pop::Challenge ch{req.NodeKey,
                      req.Endpoints,
                      req.DiscoEndpoints,
                      {req.PQKEMPublicKey, req.PQSigningPublicKey}};
    auto proof = pop::Prove(
        pop::ChallengeContext(req.ProofTime, req.ProofNonce, req.Role, req.AdvertiseRoutes, ch),
        priv, types::ParseKey(key->PublicKey).value());
    req.Proof.assign(proof->begin(), proof->end());
    // The change runs after the proof is computed, so the proof still matches the original fields
    // and any covered field that changed should invalidate it.
    change(req);
    auto resp =
        hc.Post(Background(), s->URL() + "/v1/register", "application/json", types::ToJSON(req));
    EXPECT_TRUE(resp.ok());
    return resp.ok() ? *resp : http::Response{};
  };

  // The unchanged request is accepted, and so is a reordering, since lists are sorted first.
  EXPECT_EQ(attempt([](types::RegisterRequest&) {}).status, 200);
  EXPECT_EQ(attempt([](types::RegisterRequest& r) {
              std::reverse(r.Endpoints.begin(), r.Endpoints.end());
              std::reverse(r.AdvertiseRoutes.begin(), r.AdvertiseRoutes.end());
            }).status,
            200);

  const struct {
    std::string name;
    std::function<void(types::RegisterRequest&)> change;
  } cases[] = {
      {"role", [](auto& r) { r.Role = "exit"; }},
      {"route", [](auto& r) { r.AdvertiseRoutes[0] = "192.168.8.0/24"; }},
      {"route added", [](auto& r) { r.AdvertiseRoutes.push_back("0.0.0.0/0"); }},
      {"endpoint", [](auto& r) { r.Endpoints[1] = "10.0.0.6:41641"; }},
      {"disco endpoint", [](auto& r) { r.DiscoEndpoints.clear(); }},
      {"kem key", [](auto& r) { r.PQKEMPublicKey[5] ^= 1; }},
      {"signing key", [](auto& r) { r.PQSigningPublicKey.clear(); }},
      {"node key", [](auto& r) { r.NodeKey = NewKey().Public().value(); }},
      {"proof time", [](auto& r) { r.ProofTime += 1; }},
      {"nonce", [](auto& r) { r.ProofNonce[0] = r.ProofNonce[0] == 'a' ? 'b' : 'a'; }},
      {"no nonce", [](auto& r) { r.ProofNonce.clear(); }},
      {"proof bit", [](auto& r) { r.Proof[31] ^= 0x80; }},
      {"short proof", [](auto& r) { r.Proof.pop_back(); }},
      {"stale time", [](auto& r) { r.ProofTime -= 3600; }},
  };
  // Every case must be refused with 401 and the JSON code "bad_proof": the field-by-field changes,
  // a missing nonce, a flipped top bit in byte 31 of the proof, a proof one byte short, and a time
  // moved back an hour.
  for (const auto& c : cases) {
    const http::Response resp = attempt(c.change);
    EXPECT_EQ(resp.status, 401) << c.name << ": " << resp.body;
    auto er = types::FromJSON<types::ErrorResponse>(resp.body);
    ASSERT_TRUE(er.ok()) << c.name;
    EXPECT_EQ(er->Code, "bad_proof") << c.name;
  }
  // A nonce proves one registration only.
  types::RegisterRequest first;
  // The callback copies the accepted request into first, so the identical body can be sent again
  // below.
  EXPECT_EQ(attempt([&](types::RegisterRequest& r) { first = r; }).status, 200);
  // The replay reuses a nonce the fixture has already consumed, so it is refused with "unknown or
  // used nonce" even though its proof is valid.
  auto replay =
      hc.Post(Background(), s->URL() + "/v1/register", "application/json", types::ToJSON(first));
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->status, 401);
  EXPECT_NE(replay->body.find("unknown or used nonce"), std::string::npos);
}

// Three coordinator-key failures: a 31-byte key, a key that is not base64, and a 500 status. Each
// must end Register before anything reaches /v1/register and must leave the previous token in
// place.
TEST(Register, CoordinatorKeyProblemsStopBeforeAnythingIsPosted) {
  const types::Key priv = NewKey();
  const struct {
    std::string name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"31-byte key", 200, types::ToJSON(types::CoordKeyResponse{Base64Encode(Bytes(31, 9)), "n"}),
       "fetch coord key: bad coord key"},
      {"not base64", 200, R"({"publicKey":"%%%","nonce":""})", "fetch coord key: bad coord key"},
      {"server error", 500, R"({"code":"oops","message":"down"})",
       "fetch coord key: coord /v1/coordkey: status 500"},
  };
  // A fresh fixture per case, so LastRegisterBody can only be non-empty if this case's client
  // posted a registration.
  for (const auto& c : cases) {
    auto s = StartCoord();
    s->FailNext("/v1/coordkey", c.status, c.body);
    auto client = MustClient(s->URL());
    client->SetNodeKey(priv);
    client->SetToken("old");
    auto r = client->Register(Background(), SampleRequest(priv));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(s->LastRegisterBody(), "") << c.name;
    // The token "old" set beforehand survives, so a failed Register leaves the client's session
    // untouched.
    EXPECT_EQ(client->Token(), "old") << c.name;
  }
  // A low-order coordinator key fails the proof itself.
  auto s = StartCoord();
  // This key parses, so the failure comes from the proof step rather than the fetch, and still no
  // registration body is posted.
  s->FailNext("/v1/coordkey", 200,
              types::ToJSON(types::CoordKeyResponse{Base64Encode(Bytes(32, 0)), "n"}));
  auto client = MustClient(s->URL());
  client->SetNodeKey(priv);
  auto r = client->Register(Background(), SampleRequest(priv));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("low-order"), std::string::npos) << r.error().message();
  EXPECT_EQ(s->LastRegisterBody(), "");
}

TEST(Poll, AChangeArrivingMidPollEndsIt) {
  auto s = StartCoord();
  auto r = RegisterNew(*s);
  // Reporting new endpoints changes the map, so this first poll answers at once.
  auto first = r.client->PollWithRuntime(Background(), r.resp.NodeID, r.resp.Netmap.Version,
                                         {"192.0.2.10:41641"}, {}, "macos", "EU", "", "");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->Changed);
  const uint64_t v = first->Netmap.Version;

  // The second poll runs on another thread with the version just returned, so the fixture has
  // nothing new and holds it open.
  auto fut2 = std::async(std::launch::async, [&] {
    return r.client->PollWithRuntime(Background(), r.resp.NodeID, v, {"192.0.2.10:41641"}, {},
                                     "macos", "EU", "", "");
  });
  // WaitPolling(1) blocks until the fixture holds one poll, so the 100 ms check below tests a
  // request that really is parked on the server.
  ASSERT_TRUE(s->WaitPolling(1));
  EXPECT_EQ(fut2.wait_for(100ms), std::future_status::timeout);
  types::Node peer;
  peer.Name = "exit-1";
  peer.Key = NewKey().Public().value();
  // Adding a node raises the map version and must release the held poll with the new peer well
  // inside the 5 s wait.
  const std::string peer_id = s->AddNode(peer);
  ASSERT_EQ(fut2.wait_for(5s), std::future_status::ready);
  auto second = fut2.get();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(second->Changed);
  EXPECT_GT(second->Netmap.Version, v);
  ASSERT_EQ(second->Netmap.Peers.size(), 1u);
  EXPECT_EQ(second->Netmap.Peers[0].ID, peer_id);
  // The region "EU" comes from the poll's own arguments and is echoed back in the node's own
  // record.
  EXPECT_EQ(second->Netmap.Self.LocationRegion, "EU");
}

// First half: a 200 ms fixture time-out with an up-to-date version and the registered endpoints
// reported unchanged, so the poll ends with Changed false rather than an error.
TEST(Poll, ServerTimeOutAnswersUnchangedAndTheClientTimeOutFails) {
  CoordServerOptions opt;
  opt.poll_timeout = 200ms;
  auto s = StartCoord(opt);
  auto r = RegisterNew(*s);
  auto p = r.client->PollWithRuntime(Background(), r.resp.NodeID, s->Version(),
                                     r.resp.Netmap.Self.Endpoints,
                                     r.resp.Netmap.Self.DiscoEndpoints, "macos", "", "", "");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(p->Changed);

  // A server that holds longer than the client's bound.
  CoordServerOptions slow_opt;
  // Second half: the fixture would hold for 10 s, but the client bound is 300 ms, so the poll must
  // fail with a deadline error well before 3 s.
  slow_opt.poll_timeout = 10s;
  auto slow = StartCoord(slow_opt);
  ClientOptions co;
  co.timeout = 300ms;
  auto rs = RegisterNew(*slow, co);
  const auto start = std::chrono::steady_clock::now();
  auto late = rs.client->PollWithRuntime(Background(), rs.resp.NodeID, slow->Version(),
                                         rs.resp.Netmap.Self.Endpoints,
                                         rs.resp.Netmap.Self.DiscoEndpoints, "macos", "", "", "");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().IsDeadline()) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Two polls are held at once to show that ResetNetwork cancels every registered request, not just
// the latest one.
TEST(Poll, ResetNetworkCancelsEveryOpenRequestPromptly) {
  auto s = StartCoord();
  auto r = RegisterNew(*s);
  auto poll = [&] {
    return r.client->PollWithRuntime(Background(), r.resp.NodeID, s->Version(),
                                     r.resp.Netmap.Self.Endpoints,
                                     r.resp.Netmap.Self.DiscoEndpoints, "macos", "", "", "");
  };
  auto fut = std::async(std::launch::async, poll);
  auto fut_b = std::async(std::launch::async, poll);
  ASSERT_TRUE(s->WaitPolling(2));
  const auto start = std::chrono::steady_clock::now();
  // Both must end within 2 s of this call, each with a cancellation error rather than a time-out.
  r.client->ResetNetwork();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(fut_b.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (auto* f : {&fut, &fut_b}) {
    auto p = f->get();
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().IsCanceled()) << p.error().message();
  }

  // The client still works afterwards.
  s->BumpVersion();
  auto again = r.client->PollWithRuntime(Background(), r.resp.NodeID, 0, {}, {}, "", "", "", "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->Changed);

  // The caller's own context cancels too.
  auto ctx = WithCancel(Background());
  // Here only the caller's context is cancelled; the resulting error must still be a cancellation.
  auto fut2 = std::async(std::launch::async, [&] {
    return r.client->PollWithRuntime(ctx.ctx, r.resp.NodeID, s->Version(), {}, {}, "", "", "", "");
  });
  ASSERT_TRUE(s->WaitPolling(1));
  ctx.cancel();
  ASSERT_EQ(fut2.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(fut2.get().error().IsCanceled());
}

// A JSON body with a non-empty code becomes an APIError carrying status and code. An HTML body, an
// empty code or an empty body falls back to the plain text "coord /v1/poll: status N", which
// AsAPIError does not recover.
TEST(Poll, RefusalsBecomeAPIErrorsOrStatusErrors) {
  auto s = StartCoord();
  auto r = RegisterNew(*s);
  const struct {
    int status;
    std::string body;
    std::string want;
    bool api;
  } cases[] = {
      {403, R"({"code":"unauthorized","message":"node revoked"})",
       "coord error unauthorized (403): node revoked", true},
      {502, "<html>bad gateway</html>", "coord /v1/poll: status 502", false},
      {502, R"({"code":"","message":"no code"})", "coord /v1/poll: status 502", false},
      {404, "", "coord /v1/poll: status 404", false},
  };
  for (const auto& c : cases) {
    s->FailNext("/v1/poll", c.status, c.body);
    auto p = r.client->PollWithRuntime(Background(), r.resp.NodeID, 0, {}, {}, "", "", "", "");
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
    auto api = AsAPIError(p.error());
    ASSERT_EQ(api.has_value(), c.api) << c.want;
    if (api) {
      EXPECT_EQ(api->Status, 403);
      EXPECT_EQ(api->Code, "unauthorized");
    }
  }
  // The fixture's own refusal of a wrong token reaches the caller the same way.
  r.client->SetToken("wrong");
  auto p = r.client->PollWithRuntime(Background(), r.resp.NodeID, 0, {}, {}, "", "", "", "");
  ASSERT_FALSE(p.ok());
  auto api = AsAPIError(p.error());
  ASSERT_TRUE(api.has_value()) << p.error().message();
  EXPECT_EQ(api->Code, "unauthorized");
  EXPECT_EQ(api->Status, 401);
}

// The node ID "x" is arbitrary because every reply in this test is canned by FailNext.
TEST(Poll, SessionTokenInTheReplyReplacesTheClients) {
  auto s = StartCoord();
  auto r = RegisterNew(*s);
  const std::string original = r.client->Token();
  types::PollResponse with_token;
  with_token.SessionToken = "rotated";
  // A reply with no session token leaves the client's token as it was.
  s->FailNext("/v1/poll", 200, types::ToJSON(types::PollResponse{}));
  ASSERT_TRUE(r.client->PollWithRuntime(Background(), "x", 0, {}, {}, "", "", "", "").ok());
  EXPECT_EQ(r.client->Token(), original);
  s->FailNext("/v1/poll", 200, types::ToJSON(with_token));
  ASSERT_TRUE(r.client->PollWithRuntime(Background(), "x", 0, {}, {}, "", "", "", "").ok());
  EXPECT_EQ(r.client->Token(), "rotated");
  // An empty 2xx body is not a reply.
  s->FailNext("/v1/poll", 200, "");
  EXPECT_FALSE(r.client->PollWithRuntime(Background(), "x", 0, {}, {}, "", "", "", "").ok());
}

// kMaxResponseBytes is 8 << 20, that is 8388608 bytes: a body of exactly that size is accepted,
// and one byte more fails with that number in the message.
TEST(Responses, SizeLimitIsExactly8MiB) {
  auto s = StartCoord();
  auto client = MustClient(s->URL());
  s->FailNext("/v1/pqsession", 200, std::string(kMaxResponseBytes, 'a'));
  // The client here never registered; the canned reply makes the outcome depend only on the body
  // size.
  EXPECT_TRUE(client->PublishPQSession(Background(), "a", "b", {}, {}).ok());
  s->FailNext("/v1/pqsession", 200, std::string(kMaxResponseBytes + 1, 'a'));
  Error e = client->PublishPQSession(Background(), "a", "b", {}, {});
  EXPECT_EQ(e.message(), "coord response exceeds 8388608 bytes");
  // Error bodies are bounded the same way.
  s->FailNext("/v1/poll", 500, std::string(kMaxResponseBytes + 1, '{'));
  auto p = client->PollWithRuntime(Background(), "a", 0, {}, {}, "", "", "", "");
  EXPECT_EQ(p.error().message(), "coord response exceeds 8388608 bytes");
}

// Node A publishes a session toward B; the fixture must store exactly one session with these
// fields, and B's next map must list it with A as initiator.
TEST(PublishPQSession, StoredAndListedInBothMaps) {
  auto s = StartCoord();
  auto a = RegisterNew(*s);
  auto b = RegisterNew(*s);
  const Bytes ct(1088, 3), sig(3309, 4);
  ASSERT_TRUE(a.client->PublishPQSession(Background(), a.resp.NodeID, b.resp.NodeID, ct, sig).ok());
  auto sessions = s->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], (types::PQSession{a.resp.NodeID, b.resp.NodeID, ct, sig}));
  auto pb = b.client->PollWithRuntime(Background(), b.resp.NodeID, 0, {}, {}, "", "", "", "");
  ASSERT_TRUE(pb.ok());
  ASSERT_EQ(pb->Netmap.PQSessions.size(), 1u);
  EXPECT_EQ(pb->Netmap.PQSessions[0].InitiatorID, a.resp.NodeID);

  // A 5-byte ciphertext is refused by the fixture as "bad_request", and the refusal comes back as
  // an APIError.
  Error bad = a.client->PublishPQSession(Background(), a.resp.NodeID, b.resp.NodeID, Bytes(5), sig);
  EXPECT_EQ(AsAPIError(bad).value_or(APIError{}).Code, "bad_request") << bad.message();
}

TEST(Redirects, FollowedWithinHttpButNeverFromHttpsDownToHttp) {
  auto s = StartCoord();
  auto r = RegisterNew(*s);
  // A 307 back to the same path, set up with a count of 1, is followed once; the repeated request
  // then reaches the fixture's real handler, whose "unknown peer" refusal shows the redirect was
  // followed.
  s->FailNext("/v1/pqsession", 307, "", 1, s->URL() + "/v1/pqsession");
  EXPECT_TRUE(
      r.client
          ->PublishPQSession(Background(), r.resp.NodeID, r.resp.NodeID, Bytes(1088), Bytes(3309))
          .message()
          .find("unknown peer") != std::string::npos);

  // An https server that sends the client to plain http.
  FakeClock clock(RealClock().Now());
  auto pki = tls::testing::MakeTestPki(clock, {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.ok());
  tls::ServerConfig sc;
  sc.cert_chain_pem = pki->leaf.cert_pem;
  sc.key_pem = pki->leaf.key_pem;
  auto sctx = tls::NewServerContext(sc);
  ASSERT_TRUE(sctx.ok()) << sctx.error().message();
  CoordServerOptions opt;
  opt.tls = *sctx;
  auto secure = StartCoord(opt);
  ClientOptions co;
  co.roots = tls::ParseTrustAnchors(pki->ca.cert_pem).value();
  auto client = MustClient(secure->URL(), co);
  // An https server redirecting to plain http must be refused by the client instead of followed.
  secure->FailNext("/v1/poll", 302, "", 1, s->URL() + "/v1/poll");
  auto p = client->PollWithRuntime(Background(), "a", 0, {}, {}, "", "", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("control: refusing redirect from https to http"),
            std::string::npos)
      << p.error().message();
}

// The fixture together with the roots that trust its test CA, since the system roots do not.
struct TlsSetup {
  std::unique_ptr<CoordServer> server;
  std::shared_ptr<const tls::TrustAnchors> roots;
};

// Starts a TLS fixture with the key exchange and ALPN list under test, so each test can offer the
// server a different mix.
TlsSetup StartTlsCoord(tls::KeyExchange kx, std::vector<std::string> alpn) {
  TlsSetup t;
  FakeClock clock(RealClock().Now());
  auto pki = tls::testing::MakeTestPki(clock, {"localhost"}, {"127.0.0.1"});
  EXPECT_TRUE(pki.ok());
  tls::ServerConfig sc;
  sc.cert_chain_pem = pki->leaf.cert_pem;
  sc.key_pem = pki->leaf.key_pem;
  sc.key_exchange = kx;
  sc.alpn = std::move(alpn);
  auto sctx = tls::NewServerContext(sc);
  EXPECT_TRUE(sctx.ok()) << sctx.error().message();
  CoordServerOptions opt;
  opt.tls = *sctx;
  t.server = StartCoord(opt);
  t.roots = tls::ParseTrustAnchors(pki->ca.cert_pem).value();
  return t;
}

// A hybrid-only server offering http/1.1 is what the client asks for, so registration and a poll
// from version 0 succeed.
TEST(Https, RegisterAndPollOverTheHybridKeyExchange) {
  auto t = StartTlsCoord(tls::KeyExchange::kHybridOnly, {"http/1.1"});
  ClientOptions co;
  co.roots = t.roots;
  auto r = RegisterNew(*t.server, co);
  ASSERT_FALSE(r.resp.NodeID.empty());
  auto p = r.client->PollWithRuntime(Background(), r.resp.NodeID, 0, {}, {}, "", "", "", "");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->Changed);

  // The system roots do not know the test CA.
  auto untrusted = MustClient(t.server->URL());
  auto u = untrusted->PollWithRuntime(Background(), r.resp.NodeID, 0, {}, {}, "", "", "", "");
  EXPECT_FALSE(u.ok());
}

// A classical-only server and an HTTP/2-only server must both fail during the TLS handshake, shown
// by the "tls: " text in the error.
TEST(Https, RefusesServersWithoutTheHybridGroupOrHttp11) {
  const struct {
    std::string name;
    tls::KeyExchange kx;
    std::vector<std::string> alpn;
  } cases[] = {
      {"classical key exchange", tls::KeyExchange::kClassicalOnly, {"http/1.1"}},
      {"HTTP/2 only", tls::KeyExchange::kHybridOnly, {"h2"}},
  };
  // Each case gets its own fixture and client with the matching roots, so only the key exchange or
  // ALPN differs.
  for (const auto& c : cases) {
    auto t = StartTlsCoord(c.kx, c.alpn);
    ClientOptions co;
    co.roots = t.roots;
    auto client = MustClient(t.server->URL(), co);
    auto p = client->PollWithRuntime(Background(), "a", 0, {}, {}, "", "", "", "");
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_NE(p.error().message().find("tls: "), std::string::npos) << p.error().message();
  }
}

// The same obfs transport is installed on the fixture and the client, and "coord.invalid" is never
// resolved because every connection is dialled to the front door instead.
TEST(Camo, HttpsGoesToTheFrontDoorThroughTheTransport) {
  auto obfs = std::make_shared<transport::Obfs>(ToBytes("camo secret"));
  CoordServerOptions opt;
  opt.camo = obfs;
  auto s = StartCoord(opt);
  auto sink = std::make_shared<log::CaptureSink>();
  ClientOptions co;
  co.logger = std::make_shared<log::Logger>(sink);
  // The address names a host that does not exist; only the front door is dialled.
  auto c = NewCamoClient("https://coord.invalid/", "auth", obfs, s->Addr(), co);
  ASSERT_TRUE(c.ok());
  const types::Key priv = NewKey();
  (*c)->SetNodeKey(priv);
  auto r = (*c)->Register(Background(), SampleRequest(priv));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Register makes more than one request, yet exactly one warning line is logged, naming the
  // transport.
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(
      lines[0].find("control: coordinator link through transport obfs is not protected by TLS"),
      std::string::npos)
      << lines[0];

  // A front door that refuses, and a transport whose handshake fails.
  auto closed = NewCamoClient("https://coord.invalid", "auth", obfs, "127.0.0.1:1", {});
  auto e1 = (*closed)->PollWithRuntime(Background(), "a", 0, {}, {}, "", "", "", "");
  EXPECT_NE(e1.error().message().find("camo: dial front door 127.0.0.1:1: "), std::string::npos)
      << e1.error().message();
  // A transport whose client handshake closes the connection and fails; the error text carries its
  // Name().
  struct Failing : transport::Transport {
    Result<std::unique_ptr<net::Conn>> Client(const Context&,
                                              std::unique_ptr<net::Conn> c) const override {
      c->Close().ok();
      return Error::New("no disguise today");
    }
    std::string Name() const override { return "failing"; }
    Result<std::unique_ptr<net::Conn>> Server(const Context&,
                                              std::unique_ptr<net::Conn> c) const override {
      return c;
    }
  };
  auto failing =
      NewCamoClient("https://coord.invalid", "auth", std::make_shared<Failing>(), s->Addr(), {});
  auto e2 = (*failing)->PollWithRuntime(Background(), "a", 0, {}, {}, "", "", "", "");
  EXPECT_NE(e2.error().message().find("camo: failing handshake: no disguise today"),
            std::string::npos)
      << e2.error().message();
}

// A disguise that changes nothing, under any name.
struct NamedPlain : transport::Transport {
  explicit NamedPlain(std::string n) : name(std::move(n)) {}
  Result<std::unique_ptr<net::Conn>> Client(const Context&,
                                            std::unique_ptr<net::Conn> c) const override {
    return c;
  }
  std::string Name() const override { return name; }
  Result<std::unique_ptr<net::Conn>> Server(const Context&,
                                            std::unique_ptr<net::Conn> c) const override {
    return c;
  }
  std::string name;
};

// With NamedPlain every case sends identical bytes, so warning for plain, obfs and wscamo and
// staying silent for tlscamo and wss follows from the transport's name alone.
TEST(Camo, WarnsOnceWhenTheCoordinatorLinkHasNoTLS) {
  auto s = StartCoord();
  const struct {
    std::string name;
    bool warn;
  } cases[] = {
      {"plain", true}, {"obfs", true}, {"wscamo", true}, {"tlscamo", false}, {"wss", false}};
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::CaptureSink>();
    ClientOptions co;
    co.logger = std::make_shared<log::Logger>(sink);
    auto client = NewCamoClient("https://coord.invalid", "auth",
                                std::make_shared<NamedPlain>(c.name), s->Addr(), co);
    ASSERT_TRUE(client.ok());
    // The same HTTP goes through whatever the transport is called.
    auto p = (*client)->PollWithRuntime(Background(), "nobody", 0, {}, {}, "", "", "", "");
    EXPECT_EQ(AsAPIError(p.error()).value_or(APIError{}).Status, 401) << c.name;
    const auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), c.warn ? 1u : 0u) << c.name;
    if (c.warn) {
      EXPECT_NE(lines[0].find("control: coordinator link through transport " + c.name +
                              " is not protected by TLS"),
                std::string::npos)
          << lines[0];
    }
  }
}

// Each real transport is paired with its server side on a fixture; the server certificate is for
// "front.test" with the chain leaf-first and the test CA as root.
TEST(Camo, RegistersAndPollsThroughEveryTransport) {
  auto pki = tls::testing::MakeTestPki(RealClock(), {"front.test"}, {});
  ASSERT_TRUE(pki.ok());
  const std::string chain = pki->leaf.cert_pem + pki->ca.cert_pem;
  auto roots = tls::ParseTrustAnchors(pki->ca.cert_pem);
  ASSERT_TRUE(roots.ok());
  // The ECH lookup of "wss" goes to a port nothing listens on, so tests reach no resolver.
  transport::EchLookup nowhere{"http://127.0.0.1:1", http::TCPDialer()};
  auto wss_client = std::make_shared<transport::WSSCamo>("front.test", nullptr, nowhere);
  wss_client->SetRoots(*roots);

  struct Case {
    const char* name;
    std::shared_ptr<const transport::Transport> server;
    std::shared_ptr<const transport::Transport> client;
  };
  const Case cases[] = {
      {"plain", std::make_shared<transport::Plain>(), std::make_shared<transport::Plain>()},
      {"obfs", std::make_shared<transport::Obfs>(ToBytes("s")),
       std::make_shared<transport::Obfs>(ToBytes("s"))},
      {"wscamo", std::make_shared<transport::WSCamo>("", false),
       transport::NewWSCamoClient("front.test")},
      {"tlscamo", transport::TLSCamo::NewServer(chain, pki->leaf.key_pem),
       transport::NewTLSCamoClient("front.test", pki->ca.cert_pem)},
      {"wss", transport::WSSCamo::NewServer(chain, pki->leaf.key_pem), wss_client},
  };
  for (const auto& c : cases) {
    CoordServerOptions opt;
    opt.camo = c.server;
    // A 50 ms fixture poll time-out keeps each case short; the poll may then come back unchanged,
    // so the node's own record is checked only when Changed is set.
    opt.poll_timeout = std::chrono::milliseconds(50);
    auto s = StartCoord(opt);
    auto client = NewCamoClient("https://coord.invalid/", "auth", c.client, s->Addr(), {});
    ASSERT_TRUE(client.ok()) << c.name;
    const types::Key priv = NewKey();
    (*client)->SetNodeKey(priv);
    auto r = (*client)->Register(Background(), SampleRequest(priv));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->NodeID.empty()) << c.name;
    // A second request on the same client reuses or redials the camouflaged link.
    auto p = (*client)->PollWithRuntime(Background(), r->NodeID, r->Netmap.Version, {}, {}, "", "",
                                        "", "");
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    if (p->Changed) {
      EXPECT_EQ(p->Netmap.Self.ID, r->NodeID) << c.name;
    }
  }
}

TEST(Camo, HttpAddressesAreDialledDirectlyInClear) {
  auto s = StartCoord();
  auto sink = std::make_shared<log::CaptureSink>();
  ClientOptions co;
  co.logger = std::make_shared<log::Logger>(sink);
  auto c = NewCamoClient(s->URL(), "auth", std::make_shared<transport::Obfs>(ToBytes("x")),
                         "127.0.0.1:1", co);
  ASSERT_TRUE(c.ok());
  const types::Key priv = NewKey();
  (*c)->SetNodeKey(priv);
  auto r = (*c)->Register(Background(), SampleRequest(priv));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(sink->Lines().empty());
}

// The fixture signs node records with a fixed Ed25519 seed and an ML-DSA-65 key derived from a
// fixed seed, so the test can rebuild both public keys and verify each signature the fixture
// attaches.
TEST(Authority, FixtureSignsNodeRecordsThatVerify) {
  Bytes seed(32, 7);
  auto pq = pq::MlDsa65KeyPairFromSeed(Bytes(32, 9));
  ASSERT_TRUE(pq.ok());
  CoordServerOptions opt;
  opt.authority_ed25519_seed = seed;
  opt.authority_mldsa_private_key = Bytes(pq->sk.view().begin(), pq->sk.view().end());
  auto s = StartCoord(opt);
  auto a = RegisterNew(*s);
  auto b = RegisterNew(*s);
  auto p = a.client->PollWithRuntime(Background(), a.resp.NodeID, 0, {}, {}, "", "", "", "");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Netmap.Peers.size(), 1u);
  const types::Node& peer = p->Netmap.Peers[0];
  const auto pub = crypto::Ed25519PublicFromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
  EXPECT_TRUE(sign::Verify(pub, peer.Sig, peer));
  EXPECT_TRUE(sign::VerifyRoutes(pub, peer.RouteSig, peer));
  EXPECT_TRUE(sign::VerifyPQ(pq->pk, peer.PQSig, peer));
  EXPECT_TRUE(sign::VerifyRoutesPQ(pq->pk, peer.PQRouteSig, peer));
  // Adding an allowed IP leaves Sig valid but breaks RouteSig and PQRouteSig, which shows allowed
  // IPs are covered only by the route signatures.
  types::Node changed = peer;
  changed.AllowedIPs.push_back("0.0.0.0/0");
  EXPECT_TRUE(sign::Verify(pub, changed.Sig, changed));
  EXPECT_FALSE(sign::VerifyRoutes(pub, changed.RouteSig, changed));
  EXPECT_FALSE(sign::VerifyRoutesPQ(pq->pk, changed.PQRouteSig, changed));

  // A mesh change made while polling is signed again in the next map.
  ASSERT_TRUE(s->SetExit(b.resp.NodeID, true));
  auto p2 = a.client->PollWithRuntime(Background(), a.resp.NodeID, p->Netmap.Version, {}, {}, "",
                                      "", "", "");
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->Netmap.Peers.size(), 1u);
  const types::Node& exit = p2->Netmap.Peers[0];
  EXPECT_EQ(exit.Role, "exit");
  EXPECT_TRUE(sign::VerifyRoutes(pub, exit.RouteSig, exit));
  EXPECT_TRUE(sign::VerifyRoutesPQ(pq->pk, exit.PQRouteSig, exit));
}

}  // namespace
}  // namespace qv::control

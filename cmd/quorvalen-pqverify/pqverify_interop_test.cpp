// The verifier against manifests signed by an independent ML-DSA-65 implementation
// (@noble/post-quantum, pinned in test/peers, run with Bun), with keys made at test time.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cmd/quorvalen-pqverify/run_verifier.h"
#include "cmd/quorvalen-pqverify/verifier.h"
#include "platform/base/encoding.h"
#include "test/support/peer_process.h"

namespace qv::pqverify {
namespace {

using testing::RunVerifier;

// What the external signer answers: its public key and one base64 signature per request, which the
// test indexes by the position of the message it asked for.
struct Signed {
  std::string public_b64;
  std::vector<std::string> signatures;  // base64, one per message asked for
};

// One signing request: the message bytes, sent base64-encoded, and the context, sent as plain
// text.
struct ToSign {
  std::string message;
  std::string context;
};

// A fresh key pair of the independent signer and its signatures over each message.
Signed SignElsewhere(const std::vector<ToSign>& items) {
  // Without the runtime the test fails instead of being skipped, and the empty result then stops
  // it at the size assertions.
  const std::string bun = testsupport::BunPath();
  EXPECT_FALSE(bun.empty()) << "Bun is not installed; run scripts/bootstrap "
                               "(npm ci --prefix test/peers)";
  if (bun.empty()) return {};
  boost::json::array messages;
  for (const auto& it : items) {
    messages.push_back({{"message", Base64Encode(AsBytes(it.message))}, {"context", it.context}});
  }
  proc::Command cmd;
  cmd.path = bun;
  cmd.args = {testsupport::SourceDir() + "/test/peers/mldsa_sign.mjs"};
  // The signer reads one JSON object on standard input and answers on standard output with public
  // and signatures fields; stderr is not merged, so its lines cannot land in the JSON.
  cmd.input = boost::json::serialize(boost::json::object{{"messages", messages}});
  cmd.timeout = std::chrono::seconds(60);
  cmd.merge_stderr = false;
  auto out = proc::Run(Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return {};
  Signed s;
  // A malformed answer is reported with its full text and gives an empty result, rather than
  // letting the exception leave the test.
  try {
    const auto doc = boost::json::parse(out->output).as_object();
    s.public_b64 = std::string(doc.at("public").as_string());
    for (const auto& sig : doc.at("signatures").as_array()) {
      s.signatures.emplace_back(sig.as_string());
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "signer answered " << out->output << ": " << e.what();
    return {};
  }
  EXPECT_EQ(s.signatures.size(), items.size());
  return s;
}

// Each SignElsewhere call makes a new key pair, so a and b carry two independent keys, and the
// test checks that they differ.
TEST(VerifierInterop, ManifestsSignedByAnIndependentImplementation) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  const std::string manifest = R"({"version":"1.4.0","url":"https://updates.test/q.pkg"})";
  const std::string ctx(kUpdateSignatureContext);
  // The items cover the empty message, the largest size allowed, every byte value, and two
  // contexts other than the verifier's, whose signatures must be refused.
  const std::vector<ToSign> items = {
      {"", ctx},
      {manifest, ctx},
      {std::string(kMaxMessageSize, 'm'), ctx},
      {every_byte, ctx},
      {manifest, "quorvalen-update-v0"},
      {manifest, ""},
  };
  const Signed a = SignElsewhere(items);
  const Signed b = SignElsewhere({{manifest, ctx}});
  ASSERT_EQ(a.signatures.size(), items.size());
  ASSERT_EQ(b.signatures.size(), 1u);
  ASSERT_NE(a.public_b64, b.public_b64);

  // Flips the low bit of the middle byte of a valid signature, which keeps its length, so the
  // verifier gets past the size check and refuses at the cryptographic check.
  std::string flipped = a.signatures[1];
  {
    auto raw = Base64Decode(flipped, Base64::kStd);
    ASSERT_TRUE(raw.ok());
    (*raw)[raw->size() / 2] ^= 0x01;
    flipped = Base64Encode(*raw);
  }

  struct Case {
    const char* name;
    std::string public_b64;
    std::string signature;
    std::string input;
    int status;
    std::string output;
  };
  // Every refusal is exactly this one line with status 1; an accepted signature prints nothing and
  // gives status 0.
  const std::string refused = "verification failed\n";
  const Case cases[] = {
      {"empty manifest", a.public_b64, a.signatures[0], "", 0, ""},
      {"manifest", a.public_b64, a.signatures[1], manifest, 0, ""},
      {"largest manifest", a.public_b64, a.signatures[2], items[2].message, 0, ""},
      {"every byte value", a.public_b64, a.signatures[3], every_byte, 0, ""},
      {"second key", b.public_b64, b.signatures[0], manifest, 0, ""},
      {"other context", a.public_b64, a.signatures[4], manifest, 1, refused},
      {"empty context", a.public_b64, a.signatures[5], manifest, 1, refused},
      {"changed manifest", a.public_b64, a.signatures[1], manifest + " ", 1, refused},
      {"other key", b.public_b64, a.signatures[1], manifest, 1, refused},
      {"signature bit flipped", a.public_b64, flipped, manifest, 1, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunVerifier({"-public", c.public_b64, "-signature", c.signature}, c.input);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
  }
}

}  // namespace
}  // namespace qv::pqverify

// Runs the verifier as a real process, the way the app does.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cmd/quorvalen-pqverify/run_verifier.h"
#include "cmd/quorvalen-pqverify/verifier.h"
#include "platform/base/encoding.h"
#include "platform/pq/ml_dsa.h"
#include "platform/proc/command.h"

namespace qv::pqverify {
namespace {

using testing::RunVerifier;

// A key pair held in memory, with its public key already base64-encoded for the -public option;
// Sign uses the update context unless another one is passed.
struct Signer {
  std::string public_b64;
  pq::MlDsa65KeyPair keys;

  std::string Sign(std::string_view message,
                   std::string_view context = kUpdateSignatureContext) const {
    auto sig = pq::MlDsa65Sign(keys.sk.view(), AsBytes(message), AsBytes(context));
    EXPECT_TRUE(sig.ok());
    return Base64Encode(*sig);
  }
};

// Key seeds from the ML-DSA-65 vector file, so the keys are the published ones.
std::vector<Signer> SignersFromVectors() {
  // QV_SOURCE_DIR names the source tree; without it the vector file is looked for under the
  // working directory.
  const char* root = std::getenv("QV_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/testdata/pq/mldsa65.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = boost::json::parse(text.str());
  std::vector<Signer> out;
  for (const auto& c : doc.at("cases").as_array()) {
    auto seed = HexDecode(std::string(c.at("seed").as_string()));
    // Each derived public key is compared with the file's pk before use, so a broken key
    // derivation fails here rather than showing up as verifier failures.
    auto keys = pq::MlDsa65KeyPairFromSeed(*seed);
    EXPECT_TRUE(keys.ok());
    EXPECT_EQ(HexEncode(keys->pk), std::string(c.at("pk").as_string()));
    out.push_back(Signer{Base64Encode(keys->pk), std::move(*keys)});
    // Only the first two cases are taken: the tests need one signer plus a second signer with a
    // different key.
    if (out.size() == 2) break;
  }
  return out;
}

// The key pairs are derived once per suite and shared by every test through signers_, which exists
// from SetUpTestSuite until TearDownTestSuite.
class Verifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signers_ = new std::vector<Signer>(SignersFromVectors()); }
  static void TearDownTestSuite() { delete signers_; }
  static const Signer& signer(size_t i = 0) { return (*signers_)[i]; }
  static std::vector<Signer>* signers_;
};
std::vector<Signer>* Verifier::signers_ = nullptr;

TEST_F(Verifier, AcceptsValidSignaturesSilently) {
  // Both signers must have loaded; each message below is then checked under each key.
  ASSERT_EQ(signers_->size(), 2u);
  const std::string big(kMaxMessageSize, 'm');
  // The messages are empty, a short manifest, and exactly kMaxMessageSize bytes, the largest size
  // accepted.
  for (const std::string& message : {std::string(), std::string("{\"version\":\"1.2.3\"}"), big}) {
    for (size_t i = 0; i < signers_->size(); ++i) {
      auto r = RunVerifier({"-public", signer(i).public_b64, "-signature", signer(i).Sign(message)},
                           message);
      EXPECT_EQ(r.status, 0) << "size " << message.size() << ": " << r.output;
      EXPECT_EQ(r.output, "");
    }
  }
  // Two dashes, the equals form, and ignored words after the options.
  std::string m = "manifest";
  auto r =
      RunVerifier({"--public=" + signer().public_b64, "--signature", signer().Sign(m), "extra"}, m);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(Verifier, RefusesWithOneLine) {
  const std::string m = "canonical manifest text";
  const std::string good_sig = signer().Sign(m);
  std::string url_key = signer().public_b64;
  // Moves the key into the url-safe alphabet; the assertion proves the key contained a + or /, so
  // this case really differs from the valid key.
  for (char& c : url_key) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_key, signer().public_b64);
  std::string unpadded_key = signer().public_b64;
  while (!unpadded_key.empty() && unpadded_key.back() == '=') unpadded_key.pop_back();
  ASSERT_NE(unpadded_key, signer().public_b64);
  // One byte over the limit, which the verifier must refuse before it looks at anything else.
  const std::string too_long(kMaxMessageSize + 1, 'm');

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* line;
  };
  // The cases follow the verifier's order of checks: message size, then key, then signature, then
  // verification. Dropping four base64 characters removes three bytes, which still decodes but has
  // the wrong length.
  const Case cases[] = {
      {"too long",
       {"-public", signer().public_b64, "-signature", signer().Sign(too_long)},
       too_long,
       "invalid message"},
      {"too long beats a bad key", {"-public", "x"}, too_long, "invalid message"},
      {"no options", {}, m, "invalid public key"},
      {"url alphabet key", {"-public", url_key, "-signature", good_sig}, m, "invalid public key"},
      {"unpadded key", {"-public", unpadded_key, "-signature", good_sig}, m, "invalid public key"},
      {"short key",
       {"-public", Base64Encode(ToBytes("abc")), "-signature", good_sig},
       m,
       "invalid public key"},
      {"no signature", {"-public", signer().public_b64}, m, "invalid signature"},
      {"short signature",
       {"-public", signer().public_b64, "-signature", good_sig.substr(4)},
       m,
       "invalid signature"},
      {"other context",
       {"-public", signer().public_b64, "-signature", signer().Sign(m, "quorvalen-update-v0")},
       m,
       "verification failed"},
      {"empty context",
       {"-public", signer().public_b64, "-signature", signer().Sign(m, "")},
       m,
       "verification failed"},
      {"other key",
       {"-public", signer(1).public_b64, "-signature", good_sig},
       m,
       "verification failed"},
      {"changed message",
       {"-public", signer().public_b64, "-signature", good_sig},
       m + ".",
       "verification failed"},
  };
  for (const auto& c : cases) {
    auto r = RunVerifier(c.args, c.input);
    // A refusal must print exactly its one line and newline, with nothing more.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.output, std::string(c.line) + "\n") << c.name;
  }
}

// A command-line error exits 2 and prints the error line first, then usage naming both options;
// every help form exits 0.
TEST_F(Verifier, CommandLineErrorsAndHelp) {
  auto unknown = RunVerifier({"-x"}, "");
  EXPECT_EQ(unknown.status, 2);
  // An rfind starting at position 0 checks that the output begins with this line.
  EXPECT_EQ(unknown.output.rfind("flag provided but not defined: -x\n", 0), 0u) << unknown.output;
  EXPECT_NE(unknown.output.find("base64 ML-DSA-65 public key"), std::string::npos);
  EXPECT_NE(unknown.output.find("base64 ML-DSA-65 signature"), std::string::npos);

  auto missing_value = RunVerifier({"-public"}, "");
  EXPECT_EQ(missing_value.status, 2);
  EXPECT_EQ(missing_value.output.rfind("flag needs an argument: -public\n", 0), 0u);

  for (const char* h : {"-h", "-help", "--help"}) {
    auto help = RunVerifier({h}, "");
    EXPECT_EQ(help.status, 0) << h;
    EXPECT_NE(help.output.find("-signature"), std::string::npos) << h;
  }
}

}  // namespace
}  // namespace qv::pqverify

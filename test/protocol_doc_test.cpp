// docs/protocol.md tells outside signers and servers the labels' bytes; it must match the code.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quorvalen-pqverify/verifier.h"
#include "internal/daemon/labels.h"
#include "internal/pqcrypto/labels.h"
#include "internal/sign/contexts.h"
#include "internal/transport/obfs.h"
#include "test/support/peer_process.h"

namespace qv {
namespace {

TEST(ProtocolDocument, EveryLabelRowMatchesTheCode) {
  std::ifstream in(testsupport::SourceDir() + "/docs/protocol.md");
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string doc = ss.str();
  struct Label {
    const char* name;
    std::string_view bytes;  // the label exactly as used
    std::string_view shown;  // as the document writes it
  };
  const Label labels[] = {
      {"kUpdateSignatureContext", pqverify::kUpdateSignatureContext,
       pqverify::kUpdateSignatureContext},
      {"kSessionSignatureContext", pqcrypto::kSessionSignatureContext,
       pqcrypto::kSessionSignatureContext},
      // Shown without its final zero byte, which the row's text describes.
      {"kPSKTranscriptLabel", pqcrypto::kPSKTranscriptLabel,
       pqcrypto::kPSKTranscriptLabel.substr(0, pqcrypto::kPSKTranscriptLabel.size() - 1)},
      {"kPSKDerivationLabel", pqcrypto::kPSKDerivationLabel, pqcrypto::kPSKDerivationLabel},
      {"kNodeSignatureContext", sign::kNodeSignatureContext, sign::kNodeSignatureContext},
      {"kRouteSignatureContext", sign::kRouteSignatureContext, sign::kRouteSignatureContext},
      {"kObfsClientToServerLabel", transport::kObfsClientToServerLabel,
       transport::kObfsClientToServerLabel},
      {"kObfsServerToClientLabel", transport::kObfsServerToClientLabel,
       transport::kObfsServerToClientLabel},
      {"kMachineIdentityLabel", daemon::kMachineIdentityLabel,
       daemon::kMachineIdentityLabel.substr(0, daemon::kMachineIdentityLabel.size() - 1)},
      {"kSecretStoreKeyLabel", daemon::kSecretStoreKeyLabel,
       daemon::kSecretStoreKeyLabel.substr(0, daemon::kSecretStoreKeyLabel.size() - 1)},
      {"kSecretStoreLabel", daemon::kSecretStoreLabel, daemon::kSecretStoreLabel},
      {"kNetmapCacheLabel", daemon::kNetmapCacheLabel,
       daemon::kNetmapCacheLabel.substr(0, daemon::kNetmapCacheLabel.size() - 1)},
      {"kListenPortLabel", daemon::kListenPortLabel,
       daemon::kListenPortLabel.substr(0, daemon::kListenPortLabel.size() - 1)},
  };
  size_t rows = 0;
  for (size_t at = doc.find("| `k"); at != std::string::npos; at = doc.find("| `k", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, std::size(labels)) << "a documented label is not checked here, or vice versa";
  for (const auto& l : labels) {
    const size_t at = doc.find(std::string("| `") + l.name + "` | ");
    ASSERT_NE(at, std::string::npos) << l.name;
    const std::string row = doc.substr(at, doc.find('\n', at) - at);
    EXPECT_NE(row.find(" | " + std::to_string(l.bytes.size()) + " | "), std::string::npos) << row;
    EXPECT_NE(row.find(" | `" + std::string(l.shown) + "` |"), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace qv

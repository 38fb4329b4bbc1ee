// The update-signature verifier: checks an ML-DSA-65 signature over standard input.
#pragma once

#include <istream>
#include <ostream>
#include <string_view>

namespace qv::pqverify {

// The ML-DSA-65 context of update-manifest signatures; the update signer uses the same bytes.
inline constexpr std::string_view kUpdateSignatureContext = "quorvalen-update-v1";
static_assert(kUpdateSignatureContext.size() == 19);

// Reads at most this many bytes of message; one byte more means the input is too long.
inline constexpr size_t kMaxMessageSize = 65536;

// Runs the program on argv with the message read from the file descriptor in; writes
// complaints to err and returns the exit status (0 valid, 1 invalid, 2 bad command line).
int Run(int argc, const char* const* argv, int in, std::ostream& err);

}  // namespace qv::pqverify

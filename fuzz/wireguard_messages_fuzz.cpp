// WireGuard messages: every handshake message that parses marshals back to the bytes it came
// from, and a transport header reads its fields and payload where they are.
#include <algorithm>
#include <array>

#include "fuzz/fuzz_target.h"
#include "platform/wireguard/messages.h"

namespace qv::fuzz::wireguard_target {

template <typename Msg, size_t N>
void RoundTrip(qv::ByteView in, const char* what) {
  auto m = Msg::Parse(in);
  if (!m) return;
  QV_FUZZ_CHECK(in.size() >= N, what, " parsed from ", in.size(), " bytes");
  std::array<uint8_t, N> out{};
  m->Marshal(out);
  QV_FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin()), what,
                " marshalled again differs from its input");
}

}  // namespace qv::fuzz::wireguard_target

QV_FUZZ_TARGET(wireguard_messages) {
  namespace wg = qv::wireguard;
  using qv::fuzz::wireguard_target::RoundTrip;
  RoundTrip<wg::InitiationMessage, wg::kInitiationSize>(input, "an initiation");
  RoundTrip<wg::ResponseMessage, wg::kResponseSize>(input, "a response");
  RoundTrip<wg::CookieReplyMessage, wg::kCookieReplySize>(input, "a cookie reply");
  (void)wg::MessageType(input);
  if (auto t = wg::TransportHeader::Parse(input)) {
    QV_FUZZ_CHECK(input.size() >= wg::kTransportHeaderSize, "a transport header from ",
                  input.size(), " bytes");
    QV_FUZZ_CHECK(t->receiver == wg::LoadLe32(input.data() + 4), "receiver ", t->receiver);
    QV_FUZZ_CHECK(t->counter == wg::LoadLe64(input.data() + 8), "counter ", t->counter);
    QV_FUZZ_CHECK(t->sealed.data() == input.data() + wg::kTransportHeaderSize &&
                      t->sealed.size() == input.size() - wg::kTransportHeaderSize,
                  "the sealed payload is not the rest of the message");
  }
}

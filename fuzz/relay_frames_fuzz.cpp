// Relay frames read from a stream: each frame read is written back byte for byte as it came,
// and a forward or deliver payload splits into a key and a packet that encode back to it.
#include <algorithm>
#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/input_conn.h"
#include "internal/relay/frames.h"

QV_FUZZ_TARGET(relay_frames) {
  namespace relay = qv::relay;
  qv::fuzz::Reader r(input);
  const size_t chunk = 1 + r.Byte() % 64;
  const qv::ByteView stream = r.Rest();
  qv::fuzz::InputConn conn(stream, chunk, nullptr);
  const qv::Context ctx = qv::Background();
  size_t off = 0;
  for (int i = 0; i < 64; ++i) {
    auto f = relay::readFrame(conn, ctx);
    if (!f.ok()) break;
    QV_FUZZ_CHECK(f->payload.size() + 1 <= relay::kMaxFrameSize, "a frame of ",
                  f->payload.size() + 1, " bytes");
    const size_t size = relay::kFrameHeaderSize + f->payload.size();
    QV_FUZZ_CHECK(off + size <= stream.size(), "a frame longer than its input");
    auto len = relay::parseFrameLength(stream.subspan(off, relay::kFrameHeaderSize));
    QV_FUZZ_CHECK(len.ok() && *len == f->payload.size() + 1, "the header's length disagrees");

    auto sink = std::make_shared<qv::fuzz::ConnSink>();
    qv::fuzz::InputConn out({}, 1, sink);
    QV_FUZZ_CHECK(relay::writeFrame(out, ctx, f->type, f->payload).ok(), "writeFrame failed");
    QV_FUZZ_CHECK(sink->written() == qv::AsText(stream.subspan(off, size)),
                  "the frame written back differs from the frame read");

    auto keyed = relay::decodeKeyed(f->payload);
    if (keyed.ok()) {
      const qv::Bytes again = relay::encodeForward(keyed->first, keyed->second);
      QV_FUZZ_CHECK(again == f->payload, "a keyed payload encoded again differs");
    } else {
      QV_FUZZ_CHECK(f->payload.size() < qv::types::Key::kSize, "a keyed payload of ",
                    f->payload.size(), " bytes refused");
    }
    off += size;
  }
}

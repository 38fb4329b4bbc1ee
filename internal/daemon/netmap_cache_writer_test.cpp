// The last-known-good writer: marks that arrive during a write are served by one later write of
// the map committed by then, nothing older follows something newer, and a mark still pending
// when the writer goes away is written.
#include "internal/daemon/netmap_cache_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::daemon {
namespace {

TEST(CachedNetmapWriter, LaterMarksAreServedByOneWriteOfTheLatestMap) {
  qv::Mutex mu;
  qv::CondVar cv;
  uint64_t committed = 0;  // the version the daemon has committed
  bool hold = true;
  bool writing = false;
  std::vector<uint64_t> written;
  auto sink = std::make_shared<log::CaptureSink>();
  auto commit = [&](uint64_t v) {
    qv::MutexLock lock(mu);
    committed = v;
  };
  {
    cachedNetmapWriter w(
        [&] {
          qv::MutexLock lock(mu);
          types::Netmap m;
          m.Version = committed;
          return m;
        },
        [&](const types::Netmap& m) {
          qv::UniqueLock lock(mu);
          writing = true;
          cv.notify_all();
          cv.wait(lock, [&]() QV_REQUIRES(mu) { return !hold; });
          written.push_back(m.Version);
          return m.Version == 4 ? Error::New("disk full") : Error();
        },
        std::make_shared<log::Logger>(sink));
    commit(1);
    w.MarkGrown();
    {
      qv::UniqueLock lock(mu);
      cv.wait(lock, [&]() QV_REQUIRES(mu) { return writing; });
    }
    commit(2);
    w.MarkGrown();
    commit(3);
    w.MarkGrown();
    {
      qv::MutexLock lock(mu);
      hold = false;
    }
    cv.notify_all();
    w.Flush();
    EXPECT_EQ(written, (std::vector<uint64_t>{1, 3}));
    commit(4);
    w.MarkGrown();
    w.Flush();
    commit(5);
    w.MarkGrown();  // still pending when the writer goes away
  }
  EXPECT_EQ(written, (std::vector<uint64_t>{1, 3, 4, 5}));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"persist last-known-good netmap failed\" version=4"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace qv::daemon

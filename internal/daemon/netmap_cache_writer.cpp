/*
 * Runs one background thread that, after MarkGrown, takes a snapshot of the committed map and
 * hands it to the write callback outside the lock. Marks that arrive during a write fold into one
 * later write. Flush waits until no mark is pending and no write is running, and the destructor
 * stops the thread only after a pending mark is written.
 */
#include "internal/daemon/netmap_cache_writer.h"

namespace qv::daemon {

cachedNetmapWriter::cachedNetmapWriter(SnapshotFunc snapshot, WriteFunc write,
                                       std::shared_ptr<log::Logger> logger)
    : snapshot_(std::move(snapshot)),
      write_(std::move(write)),
      log_(std::move(logger)),
      thread_([this] { loop(); }) {}

cachedNetmapWriter::~cachedNetmapWriter() {
  {
    qv::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void cachedNetmapWriter::MarkGrown() {
  {
    qv::MutexLock lock(mu_);
    marked_ = true;
  }
  cv_.notify_all();
}

void cachedNetmapWriter::Flush() {
  qv::UniqueLock lock(mu_);
  cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return !marked_ && !writing_; });
}

void cachedNetmapWriter::loop() {
  qv::UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return marked_ || stop_; });
    if (!marked_) return;  // stopping with nothing left to write
    marked_ = false;
    writing_ = true;
    // Unlocked so that MarkGrown and Flush never wait on a slow snapshot or write.
    lock.unlock();
    const types::Netmap netmap = snapshot_();
    if (Error err = write_(netmap); !err.ok()) {
      log_->Warn("persist last-known-good netmap failed",
                 {{"version", netmap.Version}, log::Err(err)});
    }
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace qv::daemon

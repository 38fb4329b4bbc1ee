// Writes the last-known-good map off the application path: an application only marks that the
// committed map grew, and the writer takes its own copy when it gets to it. Marks that arrive
// while a write is under way are served by one later write of the map committed by then, so an
// older map is never written after a newer one.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "internal/types/records.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/log/logger.h"

namespace qv::daemon {

class cachedNetmapWriter {
 public:
  using SnapshotFunc = std::function<types::Netmap()>;
  using WriteFunc = std::function<Error(const types::Netmap&)>;

  // Both run on the writer's own thread; a failed write is logged at WARN.
  cachedNetmapWriter(SnapshotFunc snapshot, WriteFunc write, std::shared_ptr<log::Logger> logger);
  // Writes what is still marked, then stops.
  ~cachedNetmapWriter();
  cachedNetmapWriter(const cachedNetmapWriter&) = delete;
  cachedNetmapWriter& operator=(const cachedNetmapWriter&) = delete;

  void MarkGrown();
  // Returns once nothing is marked or being written.
  void Flush();

 private:
  void loop();

  const SnapshotFunc snapshot_;
  const WriteFunc write_;
  const std::shared_ptr<log::Logger> log_;
  qv::Mutex mu_;
  qv::CondVar cv_;
  bool marked_ QV_GUARDED_BY(mu_) = false;
  bool writing_ QV_GUARDED_BY(mu_) = false;
  bool stop_ QV_GUARDED_BY(mu_) = false;
  std::thread thread_ QV_GUARDED_BY(mu_);  // last: started once the fields above exist
};

}  // namespace qv::daemon

#include "menubar-app/qt/qt_executor.h"

#include <time.h>

#include <QThread>
#include <QTimer>
#include <algorithm>

namespace qv::app::qt {
namespace {

// Qt's timers count in int milliseconds; a longer delay is waited for in hops of this.
constexpr std::chrono::milliseconds kLongestTimer = std::chrono::hours(24 * 20);

}  // namespace

QtExecutor::QtExecutor() : context_(new QObject) {}

QtExecutor::~QtExecutor() { delete context_; }

void QtExecutor::post(Task task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

void QtExecutor::arm(Duration delay, TaskHandle handle, Task task) {
  if (QThread::currentThread() != context_->thread()) {
    // The timer must start on the loop's thread; the delay counts from the call.
    const ContinuousTime due = continuousNow() + delay;
    post([this, due, handle, task = std::move(task)]() mutable {
      arm(std::max(Duration::zero(), due - continuousNow()), handle, std::move(task));
    });
    return;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
  if (ms > kLongestTimer) {
    QTimer::singleShot(kLongestTimer, Qt::PreciseTimer, context_,
                       [this, rest = delay - kLongestTimer, handle, task = std::move(task)] {
                         if (!handle.cancelled()) arm(rest, handle, task);
                       });
    return;
  }
  QTimer::singleShot(ms, Qt::PreciseTimer, context_, [handle, task = std::move(task)] {
    if (!handle.cancelled()) task();
  });
}

TaskHandle QtExecutor::postAfter(Duration delay, Task task) {
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  arm(delay, handle, std::move(task));
  return handle;
}

TaskHandle QtExecutor::repeatEvery(Duration interval, Task task) {
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  struct Repeat {
    QtExecutor* self;
    Duration interval;
    TaskHandle handle;
    Task task;
    // The next run is armed after this one, so late runs do not pile up.
    void run(const std::shared_ptr<Repeat>& me) {
      self->arm(interval, handle, [me] {
        me->task();
        if (!me->handle.cancelled()) me->run(me);
      });
    }
  };
  auto r = std::make_shared<Repeat>(Repeat{this, interval, handle, std::move(task)});
  r->run(r);
  return handle;
}

WallTime QtExecutor::wallNow() const { return std::chrono::system_clock::now(); }

ContinuousTime QtExecutor::continuousNow() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ContinuousTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace qv::app::qt

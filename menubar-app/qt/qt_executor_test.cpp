#include "menubar-app/qt/qt_executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <thread>
#include <vector>

#include "menubar-app/qt/qt_testing.h"

namespace qv::app::qt {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until cond holds or limit passes.
bool spinUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 2s) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class QtExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensureApplication(); }
};

TEST_F(QtExecutorTest, PostsFromOtherThreadsRunOnTheLoopThreadInOrder) {
  QtExecutor ex;
  std::vector<int> order;
  std::vector<bool> onMain;
  QThread* main = QThread::currentThread();
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      ex.post([&, i] {
        order.push_back(i);
        onMain.push_back(QThread::currentThread() == main);
      });
  });
  worker.join();
  ASSERT_TRUE(spinUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[size_t(i)], i);
    EXPECT_TRUE(onMain[size_t(i)]);
  }
}

TEST_F(QtExecutorTest, TimedTasksWaitTheirDelayAndCancelledOnesNeverRun) {
  QtExecutor ex;
  const ContinuousTime start = ex.continuousNow();
  ContinuousTime ranAt{};
  bool cancelledRan = false;
  std::thread worker([&] {
    ex.postAfter(40ms, [&] { ranAt = ex.continuousNow(); });
    ex.postAfter(20ms, [&] { cancelledRan = true; }).cancel();
  });
  worker.join();
  int repeats = 0;
  TaskHandle repeat = ex.repeatEvery(10ms, [&] { ++repeats; });
  ASSERT_TRUE(spinUntil([&] { return ranAt != ContinuousTime{} && repeats >= 3; }));
  EXPECT_GE(ranAt - start, 40ms);
  repeat.cancel();
  const int atCancel = repeats;
  spinUntil([] { return false; }, 60ms);
  EXPECT_EQ(repeats, atCancel);
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace qv::app::qt

// Main-thread calls, waiting for workers, and the plain event loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/MainThread.h"
#include "platform/PlainEventLoop.h"
#include "platform/Worker.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// A worker that runs a given body on a std::jthread, as the program's workers do.
class FnThread final {
 public:
  explicit FnThread(std::function<void(FnThread&)> body) : body_(std::move(body)) {}
  ~FnThread() {
    RequestStop();
    Join();
  }
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      stop_ = std::move(stop);
      body_(*this);
      ended_.store(true, std::memory_order_release);
    });
  }
  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const { return ended_.load(std::memory_order_acquire); }
  // For MainThread::WaitFor.
  std::jthread& JThread() { return thread_; }
  const std::atomic<bool>& Ended() const { return ended_; }
  // On the worker itself.
  bool StopRequested() const { return stop_.stop_requested(); }
  bool Sleep(int ms) { return PauseUnlessStopped(stop_, std::chrono::milliseconds(ms)); }

 private:
  std::function<void(FnThread&)> body_;
  std::stop_token stop_;  // the worker's
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

TEST(MainThreadTest, NestedWaitStillRunsTheCallsQueuedBeforeIt) {
  // The first call waits for something that only a later call in the same queue
  // brings about, serving the queue while it waits (as closing a link or a modal
  // dialog does): it must find that later call and run it.
  MainThread main;
  bool laterRan = false;
  bool firstSawLater = false;
  std::vector<int> order;
  main.Queue([&] {
    order.push_back(1);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!laterRan && std::chrono::steady_clock::now() < until) main.RunQueuedCalls(5);
    firstSawLater = laterRan;
  });
  main.Queue([&] {
    order.push_back(2);
    laterRan = true;
  });
  main.Queue([&] { order.push_back(3); });
  EXPECT_TRUE(main.RunQueuedCalls(0));
  EXPECT_TRUE(firstSawLater);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(main.RunQueuedCalls(0));  // each call ran once
}

TEST(MainThreadTest, FailingCallDoesNotStopTheCallsAfterIt) {
  MainThread main;
  bool after = false;
  main.Queue([] { throw std::runtime_error("boom"); });
  main.Queue([&] { after = true; });
  testing::internal::CaptureStderr();
  main.RunQueuedCalls(0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_NE(err.find("boom"), std::string::npos);
}

TEST(MainThreadTest, WaitingForAWorkerServesItsQueuedCalls) {
  MainThread main;
  std::atomic<int> served{0};
  FnThread worker([&](FnThread& self) {
    // Keeps posting until told to stop, and once more on the way out.
    while (!self.StopRequested()) {
      main.Queue([&] { ++served; });
      self.Sleep(1);
    }
    main.Queue([&] { ++served; });
  });
  worker.Start();
  ASSERT_TRUE(test::PumpUntil(main, [&] { return served.load() > 3; }));
  worker.RequestStop();
  main.WaitFor(worker.JThread(), worker.Ended());
  EXPECT_TRUE(worker.Finished());
  main.RunQueuedCalls(0);
  const int total = served.load();
  EXPECT_FALSE(main.RunQueuedCalls(0));
  EXPECT_EQ(served.load(), total);
}

TEST(MainThreadTest, WaitingForAWorkerThatEndedServesWhatItQueuedLast) {
  MainThread main;
  bool served = false;
  FnThread worker([&](FnThread&) { main.Queue([&] { served = true; }); });
  worker.Start();
  // The worker has queued its call and ended before the wait begins.
  ASSERT_TRUE(test::WaitUntil([&] { return worker.Finished(); }));
  main.WaitFor(worker.JThread(), worker.Ended());
  EXPECT_TRUE(served) << "the worker's last call was left for a later turn";
}

TEST(MainThreadTest, QueueDoesNotWaitAndRunsInOrder) {
  MainThread main;
  std::vector<int> order;
  std::atomic<bool> queued{false};
  FnThread worker([&](FnThread&) {
    for (int i = 0; i < 5; ++i) main.Queue([&order, i] { order.push_back(i); });
    queued = true;  // reached without the main thread having served anything
  });
  worker.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return queued.load(); }));
  EXPECT_TRUE(order.empty());
  main.WaitFor(worker.JThread(), worker.Ended());
  main.RunQueuedCalls(0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThreadTest, QueueOnMainThreadRunsLater) {
  MainThread main;
  bool ran = false;
  main.Queue([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(main.RunQueuedCalls(0));
  EXPECT_TRUE(ran);
}

TEST(MainThreadTest, WakeUpIsCalledForEveryQueuedCall) {
  MainThread main;
  std::atomic<int> wakes{0};
  main.SetWakeUp([&] { ++wakes; });
  FnThread worker([&](FnThread&) {
    main.Queue([] {});
    main.Queue([] {});
  });
  worker.Start();
  main.WaitFor(worker.JThread(), worker.Ended());
  EXPECT_EQ(wakes, 2);
}

// A debug build stops at a main-thread-only call made on another thread, naming the
// broken rule (a release build leaves the check out and serves nothing: the queue is
// empty).
TEST(MainThreadDeathTest, ServingTheQueueOffTheMainThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MainThread main;
  EXPECT_DEBUG_DEATH(
      {
        std::thread other([&main] { main.RunQueuedCalls(0); });
        other.join();
      },
      "IsMainThread");
}

TEST(ThreadTest, SleepEndsEarlyOnStopRequest) {
  std::atomic<bool> fullPause{true};
  FnThread worker([&](FnThread& self) { fullPause = self.Sleep(60000); });
  worker.Start();
  const auto start = std::chrono::steady_clock::now();
  worker.RequestStop();
  worker.Join();
  EXPECT_FALSE(fullPause);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PlainEventLoopTest, NotificationsRunInPostingOrderAfterThePosterReturned) {
  MainThread main;
  PlainEventLoop loop(main);
  std::vector<int> seen;
  bool posterDone = false;
  std::vector<bool> posterDoneWhenHandled;
  loop.SetNotificationHandler([&](int code) {
    seen.push_back(code);
    posterDoneWhenHandled.push_back(posterDone);
    if (code == 1326) loop.Quit(0);
  });
  loop.StartTimer(1000, [&] {});
  main.Queue([&] {
    loop.PostNotification(1325);
    loop.PostNotification(7);
    loop.PostNotification(1326);
    posterDone = true;
  });
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_EQ(seen, (std::vector<int>{1325, 7, 1326}));
  EXPECT_EQ(posterDoneWhenHandled, (std::vector<bool>{true, true, true}));
}

TEST(PlainEventLoopTest, TimerTicksRepeatedly) {
  MainThread main;
  PlainEventLoop loop(main);
  std::vector<std::chrono::steady_clock::time_point> ticks;
  loop.StartTimer(50, [&] {
    ticks.push_back(std::chrono::steady_clock::now());
    if (ticks.size() == 3) loop.Quit(3);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.Run(), 3);
  ASSERT_EQ(ticks.size(), 3u);
  // Never earlier than the schedule allows: the n-th tick comes n intervals after the
  // start at the soonest. A tick that came late is followed sooner, but never sooner
  // than half an interval, so a slow machine gets no burst of ticks.
  for (std::size_t n = 0; n < ticks.size(); ++n) {
    EXPECT_GE(ticks[n] - start, static_cast<int>(n + 1) * 45ms) << "tick " << n;
    if (n > 0) {
      EXPECT_GE(ticks[n] - ticks[n - 1], 20ms) << "tick " << n;
    }
  }
}

TEST(PlainEventLoopTest, WorkerCallWakesTheLoopAtOnce) {
  MainThread main;
  PlainEventLoop loop(main);
  loop.StartTimer(60000, [] {});
  std::atomic<bool> served{false};
  FnThread worker([&](FnThread&) {
    main.Queue([&] {
      served = true;
      loop.Quit(0);
    });
  });
  const auto start = std::chrono::steady_clock::now();
  worker.Start();
  loop.Run();
  EXPECT_TRUE(served);
  // The loop sleeps at most a second between checks without a wake-up; a queued call
  // must be served well before that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  main.WaitFor(worker.JThread(), worker.Ended());
}

TEST(PlainEventLoopTest, DelaysRunOnceInDueOrderWhileTheLoopServesEverythingElse) {
  MainThread main;
  PlainEventLoop loop(main);
  std::vector<std::string> order;
  int ticks = 0;
  loop.StartTimer(10, [&] { ++ticks; });
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration lateDelayAt{};
  loop.RunAfter(150, [&] {
    order.push_back("late");
    lateDelayAt = std::chrono::steady_clock::now() - start;
    loop.Quit(0);
  });
  loop.RunAfter(30, [&] {
    order.push_back("early");
    // A delay may add another.
    loop.RunAfter(0, [&] { order.push_back("added"); });
  });
  main.Queue([&] { order.push_back("queued"); });
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "early", "added", "late"}));
  EXPECT_GE(lateDelayAt, 150ms);
  // The ticks went on during the delays: nothing waited inside a handler.
  EXPECT_GE(ticks, 3);
}

}  // namespace
}  // namespace tarvex

/*
 * Tests the three concurrency helpers. SerialQueue runs submitted tasks one at a time in
 * submission order, and its destructor lets the queued tasks finish. ConcurrentQueue runs tasks
 * side by side, stays unaffected by a blocked SerialQueue, and its destructor waits for running
 * tasks. TaskGroup counts enter and leave calls, and wait reports whether the count reached zero
 * within the timeout; std::nullopt is also accepted.
 */
#include "Queues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(QueuesTests, SerialQueueRunsOneAtATimeInSubmissionOrder) {
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  {
    SerialQueue queue;
    for (int i = 0; i < 20; ++i) {
      queue.submit([&, i] {
        int now = ++running;
        int seen = mostAtOnce.load();
        // This raises mostAtOnce to the highest running count seen. On failure,
        // compare_exchange_weak reloads seen, so the loop ends once a value at least as large is
        // stored.
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);  // widen the window for overlap
        {
          std::lock_guard<std::mutex> guard(lock);
          order.push_back(i);
        }
        --running;
      });
    }
  }  // the destructor lets every queued task finish
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(QueuesTests, SerialQueueBlockedTaskHoldsUpOnlyItsOwnQueue) {
  SerialQueue speech;
  ConcurrentQueue work;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> secondSpeechRan{false};
  std::promise<void> workRan;

  // The first speech task blocks on the shared future. The work task must still finish while the
  // second speech task has not run. Releasing the future at the end lets the SerialQueue
  // destructor return.
  speech.submit([released] { released.wait(); });
  speech.submit([&] { secondSpeechRan = true; });
  work.submit([&] { workRan.set_value(); });

  EXPECT_EQ(workRan.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(secondSpeechRan.load());
  release.set_value();
}

TEST(QueuesTests, ConcurrentQueueRunsTasksAtTheSameTime) {
  // Every task waits until all have started: a queue that serialised them
  // would never get there.
  constexpr int tasks = 6;
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  std::atomic<int> allSeen{0};
  {
    ConcurrentQueue queue;
    for (int i = 0; i < tasks; ++i) {
      queue.submit([&] {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        changed.notify_all();
        // On timeout the wait returns false, so a queue that ran these tasks one at a time would
        // leave allSeen below six.
        if (changed.wait_for(guard, 20s, [&] { return started == tasks; })) ++allSeen;
      });
    }
  }  // the destructor waits for the running tasks
  EXPECT_EQ(allSeen.load(), tasks);
}

TEST(QueuesTests, ConcurrentQueueDestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    ConcurrentQueue queue;
    queue.submit([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(QueuesTests, TaskGroupWaitsForZeroOrTimesOut) {
  TaskGroup group;
  EXPECT_TRUE(group.wait(0ms)) << "empty group: at once";
  group.enter();
  auto start = Clock::now();
  EXPECT_FALSE(group.wait(300ms));
  // The 250 ms lower bound on a 300 ms timeout leaves room for clock slack.
  EXPECT_GE(Clock::now() - start, 250ms);

  std::thread leaver([&] {
    std::this_thread::sleep_for(50ms);
    group.leave();
  });
  start = Clock::now();
  EXPECT_TRUE(group.wait(30s));
  EXPECT_LT(Clock::now() - start, 10s);
  leaver.join();
  // With the count back at zero, waiting without a limit returns true.
  EXPECT_TRUE(group.wait(std::nullopt));
}

}  // namespace
}  // namespace kestrune::test

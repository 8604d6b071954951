/*
 * Tests RequestContext cancellation, the Handoff value slot and ProgressReporter across threads.
 * Cancel handlers must run once each, in the order they were registered, on whichever thread
 * cancels. They must run outside any internal lock, so a handler can call back into the context. A
 * handler added after cancellation runs before onCancel returns. Handoff::wait blocks until a put
 * or the time-out and leaves the value in place. ProgressReporter passes on only rising, non-NaN
 * progress while active, and deactivate blocks until a sink call already running has finished.
 */
#include "ProgressReporter.hpp"
#include "RequestContext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestContextTests, CancelRunsHandlersOnceInOrderOnTheCallingThread) {
  RequestContext context;
  std::vector<std::pair<int, std::thread::id>> ran;
  context.onCancel([&] { ran.emplace_back(1, std::this_thread::get_id()); });
  context.onCancel([&] { ran.emplace_back(2, std::this_thread::get_id()); });
  EXPECT_FALSE(context.isCancelled());
  EXPECT_TRUE(ran.empty()) << "handlers wait for the cancellation";

  std::thread::id canceller;
  // Cancelling from a second thread gives that thread's id to compare against the handlers' ids.
  // join makes the vector writes visible before the checks.
  std::thread([&] {
    canceller = std::this_thread::get_id();
    context.cancel();
    context.cancel();  // a second cancellation does nothing
  }).join();

  EXPECT_TRUE(context.isCancelled());
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].first, 1);
  EXPECT_EQ(ran[1].first, 2);
  EXPECT_EQ(ran[0].second, canceller);
  EXPECT_EQ(ran[1].second, canceller);
}

TEST(RequestContextTests, HandlerAfterCancelRunsAtOnce) {
  RequestContext context;
  context.cancel();
  int runs = 0;
  context.onCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1) << "ran before onCancel returned";
  context.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(RequestContextTests, HandlersRunOutsideTheLock) {
  // A handler that asks the context again would deadlock under the lock.
  RequestContext context;
  bool seen = false;
  context.onCancel([&] {
    seen = context.isCancelled();
    // Registering from inside a handler needs the context again; since it is already cancelled,
    // this nested handler runs at once.
    context.onCancel([] {});
  });
  context.cancel();
  EXPECT_TRUE(seen);
}

TEST(RequestContextTests, NoHandlerIsLostWhenCancelRaces) {
  // 200 rounds vary how cancel and onCancel interleave. Whichever comes first, the handler must
  // run exactly once, neither twice nor never.
  for (int round = 0; round < 200; ++round) {
    RequestContext context;
    std::atomic<int> runs{0};
    std::thread canceller([&] { context.cancel(); });
    context.onCancel([&] { ++runs; });
    canceller.join();
    ASSERT_EQ(runs.load(), 1) << "round " << round;
  }
}

TEST(HandoffTests, TimesOutWithoutAValue) {
  Handoff<int> handoff;
  auto start = Clock::now();
  EXPECT_FALSE(handoff.wait(1500ms).has_value());
  auto waited = Clock::now() - start;
  // 100 ms of slack below the 1.5 s time-out allows for timer granularity; the 10 s ceiling only
  // catches a wait that hangs.
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 10s);
}

TEST(HandoffTests, ReturnsAValuePutLaterAsSoonAsItComes) {
  Handoff<std::string> handoff;
  std::thread producer([&] {
    std::this_thread::sleep_for(200ms);
    handoff.put("ready");
  });
  auto start = Clock::now();
  auto value = handoff.wait(30s);
  auto waited = Clock::now() - start;
  producer.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "ready");
  // The producer sleeps 200 ms, so a wait shorter than 150 ms would mean wait returned before the
  // put.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 10s) << "woken by the put, not by the time-out";
}

TEST(HandoffTests, ValuePutBeforeTheWaitIsReturnedAtOnceAndKept) {
  Handoff<int> handoff;
  handoff.put(1);
  handoff.put(2);  // replaces the first value
  auto start = Clock::now();
  EXPECT_EQ(handoff.wait(30s), 2);
  EXPECT_LT(Clock::now() - start, 10s);
  // Not consumed: returned again, after one more signal or the time-out.
  EXPECT_EQ(handoff.wait(50ms), 2);
}

TEST(ProgressReporterTests, PassesOnlyStrictlyIncreasingValuesWhileActive) {
  struct Report {
    double progress;
    std::optional<double> total;
    std::string message;
  };
  std::vector<Report> seen;
  ProgressReporter reporter([&](double p, std::optional<double> t, const std::string& m) { seen.push_back({p, t, m}); });

  // The start value is 0, so the first accepted value must be above 0, and each later one above
  // the last accepted value. Traced: 0 and NaN fail, 10 passes, 10 and 5 fail, NaN fails, 20
  // passes.
  reporter.report(0, 100, "zero is not above the start");
  reporter.report(std::nan(""), 100, "NaN");
  reporter.report(10, 100, "ten");
  reporter.report(10, 100, "equal");
  reporter.report(5, 100, "lower");
  reporter.report(std::numeric_limits<double>::quiet_NaN(), std::nullopt, "NaN again");
  reporter.report(20, std::nullopt, "");
  reporter.deactivate();
  reporter.report(30, 100, "after the end");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].progress, 10);
  EXPECT_EQ(seen[0].total, 100);
  EXPECT_EQ(seen[0].message, "ten");
  EXPECT_EQ(seen[1].progress, 20);
  EXPECT_FALSE(seen[1].total.has_value());
  EXPECT_EQ(seen[1].message, "");
}

TEST(ProgressReporterTests, DeactivateWaitsForAReportBeingWritten) {
  std::atomic<bool> inSink{false};
  std::atomic<bool> sinkDone{false};
  std::atomic<bool> release{false};
  ProgressReporter reporter([&](double, std::optional<double>, const std::string&) {
    inSink = true;
    while (!release) std::this_thread::yield();
    sinkDone = true;
  });
  std::thread writer([&] { reporter.report(1, std::nullopt, "slow"); });
  while (!inSink) std::this_thread::yield();

  std::atomic<bool> deactivated{false};
  std::thread stopper([&] {
    reporter.deactivate();
    deactivated = true;
  });
  std::this_thread::sleep_for(50ms);  // give deactivate a chance to (wrongly) return
  EXPECT_FALSE(deactivated.load());
  // The sink can return only from here on. deactivated stayed false through the 50 ms because
  // deactivate was blocked behind the running report.
  release = true;
  stopper.join();
  writer.join();
  EXPECT_TRUE(sinkDone.load()) << "deactivate returned only after the sink finished";
}

}  // namespace
}  // namespace kestrune::test

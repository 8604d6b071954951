// Speech from forked worker processes: the packets arrive whole and in
// order whichever worker made them, a worker's failure or death fails the
// unit it had, and no worker outlives the supply.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFigures.hpp"
#include "render/SpeechWorkers.hpp"

namespace kestrune::test {
namespace {

using app::AacPacket;
using app::PacketSink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Unit i is (i * 7919) % 70001 samples long (some empty, some longer than
/// one message), every sample i except the first, which names the process
/// that spoke it; delivered as packets of up to 5,000 samples each (their
/// bytes, with the count as the packet's duration).
std::size_t lengthOf(std::size_t unit) { return unit * 7919 % 70001; }

// Unit 10, for example, is 79,190 % 70,001 = 9,189 samples, sent as packets of 5,000 and 4,189;
// unit 0 is empty and sends none. The first sample is this process's id masked to 15 bits, so it
// fits a non-negative int16.
app::Outcome<> speakNumbered(std::size_t unit, const PacketSink& sink) {
  std::vector<std::int16_t> samples(lengthOf(unit), static_cast<std::int16_t>(unit));
  if (!samples.empty()) samples[0] = static_cast<std::int16_t>(::getpid() & 0x7fff);
  for (std::size_t at = 0; at < samples.size(); at += 5000) {
    const auto part = std::span(samples).subspan(at, std::min<std::size_t>(5000, samples.size() - at));
    const auto bytes = std::as_bytes(part);
    // A refusing sink ends the unit early, but the unit still returns Ok.
    if (!sink(AacPacket{{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                        static_cast<std::int64_t>(part.size())})) {
      break;
    }
  }
  return Ok{};
}

/// Appends the samples a speakNumbered packet carries; false when its
/// duration does not count them.
bool appendSamples(std::vector<std::int16_t>& to, const AacPacket& packet) {
  const std::size_t had = to.size();
  to.resize(had + packet.data.size() / sizeof(std::int16_t));
  std::memcpy(to.data() + had, packet.data.data(), packet.data.size());
  // The vector grows by the packet's bytes over two, and the packet only counts if its duration
  // equals exactly that number of samples.
  return packet.duration == static_cast<std::int64_t>(to.size() - had);
}

TEST(SpeechWorkers, DeliverEveryUnitWholeAndInOrderFromSeveralProcesses) {
  constexpr std::size_t units = 60;
  // Three workers share 60 units; take must hand them back in unit order whichever process spoke
  // each.
  auto started = app::SpeechWorkers::start(3, units, speakNumbered);
  ASSERT_TRUE(started) << started.reason();
  app::SpeechWorkers& workers = **started;
  std::set<std::int16_t> workerIds;
  for (pid_t pid : workers.processes()) workerIds.insert(static_cast<std::int16_t>(pid & 0x7fff));
  // The three pids must still differ after masking, or the first sample could not tell the workers
  // apart.
  ASSERT_EQ(workerIds.size(), 3u);

  std::set<std::int16_t> speakers;
  for (std::size_t unit = 0; unit < units; ++unit) {
    SCOPED_TRACE(unit);
    std::vector<std::int16_t> got;
    bool counted = true;
    const PacketSink keep = [&](const AacPacket& packet) {
      // appendSamples comes first so it still runs after counted has gone false; written the other
      // way round, && would skip it and lose samples.
      counted = appendSamples(got, packet) && counted;
      return true;
    };
    // The last callback is the stop request, never true here; a successful take reports true when
    // the unit was delivered whole.
    auto taken = workers.take(unit, keep, [] { return false; });
    ASSERT_TRUE(taken) << taken.reason();
    EXPECT_TRUE(*taken);
    ASSERT_EQ(got.size(), lengthOf(unit));
    EXPECT_TRUE(counted) << "a packet's duration was lost";
    if (got.empty()) continue;
    speakers.insert(got[0]);
    EXPECT_TRUE(workerIds.count(got[0])) << "spoken by process " << got[0];
    EXPECT_EQ(std::count(got.begin() + 1, got.end(), static_cast<std::int16_t>(unit)),
              static_cast<std::ptrdiff_t>(got.size() - 1));
  }
  // At least two different processes must appear among the first samples, or one worker did all
  // the work.
  EXPECT_GT(speakers.size(), 1u) << "the work was not shared";

  // There are only 60 units, so asking for a 61st is a failure, not a false.
  auto extra = workers.take(units, [](auto) { return true; }, [] { return false; });
  EXPECT_FALSE(extra) << "a unit past the end";
}

TEST(SpeechWorkers, AWorkersFailureOrDeathFailsTheUnitItHad) {
  struct Case {
    std::function<void()> unitThree;
    std::string want;
    std::string why;
  };
  // Unit 3 fails by a thrown exception, an exit with status 7, or SIGKILL; each must surface as a
  // failed take of unit 3 with its own message, after units 0 to 2 arrive whole.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("engine broke"); }, "unexpected failure: engine broke", "an exception"},
      {[] { ::_exit(7); }, "a speech worker ended unexpectedly (exit status 7)", "an exit"},
      {[] { ::raise(SIGKILL); }, "a speech worker ended unexpectedly (killed by signal 9)", "a signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto started = app::SpeechWorkers::start(2, 6, [&](std::size_t unit, const PacketSink& sink) {
      if (unit == 3) c.unitThree();
      return speakNumbered(unit, sink);
    });
    ASSERT_TRUE(started) << started.reason();
    for (std::size_t unit = 0; unit < 3; ++unit) {
      auto taken = (*started)->take(unit, [](auto) { return true; }, [] { return false; });
      ASSERT_TRUE(taken && *taken) << unit;
    }
    auto failed = (*started)->take(3, [](auto) { return true; }, [] { return false; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.reason(), c.want);
  }
}

TEST(SpeechWorkers, AStopEndsTheWaitAndNoWorkerOutlivesTheSupply) {
  std::vector<pid_t> pids;
  {
    // Unit 1 never ends: only a kill takes its worker away.
    auto started = app::SpeechWorkers::start(2, 4, [](std::size_t unit, const PacketSink& sink) {
      if (unit == 1) {
        for (;;) ::pause();
      }
      return speakNumbered(unit, sink);
    });
    ASSERT_TRUE(started) << started.reason();
    pids = (*started)->processes();
    ASSERT_EQ(pids.size(), 2u);
    auto first = (*started)->take(0, [](auto) { return true; }, [] { return false; });
    ASSERT_TRUE(first && *first);

    // The stop callback turns true after 300 ms; take must then return success with false, not
    // wait for the unit or fail.
    const auto asked = Clock::now() + 300ms;
    auto stopped = (*started)->take(1, [](auto) { return true; }, [&] { return Clock::now() >= asked; });
    ASSERT_TRUE(stopped) << stopped.reason();
    EXPECT_FALSE(*stopped);
  }
  // The workers object is gone once the block above closes, and by then both processes, the one
  // stuck in pause included, must have ended.
  for (pid_t pid : pids) EXPECT_TRUE(processEnded(pid)) << "worker " << pid << " is still there";
}

TEST(SpeechWorkers, ASinkThatRefusesEndsTheUnit) {
  auto started = app::SpeechWorkers::start(2, 3, speakNumbered);
  ASSERT_TRUE(started) << started.reason();
  auto taken = (*started)->take(0, [](auto) { return true; }, [] { return false; });
  ASSERT_TRUE(taken && *taken);
  // A sink that refuses the first packet makes take succeed but report the unit as not delivered.
  taken = (*started)->take(1, [](auto) { return false; }, [] { return false; });
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
}

TEST(RenderWorkerCount, FollowsTheProcessorsThisProcessMayUse) {
  const std::size_t count = app::renderWorkerCount();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 8u);
  // hardware_concurrency may report 0, so the bound is taken as at least 1.
  EXPECT_LE(count, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace kestrune::test

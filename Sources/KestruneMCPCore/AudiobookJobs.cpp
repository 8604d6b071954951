// Audiobook jobs and their registry. Lock order: the registry's lock_, then a
// job's lock_, never the reverse; no signal is sent under either.
#include "AudiobookJobs.hpp"

#include "KestruneCommon/Files.hpp"
#include "Text.hpp"

#include <charconv>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// Number of output lines a job keeps; once a 21st line arrives, record drops the oldest, and
// failureMessage only ever sees these lines.
constexpr std::size_t tailLimit = 20;
// With shutdownPoll, shutdown checks about every 50 ms for at most 2 s, which is roughly 40
// checks, before it force-kills the renderers still running.
constexpr auto shutdownGrace = std::chrono::seconds(2);
constexpr auto shutdownPoll = std::chrono::milliseconds(50);
// finish gives a cancelled job this reason whatever the renderer's exit status was, so a render
// stopped by a signal never shows up as an exit-code failure.
const char* const cancelledReason = "The audiobook render was cancelled.";

/// Shortest text that reads back as the same double, always with a fraction
/// or exponent ("0.0", "20.833333333333332").
std::string decimalText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // to_chars writes 20.0 as "20", and this turns it into "20.0"; "inf" and "nan" contain an 'n',
  // so they pass through unchanged.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

/// Four lower-case hexadecimal digits from the system's random source.
std::string randomSuffix() {
  std::random_device source;
  static const char digits[] = "0123456789abcdef";
  const unsigned value = source();
  std::string suffix;
  // Shifts 12, 8, 4 and 0 take the low 16 bits as four nibbles, most significant first; for
  // example, 0x1a2b becomes "1a2b".
  for (int shift = 12; shift >= 0; shift -= 4) suffix.push_back(digits[(value >> shift) & 0xF]);
  return suffix;
}

}  // namespace

AudiobookJob::State AudiobookJob::State::running(double percent, std::string message) {
  State state;
  state.kind = Case::running;
  state.percent = percent;
  state.message = std::move(message);
  return state;
}

AudiobookJob::State AudiobookJob::State::done(std::string path) {
  State state;
  state.kind = Case::done;
  state.text = std::move(path);
  return state;
}

AudiobookJob::State AudiobookJob::State::failed(std::string reason) {
  State state;
  state.kind = Case::failed;
  state.text = std::move(reason);
  return state;
}

std::string AudiobookJob::State::display() const {
  switch (kind) {
    case Case::running:
      return "running(percent: " + decimalText(percent) + ", message: " + quotedLiteral(message) + ")";
    case Case::done:
      return "done(path: " + quotedLiteral(text) + ")";
    case Case::failed:
      return "failed(reason: " + quotedLiteral(text) + ")";
  }
  // Only reached for a kind outside the three cases, and then the display text is empty.
  return {};
}

AudiobookJob::AudiobookJob(std::string jobId, std::string outputPath)
    : id(std::move(jobId)), output(std::move(outputPath)) {}

AudiobookJob::State AudiobookJob::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

bool AudiobookJob::isRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_.kind == State::Case::running;
}

std::optional<AudiobookProgress::Update> AudiobookJob::record(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  tail_.push_back(line);
  if (tail_.size() > tailLimit) tail_.pop_front();
  // Runs under the job's lock, so the tail and the state move together for each line.
  std::optional<AudiobookProgress::Update> update = AudiobookProgress::parse(line);
  // The state follows the latest line, even backwards; final states stay.
  if (update && state_.kind == State::Case::running) state_ = State::running(update->percent, update->message);
  return update;
}

void AudiobookJob::finish(std::int32_t status) {
  std::lock_guard<std::mutex> guard(lock_);
  // The first settlement wins: a later finish, or a fail after finish, leaves the state as it is.
  if (state_.kind != State::Case::running) return;
  // Cancellation outranks the exit status, so even status 0 with the file written counts as
  // failed.
  if (cancelled_) {
    state_ = State::failed(cancelledReason);
  } else if (status != 0) {
    state_ = State::failed(AudiobookProgress::failureMessage(status, tail_));
  } else if (pathExists(output)) {
    state_ = State::done(output);
  } else {
    state_ = State::failed("The renderer finished but no file was written at " + output + ".");
  }
}

void AudiobookJob::fail(const std::string& reason) {
  std::lock_guard<std::mutex> guard(lock_);
  if (state_.kind == State::Case::running) state_ = State::failed(reason);
}

void AudiobookJob::cancel() {
  std::shared_ptr<RunningProcess> renderer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
    // The pointer is copied under the lock and the signal is sent after it is released, keeping
    // the rule that no signal is sent under a lock.
    renderer = process_;
  }
  if (renderer) renderer->terminate();
}

void AudiobookJob::attach(std::shared_ptr<RunningProcess> renderer) {
  bool stopNow;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored even when already cancelled, so that shutdown can still reach the process through
    // process() and force-kill it.
    process_ = renderer;
    stopNow = cancelled_;
  }
  // A cancel that came before the renderer was attached must still stop it,
  // or the render would run on to the end (and outlive a shutdown).
  if (stopNow && renderer) renderer->terminate();
}

std::shared_ptr<RunningProcess> AudiobookJob::process() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Null until attach has run.
  return process_;
}

std::deque<std::string> AudiobookJob::tail() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so callers can read it without holding the lock.
  return tail_;
}

std::shared_ptr<AudiobookJob> AudiobookJobs::make(const std::string& output) {
  std::lock_guard<std::mutex> guard(lock_);
  // Unlike makeExclusive, this does not check whether another job already writes the same output.
  return registerLocked(output);
}

std::shared_ptr<AudiobookJob> AudiobookJobs::makeExclusive(const std::string& output) {
  std::lock_guard<std::mutex> guard(lock_);
  if (isRenderingLocked(output)) return nullptr;
  return registerLocked(output);
}

std::shared_ptr<AudiobookJob> AudiobookJobs::makeUnique(const std::string& location) {
  std::lock_guard<std::mutex> guard(lock_);
  // The lambda runs while lock_ is already held, so it calls the Locked variant; isRendering would
  // lock the same non-recursive mutex again and deadlock.
  const std::string output =
      uniquePath(location, [this](const std::string& candidate) { return isRenderingLocked(candidate); });
  return registerLocked(output);
}

std::shared_ptr<AudiobookJob> AudiobookJobs::job(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = jobs_.find(id);
  return found == jobs_.end() ? nullptr : found->second;
}

bool AudiobookJobs::isRendering(const std::string& location) const {
  std::lock_guard<std::mutex> guard(lock_);
  return isRenderingLocked(location);
}

void AudiobookJobs::shutdown() {
  std::vector<std::shared_ptr<AudiobookJob>> running;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : jobs_) {
      // isRunning takes each job's lock while the registry lock is held, which keeps the lock
      // order.
      if (entry.second->isRunning()) running.push_back(entry.second);
    }
  }
  // Cancelled outside the registry lock, so no signal is sent under it.
  for (const auto& job : running) job->cancel();

  // Checks only the snapshot; jobs registered after it are neither cancelled nor waited for.
  const auto anyRunning = [&running] {
    for (const auto& job : running) {
      if (job->isRunning()) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + shutdownGrace;
  while (std::chrono::steady_clock::now() < deadline && anyRunning()) std::this_thread::sleep_for(shutdownPoll);

  for (const auto& job : running) {
    if (!job->isRunning()) continue;
    // Jobs that never attached a process have nothing to kill and are skipped.
    if (const auto renderer = job->process()) renderer->forceKill();
  }
}

std::shared_ptr<AudiobookJob> AudiobookJobs::registerLocked(const std::string& output) {
  counter_ += 1;
  // The counter starts at 0, so the first id is "ab-1-" plus four hex digits; the counter alone
  // keeps ids distinct within one process.
  std::string id = "ab-" + std::to_string(counter_) + "-" + randomSuffix();
  auto job = std::make_shared<AudiobookJob>(id, output);
  jobs_.emplace(std::move(id), job);
  return job;
}

bool AudiobookJobs::isRenderingLocked(const std::string& location) const {
  // Both sides are standardized before comparison, so two spellings that standardize to the same
  // path count as the same file.
  const std::string wanted = standardizedPath(location);
  for (const auto& entry : jobs_) {
    const AudiobookJob& job = *entry.second;
    // Only running jobs hold a path; a done or failed job frees its output for new jobs.
    if (job.isRunning() && standardizedPath(job.output) == wanted) return true;
  }
  return false;
}

}  // namespace kestrune

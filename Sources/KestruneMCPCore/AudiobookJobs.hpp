// Audiobook jobs in memory: one per started render, never removed.
#pragma once

#include "AudiobookProgress.hpp"
#include "ProcessRunner.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

class AudiobookJob {
 public:
  struct State {
    enum class Case { running, done, failed };
    Case kind = Case::running;
    double percent = 0;   // running
    std::string message;  // running
    std::string text;     // done: the path; failed: the reason

    static State running(double percent, std::string message);
    static State done(std::string path);
    static State failed(std::string reason);
    /// done(path: "...") / failed(reason: "...") / running(percent: .., message: "...")
    std::string display() const;
    friend bool operator==(const State&, const State&) = default;
  };

  AudiobookJob(std::string id, std::string output);

  const std::string id;
  const std::string output;  // absolute

  State state() const;
  bool isRunning() const;
  /// Keeps the line in the 20-line tail; returns its progress update, which
  /// also becomes the state while running.
  std::optional<AudiobookProgress::Update> record(const std::string& line);
  /// Settles the final state from the exit status; the first finish wins.
  void finish(std::int32_t status);
  /// Marks a running job failed with `reason` (a renderer that never started).
  void fail(const std::string& reason);
  /// Sets the flag and sends SIGTERM to an attached renderer, outside the lock.
  void cancel();
  void attach(std::shared_ptr<RunningProcess> process);
  std::shared_ptr<RunningProcess> process() const;
  std::deque<std::string> tail() const;

 private:
  mutable std::mutex lock_;
  State state_ = State::running(0, "starting");   // guarded by lock_
  std::deque<std::string> tail_;                   // guarded by lock_
  bool cancelled_ = false;                         // guarded by lock_
  std::shared_ptr<RunningProcess> process_;        // guarded by lock_
};

class AudiobookJobs {
 public:
  /// Registers a new job "ab-N-xxxx" for `output`.
  std::shared_ptr<AudiobookJob> make(const std::string& output);
  /// Registers a job for `output` only when no running job writes it (one
  /// step under the registry lock); nothing when one does.
  std::shared_ptr<AudiobookJob> makeExclusive(const std::string& output);
  /// Registers a job for the first free numbered name of `location` (see
  /// uniquePath), skipping names that exist or that running jobs write.
  std::shared_ptr<AudiobookJob> makeUnique(const std::string& location);

  std::shared_ptr<AudiobookJob> job(const std::string& id) const;
  /// True when a running job writes the same file (paths standardized).
  bool isRendering(const std::string& location) const;
  /// Cancels running jobs, waits up to 2 s for them to exit, then SIGKILLs the rest.
  void shutdown();

 private:
  std::shared_ptr<AudiobookJob> registerLocked(const std::string& output);
  bool isRenderingLocked(const std::string& location) const;

  mutable std::mutex lock_;                                   // taken before any job's lock
  std::map<std::string, std::shared_ptr<AudiobookJob>> jobs_;  // guarded by lock_
  long counter_ = 0;                                           // guarded by lock_
};

}  // namespace kestrune

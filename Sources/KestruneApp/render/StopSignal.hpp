// The renderer's stop request: SIGTERM (or SIGINT, SIGHUP) blocked for the
// whole process and read from a signalfd by a watcher thread, so that a stop
// is honoured at once whatever the render is doing, reading a book included.
// The watcher reports it ("stopped: received SIGTERM") and ends the process
// with the stopped status: nothing is left behind, as the partial audiobook
// has no name (or the watcher removes the one it has) and the speech workers
// die with the renderer. Steps that must not be cut short (putting the
// audiobook in place) hold a stop off while they run.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace kestrune::app {

/// What a stop must know, changed only with stops held off.
struct StopState {
  /// A file to remove before the process ends on a stop; "" for none.
  std::string leftover;
  /// Set once the render's outcome is decided (the audiobook in place, or a
  /// failure reported): a stop then no longer ends the process.
  bool finished = false;
};

class StopSignal {
 public:
  /// Blocks the signals in the calling thread and starts the watcher, which
  /// inherits the mask (construct it before any other thread starts).
  StopSignal();
  /// Ends the watcher. The signals stay blocked: a stop that arrives while
  /// the process ends must not kill it after its output is in place.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Runs `step(state)` with stops held off: a stop that arrives meanwhile
  /// is acted on (or not, by the state `step` leaves) once it returns.
  template <class Step>
  auto holdOff(Step step) {
    std::lock_guard lock(mutex_);
    return step(state_);
  }

 private:
  void watch();
  /// Reports the stop, removes the leftover and ends the process, unless
  /// the render has finished. Called by the watcher only.
  void stop(int signal);

  int signalFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that tells the watcher to end
  std::mutex mutex_;
  StopState state_;  // guarded by mutex_, which the watcher keeps while the process ends
  std::thread watcher_;
};

}  // namespace kestrune::app

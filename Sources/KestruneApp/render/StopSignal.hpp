// The renderer's stop request: SIGTERM (or SIGINT, SIGHUP) blocked for the
// whole process and read from a signalfd whenever the render checks, so a
// stop is seen between two pieces of audio without a handler or a thread.
#pragma once

#include <optional>

namespace kestrune::app {

class StopSignal {
 public:
  /// Blocks the signals in the calling thread (construct it before any
  /// other thread starts, so that every thread inherits the mask).
  StopSignal();
  /// Closes the descriptor. The signals stay blocked: a stop that arrives
  /// while the process ends must not kill it after its output is in place.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// The signal that asked to stop, once one has arrived; it stays set.
  /// Called from the rendering thread only.
  std::optional<int> received();

 private:
  int fd_ = -1;
  std::optional<int> received_;
};

}  // namespace kestrune::app

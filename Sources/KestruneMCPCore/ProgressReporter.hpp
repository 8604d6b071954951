// Passes a tool's progress on to a sink while the call is active, keeping
// only strictly increasing values.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

class ProgressReporter {
 public:
  using Sink = std::function<void(double progress, std::optional<double> total, const std::string& message)>;

  explicit ProgressReporter(Sink sink);

  /// Calls the sink, under the reporter's lock, when active and progress is
  /// above the last value passed on (NaN never is).
  void report(double progress, std::optional<double> total, const std::string& message);
  /// No report is passed on after this returns.
  void deactivate();

 private:
  Sink sink_;
  std::mutex lock_;       // held while sink_ runs; taken before the stdout lock
  double last_ = 0;       // guarded by lock_
  bool active_ = true;    // guarded by lock_
};

}  // namespace kestrune

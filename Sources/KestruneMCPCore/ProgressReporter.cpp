#include "ProgressReporter.hpp"

#include <utility>

namespace kestrune {

ProgressReporter::ProgressReporter(Sink sink) : sink_(std::move(sink)) {}

void ProgressReporter::report(double progress, std::optional<double> total, const std::string& message) {
  std::lock_guard<std::mutex> guard(lock_);
  // `progress > last_` is false for NaN, so NaN never passes.
  if (!active_ || !(progress > last_)) return;
  last_ = progress;
  // Under the lock, so that deactivate() waits for a report being written.
  if (sink_) sink_(progress, total, message);
}

void ProgressReporter::deactivate() {
  std::lock_guard<std::mutex> guard(lock_);
  active_ = false;
}

}  // namespace kestrune

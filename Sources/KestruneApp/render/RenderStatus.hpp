// RenderStatus: a running render's book, output and latest progress line in
// "<data folder>/renders/<process id>.json", so that the app's main window
// can list the renders under way (they run as processes of their own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrune::app {

/// The folder of the status files in the app's data folder `folder`.
std::string renderStatusFolder(const std::string& folder);

/// Owns one status file; removes it when it dies. Best effort throughout: a
/// render never fails because its status could not be shown. Not
/// thread-safe: the renderer's main thread reports progress.
class RenderStatus {
 public:
  RenderStatus(const std::string& folder, std::string book, std::string output);
  ~RenderStatus();
  RenderStatus(const RenderStatus&) = delete;
  RenderStatus& operator=(const RenderStatus&) = delete;

  /// Records `line` (a progress line): at once for a new chapter, else at
  /// most twice a second.
  void progress(const std::string& line);

 private:
  void write();

  std::string path_;  ///< empty when the folder could not be made
  std::string book_;
  std::string output_;
  std::string line_;
  std::chrono::steady_clock::time_point written_{};
};

/// A render under way as its status file tells.
struct RenderUnderWay {
  pid_t process = 0;
  std::string book;
  std::string output;
  std::string progress;
  bool operator==(const RenderUnderWay&) const = default;
};

/// The renders whose process still runs, by process id; the files of those
/// that ended without removing theirs (killed) are removed.
std::vector<RenderUnderWay> rendersUnderWay(const std::string& folder);

}  // namespace kestrune::app

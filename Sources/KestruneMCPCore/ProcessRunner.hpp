// Starting the renderer child, reading its error stream as lines, stopping it.
#pragma once

#include "Errors.hpp"
#include "KestruneCommon/LineSplitter.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

/// A started child that can be stopped. Both calls are no-ops once it exited,
/// and never signal a process id that was reused.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  virtual void terminate() = 0;  // SIGTERM while running
  virtual void forceKill() = 0;  // SIGKILL while running
};

class ProcessRunning {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using ExitHandler = std::function<void(std::int32_t status)>;

  virtual ~ProcessRunning() = default;
  /// Starts `executable` with `arguments` (after the program name). onLine is
  /// called for each line of the child's standard error, then onExit once with
  /// the exit code or the number of the signal that ended it; both from one
  /// reader thread per child. A launch failure is returned as the system's
  /// description and no callback is ever called.
  virtual Expected<std::shared_ptr<RunningProcess>, std::string> start(const std::string& executable,
                                                                       const std::vector<std::string>& arguments,
                                                                       LineHandler onLine, ExitHandler onExit) = 0;
};

/// posix_spawn with stdin and stdout on /dev/null, stderr on a pipe, an empty
/// signal mask and default dispositions; a pidfd guards every signal.
class SystemProcessRunner final : public ProcessRunning {
 public:
  Expected<std::shared_ptr<RunningProcess>, std::string> start(const std::string& executable,
                                                               const std::vector<std::string>& arguments,
                                                               LineHandler onLine, ExitHandler onExit) override;
};

/// The child's error stream as the lines a caller reads: split at LF by the
/// common splitter, complete lines repaired (invalid UTF-8 becomes U+FFFD)
/// and trimmed of white space and line breaks; the unterminated rest at the
/// end is repaired but not trimmed.
class OutputLineSplitter {
 public:
  void feed(std::string_view bytes, const std::function<void(const std::string&)>& onLine);
  void finish(const std::function<void(const std::string&)>& onLine);

 private:
  LineSplitter lines_;
};

}  // namespace kestrune

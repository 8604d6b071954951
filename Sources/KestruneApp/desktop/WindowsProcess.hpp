// WindowsProcess: the app's window program as a child of the speech server.
// The server links no GTK: a display that goes away, or a window toolkit
// that fails, ends the child and never the server.
#pragma once

#include "KestruneCommon/PosixIO.hpp"
#include "Outcome.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {

/// Where the window program is: beside the running executable (a build
/// folder), else in ../libexec/kestrune/ from it (an install). Nothing when
/// neither exists.
std::optional<std::string> findWindowProgram();

/// A started window program with one end of a socketpair on its descriptor
/// 3; both sides write JSON objects one per line. Two threads of its own:
/// one writes what send() queued, so a sender never waits for the windows;
/// one reads the program's messages and, once the socket ends, reaps it.
class WindowsProcess {
 public:
  /// Runs on the reading thread, one message at a time.
  using MessageHandler = std::function<void(const nlohmann::json& message)>;
  /// Runs once on the reading thread after the program ended, with its
  /// wait status; not when the end was asked for by the destructor.
  using EndHandler = std::function<void(int waitStatus)>;

  /// A line longer than this from the windows is dropped: they send short commands.
  static constexpr std::size_t maximumLineBytes = 1u << 20;

  /// Starts `program` with `arguments` (after the program name) and
  /// `environment` ("NAME=value" entries; nothing: the server's own).
  static Outcome<std::unique_ptr<WindowsProcess>> start(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        std::optional<std::vector<std::string>> environment,
                                                        MessageHandler onMessage, EndHandler onEnd);
  /// Asks the program to end (SIGTERM, then SIGKILL after two seconds),
  /// reaps it and joins both threads.
  ~WindowsProcess();
  WindowsProcess(const WindowsProcess&) = delete;
  WindowsProcess& operator=(const WindowsProcess&) = delete;

  /// Queues `message`; false once the program has gone.
  bool send(const nlohmann::json& message);
  bool running() const;

 private:
  WindowsProcess(pid_t pid, UniqueFd socket, MessageHandler onMessage, EndHandler onEnd);
  void readLoop();
  void writeLoop();

  const pid_t pid_;
  UniqueFd socket_;  ///< shut down, not closed, until both threads are joined
  MessageHandler onMessage_;
  EndHandler onEnd_;

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable reapedSignal_;  ///< notified once reaped_ is set
  std::deque<std::string> outgoing_;  ///< guarded by mutex_; lines to write
  bool gone_ = false;                 ///< guarded by mutex_; the socket ended or the program is being ended
  bool ending_ = false;               ///< guarded by mutex_; the destructor asked for the end
  bool reaped_ = false;               ///< guarded by mutex_; pid_ no longer names our child

  std::thread writer_;
  std::thread reader_;
};

}  // namespace kestrune::app

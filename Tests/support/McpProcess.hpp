// Runs the built kestrune-mcp (or a copy of it) as a child with pipes, for
// end-to-end tests: lines in, lines out, exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

struct McpProcessOptions {
  std::string binary = KESTRUNE_MCP_BINARY;  // the executable to start
  std::string home;                          // HOME; also XDG_DATA_HOME = home/.local/share unless set below
  std::map<std::string, std::string> environment = {};  // extra or overriding variables
  std::vector<std::string> arguments = {};               // after the program name
};

class McpProcess {
 public:
  explicit McpProcess(McpProcessOptions options);
  /// Kills the child if it still runs and reaps it.
  ~McpProcess();
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  /// Writes `line` + "\n" to the child's stdin.
  void send(const std::string& line);
  /// Writes raw bytes to the child's stdin.
  void sendRaw(const std::string& bytes);
  /// Sends initialize (protocol 2025-06-18) with id "init" and
  /// notifications/initialized, and reads the initialize reply.
  void initialize();
  /// Closes the child's stdin.
  void closeInput();
  /// Closes our end of the child's stdout, as a client that stops listening;
  /// the child's later writes fail.
  void closeOutput();

  /// The next stdout line (without LF), or nothing when stdout ended or
  /// `timeout` passed first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Every stdout line until end of stdout (or the timeout).
  std::vector<std::string> readAll(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Everything the child wrote to stderr so far.
  std::string stderrText();

  /// Waits for the child to exit; the exit status, or 128 + signal number,
  /// or nothing when `timeout` passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int signo);
  int pid() const { return pid_; }

  /// A tools/call request line.
  static std::string toolCall(const std::string& id, const std::string& tool, const std::string& argumentsJSON = "{}");

 private:
  /// Reads whatever stdout and stderr hold, waiting up to `timeout` for
  /// something to happen (also for stdin to accept bytes when `wantWrite`,
  /// and for the child to exit when `watchExit`). Returns whether stdin is
  /// writable.
  bool pump(std::chrono::milliseconds timeout, bool wantWrite = false, bool watchExit = false);
  /// Reaps the child if it has exited.
  bool reap();

  int pid_ = -1;
  int pidfd_ = -1;  // readable once the child exits; -1 where unsupported
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdoutBuffer_;
  std::string stderrBuffer_;
  std::optional<int> status_;
};

}  // namespace kestrune::test

/*
 * Starts a child through posix_spawn with its stdin, stdout and stderr on pipes, and talks to it
 * in lines. Every read goes through pump, which polls the non-blocking pipe ends, and optionally
 * stdin for room and a pidfd for exit, and appends what arrived to stdoutBuffer_ and
 * stderrBuffer_; readLine then cuts lines from that buffer. sendRaw pumps between writes so
 * neither side stalls on a full pipe. The exit status is collected once by reap into status_,
 * which signal and the destructor check first. A descriptor of -1 means closed, and every method
 * tests for that before using one.
 */
#include "McpProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrune::test {

namespace {

using Clock = std::chrono::steady_clock;

// A child that dies while we write to it must fail the write, not kill the
// test process.
void ignoreSigpipeOnce() {
  // The once_flag makes the first McpProcess set SIGPIPE to ignored for the whole test process;
  // later instances and threads skip the call.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Milliseconds left until `deadline`, clamped to 0..1000 so one poll never waits more than a
// second: 3500 ms left gives 1000, a passed deadline gives 0. Callers loop and look at the
// deadline again.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Resetting to -1 prevents a second close and is how pump, readLine and the rest tell that a
// stream has ended or was closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Copies this process's environment, then sets HOME and XDG_DATA_HOME from options.home, then
// applies options.environment last so it overrides both. With home "/t/h", XDG_DATA_HOME becomes
// "/t/h/.local/share" unless environment names it. The map keeps one value per name; entries
// without '=' are dropped.
std::vector<std::string> childEnvironment(const McpProcessOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  if (!options.home.empty()) {
    variables["HOME"] = options.home;
    variables["XDG_DATA_HOME"] = options.home + "/.local/share";
  }
  for (const auto& [name, value] : options.environment) variables[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

McpProcess::McpProcess(McpProcessOptions options) {
  ignoreSigpipeOnce();
  // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 puts on 0, 1 and 2,
  // since dup2 gives the new descriptor no close-on-exec flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads the read end of `in` and writes the write ends of `out` and `err`; this
  // process keeps the opposite ends.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts clean whatever this test process blocks or ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // SIGPIPE is in this set because ignoreSigpipeOnce set it to ignored here, and an ignored
  // disposition would otherwise pass into the child.
  for (int signo : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment = childEnvironment(options);
  std::vector<char*> envp;
  // envp and argv point into `environment`, `program` and `options`, which stay alive until
  // posix_spawn returns; `options` is taken by value so its strings can hand out mutable data().
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = options.binary;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does no PATH search, so `binary` must be a path. It returns an error number
  // instead of setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // This process's ends are stored even when the spawn failed, so the failure branch closes them
  // the same way as any other.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    return;
  }
  pid_ = pid;
  // pidfd_open returns -1 where it is unavailable; wait then looks for the exit in 10 ms slices.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Non-blocking, so drain can read until EAGAIN and sendRaw's write returns short or with EAGAIN
  // instead of blocking.
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

McpProcess::~McpProcess() {
  closeFd(stdinFd_);
  // The kill and the blocking waitpid run only while the child has not been reaped; stdin is
  // closed first and the output pipes only after the child is gone.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(pidfd_);
}

// Up to four slots: stdout, stderr, stdin when `wantWrite`, and the pidfd when `watchExit`. It
// returns false on timeout, on a poll error or when stdin is not watched.
bool McpProcess::pump(std::chrono::milliseconds timeout, bool wantWrite, bool watchExit) {
  pollfd fds[4];
  int count = 0;
  int outIndex = -1, errIndex = -1, inIndex = -1;
  if (stdoutFd_ >= 0) {
    outIndex = count;
    fds[count++] = {stdoutFd_, POLLIN, 0};
  }
  if (stderrFd_ >= 0) {
    errIndex = count;
    fds[count++] = {stderrFd_, POLLIN, 0};
  }
  if (wantWrite && stdinFd_ >= 0) {
    inIndex = count;
    fds[count++] = {stdinFd_, POLLOUT, 0};
  }
  // The pidfd only wakes poll; its revents are not read here, and wait calls reap to learn whether
  // the child ended.
  if (watchExit && pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(timeout);  // nothing left to watch
    return false;
  }
  // Callers pass at most 1000 ms through remainingMs, or 0, which makes this a check without
  // waiting.
  int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
  if (ready <= 0) return false;

  auto drain = [](int& fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Closing on end of stream sets the descriptor to -1, which is how readLine sees that stdout
      // has ended.
      closeFd(fd);  // end of stream or a hard error
      return;
    }
  };
  if (outIndex >= 0 && fds[outIndex].revents != 0) drain(stdoutFd_, stdoutBuffer_);
  if (errIndex >= 0 && fds[errIndex].revents != 0) drain(stderrFd_, stderrBuffer_);
  // Any event on stdin counts, POLLERR and POLLHUP included, so sendRaw retries the write and gets
  // the error itself.
  return inIndex >= 0 && fds[inIndex].revents != 0;
}

bool McpProcess::reap() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  // WNOHANG returns 0 while the child runs. A signal death is stored as 128 + its number, so
  // SIGKILL (9) gives 137; any other state leaves status_ empty.
  pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done != pid_) return false;
  if (WIFEXITED(raw))
    status_ = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    status_ = 128 + WTERMSIG(raw);
  else
    return false;
  return true;
}

void McpProcess::send(const std::string& line) { sendRaw(line + "\n"); }

void McpProcess::sendRaw(const std::string& bytes) {
  // Keep reading the child's output while writing: a child blocked on a full
  // stdout or stderr pipe would never drain its stdin.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  std::size_t done = 0;
  while (done < bytes.size() && stdinFd_ >= 0) {
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a closed reader gives EPIPE here rather than ending the test process,
    // and the rest of the bytes are dropped.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the child closed its stdin
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the child did not read its input in time";
      return;
    }
    // Waits up to a second for stdin to take bytes again while draining stdout and stderr.
    pump(std::chrono::milliseconds(remainingMs(deadline)), true);
  }
}

void McpProcess::initialize() {
  send(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{},"clientInfo":{"name":"tests","version":"1"}}})");
  auto reply = readLine();
  // The reply is recognized only by containing the id "init".
  if (!reply || reply->find(R"("id":"init")") == std::string::npos)
    ADD_FAILURE() << "no initialize reply, got: " << reply.value_or("<nothing>");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

void McpProcess::closeInput() { closeFd(stdinFd_); }

void McpProcess::closeOutput() {
  closeFd(stdoutFd_);
  // Lines that were already buffered but not yet read are dropped too, so readLine returns nothing
  // from now on.
  stdoutBuffer_.clear();
}

// Buffered lines come out before any further read. Once stdout has ended, bytes after the last LF
// come out once as a line: with "a\nb" buffered and the stream closed, the calls give "a", then
// "b", then nothing.
std::optional<std::string> McpProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto lf = stdoutBuffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, lf);
      stdoutBuffer_.erase(0, lf + 1);
      return line;
    }
    if (stdoutFd_ < 0) {
      if (stdoutBuffer_.empty()) return std::nullopt;
      std::string rest = std::move(stdoutBuffer_);  // a last line without LF
      stdoutBuffer_.clear();
      return rest;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(remainingMs(deadline)));
  }
}

std::vector<std::string> McpProcess::readAll(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Each readLine gets only the time left; at 0 it still returns lines already buffered, so the
    // loop ends at end of stdout or when the buffer runs dry after the deadline.
    auto line = readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return lines;
    lines.push_back(std::move(*line));
  }
}

std::string McpProcess::stderrText() {
  // A zero-timeout pump picks up what is already in the pipe without waiting.
  pump(std::chrono::milliseconds(0));
  return stderrBuffer_;
}

std::optional<int> McpProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep both pipes drained meanwhile; without a pidfd, look again soon.
    int slice = remainingMs(deadline);
    pump(std::chrono::milliseconds(pidfd_ >= 0 ? slice : std::min(slice, 10)), false, true);
  }
  // After the exit, a last pump collects output still in the pipes.
  pump(std::chrono::milliseconds(0));
  return status_;
}

void McpProcess::signal(int signo) {
  // Nothing is sent after reap, when the pid may already name another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

// `id` and `tool` are written as JSON strings through dump, so quotes are escaped; argumentsJSON
// goes in as it is and must be JSON text. toolCall("1", "x") gives
// {"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"x","arguments":{}}}.
std::string McpProcess::toolCall(const std::string& id, const std::string& tool, const std::string& argumentsJSON) {
  return R"({"jsonrpc":"2.0","id":)" + nlohmann::json(id).dump() + R"(,"method":"tools/call","params":{"name":)" +
         nlohmann::json(tool).dump() + R"(,"arguments":)" + argumentsJSON + "}}";
}

}  // namespace kestrune::test

// Runs the real Kestrune binary once, as the helper would (stdin on
// /dev/null), with its address space capped so that a runaway allocation
// ends it instead of the machine: what it printed and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "ProcessFigures.hpp"

namespace kestrune::test {

/// What a run printed and how it ended.
struct AppRun {
  int status = -1;  // exit status, 128 + the signal, or -1 when it did not end in time
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};

  /// The stderr lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < err.size()) {
      const std::size_t end = err.find('\n', start);
      result.push_back(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return result;
  }
};

/// A few hundred MB: a render of a small book peaks near 310 MB of address
/// space (libraries, the workers' share, thread stacks); a book that is not
/// bounded while it is read passes it at once.
inline constexpr rlim_t appAddressSpace = rlim_t{400} << 20;

/// Runs Kestrune with `arguments` under appAddressSpace (not under a
/// sanitizer, whose shadow memory needs terabytes of address space), in the
/// folder `cwd` when one is given. `during`, when given, is called once with
/// the child's pid while it runs and the stderr read so far, each time more
/// arrives, until it returns true.
inline AppRun runApp(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeout = std::chrono::minutes(2),
                     const std::function<bool(pid_t, const std::string&)>& during = {},
                     const std::string& cwd = {}) {
  AppRun run;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
  std::vector<std::string> argv = {KESTRUNE_APP_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if constexpr (sanitizer == Sanitizer::none) {
      const rlimit limit{appAddressSpace, appAddressSpace};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  const auto deadline = started + timeout;
  bool watching = static_cast<bool>(during);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(fds, 2, watching ? 20 : static_cast<int>(left.count()) + 1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
    }
    if (watching && during(pid, run.err)) watching = false;
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int raw = 0;
  const bool timedOut = std::chrono::steady_clock::now() >= deadline;
  if (timedOut) ::kill(pid, SIGKILL);
  ::waitpid(pid, &raw, 0);
  run.took = std::chrono::steady_clock::now() - started;
  if (!timedOut) run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return run;
}

}  // namespace kestrune::test

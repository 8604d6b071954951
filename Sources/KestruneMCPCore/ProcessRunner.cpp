// Starting the renderer child with posix_spawn, reading its error stream on a
// dedicated thread, and signalling it through a pidfd.
#include "ProcessRunner.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/PosixIO.hpp"
#include "KestruneCommon/Spawn.hpp"
#include "Text.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kestrune {
namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

/// The started child. The caller and the reader thread share it; the pidfd
/// names exactly this child, so a signal can never reach a process that later
/// got the same id.
class SystemProcess final : public RunningProcess {
 public:
  explicit SystemProcess(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}

  void terminate() override { sendSignal(SIGTERM); }
  void forceKill() override { sendSignal(SIGKILL); }

  /// Blocks until the child has exited, reaps it and returns its exit code,
  /// or the signal number when a signal ended it. Called once, by the reader
  /// thread, after the stream ended.
  std::int32_t reap() {
    siginfo_t info{};
    const int result =
        retryOnInterrupt([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED); });
    {
      // The descriptor names a process that no longer exists; jobs keep
      // their process for good, so holding it would leak one per render.
      std::lock_guard<std::mutex> guard(lock_);
      reaped_ = true;
      pidfd_.reset();
    }
    // Only when someone else reaped our child (SIGCHLD ignored) is there no status.
    if (result != 0) return -1;
    return info.si_status;
  }

 private:
  void sendSignal(int signo) {
    std::lock_guard<std::mutex> guard(lock_);
    if (reaped_) return;
    // Fails harmlessly with ESRCH once the child has exited.
    pidfdSendSignal(pidfd_.get(), signo);
  }

  std::mutex lock_;
  // Written only under lock_, by reap; reap itself reads it without the lock
  // before that, as the only thread that ever writes it.
  UniqueFd pidfd_;
  bool reaped_ = false;  // guarded by lock_; once set, pidfd_ is closed
};

/// Everything the reader thread owns.
struct ReaderState {
  UniqueFd stream;  // read end of the child's stderr pipe
  std::shared_ptr<SystemProcess> process;
  ProcessRunning::LineHandler onLine;
  ProcessRunning::ExitHandler onExit;
};

void readUntilExit(ReaderState& state) {
  OutputLineSplitter splitter;
  const auto deliver = [&state](const std::string& line) { state.onLine(line); };
  char chunk[65536];
  for (;;) {
    const ssize_t count = retryOnInterrupt([&] { return ::read(state.stream.get(), chunk, sizeof chunk); });
    if (count <= 0) break;  // end of stream; a read error counts as one
    splitter.feed(std::string_view(chunk, static_cast<std::size_t>(count)), deliver);
  }
  splitter.finish(deliver);
  state.stream.reset();
  state.onExit(state.process->reap());
}

/// Stops and reaps a child that we cannot follow, so it neither runs on
/// unobserved nor stays a zombie.
void abandonChild(pid_t pid) {
  ::kill(pid, SIGKILL);  // not reaped yet, so the id is still this child's
  retryOnInterrupt([pid] { return ::waitpid(pid, nullptr, 0); });
}

}  // namespace

Expected<std::shared_ptr<RunningProcess>, std::string> SystemProcessRunner::start(
    const std::string& executable, const std::vector<std::string>& arguments, LineHandler onLine,
    ExitHandler onExit) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return systemErrorText(errno);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  SpawnPlan plan;
  plan.opens = {{STDIN_FILENO, "/dev/null", O_RDONLY}, {STDOUT_FILENO, "/dev/null", O_WRONLY}};
  plan.descriptors = {{writeEnd.get(), STDERR_FILENO}};
  // Whatever a library opened without O_CLOEXEC stays with the helper.
  plan.closeFrom = STDERR_FILENO + 1;
  const auto spawned = spawnChild(executable, arguments, plan);
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;
  writeEnd.reset();  // the child holds the only write end now, so its exit ends the stream

  // Without a pidfd the child could be neither waited for nor signalled
  // safely; stop it rather than leave a render nobody follows.
  UniqueFd pidfd(pidfdOpen(pid));
  if (pidfd.get() < 0) {
    const int error = errno;
    abandonChild(pid);
    return systemErrorText(error);
  }

  auto process = std::make_shared<SystemProcess>(std::move(pidfd));
  auto state = std::make_shared<ReaderState>(
      ReaderState{std::move(readEnd), process, std::move(onLine), std::move(onExit)});
  try {
    std::thread([state] { readUntilExit(*state); }).detach();
  } catch (const std::system_error& error) {
    abandonChild(pid);
    return std::string(error.what());
  }
  return std::shared_ptr<RunningProcess>(std::move(process));
}

void OutputLineSplitter::feed(std::string_view bytes, const std::function<void(const std::string&)>& onLine) {
  lines_.feed(bytes, [&onLine](std::string_view line) { onLine(trimWhitespace(repairUTF8(line))); });
}

void OutputLineSplitter::finish(const std::function<void(const std::string&)>& onLine) {
  lines_.finish([&onLine](std::string_view rest) { onLine(repairUTF8(rest)); });
}

}  // namespace kestrune

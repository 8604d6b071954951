/*
 * Runs the window program as a child process and exchanges newline-delimited JSON with it over a
 * socketpair. start spawns the child with its end of the socket, and the constructor starts a
 * writer thread and a reader thread. send queues lines for the writer. The reader delivers parsed
 * objects, then reaps the child once the socket ends. mutex_ guards the queue and the
 * gone_/ending_/reaped_ flags. These flags let the destructor, the writer and the reader agree on
 * shutdown.
 */
#include "desktop/WindowsProcess.hpp"

#include "KestruneCommon/DesktopContract.hpp"
#include "KestruneCommon/LineSplitter.hpp"
#include "KestruneCommon/Spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace kestrune::app {
namespace {

// A path qualifies only if it is a regular file and this process may execute it.
bool isExecutable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findWindowProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto folder = self.parent_path();
  // The program beside the executable is tried before the install path.
  for (const auto& candidate : {folder / "kestrune-windows", folder / "../libexec/kestrune/kestrune-windows"}) {
    if (isExecutable(candidate.string())) return candidate.lexically_normal().string();
  }
  return std::nullopt;
}

Outcome<std::unique_ptr<WindowsProcess>> WindowsProcess::start(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               std::optional<std::vector<std::string>> environment,
                                                               MessageHandler onMessage, EndHandler onEnd) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return Failure{std::string("cannot make a socket for the windows: ") + std::strerror(errno)};
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);

  SpawnPlan plan;
  // Every other descriptor of the server is close-on-exec and stays ours.
  plan.descriptors = {{theirs.get(), desktop::socketDescriptor}};
  plan.environment = std::move(environment);
  const auto pid = spawnChild(program, arguments, plan);
  if (!pid) return Failure{"cannot start " + program + ": " + pid.error()};
  // The parent's copy of the child's end is closed. Afterwards recv in readLoop sees the end once
  // the child's copies close.
  theirs.reset();
  return std::unique_ptr<WindowsProcess>(
      new WindowsProcess(*pid, std::move(ours), std::move(onMessage), std::move(onEnd)));
}

WindowsProcess::WindowsProcess(pid_t pid, UniqueFd socket, MessageHandler onMessage, EndHandler onEnd)
    : pid_(pid), socket_(std::move(socket)), onMessage_(std::move(onMessage)), onEnd_(std::move(onEnd)) {
  writer_ = std::thread([this] { writeLoop(); });
  reader_ = std::thread([this] { readLoop(); });
}

WindowsProcess::~WindowsProcess() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    gone_ = true;
    // Setting gone_ first makes send refuse new lines and the writer return.
    if (!reaped_) ::kill(pid_, SIGTERM);  // not reaped, so the id is still our child's
  }
  queued_.notify_all();
  // The reader reaps the program once its end of the socket closes; one that
  // does not end is killed.
  ::shutdown(socket_.get(), SHUT_WR);
  {
    std::unique_lock lock(mutex_);
    // After two seconds without reaping, the child is killed. The reader's waitpid then returns.
    if (!reapedSignal_.wait_for(lock, std::chrono::seconds(2), [this] { return reaped_; })) ::kill(pid_, SIGKILL);
  }
  reader_.join();
  writer_.join();
}

bool WindowsProcess::send(const nlohmann::json& message) {
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    outgoing_.push_back(std::move(line));
  }
  queued_.notify_one();
  return true;
}

bool WindowsProcess::running() const {
  std::lock_guard lock(mutex_);
  return !gone_;
}

void WindowsProcess::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return gone_ || !outgoing_.empty(); });
    // Lines still queued when gone_ is set are dropped.
    if (gone_) return;
    std::string line = std::move(outgoing_.front());
    outgoing_.pop_front();
    // The lock is released during the write, so send never waits on the socket.
    lock.unlock();
    const bool sent = sendAll(socket_.get(), line) == 0;
    lock.lock();
    if (!sent) {
      gone_ = true;
      outgoing_.clear();
      return;
    }
  }
}

void WindowsProcess::readLoop() {
  LineSplitter lines(maximumLineBytes);
  const auto deliver = [this](std::string_view line) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    // Lines that fail to parse or are not objects are ignored.
    if (message.is_object()) onMessage_(message);
  };
  char chunk[65536];
  for (;;) {
    const ssize_t count = retryOnInterrupt([&] { return ::recv(socket_.get(), chunk, sizeof chunk, 0); });
    // Zero means the child's end closed, and a negative value is a receive error. Both end the
    // loop.
    if (count <= 0) break;
    lines.feed(std::string_view(chunk, static_cast<std::size_t>(count)), deliver);
  }
  bool asked = false;
  {
    std::lock_guard lock(mutex_);
    // Setting gone_ before waitpid stops the writer and makes send return false while the child is
    // being reaped.
    gone_ = true;
    asked = ending_;
  }
  queued_.notify_all();
  int status = 0;
  retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
  {
    std::lock_guard lock(mutex_);
    reaped_ = true;
    // ending_ is read again after reaping, because the destructor may have started during waitpid.
    // onEnd_ runs only for an end that was not asked for.
    asked = asked || ending_;
  }
  reapedSignal_.notify_all();
  if (!asked && onEnd_) onEnd_(status);
}

}  // namespace kestrune::app

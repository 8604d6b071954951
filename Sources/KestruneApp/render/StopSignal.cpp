/*
 * Turns SIGTERM, SIGINT and SIGHUP into an immediate, reported end of the process. The constructor
 * blocks them and opens a signalfd for them and an eventfd, and a watcher thread polls both. A
 * signal read from the signalfd reaches stop, which takes the same mutex as holdOff: it waits out
 * any held-off step, then either returns (render finished) or removes the leftover, reports and
 * exits.
 */
#include "render/StopSignal.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "KestruneCommon/PosixIO.hpp"
#include "KestruneCommon/WireContract.hpp"

namespace kestrune::app {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace

StopSignal::StopSignal() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The watcher starts only when both descriptors opened; otherwise the destructor skips the join
  // and closes whichever exists.
  if (signalFd_ >= 0 && wakeFd_ >= 0) watcher_ = std::thread([this] { watch(); });
}

StopSignal::~StopSignal() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StopSignal::watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A poll error or any event on the wake descriptor ends the watcher, even when a signal is
    // also pending.
    if (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0 || fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      stop(static_cast<int>(info.ssi_signo));
    }
  }
}

void StopSignal::stop(int signal) {
  const std::string line = std::string(wire::stoppedLinePrefix) + " received " + signalName(signal) + "\n";
  std::lock_guard lock(mutex_);
  if (state_.finished) return;
  if (!state_.leftover.empty()) ::unlink(state_.leftover.c_str());
  (void)writeAll(STDERR_FILENO, line);
  // Ends every thread where it stands; the workers follow by their parent-
  // death signal. The lock is never given back.
  ::_exit(wire::renderStopped);
}

}  // namespace kestrune::app

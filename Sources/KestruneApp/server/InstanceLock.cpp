/*
 * Allows one server per folder. acquire takes a non-blocking exclusive flock on a file in the
 * folder and writes the process id into that file. A process that is refused reads the id back
 * through holder to name the running server in its failure message.
 */
#include "server/InstanceLock.hpp"

#include "KestruneCommon/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrune::app {

Outcome<InstanceLock> InstanceLock::acquire(const std::string& folder) {
  const std::string path = pathIn(folder);
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd) return Failure{"Could not open " + path + ": " + systemErrorText(errno)};
  if (retryOnInterrupt([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    // Any error other than EWOULDBLOCK is reported as a failure to lock, not as a lock held
    // elsewhere.
    if (errno != EWOULDBLOCK) return Failure{"Could not lock " + path + ": " + systemErrorText(errno)};
    const auto pid = holder(folder);
    return Failure{"a Local speech server already runs for this account" +
                   (pid ? " (process " + std::to_string(*pid) + ")" : std::string()) + "; only one can"};
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is truncated first so that a shorter id does not leave the tail of a longer one:
  // "12345\n" written over "1234567\n" would read "12345\n7\n".
  const int error = ::ftruncate(fd.get(), 0) != 0 ? errno : writeAll(fd.get(), pid);
  if (error != 0) return Failure{"Could not write " + path + ": " + systemErrorText(error)};
  return InstanceLock(std::move(fd));
}

std::optional<pid_t> InstanceLock::holder(const std::string& folder) {
  const auto content = readFile(pathIn(folder), 16);
  if (!content) return std::nullopt;
  std::string digits = *content;
  if (digits.ends_with('\n')) digits.pop_back();
  // At most 9 digits, so stol cannot overflow a 32-bit pid_t: "4242\n" yields 4242, while "0",
  // "-1" and "12a" yield nothing.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace kestrune::app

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
    if (errno != EWOULDBLOCK) return Failure{"Could not lock " + path + ": " + systemErrorText(errno)};
    const auto content = readFile(path, 16);
    std::string holder = content ? *content : std::string();
    if (holder.ends_with('\n')) holder.pop_back();
    if (!std::all_of(holder.begin(), holder.end(), [](char c) { return c >= '0' && c <= '9'; })) holder.clear();
    return Failure{"a Local speech server already runs for this account" +
                   (holder.empty() ? std::string() : " (process " + holder + ")") + "; only one can"};
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  const int error = ::ftruncate(fd.get(), 0) != 0 ? errno : writeAll(fd.get(), pid);
  if (error != 0) return Failure{"Could not write " + path + ": " + systemErrorText(error)};
  return InstanceLock(std::move(fd));
}

}  // namespace kestrune::app

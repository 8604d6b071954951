// InstanceLock: one Local speech server per account. Two would both claim
// the one discovery file, and the helper would reach whichever wrote last.
#pragma once

#include "KestruneCommon/PosixIO.hpp"
#include "Outcome.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrune::app {

/// An exclusive flock on "<folder>/speech-server.lock", held while the
/// object lives. The kernel drops it when the process ends, however it
/// ends, so a crash leaves no stale lock; the file itself stays (removing it
/// would let two servers lock two different files). It holds the holder's
/// process id, for the message of the server that is refused.
class InstanceLock {
 public:
  static std::string pathIn(const std::string& folder) { return folder + "/speech-server.lock"; }

  /// Takes the lock without waiting. Fails when another process holds it,
  /// with a sentence that says so, or when the file cannot be opened.
  static Outcome<InstanceLock> acquire(const std::string& folder);
  /// The process id the holder of the lock in `folder` wrote, if the file holds one.
  static std::optional<pid_t> holder(const std::string& folder);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;  ///< the locked file; closing it gives the lock back
};

}  // namespace kestrune::app

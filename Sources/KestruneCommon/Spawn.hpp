// Starting a child program: one way for both programs' children (the
// renderer under the helper, the window program under the server).
#pragma once

#include "Expected.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

/// What the child gets besides its arguments.
struct SpawnPlan {
  /// Descriptors opened on a path in the child: {descriptor, path, open flags}.
  struct Open {
    int descriptor;
    std::string path;
    int flags;
  };
  std::vector<Open> opens;
  /// Descriptors of ours placed in the child: {ours, the child's number}.
  /// The child's copy is no longer close-on-exec.
  std::vector<std::pair<int, int>> descriptors;
  /// Every descriptor from this number up is closed in the child, whatever a
  /// library opened without O_CLOEXEC.
  std::optional<int> closeFrom;
  /// "NAME=value" entries; nothing: our own environment.
  std::optional<std::vector<std::string>> environment;
};

/// posix_spawn of `program` (a path) with `arguments` after the program name,
/// an empty signal mask and default actions for SIGTERM, SIGINT, SIGHUP and
/// SIGPIPE (which the parent may block or ignore: a child that inherited that
/// could never be stopped with SIGTERM). The child's id, or the system's
/// description of why it could not start.
Expected<pid_t, std::string> spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                                const SpawnPlan& plan);

}  // namespace kestrune

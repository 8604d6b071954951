/*
 * Starts a child program with posix_spawn, building its attributes, file actions, argv and envp
 * from a SpawnPlan. SpawnSetup owns the attribute and action objects for that one call. pointersTo
 * produces null-terminated pointer arrays into strings that must stay alive until posix_spawn
 * returns.
 */
#include "Spawn.hpp"

#include "Files.hpp"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace kestrune {
namespace {

/// posix_spawn's attribute and file-action objects, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers stay valid only while `strings` lives unchanged. The trailing nullptr is the
// terminator that exec expects.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Expected<pid_t, std::string> spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                                const SpawnPlan& plan) {
  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  // The mask is emptied and the four signals reset to their defaults. The flags set below are what
  // make posix_spawn apply both settings.
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // File actions run in the child in the order they were added: opens, then dup2 placements, then
  // closefrom. A descriptor placed at or above closeFrom is therefore closed again.
  for (const SpawnPlan::Open& open : plan.opens)
    posix_spawn_file_actions_addopen(&setup.actions, open.descriptor, open.path.c_str(), open.flags, 0);
  // dup2 onto the descriptor clears close-on-exec there.
  for (const auto& [ours, theirs] : plan.descriptors) posix_spawn_file_actions_adddup2(&setup.actions, ours, theirs);
  if (plan.closeFrom) posix_spawn_file_actions_addclosefrom_np(&setup.actions, *plan.closeFrom);

  // argv[0] is the program path itself.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argvPointers = pointersTo(argv);
  std::vector<char*> envPointers;
  if (plan.environment) envPointers = pointersTo(*plan.environment);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argvPointers.data(),
                                  plan.environment ? envPointers.data() : environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (error != 0) return systemErrorText(error);
  return pid;
}

}  // namespace kestrune

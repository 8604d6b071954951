// Figures of a running process read from /proc: threads, open descriptors,
// resident and peak memory, children, whether it still runs. For leak and
// memory checks on the helper and the app.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

/// The sanitizer this build (and so the helper built with it) runs under.
/// Its shadow memory and its quarantine of freed blocks swamp the figures
/// of the program's own memory.
enum class Sanitizer { none, address, thread };
#if defined(__SANITIZE_THREAD__)
inline constexpr Sanitizer sanitizer = Sanitizer::thread;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr Sanitizer sanitizer = Sanitizer::address;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr Sanitizer sanitizer = Sanitizer::thread;
#elif __has_feature(address_sanitizer)
inline constexpr Sanitizer sanitizer = Sanitizer::address;
#else
inline constexpr Sanitizer sanitizer = Sanitizer::none;
#endif
#else
inline constexpr Sanitizer sanitizer = Sanitizer::none;
#endif

/// The number in the line `field:` of /proc/<pid>/status ("Threads", or a
/// memory field such as "VmRSS" and "VmHWM", in KiB); nothing when the
/// process or the field is gone.
std::optional<long> statusField(int pid, const std::string& field);

/// The number of entries in /proc/<pid>/fd; nothing when it cannot be read.
std::optional<long> openDescriptors(int pid);

/// True when the process no longer runs: gone, or a zombie that whoever
/// inherited it has not reaped yet.
bool processEnded(int pid);

/// The process's children (from /proc/<pid>/task/<pid>/children).
std::vector<int> childProcesses(int pid);

/// The targets of the entries in /proc/<pid>/fd, one per line, sorted: for
/// the message when a descriptor count differs.
std::string descriptorList(int pid);

}  // namespace kestrune::test

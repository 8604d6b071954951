// Standard output and standard error, written with write(2) so that nothing
// sits in a stdio buffer when the process ends with _exit.
#include "Log.hpp"

#include "KestruneCommon/PosixIO.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace kestrune {

namespace {

// The output lock: one line at a time on standard output. Created on first
// use and never destroyed before the process ends.
std::mutex& outputLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

void StdoutWriter::write(std::string_view line) {
  // Line and LF leave in one system call: a short line is copied beside its
  // LF on the stack, a long one goes out in two parts without a copy.
  char small[1024];
  std::string_view parts[2];
  std::size_t count;
  if (line.size() < sizeof small) {
    std::memcpy(small, line.data(), line.size());
    small[line.size()] = '\n';
    parts[0] = std::string_view(small, line.size() + 1);
    count = 1;
  } else {
    parts[0] = line;
    parts[1] = "\n";
    count = 2;
  }
  std::lock_guard<std::mutex> guard(outputLock());
  // A client that has closed its end gets nothing more; that is no failure here.
  (void)writeAll(STDOUT_FILENO, std::span<const std::string_view>(parts, count));
}

void log(std::string_view message) {
  std::string bytes = "kestrune-mcp: ";
  bytes.append(message);
  bytes += '\n';
  // One write, so concurrent log lines never interleave; a short write is not retried.
  retryOnInterrupt([&] { return ::write(STDERR_FILENO, bytes.data(), bytes.size()); });
}

}  // namespace kestrune

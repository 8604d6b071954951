// Standard output and standard error, written with write(2) so that nothing
// sits in a stdio buffer when the process ends with _exit.
#include "Log.hpp"

#include <cerrno>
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
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  std::lock_guard<std::mutex> guard(outputLock());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client closed its end: ignored
    done += static_cast<std::size_t>(n);
  }
}

void log(std::string_view message) {
  std::string bytes = "kestrune-mcp: ";
  bytes.append(message);
  bytes += '\n';
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace kestrune

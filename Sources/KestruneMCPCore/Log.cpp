// Standard output and standard error, written with write(2) so that nothing
// sits in a stdio buffer when the process ends with _exit.
#include "Log.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrune {

namespace {

// The output lock: one line at a time on standard output. Created on first
// use and never destroyed before the process ends.
std::mutex& outputLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

/// Writes all of `parts`, retrying after interruptions and partial writes;
/// gives up quietly when the client has closed its end.
void writeAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = count == 1 ? ::write(fd, parts->iov_base, parts->iov_len) : ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

}  // namespace

void StdoutWriter::write(std::string_view line) {
  // Line and LF leave in one system call: a short line is copied beside its
  // LF on the stack, a long one goes out in two parts without a copy.
  char small[1024];
  char lf = '\n';
  iovec parts[2];
  int count;
  if (line.size() < sizeof small) {
    std::memcpy(small, line.data(), line.size());
    small[line.size()] = '\n';
    parts[0] = {small, line.size() + 1};
    count = 1;
  } else {
    parts[0] = {const_cast<char*>(line.data()), line.size()};
    parts[1] = {&lf, 1};
    count = 2;
  }
  std::lock_guard<std::mutex> guard(outputLock());
  writeAll(STDOUT_FILENO, parts, count);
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

#include "AppFiles.hpp"

#include "Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrune::app {
namespace {

std::string reason(const std::string& what, int error) { return what + ": " + systemErrorText(error); }

}  // namespace

// The helper looks for the discovery file with these same functions.
std::string appDataFolder() { return joinPath(dataHome(homeDirectory()), "Kestrune"); }

std::optional<std::string> makePrivateFolder(const std::string& path) {
  if (path.empty()) return "empty folder path";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    return path + " exists and is not a folder";
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto failure = makePrivateFolder(path.substr(0, slash))) return failure;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return reason("Could not create " + path, errno);
  return std::nullopt;
}

std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return reason("Could not create a file beside " + path, errno);
  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return reason(what, error);
  };
  if (::fchmod(fd, mode) != 0) return fail("Could not set the mode of " + temporary);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Could not write " + temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("Could not sync " + temporary);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return reason("Could not write " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return reason("Could not replace " + path, error);
  }
  return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace kestrune::app

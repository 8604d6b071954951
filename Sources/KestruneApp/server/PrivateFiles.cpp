/*
 * Creates the app's private folder and writes files into it. createPrivateFolder makes the path,
 * then checks and tightens the folder through one open descriptor. writePrivateFile hands the work
 * to atomicWrite with mode 0600 and turns its error into a message.
 */
#include "server/PrivateFiles.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/PosixIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::app {

Outcome<> createPrivateFolder(const std::string& path) {
  if (path.empty()) return Failure{"empty folder path"};
  if (auto made = createDirectories(path, 0700); !made) return Failure{"Could not create " + path + ": " + made.error()};
  // Judged and tightened through one descriptor, so the folder checked is the folder changed.
  const UniqueFd folder(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!folder) {
    // errno is saved before lstat can overwrite it, so the message names the open's own failure.
    const int error = errno;
    struct stat link {};
    // O_NOFOLLOW makes the open fail on a symbolic link; lstat tells that case apart for a clearer
    // reason.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Failure{path + " is a symbolic link; Kestrune keeps its private files only in a folder of its own"};
    }
    return Failure{"Could not open " + path + ": " + systemErrorText(error)};
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return Failure{"Could not read " + path + ": " + systemErrorText(errno)};
  if (info.st_uid != ::geteuid()) return Failure{path + " belongs to another user"};
  // Only the permission bits are compared: a folder already at 0700 is left untouched, and one at
  // 0755 is changed.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
    return Failure{"Could not make " + path + " private (mode 0700): " + systemErrorText(errno)};
  }
  return Ok{};
}

Outcome<> writePrivateFile(const std::string& path, std::string_view bytes) {
  if (auto written = atomicWrite(path, bytes, true, 0600); !written) {
    return Failure{"Could not write " + path + ": " + written.error().reason};
  }
  return Ok{};
}

}  // namespace kestrune::app

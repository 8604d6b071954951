/*
 * Makes a unique folder under TMPDIR or /tmp, keeps its resolved path and removes it with
 * everything inside on destruction. The file helpers report failures through ADD_FAILURE instead
 * of throwing; folderEntries uses the throwing directory_iterator.
 */
#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrune::test {

namespace {

std::string temporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; an unset, empty or relative one gives /tmp.
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// Tests take permissions away from folders to provoke failures; give them back
// so that the removal can reach everything.
void restorePermissions(const std::filesystem::path& root) {
  std::error_code ec;
  // The root comes first so that its listing can be read at all.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Permissions are added to a folder before the iterator steps into it, so each folder is
    // opened only after it has been made readable; symlinks to folders are left alone.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = temporaryRoot() + "/kestrune-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the X's in place, which needs a mutable, NUL-terminated copy of the pattern.
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    // On failure the path keeps its X's, so the destructor's removal finds nothing to remove.
    path_ = pattern;
    return;
  }
  // Canonical, so that paths built from it compare equal to resolved ones.
  char* resolved = ::realpath(buffer.data(), nullptr);
  // realpath allocates with malloc; the free after it also takes a null pointer.
  path_ = resolved != nullptr ? resolved : buffer.data();
  std::free(resolved);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    // The second removal runs only when the first one failed.
    restorePermissions(path_);
    std::filesystem::remove_all(path_, ec);
  }
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

void writeFile(const std::string& path, const std::string& bytes, int mode) {
  // The file is created as 0600 and set to `mode` only after writing, so even a read-only mode
  // such as 0444 does not stop the write; an existing file is truncated and keeps its old mode
  // until then.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return;
  }
  std::size_t done = 0;
  // Loops because write may take fewer bytes than asked.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The exact mode, whatever the umask says.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    ADD_FAILURE() << "cannot chmod " << path << ": " << std::strerror(errno);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or unreadable file gives an empty string, the same as an empty file; a read error
  // keeps what was read so far.
  if (fd < 0) return {};
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  // Throws filesystem_error when `folder` cannot be listed.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // The condition is checked once more at the deadline, so one that became true during the last
    // 5 ms sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrune::test

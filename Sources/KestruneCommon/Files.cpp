// Paths as text, file-system queries, folder creation and the atomic write.
#include "Files.hpp"

#include "PosixIO.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef RENAME_NOREPLACE
// The Linux renameat2 flag value, defined here for headers that lack it; renameNoReplace passes it
// straight to the system call.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kestrune {
namespace {

// A null pointer, as getenv gives for an unset variable, counts as not absolute, so callers can
// pass getenv's result directly.
bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

/// Splits on "/" and drops empty components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs while start <= size so that a final component is still cut: for "a//b" it yields
  // "a", an empty piece that is skipped, then "b". Leading and trailing slashes only produce empty
  // pieces.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Keeps at least one byte, so "///" becomes "/" rather than empty, and "/a/b//" becomes "/a/b".
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

/// Something occupies the name, a dangling symbolic link included.
bool nameTaken(const std::string& path) {
  struct stat info;
  // lstat does not follow a link, so a link whose target is missing still counts as taken, unlike
  // pathExists, which uses stat.
  return ::lstat(path.c_str(), &info) == 0;
}

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer).
[[maybe_unused]] const char* errorText(char* result, const char*) { return result; }
// Overload resolution on strerror_r's return type picks this or the GNU version above; a nonzero
// XSI result means the code was unknown or the buffer too small.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

/// The process umask. umask(2) can only be read by changing it, which races
/// with other threads creating files, so read it from /proc instead.
mode_t currentUmask() {
  constexpr mode_t fallback = 022;
  const auto status = readFile("/proc/self/status", 1 << 20);
  if (!status) return fallback;
  const std::size_t line = status->find("\nUmask:");
  if (line == std::string::npos) return fallback;
  char* end = nullptr;
  // The + 7 skips the seven characters of "\nUmask:". strtoul skips the tab after them and reads
  // octal, so "Umask:\t0022" gives 022. No digits, or a value above 0777, falls back to 022.
  const unsigned long mask = std::strtoul(status->c_str() + line + 7, &end, 8);
  if (end == status->c_str() + line + 7 || mask > 0777) return fallback;
  return static_cast<mode_t>(mask);
}

// Pairs an errno value with its text; callers pass errno directly after the failed call, before
// anything else can change it.
Status<WriteFailure> failure(int code) { return WriteFailure{code, systemErrorText(code)}; }

/// Moves `from` onto `to` only if nothing is at `to`, atomically.
int renameNoReplace(const char* from, const char* to) {
  // renameat2 is reached through syscall(). EINVAL or ENOSYS means the flag or the call is not
  // supported here. Any other errno, EEXIST included, is returned as the answer.
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link() refuses an existing name just the same.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  // After link succeeds, both names point at the file. Unlinking the temporary name leaves only
  // `to`; a failed unlink is not reported.
  return 0;
}

/// The temporary file of one write: closed and removed unless committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string pathTemplate) : path_(std::move(pathTemplate)) {
    // mkostemp overwrites the trailing XXXXXX of path_ in place, so path() then names the created
    // file. On failure fd_ is -1, created() is false and errno is set.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  }
  ~TemporaryFile() {
    closeFile();
    // closeFile turns an open descriptor into -2, so only a file that was actually created gets
    // removed. -1 means nothing was made. A committed file is left alone because its name has
    // already moved onto the target.
    if (!committed_ && fd_ == -2) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  /// Closes the descriptor; returns 0 or the errno of close.
  int closeFile() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -2;  // closed, file still on disk
    // EINTR from close is treated as success. fd_ becomes -2 whether or not close failed, so the
    // descriptor is never closed twice.
    return result == 0 || errno == EINTR ? 0 : errno;
  }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;  // -1: never created; -2: created and closed
  bool committed_ = false;
};

/// Makes a completed rename durable; a failure here loses nothing already written.
void syncFolder(const std::string& folder) {
  // Opening the folder and fsyncing it flushes the directory entry that the rename wrote. Failure
  // to open or sync is ignored.
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); isAbsolute(home)) return home;
  // sysconf returns -1 when no size is known; the buffer then starts at 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles (16 KiB, 32 KiB, ...). At 1 MiB
    // the ERANGE is no longer retried and the result is "/".
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == 0 && found != nullptr && isAbsolute(found->pw_dir)) return found->pw_dir;
    return "/";
  }
}

std::string dataHome(const std::string& home) {
  if (const char* data = std::getenv("XDG_DATA_HOME"); isAbsolute(data)) return data;
  // For example, dataHome("/home/u") is "/home/u/.local/share" when XDG_DATA_HOME is unset or
  // relative.
  return joinPath(joinPath(home, ".local"), "share");
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // ("/a/", "/b") and ("/a", "b") both give "/a/b". An empty side returns the other unchanged.
  // Only one slash is removed at the seam, so ("/a//", "b") keeps both of its slashes.
  const bool slashA = a.back() == '/';
  const bool slashB = b.front() == '/';
  if (slashA && slashB) return std::string(a) + std::string(b.substr(1));
  if (slashA || slashB) return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::string parentPath(std::string_view path) {
  const std::string_view trimmed = withoutTrailingSlashes(path);
  const std::size_t slash = trimmed.rfind('/');
  // A name without a slash, such as "b.txt", has "." as its parent.
  if (slash == std::string_view::npos) return ".";
  // A slash at index 0 means the parent is the root, so that "/" is kept. Trailing slashes are
  // trimmed again, so "a//b" gives "a".
  return std::string(withoutTrailingSlashes(trimmed.substr(0, slash == 0 ? 1 : slash)));
}

std::string fileName(std::string_view path) {
  const std::string_view trimmed = withoutTrailingSlashes(path);
  // The root is its own name. An empty path gives an empty name.
  if (trimmed == "/") return "/";
  const std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  const std::string name = fileName(path);
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, not an extension, and a final dot leaves nothing after
  // it.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view name) {
  const std::string extension = pathExtension(name);
  if (extension.empty()) return std::string(name);
  // Cuts the extension and its dot off the end of the whole argument, so a path keeps its folder:
  // "/x/b.txt" gives "/x/b".
  return std::string(name.substr(0, name.size() - extension.size() - 1));
}

std::string standardizedPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (const auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." cancels the last kept component unless that component is itself a kept "..". At the
      // root of an absolute path ".." is dropped: "/../a" gives "/a", while "a/../../b" gives
      // "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // a relative path cannot climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // An empty result, as from "" or "a/..", becomes ".".
  return out.empty() ? "." : out;
}

bool pathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Status<std::string> createDirectories(const std::string& path, mode_t mode) {
  // A relative path starts from "", so joinPath yields the first component unchanged.
  std::string prefix = !path.empty() && path.front() == '/' ? "/" : "";
  for (const auto part : components(path)) {
    prefix = joinPath(prefix, part);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int error = errno;
    // errno is saved before isDirectory can change it. EEXIST is accepted only for a folder; a
    // file in the way is reported with the text for ENOTDIR.
    if (error == EEXIST && isDirectory(prefix)) continue;
    return systemErrorText(error == EEXIST ? ENOTDIR : error);
  }
  return Ok{};
}

Status<WriteFailure> atomicWrite(const std::string& target, std::string_view bytes, bool replace,
                                 std::optional<mode_t> mode) {
  const std::string folder = parentPath(target);
  // Keep the temporary name within NAME_MAX even for a long target name.
  const std::string name = fileName(target).substr(0, 200);
  // The temporary file sits in the target's folder, so the rename stays within one file system.
  // Its name is "." + at most 200 bytes + ".XXXXXX", which mkostemp fills in.
  TemporaryFile temporary(joinPath(folder, "." + name + ".XXXXXX"));
  if (!temporary.created()) return failure(errno);

  if (const int error = writeAll(temporary.fd(), bytes)) return failure(error);
  // The data is flushed before any rename, so the target name never points at a file whose bytes
  // are not yet on disk.
  if (::fsync(temporary.fd()) != 0) return failure(errno);
  // mkstemp creates 0600; unless told otherwise, the file gets the mode any newly created file gets.
  if (::fchmod(temporary.fd(), mode.value_or(0666 & ~currentUmask())) != 0) return failure(errno);
  // Every return before commit() leaves the destructor to remove the temporary file.
  if (const int error = temporary.closeFile()) return failure(error);

  if (replace) {
    // rename(2) replaces any existing target in one step.
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) return failure(errno);
  } else if (const int error = renameNoReplace(temporary.path().c_str(), target.c_str())) {
    return failure(error);
  }
  // The temporary name is gone now, renamed or linked and unlinked, so the destructor must not
  // unlink it.
  temporary.commit();
  syncFolder(folder);
  return Ok{};
}

std::string uniquePath(const std::string& location, const std::function<bool(const std::string&)>& reserved) {
  // A candidate is free when nothing, not even a dangling link, holds the name and the optional
  // callback does not claim it. The callback is asked only after lstat finds nothing.
  const auto isFree = [&](const std::string& candidate) {
    if (nameTaken(candidate)) return false;
    return !reserved || !reserved(candidate);
  };
  if (isFree(location)) return location;

  const std::string_view trimmed = withoutTrailingSlashes(location);
  const std::size_t slash = trimmed.rfind('/');
  // The folder part keeps its trailing slash so it can prefix candidates directly; a bare name
  // gives "" and candidates stay relative.
  const std::string folder(slash == std::string_view::npos ? "" : trimmed.substr(0, slash + 1));
  const std::string name = fileName(location);
  const std::string extension = pathExtension(name);
  const std::string base = deletingPathExtension(name);
  // Numbering starts at 1: if "/d/a.txt" is taken, "/d/a-1.txt" is tried, then "/d/a-2.txt".
  // "x.tar.gz" becomes "x.tar-1.gz".
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = folder + base + "-" + std::to_string(n);
    if (!extension.empty()) candidate += "." + extension;
    if (isFree(candidate)) return candidate;
  }
}

Expected<std::string, int> readFile(const std::string& path, std::size_t limit) {
  const UniqueFd fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return errno;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  // Only regular files are checked against st_size up front; for other kinds readAll enforces the
  // limit as the bytes arrive.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) return EFBIG;
  return readAll(fd.get(), limit);
}

std::string systemErrorText(int code) {
  char buffer[256] = {};
  // The buffer is zeroed so the text is terminated even when strerror_r fills it only partly.
  return errorText(::strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace kestrune

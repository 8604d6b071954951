/*
 * Checks where a render's audiobook may go and manages the partial file it is written to until it
 * replaces the output. checkOutput runs before any speech and keeps the output's folder open as an
 * O_PATH descriptor, so later lookups, links and renames are made relative to that descriptor.
 * PartialFile::create opens an unnamed O_TMPFILE file there, or a hidden named one recorded as the
 * StopSignal's leftover. moveTo gives it the output's name last, and the destructor unlinks a
 * named file that was never moved.
 */
#include "render/OutputFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "KestruneCommon/Files.hpp"

namespace kestrune::app {
namespace {

/// A short hidden name for the folder: any output name leaves room for it.
std::string temporaryName() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t random[8] = {};
  // When getrandom gives no bytes, the process id mixed with a stack address still varies the
  // name; a clash shows up as EEXIST and is retried by the callers.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto seed = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&random);
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<std::uint8_t>(seed >> (i * 8));
  }
  std::string name = ".kestrune-";
  // Each byte picks one of the 36 characters, so the name is ".kestrune-" plus 8 characters, 18
  // bytes.
  for (const std::uint8_t byte : random) name += letters[byte % (sizeof letters - 1)];
  return name;
}

mode_t newFileMode() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once; a umask of
  // 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

/// Why what is at the output (`info`, not followed) may not be replaced, or
/// "" when it may.
std::string refusal(const std::string& output, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "the output " + output + " is a folder";
  // The caller's stat does not follow links, so a symbolic link is refused here instead of its
  // target being replaced.
  if (S_ISLNK(info.st_mode)) return "the output " + output + " is a symbolic link; only a regular file is replaced";
  if (!S_ISREG(info.st_mode)) return "the output " + output + " is not a regular file; only a regular file is replaced";
  if (info.st_nlink > 1) return "the output " + output + " has other hard links; only a file with one name is replaced";
  return {};
}

}  // namespace

Outcome<OutputTarget> checkOutput(const std::string& output, const std::string& book) {
  OutputTarget target;
  target.path = output;
  if (output.ends_with('/')) {
    return Failure{"the output " + output + (isDirectory(output) ? " is a folder" : " does not name a file")};
  }
  target.name = fileName(output);
  if (target.name.empty() || target.name == "." || target.name == "..") {
    return Failure{"the output " + output + " does not name a file"};
  }
  if (target.name.size() > NAME_MAX) {
    return Failure{"the output's name is longer than " + std::to_string(NAME_MAX) + " bytes"};
  }
  const std::string folder = parentPath(output);
  target.folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target.folder) {
    if (errno == ENOENT || errno == ENOTDIR) return Failure{"the output folder " + folder + " does not exist"};
    return Failure{"cannot use the output folder " + folder + ": " + systemErrorText(errno)};
  }
  if (standardizedPath(output) == standardizedPath(book)) return Failure{"the output " + output + " is the book itself"};

  struct stat existing {};
  if (::fstatat(target.folder.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Failure{"cannot use the output " + output + ": " + systemErrorText(errno)};
    target.mode = newFileMode();
    return target;
  }
  if (std::string why = refusal(output, existing); !why.empty()) return Failure{why};
  struct stat source {};
  if (::stat(book.c_str(), &source) == 0 && source.st_dev == existing.st_dev && source.st_ino == existing.st_ino) {
    return Failure{"the output " + output + " is the book itself"};
  }
  // An overwritten file keeps its permission bits, including the setuid, setgid and sticky bits.
  target.mode = existing.st_mode & 07777;
  return target;
}

Outcome<PartialFile> PartialFile::create(const OutputTarget& target, StopSignal& stop) {
  const std::string folder = parentPath(target.path);
  UniqueFd unnamed(::openat(target.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) {
    std::string path = "/proc/self/fd/" + std::to_string(unnamed.get());
    // The /proc path is the only way to reach the unnamed file by name, so it is used only if it
    // is writable here; otherwise the descriptor is closed and the named fallback runs.
    if (::access(path.c_str(), W_OK) == 0) return PartialFile(stop, std::move(unnamed), std::move(path), false);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Failure{"cannot write in " + folder + ": " + systemErrorText(errno)};
  }
  // No unnamed files here (or no /proc to reach one by): a hidden name,
  // which a stop removes.
  return stop.holdOff([&](StopState& state) -> Outcome<PartialFile> {
    for (int attempt = 0;; ++attempt) {
      const std::string name = temporaryName();
      UniqueFd fd(::openat(target.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST && attempt < 100) continue;
      if (!fd) return Failure{"cannot write in " + folder + ": " + systemErrorText(errno)};
      // Recorded inside holdOff before the file is handed out, so a stop arriving at any moment
      // finds the name to remove.
      state.leftover = joinPath(folder, name);
      return PartialFile(stop, std::move(fd), state.leftover, true);
    }
  });
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : stop_(other.stop_),
      fd_(std::move(other.fd_)),
      writePath_(std::move(other.writePath_)),
      named_(std::exchange(other.named_, false)) {}

PartialFile::~PartialFile() {
  if (!named_) return;
  stop_->holdOff([&](StopState& state) {
    ::unlink(writePath_.c_str());
    state.leftover.clear();
  });
}

Outcome<> PartialFile::moveTo(const OutputTarget& target) {
  // Synced before the rename, so the output never names an incomplete file after a crash; the mode
  // is set here because the file was created 0600.
  if (::fsync(fd_.get()) != 0 || ::fchmod(fd_.get(), target.mode) != 0) {
    return Failure{"cannot save the audiobook: " + systemErrorText(errno)};
  }
  const int folder = target.folder.get();
  const auto cannotMove = [&](int error) {
    return Failure{"cannot move the audiobook to " + target.path + ": " + systemErrorText(error)};
  };
  return stop_->holdOff([&](StopState& state) -> Outcome<> {
    // Checked again: something else may have been put there meanwhile.
    struct stat existing {};
    const bool exists = ::fstatat(folder, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
      if (std::string why = refusal(target.path, existing); !why.empty()) return Failure{why};
    }
    std::string from = writePath_;
    if (!named_) {
      // The unnamed file gets a name: the output's own when there is none
      // yet, else a short one to rename over it.
      if (!exists && ::linkat(AT_FDCWD, writePath_.c_str(), folder, target.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        state.finished = true;
        return Ok{};
      }
      for (int attempt = 0;; ++attempt) {
        from = temporaryName();
        if (::linkat(AT_FDCWD, writePath_.c_str(), folder, from.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST || attempt >= 100) return cannotMove(errno);
      }
    } else {
      from = fileName(writePath_);
    }
    if (::renameat(folder, from.c_str(), folder, target.name.c_str()) != 0) {
      const int error = errno;
      // Only the temporary link made here is removed; a named partial file keeps named_ set for
      // the destructor to unlink.
      if (!named_) ::unlinkat(folder, from.c_str(), 0);
      return cannotMove(error);
    }
    // The file is the output now, so the destructor must not unlink it.
    named_ = false;
    state.leftover.clear();
    state.finished = true;
    return Ok{};
  });
}

}  // namespace kestrune::app

// Where a render's audiobook goes. The output path is checked before any
// speech; the audiobook is written to a partial file that nobody else sees
// and that no crash leaves behind, and is put in place only when complete.
#pragma once

#include <sys/types.h>

#include <string>

#include "KestruneCommon/PosixIO.hpp"
#include "Outcome.hpp"
#include "render/StopSignal.hpp"

namespace kestrune::app {

/// An output path that passed the checks, with its folder held open.
struct OutputTarget {
  std::string path;
  std::string name;  // the last component, at most NAME_MAX bytes
  UniqueFd folder;   // O_PATH descriptor of the folder it goes in
  mode_t mode = 0;   // the mode the audiobook gets: an existing file's, else 0666 less the umask
};

/// Checks `output` for a render of `book`: its folder exists, its name is a
/// file name, and whatever is there already is a regular file with no
/// other hard link that is not the book itself (the caller decides whether
/// to overwrite; anything else there is never replaced).
Outcome<OutputTarget> checkOutput(const std::string& output, const std::string& book);

/// The audiobook while it is written: an unnamed file in the output's folder
/// (O_TMPFILE), which vanishes with the process whatever ends it; on file
/// systems without unnamed files, a short hidden name in the same folder,
/// which is removed on failure and on a stop.
class PartialFile {
 public:
  static Outcome<PartialFile> create(const OutputTarget& target, StopSignal& stop);
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile();

  /// A path that opens the file for writing (for libav).
  const std::string& path() const { return writePath_; }

  /// Syncs the file, gives it the target's mode and puts it in place of the
  /// output (checked again first), with stops held off; the render is then
  /// finished.
  Outcome<> moveTo(const OutputTarget& target);

 private:
  PartialFile(StopSignal& stop, UniqueFd fd, std::string writePath, bool named)
      : stop_(&stop), fd_(std::move(fd)), writePath_(std::move(writePath)), named_(named) {}

  StopSignal* stop_;
  UniqueFd fd_;
  std::string writePath_;  // /proc/self/fd/<fd>, or the hidden name's path
  bool named_ = false;     // whether writePath_ is a name in the folder, to remove unless moved
};

}  // namespace kestrune::app

// File system and path helpers. Paths are absolute POSIX path texts.
#pragma once

#include "Expected.hpp"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

/// $HOME when set and absolute, else the password database entry of the
/// current user, else "/".
std::string homeDirectory();

/// $XDG_DATA_HOME when set and absolute, else <home>/.local/share.
std::string dataHome(const std::string& home);

/// a + "/" + b, without doubling a slash at the seam.
std::string joinPath(std::string_view a, std::string_view b);
/// The folder part ("/a/b.txt" -> "/a"; "/a" -> "/").
std::string parentPath(std::string_view path);
/// The last component ("/a/b.txt" -> "b.txt"); a trailing slash is ignored.
std::string fileName(std::string_view path);
/// Extension of the last component without the dot ("b.tar.gz" -> "gz");
/// empty when there is none ("b", ".profile", "b.").
std::string pathExtension(std::string_view path);
/// The last component without its extension ("b.tar.gz" -> "b.tar").
std::string deletingPathExtension(std::string_view name);
/// Resolves "." and ".." segments and repeated slashes textually, without
/// following links; removes a trailing slash (except for "/").
std::string standardizedPath(std::string_view path);

bool pathExists(const std::string& path);  // a file, folder or anything else (links followed)
bool isDirectory(const std::string& path);
bool isReadable(const std::string& path);        // access(R_OK)
bool isExecutableFile(const std::string& path);  // a regular file with access(X_OK)

/// mkdir -p; the folders it creates get `mode` (less the umask). An
/// existing folder is fine. The error is the system's text.
Status<std::string> createDirectories(const std::string& path, mode_t mode = 0777);

/// Writes bytes to a temporary file in the target's folder, fsyncs it, gives
/// it `mode` (when none, the mode a new file gets: 0666 less the umask) and
/// moves it into place.
/// With `replace` false the move refuses to replace anything and fails with
/// EEXIST. The temporary file is removed on every failure.
struct WriteFailure {
  int code = 0;         // errno of the failed step
  std::string reason;   // strerror text of that errno
};
Status<WriteFailure> atomicWrite(const std::string& target, std::string_view bytes, bool replace,
                                 std::optional<mode_t> mode = std::nullopt);

/// The first location of location, folder/base-1.ext, folder/base-2.ext, ...
/// at which nothing exists and `reserved` answers false. `reserved` is asked
/// only about candidates that do not exist.
std::string uniquePath(const std::string& location,
                      const std::function<bool(const std::string&)>& reserved = {});

/// The whole file, or the errno that kept it from being read: EFBIG when it
/// holds more than `limit` bytes, EISDIR for a folder.
Expected<std::string, int> readFile(const std::string& path,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

/// strerror_r text for an errno value.
std::string systemErrorText(int code);

}  // namespace kestrune

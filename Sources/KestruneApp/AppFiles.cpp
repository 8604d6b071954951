/*
 * Implements the app's folder and file helpers on the shared file functions, turning each failure
 * into a reason string that names the path. makePrivateFolder and writeFileAtomically return an
 * empty optional on success, while readWholeFile returns the contents and gives nothing on
 * failure.
 */
#include "AppFiles.hpp"

#include "Files.hpp"

#include <fstream>
#include <sstream>

namespace kestrune::app {
// The helper looks for the discovery file with these same functions.
std::string appDataFolder() { return joinPath(dataHome(homeDirectory()), "Kestrune"); }

std::optional<std::string> makePrivateFolder(const std::string& path) {
  // An empty path is refused here, before createDirectories is reached.
  if (path.empty()) return "empty folder path";
  if (auto made = createDirectories(path, 0700); !made) return "Could not create " + path + ": " + made.error();
  return std::nullopt;
}

std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  if (auto written = atomicWrite(path, bytes, true, mode); !written) {
    return "Could not write " + path + ": " + written.error().reason;
  }
  return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // Moving out of the stream lets str() hand over its buffer instead of copying the file's
  // contents.
  return std::move(out).str();
}

}  // namespace kestrune::app

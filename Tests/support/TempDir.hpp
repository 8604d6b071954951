// A temporary folder removed with everything in it when the object dies.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + relative
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes, int mode = 0644);
std::string readFile(const std::string& path);
/// The names of the entries of `folder`, sorted.
std::vector<std::string> folderEntries(const std::string& folder);

/// Polls `condition` every few milliseconds until it holds or `timeout`
/// passes; returns whether it held. For conditions nothing can signal.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kestrune::test

#pragma once

#include <memory>
#include <string>

#include "KestruneCommon/WireContract.hpp"
#include "Outcome.hpp"

namespace kestrune::app {

/// The discovery file "speech-server.json" in the app's data folder that tells
/// the helper where the Local speech server listens and which token it wants
/// (its format is the wire contract's), mode 0600, written atomically.
/// The object removes the file when it dies, unless another server has
/// replaced it meanwhile.
class DiscoveryFile {
 public:
  static std::string pathIn(const std::string& folder) { return folder + "/speech-server.json"; }

  /// Creates `folder` (0700) when missing and writes the file.
  static Outcome<std::unique_ptr<DiscoveryFile>> publish(const std::string& folder, const wire::Connection& connection);

  ~DiscoveryFile();
  DiscoveryFile(const DiscoveryFile&) = delete;
  DiscoveryFile& operator=(const DiscoveryFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  DiscoveryFile(std::string path, std::string content) : path_(std::move(path)), content_(std::move(content)) {}

  std::string path_;
  std::string content_;  ///< what was written; the file is removed only while it still holds this
};

}  // namespace kestrune::app

/*
 * Publishes the server's port and access token as a small JSON file in a private folder. The
 * returned object removes that file when it is destroyed, but only if the file still holds the
 * exact text it wrote.
 */
#include "Discovery.hpp"

#include "AppFiles.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace kestrune::app {

std::unique_ptr<DiscoveryFile> DiscoveryFile::publish(const std::string& folder, int port, const std::string& token,
                                                      std::string* failure) {
  if (auto reason = makePrivateFolder(folder)) {
    if (failure != nullptr) *failure = *reason;
    return nullptr;
  }
  const std::string path = pathIn(folder);
  // The exact text is kept so that the destructor can tell whether the file is still this
  // server's.
  std::string content = nlohmann::json{{"port", port}, {"token", token}}.dump();
  if (auto reason = writeFileAtomically(path, content, 0600)) {
    if (failure != nullptr) *failure = *reason;
    return nullptr;
  }
  return std::unique_ptr<DiscoveryFile>(new DiscoveryFile(path, std::move(content)));
}

DiscoveryFile::~DiscoveryFile() {
  // A second server started later owns the file now; leave its entry alone.
  if (readWholeFile(path_) == content_) ::unlink(path_.c_str());
}

}  // namespace kestrune::app

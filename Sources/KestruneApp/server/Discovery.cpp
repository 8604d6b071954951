/*
 * Publishes the server's connection details in a private file, and removes that file when the
 * owning object is destroyed.
 */
#include "server/Discovery.hpp"

#include <unistd.h>

#include "KestruneCommon/Files.hpp"
#include "server/PrivateFiles.hpp"

namespace kestrune::app {

Outcome<std::unique_ptr<DiscoveryFile>> DiscoveryFile::publish(const std::string& folder,
                                                               const wire::Connection& connection) {
  if (auto made = createPrivateFolder(folder); !made) return made.error();
  const std::string path = pathIn(folder);
  // Kept with the path so that the destructor can tell whether the file still holds exactly what
  // this server wrote.
  std::string content = wire::encodeDiscovery(connection);
  if (auto written = writePrivateFile(path, content); !written) return written.error();
  return std::unique_ptr<DiscoveryFile>(new DiscoveryFile(path, std::move(content)));
}

// A file that cannot be read is left in place as well.
DiscoveryFile::~DiscoveryFile() {
  // A second server started later owns the file now; leave its entry alone.
  if (const auto held = readFile(path_); held && *held == content_) ::unlink(path_.c_str());
}

}  // namespace kestrune::app

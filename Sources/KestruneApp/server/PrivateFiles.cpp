#include "server/PrivateFiles.hpp"

#include "KestruneCommon/Files.hpp"

namespace kestrune::app {

Outcome<> createPrivateFolder(const std::string& path) {
  if (path.empty()) return Failure{"empty folder path"};
  if (auto made = createDirectories(path, 0700); !made) return Failure{"Could not create " + path + ": " + made.error()};
  return Ok{};
}

Outcome<> writePrivateFile(const std::string& path, std::string_view bytes) {
  if (auto written = atomicWrite(path, bytes, true, 0600); !written) {
    return Failure{"Could not write " + path + ": " + written.error().reason};
  }
  return Ok{};
}

}  // namespace kestrune::app

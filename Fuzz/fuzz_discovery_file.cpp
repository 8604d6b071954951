// The input as the app's discovery file: DiscoveryFile::load must accept
// exactly the files with a usable port and token, and return those values.
#include "FuzzCheck.hpp"

#include "Json.hpp"
#include "SpeechClient.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

using namespace kestrune;

namespace {

/// The file, in the scratch folder; removed at exit.
const std::string& discoveryPath() {
  static const std::string path = [] {
    std::string file = fuzz::scratchFolder() + "/speech-server.json";
    std::atexit([] { ::unlink((fuzz::scratchFolder() + "/speech-server.json").c_str()); });
    return file;
  }();
  return path;
}

/// Replaces the file's content in place. Rewriting through one descriptor
/// keeps file systems such as ext4 from flushing the file at every close, as
/// they do after a truncation to zero.
void writeFile(const std::string& path, std::string_view bytes) {
  static const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::fail("cannot open the discovery file", path);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) fuzz::fail("cannot write the discovery file", path);
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) fuzz::fail("cannot truncate the discovery file", path);
}

/// The port of a "port" member whose integer part lies in 1...65535.
std::optional<int> expectedPort(const json& port) {
  if (port.is_number_unsigned()) {
    const auto n = port.get<std::uint64_t>();
    return n >= 1 && n <= 65535 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (port.is_number_integer()) {
    const auto n = port.get<std::int64_t>();
    return n >= 1 && n <= 65535 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (port.is_number_float()) {
    const double whole = std::trunc(port.get<double>());
    return whole >= 1 && whole <= 65535 ? std::optional<int>(static_cast<int>(whole)) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<Connection> expectedConnection(std::string_view bytes) {
  auto object = parseJSONObject(bytes);
  if (!object) return std::nullopt;
  auto port = object->find("port");
  auto token = object->find("token");
  if (port == object->end() || token == object->end()) return std::nullopt;
  auto number = expectedPort(*port);
  if (!number || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  return Connection{*number, token->get<std::string>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  writeFile(discoveryPath(), bytes);

  const Expected<Connection> loaded = DiscoveryFile::load(discoveryPath());
  const std::optional<Connection> want = expectedConnection(bytes);
  if (!want) {
    if (loaded) fuzz::fail("an unusable discovery file was accepted", loaded->token);
    fuzz::require(loaded.error() == ToolError::notRunning(), "wrong failure for a bad discovery file",
                  loaded.error().message);
    return 0;
  }
  if (!loaded) fuzz::fail("a usable discovery file was refused", loaded.error().message);
  fuzz::require(loaded->port == want->port, "wrong port", std::to_string(loaded->port));
  fuzz::require(loaded->token == want->token, "wrong token", loaded->token);
  return 0;
}
